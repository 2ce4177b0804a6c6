// The HTTP client: one request/response exchange (gethttp), the retrieval loop with retries,
// time-stamping and resumption (http_loop), the status-line and header-value parsers and the
// HTTP date parser. The dispatcher calls http_loop; the rest is exposed for the unit tests.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/xfer_status.h"
#include "url/url.h"

// Retrieves the URL of `u` (through the proxy when u.proxied is set). On NEWLOC, `newloc`
// holds the redirection target. `dt` is the document-flag word.
xfer_status http_loop(url_record& u, std::optional<std::string>& newloc, int* dt);

// The outcome of one exchange; the caller sets resume_from before gethttp.
struct http_result {
  long long received = 0;     // bytes in the local file after the body transfer
  long long expected = -1;    // whole document length; -1 when not announced
  long long resume_from = 0;  // in: offset to resume at; out: 0 without a Content-Range
  int transfer_result = -1;   // 0 closed normally, -1 read error, -2 write error
  std::optional<std::string> location;
  std::optional<std::string> last_modified;
  std::optional<std::string> status_text;
  int status_code = -1;
  long elapsed_ms = 0;
};

// One try: connect, send one GET or HEAD, read the headers, and copy the body into the local
// file. XFERDONE, NEWLOC, or a failure status.
xfer_status gethttp(url_record& u, http_result& hs, int* dt);

// The status code of an "HTTP/x.y NNN reason" line, or -1; `reason` is set to the phrase.
int parse_http_status_line(std::string_view line, std::string_view* reason);

// Header value handlers; each returns 1 when it took the value.
int http_process_type(std::string_view value, std::string* out);  // up to the last ';'
int http_process_none(std::string_view value, int* out);          // 1 when "none" occurs
// "bytes FIRST-LAST/TOTAL": out[0..2]; 0 when malformed (a '*' total included).
int http_process_range(std::string_view value, long long out[3]);

// Seconds since the epoch of an RFC 1123, RFC 850 or asctime date read as UTC, or -1.
std::time_t http_atotm(const std::string& text);
// 1 when what follows a parsed date is acceptable (nothing, "GMT", or a numeric zone).
int check_end(const char* rest);
// A broken-down time read as UTC, or -1.
std::time_t mktime_from_utc(std::tm* t);
