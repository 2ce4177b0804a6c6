// HTTP cookies by the rules of RFC 6265: reading Set-Cookie lines, matching domains and paths,
// and the run's cookie jar, which the exchange (http_exchange.cpp) fills from responses and asks
// for the Cookie line of each request, and which main loads from and saves to a cookie file in
// the Netscape format that browsers' export tools and curl write.
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Browsers' limits: a cookie's name and value together, the cookies kept for one domain, and the
// cookies kept in all. A server that sends more loses its oldest.
constexpr size_t kCookieMaxBytes = 4096;
constexpr size_t kCookiesPerDomain = 50;
constexpr size_t kCookiesInJar = 3000;
// A server cannot make a cookie live longer than this (in seconds: 400 days).
constexpr std::time_t kCookieMaxAge = 400L * 24 * 60 * 60;

struct cookie {
  std::string name;
  std::string value;
  std::string domain;     // lower case, without a leading dot
  std::string path;       // begins with "/"
  bool host_only = true;  // sent to `domain` alone, not to its subdomains
  bool secure = false;    // sent over TLS only
  bool http_only = false;
  std::time_t expiry = 0;      // seconds since the epoch; 0: a session cookie, ends with the run
  unsigned long creation = 0;  // order of arrival, for the order of the Cookie line
};

// The request a cookie comes with or goes to: its host, its path (the query is ignored), and
// whether it travels over TLS.
struct cookie_origin {
  std::string host;
  std::string path;
  bool secure = false;
};

// The cookie of a Set-Cookie value received from `from` at `now` (RFC 6265 5.2 and 5.3),
// or nullopt with the reason in `*why` when it must be ignored. An already expired cookie is
// returned with an expiry at or before `now`: it deletes the cookie it replaces.
std::optional<cookie> parse_set_cookie(std::string_view header, const cookie_origin& from,
                                       std::time_t now, std::string* why);

// RFC 6265 5.1.3: `host` equals `domain`, or ends with "." + domain and is no IP address.
bool domain_match(std::string_view host, std::string_view domain);
// RFC 6265 5.1.4: the cookie path equals the request path, or is a prefix of it that ends with
// "/" or is followed by "/" in it.
bool path_match(std::string_view request_path, std::string_view cookie_path);
// RFC 6265 5.1.4: the directory of a request path ("/a/b/c" gives "/a/b"), "/" at the top.
std::string default_path(std::string_view request_path);
// True when `domain` is a public suffix ("com", "co.uk", "github.io"), by the list of libpsl.
bool public_suffix_p(const std::string& domain);

// The cookies of a run. Every member may be called from several threads.
class cookie_jar {
 public:
  // Stores (or replaces, or with an expired date deletes) the cookie of one Set-Cookie value
  // from `from`; what is refused or dropped is said at the debug level.
  void store(std::string_view set_cookie, const cookie_origin& from, std::time_t now);
  // The value of the Cookie line for a request to `to` ("a=1; b=2", longer paths first, then
  // the older cookies), or empty when no cookie matches.
  std::string cookie_header(const cookie_origin& to, std::time_t now);

  // Adds the cookies of a Netscape cookie file; junk lines are reported and skipped, expired
  // cookies left out. False, with a message, when the file cannot be read.
  bool load(const std::string& file, std::time_t now);
  // Writes the cookies that have not expired (the session ones only with `keep_session`) to
  // `file`, mode 0600, replacing it whole and never writing through a symbolic link. False, with
  // a message, when it cannot be written.
  bool save(const std::string& file, bool keep_session, std::time_t now);

  // The cookies in the Netscape format, each line ended by "\n", after the file's header.
  std::string netscape_text(bool keep_session, std::time_t now);
  // Adds the cookies of Netscape-format `text` read from `name` (for messages).
  void add_netscape_text(std::string_view text, const std::string& name, std::time_t now);

  size_t size();
  void clear();

 private:
  void add(cookie c, std::time_t now);
  void drop_expired(std::time_t now);
  void evict_oldest(std::vector<cookie>& list, size_t limit, const char* why);

  std::mutex mu_;
  std::map<std::string, std::vector<cookie>> by_domain_;  // domain -> its cookies
  size_t count_ = 0;
  unsigned long next_creation_ = 0;
};

// The jar of this run, shared by every exchange.
cookie_jar& run_cookies();
