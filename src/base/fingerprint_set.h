// A set of texts kept as fingerprints: the first 128 bits of each member's SHA-256. A member
// costs some 20 bytes of table however long its text, where a set of strings costs its text and
// some 90 bytes more; two texts share a fingerprint with a chance of 2^-128, and no one can make
// them do so on purpose. Used for the URLs a recursive run has seen: a hostile page can offer
// millions of long links, and every one stays in that list for the whole run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class fingerprint_set {
 public:
  // True when `text` was not a member and now is.
  bool insert(std::string_view text);
  bool contains(std::string_view text) const;
  size_t size() const { return size_; }
  // Bytes held by the table (for tests and benchmarks of the cost per member).
  size_t memory() const { return slots_.capacity() * sizeof(key); }
  void clear();

 private:
  using key = std::array<uint64_t, 2>;  // {0, 0} marks an empty slot
  static key fingerprint(std::string_view text);
  size_t find(const key& k) const;  // the slot of k, or the empty slot where it would go
  void grow();

  std::vector<key> slots_;  // open addressing, linear probing, at most 3/4 full
  size_t size_ = 0;
  bool has_zero_ = false;  // the one text whose fingerprint is {0, 0}, never in the table
};
