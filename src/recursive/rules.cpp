/*
 * Decides from names alone whether a file or directory is wanted, using the accept, reject,
 * include and exclude lists in the options. Entries with wildcards go to fnmatch; plain ones are
 * compared as a suffix for files and as a prefix for directories. An empty option list imposes no
 * restriction.
 */
#include "recursive/rules.h"

#include <fnmatch.h>

bool match_backwards(std::string_view name, std::string_view tail) {
  // The size test must come first, or the unsigned subtraction would wrap.
  return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail;
}

bool frontcmp(std::string_view head, std::string_view name) {
  return name.size() >= head.size() && name.substr(0, head.size()) == head;
}

bool has_wildcards_p(std::string_view s) { return s.find_first_of("*?[]") != s.npos; }

bool in_acclist(const string_vector& list, std::string_view name) {
  // fnmatch needs a terminated string, which a string_view does not guarantee.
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
    // Reject overrides accept: with accept "gif" and reject "big.gif", "a.gif" passes and
    // "big.gif" does not.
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
      if (fnmatch(entry.c_str(), text.c_str(), FNM_PATHNAME) == 0) return entry;
      continue;
    }
    std::string_view plain = entry;
    if ((flags & IGNORE_LEADING_SLASH) && !plain.empty() && plain[0] == '/')
      plain.remove_prefix(1);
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
  size_t at = name.find_last_of("./");
  // "x.tar.gz" gives "gz", "a.b/c" gives nothing, and "a." gives an empty but present suffix.
  if (at == std::string_view::npos || name[at] == '/') return std::nullopt;
  return std::string(name.substr(at + 1));
}
