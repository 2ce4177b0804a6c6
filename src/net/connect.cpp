#include "net/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/options.h"
#include "log/log.h"
#include "net/host.h"

thread_local unique_fd msock;

namespace {

void close_logged(unique_fd& fd) {
  if (!fd) return;
  debug_logprintf("Closing fd %d\n", fd.get());
  fd.reset();
}

}  // namespace

namespace {

using steady = std::chrono::steady_clock;

// This thread's deadline for the try in progress (try_deadline).
thread_local std::optional<steady::time_point> current_deadline;

// poll() on one descriptor for up to `ms` milliseconds (-1: without limit).
int poll_one(int fd, short events, long long ms) {
  pollfd p{fd, events, 0};
  if (ms > 0x7fffffff) ms = 0x7fffffff;
  return ::poll(&p, 1, static_cast<int>(ms));
}

}  // namespace

try_deadline::try_deadline(std::chrono::milliseconds length) : saved_(current_deadline) {
  if (length.count() > 0) current_deadline = steady::now() + length;
}

try_deadline::~try_deadline() { current_deadline = saved_; }

long long deadline_left_ms() {
  if (!current_deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*current_deadline - steady::now());
  return std::max<long long>(left.count(), 0);
}

int wait_ready(int fd, int for_write) {
  int res;
  bool by_deadline;
  do {
    log_handle_signals();  // a signal that came just before the wait
    // The wait is the idle time-out, cut short by the try's deadline when that comes first.
    long long left = deadline_left_ms();
    long long idle = opt.timeout == 0 ? -1 : opt.timeout * 1000LL;
    by_deadline = left >= 0 && (idle < 0 || left <= idle);
    res = left == 0 ? 0 : poll_one(fd, for_write ? POLLOUT : POLLIN, by_deadline ? left : idle);
    // A hang-up or user signal asks for the log to move: do it now, not after the wait.
    if (res == -1 && errno == EINTR) {
      log_handle_signals();
      errno = EINTR;
    }
  } while (res == -1 && errno == EINTR);
  if (res == 0) errno = by_deadline ? ETIME : ETIMEDOUT;
  return res > 0 ? 0 : -1;
}

namespace {

// A connect interrupted by a signal goes on in the background and must not be started again
// (that fails with EALREADY): wait until it is done and take its result.
int finish_interrupted_connect(int fd) {
  int res;
  do {
    log_handle_signals();
    pollfd p{fd, POLLOUT, 0};
    res = ::poll(&p, 1, -1);
  } while (res == -1 && errno == EINTR);
  if (res == -1) return -1;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

// A connect that gives up at the try's deadline (errno ETIME): started without blocking, then
// waited for until the deadline.
int connect_by_deadline(int fd, const sockaddr* to, socklen_t len) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
  int res = ::connect(fd, to, len);
  if (res == -1 && (errno == EINPROGRESS || errno == EINTR)) {
    int ready;
    do {
      log_handle_signals();
      long long left = deadline_left_ms();
      ready = left == 0 ? 0 : poll_one(fd, POLLOUT, left);
    } while (ready == -1 && errno == EINTR);
    if (ready == 0) errno = ETIME;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0) {
      errno = err;
      res = err == 0 ? 0 : -1;
    }
  }
  int saved = errno;
  if (::fcntl(fd, F_SETFL, flags) == -1 && res == 0) return -1;
  errno = saved;
  return res;
}

// `address` and `port` as a socket address; returns its length.
socklen_t fill_sockaddr(sockaddr_storage& ss, const net_address& address, unsigned short port) {
  ss = sockaddr_storage{};
  if (address.family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, address.bytes.data(), 4);
    return sizeof *sin;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, address.bytes.data(), 16);
  return sizeof *sin6;
}

// The address of a socket address of either family; nullopt for any other.
std::optional<net_address> from_sockaddr(const sockaddr_storage& ss) {
  net_address a;
  a.family = ss.ss_family;
  if (ss.ss_family == AF_INET)
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, 4);
  else if (ss.ss_family == AF_INET6)
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, 16);
  else
    return std::nullopt;
  return a;
}

}  // namespace

xfer_status connect_address(unique_fd& sock, const net_address& address, unsigned short port) {
  sockaddr_storage ss;
  socklen_t len = fill_sockaddr(ss, address, port);
  sock.reset(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return SOCKFAIL;
  const auto* to = reinterpret_cast<const sockaddr*>(&ss);
  int res = deadline_left_ms() >= 0 ? connect_by_deadline(sock.get(), to, len)
                                    : ::connect(sock.get(), to, len);
  if (res == -1 && errno == EINTR) res = finish_interrupted_connect(sock.get());
  if (res == -1) return errno == ECONNREFUSED ? CONNREFUSED : CONNFAIL;
  debug_logprintf("Created fd %d.\n", sock.get());
  return NOERR;
}

namespace {

bool ipv6_text_p(const std::string& host) {
  in6_addr a;
  return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

}  // namespace

xfer_status make_connection(unique_fd& sock, const std::string& host, unsigned short port) {
  // The first IPv4 address through the host cache, as an IPv4-only program would connect;
  // then every other address of the families allowed, in order, until one connects.
  std::optional<net_address> first;
  xfer_status st = HOSTFAIL;
  if (opt.inetfamily != 6 && !ipv6_text_p(host)) {
    std::array<unsigned char, 4> address{};
    if (store_hostaddress(address, host)) {
      first.emplace();
      first->family = AF_INET;
      std::memcpy(first->bytes.data(), address.data(), 4);
      st = connect_address(sock, *first, port);
      if (st == NOERR) return NOERR;
    }
  }
  int saved_errno = errno;
  int saved_h_errno = h_errno;
  int family = opt.inetfamily == 4 ? AF_INET : opt.inetfamily == 6 ? AF_INET6 : AF_UNSPEC;
  for (const net_address& a : lookup_addresses(host, family)) {
    if (first && a == *first) continue;
    unique_fd next;
    st = connect_address(next, a, port);
    saved_errno = errno;
    sock = std::move(next);
    if (st == NOERR) return NOERR;
    if (st == SOCKFAIL && a.family == AF_INET6) continue;  // no IPv6 on this machine
  }
  if (st == HOSTFAIL) h_errno = saved_h_errno != 0 ? saved_h_errno : HOST_NOT_FOUND;
  errno = saved_errno;
  return st;
}

xfer_status bindport(unsigned short* port, const net_address* local) {
  // IPv4: every local address, as the design has it. IPv6: only the address that the control
  // connection uses, the one the server is told.
  net_address any;
  any.family = AF_INET;  // INADDR_ANY: all zero bytes
  const net_address& where = local && local->family == AF_INET6 ? *local : any;
  msock.reset(::socket(where.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!msock) return SOCKFAIL;
  int one = 1;
  if (::setsockopt(msock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return SOCKFAIL;
  sockaddr_storage ss;
  socklen_t len = fill_sockaddr(ss, where, *port);
  if (::bind(msock.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int saved = errno;
    close_logged(msock);
    errno = saved;
    return BINDFAIL;
  }
  debug_logprintf("Master socket fd %d bound.\n", msock.get());
  if (*port == 0) {
    if (::getsockname(msock.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      int saved = errno;
      close_logged(msock);
      errno = saved;
      return PORTFAIL;
    }
    *port = ntohs(where.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  if (::listen(msock.get(), 1) != 0) {
    int saved = errno;
    close_logged(msock);
    errno = saved;
    return LISTENFAIL;
  }
  return BINDDONE;
}

xfer_status acceptport(unique_fd& sock, const net_address& peer) {
  if (!msock) {
    errno = EBADF;
    return ACCEPTFAIL;
  }
  // One deadline for the whole wait: a stranger that connects first does not buy more time.
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(opt.timeout);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    long long ms = std::max<long long>(left.count(), 0);
    long long try_left = deadline_left_ms();
    bool by_deadline = try_left >= 0 && try_left <= ms;
    if (by_deadline) ms = try_left;
    int ready = poll_one(msock.get(), POLLIN, ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (ready == 0) errno = by_deadline ? ETIME : ETIMEDOUT;
      return ACCEPTFAIL;
    }
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    int fd;
    do {
      fd = ::accept4(msock.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ACCEPTFAIL;
    unique_fd accepted(fd);
    // Only the server may supply the data: any other host that reaches the port first is
    // turned away.
    std::optional<net_address> who = from_sockaddr(from);
    if (!who || !(*who == peer)) {
      debug_logprintf("Refusing the data connection from %s (fd %d).\n",
                      who ? address_text(*who).c_str() : "?", fd);
      continue;
    }
    sock = std::move(accepted);
    debug_logprintf("Created socket fd %d.\n", fd);
    return ACCEPTDONE;
  }
}

void closeport(unique_fd& sock) {
  close_logged(sock);
  close_logged(msock);
}

std::optional<std::array<unsigned char, 4>> conaddr(int fd) {
  std::optional<net_address> a = local_address(fd);
  if (!a || a->family != AF_INET) return std::nullopt;
  std::array<unsigned char, 4> address{};
  std::memcpy(address.data(), a->bytes.data(), address.size());
  return address;
}

std::optional<net_address> local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return from_sockaddr(ss);
}

std::optional<net_address> peer_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return from_sockaddr(ss);
}

std::string address_text(const net_address& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(address.family, address.bytes.data(), text, sizeof text);
  return text;
}

// poll() rather than select(): the same wait, without select's limit on descriptor numbers.
int select_fd(int fd, int seconds, int for_write) {
  pollfd p{};
  p.fd = fd;
  p.events = for_write ? POLLOUT : POLLIN;
  long long ms = static_cast<long long>(seconds) * 1000;
  if (ms > 0x7fffffff) ms = 0x7fffffff;
  return ::poll(&p, 1, static_cast<int>(ms));
}

int iread(int fd, char* buf, int len) {
  for (;;) {
    if (deadline_left_ms() == 0) {
      errno = ETIME;
      return -1;
    }
    // Try without waiting first: on a busy stream data is usually there, and this saves one
    // system call per block. Descriptors that are not sockets take the plain path.
    ssize_t res = ::recv(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
    if (res >= 0) return static_cast<int>(res);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK) return -1;
    bool socket_p = errno != ENOTSOCK;
    if (wait_ready(fd, 0) != 0) return -1;
    res = !socket_p ? ::read(fd, buf, static_cast<size_t>(len))
                    : ::recv(fd, buf, static_cast<size_t>(len), 0);
    if (res >= 0) return static_cast<int>(res);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

int iwrite(int fd, const char* buf, int len) {
  int result = 0;
  bool socket_p = true;
  while (len > 0) {
    if (wait_ready(fd, 1) != 0) return -1;
    // Without waiting, so a peer that stops reading cannot hold a blocking write past the
    // time-out; no SIGPIPE either.
    ssize_t res = socket_p ? ::send(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL)
                           : ::write(fd, buf, static_cast<size_t>(len));
    if (res < 0) {
      if (errno == ENOTSOCK && socket_p) {
        socket_p = false;
        continue;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -1;
    }
    result = static_cast<int>(res);
    if (res == 0) break;
    buf += res;
    len -= static_cast<int>(res);
  }
  return result;
}
