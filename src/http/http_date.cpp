/*
 * Turns HTTP date text into epoch seconds, and Retry-After values into a pause. http_atotm tries
 * each layout with strptime, lets check_end judge the text left over and hands the fields to
 * mktime_from_utc; retry_after_seconds takes the same path when its value is not all digits.
 */
#include "http/http_date.h"

#include <time.h>

#include <cstring>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int check_end(const char* rest) {
  // strptime returns null when the text does not fit the layout.
  if (!rest) return 0;
  while (*rest && is_space(*rest)) ++rest;
  if (!*rest) return 1;
  if (std::strncmp(rest, "GMT", 3) == 0) return 1;
  if ((*rest == '+' || *rest == '-') && rest[1] >= '0' && rest[1] <= '9') return 1;
  return 0;
}

std::time_t mktime_from_utc(std::tm* t) {
  std::time_t tl = std::mktime(t);
  if (tl == static_cast<std::time_t>(-1)) return -1;
  // The second mktime measures the zone's offset. Five hours behind UTC, 12:00 gives tl at 17:00
  // and tb at 22:00, and 17 + (17 - 22) is 12 again.
  std::tm g{};
  if (!gmtime_r(&tl, &g)) return -1;
  g.tm_isdst = 0;
  std::time_t tb = std::mktime(&g);
  if (tb == static_cast<std::time_t>(-1)) return -1;
  return tl + (tl - tb);
}

std::time_t http_atotm(const std::string& text) {
  static const char* const formats[] = {
      "%a, %d %b %Y %T",  // RFC 1123
      "%a, %d-%b-%y %T",  // RFC 850
      "%a %b %d %T %Y",   // asctime
  };
  for (const char* f : formats) {
    std::tm t{};
    t.tm_isdst = 0;
    if (check_end(strptime(text.c_str(), f, &t))) {
      t.tm_isdst = 0;
      return mktime_from_utc(&t);
    }
  }
  return -1;
}

std::optional<long long> retry_after_seconds(const std::string& value, std::time_t now) {
  size_t first = value.find_first_not_of(" \t");
  size_t last = value.find_last_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  std::string text = value.substr(first, last - first + 1);
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // Tested before stoll, which throws when a number does not fit.
    if (text.size() > 9) return 999999999;  // beyond any pause a caller would grant
    return std::stoll(text);
  }
  std::time_t at = http_atotm(text);
  if (at == -1) return std::nullopt;
  return at > now ? static_cast<long long>(at - now) : 0;
}
