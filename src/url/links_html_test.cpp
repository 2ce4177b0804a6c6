/*
 * Checks which links get_urls_html draws from small HTML texts, and what it logs on the way. Each
 * test hands its markup to the fixture, which writes it to a scratch file and parses that file, so
 * reading from disk is exercised too. The links that come back are compared by URL, flags and text
 * position, while the log captured during the test shows the reports and debug traces. The
 * settings are global, so the fixture puts them back after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/options.h"
#include "base/test_support.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "url/links.h"

namespace {

class HtmlLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests change opt freely (quiet, debug, base). The copy taken here lets TearDown undo that;
    // otherwise a base set by one test would resolve links in the next.
    saved_ = opt;
    opt.quiet = 0;
    opt.verbose = 1;
    path_ = (std::filesystem::temp_directory_path() /
             ("zubo-links-" + std::to_string(::getpid()) + ".html"))
                .string();
  }
  void TearDown() override {
    std::filesystem::remove(path_);
    opt = saved_;
  }
  urlpos_list links(const std::string& html,
                    const std::optional<std::string>& this_url = "http://h:80/d/i.html",
                    bool quiet_base = false) {
    // The stream is a temporary destroyed at the end of this statement, which flushes and closes
    // the file before the parser opens it. Opening truncates, so one test can call this several
    // times.
    std::ofstream(path_, std::ios::binary) << html;
    return get_urls_html(path_, this_url, quiet_base);
  }
  std::string logged() { return log_capture_.text(); }
  option_set saved_;
  LogCapture log_capture_;
  std::string path_;
};

struct link_case {
  const char* html;
  const char* url;  // nullptr: no link
  int flags;
  // Offset and length cover the text left after trimming and after dropping a bare "http:" or a
  // fragment: in the first case below, 9 bytes of markup and 2 spaces give offset 11, and x.html
  // gives length 6.
  long offset;
  long length;
};

TEST_F(HtmlLinks, ClassifiesResolvesAndLocatesEachLink) {
  const link_case cases[] = {
      {"<a href=\"  x.html  \">", "http://h:80/d/x.html", LINK_NO_SCHEME | LINK_RELATIVE, 11, 6},
      {"<a href=\"/c/d.html\">", "http://h:80/c/d.html", LINK_NO_SCHEME, 9, 9},
      {"<a href=\"http:p.html\">", "http://h:80/d/p.html", LINK_NO_SCHEME | LINK_RELATIVE, 14, 6},
      {"<a href=\"f\">", "http://h:80/d/f", LINK_NO_SCHEME | LINK_RELATIVE, 9, 1},
      {"<a href=\"HTTP://k/x\">", "HTTP://k/x", 0, 9, 10},
      {"<a href=\"ftp://k/f.txt\">", "ftp://k/f.txt", 0, 9, 13},
      {"<a href=\"mailto:u@h\">", nullptr, 0, 0, 0},
      {"<a href=\"https://h/\">", "https://h/", 0, 9, 10},
      {"<a href=\"https:p.html\">", nullptr, 0, 0, 0},
      {"<a href=\"../up.html#frag\">", "http://h:80/d/../up.html", LINK_NO_SCHEME | LINK_RELATIVE,
       9, 10},
      // A "URL:" label is not a scheme in a link: the text is resolved like any relative one.
      {"<a href=\"URL:http://k/x\">", "http://h:80/d/URL:http://k/x",
       LINK_NO_SCHEME | LINK_RELATIVE, 9, 14},
      {"<base href=\"/other/\"><a href=x.html>", "http://h:80/other/x.html",
       LINK_NO_SCHEME | LINK_RELATIVE, 29, 6},
      {"<base href=\"http://k/\"><a href=x.html>", "http://k/x.html",
       LINK_NO_SCHEME | LINK_RELATIVE, 31, 6},
  };
  for (const auto& c : cases) {
    urlpos_list got = links(c.html);
    if (!c.url) {
      EXPECT_TRUE(got.empty()) << c.html;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.html;
    EXPECT_EQ(got[0].url, c.url) << c.html;
    EXPECT_EQ(got[0].flags, c.flags) << c.html;
    EXPECT_EQ(got[0].offset, c.offset) << c.html;
    EXPECT_EQ(got[0].length, c.length) << c.html;
  }
}

// Each relative link is resolved against the base in force where it stands: the page's URL
// before any base tag, then each base tag (a relative one against the page's URL) in turn.
TEST_F(HtmlLinks, EachLinkTakesTheBaseInForceWhereItStands) {
  urlpos_list got = links(
      "<a href=a.html><base href='http://k/one/'><a href=b.html><a href='http://z/abs'>"
      "<a href=/root.html><base href='two/'><a href=c.html><base href='two/'><a href=d.html>");
  // The second 'two/' yields /d/two/ again and not /d/two/two/, because it is joined to the page's
  // URL and not to the base before it.
  const char* expected[] = {
      "http://h:80/d/a.html", "http://k/one/b.html",      "http://z/abs",
      "http://k/root.html",   "http://h:80/d/two/c.html", "http://h:80/d/two/d.html"};
  ASSERT_EQ(got.size(), std::size(expected));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].url, expected[i]) << i;
}

TEST_F(HtmlLinks, AnEmptyValueEndsTheDocument) {
  urlpos_list got = links("<a href=a.html><a href=\" \"><a href=b.html>");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].url, "http://h:80/d/a.html");
}

TEST_F(HtmlLinks, LinksWithoutABase) {
  EXPECT_TRUE(links("<a href=rel.html><a href=\"http://k/abs\">", std::nullopt).size() == 1);
  EXPECT_NE(logged().find("Link rel.html without a base provided.\n"), std::string::npos);

  std::string before = logged();
  links("<a href=rel.html>", std::nullopt, true);
  EXPECT_EQ(logged(), before);  // quiet_base silences it

  before = logged();
  opt.quiet = 1;  // so does quiet mode
  EXPECT_TRUE(links("<a href=rel.html>", std::nullopt).empty());
  EXPECT_EQ(logged(), before);
  opt.quiet = 0;

  opt.base = "http://b:80/dir/";
  urlpos_list got = links("<a href=rel.html>", std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].url, "http://b:80/dir/rel.html");

  opt.base = "dir/";  // a relative base needs the document's URL
  // quiet_base is set here, yet a message is expected: it silences the report about a link without
  // a base, not the one about a relative base.
  EXPECT_TRUE(links("<a href=rel.html>", std::nullopt, true).empty());
  EXPECT_NE(logged().find("Base dir/ relative, without referer URL.\n"), std::string::npos);
}

// The debug trace of each link shows URLs with their passwords masked.
TEST_F(HtmlLinks, DebugTraceOfEachLink) {
  opt.debug = 1;
  const std::string html = "<a href=\"http://u:pw@k/x\"><a href=y.html>";
  urlpos_list got = links(html, "http://v:secret@h:80/d/i.html");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].url, "http://v:secret@h:80/d/y.html");
  // A mask has as many x's as the password has letters: six for "secret", two for "pw". This
  // header is expected anew before each link, so it is part of both searches below.
  const std::string head =
      "file " + path_ + "; this_url http://v:xxxxxx@h:80/d/i.html; base (null)\n";
  const std::string text = logged();
  EXPECT_NE(
      text.find("Loaded HTML file " + path_ + " (size " + std::to_string(html.size()) + ").\n"),
      std::string::npos)
      << text;
  const size_t first = text.find(head + "link: http://u:xx@k/x; constr: http://u:xx@k/x\n");
  const size_t second = text.find(head + "link: y.html; constr: http://v:xxxxxx@h:80/d/y.html\n");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find(":pw@"), std::string::npos);
}

TEST_F(HtmlLinks, UnreadableFileIsReported) {
  std::filesystem::remove(path_);
  EXPECT_TRUE(get_urls_html(path_ + ".absent", std::nullopt, false).empty());
  EXPECT_NE(logged().find(".absent: No such file or directory\n"), std::string::npos);
}

TEST_F(HtmlLinks, ThousandsOfLinksInOneLine) {
  std::string html;
  for (int i = 0; i < 20000; ++i) html += "<img src=same.gif>";
  urlpos_list got = links(html);
  ASSERT_EQ(got.size(), 20000u);
  // Each tag is 18 bytes and ends in the 9 bytes of same.gif and ">", so the last link starts at
  // 360,000 - 9 = 359,991.
  EXPECT_EQ(got.back().offset, static_cast<long>(html.size() - 9));
}

}  // namespace
