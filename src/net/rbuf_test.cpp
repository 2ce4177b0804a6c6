/*
 * Tests header and reply reading over a real socket pair, then the pure functions that parse a
 * header's name, number and blanks. The socket tests write at the far end and read through an rbuf
 * bound to the near end. Closing the far end gives the reader an end of stream, while leaving it
 * open and silent leads to a time-out. Amounts too large for a socket buffer come from a
 * peer_writer thread, which the test must release before it is joined.
 */
#include "net/rbuf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/options.h"
#include "net/headers.h"
#include "net/test_peer.h"

namespace {

// Gives each test a fresh pair and buffer. defaults() runs first so that options changed by an
// earlier test do not carry over, and the 5 second timeout bounds a read that would otherwise
// wait. The buffer only borrows the descriptor; the pair closes it.
class HeaderReading : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults();
    opt.timeout = 5;
    rbuf_initialize(rb, pair.near_end.get());
  }
  // Reads lines until the empty line or a non-OK result; the last result in `last`.
  std::vector<std::string> read_block(header_result& last, int flags = 0) {
    std::vector<std::string> lines;
    std::string line;
    while ((last = header_get(rb, line, flags)) == HEADER_OK && !line.empty())
      lines.push_back(line);
    // The text read before a failure is kept as the last entry, even when it is empty, so callers
    // must not count it as a whole header.
    if (last != HEADER_OK) lines.push_back(line);
    return lines;
  }
  // Takes only what is already buffered, as rbuf_flush does not read the socket. This shows what
  // header reading left for the body.
  std::string rest_of_stream() {
    std::string rest;
    char block[100];
    int n;
    while ((n = rbuf_flush(rb, block, sizeof block)) > 0) rest.append(block, n);
    return rest;
  }
  socket_pair pair;
  rbuf rb;
};

TEST_F(HeaderReading, SplitsLinesJoinsContinuationsAndKeepsTheBodyBuffered) {
  // The second header starts just before the end of the first 4096-byte refill, so it is put
  // together from two reads.
  std::string filler = "X-Filler: " + std::string(4090 - 12, 'f');
  std::string long_value(1000, 'v');
  ASSERT_TRUE(pair.send_all("HTTP/1.0 200 OK\r\n" + filler + "\r\n" +
                            "Content-Length: 12\r\n"
                            "X-Long: " +
                            long_value +
                            "\n"
                            "X-Folded: one\r\n\ttwo\r\n"
                            "\r\n"
                            "body bytes\r\n"));
  pair.far_end.reset();
  std::string line;
  ASSERT_EQ(header_get(rb, line, HEADER_NO_CONTINUATION), HEADER_OK);
  EXPECT_EQ(line, "HTTP/1.0 200 OK");
  header_result last;
  std::vector<std::string> lines = read_block(last);
  EXPECT_EQ(last, HEADER_OK);
  EXPECT_EQ(lines, (std::vector<std::string>{filler, "Content-Length: 12", "X-Long: " + long_value,
                                             "X-Folded: one\r\n\ttwo"}));
  EXPECT_EQ(rest_of_stream(), "body bytes\r\n");
}

// With flags 0 the tab would join the second line to the first, as X-Folded shows above.
TEST_F(HeaderReading, NoContinuationFlagKeepsPhysicalLinesApart) {
  ASSERT_TRUE(pair.send_all("A: one\n\ttwo\n\n"));
  header_result last;
  EXPECT_EQ(read_block(last, HEADER_NO_CONTINUATION),
            (std::vector<std::string>{"A: one", "\ttwo"}));
  EXPECT_EQ(last, HEADER_OK);
}

TEST_F(HeaderReading, EndOfStreamResults) {
  struct Case {
    const char* sent;
    header_result result;
    const char* line;
  } cases[] = {
      {"", HEADER_EOF, ""},
      {"Server: x\r\n", HEADER_EOF, "Server: x\r"},  // the look-ahead meets the end
      {"Server: x", HEADER_EOF, "Server: x"},
      {"\r\n", HEADER_OK, ""},
  };
  // Each case closes its peer, so it needs its own pair and buffer instead of the fixture's.
  for (const auto& c : cases) {
    socket_pair p;
    rbuf r;
    rbuf_initialize(r, p.near_end.get());
    ASSERT_TRUE(p.send_all(c.sent));
    p.far_end.reset();
    // Old text in the line must be gone even when nothing was read, as in the first case.
    std::string line = "stale";
    EXPECT_EQ(header_get(r, line, 0), c.result) << c.sent;
    EXPECT_EQ(line, c.line) << c.sent;
  }
}

TEST_F(HeaderReading, OverlongLineIsAReadErrorNotUnboundedMemory) {
  peer_writer writer(pair.far_end.get(), "X: " + std::string(HEADER_LINE_LIMIT + 10, 'a'), false);
  std::string line;
  errno = 0;
  EXPECT_EQ(header_get(rb, line, 0), HEADER_ERROR);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_LE(line.size(), HEADER_LINE_LIMIT);
  // Closing the reading end makes a blocked send fail. It must happen before the writer's
  // destructor joins the thread, or the join could wait for the send time-out; the fixture's pair
  // is destroyed only later.
  pair.near_end.reset();
}

TEST_F(HeaderReading, OverlongHeaderBlockIsAReadError) {
  std::string lines;
  std::string one = "X-Many: " + std::string(1000, 'm') + "\r\n";
  while (lines.size() <= HEADER_BLOCK_LIMIT) lines += one;
  // Each line is 1010 bytes, shorter than the 4088-byte filler header accepted above, so it is the
  // sum of the lines that ends the reading.
  peer_writer writer(pair.far_end.get(), lines + "\r\n", true);
  header_result last;
  std::vector<std::string> got = read_block(last);
  EXPECT_EQ(last, HEADER_ERROR);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_LT(got.size() - 1, lines.size() / one.size());  // the last entry is the cut line
  pair.near_end.reset();
}

TEST_F(HeaderReading, SilentPeerTimesOut) {
  opt.timeout = 1;
  // The peer stays open after a header without a line end, so the second call has to wait for more
  // instead of meeting the end of the stream.
  ASSERT_TRUE(pair.send_all("HTTP/1.0 200 OK\r\nServer:"));
  std::string line;
  ASSERT_EQ(header_get(rb, line, HEADER_NO_CONTINUATION), HEADER_OK);
  errno = 0;
  EXPECT_EQ(header_get(rb, line, 0), HEADER_ERROR);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(line, "Server:");
}

TEST_F(HeaderReading, PeekDoesNotConsumeAndFlushHonoursItsLimit) {
  ASSERT_TRUE(pair.send_all("abcdef"));
  pair.far_end.reset();
  char c = 0;
  ASSERT_EQ(rbuf_peek(rb, &c), 1);
  EXPECT_EQ(c, 'a');
  ASSERT_EQ(rbuf_getc(rb, &c), 1);
  EXPECT_EQ(c, 'a');
  char out[8] = {};
  EXPECT_EQ(rbuf_flush(rb, out, 2), 2);
  EXPECT_EQ(std::string(out, 2), "bc");
  EXPECT_EQ(rbuf_flush(rb, nullptr, 100), 3);  // dropped
  // An emptied buffer yields 0 without a read. The rbuf_getc and rbuf_peek that follow do ask the
  // socket, and their 0 means the end of the stream.
  EXPECT_EQ(rbuf_flush(rb, out, 100), 0);
  EXPECT_EQ(rbuf_getc(rb, &c), 0);
  EXPECT_EQ(rbuf_peek(rb, &c), 0);
}

TEST_F(HeaderReading, LineReaderForRepliesBoundsLinesAndKeepsCarriageReturns) {
  ASSERT_TRUE(pair.send_all("220 ready\r\n230-a\n" + std::string(50, 'z') + "\n"));
  pair.far_end.reset();
  std::string line;
  EXPECT_EQ(rbuf_read_line(rb, line), 1);
  EXPECT_EQ(line, "220 ready\r");
  EXPECT_EQ(rbuf_read_line(rb, line), 1);
  EXPECT_EQ(line, "230-a");
  errno = 0;
  // The third line has 50 characters against a limit of 20, so it fails although its line end was
  // sent.
  EXPECT_EQ(rbuf_read_line(rb, line, 20), -1);
  EXPECT_EQ(errno, EMSGSIZE);
}

TEST(HeaderProcess, MatchesNameBeforeColonOnly) {
  struct Case {
    const char* header;
    const char* name;
    int result;
    const char* value;
  } cases[] = {
      {"Content-Length: 42", "content-length", 1, "42"},
      {"CONTENT-LENGTH:\t \r42", "Content-Length", 1, "42"},
      {"Content-Length : 42", "Content-Length", 0, nullptr},
      {"Content-Lengthy: 42", "Content-Length", 0, nullptr},
      {"Content-Len", "Content-Length", 0, nullptr},
      {"Location:", "Location", 1, ""},
  };
  for (const auto& c : cases) {
    std::string seen;
    // Recorded apart from the value: "Location:" passes an empty value, which would look the same
    // as no call at all.
    bool called = false;
    int res = header_process(c.header, c.name, [&](std::string_view v) {
      called = true;
      return header_strdup(v, &seen);
    });
    EXPECT_EQ(res, c.result) << c.header;
    EXPECT_EQ(called, c.value != nullptr) << c.header;
    if (c.value) {
      EXPECT_EQ(seen, c.value) << c.header;
    }
  }
}

TEST(HeaderExtractNumber, AcceptsPlainDigitsOnly) {
  struct Case {
    const char* value;
    int result;
    long long number;
  } cases[] = {
      {"0", 1, 0},
      {"", 1, 0},
      {"1073741824", 1, 1073741824LL},
      {"9223372036854775807", 1, 9223372036854775807LL},
      {"9223372036854775808", 0, -1},  // does not fit
      {"99999999999999999999", 0, -1},
      {"12 ", 0, -1},
      {"-1", 0, -1},
      {"+1", 0, -1},
      {"1x", 0, -1},
  };
  for (const auto& c : cases) {
    // Starts at -1 so that a rejected value shows that the number was left untouched; an empty
    // value is accepted and sets 0.
    long long n = -1;
    EXPECT_EQ(header_extract_number(c.value, &n), c.result) << c.value;
    EXPECT_EQ(n, c.number) << c.value;
  }
}

TEST(SkipLws, CountsBlanksTabsAndLineEnds) {
  // The count is the index of the first other character: four blanks before the x, with the one
  // after it not counted.
  EXPECT_EQ(skip_lws(" \t\r\nx "), 4u);
  EXPECT_EQ(skip_lws("x"), 0u);
  EXPECT_EQ(skip_lws("   "), 3u);
}

}  // namespace
