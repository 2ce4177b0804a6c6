/*
 * Checks path simplification against a table and an exhaustive set of short paths, then the file
 * system helpers against real files. The simplification tests touch no files. The others use the
 * FsDir fixture, whose scratch directory is the working directory, so their relative names land
 * there and vanish with it.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/test_support.h"

namespace {

TEST(PathSimplify, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/b/", "a/b"},
      {"a/.", "a"},
      {"a/..", "/"},
      {"a/../b", "/b"},
      {"/a/../../b", "/b"},
      {".", "/"},
      {"..", "/"},
      {"/", "/"},
      {"../a", "/a"},
      {"./a", "a"},
      {"./../a", "/a"},
      {"../../a/b", "/a/b"},
      {"..a/.b", "..a/.b"},
      {"a/..b/c", "a/..b/c"},
      {"a/b/c/../../d", "a/d"},
      {"a///./../b", "/b"},
      {"/a/./././b", "/a/b"},
      {"a/b/../..", "/"},
      {"a/b/../../..", "/"},
      {"a/...", "a/..."},
      {"//a", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string p = c.in;
    path_simplify(p);
    EXPECT_EQ(p, c.out);
    EXPECT_LE(p.size(), std::max<size_t>(std::string(c.in).size(), 1));
  }
}

// Whatever the input, no ".." segment survives: the result cannot climb out of its root.
TEST(PathSimplify, NoParentSegmentSurvives) {
  const char* alphabet[] = {"a", ".", "..", "", "...", "b"};
  // Each n is read as four base-6 digits, one segment per digit, lowest first: n = 8 gives digits
  // 2, 1, 0, 0 and so ".././a/a". The empty segment produces leading, doubled and trailing
  // slashes.
  for (int n = 0; n < 6 * 6 * 6 * 6; ++n) {
    std::string p;
    int k = n;
    for (int i = 0; i < 4; ++i, k /= 6) {
      if (i) p += '/';
      p += alphabet[k % 6];
    }
    std::string q = p;
    path_simplify(q);
    SCOPED_TRACE(p + " -> " + q);
    std::string seg;
    // Running one step past the last character lets the final segment be checked as well.
    for (size_t i = 0; i <= q.size(); ++i) {
      if (i == q.size() || q[i] == '/') {
        EXPECT_NE(seg, "..");
        EXPECT_NE(seg, ".");
        seg.clear();
      } else {
        seg += q[i];
      }
    }
  }
}

class FsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    // A fatal failure in SetUp keeps the test body from running outside the scratch directory.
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

TEST_F(FsDir, UniqueName) {
  EXPECT_EQ(unique_name("f"), "f");
  write_file("f");
  write_file("f.1");
  EXPECT_EQ(unique_name("f"), "f.2");
  ASSERT_EQ(mkdir("d", 0777), 0);
  // A directory occupies a name just as a file does.
  EXPECT_EQ(unique_name("d"), "d.1");
}

TEST_F(FsDir, MakeDirectory) {
  ASSERT_EQ(mkdir("a", 0777), 0);
  EXPECT_EQ(make_directory("a/b/c"), 0);
  EXPECT_TRUE(is_dir("a/b/c"));
  write_file("x");
  // "x" exists and is passed over; creating "x/y" then fails because its parent is a regular file.
  EXPECT_EQ(make_directory("x/y"), -1);
  // The absolute form walks through parents that already exist and creates only "abs" and "abs/p".
  EXPECT_EQ(make_directory(dir_ + "/abs/p"), 0);
  EXPECT_TRUE(is_dir("abs/p"));
}

TEST_F(FsDir, NonDirectory) {
  EXPECT_FALSE(file_non_directory_p("missing"));
  ASSERT_EQ(mkdir("d", 0777), 0);
  EXPECT_FALSE(file_non_directory_p("d"));
  write_file("f");
  EXPECT_TRUE(file_non_directory_p("f"));
}

}  // namespace
