#include "net/keep_alive.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "net/test_peer.h"

namespace {

// The kept connection goes back to a request for the same place only while the peer has
// neither closed it nor sent anything; otherwise it is closed, so that no stale connection or
// stray byte reaches the next request.
TEST(KeptConnection, TakenBackOnlyWhenQuietAndForTheSamePlace) {
  const connection_key kept_for{"Example.org", 8080, "", false};
  enum peer_act { QUIET, CLOSES, SENDS };
  const struct {
    const char* what;
    peer_act peer;
    connection_key asked;
    bool taken;
  } cases[] = {
      {"quiet, same place", QUIET, {"example.ORG", 8080, "", false}, true},
      {"the peer closed it", CLOSES, kept_for, false},
      {"bytes nobody asked for", SENDS, kept_for, false},
      {"another host", QUIET, {"example.net", 8080, "", false}, false},
      {"another port", QUIET, {"Example.org", 8081, "", false}, false},
      {"over TLS", QUIET, {"Example.org", 8080, "", true}, false},
      {"a tunnel through it", QUIET, {"Example.org", 8080, "origin:443", false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    socket_pair pair;
    int fd = pair.near_end.get();
    tls_session none;
    keep_connection(kept_for, pair.near_end, none);
    EXPECT_FALSE(pair.near_end);  // the kept connection owns it now
    if (c.peer == CLOSES) pair.far_end.reset();
    if (c.peer == SENDS) {
      ASSERT_TRUE(pair.send_all("HTTP/1.1 200 OK\r\n"));
    }

    unique_fd sock;
    tls_session tls;
    EXPECT_EQ(take_kept_connection(c.asked, sock, tls), c.taken);
    EXPECT_EQ(sock.get(), c.taken ? fd : -1);
    EXPECT_FALSE(tls.ssl);
    // Nothing is kept any more: the connection was handed over, or closed.
    unique_fd again;
    EXPECT_FALSE(take_kept_connection(c.asked, again, tls));
    if (!c.taken && pair.far_end) {
      // Closed at our end: the peer reads the end of the stream (or a reset), not "wait".
      char byte;
      ssize_t n = ::recv(pair.far_end.get(), &byte, 1, MSG_DONTWAIT);
      EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN)) << n;
    }
  }
  close_kept_connection();
}

TEST(KeptConnection, IdleSocketStates) {
  socket_pair quiet;
  EXPECT_EQ(socket_idle_state(quiet.near_end.get()), 1);
  socket_pair talking;
  ASSERT_TRUE(talking.send_all("x"));
  EXPECT_EQ(socket_idle_state(talking.near_end.get()), -1);
  socket_pair closed;
  closed.far_end.reset();
  EXPECT_EQ(socket_idle_state(closed.near_end.get()), 0);
}

TEST(KeptConnection, ShownWithEverythingThatTellsItApart) {
  EXPECT_EQ(describe_connection({"h", 80, "", false}), "h:80");
  EXPECT_EQ(describe_connection({"::1", 443, "", true}), "[::1]:443 over TLS");
  EXPECT_EQ(describe_connection({"proxy", 3128, "o:443", true}),
            "proxy:3128, tunnel to o:443 over TLS");
}

}  // namespace
