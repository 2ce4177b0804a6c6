/*
 * Checks the FTP command layer against scripted servers: reply reading, command classification,
 * login dialogues, and the PASV, EPSV, EPRT and PWD text formats. Tests on the Control fixture
 * queue the server's bytes on one end of a socket pair, run a client call on the other, and then
 * compare the result with the bytes the client wrote. Parser tests need no connection and run
 * tables of replies directly. The Eprt test uses a real IPv6 loopback connection, because the
 * command carries the connection's own address. The option settings and the listening socket msock
 * outlive a single test, so tests that change them put them back.
 */
#include "ftp/ftp_basic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/options.h"
#include "base/test_support.h"
#include "ftp/ftp_opie.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "net/connect.h"
#include "net/test_peer.h"

namespace {

// A control connection whose server side is scripted: replies are queued before the call, and
// what the client sent is read back afterwards.
class Control : public ::testing::Test {
 protected:
  socket_pair peer;
  rbuf rb;
  LogCapture log_capture;

  // The 5-second limit caps how long ftp_response goes on collecting continuation lines. The
  // reader is bound to the near end, so the far end plays the server.
  void SetUp() override {
    opt.timeout = 5;
    opt.serverresponse = 0;
    rbuf_initialize(rb, peer.near_end.get());
  }
  void TearDown() override { opt.serverresponse = 0; }
  void server_says(const std::string& text) { ASSERT_TRUE(peer.send_all(text)); }
  // Shuts down just the sending half: the client sees end of stream, while its own writes still
  // succeed and can be read back.
  void server_closes() { ::shutdown(peer.far_end.get(), SHUT_WR); }
  // Everything the client has written so far.
  std::string client_sent() {
    std::string out;
    char buf[4096];
    for (;;) {
      // Does not wait: a client call has finished writing by the time it returns, so an empty
      // socket means everything was collected. Reading also drains it, so the next call reports
      // new bytes alone.
      ssize_t n = ::recv(peer.far_end.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  std::string log() { return log_capture.text(); }
};

// A line ends the reply when it has three digits followed by a space. "220" alone is too short, "
// 220" starts with a space, "220x" has the wrong fourth character and "22 short" lacks a third
// digit. The code itself is not compared with that of the first line, so "230 x" closes a reply
// opened by "220-".
TEST_F(Control, ReplyReaderReturnsTheFinalLine) {
  struct Case {
    const char* sent;
    const char* line;
  } cases[] = {
      {"220-Welcome\r\n220-Please behave\r\n220 Ready\r\n", "220 Ready"},
      {"220\r\n220 Ready\n", "220 Ready"},
      {"220-Hello\r\n230 x\r\n", "230 x"},
      {"220 lf only\n", "220 lf only"},
      {"220-a\r\n 220 not final\r\n220x no\r\n22 short\r\n221 final\r\n", "221 final"},
  };
  for (const auto& c : cases) {
    server_says(c.sent);
    std::string line;
    EXPECT_EQ(ftp_response(rb, line), FTPOKAY) << c.sent;
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(ftp_last_respline, c.line);
  }
}

// Lines are logged before the final-line check, so continuation lines appear in the trace too,
// with their CR removed.
TEST_F(Control, ReplyReaderTracesEveryLineWithServerResponse) {
  opt.serverresponse = 1;
  server_says("220-Welcome\r\n220-Please behave\r\n220 Ready\r\n");
  std::string line;
  ASSERT_EQ(ftp_response(rb, line), FTPOKAY);
  EXPECT_EQ(log(), "220-Welcome\n220-Please behave\n220 Ready\n");
}

// The line is 4 + 296 = 300 characters: the caller gets all of them, while ftp_last_respline keeps
// the first 127.
TEST_F(Control, LongFinalLineIsWholeButRememberedShort) {
  std::string text = "200 " + std::string(296, 'x');
  server_says(text + "\r\n");
  std::string line;
  ASSERT_EQ(ftp_response(rb, line), FTPOKAY);
  EXPECT_EQ(line, text);
  EXPECT_EQ(ftp_last_respline, text.substr(0, 127));
}

// The last text would qualify as a final line, but the stream ends before its line end, so it must
// not be accepted as a complete reply.
TEST_F(Control, BrokenRepliesAreReadFailures) {
  std::string line;
  server_says("220-half a reply\r\n220 no line end");
  server_closes();
  EXPECT_EQ(ftp_response(rb, line), FTPREADFAIL);
}

// The line opens with "220 " and would be final, but it runs past the line limit before any line
// end arrives. The size check afterwards shows that reading stopped at the limit.
TEST_F(Control, OverlongLineIsAReadFailureNotUnboundedMemory) {
  peer_writer writer(peer.far_end.get(), "220 " + std::string(FTP_REPLY_LINE_LIMIT + 10, 'x'),
                     true);
  std::string line;
  EXPECT_EQ(ftp_response(rb, line), FTPREADFAIL);
  EXPECT_LE(line.size(), FTP_REPLY_LINE_LIMIT);
  peer.near_end.reset();  // let the writer finish
}

TEST_F(Control, EndlessContinuationLinesEndTheReply) {
  // Each line adds 206 bytes, line end included, and each stays below the line limit, so the limit
  // on the whole reply is what must trip. Going 4096 bytes beyond it ensures that this happens
  // before the closing "220 " line is read.
  std::string lines;
  while (lines.size() <= FTP_REPLY_LIMIT + 4096) lines += "220-" + std::string(200, 'y') + "\r\n";
  peer_writer writer(peer.far_end.get(), lines + "220 never reached\r\n", true);
  std::string line;
  EXPECT_EQ(ftp_response(rb, line), FTPREADFAIL);
  peer.near_end.reset();
}

// The scan starts after the reply code and skips to the first digit, so neither parentheses nor
// wording matter. Values are kept in one byte: 300 becomes 300 - 256 = 44, and an empty field
// reads as 0. With five numbers, the fifth is followed by ")" where a comma is required, which
// gives FTPPASVBAD.
TEST(PasvReply, ParsesSixNumbers) {
  struct Case {
    const char* line;
    xfer_status result;
    std::array<unsigned char, 6> addr;
  } cases[] = {
      {"227 Entering Passive Mode (192,168,1,2,4,1)", FTPOKAY, {192, 168, 1, 2, 4, 1}},
      {"227 =10,0,0,1,0,21", FTPOKAY, {10, 0, 0, 1, 0, 21}},
      {"227 (1,2,3,4,300,5) trailing", FTPOKAY, {1, 2, 3, 4, 44, 5}},
      {"227 (1,2,,4,5,6)", FTPOKAY, {1, 2, 0, 4, 5, 6}},
      {"227 (1,2,3,4,5)", FTPPASVBAD, {}},
      {"227 (1,2,3;4,5,6)", FTPPASVBAD, {}},
      {"227 no numbers", FTPPASVBAD, {}},
  };
  for (const auto& c : cases) {
    std::array<unsigned char, 6> addr{};
    EXPECT_EQ(ftp_parse_pasv(c.line, addr), c.result) << c.line;
    // The parser stores each number as it goes, so a rejected reply can leave the array partly
    // filled; it is compared on success alone.
    if (c.result == FTPOKAY) {
      EXPECT_EQ(addr, c.addr) << c.line;
    }
  }
}

// The reply class is tested before parsing, so a 500 gives FTPNOPASV rather than FTPPASVBAD. The
// port is high byte times 256 plus low byte: 4 * 256 + 1 = 1025.
TEST_F(Control, PasvClassifiesTheReply) {
  std::array<unsigned char, 6> addr{};
  server_says("500 no passive\r\n");
  EXPECT_EQ(ftp_pasv(rb, addr), FTPNOPASV);
  server_says("227 Entering Passive Mode (127,0,0,1,4,1)\r\n");
  EXPECT_EQ(ftp_pasv(rb, addr), FTPOKAY);
  EXPECT_EQ(addr[4] * 256 + addr[5], 1025);
  EXPECT_EQ(client_sent(), "PASV\r\nPASV\r\n");
}

// Covers the limits of the port, 1 to 65535, and the shape around it. Digits stop being read as
// soon as the value passes 65535, so the twenty-digit number cannot overflow. A malformed group
// does not end the search: "(note)" is passed over and the next "(" is tried.
TEST(EpsvReply, TakesOnlyThePort) {
  struct Case {
    const char* line;
    xfer_status result;
    unsigned short port;
  } cases[] = {
      {"229 Entering Extended Passive Mode (|||6446|)", FTPOKAY, 6446},
      {"229 (!!!1!)", FTPOKAY, 1},
      {"229 (~~~65535~)", FTPOKAY, 65535},
      {"229 ok (|||21|) trailing text", FTPOKAY, 21},
      {"229 see (note) then (|||2121|)", FTPOKAY, 2121},  // the first well-formed group
      {"229 (|||6446|", FTPPASVBAD, 0},                   // no closing parenthesis
      {"229 (|||6446)", FTPPASVBAD, 0},                   // no closing delimiter
      {"229 (||6446|)", FTPPASVBAD, 0},                   // two delimiters
      {"229 (|2|::1|6446|)", FTPPASVBAD, 0},              // an address where none belongs
      {"229 (|||6446!)", FTPPASVBAD, 0},                  // delimiters that differ
      {"229 (1116441)", FTPPASVBAD, 0},                   // a digit cannot delimit
      {"229 (   6446 )", FTPPASVBAD, 0},                  // nor can a space
      {"229 (|||0|)", FTPPASVBAD, 0},
      {"229 (|||65536|)", FTPPASVBAD, 0},
      {"229 (|||99999999999999999999|)", FTPPASVBAD, 0},
      {"229 (||||)", FTPPASVBAD, 0},
      {"229 (|||-1|)", FTPPASVBAD, 0},
      {"229 Entering Extended Passive Mode", FTPPASVBAD, 0},
      {"229 (|||", FTPPASVBAD, 0},
      {"229 (", FTPPASVBAD, 0},
      {"229", FTPPASVBAD, 0},
  };
  for (const auto& c : cases) {
    unsigned short port = 0;
    EXPECT_EQ(ftp_parse_epsv(c.line, port), c.result) << c.line;
    if (c.result == FTPOKAY) {
      EXPECT_EQ(port, c.port) << c.line;
    }
  }
}

// Separates a server that refuses EPSV (FTPNOPASV) from one that accepts it with an unusable reply
// (FTPPASVBAD). In "(5000)" the first character after the parenthesis is a digit, which cannot be
// a delimiter.
TEST_F(Control, EpsvClassifiesTheReply) {
  unsigned short port = 0;
  server_says("500 EPSV not understood\r\n");
  EXPECT_EQ(ftp_epsv(rb, port), FTPNOPASV);
  server_says("229 Entering Extended Passive Mode (|||5000|)\r\n");
  EXPECT_EQ(ftp_epsv(rb, port), FTPOKAY);
  EXPECT_EQ(port, 5000);
  server_says("229 Entering Extended Passive Mode (5000)\r\n");
  EXPECT_EQ(ftp_epsv(rb, port), FTPPASVBAD);
  EXPECT_EQ(client_sent(), "EPSV\r\nEPSV\r\nEPSV\r\n");
}

TEST(EprtArgument, NamesTheFamilyTheAddressAndThePort) {
  struct Case {
    int family;
    const char* address;
    unsigned short port;
    const char* argument;
  } cases[] = {
      {AF_INET6, "::1", 6275, "|2|::1|6275|"},
      {AF_INET6, "2001:db8::10:1", 1, "|2|2001:db8::10:1|1|"},
      {AF_INET6, "::ffff:10.0.0.1", 65535, "|2|::ffff:10.0.0.1|65535|"},
      {AF_INET, "132.235.1.2", 6275, "|1|132.235.1.2|6275|"},
  };
  for (const auto& c : cases) {
    net_address a;
    a.family = c.family;
    ASSERT_EQ(inet_pton(c.family, c.address, a.bytes.data()), 1) << c.address;
    EXPECT_EQ(ftp_eprt_argument(a, c.port), c.argument);
  }
}

// A control connection without an IP address of its own has nothing to offer: no EPRT is sent
// and no socket is left listening.
TEST_F(Control, EprtWithoutALocalAddressSendsNothing) {
  EXPECT_EQ(ftp_eprt(rb), HOSTFAIL);
  EXPECT_EQ(client_sent(), "");
  // The address lookup comes before bindport in ftp_eprt, so its failure leaves msock untouched.
  EXPECT_FALSE(msock);
}

// Over a real IPv6 control connection: EPRT offers a listening socket on the connection's own
// address, and the reply decides the result.
TEST(Eprt, OffersTheControlConnectionsOwnAddress) {
  // This test does not use the Control fixture, so it sets the time-out itself.
  opt.timeout = 5;
  unique_fd listener(::socket(AF_INET6, SOCK_STREAM, 0));
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof sin6;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sin6), sizeof sin6), 0)
      << "the tests need the IPv6 loopback address ::1";
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // The bind asked for port 0, which lets the system pick a free one; the chosen port is read back
  // here for the client to connect to.
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sin6), &len), 0);
  net_address server;
  server.family = AF_INET6;
  std::memcpy(server.bytes.data(), &sin6.sin6_addr, 16);
  unique_fd client;
  ASSERT_EQ(connect_address(client, server, ntohs(sin6.sin6_port)), NOERR);
  unique_fd far(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(far);
  rbuf rb;
  rbuf_initialize(rb, client.get());

  // The port the listening socket was given.
  auto listening_port = [] {
    sockaddr_in6 m{};
    socklen_t n = sizeof m;
    ::getsockname(msock.get(), reinterpret_cast<sockaddr*>(&m), &n);
    return std::to_string(ntohs(m.sin6_port));
  };
  // Both replies are queued in advance, so each ftp_eprt call finds its answer waiting and the
  // test needs no server thread.
  ASSERT_EQ(::send(far.get(), "200 ok\r\n500 no\r\n", 17, MSG_NOSIGNAL), 17);
  ASSERT_EQ(ftp_eprt(rb), FTPOKAY);
  ASSERT_TRUE(msock);
  EXPECT_EQ(local_address(msock.get()), server);
  // The port has to be read before the next ftp_eprt, which calls bindport again and may leave
  // msock on a different port.
  std::string expected = "EPRT |2|::1|" + listening_port() + "|\r\n";
  EXPECT_EQ(ftp_eprt(rb), FTPPORTFAIL);
  // Reading the port after the refusal relies on msock staying open whatever the reply was.
  expected += "EPRT |2|::1|" + listening_port() + "|\r\n";
  std::string sent;
  char buf[256];
  // A stream may deliver the two commands in pieces, so reading goes on until the expected length
  // is reached.
  while (sent.size() < expected.size()) {
    ssize_t n = ::recv(far.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    sent.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(sent, expected);
  unique_fd none;
  // ftp_eprt does not close the listening socket, so the test releases it;
  // EprtWithoutALocalAddressSendsNothing expects to find msock empty.
  closeport(none);
}

// Each command has one accepted first digit: 2 for TYPE and CWD, 3 for REST, 1 for RETR and LIST.
// CWD, RETR and LIST turn a 5 into FTPNOSUCH and other digits into FTPREADFAIL, even though the
// reply was read correctly. TYPE and REST have a single failure code for both. The large REST
// offset does not fit in 32 bits.
TEST_F(Control, CommandsAreClassifiedByTheirReplyClass) {
  struct Case {
    xfer_status (*call)(rbuf&);
    const char* reply;
    xfer_status result;
    const char* sent;
  } cases[] = {
      {[](rbuf& r) { return ftp_type(r, 'I'); }, "200 ok", FTPOKAY, "TYPE I\r\n"},
      {[](rbuf& r) { return ftp_type(r, 'X'); }, "504 no", FTPBADTYPE, "TYPE X\r\n"},
      {[](rbuf& r) { return ftp_type(r, 'I'); }, "350 odd", FTPBADTYPE, "TYPE I\r\n"},
      {[](rbuf& r) { return ftp_cwd(r, "pub/a b"); }, "250 ok", FTPOKAY, "CWD pub/a b\r\n"},
      {[](rbuf& r) { return ftp_cwd(r, "x"); }, "550 no", FTPNOSUCH, "CWD x\r\n"},
      {[](rbuf& r) { return ftp_cwd(r, "x"); }, "150 odd", FTPREADFAIL, "CWD x\r\n"},
      {[](rbuf& r) { return ftp_rest(r, 12345678901LL); }, "350 ok", FTPOKAY,
       "REST 12345678901\r\n"},
      {[](rbuf& r) { return ftp_rest(r, 5); }, "502 no", FTPRESTFAIL, "REST 5\r\n"},
      {[](rbuf& r) { return ftp_rest(r, 5); }, "200 odd", FTPRESTFAIL, "REST 5\r\n"},
      {[](rbuf& r) { return ftp_retr(r, "f"); }, "150 ok", FTPOKAY, "RETR f\r\n"},
      {[](rbuf& r) { return ftp_retr(r, "f"); }, "550 no", FTPNOSUCH, "RETR f\r\n"},
      {[](rbuf& r) { return ftp_retr(r, "f"); }, "226 done", FTPREADFAIL, "RETR f\r\n"},
      {[](rbuf& r) { return ftp_list(r); }, "150 ok", FTPOKAY, "LIST\r\n"},
      {[](rbuf& r) { return ftp_list(r, "-a"); }, "550 no", FTPNOSUCH, "LIST -a\r\n"},
  };
  for (const auto& c : cases) {
    server_says(std::string(c.reply) + "\r\n");
    EXPECT_EQ(c.call(rb), c.result) << c.sent << c.reply;
    EXPECT_EQ(client_sent(), c.sent);
  }
}

TEST_F(Control, ArgumentWithALineBreakIsNeverSent) {
  for (const char* name : {"a\r\nDELE x", "a\nb", "a\rb"}) {
    EXPECT_EQ(ftp_retr(rb, name), SENDFAIL) << name;
    EXPECT_EQ(ftp_cwd(rb, name), SENDFAIL) << name;
  }
  // The explicit length keeps the NUL inside the string; built from the literal alone, the name
  // would end at "a" and pass as valid.
  EXPECT_EQ(ftp_retr(rb, std::string("a\0b", 3)), SENDFAIL);
  EXPECT_EQ(client_sent(), "");
}

// A challenge counts when the final 331 line starts with the exact lower-case prefix. "S/KEY" and
// a challenge on a "331-" continuation line therefore get the plain password. After the prefix the
// count must be followed by a space, so "97x" is refused, and 9999 is the largest count answered.
// Refused challenges end the login before PASS is sent, and a greeting outside class 2 ends it
// before USER.
TEST_F(Control, LoginDialogues) {
  const std::string skey97 = calculate_skey_response(97, "ab12345", "pw");
  struct Case {
    const char* replies;
    xfer_status result;
    std::string sent;
  } cases[] = {
      {"220 hi\r\n331 pass\r\n230 in\r\n", FTPOKAY, "USER u\r\nPASS pw\r\n"},
      {"220 hi\r\n230 no password needed\r\n", FTPOKAY, "USER u\r\n"},
      {"220-multi\r\n220 hi\r\n331 pass\r\n530 bad\r\n", FTPLOGINBAD, "USER u\r\nPASS pw\r\n"},
      {"220 hi\r\n530 go away\r\n", FTPLOGINREFUSED, "USER u\r\n"},
      {"220 hi\r\n120 later\r\n", FTPLOGINREFUSED, "USER u\r\n"},
      {"421 busy\r\n", FTPSERVERFAIL, ""},
      {"120 wait\r\n", FTPSERVERFAIL, ""},
      {"220 hi\r\n331 s/key 97 ab12345\r\n230 in\r\n", FTPOKAY,
       "USER u\r\nPASS " + skey97 + "\r\n"},
      {"220 hi\r\n331 opiekey 97 ab12345\r\n230 in\r\n", FTPOKAY,
       "USER u\r\nPASS " + skey97 + "\r\n"},
      {"220 hi\r\n331 s/key 97x ab12345\r\n", FTPLOGINREFUSED, "USER u\r\n"},
      {"220 hi\r\n331 s/key 9999 ab12345\r\n230 in\r\n", FTPOKAY,
       "USER u\r\nPASS " + calculate_skey_response(9999, "ab12345", "pw") + "\r\n"},
      {"220 hi\r\n331 s/key 10000 ab12345\r\n", FTPLOGINREFUSED, "USER u\r\n"},
      {"220 hi\r\n331 S/KEY 97 ab12345\r\n230 in\r\n", FTPOKAY, "USER u\r\nPASS pw\r\n"},
      {"220 hi\r\n331-s/key 97 ab12345\r\n331 send it\r\n230 in\r\n", FTPOKAY,
       "USER u\r\nPASS pw\r\n"},
  };
  for (const auto& c : cases) {
    server_says(c.replies);
    EXPECT_EQ(ftp_login(rb, "u", "pw"), c.result) << c.replies;
    EXPECT_EQ(client_sent(), c.sent) << c.replies;
    rbuf_discard(rb);
  }
}

// USER can still be written, because the server closed just its sending side; the failure comes
// from reading the reply to it.
TEST_F(Control, LoginWithClosedConnectionIsAReadFailure) {
  server_says("220 hi\r\n");
  server_closes();
  EXPECT_EQ(ftp_login(rb, "u", "pw"), FTPREADFAIL);
}

TEST_F(Control, TraceMasksThePassword) {
  const std::string response = calculate_skey_response(5, "seed", "s3cret");
  // The two settings take different logging paths, and each has its own masking branch. Within a
  // pass, the first login sends a computed one-time response and the second the password itself,
  // so both kinds of PASS argument are checked.
  for (int serverresponse : {1, 0}) {
    opt.serverresponse = serverresponse;
    opt.debug = 1;
    server_says("220 hi\r\n331 s/key 5 seed\r\n230 in\r\n");
    EXPECT_EQ(ftp_login(rb, "anonymous", "s3cret"), FTPOKAY);
    server_says("220 hi\r\n331 pass\r\n230 in\r\n");
    EXPECT_EQ(ftp_login(rb, "anonymous", "s3cret"), FTPOKAY);
    // TearDown does not restore this setting, so it is cleared here before the checks.
    opt.debug = 0;
    std::string text = log();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find(response), std::string::npos) << text;
    // The traced command still has its own CR LF, and the log format adds another line feed.
    EXPECT_NE(text.find("--> USER anonymous\r\n\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find(serverresponse ? "\n--> PASS Bknaon Bwrdg!\n" : "\n\n--> PASS Bknaon Bwrdg!\n"),
        std::string::npos)
        << text;
    client_sent();
  }
}

}  // namespace

// A doubled quote stands for one quote character, and a single one ends the name. The result must
// start with "/" and be fit for a command line. The reply code is checked first, so a 550 is
// rejected even though it quotes a valid path.
TEST(FtpParsePwd, TakesTheQuotedAbsoluteDirectory) {
  struct {
    const char* reply;
    std::optional<std::string> dir;
  } cases[] = {
      {"257 \"/\" is the current directory", "/"},
      {"257 \"/home/carol\" is current", "/home/carol"},
      {"257 \"/with \"\"quotes\"\" in\" ok", "/with \"quotes\" in"},
      {"257 \"/a b\"", "/a b"},
      {"257 \"relative\" is not a path to build on", std::nullopt},
      {"257 \"\"", std::nullopt},
      {"257 \"/unterminated", std::nullopt},
      {"257 no quotes", std::nullopt},
      {"550 \"/\" refused", std::nullopt},
      {"257 \"/a\rb\"", std::nullopt},  // would split the CWD command line
  };
  for (const auto& c : cases) EXPECT_EQ(ftp_parse_pwd(c.reply), c.dir) << c.reply;
}
