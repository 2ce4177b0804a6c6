// Test helpers of the network layer's unit tests: a connected socket pair, and a writer
// thread that feeds one end and stops when the other end goes away.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <string>
#include <thread>
#include <utility>

#include "base/unique_fd.h"

struct socket_pair {
  unique_fd near_end;  // the end the code under test reads from or writes to
  unique_fd far_end;   // the peer's end
  socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      near_end.reset(fds[0]);
      far_end.reset(fds[1]);
    }
  }
  // Sends `data` from the peer's end; false when it could not all go out.
  bool send_all(const std::string& data) const {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(far_end.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
};

// Sends `data` on `fd` from a thread (for amounts larger than a socket buffer), then shuts the
// sending direction when `finish` is set. Joined on destruction; a peer that closes its end
// makes the sends fail instead of blocking.
class peer_writer {
 public:
  peer_writer(int fd, std::string data, bool finish)
      : thread_([fd, data = std::move(data), finish] {
          timeval bound{10, 0};  // a reader that stops reading cannot hold the test forever
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
          size_t done = 0;
          while (done < data.size()) {
            ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
          }
          if (finish) ::shutdown(fd, SHUT_WR);
        }) {}
  ~peer_writer() { thread_.join(); }

 private:
  std::thread thread_;
};
