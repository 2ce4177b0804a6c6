#include "net/connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/test_support.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "net/host.h"
#include "net/test_peer.h"

namespace {

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults();
    opt.timeout = 5;
  }
  void TearDown() override {
    unique_fd none;
    closeport(none);
  }
};

net_address address_of(int family, const char* text) {
  net_address a;
  a.family = family;
  inet_pton(family, text, a.bytes.data());
  return a;
}

const net_address loopback = address_of(AF_INET, "127.0.0.1");
const net_address loopback6 = address_of(AF_INET6, "::1");

// A connection to `port` on 127.0.0.1 made from the local address `from`.
unique_fd connect_from(const char* from, unsigned short port) {
  unique_fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return unique_fd();
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return unique_fd();
  return s;
}

// A loopback port that nothing listens on right now.
unsigned short unused_port() {
  unique_fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

TEST_F(Connections, ReadOfSilentPeerTimesOutAndEndOfStreamIsZero) {
  opt.timeout = 1;
  socket_pair pair;
  char buf[16];
  errno = 0;
  EXPECT_EQ(iread(pair.near_end.get(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  ASSERT_TRUE(pair.send_all("hi"));
  EXPECT_EQ(iread(pair.near_end.get(), buf, sizeof buf), 2);
  pair.far_end.reset();
  EXPECT_EQ(iread(pair.near_end.get(), buf, sizeof buf), 0);
}

// The try's deadline ends waits that the idle time-out would let go on, and also a peer that
// keeps data coming; with the deadline's scope gone, reads are as before.
TEST_F(Connections, TryDeadlineEndsReadsAndWritesWithEtime) {
  opt.timeout = 900;
  socket_pair pair;
  char buf[16];
  {
    const try_deadline deadline(std::chrono::milliseconds(50));
    errno = 0;
    EXPECT_EQ(iread(pair.near_end.get(), buf, sizeof buf), -1);  // a silent peer
    EXPECT_EQ(errno, ETIME);
    EXPECT_EQ(deadline_left_ms(), 0);
    ASSERT_TRUE(pair.send_all("hi"));
    errno = 0;
    EXPECT_EQ(iread(pair.near_end.get(), buf, sizeof buf), -1);  // data waiting, time's up
    EXPECT_EQ(errno, ETIME);
    errno = 0;
    EXPECT_EQ(iwrite(pair.near_end.get(), "x", 1), -1);
    EXPECT_EQ(errno, ETIME);
    {
      const try_deadline none(std::chrono::milliseconds(0));  // an inner scope without one
      EXPECT_EQ(deadline_left_ms(), 0);
    }
  }
  EXPECT_EQ(deadline_left_ms(), -1);
  EXPECT_EQ(iread(pair.near_end.get(), buf, sizeof buf), 2);
}

TEST_F(Connections, WriteDeliversLargeDataWhole) {
  socket_pair pair;
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received;
  {
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(pair.far_end.get(), buf, sizeof buf)) > 0) received.append(buf, n);
    });
    EXPECT_GT(iwrite(pair.near_end.get(), data.data(), static_cast<int>(data.size())), 0);
    pair.near_end.reset();
    reader.join();
  }
  EXPECT_TRUE(received == data);
  EXPECT_EQ(iwrite(pair.far_end.get(), data.data(), 0), 0);
}

TEST_F(Connections, WriteToPeerThatStopsReadingTimesOut) {
  opt.timeout = 1;
  socket_pair pair;
  std::string data(16 << 20, 'w');  // far more than the socket buffers hold
  errno = 0;
  EXPECT_EQ(iwrite(pair.near_end.get(), data.data(), static_cast<int>(data.size())), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(Connections, ConnectRefusedKeepsTheSocketAndConnectedOneWorks) {
  unique_fd sock;
  EXPECT_EQ(make_connection(sock, "127.0.0.1", unused_port()), CONNREFUSED);
  EXPECT_TRUE(sock);  // the caller closes it

  unsigned short port = 0;
  ASSERT_EQ(bindport(&port), BINDDONE);
  unique_fd client;
  ASSERT_EQ(make_connection(client, "127.0.0.1", port), NOERR);
  unique_fd data;
  ASSERT_EQ(acceptport(data, loopback), ACCEPTDONE);
  ASSERT_EQ(iwrite(client.get(), "ping", 4), 4);
  char buf[8];
  ASSERT_EQ(iread(data.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  auto local = conaddr(client.get());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, (std::array<unsigned char, 4>{127, 0, 0, 1}));
  EXPECT_FALSE(conaddr(-1).has_value());

  closeport(data);
  EXPECT_FALSE(data);
  EXPECT_FALSE(msock);
}

TEST_F(Connections, BindportWritesBackOnlyASystemChosenPort) {
  unsigned short port = 0;
  ASSERT_EQ(bindport(&port), BINDDONE);
  EXPECT_NE(port, 0);
  unique_fd none;
  closeport(none);

  unsigned short fixed = unused_port();
  unsigned short asked = fixed;
  ASSERT_EQ(bindport(&asked), BINDDONE);
  EXPECT_EQ(asked, fixed);
  unique_fd client;
  EXPECT_EQ(make_connection(client, "127.0.0.1", fixed), NOERR);

  // The port is taken now: a second listener on it fails and leaves no socket behind.
  unique_fd first(msock.release());
  EXPECT_EQ(bindport(&asked), BINDFAIL);
  EXPECT_FALSE(msock);
}

TEST_F(Connections, AcceptWithoutPendingPeerFails) {
  unsigned short port = 0;
  ASSERT_EQ(bindport(&port), BINDDONE);
  opt.timeout = 0;  // a poll: only an already waiting connection would be taken
  unique_fd data;
  EXPECT_EQ(acceptport(data, loopback), ACCEPTFAIL);
  opt.timeout = 1;
  EXPECT_EQ(acceptport(data, loopback), ACCEPTFAIL);
  EXPECT_TRUE(msock);  // still listening
}

// Another local host reaches the data port first: it is closed, and the server's own
// connection that follows is the one accepted, within the same time limit.
TEST_F(Connections, AcceptTakesOnlyTheControlPeer) {
  unsigned short port = 0;
  ASSERT_EQ(bindport(&port), BINDDONE);
  unique_fd stranger = connect_from("127.0.0.2", port);
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(::send(stranger.get(), "evil", 4, MSG_NOSIGNAL) == 4);
  unique_fd server = connect_from("127.0.0.1", port);
  ASSERT_TRUE(server);
  ASSERT_TRUE(::send(server.get(), "good", 4, MSG_NOSIGNAL) == 4);
  unique_fd data;
  ASSERT_EQ(acceptport(data, loopback), ACCEPTDONE);
  char buf[8];
  ASSERT_EQ(iread(data.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "good");
  // The stranger's connection was closed (reset, as its bytes were never read).
  EXPECT_LE(iread(stranger.get(), buf, sizeof buf), 0);

  // A stranger alone never gets in: the wait ends with the time-out.
  unique_fd other = connect_from("127.0.0.3", port);
  ASSERT_TRUE(other);
  opt.timeout = 1;
  unique_fd second;
  errno = 0;
  EXPECT_EQ(acceptport(second, loopback), ACCEPTFAIL);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_FALSE(second);
}

// IPv6 active mode: the listener is on the control connection's own address, and the
// addresses of both ends read back as ::1.
TEST_F(Connections, ListenAndAcceptOnIpv6) {
  unsigned short port = 0;
  ASSERT_EQ(bindport(&port, &loopback6), BINDDONE);
  EXPECT_NE(port, 0);
  EXPECT_EQ(local_address(msock.get()), loopback6);
  unique_fd client;
  ASSERT_EQ(connect_address(client, loopback6, port), NOERR);
  EXPECT_EQ(peer_address(client.get()), loopback6);
  EXPECT_FALSE(conaddr(client.get()).has_value());  // not an IPv4 connection
  EXPECT_EQ(address_text(*local_address(client.get())), "::1");

  // An IPv4 peer is not the IPv6 server, and an IPv6 peer is not an IPv4 one.
  opt.timeout = 1;
  unique_fd data;
  EXPECT_EQ(acceptport(data, loopback), ACCEPTFAIL);
  ASSERT_EQ(connect_address(client, loopback6, port), NOERR);
  ASSERT_EQ(acceptport(data, loopback6), ACCEPTDONE);
  ASSERT_EQ(iwrite(client.get(), "v6", 2), 2);
  char buf[4];
  ASSERT_EQ(iread(data.get(), buf, sizeof buf), 2);
  EXPECT_EQ(address_text(loopback), "127.0.0.1");

  // With an IPv4 local address the listener is on every IPv4 address, as before.
  closeport(data);
  port = 0;
  ASSERT_EQ(bindport(&port, &loopback), BINDDONE);
  EXPECT_EQ(local_address(msock.get()), address_of(AF_INET, "0.0.0.0"));
}

// Names that resolve for one family only: the canonical-name lookup (IPv4) of the IPv6-only
// name fails and is remembered, which must not keep a connection from its IPv6 address.
std::optional<std::string> ipv4_names(const std::string& name) {
  if (name == "v4only.test") return std::string("127.0.0.1");
  h_errno = NO_DATA;
  return std::nullopt;
}
std::vector<net_address> one_family_addresses(const std::string& host) {
  if (host == "v4only.test") return {loopback};
  if (host == "v6only.test") return {loopback6};
  return {};
}

TEST_F(Connections, NamesOfOneFamilyConnectAfterTheirCanonicalNameWasSought) {
  set_host_resolver(ipv4_names);
  set_address_resolver(one_family_addresses);
  const struct {
    const char* host;
    const net_address* listen;
    int inetfamily;
    xfer_status result;
  } cases[] = {
      {"v6only.test", &loopback6, 0, NOERR},    {"v6only.test", &loopback6, 6, NOERR},
      {"v6only.test", &loopback6, 4, HOSTFAIL}, {"v4only.test", &loopback, 0, NOERR},
      {"v4only.test", &loopback, 4, NOERR},     {"v4only.test", &loopback, 6, HOSTFAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " -" + std::to_string(c.inetfamily));
    clean_hosts();
    opt.inetfamily = c.inetfamily;
    EXPECT_EQ(realhost(c.host), c.host);             // as the same-host check asks first
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second from the caches
      unsigned short port = 0;
      ASSERT_EQ(bindport(&port, c.listen), BINDDONE);
      unique_fd client;
      EXPECT_EQ(make_connection(client, c.host, port), c.result);
      if (c.result == HOSTFAIL) {
        EXPECT_STREQ(herrmsg(h_errno), "Host not found");
      }
      unique_fd none;
      closeport(none);
    }
  }
  set_host_resolver(nullptr);
  set_address_resolver(nullptr);
  clean_hosts();
}

TEST_F(Connections, DebugTraceNamesEveryDescriptorOpenedAndClosed) {
  LogCapture log;
  opt.debug = 1;
  unique_fd none;
  closeport(none);  // nothing open: nothing to say
  unsigned short port = 0;
  ASSERT_EQ(bindport(&port), BINDDONE);
  int listening = msock.get();
  unique_fd client;
  ASSERT_EQ(make_connection(client, "127.0.0.1", port), NOERR);
  unique_fd data;
  ASSERT_EQ(acceptport(data, loopback), ACCEPTDONE);
  int accepted = data.get();
  closeport(data);
  opt.debug = 0;
  std::string text = log.text();
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "Master socket fd %d bound.\nCreated fd %d.\nCreated socket fd %d.\n"
                "Closing fd %d\nClosing fd %d\n",
                listening, client.get(), accepted, accepted, listening);
  EXPECT_EQ(text, expected);
}

}  // namespace
