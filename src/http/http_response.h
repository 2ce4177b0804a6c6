// Reading an HTTP response head: the status line, the value parsers of single headers, and the
// table that offers each header line to them. Used by the exchange (http_exchange.cpp); pure
// text in, values out, so the unit tests and the fuzzer call it directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The status code of an "HTTP/x.y NNN reason" line, or -1; `reason` is set to the phrase.
int parse_http_status_line(std::string_view line, std::string_view* reason);

// True when a status line that parses names HTTP/1.1 or later, whose connections stay open
// unless the response says "Connection: close".
bool http_1_1_p(std::string_view status_line);

// Header value handlers; each returns 1 when it took the value.
int http_process_type(std::string_view value, std::string* out);  // up to the last ';'
int http_process_none(std::string_view value, int* out);          // 1 when "none" occurs
// "bytes FIRST-LAST/TOTAL": out[0..2], a TOTAL of "*" (unknown) giving -1; 0 when malformed.
int http_process_range(std::string_view value, long long out[3]);
// "bytes */TOTAL", the length a 416 answer may give: `*total`; 0 for any other form.
int http_process_unsatisfied_range(std::string_view value, long long* total);

// The file name a Content-Disposition value suggests, decoded but not yet fit for a local name
// (it may hold slashes, dots, control bytes): the "filename*" parameter (RFC 5987: charset
// UTF-8 or ISO-8859-1, then '' and percent-encoded bytes; ISO-8859-1 is given as UTF-8) when it
// is present and well formed, else "filename" (a quoted string with backslash escapes, or the
// text up to the next ';'). nullopt when neither gives a name. The disposition type is not
// looked at: "inline" with a file name names the file too.
std::optional<std::string> parse_content_disposition(std::string_view value);

// What the header block of one response said. The first occurrence of each header wins.
struct response_headers {
  long long contlen = -1;  // Content-Length; -1 when absent or ignored
  std::optional<std::string> type;
  std::optional<std::string> location;
  std::optional<std::string> last_modified;
  std::optional<std::string> challenge;    // WWW-Authenticate
  std::optional<std::string> disposition;  // Content-Disposition, as sent
  std::optional<std::string> retry_after;  // Retry-After, as sent
  std::optional<long long> range_start;    // first number of Content-Range
  long long range_last = -1;               // its last position
  long long range_total = -1;              // its total length (also of "*/TOTAL"); -1 when "*"
  // For keeping the connection: the version of the status line, the tokens of every
  // Connection header, and a Transfer-Encoding other than "identity".
  bool http11 = false;
  bool conn_close = false;
  bool conn_keep_alive = false;
  bool chunked = false;
  // The codings of every Transfer-Encoding and Content-Encoding header, in order, in lower
  // case, without "identity" (which is no coding).
  std::vector<std::string> transfer_codings;
  std::vector<std::string> content_codings;
  std::vector<std::string> set_cookies;  // the value of every Set-Cookie header, in order
};

// True when `line` is a Set-Cookie header (a saved copy of the head leaves it out).
bool set_cookie_line_p(std::string_view line);

// Offers one header line to the handlers in turn; the first that takes it ends the line. An
// "Accept-Ranges: none" clears DOC_RANGES_OK in `*dt`, and the header is only looked at while
// that flag is set.
void take_header(const std::string& line, response_headers& rh, int* dt);

// True when the transfer codings are exactly "chunked", the one this program decodes.
bool chunked_framing_p(const response_headers& rh);

// The transfer coding of a response that cannot be read: the first coding other than chunked,
// or "chunked" when it comes twice; nullopt for none or chunked alone.
std::optional<std::string> unsupported_transfer_coding(const response_headers& rh);

// An interim response (1xx but 101): its head is followed by another head.
inline bool interim_status_p(int status) { return status >= 100 && status < 200 && status != 101; }

// How the body of a response ends, and whether its connection can carry the next request.
enum body_end {
  BODY_NONE,      // no body: a HEAD request, a 1xx, 204 or 304 status
  BODY_LENGTH,    // Content-Length bytes
  BODY_TO_CLOSE,  // everything until the server closes the connection
  BODY_CHUNKED,   // chunks up to the last one and its trailer (an HTTP/1.1 request's answer)
};
struct reuse_verdict {
  body_end body = BODY_TO_CLOSE;
  bool reusable = false;  // the connection may stay open once the body is read
  const char* why = "";   // when it may not: the reason, for the debug log
};

// The verdict on a response to a request that asked for keep-alive (`asked`) or not, made with
// HEAD (`head`) or GET, in HTTP/1.1 (`http11`, where a chunked body ends with its last chunk) or
// HTTP/1.0: the connection stays open only when the server agreed (HTTP/1.0 with
// "Connection: keep-alive", or HTTP/1.1 without "Connection: close") and the body has a known
// end short of the connection's. A 101 (a switch of protocols nobody asked for) never keeps it.
reuse_verdict judge_reuse(const response_headers& rh, int status, bool asked, bool head,
                          bool http11 = false);
