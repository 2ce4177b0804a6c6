// The host-name cache and host matching: addresses to connect to, canonical host names, suffix
// lists, and the default anonymous
// FTP password. Used by the connection layer, the dispatcher, local names and recursion.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "base/options.h"  // string_vector

// Resolves `hostname` (a dotted quad is taken as it is) into `where` (network byte order),
// caching the name. 1 on success, 0 when it cannot be resolved (h_errno set).
int store_hostaddress(std::array<unsigned char, 4>& where, const std::string& hostname);

// The canonical name of `host`: the first name under which its address was met. A name that
// cannot be resolved comes back unchanged.
std::string realhost(const std::string& host);

// 1 when some entry of `list` ends `what` (ASCII case folded, plain characters, an empty
// entry matches everything), else 0.
int sufmatch(const string_vector& list, const std::string& what);

// "login@host" for the anonymous FTP password, computed once. Exits with status 1 when the
// login name cannot be found.
std::string ftp_getaddress();

// Text for a resolver error code (h_errno).
const char* herrmsg(int error);

// Empties the host cache.
void clean_hosts();

// For tests: replaces the resolver. It gets a host name or dotted quad and returns the first
// IPv4 address as a dotted quad (for a dotted quad: the address itself when its reverse
// lookup succeeds), or nullopt. nullptr restores the system resolver.
using host_resolver = std::optional<std::string> (*)(const std::string& name);
void set_host_resolver(host_resolver resolver);
// For tests: the number of cache entries.
size_t host_cache_entries();
