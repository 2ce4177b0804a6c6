#include "transfer/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/test_support.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "net/connect.h"
#include "net/rbuf.h"
#include "net/test_peer.h"

namespace {

using file_ptr = std::unique_ptr<FILE, int (*)(FILE*)>;

file_ptr temp_file() { return file_ptr(std::tmpfile(), &std::fclose); }

std::string contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// Captures the log in a temporary file.
class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults();
    opt.verbose = 1;
    opt.timeout = 5;
    log_capture.emplace();
  }
  void TearDown() override { log_capture.reset(); }
  std::string logged() { return log_capture->text(); }
  void use_style(int dotbytes, int dotsinline, int dotspacing) {
    opt.dotbytes = dotbytes;
    opt.dotsinline = dotsinline;
    opt.dotspacing = dotspacing;
  }
  std::optional<LogCapture> log_capture;
};

// `count` marks in groups of `spacing`, each group led by a blank.
std::string marks(int count, int spacing, char mark = '.') {
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i % spacing == 0) s += ' ';
    s += mark;
  }
  return s;
}

TEST_F(Progress, EveryStyleDrawsRowsLabelsAndPercentages) {
  struct Style {
    const char* name;
    int dotbytes, dotsinline, dotspacing;
    const char* second_label;
    int fill_blanks;  // after the one dot of the second row
  } styles[] = {
      {"default", 1024, 50, 10, "\n   50K ->", 53}, {"binary", 8192, 48, 16, "\n  384K ->", 49},
      {"mega", 65536, 48, 8, "\n 3072K ->", 52},    {"giga", 1 << 20, 32, 8, "\n32768K ->", 34},
      {"micro", 128, 48, 8, "\n    6K ->", 52},
  };
  for (const auto& s : styles) {
    log_capture.emplace();
    use_style(s.dotbytes, s.dotsinline, s.dotspacing);
    long long row = static_cast<long long>(s.dotbytes) * s.dotsinline;
    EXPECT_EQ(show_progress(0, 2 * row, PROGRESS_START), 0);
    EXPECT_EQ(show_progress(row + s.dotbytes + 1, 2 * row, PROGRESS_UPDATE), 1);
    EXPECT_EQ(show_progress(0, 2 * row, PROGRESS_FINISH), 0);
    EXPECT_EQ(logged(), "\n    0K ->" + marks(s.dotsinline, s.dotspacing) + " [ 50%]" +
                            s.second_label + " ." + std::string(s.fill_blanks, ' ') + " [ 51%]\n\n")
        << s.name;
  }
}

TEST_F(Progress, RestartShowsSkippedRowsAndCommas) {
  struct Case {
    long long restval;
    const char* text;
    int dotted;
  } cases[] = {
      {117 * 1024 + 192, "\n          [ skipping 100K ]\n  100K -> ,,,,,,,,,, ,,,,,,,", 1},
      {100 * 1024, "\n          [ skipping 100K ]\n  100K ->", 0},
      {5000, "\n    0K -> ,,,,", 1},
      {0, "\n    0K ->", 0},
  };
  for (const auto& c : cases) {
    log_capture.emplace();
    EXPECT_EQ(show_progress(c.restval, 0, PROGRESS_START), c.dotted) << c.restval;
    EXPECT_EQ(logged(), c.text) << c.restval;
  }
  // The 192 bytes left over from the first case's restart count towards the next dot.
  log_capture.emplace();
  show_progress(117 * 1024 + 192, 0, PROGRESS_START);
  EXPECT_EQ(show_progress(1024 - 192, 0, PROGRESS_UPDATE), 1);
  EXPECT_EQ(show_progress(1023, 0, PROGRESS_UPDATE), 0);
  EXPECT_EQ(logged().substr(logged().size() - 2), ",.");
}

TEST_F(Progress, SmallBlocksAccumulateIntoOneDot) {
  show_progress(0, 0, PROGRESS_START);
  EXPECT_EQ(show_progress(400, 0, PROGRESS_UPDATE), 0);
  EXPECT_EQ(show_progress(400, 0, PROGRESS_UPDATE), 0);
  EXPECT_EQ(show_progress(400, 0, PROGRESS_UPDATE), 1);
  show_progress(0, 0, PROGRESS_FINISH);
  EXPECT_EQ(logged(), "\n    0K -> .\n\n");  // no size known: no filling, no percentage
}

TEST_F(Progress, PercentageIsTruncated) {
  struct Case {
    long long bytes, expected;
    const char* text;
  } cases[] = {
      {0, 10, " [  0%]"},     {1, 3, " [ 33%]"},   {2, 3, " [ 66%]"},
      {999, 1000, " [ 99%]"}, {10, 10, " [100%]"}, {3LL << 40, 3LL << 40, " [100%]"},
  };
  for (const auto& c : cases) {
    log_capture.emplace();
    print_percentage(c.bytes, c.expected);
    EXPECT_EQ(logged(), c.text);
  }
}

// Two transfers on two threads, their steps interleaved, the board open on a log file: each
// thread's display is its own (row labels, counts, the commas of a restart), and each document's
// block, dots included, reaches the log whole and as it would alone.
TEST_F(Progress, TransfersOnTwoThreadsKeepTheirOwnDotsAndBlocks) {
  use_style(1024, 10, 5);
  struct step {
    int transfer;
    long long bytes;
    progress_mode mode;
  };
  const long long expected[] = {30000, 0};
  const std::vector<step> steps = {
      {0, 0, PROGRESS_START},    {1, 12000, PROGRESS_START}, {0, 3000, PROGRESS_UPDATE},
      {1, 700, PROGRESS_UPDATE}, {0, 9000, PROGRESS_UPDATE}, {1, 700, PROGRESS_UPDATE},
      {0, 500, PROGRESS_UPDATE}, {1, 9000, PROGRESS_UPDATE}, {0, 0, PROGRESS_FINISH},
      {1, 0, PROGRESS_FINISH},
  };
  auto play = [&](int transfer) {
    logprintf(LV_NOTQUIET, "document %d\n", transfer);
    for (const step& s : steps)
      if (s.transfer == transfer) show_progress(s.bytes, expected[transfer], s.mode);
  };
  // Each transfer alone, one after the other, on this thread.
  std::string alone[2];
  for (int t : {0, 1}) {
    log_capture.emplace();
    play(t);
    alone[t] = logged();
  }
  ASSERT_NE(alone[0], alone[1]);

  log_capture.emplace();
  progress_board_open();
  progress_board_counts(0, 2);
  {
    StepThread threads[2];
    for (int t : {0, 1})
      threads[t].run([t] {
        log_block_begin();
        logprintf(LV_NOTQUIET, "document %d\n", t);
      });
    for (const step& s : steps)
      threads[s.transfer].run([&] { show_progress(s.bytes, expected[s.transfer], s.mode); });
    threads[1].run(log_block_end);
    threads[0].run(log_block_end);
  }
  progress_board_close();
  EXPECT_EQ(logged(), alone[1] + alone[0]);  // nothing of the board in a file
}

TEST(Rate, ChoosesUnitByMagnitude) {
  struct Case {
    long long bytes;
    long msecs;
    const char* text;
  } cases[] = {
      {0, 0, "0.00 B/s"},           {1, 0, "1000.00 B/s"},  // no time counts as one millisecond
      {1023, 1000, "1023.00 B/s"},  {1024, 1000, "1.00 KB/s"},
      {2048, 1000, "2.00 KB/s"},    {1048575, 1000, "1024.00 KB/s"},
      {1048576, 1000, "1.00 MB/s"}, {1LL << 40, 1000, "1048576.00 MB/s"},
      {1536, 2000, "768.00 B/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(rate(c.bytes, c.msecs), c.text) << c.bytes;
}

// get_contents over a socket pair: the peer's bytes, the file, the count and the display.
class Transfer : public Progress {
 protected:
  file_ptr out = temp_file();
  socket_pair pair;
  long long length = -1;
};

TEST_F(Transfer, BufferedBytesComeFirstAndTheDisplayEndsAt100) {
  std::string body(3000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(pair.send_all("Header: x\r\n\r\n" + body));
  pair.far_end.reset();
  rbuf rb;
  rbuf_initialize(rb, pair.near_end.get());
  char c;
  for (int i = 0; i < 13; ++i) ASSERT_EQ(rbuf_getc(rb, &c), 1);  // the header lines
  ASSERT_GT(rb.avail, 0);
  EXPECT_EQ(get_contents(pair.near_end.get(), out.get(), &length, 0, 3000, &rb), 0);
  EXPECT_EQ(length, 3000);
  EXPECT_EQ(contents(out.get()), body);
  EXPECT_EQ(logged(), "\n    0K -> .." + std::string(52, ' ') + " [100%]\n\n");
}

TEST_F(Transfer, LargeBodyArrivesWholeAndRestartCountsTheOldBytes) {
  opt.verbose = 0;
  std::string body(5 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i ^ (i >> 9));
  {
    peer_writer writer(pair.far_end.get(), body, true);
    EXPECT_EQ(get_contents(pair.near_end.get(), out.get(), &length, 1000, 0, nullptr), 0);
  }
  EXPECT_EQ(length, 1000 + static_cast<long long>(body.size()));
  EXPECT_TRUE(contents(out.get()) == body);
  EXPECT_EQ(logged(), "");  // not verbose: no display
}

TEST_F(Transfer, SilentPeerEndsInTimeOutWithTheBytesSoFar) {
  opt.timeout = 1;
  ASSERT_TRUE(pair.send_all(std::string(1500, 'x')));
  errno = 0;
  EXPECT_EQ(get_contents(pair.near_end.get(), out.get(), &length, 0, 0, nullptr), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(length, 1500);
  EXPECT_EQ(contents(out.get()), std::string(1500, 'x'));
  EXPECT_EQ(logged(), "\n    0K -> .\n\n");
}

TEST_F(Transfer, FailedWriteStopsAtOnceAndKeepsTheCountOfWrittenBytes) {
  file_ptr full(std::fopen("/dev/full", "wb"), &std::fclose);
  ASSERT_TRUE(full);
  std::setvbuf(full.get(), nullptr, _IONBF, 0);
  ASSERT_TRUE(pair.send_all(std::string(4096, 'y')));
  pair.far_end.reset();
  EXPECT_EQ(get_contents(pair.near_end.get(), full.get(), &length, 7, 0, nullptr), -2);
  EXPECT_EQ(length, 7);
  EXPECT_EQ(logged(), "\n    0K ->");  // the display is left unfinished
}

// A block that fits the stream's buffer is taken by fwrite; the disk's refusal shows only at the
// flush after a drawn dot, and must end the copy as a write failure all the same.
TEST_F(Transfer, FailedFlushAfterADotIsAWriteFailure) {
  file_ptr full(std::fopen("/dev/full", "wb"), &std::fclose);
  ASSERT_TRUE(full);
  std::setvbuf(full.get(), nullptr, _IOFBF, 1 << 16);
  ASSERT_TRUE(pair.send_all(std::string(1500, 'y')));
  pair.far_end.reset();
  EXPECT_EQ(get_contents(pair.near_end.get(), full.get(), &length, 0, 0, nullptr), -2);
}

// On a connection that stays open the body ends at its announced length: the copy stops there
// without waiting for more, whether the end lies in the read buffer or in the socket, and the
// bytes after it (the next response) stay unread where they were.
TEST_F(Transfer, LimitEndsTheBodyAndLeavesWhatFollows) {
  opt.verbose = 0;
  opt.timeout = 5;  // the peer never closes: going past the limit would wait this long
  const std::string body(70000, 'b');
  const std::string next = "HTTP/1.1 200 OK\r\n";
  const struct {
    const char* what;
    long long limit;
    size_t skipped;  // bytes of the stream read as the head before the copy
  } cases[] = {
      {"the end in the read buffer", 1000, 0},
      {"the end in the socket", 70000, 0},
      {"nothing at all", 0, 0},
      {"after the head's bytes", 69990, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    socket_pair peer;
    file_ptr file = temp_file();
    std::string stream = body.substr(0, c.skipped + c.limit) + next;
    peer_writer writer(peer.far_end.get(), stream, false);
    rbuf rb;
    rbuf_initialize(rb, peer.near_end.get());
    char ch;
    for (size_t i = 0; i < c.skipped; ++i) ASSERT_EQ(rbuf_getc(rb, &ch), 1);
    long long got = -1;
    EXPECT_EQ(get_contents(peer.near_end.get(), file.get(), &got, 7, 0, &rb, "", c.limit), 0);
    EXPECT_EQ(got, 7 + c.limit);
    EXPECT_EQ(contents(file.get()), body.substr(0, c.limit));
    // What follows the body is still there, from the buffer first.
    std::string rest(next.size(), '\0');
    int have = rbuf_flush(rb, rest.data(), static_cast<int>(rest.size()));
    while (have < static_cast<int>(next.size())) {
      int n = iread(peer.near_end.get(), rest.data() + have, static_cast<int>(next.size()) - have);
      ASSERT_GT(n, 0);
      have += n;
    }
    EXPECT_EQ(rest, next);
    peer.far_end.reset();
  }
}

}  // namespace
