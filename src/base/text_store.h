// Text kept for the life of a container in a few large blocks instead of one heap allocation
// per string: the link lists of a page and the seen-list of a recursive run hold millions of
// short URLs, and a std::string each would cost more than the text itself. Texts are never
// moved once kept, so views into them stay valid until the store is cleared or destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

class text_store {
 public:
  text_store() = default;
  text_store(text_store&&) noexcept = default;
  text_store& operator=(text_store&&) noexcept = default;
  text_store(const text_store&) = delete;
  text_store& operator=(const text_store&) = delete;

  // Room for `size` bytes that stays where it is; its content is the caller's to write.
  char* allocate(size_t size);
  // A stable copy of `text`.
  std::string_view keep(std::string_view text);
  // Bytes held in blocks (what the store costs, block headers aside).
  size_t capacity() const { return capacity_; }
  void clear();

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;        // bytes used in the last small block
  size_t block_size_ = 0;  // size of the last small block; 0 before the first
  size_t capacity_ = 0;
};
