// The host-name cache and host matching: addresses to connect to, canonical host names, suffix
// lists, and the default anonymous
// FTP password. Used by the connection layer, the dispatcher, local names and recursion.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/options.h"  // string_vector

// Resolves `hostname` (a dotted quad is taken as it is) into `where` (network byte order),
// caching the name. 1 on success, 0 when it cannot be resolved (h_errno set). A name that could
// not be resolved, here or by realhost, is not asked about again in the run.
int store_hostaddress(std::array<unsigned char, 4>& where, const std::string& hostname);

// One address to connect to: AF_INET (4 bytes used) or AF_INET6 (16 bytes).
struct net_address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  bool operator==(const net_address&) const = default;
};

// Every address of `host` (a name or an address text) of the family asked for (AF_UNSPEC: both),
// IPv4 addresses first and otherwise in the resolver's order; empty when there is none. The
// list, empty or not, is kept in the host cache, so a name is looked up once per run. This
// cache is apart from the one of store_hostaddress and realhost: a name those cannot resolve
// (an IPv6-only one) may still have addresses here.
std::vector<net_address> lookup_addresses(const std::string& host, int family);

// For tests: replaces the resolver of lookup_addresses (it gets the host and returns its
// addresses in any order). nullptr restores the system resolver.
using address_resolver = std::vector<net_address> (*)(const std::string& host);
void set_address_resolver(address_resolver resolver);

// The canonical name of `host`: the first name under which its address was met. A name that
// cannot be resolved comes back unchanged. Once a lookup here has timed out (TRY_AGAIN) or
// taken two seconds or more, names not met before come back unchanged without a lookup for the
// rest of the run (said once at LV_VERBOSE): hosts are then compared by name.
std::string realhost(const std::string& host);

// 1 when some entry of `list` ends `what` (ASCII case folded, plain characters, an empty
// entry matches everything), else 0.
int sufmatch(const string_vector& list, const std::string& what);

// "login@host" for the anonymous FTP password, computed once. Exits with status 1 when the
// login name cannot be found.
std::string ftp_getaddress();

// Text for a resolver error code (h_errno).
const char* herrmsg(int error);

// Empties the host cache, forgets the failed names and takes up canonical-name lookups again.
void clean_hosts();

// For tests: replaces the resolver. It gets a host name or dotted quad and returns the first
// IPv4 address as a dotted quad (for a dotted quad: the address itself when its reverse
// lookup succeeds), or nullopt with the resolver's code in h_errno (TRY_AGAIN when it did not
// answer in time). nullptr restores the system resolver.
using host_resolver = std::optional<std::string> (*)(const std::string& name);
void set_host_resolver(host_resolver resolver);
// For tests: replaces the clock that times the resolver's answers. nullptr restores the
// system's steady clock.
using host_clock = std::chrono::steady_clock::time_point (*)();
void set_host_clock(host_clock clock);

// For tests: the number of cache entries.
size_t host_cache_entries();
