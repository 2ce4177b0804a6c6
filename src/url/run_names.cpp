#include "url/run_names.h"

#include <mutex>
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
std::mutex run_names_mutex;  // names are claimed by the walk and by transfers at once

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
  std::lock_guard<std::mutex> lock(run_names_mutex);
  return run_names.claim(name, url);
}

void forget_local_names() {
  std::lock_guard<std::mutex> lock(run_names_mutex);
  run_names.clear();
}
