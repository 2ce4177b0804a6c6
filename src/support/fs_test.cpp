#include "support/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/test_support.h"

namespace {

class FsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    ASSERT_FALSE(dir_.empty());
  }
  static void write_file(const char* name) {
    FILE* f = std::fopen(name, "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  static bool is_dir(const char* name) {
    struct stat st;
    return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
  }
  ScratchDir scratch_{"zubo-fs"};
  std::string dir_;
};

TEST_F(FsDir, RemoveLinkRemovesOnlyLinks) {
  write_file("target");
  ASSERT_EQ(symlink("target", "link"), 0);
  EXPECT_EQ(remove_link("link"), 0);
  struct stat st;
  EXPECT_NE(lstat("link", &st), 0);
  EXPECT_EQ(remove_link("target"), 0);
  EXPECT_EQ(lstat("target", &st), 0);
}

}  // namespace

TEST(FileCreationMask, ReadsTheUmaskWithoutChangingIt) {
  const mode_t before = ::umask(027);
  EXPECT_EQ(file_creation_mask(), static_cast<mode_t>(027));
  EXPECT_EQ(file_creation_mask(), static_cast<mode_t>(027));
  EXPECT_EQ(::umask(before), static_cast<mode_t>(027));
}
