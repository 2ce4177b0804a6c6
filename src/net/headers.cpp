/*
 * Reads text lines byte by byte from an rbuf within size limits, and takes "name: value" lines
 * apart. header_get draws its bytes through header_getc, which adds to rb.header_bytes, so that
 * count runs on from line to line, while rbuf_read_line is bounded by its own limit alone.
 * header_process hands a matching value to a callback and returns the callback's result.
 */
#include "net/headers.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/printable.h"
#include "log/log.h"

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Takes one byte for a header line, charging it to the block; -2 when a limit is passed.
int header_getc(rbuf& rb, char* c, size_t line_length) {
  if (line_length >= HEADER_LINE_LIMIT || rb.header_bytes >= HEADER_BLOCK_LIMIT) return -2;
  int res = rbuf_getc(rb, c);
  if (res == 1) ++rb.header_bytes;
  return res;
}

// The debug echo of a header line. That of a Set-Cookie line hides the cookie's value (its name
// and attributes stay): a debug log may be shared, a session may not.
std::string debug_echo(const std::string& line) {
  std::string shown = printable(line);
  constexpr std::string_view name = "set-cookie:";
  if (shown.size() < name.size()) return shown;
  for (size_t i = 0; i < name.size(); ++i)
    if (fold(shown[i]) != name[i]) return shown;
  size_t eq = shown.find('=', name.size());
  if (eq == std::string::npos) return shown;
  // Without a ';' find gives npos, which min cuts to the end of the text. "Set-Cookie: id=abc;
  // Path=/" is shown as "Set-Cookie: id=xxx; Path=/".
  size_t end = std::min(shown.find(';', eq), shown.size());
  for (size_t i = eq + 1; i < end; ++i) shown[i] = 'x';
  return shown;
}

}  // namespace

header_result header_get(rbuf& rb, std::string& line, int flags) {
  line.clear();
  for (;;) {
    char c;
    int res = header_getc(rb, &c, line.size());
    if (res == 0) return HEADER_EOF;
    if (res == -2) {
      errno = EMSGSIZE;
      return HEADER_ERROR;
    }
    if (res < 0) return HEADER_ERROR;
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    // The empty line that ends the block is not peeked past: the next byte would belong to the
    // body, which may start with a blank or may never come.
    if (!(flags & HEADER_NO_CONTINUATION) && !line.empty() && line != "\r") {
      char next;
      int peeked = rbuf_peek(rb, &next);
      if (peeked == 0) return HEADER_EOF;
      if (peeked < 0) return HEADER_ERROR;
      if (next == ' ' || next == '\t') {
        // The line feed, and a CR before it, stay inside the joined line; the blank is still
        // unread and is appended on the next pass.
        line.push_back(c);
        continue;
      }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    debug_logprintf("%s\n", debug_echo(line).c_str());
    return HEADER_OK;
  }
}

int rbuf_read_line(rbuf& rb, std::string& line, size_t limit) {
  line.clear();
  for (;;) {
    char c;
    if (line.size() >= limit) {
      errno = EMSGSIZE;
      return -1;
    }
    int res = rbuf_getc(rb, &c);
    if (res <= 0) return res;
    if (c == '\n') return 1;
    line.push_back(c);
  }
}

int header_process(std::string_view header, std::string_view name,
                   const std::function<int(std::string_view value)>& callback) {
  // Leaves room for the colon, so header[name.size()] below is a valid index.
  if (header.size() <= name.size()) return 0;
  for (size_t i = 0; i < name.size(); ++i)
    if (fold(header[i]) != fold(name[i])) return 0;
  if (header[name.size()] != ':') return 0;
  std::string_view value = header.substr(name.size() + 1);
  value.remove_prefix(skip_lws(value));
  return callback(value);
}

int header_extract_number(std::string_view value, long long* out) {
  long long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    // Tested before multiplying, since signed overflow is undefined. After 922337203685477580 a 7
    // gives exactly LLONG_MAX and passes, while an 8 is refused.
    if (n > (LLONG_MAX - (c - '0')) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return 1;
}

int header_strdup(std::string_view value, std::string* out) {
  *out = std::string(value);
  return 1;
}

size_t skip_lws(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}
