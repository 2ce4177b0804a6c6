#include "url/convert.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/options.h"
#include "base/test_support.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "url/saved.h"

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

TEST_F(ReplaceFile, ConvertLinksRewritesOnlyMarkedNonRelativeLinks) {
  // The page lives at h/d/i.html inside the test directory.
  std::filesystem::create_directories(dir_ / "h" / "d");
  std::string page = (dir_ / "h" / "d" / "i.html").string();
  std::ofstream(page) << "<a href=\"http://h/e/x.html#top\">1</a> <a href='/d/y.html'>2</a> "
                         "<a href=z.html>3</a> <a href=\"http://h/absent.html\">4</a>";
  urlpos_list links = get_urls_html(page, "http://h:80/d/i.html", true);
  ASSERT_EQ(links.size(), 4u);
  std::string root = dir_.string() + "/";
  const char* targets[] = {"h/e/x.html", "h/d/y.html", "h/d/z.html"};
  for (size_t i = 0; i < 3; ++i) links.set_local(i, root + targets[i]);
  links.set_local(3, std::nullopt);
  convert_links(page, links);
  std::ifstream in(page);
  std::stringstream ss;
  ss << in.rdbuf();
  // Absolute local names stay absolute, so the test uses relative names through chdir below.
  EXPECT_EQ(ss.str(),
            "<a href=\"" + root + "h/e/x.html#top\">1</a> <a href='" + root +
                "h/d/y.html'>2</a> <a href=z.html>3</a> <a href=\"http://h/absent.html\">4</a>");
}

TEST_F(ReplaceFile, ConvertLinksWithRelativeNamesAndAStaleList) {
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  std::filesystem::create_directories("h/d");
  std::ofstream("h/d/i.html") << "<img src=\"http://h/img/p.gif\"><a href=\"/d/i.html\">";
  urlpos_list links = get_urls_html(std::string("h/d/i.html"), "http://h:80/d/i.html", true);
  ASSERT_EQ(links.size(), 2u);
  links.set_local(0, "h/img/p.gif");
  links.set_local(1, "h/d/i.html");
  urlpos stale = links[1];
  stale.offset = 10000;  // beyond the end: the rest is copied unchanged
  links.push_back(stale);
  convert_links("h/d/i.html", links);
  std::ifstream in("h/d/i.html");
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::current_path(cwd);
  EXPECT_EQ(ss.str(), "<img src=\"../img/p.gif\"><a href=\"i.html\">");
}

// The log (verbose, with debug output on) while `body` runs.
template <class F>
std::string logged(F body) {
  const int saved_debug = opt.debug;
  const int saved_verbose = opt.verbose;
  opt.debug = 1;
  opt.verbose = 1;
  LogCapture capture;
  body();
  std::string out = capture.text();
  opt.debug = saved_debug;
  opt.verbose = saved_verbose;
  return out;
}

TEST_F(ReplaceFile, ConvertLinksReportsEachStep) {
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  std::filesystem::create_directories("h/d");
  std::ofstream("h/d/i.html") << "<a href=\"http://h/d/j.html\"><a href=k.html>";
  urlpos_list links = get_urls_html(std::string("h/d/i.html"), "http://h:80/d/i.html", true);
  ASSERT_EQ(links.size(), 2u);
  links.set_local(0, "h/d/j.html");
  links.set_local(1, "h/d/k.html");  // relative: never rewritten, even when marked
  urlpos stale = links[1];
  stale.offset = 500;
  links.push_back(stale);
  std::string log = logged([&] { convert_links("h/d/i.html", links); });
  std::ifstream in("h/d/i.html");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string missing = logged([&] { convert_links("h/gone.html", links); });
  std::filesystem::current_path(cwd);

  EXPECT_EQ(ss.str(), "<a href=\"j.html\"><a href=k.html>");
  EXPECT_EQ(log,
            "Converting h/d/i.html... "
            "ABS2REL: http://h/d/j.html to j.html at position 9 in h/d/i.html.\n"
            "Skipping http://h:80/d/k.html at position 36 (flags 7).\n"
            "Something strange is going on.  Please investigate."
            "done.\n");
  // A page that is gone is reported and stays gone.
  EXPECT_EQ(missing,
            "Converting h/gone.html... "
            "Cannot convert links in h/gone.html: No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "h" / "gone.html"));
}

// The final pass converts links to the files that stayed; a file deleted after its links were
// followed (delete-after, accept rules) is no local copy, and links to it stay as written.
TEST_F(ReplaceFile, FinalPassSkipsDeletedFiles) {
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  std::filesystem::create_directories("h/d");
  std::ofstream("h/i.html") << "<a href=\"http://h/d/kept.html\"><a href=\"/d/gone.html\">";
  std::ofstream("h/d/kept.html") << "<a href=\"http://h/d/gone.html\">";
  clear_saved_lists();
  add_downloaded("http://h:80/i.html", "h/i.html");
  add_saved_html("h/i.html");
  add_downloaded("http://h:80/d/kept.html", "h/d/kept.html");
  add_saved_html("h/d/kept.html");
  add_downloaded("http://h:80/d/gone.html", "h/d/gone.html");
  add_saved_html("h/d/gone.html");
  forget_downloaded("h/d/gone.html");
  forget_downloaded("h/never-saved.html");
  LogCapture log;
  convert_all_links();
  std::string text = log.text();
  auto read = [](const char* name) {
    std::ifstream in(name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  std::string top = read("h/i.html");
  std::string kept = read("h/d/kept.html");
  clear_saved_lists();
  std::filesystem::current_path(cwd);

  EXPECT_EQ(top, "<a href=\"d/kept.html\"><a href=\"/d/gone.html\">");
  EXPECT_EQ(kept, "<a href=\"http://h/d/gone.html\">");
  EXPECT_EQ(text, "h/d/gone.html: No such file or directory\n");
}

}  // namespace
