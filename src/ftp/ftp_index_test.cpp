/*
 * Checks the index page as text: the tests build a URL and a listing by hand, let ftp_index write
 * the page, and compare all of it or search it for one piece. The IndexPage fixture supplies the
 * temporary file and reads it back, while the stream and failure tests call ftp_index directly
 * with a path that cannot be created. Times are built in the local zone, as the page prints them,
 * so the expected text holds in any zone.
 */
#include "ftp/ftp_index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/options.h"
#include "base/test_support.h"
#include "log/log.h"
#include "log/log_capture.h"

namespace {

// `mon` counts from 0, so 2 is March, while `year` is the full year. The -1 in tm_isdst lets
// mktime decide on summer time; a fixed 0 would move summer dates by an hour.
std::time_t local_time(int year, int mon, int mday, int hour, int min) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// The mode is the same for all entries because the page does not show it. Without `target` the
// link target stays unset, which differs from an empty one.
listing_entry entry(entry_type type, const char* name, long long size, std::time_t time,
                    const char* target = nullptr) {
  listing_entry e;
  e.type = type;
  e.name = name;
  e.size = size;
  e.timestamp = time;
  e.mode = 0644;
  if (target) e.link_target = target;
  return e;
}

// User and password stay unset, so links start with the host unless a test fills them in.
url_record url(const char* host, unsigned short port, const char* dir) {
  url_record u;
  u.host = host;
  u.port = port;
  u.dir = dir;
  return u;
}

class IndexPage : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's page.
  std::filesystem::path file = std::filesystem::temp_directory_path() /
                               ("zubo-index-" + std::to_string(::getpid()) + ".html");
  // Removing a file that does not exist is no error, so tests that leave no page behind pass
  // through here too.
  void TearDown() override { std::filesystem::remove(file); }

  // Writes the page and returns its bytes; binary mode keeps line ends as written. A failed status
  // is recorded, but the test goes on with whatever could be read.
  std::string write(const url_record& u, const listing& f) {
    EXPECT_EQ(ftp_index(file.string(), u, f), FTPOKAY);
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Fits only host h, port 21 and directory docs; a test using this text must build its URL from the
// same three values.
const char* const head_docs =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
    "<html>\n<head>\n<title>Index of /docs on h:21</title>\n</head>\n<body>\n"
    "<h1>Index of /docs on h:21</h1>\n<hr>\n<pre>\n";
const char* const tail = "</pre>\n</body>\n</html>\n";

TEST_F(IndexPage, EmptyListingHasHeadAndTailOnly) {
  EXPECT_EQ(write(url("h", 21, "docs"), {}), std::string(head_docs) + tail);
}

// The entries cover the branches of a row: a time of day, midnight, 00:40 with its time left out,
// an unknown time, and a size that needs a thousands separator. Size is shown for plain files
// alone, so the 512 of pub and the 1 of tty do not appear. Two spaces stand before a size because
// one ends the link and one begins the size text.
TEST_F(IndexPage, OneLinePerEntryByteForByte) {
  listing f = {
      entry(DIRECTORY, "pub", 512, local_time(2024, 2, 14, 12, 30)),
      entry(PLAINFILE, "a&b<c>.txt", 1234, local_time(1998, 0, 5, 0, 0)),
      entry(SYMLINK, "bin", 7, local_time(1999, 1, 1, 0, 40), "usr/bin"),
      entry(UNKNOWN, "tty", 1, -1),
      entry(PLAINFILE, "my file", 0, local_time(2001, 11, 31, 23, 59)),
  };
  std::string expected =
      std::string(head_docs) +
      "  2024 Mar 14 12:30  Directory   <a href=\"ftp://h:21/docs/pub/\">pub/</a> \n"
      "  1998 Jan 05        File        <a href=\"ftp://h:21/docs/a&amp;b&lt;c&gt;.txt\">"
      "a&amp;b&lt;c&gt;.txt</a>  (1,234 bytes)\n"
      "  1999 Feb 01        Link        <a href=\"ftp://h:21/docs/bin\">bin</a> -> usr/bin\n"
      "  time unknown       Not sure    <a href=\"ftp://h:21/docs/tty\">tty</a> \n"
      "  2001 Dec 31 23:59  File        <a href=\"ftp://h:21/docs/my file\">my file</a>  "
      "(0 bytes)\n" +
      tail;
  EXPECT_EQ(write(url("h", 21, "docs"), f), expected);
}

// The three cases take different paths through the slash rules: nothing between port and name, a
// leading slash already present, and a relative path that needs one added.
TEST_F(IndexPage, LinkPathsForEmptyAndAbsoluteDirectories) {
  listing f = {entry(DIRECTORY, "pub", 0, -1)};
  struct Case {
    const char* dir;
    const char* link;
  } cases[] = {
      {"", "<a href=\"ftp://h:21/pub/\">pub/</a>"},
      {"/abs/d", "<a href=\"ftp://h:21/abs/d/pub/\">pub/</a>"},
      {"a/b", "<a href=\"ftp://h:21/a/b/pub/\">pub/</a>"},
  };
  for (const auto& c : cases)
    EXPECT_NE(write(url("h", 21, c.dir), f).find(c.link), std::string::npos) << c.dir;
}

// An IPv6 server's links must open again: its address goes in brackets before the port.
TEST_F(IndexPage, Ipv6HostIsBracketedInTitleAndLinks) {
  std::string page = write(url("::1", 2121, "d"), {entry(PLAINFILE, "f", 1, -1)});
  EXPECT_NE(page.find("<title>Index of /d on [::1]:2121</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"ftp://[::1]:2121/d/f\">f</a>"), std::string::npos) << page;
}

// The space in the user name must come out as %20, or the link would break at it. The password is
// searched for in the whole page, not just in the link.
TEST_F(IndexPage, CarriesUserNameButNeverPassword) {
  url_record u = url("h", 2121, "d");
  u.user = "us er";
  u.passwd = "s3cret";
  std::string page = write(u, {entry(PLAINFILE, "f", 1, -1)});
  EXPECT_NE(page.find("<a href=\"ftp://us%20er@h:2121/d/f\">"), std::string::npos) << page;
  EXPECT_EQ(page.find("s3cret"), std::string::npos);
}

// The directory reaches the title, the heading and the link, and the target comes from the server,
// so both carry markup here. The last check makes sure the target is escaped, not dropped.
TEST_F(IndexPage, ServerTextCannotAddMarkup) {
  listing f = {entry(SYMLINK, "l", 1, -1, "<script>x</script>")};
  std::string page = write(url("h", 21, "<b>"), f);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  EXPECT_NE(page.find("-> &lt;script&gt;x&lt;/script&gt;\n"), std::string::npos) << page;
}

// The path lies in a directory that does not exist, so FTPOKAY also shows that no file was opened.
TEST_F(IndexPage, WritesIntoTheOutputStreamWhenOneIsOpen) {
  char* text = nullptr;
  size_t size = 0;
  opt.output_stream = open_memstream(&text, &size);
  EXPECT_EQ(ftp_index("/nonexistent/dir/index.html", url("h", 21, "docs"), {}), FTPOKAY);
  // Closing brings `text` and `size` up to date, so it comes before they are read. The option is
  // then cleared, or later tests would write to a closed stream. The buffer belongs to the caller
  // and needs free.
  std::fclose(opt.output_stream);
  opt.output_stream = nullptr;
  EXPECT_EQ(std::string(text, size), std::string(head_docs) + tail);
  free(text);
}

TEST_F(IndexPage, UnwritableFileIsReported) {
  LogCapture capture;
  EXPECT_EQ(ftp_index("/nonexistent/dir/index.html", url("h", 21, ""), {}), FILEOPENFAIL);
  std::string text = capture.text();
  EXPECT_EQ(text, "/nonexistent/dir/index.html: No such file or directory\n");
}

TEST(HtmlQuote, ReplacesFourCharacters) {
  EXPECT_EQ(html_quote_string("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(html_quote_string(""), "");
}

}  // namespace
