/*
 * Checks the link removal on real files in a scratch directory, and the mask reading on the
 * process's own umask.
 */
#include "support/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/test_support.h"

namespace {

TEST(Fs, RemoveLinkRemovesOnlyLinks) {
  ScratchDir scratch("zubo-fs");
  ASSERT_FALSE(scratch.path().empty());
  std::ofstream("target") << "x";
  ASSERT_EQ(symlink("target", "link"), 0);
  EXPECT_EQ(remove_link("link"), 0);
  struct stat st;
  EXPECT_NE(lstat("link", &st), 0);
  EXPECT_EQ(remove_link("target"), 0);
  EXPECT_EQ(lstat("target", &st), 0);
}

TEST(FileCreationMask, ReadsTheUmaskWithoutChangingIt) {
  const mode_t before = ::umask(027);
  // Read twice: had the first call left the mask at 0, the second would return 0 instead of 027.
  EXPECT_EQ(file_creation_mask(), static_cast<mode_t>(027));
  EXPECT_EQ(file_creation_mask(), static_cast<mode_t>(027));
  EXPECT_EQ(::umask(before), static_cast<mode_t>(027));
}

}  // namespace
