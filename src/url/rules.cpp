/*
 * Decides from the text of names, directories and hosts whether they pass the lists in the global
 * opt. acceptable and accdir share one scheme: an empty list restricts nothing, and the refusing
 * list can still turn down what the accepting list let in. Entries with a wildcard go to fnmatch;
 * the others are compared as a suffix for file names and as a prefix for directories. same_host
 * alone may go beyond the text, to realhost().
 */
#include "url/rules.h"

#include <fnmatch.h>

#include "base/text.h"
#include "log/log.h"
#include "net/host.h"

namespace {

// The host part of a URL text: after any "URL:" label, scheme and user information, up to the
// first ':' or '/'; a bracketed IPv6 literal up to its closing bracket.
std::string url_host_part(const std::string& url) {
  std::string_view rest(url);
  rest.remove_prefix(skip_url(rest));
  rest.remove_prefix(std::min(rest.size(), skip_proto(rest)));
  rest.remove_prefix(std::min(rest.size(), skip_uname(rest)));
  // The closing bracket is looked for first, so the colons inside "[::1]:8080" do not end the host
  // part.
  if (!rest.empty() && rest[0] == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find_first_of(":/")));
}

}  // namespace

bool match_backwards(std::string_view name, std::string_view tail) {
  return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail;
}

bool frontcmp(std::string_view head, std::string_view name) {
  return name.size() >= head.size() && name.substr(0, head.size()) == head;
}

bool has_wildcards_p(std::string_view s) { return s.find_first_of("*?[]") != s.npos; }

bool in_acclist(const string_vector& list, std::string_view name) {
  // fnmatch needs a NUL-terminated string, which a string_view does not promise.
  std::string text(name);
  for (const auto& entry : list) {
    if (has_wildcards_p(entry)) {
      if (fnmatch(entry.c_str(), text.c_str(), 0) == 0) return true;
    } else if (match_backwards(name, entry)) {
      return true;
    }
  }
  return false;
}

bool acceptable(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (!opt.accept.empty()) {
    if (!in_acclist(opt.accept, name)) return false;
    return opt.reject.empty() || !in_acclist(opt.reject, name);
  }
  if (!opt.reject.empty()) return !in_acclist(opt.reject, name);
  return true;
}

std::optional<std::string> proclist(const string_vector& list, std::string_view directory,
                                    int flags) {
  std::string text(directory);
  for (const auto& entry : list) {
    if (has_wildcards_p(entry)) {
      // FNM_PATHNAME keeps '*' from matching '/': "p*b" takes "pub" but not "pub/docs". A pattern
      // that fails is not tried as a prefix.
      if (fnmatch(entry.c_str(), text.c_str(), FNM_PATHNAME) == 0) return entry;
      continue;
    }
    std::string_view plain = entry;
    // Only plain entries lose their slash. A pattern keeps it, so under the flag "/p*b" fails on
    // "/pub", which accdir has already cut to "pub".
    if ((flags & IGNORE_LEADING_SLASH) && !plain.empty() && plain[0] == '/') plain.remove_prefix(1);
    if (frontcmp(plain, directory)) return entry;
  }
  return std::nullopt;
}

bool accdir(std::string_view directory, int flags) {
  if ((flags & IGNORE_LEADING_SLASH) && !directory.empty() && directory[0] == '/')
    directory.remove_prefix(1);
  if (!opt.includedirectories.empty() && !proclist(opt.includedirectories, directory, flags))
    return false;
  if (!opt.excludedirectories.empty() && proclist(opt.excludedirectories, directory, flags))
    return false;
  return true;
}

std::optional<std::string> suffix(std::string_view name) {
  // Whichever of '.' and '/' comes last decides: in "dir.d/file" it is the slash, so there is no
  // suffix.
  size_t at = name.find_last_of("./");
  if (at == std::string_view::npos || name[at] == '/') return std::nullopt;
  return std::string(name.substr(at + 1));
}

int accept_domain(const url_record& u) {
  if (!opt.domains.empty() && !sufmatch(opt.domains, u.host)) return 0;
  // Exclusion wins for a host that both lists match.
  if (!opt.excludedomains.empty() && sufmatch(opt.excludedomains, u.host)) return 0;
  return 1;
}

int same_host(const std::string& u1, const std::string& u2) {
  std::string h1 = url_host_part(u1);
  std::string h2 = url_host_part(u2);
  debug_logprintf("Comparing hosts %s and %s...\n", h1.c_str(), h2.c_str());
  // Equal texts settle the matter before any realhost() call; opt.simplehostcheck below also
  // returns before one.
  if (iequals(h1, h2)) {
    debug_logprintf("They are quite alike.\n");
    return 1;
  }
  if (opt.simplehostcheck) {
    debug_logprintf("Since checking is simple, I'd say they are not the same.\n");
    return 0;
  }
  std::string r1 = realhost(h1);
  std::string r2 = realhost(h2);
  if (iequals(r1, r2)) {
    debug_logprintf("They are alike, after realhost()->%s.\n", r1.c_str());
    return 1;
  }
  debug_logprintf("They are not the same (%s, %s).\n", r1.c_str(), r2.c_str());
  return 0;
}
