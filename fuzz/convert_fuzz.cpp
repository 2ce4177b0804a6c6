// Fuzz target of the relative-name builder of link conversion (construct_relative).
// Input: the document's local name and the target's, separated by a NUL byte.
// Invariant: for plain relative names (no empty, "." or ".." segment), the result resolved
// against the document's directory is the target; an absolute target comes back unchanged.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "url/convert.h"

namespace {

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos
                                                                 : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

bool plain(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  for (const std::string& s : segments(path))
    if (s.empty() || s == "." || s == "..") return false;
  return true;
}

// The directory of `document` followed by `relative`, with ".." segments applied.
std::optional<std::string> resolve(const std::string& document, const std::string& relative) {
  std::vector<std::string> parts = segments(document);
  parts.pop_back();
  for (const std::string& s : segments(relative)) {
    if (s == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else {
      parts.push_back(s);
    }
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  std::string_view input = fuzz::as_view(data, size);
  size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  std::string document(input.substr(0, nul));
  std::string target(input.substr(nul + 1));
  std::string rel = construct_relative(document, target);
  if (!target.empty() && target[0] == '/') {
    fuzz::check(rel == target, "construct_relative: absolute target changed");
    return 0;
  }
  if (plain(document) && plain(target)) {
    std::optional<std::string> back = resolve(document, rel);
    fuzz::check(back && *back == target, "construct_relative: name does not lead to the target");
  }
  return 0;
}
