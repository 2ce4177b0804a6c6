/*
 * Implements independent helpers for splitting, formatting, comparing and trimming text and for
 * reading streams. They share no state, and failures show in the return value: an empty string,
 * nullopt or -1, depending on the function. The stream readers continue from the current position
 * and leave the stream open for the caller.
 */
#include "base/text.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cctype>
#include <cstdlib>

// Blanks before a comma stay in the piece, so " a , b" gives " a " and "b"; a trailing comma adds
// an empty last piece.
std::vector<std::string> sepstring(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ',') continue;
    out.emplace_back(text.substr(start, i - start));
    size_t j = i + 1;
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    start = j;
    // The loop's ++i then lands on j, so a comma directly after this one is still seen and "a,,b"
    // keeps its empty middle piece.
    i = j - 1;
  }
  out.emplace_back(text.substr(start));
  return out;
}

void merge_vecs(std::vector<std::string>& first, std::vector<std::string>&& second) {
  for (auto& s : second) first.push_back(std::move(s));
  second.clear();
}

std::string time_str(std::time_t* place) {
  std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) return "";
  // Stored before the conversion, so the caller has the epoch time even if localtime_r fails and
  // the text is empty.
  if (place) *place = now;
  std::tm tm{};
  if (!localtime_r(&now, &tm)) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

const char* uerrmsg(xfer_status code) {
  switch (code) {
    case URLUNSUPPORTED:
      return "Unknown/unsupported protocol";
    case URLINVALIDPORT:
      return "Invalid port specification";
    case URLINVALIDHOST:
      return "Invalid host name";
    default:
      return "Unknown error";
  }
}

std::string legible(long long number) {
  std::string digits = std::to_string(number);
  std::string out;
  size_t i = 0;
  if (!digits.empty() && digits[0] == '-') {
    out += '-';
    i = 1;
  }
  size_t n = digits.size() - i;
  // Length of the short leading group: 1234567 has n = 7 and first = 1, so commas go before k = 1
  // and k = 4. For 123456 first is 0, and the k != 0 test prevents a leading comma.
  size_t first = n % 3;
  for (size_t k = 0; k < n; ++k) {
    if (k != 0 && (k >= first) && (k - first) % 3 == 0) out += ',';
    out += digits[i + k];
  }
  return out;
}

// Division truncates toward zero, so negative numbers need no negation, which would overflow for
// the smallest value.
int numdigit(long long number) {
  int count = 1;
  while ((number /= 10) != 0) ++count;
  return count;
}

std::optional<std::string> read_whole_line(FILE* stream) {
  std::string line;
  // Tells an empty line, which returns "", from the end of the stream, where nothing was read.
  bool any = false;
  int c;
  while ((c = std::getc(stream)) != EOF) {
    any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (!any) return std::nullopt;
  return line;
}

std::string load_file(FILE* stream) {
  std::string data;
  // A regular file is read into a buffer of its size: growing by doubling would hold up to
  // three times a large page at the moment of a copy.
  struct stat st {};
  // The size is only a hint for the reservation; the loop below reads to the end even if the file
  // has grown.
  if (::fstat(::fileno(stream), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const long here = std::ftell(stream);
    if (here >= 0 && here < st.st_size) data.reserve(static_cast<size_t>(st.st_size - here));
  }
  while (!std::feof(stream) && !std::ferror(stream)) {
    // A read that gets exactly the bytes it asked for need not set the end flag, so a buffer
    // filled to the last byte comes here to find the end.
    if (data.size() == data.capacity()) {
      // Full: a small read tells whether there is more before the buffer grows.
      char probe[512];
      size_t got = std::fread(probe, 1, sizeof probe, stream);
      data.append(probe, got);
      continue;
    }
    size_t old = data.size();
    // Growing only to the existing capacity avoids a reallocation; the second resize drops the
    // part that fread did not fill.
    data.resize(data.capacity());
    size_t got = std::fread(data.data() + old, 1, data.size() - old, stream);
    data.resize(old + got);
  }
  return data;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result points into the caller's bytes and is valid only as long as they are.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string replace_char(std::string_view text, char c, std::string_view with) {
  std::string out;
  // This is a starting size only; a longer `with` makes the string grow.
  out.reserve(text.size());
  for (char t : text) {
    if (t == c)
      out += with;
    else
      out += t;
  }
  return out;
}
