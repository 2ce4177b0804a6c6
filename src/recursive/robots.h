// Robots exclusion: builds the robots.txt URL of a host, retrieves it, reads the Disallow rules
// that apply to this program's User-Agent and matches request paths against them.
// Used by the recursion engine, which keeps the rules of one host at a time.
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

// Retrieves that file like any other document: ROBOTSFETCHED or ROBOTSABSENT.
xfer_status retrieve_robots(const std::string& url, const std::string& file);

// The Disallow prefixes of the local robots file `name` that apply to this program, or nullopt
// (file unreadable, or no Disallow line applied). An empty "Disallow:" empties the list but
// leaves it present, so the matcher still traces its (empty) comparison.
std::optional<string_vector> parse_robots(const std::string& name);

// 1 when the path of `u` may be fetched under `rules`, 0 when a rule forbids it.
int robots_match(const url_record& u, const std::optional<string_vector>& rules);
