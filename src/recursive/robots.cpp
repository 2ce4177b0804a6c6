/*
 * Reduces a site's robots file to a list of path prefixes and tests URLs against it. A document
 * URL is first rewritten to name a file in the server's root, which the ordinary retrieval then
 * fetches. The local name it reports is what the parser has to be given, and the parser's list
 * goes to the matcher. Between calls nothing is kept here, so a caller holding rules has to pair
 * them with their site.
 */
#include "recursive/robots.h"

#include <fnmatch.h>

#include <cctype>
#include <cstdio>

#include "base/unique_file.h"
#include "base/text.h"
#include "base/version.h"
#include "log/log.h"
#include "retrieval/retr.h"
#include "url/rules.h"

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void trim_right(std::string& s) {
  while (!s.empty() && is_space(s.back())) s.pop_back();
}

// Whether a User-agent value names this program (full name "zubo/1.0", base name "zubo").
bool agent_applies(const std::string& value, const std::string& full, const std::string& base) {
  if (value == "*") return true;
  if (has_wildcards_p(value)) {
    const std::string& against = value.find('/') != std::string::npos ? full : base;
    return fnmatch(value.c_str(), against.c_str(), 0) == 0;
  }
  // A plain value may occur anywhere in the full name: "zubo/1" is found in "zubo/1.0.0", "zubo/2"
  // is not.
  return full.find(value) != std::string::npos;
}

}  // namespace

std::unique_ptr<url_record> robots_url(const std::string& url, const std::string& file) {
  auto u = std::make_unique<url_record>();
  // An https URL passes this test too, since its scheme difference is held in the tls field.
  if (parseurl(url, *u, false) != URLOK || u->proto != URLHTTP) return nullptr;
  u->dir.clear();
  u->file = file;
  u->path = "/" + encode_string(file);
  std::optional<std::string> text = str_url(*u, false);
  if (!text) return nullptr;
  u->url = *text;
  return u;
}

xfer_status retrieve_robots(const std::string& url, const std::string& file,
                            std::optional<std::string>* saved) {
  // Cleared before anything can fail, so a name left from an earlier call is not mistaken for this
  // result.
  if (saved) saved->reset();
  std::unique_ptr<url_record> u = robots_url(url, file);
  if (!u) return ROBOTSABSENT;
  logputs(LV_VERBOSE, "Loading robots.txt; please ignore errors.\n");
  int dt = 0;
  xfer_status status = retrieve_url(u->url, saved, nullptr, std::nullopt, &dt);
  return status == RETRIEVED ? ROBOTSFETCHED : ROBOTSABSENT;
}

std::optional<string_vector> parse_robots(const std::string& name) {
  unique_file fp(std::fopen(name.c_str(), "rb"));
  if (!fp) return std::nullopt;

  const std::string full =
      lower(opt.useragent ? *opt.useragent : std::string("Zubo/") + version_string);
  // Without a slash, find gives npos and the whole name becomes the base.
  const std::string base = full.substr(0, full.find('/'));
  bool applies = true;  // rules before any User-agent line apply
  std::optional<string_vector> rules;

  while (std::optional<std::string> read = read_whole_line(fp.get())) {
    std::string& line = *read;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    debug_logprintf("Line: %s\n", line.c_str());

    size_t p = 0;
    while (p < line.size() && is_space(line[p])) ++p;
    size_t colon = line.find(':', p);
    if (p == line.size() || colon == std::string::npos) {
      debug_logprintf("(chucked out)\n");
      continue;
    }
    std::string field = line.substr(p, colon - p);
    size_t v = colon + 1;
    while (v < line.size() && is_space(line[v])) ++v;
    // A comment is white space followed by "#"; a "#" right at the start belongs to the value.
    size_t vend = line.size();
    // Starting one past v keeps line[i - 1] inside the value. For "/a # c" the value is cut at
    // "#", and trim_right then leaves "/a".
    for (size_t i = v + 1; i < line.size(); ++i) {
      if (line[i] == '#' && is_space(line[i - 1])) {
        vend = i;
        break;
      }
    }
    std::string value = line.substr(v, vend - v);
    trim_right(value);

    if (iequals(field, "User-agent")) {
      // Overwritten, not accumulated: the latest User-agent line alone decides for the lines below
      // it.
      applies = agent_applies(lower(value), full, base);
    } else if (!applies) {
      debug_logprintf("(chucking out since it is not applicable for Zubo)\n");
    } else if (iequals(field, "Disallow")) {
      if (value.empty()) {
        // Drops the prefixes gathered so far; later Disallow lines can fill the list again.
        rules.emplace();
      } else {
        if (!rules) rules.emplace();
        rules->push_back(value);
      }
    } else {
      debug_logprintf("(chucked out)\n");
    }
  }
  return rules;
}

robots_site robots_site_of(const url_record& u) { return robots_site{u.tls, u.url, u.port}; }

bool same_robots_site(const robots_site& site, const url_record& u) {
  // The host comparison comes last, so it runs only once scheme and port agree.
  return site.tls == u.tls && site.port == u.port && same_host(site.url, u.url);
}

int robots_match(const url_record& u, const std::optional<string_vector>& rules) {
  if (!rules) return 1;
  debug_logprintf("Matching %s against: ", u.path.c_str());
  for (const std::string& rule : *rules) {
    debug_logprintf("%s ", rule.c_str());
    // A plain text prefix: "/cgi-bin" also covers "/cgi-binary". A path shorter than the rule
    // cannot compare equal.
    if (u.path.compare(0, rule.size(), rule) == 0) {
      debug_logprintf("matched.\n");
      return 0;
    }
  }
  debug_logprintf("not matched.\n");
  return 1;
}
