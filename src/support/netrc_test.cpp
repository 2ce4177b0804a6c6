/*
 * Runs the netrc parser and search on real files in a private home directory. The fixture points
 * HOME there and forgets the loaded accounts before and after each test, because the list outlives
 * a single search. The parser tests compare the entries and the exact text on standard error; the
 * search tests write a .netrc first and then let search_netrc find it through HOME.
 */
#include "support/netrc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/options.h"

namespace {

namespace fs = std::filesystem;

// A private home directory holding a .netrc with the given text.
class NetrcFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("netrc_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", dir_.c_str(), 1);
    exec_name = "zubo";
    opt.netrc = 1;
    // Without this a list read by an earlier test would be searched instead of this test's file.
    free_netrc();
  }
  void TearDown() override {
    free_netrc();
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string write(const std::string& text) {
    std::string file = (dir_ / ".netrc").string();
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  fs::path dir_;
  std::string old_home_;
};

// Puts the list on one line, "host login password;" for each entry in file order, with
// placeholders for an absent host or password, so that a case can state its result as one string.
std::string describe(const std::vector<netrc_entry>& list) {
  std::string out;
  for (const auto& e : list)
    out += (e.host ? *e.host : "<default>") + " " + e.login + " " +
           (e.password ? *e.password : "<none>") + ";";
  return out;
}

// Keywords are case-sensitive: in "Machine h login l" the first two tokens are both unknown, and
// the warning comes when "l" arrives as a login with no entry open. Such a login is dropped, not
// saved for the next machine.
TEST_F(NetrcFile, ParsesEntriesAndReportsBadTokens) {
  struct {
    const char* text;
    const char* entries;
    const char* messages;
  } cases[] = {
      {"machine hosta login anna password s3cret\n", "hosta anna s3cret;", ""},
      {"machine hostb password x\nmachine c login l\n", "c l <none>;", ""},
      {"login early\nmachine h login l password p\n", "h l p;",
       "zubo: F:1: warning: \"login\" token appears before any machine name\n"},
      {"Machine h login l\n", "",
       "zubo: F:1: unknown token \"Machine\"\nzubo: F:1: unknown token \"h\"\n"
       "zubo: F:1: warning: \"login\" token appears "
       "before any machine name\n"},
      {"machine h # login x\nlogin l password p#q\n", "h l p#q;", ""},
      {"machine h login l\ndefault login anonymous password me@\n",
       "h l <none>;<default> anonymous me@;", ""},
      // "macdef" at the end of a line: its body runs to the first empty line.
      {"macdef\nmachine skipped login no\n\nmachine h login l\n", "h l <none>;", ""},
      // "macdef NAME": the name is its value and the next lines are read as tokens.
      {"machine h login l macdef init\nmachine g login m\n", "h l <none>;g m <none>;", ""},
      {"\n\n  \t\nmachine h\n login l\n\tpassword p\n", "h l p;", ""},
  };
  for (const auto& c : cases) {
    std::string file = write(c.text);
    testing::internal::CaptureStderr();
    auto list = parse_netrc(file);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(describe(list), c.entries) << c.text;
    std::string expected = c.messages;
    // The table writes the file as "F" because the real path contains the process id. Only that
    // letter is replaced; the inserted path ends in ".netrc", so its colon is not found again and
    // the loop ends.
    for (size_t p; (p = expected.find("F:")) != std::string::npos;) expected.replace(p, 1, file);
    EXPECT_EQ(err, expected) << c.text;
  }
}

// parse_netrc reports a missing file when called directly; search_netrc checks that the file
// exists first and so stays silent about it.
TEST_F(NetrcFile, UnreadableFileIsReported) {
  testing::internal::CaptureStderr();
  auto list = parse_netrc((dir_ / "missing").string());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(err,
            "zubo: Cannot read " + (dir_ / "missing").string() + " (No such file or directory).\n");
}

// The file is read by the first case and the list serves the others. "HostA" finds "hosta" because
// host names are compared without regard to case, and "other" with the login "u" gets nothing,
// because the default account is used only when no login is given.
TEST_F(NetrcFile, SearchCompletesCredentials) {
  write(
      "machine hosta login anna password apw\n"
      "machine hostb password bpw\n"
      "machine hostc login carl\n"
      "default login anonymous password guest@\n");
  using opt_s = std::optional<std::string>;
  struct {
    const char* host;
    opt_s login, password;
    int slack;
    opt_s want_login, want_password;
  } cases[] = {
      {"HostA", {}, {}, 1, "anna", "apw"},
      {"hosta", "anna", {}, 0, "anna", "apw"},
      {"hosta", "bob", {}, 0, "bob", {}},           // another login: no password
      {"hosta", {}, {}, 0, {}, {}},                 // HTTP never fills a login
      {"hosta", "x", "given", 0, "x", "given"},     // complete already
      {"hostb", {}, {}, 1, "anonymous", "guest@"},  // entry without login was dropped
      {"hostc", {}, "mine", 1, "carl", "mine"},     // entry without password keeps ours
      {"other", {}, {}, 1, "anonymous", "guest@"},  // the default account, FTP only
      {"other", {}, "mine", 1, "anonymous", "mine"},
      {"other", "u", {}, 1, "u", {}},
      {"other", {}, {}, 0, {}, {}},
  };
  for (const auto& c : cases) {
    // Works on copies, since search_netrc changes both arguments in place and the original login
    // is still needed for the failure text.
    opt_s login = c.login, password = c.password;
    search_netrc(c.host, login, password, c.slack);
    EXPECT_EQ(login, c.want_login) << c.host;
    EXPECT_EQ(password, c.want_password) << c.host << " " << c.login.value_or("-");
  }
}

TEST_F(NetrcFile, ReadOnceAndOnlyWhenEnabled) {
  write("machine h login l password p\n");
  std::optional<std::string> login = "l", password;
  opt.netrc = 0;
  // A disabled search returns before the file is marked as read, so the next, enabled one still
  // loads it.
  search_netrc("h", login, password, 0);
  EXPECT_FALSE(password);
  opt.netrc = 1;
  search_netrc("h", login, password, 0);
  EXPECT_EQ(password, "p");
  write("machine h login l password changed\n");  // not read a second time
  // With both values present the search would return at once, and the check below would hold
  // without showing that the old list was used.
  password.reset();
  search_netrc("h", login, password, 0);
  EXPECT_EQ(password, "p");
}

}  // namespace
