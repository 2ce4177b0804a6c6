// Building the bytes of one HTTP/1.0 or HTTP/1.1 request: the method, the target, the Host line,
// the credentials for the origin and the proxy, and the debug copy with the secrets masked. Used by
// the exchange (http_exchange.cpp) and, for the settings check, by the retrieval loop.
#pragma once

#include <optional>
#include <string>

#include "url/url.h"

// The parts of a request that come from the two URL records and the settings, worked out once
// per pass of an exchange. `u` is the server connected to, `req` the document asked for (the
// same record unless a proxy is used).
struct request_parts {
  std::string method;
  std::string target;
  std::string host_line;  // "host:port", encoded
  std::string referer;    // the whole "Referer: ..." line, or empty
  std::string proxy_auth;
  std::optional<std::string> user, passwd;  // for the origin server
  std::string connection;  // "Connection: Keep-Alive" (1.0) or "Connection: close" (1.1), or empty
  std::string cookie;      // the whole "Cookie: ..." line of the cookies for `req`, or empty
  bool http11 = false;     // the request line says HTTP/1.1
  std::string accept_encoding;  // the whole "Accept-Encoding: ..." line, or empty
};
request_parts build_parts(const url_record& u, const url_record& req, int dt);

// The host that the user's --http-user and --http-passwd are for: that of the URL the user gave
// (the dispatcher sets it for each). A request to any other host, after a redirection or in
// recursion, goes without them; nothing set, they go nowhere.
void set_http_credentials_host(std::optional<std::string> host);
// The host set last on this thread (each transfer slot has its own; a job takes its submitter's).
std::optional<std::string> http_credentials_host();

// Whether a request for `req` asks to keep its connection open: by default for "https://"
// only, for every URL with opt.keepalive on, for none with it off; never with
// opt.ignorelength, where only the end of the connection ends a body.
bool keep_alive_wanted(const url_record& req);

// Whether a request for `req` speaks HTTP/1.1: by default for "https://" only, for every URL
// with opt.http11 on, for none with it off.
bool http11_wanted(const url_record& req);

// Whether a request for `req` may ask for a compressed body: with opt.compression unset,
// wherever HTTP/1.1 is spoken; otherwise as it says.
bool compression_wanted(const url_record& req);

// The codings a request asks for when compression is wanted: all that are decoded, or only
// "identity" when the bytes must be the document's own (a resumed range, a HEAD that compares
// sizes, -c).
inline constexpr const char* kAcceptEncodingAll = "gzip, deflate, br, zstd";
inline constexpr const char* kAcceptEncodingIdentity = "identity";
// The Accept-Encoding line of a request for `req` from `resume_from` with `dt`'s method, or
// empty when compression is not wanted.
std::string accept_encoding_line(const url_record& req, long long resume_from, int dt);

// The request bytes, ending with the empty line: `auth` is the Authorization line (or empty),
// a Range line asks for the bytes from `resume_from` on when that is not 0, a Pragma line
// goes out when `dt` holds DOC_NO_CACHE, and the parts' Connection and Cookie lines before the
// user's extra header lines. The parts' Accept-Encoding line follows the Accept line.
std::string build_request(const request_parts& p, const std::string& auth, long long resume_from,
                          int dt);

// The debug copy of a request: credentials after the scheme word of the (Proxy-)Authorization
// lines, the value of each cookie of the Cookie line (not its name), and any password in the
// request target, become 'x' characters.
std::string masked_request(std::string request);

// The user agent and extra header lines go into the request as they are: false, with a message,
// when one would add or end a line.
bool request_settings_safe();
