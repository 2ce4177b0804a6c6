#include "net/keep_alive.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "log/log.h"

namespace {

// A kept connection; empty while `sock` is. Closed without a word when the program ends before
// close_kept_connection (a signal, an exit on an error).
struct kept_connection {
  connection_key key;
  unique_fd sock;
  tls_session tls;
};

// The kept connections, oldest first. One at most, as designed, unless several transfers run
// at once: then they share up to one per slot, so that any transfer may take the idle connection
// of its server that another left (a server that takes only a few connections keeps serving
// over those).
std::mutex kept_mutex;
std::vector<kept_connection> kept;
size_t capacity = 1;
std::function<size_t()> busy_transfers;  // transfers running now (each may hold a connection)

void close_one(kept_connection& k, const char* why) {
  int fd = k.sock.get();
  if (why)
    debug_logprintf("Not reusing fd %d to %s: %s.\n", fd, describe_connection(k.key).c_str(), why);
  int saved = errno;
  tls_close(k.tls);
  k.sock.reset();
  debug_logprintf("Closing fd %d\n", fd);
  errno = saved;
}

void close_at(size_t i, const char* why) {
  close_one(kept[i], why);
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
}

void close_kept(const char* why) {
  while (!kept.empty()) close_at(0, why);
}

void hand_over(kept_connection& k, unique_fd& sock, tls_session& tls) {
  sock = std::move(k.sock);
  tls.ssl = std::move(k.tls.ssl);
  tls.fd = k.tls.fd;
  k.tls.fd = -1;
}

}  // namespace

void share_kept_connections(size_t slots, std::function<size_t()> busy) {
  std::lock_guard<std::mutex> lock(kept_mutex);
  capacity = slots < 1 ? 1 : slots;
  busy_transfers = std::move(busy);
}

bool same_connection_p(const connection_key& a, const connection_key& b) {
  return a.port == b.port && a.tls == b.tls && iequals(a.host, b.host) &&
         iequals(a.tunnel, b.tunnel);
}

std::string describe_connection(const connection_key& key) {
  bool brackets = key.host.find(':') != std::string::npos;  // an IPv6 address
  std::string text;
  if (brackets) text += '[';
  text += key.host;
  if (brackets) text += ']';
  text += ':';
  text += std::to_string(key.port);
  if (!key.tunnel.empty()) text += ", tunnel to " + key.tunnel;
  if (key.tls) text += " over TLS";
  return text;
}

int socket_idle_state(int fd) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready == -1 && errno == EINTR);
  if (ready == 0) return 1;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return -1;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
  return 0;
}

void keep_connection(const connection_key& key, unique_fd& sock, tls_session& tls) {
  std::lock_guard<std::mutex> lock(kept_mutex);
  if (capacity == 1) close_kept("another connection is kept instead");
  while (kept.size() >= capacity) close_at(0, "another connection is kept instead");
  debug_logprintf("Keeping fd %d open for the next request to %s.\n", sock.get(),
                  describe_connection(key).c_str());
  kept_connection k;
  k.key = key;
  k.sock = std::move(sock);
  k.tls.ssl = std::move(tls.ssl);
  k.tls.fd = tls.fd;
  tls.fd = -1;
  kept.push_back(std::move(k));
}

bool take_kept_connection(const connection_key& key, unique_fd& sock, tls_session& tls) {
  std::lock_guard<std::mutex> lock(kept_mutex);
  if (capacity == 1) {
    if (kept.empty()) return false;
    if (!same_connection_p(kept[0].key, key)) {
      close_kept(("the next request goes to " + describe_connection(key)).c_str());
      return false;
    }
  }
  // The newest fit connection to the server; the unfit ones are closed on the way.
  for (size_t i = kept.size(); i-- > 0;) {
    if (!same_connection_p(kept[i].key, key)) continue;
    int state =
        kept[i].tls.ssl ? tls_idle_state(kept[i].tls) : socket_idle_state(kept[i].sock.get());
    if (state != 1) {
      close_at(i, state == 0 ? "the server has closed it" : "bytes nobody asked for wait on it");
      continue;
    }
    debug_logprintf("Reusing fd %d, kept open to %s.\n", kept[i].sock.get(),
                    describe_connection(key).c_str());
    hand_over(kept[i], sock, tls);
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  // A new connection is about to be opened: the idle ones of other servers make room for it,
  // so that no more are open than there are transfer slots.
  const size_t busy = busy_transfers ? busy_transfers() : 1;
  while (!kept.empty() && kept.size() + busy > capacity)
    close_at(0, ("the next request goes to " + describe_connection(key)).c_str());
  return false;
}

void close_kept_connection() {
  std::lock_guard<std::mutex> lock(kept_mutex);
  close_kept(nullptr);
}
