#include "ftp/ftp_ls.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/printable.h"
#include "base/text.h"
#include "base/unique_file.h"
#include "log/log.h"

namespace {

const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int month_index(std::string_view token) {
  for (int i = 0; i < 12; ++i)
    if (token == months[i]) return i;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at token[i] (moving i past it), or -1 when it has more than nine digits
// and so cannot be a year or a time of day.
long read_time_number(std::string_view token, size_t& i) {
  long n = 0;
  int digits = 0;
  while (i < token.size() && is_digit(token[i])) {
    if (++digits <= 9) n = n * 10 + (token[i] - '0');
    ++i;
  }
  return digits <= 9 ? n : -1;
}

// Tokens of a line: runs of characters other than the space, remembering where each starts.
struct tokenizer {
  std::string_view line;
  size_t pos = 0;
  // The next token and its start, or nullopt at the end of the line.
  std::optional<std::pair<std::string_view, size_t>> next() {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) return std::nullopt;
    size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return std::make_pair(line.substr(start, pos - start), start);
  }
};

struct parsed_columns {
  int month = -1, day = 0, year = 0, hour = 0, min = 0, sec = 0;
};

std::time_t make_timestamp(const parsed_columns& c, std::time_t now) {
  std::tm now_tm{};
  localtime_r(&now, &now_tm);
  std::tm t{};
  t.tm_sec = c.sec;
  t.tm_min = c.min;
  t.tm_hour = c.hour;
  t.tm_mday = c.day;
  t.tm_mon = c.month;
  if (c.year == 0)
    t.tm_year = now_tm.tm_mon >= c.month ? now_tm.tm_year : now_tm.tm_year - 1;
  else
    t.tm_year = c.year > 1899 ? c.year - 1900 : c.year;
  t.tm_wday = 0;
  t.tm_yday = 0;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// Parses one line (CR already removed). Returns the entry, or nullopt when it is dropped.
std::optional<listing_entry> parse_line(std::string_view line, std::time_t now) {
  tokenizer tok{line};
  auto first = tok.next();
  if (!first) return std::nullopt;

  listing_entry e;
  switch (first->first[0]) {
    case '-':
      e.type = PLAINFILE;
      debug_logprintf("PLAINFILE; ");
      break;
    case 'd':
      e.type = DIRECTORY;
      debug_logprintf("DIRECTORY; ");
      break;
    case 'l':
      e.type = SYMLINK;
      debug_logprintf("SYMLINK; ");
      break;
    default:
      e.type = UNKNOWN;
      debug_logprintf("UNKOWN; ");
      break;
  }
  e.mode = symperms(std::string(first->first.substr(1)));
  debug_logprintf("perms %0o; ", static_cast<unsigned>(e.mode));

  parsed_columns c;
  bool error = false, ignore = false, have_name = false;
  bool time_unknown = false;  // a year or time column too long to be one
  enum { MONTH, DAY, YEAR, NAME } want = MONTH;
  while (!have_name && !error) {
    auto t = tok.next();
    if (!t) break;
    auto [token, start] = *t;
    switch (want) {
      case MONTH: {
        int m = month_index(token);
        if (m < 0) break;
        c.month = m;
        debug_logprintf("month: %s; ", months[m]);
        // The size column must end one separator before the month.
        long long size = 0, mul = 1;
        int digits = 0;
        size_t i = start - 2;  // start >= 2: the type token and a separator come first
        while (i > 0 && is_digit(line[i])) {
          // Past 18 digits the number would overflow: such a size is no size at all.
          if (++digits <= 18) size += mul * (line[i] - '0');
          if (digits < 18) mul *= 10;
          --i;
        }
        if (i == 0) {
          error = true;
          break;
        }
        e.size = digits <= 18 ? size : 0;
        want = DAY;
        break;
      }
      case DAY:
        c.day = token.size() >= 2 ? 10 * (token[0] - '0') + (token[1] - '0') : token[0] - '0';
        debug_logprintf("day: %d; ", c.day);
        want = YEAR;
        break;
      case YEAR: {
        size_t i = 0;
        if (is_digit(token[0])) {
          long n = read_time_number(token, i);
          if (i < token.size() && token[i] == ':') {
            c.hour = static_cast<int>(n);
            ++i;
            long m = read_time_number(token, i);
            c.min = static_cast<int>(m);
            if (m < 0) n = -1;
            if (i < token.size() && token[i] == ':') {
              ++i;
              long s = read_time_number(token, i);
              c.sec = static_cast<int>(s);
              if (s < 0) n = -1;
            }
          } else {
            c.year = static_cast<int>(n);
          }
          if (n < 0) time_unknown = true;
        }
        if (c.year)
          debug_logprintf("year: %d (no tm); ", c.year);
        else
          debug_logprintf("time: %02d:%02d:%02d (no yr); ", c.hour, c.min, c.sec);
        want = NAME;
        break;
      }
      case NAME: {
        have_name = true;
        // The name runs from this token to the end of the line, inner and trailing spaces kept.
        bool more = start + token.size() < line.size();
        std::string_view name = more ? line.substr(start) : token;
        if (e.type == SYMLINK) {
          if (!more) {
            error = true;
            break;
          }
          size_t arrow = name.find(" -> ");
          if (arrow == std::string_view::npos) {
            error = true;
            break;
          }
          e.link_target = std::string(name.substr(arrow + 4));
          debug_logprintf("link to: %s\n", printable(*e.link_target).c_str());
          name = name.substr(0, arrow);
        }
        if (name == "." || name == "..") {
          debug_logprintf("\nIgnoring `.' and `..'; ");
          ignore = true;
          break;
        }
        if (name.empty()) {
          error = true;
          break;
        }
        e.name = std::string(name);
        if (e.type == DIRECTORY && e.name.back() == '/') {
          e.name.pop_back();
          debug_logprintf("trailing `/' on dir.\n");
        } else if (e.type == SYMLINK && e.name.back() == '@') {
          e.name.pop_back();
          debug_logprintf("trailing `@' on link.\n");
        } else if (e.type == PLAINFILE && (e.mode & 0111) && e.name.back() == '*') {
          e.name.pop_back();
          debug_logprintf("trailing `*' on exec.\n");
        }
        break;
      }
    }
  }
  if (!have_name) error = true;
  debug_logprintf("\n");
  if (error || ignore || e.name.empty()) {
    debug_logprintf("Skipping.\n");
    return std::nullopt;
  }
  e.timestamp = time_unknown ? -1 : make_timestamp(c, now);
  return e;
}

}  // namespace

int symperms(const std::string& s) {
  if (s.size() < 9) return 0;
  int perms = 0;
  for (int i = 0; i < 3; ++i) {
    const char* g = s.data() + 3 * i;
    perms <<= 3;
    perms += (g[0] == 'r' ? 4 : 0) + (g[1] == 'w' ? 2 : 0) + (g[2] == 'x' || g[2] == 's' ? 1 : 0);
  }
  return perms;
}

listing ftp_parse_unix_ls_stream(FILE* stream, std::time_t now) {
  listing result;
  while (auto line = read_whole_line(stream)) {
    const bool crlf = !line->empty() && line->back() == '\r';
    if (crlf) line->pop_back();
    // The line as the server sent it (its line end included), without its control bytes.
    debug_logprintf("%s%s\n", printable(*line).c_str(), crlf ? "\r" : "");
    if (istarts_with(*line, "total")) continue;
    if (line->find_first_not_of(' ') == std::string::npos) continue;
    if (auto e = parse_line(*line, now)) result.push_back(std::move(*e));
  }
  return result;
}

listing ftp_parse_unix_ls(const std::string& file) {
  unique_file fp(std::fopen(file.c_str(), "rb"));
  if (!fp) {
    logprintf(LV_NOTQUIET, "%s: %s\n", file.c_str(), std::strerror(errno));
    return {};
  }
  return ftp_parse_unix_ls_stream(fp.get(), std::time(nullptr));
}

listing ftp_parse_ls(const std::string& file) { return ftp_parse_unix_ls(file); }
