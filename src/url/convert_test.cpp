#include "url/convert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/options.h"
#include "base/test_support.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "url/originals.h"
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

// The rewritten link is a relative URL that a browser decodes back to the local name: each byte
// that a URL, an HTML attribute or a CSS url() would read otherwise is escaped.
TEST(LocalLinkUrl, EscapesWhatABrowserWouldReadOtherwise) {
  const relative_case cases[] = {
      {"h/a/b.html", "h/a/c.html", "c.html"},
      {"h/a/b.html", "h/d/e f.html", "../d/e%20f.html"},
      {"h/a/b.html", "h/a/100%.html", "100%25.html"},
      {"h/a/b.html", "h/a/page.html?id=1", "page.html%3Fid=1"},
      {"h/a/b.html", "h/a/a#b.html", "a%23b.html"},
      {"h/a/b.html", "h/caf\xc3\xa9/x.html", "../caf%C3%A9/x.html"},
      {"h/a/b.html", "h/a/q\"t'(x).css", "q%22t%27%28x%29.css"},
      {"h/a/b.html", "h/a/a:b.html", "a%3Ab.html"},  // no scheme "a:"
      {"h/a/b.html", "h/a/x&amp;<y>.html", "x%26amp;%3Cy%3E.html"},
      {"h/a/b.html", "h/a/k-._~!$*+,;=@.png", "k-._~!$*+,;=@.png"},
      {"h/a/b.html", "/abs/d e/c.html", "/abs/d%20e/c.html"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local_link_url(c.document, c.target), c.expected) << c.target;
}

TEST(LinkReaches, TellsWhetherARelativeLinkFindsTheLocalCopyOnDisk) {
  struct reach_case {
    const char* link;
    const char* target;
    bool reaches;
  };
  const reach_case cases[] = {
      {"c.html", "h/a/c.html", true},
      {"./sub/../c.html", "h/a/c.html", true},
      {"../d/e%20f.html", "h/d/e f.html", true},
      {"caf%C3%A9.html", "h/a/caf\xc3\xa9.html", true},
      {"a%23b.html", "h/a/a#b.html", true},
      {"c.html?x=1", "h/a/c.html", true},  // the query is not part of the name on disk
      {"dir%20x/i.txt", "h/a/dir_20x/i.txt", false},
      {"page?id=1", "h/a/page_3Fid=1", false},
      {"100%25.html", "h/a/100_.html", false},
      {"x.gif", "h/a/x.gif.1", false},
      {"sub/", "h/a/sub/index.html", false},
      {"/a/c.html", "h/a/c.html", false},  // from the root: not relative
      {"../../../c.html", "h/a/c.html", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(link_reaches_p("h/a/b.html", c.link, c.target), c.reaches) << c.link;
}

class ConvertFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zubo-convert-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(ConvertFiles, ConvertLinksRewritesOnlyMarkedNonRelativeLinks) {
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

TEST_F(ConvertFiles, ConvertLinksWithRelativeNamesAndAStaleList) {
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

std::string read_file(const std::string& name) {
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// With local links, relative links that miss their local copy are rewritten too, and every new
// link is escaped; those that find it stay as written. The same holds in a stylesheet.
TEST_F(ConvertFiles, LocalLinksLeadEveryLinkToItsLocalCopy) {
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  std::filesystem::create_directories("h/d");
  std::ofstream("h/d/i.html") << "<a href=\"a%20b.html\"><a href=\"p?id=1#x\">"
                                 "<a href=\"http://h/d/a%23b.html\"><a href=\"sub/\">"
                                 "<a href=\"c.html\">";
  std::ofstream("h/d/s.css") << "i{b:url(\"../img/x%20y.png?v=2\")} @import 'c.css';";
  opt.locallinks = 1;
  urlpos_list page = get_urls_html(std::string("h/d/i.html"), "http://h:80/d/i.html", true);
  urlpos_list css = get_urls_css("h/d/s.css", "http://h:80/d/s.css", true);
  ASSERT_EQ(page.size(), 5u);
  ASSERT_EQ(css.size(), 2u);
  const char* locals[] = {"h/d/a b.html", "h/d/p_3Fid=1", "h/d/a#b.html", "h/d/sub/index.html",
                          "h/d/c.html"};
  for (size_t i = 0; i < page.size(); ++i) page.set_local(i, locals[i]);
  css.set_local(0, "h/img/x y.png_3Fv=2.png");
  css.set_local(1, "h/d/c.css");
  convert_links("h/d/i.html", page);
  convert_links("h/d/s.css", css);
  opt.locallinks = 0;
  std::string converted_page = read_file("h/d/i.html");
  std::string converted_css = read_file("h/d/s.css");
  std::filesystem::current_path(cwd);

  EXPECT_EQ(converted_page,
            "<a href=\"a%20b.html\"><a href=\"p_3Fid=1#x\"><a href=\"a%23b.html\">"
            "<a href=\"sub/index.html\"><a href=\"c.html\">");
  EXPECT_EQ(converted_css, "i{b:url(\"../img/x%20y.png_3Fv=2.png\")} @import 'c.css';");
}

// With page assets, each candidate of a srcset list is a page asset of its own, resolved
// against the page's base, and conversion rewrites each one in place, descriptors kept.
TEST_F(ConvertFiles, SrcsetCandidatesAreAssetsRewrittenOneByOne) {
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  std::filesystem::create_directories("h/d");
  std::ofstream("h/d/i.html")
      << "<img src=\"s.png\" srcset=\"s.png 1x, http://h/img/l%20g.png 2x\">"
         "<picture><source srcset=\"/img/w.webp?v=2 100w,data:image/png;base64,AA= 9w\">"
         "</picture>";
  opt.pageassets = 1;
  opt.locallinks = 1;
  urlpos_list links = get_urls_html(std::string("h/d/i.html"), "http://h:80/d/i.html", true);
  opt.pageassets = 0;
  ASSERT_EQ(links.size(), 4u);
  const char* urls[] = {"http://h:80/d/s.png", "http://h:80/d/s.png", "http://h/img/l%20g.png",
                        "http://h:80/img/w.webp?v=2"};
  for (size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(links[i].url, urls[i]);
    EXPECT_TRUE(links[i].flags & LINK_ASSET) << i;
  }
  const char* locals[] = {"h/d/s.png", "h/d/s.png", "h/img/l g.png", "h/img/w.webp_3Fv=2.webp"};
  for (size_t i = 0; i < links.size(); ++i) links.set_local(i, locals[i]);
  convert_links("h/d/i.html", links);
  opt.locallinks = 0;
  std::string converted = read_file("h/d/i.html");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(converted,
            "<img src=\"s.png\" srcset=\"s.png 1x, ../img/l%20g.png 2x\">"
            "<picture><source srcset=\"../img/w.webp_3Fv=2.webp 100w,data:image/png;base64,AA= "
            "9w\"></picture>");
}

// With kept originals, the first rewrite keeps what the server sent, with its time, and every
// later conversion reads that original again: a second conversion gives the same page.
TEST_F(ConvertFiles, KeptOriginalsAreWhatConversionReads) {
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  std::filesystem::create_directories("h/d");
  const std::string original = "<a href=\"http://h/d/j.html\"><a href=\"/d/k.html\">";
  std::ofstream("h/d/i.html") << original;
  std::filesystem::last_write_time(
      "h/d/i.html", std::filesystem::file_time_type{} + std::chrono::hours(24 * 365 * 40));
  const auto server_time = std::filesystem::last_write_time("h/d/i.html");
  opt.keeporiginals = 1;
  auto convert = [] {
    urlpos_list links = get_urls_html(server_copy("h/d/i.html"), "http://h:80/d/i.html", true);
    links.set_local(0, "h/d/j.html");
    links.set_local(1, "h/d/k.html");
    convert_links("h/d/i.html", links);
  };
  convert();
  std::string first = read_file("h/d/i.html");
  convert();
  std::string second = read_file("h/d/i.html");
  std::string kept = read_file("h/d/i.html.orig");
  auto kept_time = std::filesystem::last_write_time("h/d/i.html.orig");
  std::string copy = server_copy("h/d/i.html");
  drop_original("h/d/i.html");  // a new copy was saved: the original is out of date
  bool dropped = !std::filesystem::exists("h/d/i.html.orig");
  opt.keeporiginals = 0;
  std::filesystem::current_path(cwd);

  EXPECT_EQ(first, "<a href=\"j.html\"><a href=\"k.html\">");
  EXPECT_EQ(second, first);
  EXPECT_EQ(kept, original);
  EXPECT_EQ(kept_time, server_time);
  EXPECT_EQ(copy, "h/d/i.html.orig");
  EXPECT_TRUE(dropped);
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

TEST_F(ConvertFiles, ConvertLinksReportsEachStep) {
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
TEST_F(ConvertFiles, FinalPassSkipsDeletedFiles) {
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
