#include "base/local_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/paths.h"
#include "base/test_support.h"

namespace {

std::string read(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

size_t entries() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(".")) ++n;
  return n;
}

bool is_link(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class LocalFile : public ::testing::Test {
 protected:
  ScratchDir dir_{"zubo-local-file"};
};

TEST_F(LocalFile, ModesTruncateAppendAndCreateNew) {
  write("f", "old");
  {
    unique_file fp = open_local_file("f", open_mode::append);
    ASSERT_TRUE(fp);
    std::fputs("+more", fp.get());
  }
  EXPECT_EQ(read("f"), "old+more");
  {
    unique_file fp = open_local_file("f", open_mode::truncate);
    ASSERT_TRUE(fp);
    std::fputs("new", fp.get());
  }
  EXPECT_EQ(read("f"), "new");
  errno = 0;
  EXPECT_FALSE(open_local_file("f", open_mode::create_new));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(open_local_file("g", open_mode::create_new));
}

// A link at the name, to an existing file or to nowhere, is never written through, whatever
// the mode; the name the user typed is the exception.
TEST_F(LocalFile, SymbolicLinksAreNotFollowed) {
  write("outside", "precious");
  ASSERT_EQ(symlink("outside", "link"), 0);
  ASSERT_EQ(symlink("missing", "dangling"), 0);
  for (open_mode mode : {open_mode::truncate, open_mode::append, open_mode::create_new}) {
    EXPECT_FALSE(open_local_file("link", mode));
    EXPECT_FALSE(open_local_file("dangling", mode));
  }
  EXPECT_EQ(read("outside"), "precious");
  EXPECT_FALSE(file_exists_p("missing"));
  EXPECT_TRUE(is_link("link"));

  {
    unique_file fp = open_local_file("link", open_mode::append, link_policy::follow);
    ASSERT_TRUE(fp);
    std::fputs("!", fp.get());
  }
  EXPECT_EQ(read("outside"), "precious!");
}

TEST_F(LocalFile, TemporaryFilesAreFreshAndPrivate) {
  std::string a, b;
  unique_file fa = open_temporary_file("page.html", &a);
  unique_file fb = open_temporary_file("page.html", &b);
  ASSERT_TRUE(fa);
  ASSERT_TRUE(fb);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("page.html.zubo-", 0), 0u) << a;
  struct stat st;
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(LocalFile, TheSeamFailsOpensAndWrites) {
  {
    LocalFileFaults faults(EACCES, 0);
    errno = 0;
    EXPECT_FALSE(open_local_file("f", open_mode::truncate));
    EXPECT_EQ(errno, EACCES);
  }
  {
    LocalFileFaults faults(0, 2);
    unique_file fp = open_local_file("f", open_mode::truncate);
    ASSERT_TRUE(fp);
    std::string block(1 << 16, 'x');
    EXPECT_EQ(std::fwrite(block.data(), 1, block.size(), fp.get()), block.size());
    EXPECT_LT(std::fwrite(block.data(), 1, block.size(), fp.get()), block.size());
    EXPECT_EQ(faults.writes(), 2);
  }
  EXPECT_EQ(read("f").size(), size_t{1} << 16);
  // Restored: files work again.
  unique_file fp = open_local_file("f", open_mode::append);
  ASSERT_TRUE(fp);
  EXPECT_EQ(std::fputs("y", fp.get()), 1);
}

// The whole new content or nothing: a replaced file keeps its permissions, and a write that
// fails leaves the old content and no temporary file.
TEST_F(LocalFile, ReplacesContentsWhollyOrNotAtAll) {
  write("page.html", "original");
  ASSERT_EQ(chmod("page.html", 0640), 0);
  ASSERT_EQ(replace_file_contents("page.html", "new content"), 0);
  EXPECT_EQ(read("page.html"), "new content");
  struct stat st;
  ASSERT_EQ(stat("page.html", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind

  // A file-size limit makes the write fail the way a full disk does.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int rc = replace_file_contents("page.html", std::string(4096, 'x'));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(read("page.html"), "new content");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
