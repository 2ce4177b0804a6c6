/*
 * Runs retrieve_from_file over small input files and checks the returned status, the URL count and
 * the exact log text together. The fixture resets the global options around each test and owns the
 * temporary file that write() fills. No case needs a server: the URLs have unsupported schemes,
 * the quota is already spent, or the list yields no URL.
 */
#include "front/url_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/options.h"
#include "base/test_support.h"
#include "log/log_capture.h"

namespace {

class InputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("http_proxy");
    defaults();
    opt.tries = 1;
    opt.verbose = 1;
    name_ = file_.name();
    ASSERT_FALSE(name_.empty());
  }
  void write(const char* text) {
    FILE* f = std::fopen(name_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  // opt outlives the fixture, so settings such as a test's quota must not reach the next test.
  void TearDown() override { defaults(); }
  TempFile file_{"zubo-input"};
  std::string name_;
};

TEST_F(InputFile, EveryUrlIsTriedAndCounted) {
  write("snews://a/1\nsome text gopher://b/2, mailto:c@d\n");
  int count = -1;
  LogCapture log;
  EXPECT_EQ(retrieve_from_file(name_, false, &count), URLUNSUPPORTED);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(log.text(),
            "snews://a/1: Unknown/unsupported protocol.\n"
            "gopher://b/2: Unknown/unsupported protocol.\n"
            "mailto:c@d: Unknown/unsupported protocol.\n");
}

TEST_F(InputFile, QuotaStopsTheList) {
  write("https://a/1 https://a/2\n");
  opt.quota = 10;
  // 11 bytes against a quota of 10 stops the list before its first URL, hence a count of 0.
  opt.downloaded = 11;
  int count = -1;
  LogCapture log;
  EXPECT_EQ(retrieve_from_file(name_, false, &count), QUOTAEXCEEDED);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(log.text(), "");
}

// A list that cannot be read fails (after its message); a readable one without URLs does not.
TEST_F(InputFile, UnreadableFileFails) {
  write("no address here\n");
  const std::string dir = name_ + ".dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  struct Case {
    std::string file;
    xfer_status status;
    std::string log;
  };
  const Case cases[] = {
      {name_ + ".none", FILEOPENFAIL, name_ + ".none: No such file or directory\n"},
      {dir, FILEOPENFAIL, dir + ": Is a directory\n"},
      {name_, RETRIEVED, ""},
  };
  for (const Case& c : cases) {
    for (bool html : {false, true}) {
      SCOPED_TRACE(c.file + (html ? " as HTML" : ""));
      // Starting at -1 shows that count is set to 0 even when the file cannot be read.
      int count = -1;
      LogCapture log;
      EXPECT_EQ(retrieve_from_file(c.file, html, &count), c.status);
      EXPECT_EQ(count, 0);
      EXPECT_EQ(log.text(), c.log);
    }
  }
  rmdir(dir.c_str());
}

}  // namespace
