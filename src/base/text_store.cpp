#include "base/text_store.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Small blocks start small, so that a short list costs little (a recursive walk can hold the
// links of thousands of open pages of one or two links each), and double up to the largest.
constexpr size_t first_block = 128;
constexpr size_t largest_block = 64 * 1024;

}  // namespace

char* text_store::allocate(size_t size) {
  if (size == 0) size = 1;  // a distinct, valid address even for empty text
  // A text larger than an eighth of a block gets a block of its own, so that the unused tail
  // of the small blocks stays under an eighth of what they hold.
  if (size > largest_block / 8) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    capacity_ += size;
    char* own = blocks_.back().get();
    // Keep the current small block last so that the next small text goes on filling it.
    if (blocks_.size() > 1 && block_size_ != 0)
      std::swap(blocks_.back(), blocks_[blocks_.size() - 2]);
    return own;
  }
  if (block_size_ == 0 || block_size_ - used_ < size) {
    block_size_ = block_size_ == 0 ? first_block : std::min(block_size_ * 2, largest_block);
    while (block_size_ < size) block_size_ *= 2;  // never past the largest: size is at most 1/8
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    capacity_ += block_size_;
    used_ = 0;
  }
  char* place = blocks_.back().get() + used_;
  used_ += size;
  return place;
}

std::string_view text_store::keep(std::string_view text) {
  char* place = allocate(text.size());
  if (!text.empty()) std::memcpy(place, text.data(), text.size());
  return {place, text.size()};
}

void text_store::clear() { *this = text_store{}; }
