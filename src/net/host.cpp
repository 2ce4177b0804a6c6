#include "net/host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "log/log.h"
#include "support/platform.h"

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct host_entry {
  std::string name;     // as first given, letter case kept
  std::string address;  // dotted quad of the first address
  bool primary;         // the first name met for this address
};

// Guards every cache below: the walk asks for canonical names while transfers look up the
// addresses of the hosts they connect to.
std::mutex host_mutex;

// Ordered by address text; for one address, the entry added first comes first.
std::vector<host_entry> hlist;

std::optional<std::string> ftp_address;

// Names the resolver could not resolve, folded to lower case, with the code it left in h_errno.
// A failure is remembered for the rest of the run, as an answer is, so that a page linking to
// an unresolvable host many times costs one question, not one per link.
std::map<std::string, int> failed_names;

// Set once a canonical-name lookup timed out or answered too late: from then on realhost
// returns the names it has not met as they are, and hosts are compared by name, as with
// `simplehostcheck'. Lookups for connections are not affected.
bool names_only = false;

// A lookup slower than this, answered or not, stops canonical-name lookups for the run.
constexpr std::chrono::seconds slow_lookup{2};

std::chrono::steady_clock::time_point system_clock_now() {
  return std::chrono::steady_clock::now();
}
host_clock clock_now = system_clock_now;

// The address lists of lookup_addresses, by host text as given.
struct address_entry {
  std::string name;
  std::vector<net_address> addresses;
};
std::vector<address_entry> alist;

std::vector<net_address> system_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<net_address> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    net_address n;
    n.family = a->ai_family;
    if (a->ai_family == AF_INET) {
      std::memcpy(n.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      std::memcpy(n.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  freeaddrinfo(found);
  return out;
}

address_resolver addresses_of = system_addresses;

// A text that converts as a dotted quad, as inet_addr takes it (255.255.255.255 does not).
std::optional<in_addr_t> dotted_quad(const std::string& text) {
  in_addr_t a = inet_addr(text.c_str());
  if (a == INADDR_NONE) return std::nullopt;
  return a;
}

std::string quad_text(const void* bytes) {
  in_addr a;
  std::memcpy(&a, bytes, 4);
  return inet_ntoa(a);
}

// The system resolver: a name forward, a dotted quad by its reverse lookup.
std::optional<std::string> system_resolver(const std::string& name) {
  hostent* h;
  if (auto a = dotted_quad(name)) {
    h = gethostbyaddr(&*a, 4, AF_INET);
  } else {
    h = gethostbyname(name.c_str());
  }
  if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list || !h->h_addr_list[0])
    return std::nullopt;
  return quad_text(h->h_addr_list[0]);
}

host_resolver resolver = system_resolver;

// How one question to the resolver went.
struct answer {
  std::optional<std::string> address;
  bool timed_out = false;  // failed with TRY_AGAIN: the resolver did not answer in time
  bool slow = false;       // took longer than `slow_lookup', answered or not
};

// Asks the resolver about `name` unless it failed before in this run; a failure is remembered.
// On failure h_errno holds the resolver's code, also when the failure is a remembered one.
answer ask_resolver(const std::string& name) {
  std::string key = ascii_lower(name);
  if (auto it = failed_names.find(key); it != failed_names.end()) {
    debug_logprintf("%s could not be resolved before; not asking again.\n", name.c_str());
    h_errno = it->second;
    return {};
  }
  h_errno = 0;
  const auto start = clock_now();
  answer a;
  a.address = resolver(name);
  const int code = h_errno;
  a.slow = clock_now() - start >= slow_lookup;
  if (!a.address) {
    a.timed_out = code == TRY_AGAIN;
    failed_names.emplace(std::move(key), code);
  }
  h_errno = code;
  return a;
}

const host_entry* search_host(const std::string& name) {
  for (const auto& e : hlist)
    if (iequals(e.name, name)) return &e;
  return nullptr;
}

const host_entry* search_address(const std::string& address) {
  for (const auto& e : hlist) {
    if (e.address == address) return &e;
    if (e.address > address) break;
  }
  return nullptr;
}

void add_hlist(const std::string& name, const std::string& address, bool primary) {
  auto at =
      std::upper_bound(hlist.begin(), hlist.end(), address,
                       [](const std::string& a, const host_entry& e) { return a < e.address; });
  hlist.insert(at, host_entry{name, address, primary});
}

}  // namespace

void set_host_resolver(host_resolver r) { resolver = r ? r : system_resolver; }

void set_address_resolver(address_resolver r) { addresses_of = r ? r : system_addresses; }

void set_host_clock(host_clock c) { clock_now = c ? c : system_clock_now; }

namespace {

// The cached address list of `host`, or null; with host_mutex held.
const address_entry* cached_addresses(const std::string& host) {
  const address_entry* entry = nullptr;
  for (const auto& e : alist)
    if (iequals(e.name, host)) entry = &e;
  return entry;
}

}  // namespace

std::vector<net_address> lookup_addresses(const std::string& host, int family) {
  std::unique_lock<std::mutex> lock(host_mutex);
  const address_entry* entry = cached_addresses(host);
  if (entry && entry->addresses.empty())
    debug_logprintf("The addresses of %s could not be found before; not asking again.\n",
                    host.c_str());
  if (!entry) {
    // The question goes out unlocked, so that a slow answer holds up only this host's
    // transfers; two transfers that ask at once keep the first answer stored.
    lock.unlock();
    std::vector<net_address> found = addresses_of(host);
    // An empty list is kept too: a name that cannot be resolved is asked once per run.
    // IPv4 first, so that a host with both families is reached as an IPv4-only one would be.
    std::stable_partition(found.begin(), found.end(),
                          [](const net_address& a) { return a.family == AF_INET; });
    lock.lock();
    entry = cached_addresses(host);
    if (!entry) {
      alist.push_back(address_entry{host, std::move(found)});
      entry = &alist.back();
    }
  }
  std::vector<net_address> out;
  for (const auto& a : entry->addresses)
    if (family == AF_UNSPEC || a.family == family) out.push_back(a);
  return out;
}

int store_hostaddress(std::array<unsigned char, 4>& where, const std::string& hostname) {
  std::lock_guard<std::mutex> lock(host_mutex);
  if (auto a = dotted_quad(hostname)) {
    std::memcpy(where.data(), &*a, 4);
    return 1;
  }
  if (const host_entry* e = search_host(hostname)) {
    if (auto a = dotted_quad(e->address)) {
      std::memcpy(where.data(), &*a, 4);
      return 1;
    }
  }
  std::optional<std::string> address = ask_resolver(hostname).address;
  if (!address) return 0;
  auto a = dotted_quad(*address);
  if (!a) {
    // Only 255.255.255.255 gets here; it is a valid address all the same.
    in_addr parsed;
    if (inet_aton(address->c_str(), &parsed) == 0) return 0;
    a = parsed.s_addr;
  }
  std::memcpy(where.data(), &*a, 4);
  add_hlist(hostname, *address, search_address(*address) == nullptr);
  return 1;
}

namespace {

// A resolver that does not answer in time would make every new host of a large mirror wait for
// it, for hosts that are mostly never fetched; comparing by name costs only the aliases.
void stop_name_lookups(const std::string& host, bool timed_out) {
  names_only = true;
  if (timed_out)
    logprintf(LV_VERBOSE, "Looking up `%s' timed out; hosts are compared by name from now on.\n",
              host.c_str());
  else
    logprintf(LV_VERBOSE, "Looking up `%s' was slow; hosts are compared by name from now on.\n",
              host.c_str());
}

}  // namespace

std::string realhost(const std::string& host) {
  std::lock_guard<std::mutex> lock(host_mutex);
  debug_logprintf("Checking for %s.\n", host.c_str());
  std::string address;
  if (const host_entry* e = search_host(host)) {
    if (e->primary) {
      debug_logprintf("%s was already used, by that name.\n", host.c_str());
      return e->name;
    }
    debug_logprintf("We've dealt with host %s, but under the name %s.\n", host.c_str(),
                    e->address.c_str());
    address = e->address;
  } else {
    debug_logprintf("This is the first time I hear about host %s by that name.\n", host.c_str());
    if (names_only) {
      debug_logprintf("Not looking %s up: hosts are compared by name.\n", host.c_str());
      return host;
    }
    answer found = ask_resolver(host);
    if (found.timed_out || found.slow) stop_name_lookups(host, found.timed_out);
    if (!found.address) return host;
    address = *found.address;
  }
  const host_entry* first = search_address(address);
  std::string result = first ? first->name : host;
  // A name met again under an alias is cached already; adding it once more would only make
  // the cache grow with every call.
  if (!search_host(host)) add_hlist(host, address, first == nullptr);
  return result;
}

int sufmatch(const string_vector& list, const std::string& what) {
  for (const auto& entry : list) {
    if (entry.size() > what.size()) continue;
    if (std::equal(entry.rbegin(), entry.rend(), what.rbegin(),
                   [](char a, char b) { return fold(a) == fold(b); }))
      return 1;
  }
  return 0;
}

std::string ftp_getaddress() {
  std::lock_guard<std::mutex> lock(host_mutex);
  if (ftp_address) return *ftp_address;
  std::optional<std::string> login = pwd_cuserid();
  if (!login) {
    logprintf(LV_ALWAYS, "%s: Cannot determine user-id.\n", exec_name.c_str());
    std::exit(1);
  }
  std::string host;
  utsname un{};
  if (uname(&un) < 0) {
    logprintf(LV_ALWAYS, "%s: Warning: uname failed: %s\n", exec_name.c_str(),
              std::strerror(errno));
  } else if (std::strchr(un.nodename, '.')) {
    host = un.nodename;
  } else {
    hostent* h = gethostbyname(un.nodename);
    if (!h || !h->h_addr_list || !h->h_addr_list[0]) {
      logprintf(LV_ALWAYS, "%s: Warning: cannot determine local IP address.\n", exec_name.c_str());
    } else {
      hostent* r = gethostbyaddr(h->h_addr_list[0], h->h_length, h->h_addrtype);
      if (!r || !r->h_name) {
        logprintf(LV_ALWAYS, "%s: Warning: cannot reverse-lookup local IP address.\n",
                  exec_name.c_str());
      } else if (std::strchr(r->h_name, '.')) {
        host = r->h_name;
      }
    }
  }
  ftp_address = *login + "@" + host;
  return *ftp_address;
}

const char* herrmsg(int error) {
  if (error == HOST_NOT_FOUND || error == TRY_AGAIN || error == NO_RECOVERY || error == NO_DATA)
    return "Host not found";
  return "Unknown error";
}

void clean_hosts() {
  std::lock_guard<std::mutex> lock(host_mutex);
  hlist.clear();
  alist.clear();
  failed_names.clear();
  names_only = false;
}

size_t host_cache_entries() {
  std::lock_guard<std::mutex> lock(host_mutex);
  return hlist.size();
}
