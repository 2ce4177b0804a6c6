#include "net/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "log/log_capture.h"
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

TEST_F(HostCache, FailedLookupsAreAskedOncePerRun) {
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(realhost(i % 2 ? "Nowhere.test" : "nowhere.TEST"),
              i % 2 ? "Nowhere.test" : "nowhere.TEST");
  EXPECT_EQ(lookups, 1);
  // A connection to the name is refused from the remembered failure, with the resolver's code,
  // and the debug log says so.
  opt.debug = 1;
  LogCapture log;
  h_errno = 0;
  std::array<unsigned char, 4> a{};
  EXPECT_EQ(store_hostaddress(a, "nowhere.test"), 0);
  EXPECT_EQ(h_errno, HOST_NOT_FOUND);
  EXPECT_EQ(log.text(), "nowhere.test could not be resolved before; not asking again.\n");
  opt.debug = 0;
  EXPECT_EQ(store_hostaddress(a, "elsewhere.test"), 0);
  EXPECT_EQ(realhost("elsewhere.test"), "elsewhere.test");
  EXPECT_EQ(lookups, 2);
  // A failure does not stop other names from being looked up.
  EXPECT_EQ(realhost("alias.example.test"), "alias.example.test");
  EXPECT_EQ(realhost("www.example.test"), "alias.example.test");
  EXPECT_EQ(lookups, 4);
  clean_hosts();
  EXPECT_EQ(realhost("nowhere.test"), "nowhere.test");
  EXPECT_EQ(lookups, 5);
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
  {
    opt.debug = 1;
    LogCapture log;
    EXPECT_TRUE(lookup_addresses("nowhere.test", AF_UNSPEC).empty());
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(lookup_addresses("Nowhere.test", AF_INET).empty());
    EXPECT_EQ(log.text(),
              "The addresses of Nowhere.test could not be found before; not asking again.\n");
    opt.debug = 0;
  }
  clean_hosts();
  EXPECT_EQ(lookup_addresses("dual.test", AF_INET).size(), 2u);
  EXPECT_EQ(address_lookups, 3);  // the cache went with clean_hosts
  set_address_resolver(nullptr);
  clean_hosts();
}

}  // namespace

namespace {

// A resolver that stops answering in time: the resolver of the fixture, except for the names
// below, which fail with the code a resolver gives after its time-out or answer late.
std::chrono::steady_clock::time_point fake_now;
std::chrono::steady_clock::time_point fake_clock() { return fake_now; }

std::optional<std::string> silent_resolver(const std::string& name) {
  if (name == "timeout.test") {
    ++lookups;
    fake_now += std::chrono::seconds(1);
    h_errno = TRY_AGAIN;
    return std::nullopt;
  }
  if (name == "late.test" || name == "prompt.test") {
    ++lookups;
    fake_now += std::chrono::seconds(name == "late.test" ? 3 : 1);
    return std::string("10.0.0.9");
  }
  return fake_resolver(name);
}

TEST_F(HostCache, ASlowResolverLeavesHostsComparedByName) {
  set_host_clock(fake_clock);
  opt.verbose = 1;
  const struct {
    const char* first;       // the name whose lookup shows how the resolver behaves
    const char* first_real;  // realhost of it
    bool stops;              // later names are then compared without a lookup
    const char* message;
  } cases[] = {
      {"timeout.test", "timeout.test", true,
       "Looking up `timeout.test' timed out; hosts are compared by name from now on.\n"},
      {"late.test", "late.test", true,
       "Looking up `late.test' was slow; hosts are compared by name from now on.\n"},
      {"prompt.test", "prompt.test", false, ""},
      {"nowhere.test", "nowhere.test", false, ""},  // a prompt "no such name"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    clean_hosts();
    set_host_resolver(silent_resolver);
    LogCapture log;
    EXPECT_EQ(realhost("www.example.test"), "www.example.test");
    EXPECT_EQ(realhost(c.first), c.first_real);
    lookups = 0;
    // Many links to new hosts, as a large site has.
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(realhost("host" + std::to_string(i) + ".test"),
                "host" + std::to_string(i) + ".test");
      EXPECT_EQ(realhost(c.first), c.first_real);
    }
    // An alias of a known address is found only while lookups go on; names met before keep
    // their canonical name either way.
    EXPECT_EQ(realhost("alias.example.test"), c.stops ? "alias.example.test" : "www.example.test");
    EXPECT_EQ(realhost("WWW.example.test"), "www.example.test");
    EXPECT_EQ(lookups, c.stops ? 0 : 21);
    EXPECT_EQ(log.text(), c.message);
    // Connections still look their hosts up.
    std::array<unsigned char, 4> a{};
    EXPECT_EQ(store_hostaddress(a, "other.test"), 1);
    EXPECT_EQ(a, (std::array<unsigned char, 4>{10, 0, 0, 2}));
    EXPECT_EQ(lookups, c.stops ? 1 : 22);
  }
  set_host_clock(nullptr);
}

}  // namespace
