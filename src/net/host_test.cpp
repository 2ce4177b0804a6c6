#include "net/host.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>

namespace {

// A resolver with a fixed table that counts the questions it was asked.
std::map<std::string, std::string> table;
int lookups = 0;

std::optional<std::string> fake_resolver(const std::string& name) {
  ++lookups;
  std::string folded = name;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = table.find(folded);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

class HostCache : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults();
    clean_hosts();
    table = {
        {"www.example.test", "10.0.0.1"},
        {"alias.example.test", "10.0.0.1"},
        {"mirror.example.test", "10.0.0.1"},
        {"other.test", "10.0.0.2"},
        {"10.0.0.1", "10.0.0.1"},  // a dotted quad with a reverse name
        {"255.255.255.255", "255.255.255.255"},
    };
    lookups = 0;
    set_host_resolver(fake_resolver);
  }
  void TearDown() override {
    set_host_resolver(nullptr);
    clean_hosts();
  }
};

TEST_F(HostCache, CanonicalNameIsTheFirstNameMetForAnAddress) {
  EXPECT_EQ(realhost("WWW.Example.test"), "WWW.Example.test");
  EXPECT_EQ(realhost("alias.example.test"), "WWW.Example.test");
  EXPECT_EQ(realhost("10.0.0.1"), "WWW.Example.test");
  EXPECT_EQ(realhost("other.test"), "other.test");
  int asked = lookups;
  // Known names, in any letter case, are answered from the cache.
  EXPECT_EQ(realhost("www.example.TEST"), "WWW.Example.test");
  EXPECT_EQ(realhost("ALIAS.example.test"), "WWW.Example.test");
  EXPECT_EQ(realhost("alias.example.test"), "WWW.Example.test");
  EXPECT_EQ(lookups, asked);
}

TEST_F(HostCache, AliasesAskedAgainDoNotGrowTheCache) {
  realhost("www.example.test");
  realhost("alias.example.test");
  size_t entries = host_cache_entries();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(realhost("alias.example.test"), "www.example.test");
    EXPECT_EQ(same_host("http://www.example.test/", "http://Alias.example.test/"), 1);
  }
  EXPECT_EQ(host_cache_entries(), entries);
}

TEST_F(HostCache, FailedLookupsAreNotCached) {
  EXPECT_EQ(realhost("Nowhere.test"), "Nowhere.test");
  EXPECT_EQ(realhost("Nowhere.test"), "Nowhere.test");
  EXPECT_EQ(lookups, 2);
  std::array<unsigned char, 4> a{};
  EXPECT_EQ(store_hostaddress(a, "nowhere.test"), 0);
  EXPECT_EQ(lookups, 3);
}

TEST_F(HostCache, AddressesComeFromQuadsCacheOrResolver) {
  struct Case {
    const char* host;
    std::array<unsigned char, 4> address;
    int new_lookups;
  } cases[] = {
      {"127.0.0.1", {127, 0, 0, 1}, 0},
      {"www.example.test", {10, 0, 0, 1}, 1},
      {"WWW.example.test", {10, 0, 0, 1}, 0},
      {"255.255.255.255", {255, 255, 255, 255}, 1},  // not taken as a quad
      {"other.test", {10, 0, 0, 2}, 1},
  };
  for (const auto& c : cases) {
    int before = lookups;
    std::array<unsigned char, 4> a{};
    EXPECT_EQ(store_hostaddress(a, c.host), 1) << c.host;
    EXPECT_EQ(a, c.address) << c.host;
    EXPECT_EQ(lookups - before, c.new_lookups) << c.host;
  }
  // The connection's name became the canonical one.
  EXPECT_EQ(realhost("alias.example.test"), "www.example.test");
}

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
  };
  for (const auto& c : cases) {
    clean_hosts();
    lookups = 0;
    opt.simplehostcheck = c.simple;
    EXPECT_EQ(same_host(c.u1, c.u2), c.result) << c.u1 << " " << c.u2;
    EXPECT_EQ(lookups > 0, c.looks_up) << c.u1 << " " << c.u2;
  }
}

TEST(Sufmatch, MatchesPlainCharacterSuffixes) {
  struct Case {
    string_vector list;
    const char* what;
    int result;
  } cases[] = {
      {{"example.com"}, "www.EXAMPLE.com", 1},
      {{"ample.com"}, "example.com", 1},  // characters, not labels
      {{"org", "Example.COM"}, "example.com", 1},
      {{"www.example.com"}, "example.com", 0},  // longer than the host
      {{"example.org"}, "example.com", 0},
      {{""}, "anything", 1},
      {{}, "anything", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sufmatch(c.list, c.what), c.result) << c.what;
}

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
    defaults();
    opt.domains = c.domains;
    opt.excludedomains = c.exclude;
    url_record u;
    u.host = c.host;
    EXPECT_EQ(accept_domain(u), c.result) << c.host;
  }
}

TEST(Herrmsg, ResolverCodes) {
  EXPECT_STREQ(herrmsg(HOST_NOT_FOUND), "Host not found");
  EXPECT_STREQ(herrmsg(TRY_AGAIN), "Host not found");
  EXPECT_STREQ(herrmsg(NO_RECOVERY), "Host not found");
  EXPECT_STREQ(herrmsg(NO_DATA), "Host not found");
  EXPECT_STREQ(herrmsg(0), "Unknown error");
  EXPECT_STREQ(herrmsg(99), "Unknown error");
}

}  // namespace
