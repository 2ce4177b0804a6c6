// Dates of HTTP headers: Last-Modified in its three historic forms, read as UTC whatever the
// local zone. Used by the retrieval loop (http.cpp) to compare and set time-stamps.
#pragma once

#include <ctime>
#include <optional>
#include <string>

// Seconds since the epoch of an RFC 1123, RFC 850 or asctime date read as UTC, or -1.
std::time_t http_atotm(const std::string& text);
// 1 when what follows a parsed date is acceptable (nothing, "GMT", or a numeric zone).
int check_end(const char* rest);
// A broken-down time read as UTC, or -1.
std::time_t mktime_from_utc(std::tm* t);
// The pause a Retry-After value asks for, in seconds from `now`: a number of seconds, or a date
// (one in the past asks for none). nullopt when the value is neither.
std::optional<long long> retry_after_seconds(const std::string& value, std::time_t now);
