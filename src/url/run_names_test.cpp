#include "url/run_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The first URL to claim a name keeps it; the same URL may claim it again; a different URL is
// refused, however the two texts differ, and however many names the registry holds.
TEST(NameRegistry, FirstClaimantKeepsTheName) {
  name_registry names;
  EXPECT_TRUE(names.claim("h/100_.html", "http://h:80/100%25.html"));
  EXPECT_TRUE(names.claim("h/100_.html", "http://h:80/100%25.html"));
  EXPECT_FALSE(names.claim("h/100_.html", "http://h:80/100_.html"));
  EXPECT_TRUE(names.claim("h/100_.html.1", "http://h:80/100_.html"));
  EXPECT_FALSE(names.claim("h/100_.html.1", "http://h:80/100%25.html"));
  // A URL is told from another that it begins, and a name from one that begins it.
  EXPECT_TRUE(names.claim("a", "http://h:80/a?b"));
  EXPECT_FALSE(names.claim("a", "http://h:80/a?"));
  EXPECT_TRUE(names.claim("a.", "http://h:80/a?"));

  const int n = 50000;
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(names.claim("p" + std::to_string(i), "http://h:80/p" + std::to_string(i)));
  for (int i = 0; i < n; i += 499) {
    EXPECT_TRUE(names.claim("p" + std::to_string(i), "http://h:80/p" + std::to_string(i)));
    EXPECT_FALSE(names.claim("p" + std::to_string(i), "http://h:80/q" + std::to_string(i)));
  }
  // Two fingerprint tables: well under a hundred bytes a name, however long the texts.
  EXPECT_LT(names.memory() / names.size(), 100u);

  names.clear();
  EXPECT_EQ(names.size(), 0u);
  EXPECT_TRUE(names.claim("h/100_.html", "http://h:80/100_.html"));
}

}  // namespace
