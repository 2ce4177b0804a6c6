#include "url/run_names.h"

#include <string>

namespace {

std::string pair_text(std::string_view name, std::string_view url) {
  std::string pair;
  pair.reserve(name.size() + 1 + url.size());
  pair += name;
  pair += '\0';  // no name holds a NUL, so no other name and URL give the same text
  pair += url;
  return pair;
}

name_registry run_names;

}  // namespace

bool name_registry::claim(std::string_view name, std::string_view url) {
  const std::string pair = pair_text(name, url);
  if (names_.insert(name)) {
    pairs_.insert(pair);
    return true;
  }
  return pairs_.contains(pair);
}

void name_registry::clear() {
  names_.clear();
  pairs_.clear();
}

bool claim_local_name(std::string_view name, std::string_view url) {
  return run_names.claim(name, url);
}

void forget_local_names() { run_names.clear(); }
