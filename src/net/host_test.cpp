#include "net/host.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "net/test_resolver.h"

namespace {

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

TEST(Herrmsg, ResolverCodes) {
  EXPECT_STREQ(herrmsg(HOST_NOT_FOUND), "Host not found");
  EXPECT_STREQ(herrmsg(TRY_AGAIN), "Host not found");
  EXPECT_STREQ(herrmsg(NO_RECOVERY), "Host not found");
  EXPECT_STREQ(herrmsg(NO_DATA), "Host not found");
  EXPECT_STREQ(herrmsg(0), "Unknown error");
  EXPECT_STREQ(herrmsg(99), "Unknown error");
}

}  // namespace

namespace {

int address_lookups = 0;

net_address addr(int family, unsigned char last) {
  net_address a;
  a.family = family;
  a.bytes[family == AF_INET ? 3 : 15] = last;
  return a;
}

// Answers in the mixed order a resolver may give: IPv6 and IPv4 interleaved.
std::vector<net_address> mixed_resolver(const std::string& host) {
  ++address_lookups;
  if (host != "dual.test") return {};
  return {addr(AF_INET6, 1), addr(AF_INET, 1), addr(AF_INET6, 2), addr(AF_INET, 2)};
}

TEST(AddressList, IPv4FirstEachFamilyInResolverOrderAndCached) {
  clean_hosts();
  address_lookups = 0;
  set_address_resolver(mixed_resolver);
  const struct {
    int family;
    std::vector<net_address> expected;
  } cases[] = {
      {AF_UNSPEC, {addr(AF_INET, 1), addr(AF_INET, 2), addr(AF_INET6, 1), addr(AF_INET6, 2)}},
      {AF_INET, {addr(AF_INET, 1), addr(AF_INET, 2)}},
      {AF_INET6, {addr(AF_INET6, 1), addr(AF_INET6, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    EXPECT_EQ(lookup_addresses("dual.test", c.family), c.expected);
    EXPECT_EQ(lookup_addresses("DUAL.test", c.family), c.expected);
  }
  EXPECT_EQ(address_lookups, 1);  // one question for the whole run
  EXPECT_TRUE(lookup_addresses("nowhere.test", AF_UNSPEC).empty());
  clean_hosts();
  EXPECT_EQ(lookup_addresses("dual.test", AF_INET).size(), 2u);
  EXPECT_EQ(address_lookups, 3);  // the cache went with clean_hosts
  set_address_resolver(nullptr);
  clean_hosts();
}

}  // namespace
