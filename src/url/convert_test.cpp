#include "url/convert.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

struct relative_case {
  const char* document;
  const char* target;
  const char* expected;
};

TEST(ConstructRelative, LeadsFromTheDocumentToTheTarget) {
  const relative_case cases[] = {
      {"h/a/b.html", "h/a/c.html", "c.html"},
      {"h/a/b.html", "h/d/e.html", "../d/e.html"},
      {"h/a/b.html", "other/x.html", "../../other/x.html"},
      {"h/a/b.html", "h/a/b.html", "b.html"},
      {"h/a/b.html", "h/a/sub/c.gif", "sub/c.gif"},
      {"h/ab/x.html", "h/a/y.html", "../a/y.html"},  // "a" is not the directory "ab"
      {"index.html", "img/p.png", "img/p.png"},
      {"h/a/b.html", "/abs/dir/h/c.html", "/abs/dir/h/c.html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(construct_relative(c.document, c.target), c.expected)
        << c.document << " -> " << c.target;
  }
}

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zubo-convert-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    page_ = (dir_ / "page.html").string();
    std::ofstream(page_) << "original";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string read_page() const {
    std::ifstream in(page_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }

  std::filesystem::path dir_;
  std::string page_;
};

TEST_F(ReplaceFile, ReplacesThePageAndKeepsItsMode) {
  std::filesystem::permissions(page_, std::filesystem::perms(0640));
  ASSERT_EQ(replace_file_contents(page_, "new content"), 0);
  EXPECT_EQ(read_page(), "new content");
  EXPECT_EQ(std::filesystem::status(page_).permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(ReplaceFile, AFailedWriteKeepsTheOriginal) {
  // A file-size limit makes the write fail the way a full disk does.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int rc = replace_file_contents(page_, std::string(4096, 'x'));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(read_page(), "original");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
