// The URL record and its parser: every URL the program touches (command line, input file, HTML
// link, redirection) becomes a url_record whose canonical text `url` identifies the resource.
// Used by the dispatcher, the protocol clients, local names and the recursion engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/xfer_status.h"

struct url_record {
  std::string url;                     // canonical text (password in clear, port always present)
  xfer_status proto = URLUNSUPPORTED;  // URLHTTP or URLFTP after a successful parse
  bool tls = false;                    // "https://": the HTTP exchange runs over TLS
  std::string host;                    // decoded, case kept; an IPv6 literal without its brackets
  unsigned short port = 0;
  char ftp_type = 0;  // FTP transfer type letter; 0 for HTTP
  std::string path;   // request path, encoded, beginning with "/"
  std::string dir;    // decoded, simplified, no trailing "/"; FTP: leading "/" = from the root
  std::string file;   // decoded; empty for a directory URL
  std::optional<std::string> user;
  std::optional<std::string> passwd;
  std::unique_ptr<url_record> proxied;  // set when this record describes a proxy server
  std::optional<std::string> referer;
  // Reached by a redirection from "https://" to plain HTTP: the credentials of the settings
  // and of netrc, given for the secure start, are not sent in the clear.
  bool after_tls = false;
  std::optional<std::string> local;  // local file name, set by the retrieval loops
};

// Parses `url` into the fresh record `u`: URLOK, URLUNSUPPORTED, URLINVALIDPORT or
// URLINVALIDHOST. "https://" gives URLHTTP with `tls` set; a bracketed host must be an IPv6
// address without a zone identifier ("[::1]"), else URLINVALIDHOST. With `strict`, a text without a
// recognised scheme is refused. A host that decodes to nothing, or to text with "/", a space or a
// control character, is invalid.
xfer_status parseurl(std::string_view url, url_record& u, bool strict);

// The canonical text; with mask_password each password character becomes "x". nullopt when the
// protocol is neither HTTP nor FTP.
std::optional<std::string> str_url(const url_record& u, bool mask_password);

// True when both texts parse and their canonical texts are equal.
bool url_equal(std::string_view a, std::string_view b);

// The host as a URL or a Host header shows it: an IPv6 address in brackets, any other host
// with its unsafe characters escaped.
std::string url_host_text(const std::string& host);

// The host as a message shows it before ":port": an IPv6 address in brackets ("[::1]:2121"),
// any other host as it is.
std::string shown_host(const std::string& host);

// True when `host` is the text of an IPv6 address (a URL shows it in brackets).
bool ipv6_literal_p(const std::string& host);

// Classifies a URL text without parsing it: URLHTTP, URLFTP or URLINVALIDPORT.
xfer_status urlproto(std::string_view url);

size_t skip_url(std::string_view url);    // length of a "URL:" label and the blanks after it
bool has_proto(std::string_view url);     // begins with a recognised scheme prefix
size_t skip_proto(std::string_view url);  // length of the scheme prefix (+2 for http:/ftp:)
size_t skip_uname(std::string_view url);  // length of "user[:pass]@", or 0

// User name and password of a full URL text; xfer_status URLOK or URLUNSUPPORTED.
xfer_status parse_uname(std::string_view url, std::optional<std::string>& user,
                        std::optional<std::string>& passwd);
void parse_dir(std::string_view path, std::string& dir, std::string& file);
// Removes a trailing ";type=X" and returns X, or 0.
char process_ftp_type(std::string& path);

// Decodes "%XX" escapes in place; any other "%" stays. A decoded NUL ends the text.
void decode_string(std::string& s);
// Appends "%XX" (upper-case hexadecimal) for the byte `c`.
void append_percent_escape(std::string& out, unsigned char c);
// Unsafe characters: space < > " % { } | \ ^ [ ] ` : and every control character (a decoded
// CR or LF must never reach a request line raw). Each becomes "%XX" with upper-case digits.
std::string encode_string(std::string_view s);
// encode_string, but the `keep_len` characters at `keep_at` stay as they are (an IPv6 host
// directory "[::1]" inside a local name).
std::string encode_string_except(std::string_view s, size_t keep_at, size_t keep_len);
bool contains_unsafe(std::string_view s);

// The text of a URL with its password masked (and its control bytes shown as "?"), for logging
// text that has not been parsed.
std::string mask_url_text(std::string_view url);

// The recognised scheme prefixes ("cid:" ... "whois++:"), in table order.
extern const char* const protostrings[30];
