/*
 * Edits paths purely as text, probes names with stat, and picks numbered names or builds directory
 * chains. unique_name counts upward through unique_name_1, which builds a candidate with
 * numbered_name and tests it with file_exists_p. Results come back as return values or, for
 * path_simplify, in the argument.
 */
#include "base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

void path_simplify(std::string& path) {
  if (path.empty()) return;

  // Leading "./" and "../" segments go; after a "../" the result stays rooted.
  size_t lead = 0;
  bool climbed = false;
  for (;;) {
    if (path.compare(lead, 2, "./") == 0) {
      lead += 2;
    } else if (path.compare(lead, 3, "../") == 0) {
      lead += 3;
      climbed = true;
    } else {
      break;
    }
  }
  // After a climb the last "/" of the removed run stays: "../a" becomes "/a", while "./a" becomes
  // "a".
  if (lead > 0) path.erase(0, climbed ? lead - 1 : lead);

  if (path == "." || path == "..") {
    path = "/";
    return;
  }

  size_t from = 0;
  for (;;) {
    size_t s = path.find('/', from);
    if (s == std::string::npos) break;
    while (s + 1 < path.size() && path[s + 1] == '/') path.erase(s + 1, 1);
    size_t rest = path.size() - s - 1;  // characters after this "/"
    if (s != 0 && rest == 0) {
      path.erase(s);
      break;
    }
    if (rest == 1 && path[s + 1] == '.') {
      path.erase(s);
      break;
    }
    if (rest >= 2 && path[s + 1] == '.' && path[s + 2] == '/') {
      path.erase(s + 1, 1);
      // "a/./b" is now "a//b"; staying on this slash lets the next pass merge the pair.
      from = s;
      continue;
    }
    if (rest >= 2 && path[s + 1] == '.' && path[s + 2] == '.' &&
        (rest == 2 || path[s + 3] == '/')) {
      // In "a/b/../c" s is 3 and j is 1, so four characters from index 2 go, leaving "a//c", and
      // resuming at j merges the slashes. With no earlier slash the cut starts at 0: "a/../b"
      // becomes "/b".
      size_t j = s == 0 ? std::string::npos : path.rfind('/', s - 1);
      size_t begin = j == std::string::npos ? 0 : j + 1;
      path.erase(begin, s + 3 - begin);
      from = j == std::string::npos ? 0 : j;
      continue;
    }
    from = s + 1;
  }
  if (path.empty()) path = "/";
}

bool file_exists_p(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

bool file_non_directory_p(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::string numbered_name(const std::string& name, int number) {
  return number == 0 ? name : name + "." + std::to_string(number);
}

std::optional<std::string> unique_name_1(const std::string& name, int number) {
  std::string candidate = numbered_name(name, number);
  if (file_exists_p(candidate)) return std::nullopt;
  return candidate;
}

std::string unique_name(const std::string& name) {
  for (int n = 0;; ++n) {
    if (auto candidate = unique_name_1(name, n)) return *candidate;
  }
}

int make_directory(const std::string& path) {
  std::string dir = path;
  size_t i = 0;
  if (dir.size() >= 2 && dir[1] == ':') i = 2;
  if (i < dir.size() && dir[i] == '/') ++i;
  while (i <= dir.size()) {
    size_t slash = dir.find('/', i);
    size_t end = slash == std::string::npos ? dir.size() : slash;
    // Doubled or trailing slashes give empty parts, which are skipped.
    if (end > i) {
      std::string part = dir.substr(0, end);
      struct stat st;
      // EEXIST is accepted because another process may create the directory between the two calls.
      if (lstat(part.c_str(), &st) != 0 && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
        return -1;
    }
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  return 0;
}
