// The local names a run has given out, each to the canonical URL that claimed it first: two
// documents whose URLs the naming rule brings together ("100%25.html" and "100_.html") never
// share one file. Owned here and used only by the local-name rule (url/local_names), which
// claims every name it hands out, in the order the documents are named.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/fingerprint_set.h"

// A name costs two fingerprints (of the name, and of the name with its URL), some 40 bytes
// however long the texts, so that a mirror of a hundred thousand pages keeps every name.
class name_registry {
 public:
  // True when `name` may hold the document of `url`: no URL had it (it is now given to `url`),
  // or `url` had it already. False when another URL holds it.
  bool claim(std::string_view name, std::string_view url);
  size_t size() const { return names_.size(); }
  // Bytes held by the tables (for tests and benchmarks of the cost per name).
  size_t memory() const { return names_.memory() + pairs_.memory(); }
  void clear();

 private:
  fingerprint_set names_;  // every name given out
  fingerprint_set pairs_;  // name, NUL, URL of each name given out
};

// The run's registry: claim_local_name as name_registry::claim.
bool claim_local_name(std::string_view name, std::string_view url);
// Forgets every name given out (the end of a run, and tests).
void forget_local_names();
