#include "base/text_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Texts of every size stay where they were put and keep their bytes while more are added; small
// ones share blocks, so the store holds little more than the text.
TEST(TextStore, KeptTextsStayValidAndShareBlocks) {
  text_store store;
  std::vector<std::string_view> kept;
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    // Mostly short texts, with an empty one and a text larger than a block now and then.
    std::string text = i % 5000 == 7   ? std::string(200000, static_cast<char>('a' + i % 26))
                       : i % 1000 == 3 ? std::string()
                                       : "http://h:80/page" + std::to_string(i);
    kept.push_back(store.keep(text));
    expected.push_back(text);
  }
  size_t bytes = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i], expected[i]) << i;
    bytes += expected[i].size();
  }
  EXPECT_LE(store.capacity(), bytes + bytes / 7 + 64 * 1024);
  store.clear();
  EXPECT_EQ(store.capacity(), 0u);
}

// A text larger than the next small block but not large enough for a block of its own gets a
// small block that holds it (found by fuzzing: 3,000 bytes went into a block of 2,048).
TEST(TextStore, EachSizeFitsWhateverCameBefore) {
  for (size_t first : {0, 1, 1000, 1024, 2047, 3000, 8192, 8193, 70000}) {
    text_store store;
    std::vector<std::pair<std::string_view, std::string>> kept;
    std::string text = std::string(first, 'f');
    kept.emplace_back(store.keep(text), text);
    for (size_t size = 1; size <= 9000; size = size * 3 + 1) {
      text = std::string(size, static_cast<char>('a' + size % 26));
      kept.emplace_back(store.keep(text), text);
    }
    for (const auto& [view, expected] : kept) ASSERT_EQ(view, expected) << first;
  }
}

}  // namespace
