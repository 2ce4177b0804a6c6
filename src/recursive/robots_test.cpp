/*
 * Checks the robots rules from file text to verdict, along with site comparison and the building
 * of the robots URL. The parsing tests write their text to a temporary file, parse it and match a
 * URL's path against the resulting list. Two tables carry most of the cases, and the debug trace
 * is compared word for word, so a change to a log message in the parser or matcher shows up here.
 * Tests that alter the global options put them back, because the options are shared by the whole
 * process.
 */
#include "recursive/robots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/test_support.h"
#include "log/log.h"
#include "log/log_capture.h"

namespace {

// Gives each test a scratch file and a copy of the options to restore. The process id in the file
// name keeps test processes running at the same time from overwriting each other's file.
class Robots : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    path_ = (std::filesystem::temp_directory_path() /
             ("zubo-robots-" + std::to_string(::getpid()) + ".txt"))
                .string();
  }
  void TearDown() override {
    // A file that was never written is no error here: remove just returns false.
    std::filesystem::remove(path_);
    opt = saved_;
  }
  std::optional<string_vector> parse(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before parse_robots opens it. Binary mode keeps "\r\n" exactly as given.
    std::ofstream(path_, std::ios::binary) << text;
    return parse_robots(path_);
  }
  // Whether `path` ("/a/b") may be fetched under the rules of `text`.
  bool allowed(const std::string& text, const std::string& path) {
    url_record u;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function returning bool.
    EXPECT_EQ(parseurl("http://h" + path, u, false), URLOK);
    return robots_match(u, parse(text)) == 1;
  }
  option_set saved_;
  std::string path_;
};

struct robots_case {
  // The whole text of a robots file, not its name.
  const char* file;
  const char* path;
  bool allowed;
};

TEST_F(Robots, RulesThatApplyToThisProgram) {
  // Each row is written and parsed afresh, so the order of rows does not matter. Rows sharing the
  // same text probe it with different paths, to show both what a rule covers and where it stops.
  const robots_case cases[] = {
      {"User-agent: *\nDisallow: /cgi-bin\n", "/cgi-bin/x", false},
      {"User-agent: *\nDisallow: /cgi-bin\n", "/cgi-binary", false},
      {"User-agent: *\nDisallow: /cgi-bin\n", "/CGI-BIN/x", true},  // case matters in paths
      {"User-agent: zubo\nDisallow: /z\n", "/z", false},
      {"User-agent: Zubo/1\nDisallow: /z\n", "/z", false},  // occurs in "zubo/1.0.0"
      {"User-agent: zubo/2\nDisallow: /z\n", "/z", true},
      {"User-agent: zub*\nDisallow: /z\n", "/z", false},    // pattern against "zubo"
      {"User-agent: zubo/*\nDisallow: /z\n", "/z", false},  // pattern against the full name
      {"User-agent: zubo*x\nDisallow: /z\n", "/z", true},
      {"User-agent: other\nDisallow: /\n", "/x", true},
      {"Disallow: /early\nUser-agent: other\nDisallow: /late\n", "/early/x", false},
      {"Disallow: /early\nUser-agent: other\nDisallow: /late\n", "/late", true},
      {"User-agent: zubo\nUser-agent: other\nDisallow: /x\n", "/x", true},  // last line decides
      {"User-agent: *\nDisallow: / # everything\n", "/anything", false},
      {"User-agent: *\nDisallow: /tmp/   \n", "/tmp/x", false},
      {"User-agent: *\nDisallow: #hash\n", "/#hash", true},  // "#" at the start is the value
      {"User-agent: *\nDisallow: /a\nUser-agent: zubo\nDisallow:\n", "/a", true},
      {"User-agent: *\nAllow: /x\nno colon here\n\n   \n", "/x", true},
      {"User-agent : zubo\nDisallow: /x\n", "/x", false},  // "User-agent " is another field
      {"User-agent: other\r\nDisallow: /x\r\nUser-agent: *\r\nDisallow: /y\r\n", "/y", false},
      {"User-agent: other\r\nDisallow: /x\r\nUser-agent: *\r\nDisallow: /y\r\n", "/x", true},
      {"User-agent: *\nDisallow: /a b\n", "/a%20b", true},  // paths compare encoded
      {"User-agent: *\nDisallow: /private/\n", "/private/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed(c.file, c.path), c.allowed) << c.file << "path " << c.path;
  }
}

TEST_F(Robots, OwnUserAgentIsMatched) {
  // The name is lowercased to "crawler/3.1 (test)" before comparison, so "crawler" occurs in it.
  // It replaces the default name, which is why rules for "zubo" no longer apply.
  opt.useragent = "Crawler/3.1 (test)";
  EXPECT_FALSE(allowed("User-agent: crawler\nDisallow: /c\n", "/c"));
  EXPECT_TRUE(allowed("User-agent: zubo\nDisallow: /c\n", "/c"));
}

TEST_F(Robots, MissingFileAndNoRulesForbidNothing) {
  std::filesystem::remove(path_);
  EXPECT_EQ(parse_robots(path_ + ".absent"), std::nullopt);
  url_record u;
  ASSERT_EQ(parseurl("http://h/x", u, false), URLOK);
  EXPECT_EQ(robots_match(u, std::nullopt), 1);
  // Allow lines add nothing, so the list is never created; that differs from a list that is
  // present but empty.
  EXPECT_EQ(parse("User-agent: *\nAllow: /\n"), std::nullopt);
}

// Everything `body` writes to the log, with debug output on.
std::string debug_trace(const std::function<void()>& body) {
  const int saved_debug = opt.debug;
  opt.debug = 1;
  // Has to exist before body runs in order to collect its output, and the text is copied out while
  // it is still alive.
  LogCapture capture;
  body();
  std::string out = capture.text();
  opt.debug = saved_debug;
  return out;
}

TEST_F(Robots, DebugTraceOfParsingAndMatching) {
  std::optional<string_vector> rules;
  // The expected text has no "\r", since it is stripped before the line is traced. A Disallow line
  // that is accepted, like a User-agent line, leaves no verdict after it.
  EXPECT_EQ(debug_trace([&] {
              rules = parse(
                  "User-agent: other\r\nDisallow: /o\n\n  \nno colon\nUser-agent: *\n"
                  "Allow: /x\nDisallow: /a # c\nDisallow: /b\n");
            }),
            "Line: User-agent: other\n"
            "Line: Disallow: /o\n(chucking out since it is not applicable for Zubo)\n"
            "Line: \n(chucked out)\n"
            "Line:   \n(chucked out)\n"
            "Line: no colon\n(chucked out)\n"
            "Line: User-agent: *\n"
            "Line: Allow: /x\n(chucked out)\n"
            "Line: Disallow: /a # c\n"
            "Line: Disallow: /b\n");
  // ASSERT stops the test here if there is no list, as the next line dereferences it.
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, (string_vector{"/a", "/b"}));

  url_record u;
  ASSERT_EQ(parseurl("http://h/b/x", u, false), URLOK);
  // "/b/x" fails against "/a" and then matches "/b"; the trace names each rule tried up to the one
  // that decides.
  EXPECT_EQ(debug_trace([&] { EXPECT_EQ(robots_match(u, rules), 0); }),
            "Matching /b/x against: /a /b matched.\n");
  ASSERT_EQ(parseurl("http://h/c", u, false), URLOK);
  EXPECT_EQ(debug_trace([&] { EXPECT_EQ(robots_match(u, rules), 1); }),
            "Matching /c against: /a /b not matched.\n");
  // With no list the matcher returns before its first message, so the trace is empty although the
  // verdict is the same.
  EXPECT_EQ(debug_trace([&] { EXPECT_EQ(robots_match(u, std::nullopt), 1); }), "");

  // An empty Disallow forgets the rules but the list stays: the matcher still compares.
  rules = parse("User-agent: *\nDisallow: /a\nDisallow:\n");
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->empty());
  EXPECT_EQ(debug_trace([&] { EXPECT_EQ(robots_match(u, rules), 1); }),
            "Matching /c against: not matched.\n");
}

TEST_F(Robots, HostileFilesAreReadWithoutCrash) {
  std::string binary;
  // 131 is odd, so the sequence passes through all 256 byte values in every 256 steps (0, 131, 6,
  // ...), NUL, newline, colon and "#" among them.
  for (int i = 0; i < 50000; ++i) binary += static_cast<char>(i * 131 % 256);
  parse(binary);
  // One line holding 1,048,576 slashes, which must come back at full length. With no User-agent
  // line above it, the rule applies.
  auto rules = parse("Disallow: " + std::string(1 << 20, '/') + "\n");
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->at(0).size(), size_t{1} << 20);
}

// Each scheme, host and port has its own robots.txt: the rules of one never govern another.
TEST(RobotsSite, SchemeHostAndPortEachCount) {
  // No fixture here, so the test saves and restores the options itself.
  const option_set saved = opt;
  opt.simplehostcheck = 1;  // host names compared as text, without lookups
  const struct {
    const char* site;
    const char* url;
    bool same;
  } cases[] = {
      {"http://h/", "http://h:80/a/b.html", true},
      {"http://H/x", "http://h/y", true},
      {"https://h/", "https://h:443/a", true},
      {"http://h/", "https://h/", false},
      {"http://h:443/", "https://h:443/", false},  // the port alone does not make the scheme
      {"http://h/", "http://h:8080/", false},
      {"http://h/", "http://g/", false},
      {"http://u:p@h/", "http://h/", true},
      {"http://[::1]:8080/", "http://[0::1]:8080/x", true},
      {"http://[::1]/", "http://[::2]/", false},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that no field carries over from the previous case.
    url_record site, u;
    ASSERT_EQ(parseurl(c.site, site, false), URLOK);
    ASSERT_EQ(parseurl(c.url, u, false), URLOK);
    EXPECT_EQ(same_robots_site(robots_site_of(site), u), c.same) << c.site << " " << c.url;
  }
  opt = saved;
}

TEST(RobotsUrl, RootOfTheSameServer) {
  auto u = robots_url("http://user:pw@Host:8080/a/b/c.html", "robots.txt");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->url, "http://user:pw@Host:8080/robots.txt");
  EXPECT_EQ(u->path, "/robots.txt");
  EXPECT_EQ(robots_url("ftp://h/x", "robots.txt"), nullptr);
  u = robots_url("https://[::1]/a/", "robots.txt");
  ASSERT_TRUE(u);
  // The default port is written out in the rebuilt text, although the input did not give one.
  EXPECT_EQ(u->url, "https://[::1]:443/robots.txt");
}

}  // namespace
