// Robots exclusion: builds the robots.txt URL of a site, retrieves it, reads the Disallow rules
// that apply to this program's User-Agent and matches request paths against them. A site is a
// scheme, host and port: http://h:80, https://h:443 and http://h:8080 each have their own rules.
// Used by the recursion engine, which keeps the rules of one site at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/options.h"
#include "base/xfer_status.h"
#include "url/url.h"

// A parsed record for the file `file` in the root directory of the HTTP URL text `url` (same
// host, port and user information), with its canonical text rebuilt; nullptr when `url` does
// not parse as HTTP.
std::unique_ptr<url_record> robots_url(const std::string& url, const std::string& file);

// Retrieves that file like any other document: ROBOTSFETCHED or ROBOTSABSENT. `saved`, when
// given, receives the local name the retrieval used (which may be a numbered one, or carry an
// html suffix), the one to read the rules from.
xfer_status retrieve_robots(const std::string& url, const std::string& file,
                            std::optional<std::string>* saved = nullptr);

// The Disallow prefixes of the local robots file `name` that apply to this program, or nullopt
// (file unreadable, or no Disallow line applied). An empty "Disallow:" empties the list but
// leaves it present, so the matcher still traces its (empty) comparison.
std::optional<string_vector> parse_robots(const std::string& name);

// The site whose robots.txt governs a URL.
struct robots_site {
  bool tls = false;
  std::string url;  // the canonical URL the site was met with, for same_host
  unsigned short port = 0;
};
robots_site robots_site_of(const url_record& u);

// True when the rules of `site` govern `u`: the same scheme and port, and the same host as
// same_host sees it.
bool same_robots_site(const robots_site& site, const url_record& u);

// 1 when the path of `u` may be fetched under `rules`, 0 when a rule forbids it.
int robots_match(const url_record& u, const std::optional<string_vector>& rules);
