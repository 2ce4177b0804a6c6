// Reading an HTTP response head: the status line, the value parsers of single headers, and the
// table that offers each header line to them. Used by the exchange (http_exchange.cpp); pure
// text in, values out, so the unit tests and the fuzzer call it directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The status code of an "HTTP/x.y NNN reason" line, or -1; `reason` is set to the phrase.
int parse_http_status_line(std::string_view line, std::string_view* reason);

// Header value handlers; each returns 1 when it took the value.
int http_process_type(std::string_view value, std::string* out);  // up to the last ';'
int http_process_none(std::string_view value, int* out);          // 1 when "none" occurs
// "bytes FIRST-LAST/TOTAL": out[0..2], a TOTAL of "*" (unknown) giving -1; 0 when malformed.
int http_process_range(std::string_view value, long long out[3]);
// "bytes */TOTAL", the length a 416 answer may give: `*total`; 0 for any other form.
int http_process_unsatisfied_range(std::string_view value, long long* total);

// What the header block of one response said. The first occurrence of each header wins.
struct response_headers {
  long long contlen = -1;  // Content-Length; -1 when absent or ignored
  std::optional<std::string> type;
  std::optional<std::string> location;
  std::optional<std::string> last_modified;
  std::optional<std::string> challenge;  // WWW-Authenticate
  std::optional<long long> range_start;  // first number of Content-Range
  long long range_last = -1;             // its last position
  long long range_total = -1;            // its total length (also of "*/TOTAL"); -1 when "*"
};

// Offers one header line to the handlers in turn; the first that takes it ends the line. An
// "Accept-Ranges: none" clears DOC_RANGES_OK in `*dt`, and the header is only looked at while
// that flag is set.
void take_header(const std::string& line, response_headers& rh, int* dt);
