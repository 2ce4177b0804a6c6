/*
 * Checks the accept, reject, directory, suffix and host rules, mostly through tables whose rows
 * give the option texts, the input and the expected answer. Each loop writes its row into the
 * global opt before calling the function under test, so the settings have to be reset between
 * tests. The host tests also watch the resolver counter and the cache size, since a right answer
 * reached through needless lookups counts as a failure there.
 */
#include "url/rules.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "base/text.h"
#include "net/host.h"
#include "net/test_resolver.h"

namespace {

// Runs defaults() on both sides of each test, because the tests write to the global opt and their
// lists would otherwise carry over.
class Rules : public ::testing::Test {
 protected:
  void SetUp() override { defaults(); }
  void TearDown() override { defaults(); }
};

// Plain entries are bare suffixes with no dot implied, so "gif" takes "xgif". A lone "[" counts as
// a wildcard and goes to fnmatch, which takes the unclosed bracket literally. Only the last
// component is tested: "gif/x.html" fails "*.gif", while "/a.html" passes "a*".
TEST_F(Rules, FileNames) {
  const struct {
    const char* accept;
    const char* reject;
    const char* name;
    bool passes;
  } cases[] = {
      {"", "", "anything", true},
      {"html,gif", "", "x/y/page.html", true},
      {"html,gif", "", "pic.gif", true},
      {"html,gif", "", "data.zip", false},
      {"gif", "", "xgif", true},
      {".html", "", "page.html", true},
      {"*.gif", "bad*", "good.gif", true},
      {"*.gif", "bad*", "bad.gif", false},
      {"*.gif", "bad*", "dir/x.gif", true},
      {"*.gif", "", "gif/x.html", false},
      {"", "[", "[", false},
      {"", "[", "a", true},
      {"", "zip", "a.zip", false},
      {"", "zip", "a.html", true},
      {"", "", "/", true},
      {"a*", "", "/a.html", true},
      {"*.HTML", "", "x.html", false},
      {"f\\*", "", "f*", true},
      {"f\\*", "", "fx", false},
      {"*", "", ".hidden", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("accept '") + c.accept + "' reject '" + c.reject + "' name " + c.name);
    opt.accept = sepstring(c.accept);
    opt.reject = sepstring(c.reject);
    EXPECT_EQ(acceptable(c.name), c.passes);
  }
}

// Every name ends with zero characters, so an empty entry matches, whereas an empty list has no
// entry to try.
TEST_F(Rules, EmptyPlainEntryMatchesEverything) {
  EXPECT_TRUE(in_acclist({""}, "x"));
  EXPECT_FALSE(in_acclist({}, "x"));
}

// The "/p*b" rows differ only in the flag: with it the directory is cut to "pub" while the pattern
// keeps its slash, so they no longer match. "public" passes "pub" because a plain prefix need not
// end at a slash.
TEST_F(Rules, Directories) {
  const struct {
    const char* include;
    const char* exclude;
    const char* dir;
    int flags;
    bool passes;
  } cases[] = {
      {"pub", "", "pub", IGNORE_LEADING_SLASH, true},
      {"pub", "", "/pub/docs", IGNORE_LEADING_SLASH, true},
      {"pub", "", "public", IGNORE_LEADING_SLASH, true},
      {"pub", "", "other", IGNORE_LEADING_SLASH, false},
      {"/pub", "", "pub", IGNORE_LEADING_SLASH, true},
      {"/pub", "", "/pub/docs", IGNORE_LEADING_SLASH, true},
      {"/pub", "", "public", IGNORE_LEADING_SLASH, true},
      {"/pub", "", "other", IGNORE_LEADING_SLASH, false},
      {"p*b", "", "pub", IGNORE_LEADING_SLASH, true},
      {"p*b", "", "pub/docs", IGNORE_LEADING_SLASH, false},
      {"/p*b", "", "/pub", IGNORE_LEADING_SLASH, false},
      {"/p*b", "", "/pub", 0, true},
      {"", "pub/private", "pub/private/x", IGNORE_LEADING_SLASH, false},
      {"", "pub/private", "pub/public", IGNORE_LEADING_SLASH, true},
      {"pub", "pub/private", "pub/private", IGNORE_LEADING_SLASH, false},
      {"pub", "pub/private", "pub/ok", IGNORE_LEADING_SLASH, true},
      {"/pub", "", "pub", 0, false},
      {"/pub", "", "/pub", 0, true},
      {"", "", "/anything", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("include '") + c.include + "' exclude '" + c.exclude + "' dir " +
                 c.dir + " flags " + std::to_string(c.flags));
    opt.includedirectories = sepstring(c.include);
    opt.excludedirectories = sepstring(c.exclude);
    EXPECT_EQ(accdir(c.dir, c.flags), c.passes);
  }
}

TEST_F(Rules, ProclistNamesTheFirstMatchingEntry) {
  // All three entries match "abc": the pattern, "/abc" without its slash, and "ab" as a prefix.
  // Only their order picks "a*".
  string_vector list = {"a*", "/abc", "ab"};
  EXPECT_EQ(proclist(list, "abc", IGNORE_LEADING_SLASH), "a*");
  // "/x" comes before the exact "x/y" and is returned as written, with the slash that the
  // comparison skipped.
  EXPECT_EQ(proclist({"/x", "x/y"}, "x/y", IGNORE_LEADING_SLASH), "/x");
  EXPECT_EQ(proclist({"/x"}, "x", 0), std::nullopt);
}

TEST_F(Rules, HeadAndTail) {
  EXPECT_TRUE(match_backwards("page.html", ".html"));
  EXPECT_TRUE(match_backwards("x", ""));
  // A name shorter than the tail must fail on the size test, before the unsigned subtraction of
  // sizes could wrap.
  EXPECT_FALSE(match_backwards("ml", "html"));
  EXPECT_FALSE(match_backwards("a.HTML", "html"));
  EXPECT_TRUE(frontcmp("pub", "public"));
  EXPECT_TRUE(frontcmp("", "x"));
  // The argument order matters: the head comes first here, but the tail comes second in
  // match_backwards.
  EXPECT_FALSE(frontcmp("public", "pub"));
  EXPECT_FALSE(frontcmp("Pub", "pub"));
}

TEST_F(Rules, Wildcards) {
  for (const char* s : {"*", "a?", "[x", "x]"}) EXPECT_TRUE(has_wildcards_p(s)) << s;
  // Braces and a lone backslash do not make a pattern, so such entries are compared as plain text.
  for (const char* s : {"", "plain.html", "a{b}", "\\"}) EXPECT_FALSE(has_wildcards_p(s)) << s;
}

TEST_F(Rules, Suffix) {
  const struct {
    const char* name;
    std::optional<std::string> suffix;
  } cases[] = {
      {"a.tar.gz", "gz"},
      {"dir.d/file", std::nullopt},
      {".profile", "profile"},
      {"file.", ""},
      {"plain", std::nullopt},
      {"", std::nullopt},
      {"http://h:80/a.b/c", std::nullopt},
      {"http://h:80/c.HTML", "HTML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(suffix(c.name), c.suffix);
  }
}

// "secret.example.com" matches both lists and is refused, so the excluded domains have the last
// word.
TEST(AcceptDomain, AppliesIncludedThenExcludedDomains) {
  struct Case {
    string_vector domains;
    string_vector exclude;
    const char* host;
    int result;
  } cases[] = {
      {{}, {}, "any.host", 1},
      {{"example.com"}, {}, "www.example.com", 1},
      {{"example.com"}, {}, "www.example.org", 0},
      {{}, {"example.com"}, "www.example.com", 0},
      {{"example.com"}, {"secret.example.com"}, "secret.example.com", 0},
      {{"example.com"}, {"secret.example.com"}, "public.example.com", 1},
  };
  for (const auto& c : cases) {
    // This test has no fixture to reset the options, so each row starts from the defaults itself.
    defaults();
    opt.domains = c.domains;
    opt.excludedomains = c.exclude;
    url_record u;
    u.host = c.host;
    EXPECT_EQ(accept_domain(u), c.result) << c.host;
  }
}

TEST_F(HostCache, AliasesAskedAgainDoNotGrowTheCache) {
  realhost("www.example.test");
  realhost("alias.example.test");
  // The count is taken once both names have been asked for, so any later growth comes from
  // repeated questions.
  size_t entries = host_cache_entries();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(realhost("alias.example.test"), "www.example.test");
    // The host texts differ, so same_host has to call realhost() for both; "Alias" also checks
    // that letter case does not add an entry.
    EXPECT_EQ(same_host("http://www.example.test/", "http://Alias.example.test/"), 1);
  }
  EXPECT_EQ(host_cache_entries(), entries);
}

// looks_up tells apart the two ways to an answer: the first row reduces both texts to the same
// host but for letter case and needs no lookup, while the alias row matches only by canonical
// name.
TEST_F(HostCache, SameHostComparesHostPartsThenCanonicalNames) {
  struct Case {
    const char* u1;
    const char* u2;
    int simple;
    int result;
    bool looks_up;
  } cases[] = {
      {"http://user:pw@WWW.Example.Test:8080/a", "www.example.test/b", 0, 1, false},
      {"URL: ftp://www.example.test/x", "http://www.EXAMPLE.test", 0, 1, false},
      {"http://www.example.test/", "http://alias.example.test/", 0, 1, true},
      {"http://www.example.test/", "http://alias.example.test/", 1, 0, false},
      {"http://www.example.test/", "http://other.test/", 0, 0, true},
      {"http://nowhere.test/", "http://nowhere.test.:80/", 0, 0, true},
      // The scheme does not make another host; a bracketed IPv6 literal is one host part.
      {"https://www.example.test/", "http://www.example.test:80/", 0, 1, false},
      {"http://[::1]:8080/a", "https://[::1]/b", 0, 1, false},
      {"http://[::1]/a", "http://[::2]/b", 1, 0, false},
  };
  for (const auto& c : cases) {
    // With a warm cache, a host met in an earlier row would cause no lookup, and the looks_up
    // check would depend on the order of the rows.
    clean_hosts();
    lookups = 0;
    opt.simplehostcheck = c.simple;
    EXPECT_EQ(same_host(c.u1, c.u2), c.result) << c.u1 << " " << c.u2;
    EXPECT_EQ(lookups > 0, c.looks_up) << c.u1 << " " << c.u2;
  }
}

TEST_F(HostCache, LinksToUnresolvableHostsAskTheResolverOncePerHost) {
  // A page linking many times to a few hosts that do not resolve, as to foreign sites.
  for (int link = 0; link < 200; ++link) {
    std::string target =
        "http://gone" + std::to_string(link % 10) + ".test/p" + std::to_string(link);
    EXPECT_EQ(same_host("http://www.example.test/index.html", target), 0) << target;
  }
  EXPECT_EQ(lookups, 1 + 10);
}

}  // namespace
