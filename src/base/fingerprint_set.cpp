/*
 * Membership is decided on fingerprints alone, in a table that is empty or a power of two in size.
 * Lookup and insertion both hash the text, then probe with find. An all-zero key would look like a
 * free slot, so a flag stands in for it.
 */
#include "base/fingerprint_set.h"

#include <openssl/sha.h>

#include <cstring>

fingerprint_set::key fingerprint_set::fingerprint(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  key k;
  std::memcpy(k.data(), digest, sizeof k);
  return k;
}

size_t fingerprint_set::find(const key& k) const {
  // Needs a non-empty table, since size 0 would wrap the mask; callers check or grow first.
  const size_t mask = slots_.size() - 1;
  // The digest is uniform already: its bits choose the slot.
  for (size_t i = k[0] & mask;; i = (i + 1) & mask) {
    if (slots_[i] == k || slots_[i] == key{}) return i;
  }
}

bool fingerprint_set::contains(std::string_view text) const {
  const key k = fingerprint(text);
  if (k == key{}) return has_zero_;
  return !slots_.empty() && slots_[find(k)] == k;
}

bool fingerprint_set::insert(std::string_view text) {
  const key k = fingerprint(text);
  if (k == key{}) {
    if (has_zero_) return false;
    has_zero_ = true;
    ++size_;
    return true;
  }
  // Growing first leaves find a free slot to stop at: with 64 slots and size_ 48, 49 * 4 = 196
  // exceeds 192.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  const size_t i = find(k);
  if (slots_[i] == k) return false;
  slots_[i] = k;
  ++size_;
  return true;
}

void fingerprint_set::grow() {
  std::vector<key> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, key{});
  for (const key& k : old)
    if (k != key{}) slots_[find(k)] = k;
}

void fingerprint_set::clear() { *this = fingerprint_set{}; }
