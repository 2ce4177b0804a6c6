#include "base/fingerprint_set.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Members are told apart by their whole text, however they differ (one byte at the end, a NUL
// inside, the empty text), and the set keeps them all through many growths of its table.
TEST(FingerprintSet, KeepsEveryMemberThroughGrowth) {
  fingerprint_set set;
  EXPECT_FALSE(set.contains(""));
  EXPECT_TRUE(set.insert(""));
  EXPECT_FALSE(set.insert(""));
  const std::string with_nul("a\0b", 3);
  EXPECT_TRUE(set.insert(with_nul));
  EXPECT_FALSE(set.contains(std::string("a\0c", 3)));
  EXPECT_FALSE(set.contains("a"));

  const int n = 100000;
  for (int i = 0; i < n; ++i) EXPECT_TRUE(set.insert("http://h:80/p" + std::to_string(i)));
  for (int i = 0; i < n; ++i) ASSERT_TRUE(set.contains("http://h:80/p" + std::to_string(i))) << i;
  for (int i = 0; i < n; i += 997) EXPECT_FALSE(set.insert("http://h:80/p" + std::to_string(i)));
  EXPECT_FALSE(set.contains("http://h:80/p" + std::to_string(n)));
  EXPECT_EQ(set.size(), static_cast<size_t>(n) + 2);

  set.clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.contains(""));
}

// A member costs the same few bytes however long its text: the table holds fingerprints only.
TEST(FingerprintSet, CostDoesNotGrowWithTheTextOfItsMembers) {
  fingerprint_set short_urls;
  fingerprint_set long_urls;
  const std::string long_path(60000, 'x');
  for (int i = 0; i < 1000; ++i) {
    short_urls.insert(std::to_string(i));
    long_urls.insert(long_path + std::to_string(i));
  }
  EXPECT_EQ(long_urls.memory(), short_urls.memory());
  EXPECT_LE(long_urls.memory(), 1000u * 48);
}

}  // namespace
