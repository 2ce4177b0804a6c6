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

}  // namespace
