// Fuzz target of the robots exclusion reader: parse_robots on a file, robots_match of a few
// paths against its rules, and robots_url built from a URL text.
// Input: the first line is the URL text for robots_url, the rest is the robots file.
// Invariants: no rule is empty (an empty Disallow allows everything); the robots URL is an
// HTTP URL whose canonical text parses again to itself.
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "recursive/robots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  std::string_view input = fuzz::as_view(data, size);
  size_t nl = input.find('\n');
  std::string url(input.substr(0, nl));
  std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  if (std::unique_ptr<url_record> u = robots_url(url, "robots.txt")) {
    fuzz::check(u->proto == URLHTTP, "robots_url: not an HTTP record");
    url_record again;
    fuzz::check(parseurl(u->url, again, true) == URLOK && again.url == u->url,
                "robots_url: canonical text does not parse to itself");
  }

  fuzz::temp_file file(body);
  std::optional<string_vector> rules = parse_robots(file.name());
  if (rules) {
    for (const std::string& rule : *rules) fuzz::check(!rule.empty(), "parse_robots: empty rule");
  }
  for (const char* path : {"http://h/", "http://h/a/b.html", "http://h/%7Euser/"}) {
    url_record u;
    if (parseurl(path, u, true) == URLOK) (void)robots_match(u, rules);
  }
  return 0;
}
