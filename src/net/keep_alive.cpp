#include "net/keep_alive.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/text.h"
#include "log/log.h"

namespace {

// The kept connection; empty while `sock` is. Closed without a word when the program ends
// before close_kept_connection (a signal, an exit on an error).
struct kept_connection {
  connection_key key;
  unique_fd sock;
  tls_session tls;
};
// Each transfer slot (thread) keeps its own, so that several transfers at once each have one.
thread_local kept_connection kept;

void close_kept(const char* why) {
  if (!kept.sock) return;
  int fd = kept.sock.get();
  if (why)
    debug_logprintf("Not reusing fd %d to %s: %s.\n", fd, describe_connection(kept.key).c_str(),
                    why);
  int saved = errno;
  tls_close(kept.tls);
  kept.sock.reset();
  debug_logprintf("Closing fd %d\n", fd);
  errno = saved;
}

}  // namespace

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
  close_kept("another connection is kept instead");
  debug_logprintf("Keeping fd %d open for the next request to %s.\n", sock.get(),
                  describe_connection(key).c_str());
  kept.key = key;
  kept.sock = std::move(sock);
  kept.tls.ssl = std::move(tls.ssl);
  kept.tls.fd = tls.fd;
  tls.fd = -1;
}

bool take_kept_connection(const connection_key& key, unique_fd& sock, tls_session& tls) {
  if (!kept.sock) return false;
  if (!same_connection_p(kept.key, key)) {
    close_kept(("the next request goes to " + describe_connection(key)).c_str());
    return false;
  }
  int state = kept.tls.ssl ? tls_idle_state(kept.tls) : socket_idle_state(kept.sock.get());
  if (state != 1) {
    close_kept(state == 0 ? "the server has closed it" : "bytes nobody asked for wait on it");
    return false;
  }
  debug_logprintf("Reusing fd %d, kept open to %s.\n", kept.sock.get(),
                  describe_connection(key).c_str());
  sock = std::move(kept.sock);
  tls.ssl = std::move(kept.tls.ssl);
  tls.fd = kept.tls.fd;
  kept.tls.fd = -1;
  return true;
}

void close_kept_connection() { close_kept(nullptr); }
