/*
 * Checks the log by reading back what it wrote: most tests point it at a temporary file through
 * log_use_stream and compare that file's whole content. The fixtures build on one another: the
 * base one supplies the sink, the next turns saving on, and the last moves into a throw-away
 * directory where "zubo-log" can be created. The log's state is global to the process, so a test
 * has to end with log_close before the next one starts. The last tests cover blocks, which belong
 * to a thread and therefore need several threads.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/options.h"
#include "log/log_capture.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults();
    sink_ = std::tmpfile();
    log_use_stream(sink_);
  }
  // log_close comes first because it flushes the stream it was given. It does not close the sink,
  // which the log does not own, so the fclose here is the single close, even after a move to
  // "zubo-log".
  void TearDown() override {
    log_close();
    std::fclose(sink_);
    defaults();
  }
  // Returns the sink's whole content from the start, not just what is new since the last call.
  // Reading up to end-of-file leaves the position at the end, so later messages are appended and a
  // test may call this repeatedly.
  std::string printed() {
    std::fflush(sink_);
    std::rewind(sink_);
    std::string out;
    int c;
    while ((c = std::fgetc(sink_)) != EOF) out += static_cast<char>(c);
    return out;
  }
  // One letter per level, so the printed string shows which levels passed and in what order. Both
  // logputs and the formatted path are exercised.
  void print_each_level() {
    logputs(LV_VERBOSE, "v");
    logputs(LV_NOTQUIET, "n");
    logputs(LV_TERSE, "t");
    logprintf(LV_ALWAYS, "%s", "a");
    debug_logprintf("%s", "d");
  }
  FILE* sink_ = nullptr;
};

TEST_F(LogTest, LevelsFollowVerbosity) {
  struct Case {
    int verbose, quiet, debug;
    const char* expected;
  } cases[] = {
      {1, 0, 0, "vna"},  // verbose: no terse messages
      {0, 0, 0, "nta"},  // non-verbose
      {0, 1, 0, "a"},    // quiet: only LV_ALWAYS
      {0, 1, 1, "ad"},   // debug output shows even in quiet mode
      {1, 0, 1, "vnad"},
  };
  for (const auto& c : cases) {
    opt.verbose = c.verbose;
    opt.quiet = c.quiet;
    opt.debug = c.debug;
    // Rewinding before truncating flushes pending text and puts the position back to 0; otherwise
    // the next case would write at the old offset and leave a gap of zero bytes in front.
    std::rewind(sink_);
    ASSERT_EQ(0, ftruncate(fileno(sink_), 0));
    print_each_level();
    EXPECT_EQ(printed(), c.expected) << c.verbose << c.quiet << c.debug;
  }
}

// The 40001 bytes exceed the 32768-byte formatting limit, which applies only while a copy is
// saved. Here the message is measured first and formatted into a string of its exact size.
TEST_F(LogTest, FormatsLongMessagesWholeWhenNotSaving) {
  opt.verbose = 1;
  std::string big(40000, 'z');
  logprintf(LV_NOTQUIET, "%s!", big.c_str());
  EXPECT_EQ(printed(), big + "!");
}

TEST(LogFile, InitWritesAndAppends) {
  defaults();
  opt.verbose = 1;
  char name[] = "/tmp/zubo-log-test-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  log_init(name, false);
  logputs(LV_NOTQUIET, "first\n");
  log_close();
  // The log_close before this is required: log_init returns at once while the log already owns an
  // open stream.
  log_init(name, true);
  logprintf(LV_NOTQUIET, "second %d\n", 2);
  log_close();
  FILE* f = std::fopen(name, "rb");
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::remove(name);
  EXPECT_EQ(std::string(buf, n), "first\nsecond 2\n");
  defaults();
}

// Saving as on a terminal: the log prints to a sink and keeps a copy of what it printed.
class SavedLogTest : public LogTest {
 protected:
  // The base set-up runs first, since it calls defaults() before the verbosity is set here. Saving
  // needs no undoing: log_close in TearDown switches it off and frees the copy.
  void SetUp() override {
    LogTest::SetUp();
    opt.verbose = 1;
    log_set_saving(true);
  }
};

TEST_F(SavedLogTest, CapacityDoublesFromThirtyTwoAndFormattedMessagesReserveTheirLimit) {
  // Each step prints, then the capacity and the saved text are read back.
  // A formatted step prints "fmt" through "%s"; the others print their text unchanged.
  struct step {
    bool formatted;
    std::string text;
    // The expected buffer size after the step, which is not the length of the saved text.
    size_t capacity;
  };
  const std::string ten(10, 'a');
  const step puts_first[] = {
      {false, ten, 32},                   // 11 bytes needed: at least 32
      {false, std::string(22, 'b'), 64},  // 33 bytes needed: doubled once
      {false, std::string(100, 'c'), 256},
      {true, "", 65536},  // 132 + 32768 bytes of room needed behind the text
  };
  // The second step needs 3 + 40000 + 1 = 40004 bytes, so 32768 doubles once to 65536.
  const step printf_first[] = {
      {true, "", 32768},  // the first formatted message: room for 32768 bytes
      {false, std::string(40000, 'd'), 65536},
  };
  for (const auto& steps : {std::vector<step>(std::begin(puts_first), std::end(puts_first)),
                            std::vector<step>(std::begin(printf_first), std::end(printf_first))}) {
    // log_close drops the saved buffer so that the second sequence starts from capacity 0. It also
    // unsets the stream and stops saving, hence the two calls after it.
    log_close();
    log_use_stream(sink_);
    log_set_saving(true);
    std::string expected;
    for (const step& st : steps) {
      if (st.formatted) {
        logprintf(LV_NOTQUIET, "%s", "fmt");
        expected += "fmt";
      } else {
        logputs(LV_NOTQUIET, st.text.c_str());
        expected += st.text;
      }
      EXPECT_EQ(log_saved_capacity(), st.capacity) << expected.size();
      EXPECT_EQ(log_saved_text(), expected);
    }
  }
}

// The level is checked before any room is reserved, so the capacity is still 0 after three dropped
// messages.
TEST_F(SavedLogTest, FilteredMessagesAreNeitherPrintedNorSaved) {
  logputs(LV_TERSE, "terse");
  logprintf(LV_TERSE, "%s", "terse");
  debug_logprintf("%s", "debug");
  EXPECT_EQ(log_saved_capacity(), 0u);
  logputs(LV_VERBOSE, "shown");
  EXPECT_EQ(log_saved_text(), std::string("shown"));
  EXPECT_EQ(printed(), "shown");
}

TEST_F(SavedLogTest, LongFormattedMessageIsCutWhileSaved) {
  std::string big(40000, 'z');
  logputs(LV_NOTQUIET, "<");
  logprintf(LV_NOTQUIET, "%s!", big.c_str());
  // The limit of 32768 includes the terminating null, which leaves 32767 characters; the "!" is
  // lost with the rest of the tail.
  const std::string cut = "<" + big.substr(0, 32767);
  EXPECT_EQ(printed(), cut);
  EXPECT_EQ(log_saved_text(), cut);
  // Shows that the saved length grew by the 32767 bytes kept and not by the 40001 that formatting
  // reported: the next text must follow directly.
  logputs(LV_NOTQUIET, ">");
  EXPECT_EQ(log_saved_text(), cut + ">");
}

// The limit is compared with the buffer's capacity before a message is saved, not with the text's
// length. Seven MiB plus a null fit in 8 MiB; the eighth needs one byte more and doubles the room
// to 16 MiB, after which saving is refused.
TEST_F(SavedLogTest, SavingStopsOnceTheCapacityPassesTenMebibytes) {
  const std::string mib(1 << 20, 'm');
  for (int i = 0; i < 7; ++i) logputs(LV_NOTQUIET, mib.c_str());
  EXPECT_EQ(log_saved_capacity(), 8u << 20);
  logputs(LV_NOTQUIET, mib.c_str());  // 8 MiB of room is still under the limit: saved
  EXPECT_EQ(log_saved_capacity(), 16u << 20);
  EXPECT_EQ(std::strlen(log_saved_text()), 8u << 20);

  logputs(LV_NOTQUIET, "not saved");
  std::string big(40000, 'z');
  logprintf(LV_NOTQUIET, "%s!", big.c_str());
  EXPECT_EQ(log_saved_capacity(), 16u << 20);
  EXPECT_EQ(std::strlen(log_saved_text()), 8u << 20);  // what was saved stays
  std::string out = printed();
  EXPECT_EQ(out.size(), (8u << 20) + 9 + 40001);  // the formatted message printed whole
  // The last 40010 bytes are the 9 of "not saved" and the 40001 of the formatted message.
  EXPECT_EQ(out.substr(out.size() - 40010), "not saved" + big + "!");
}

TEST_F(SavedLogTest, DumpPrintsTheSavedTextOnceAndStopsSaving) {
  logputs(LV_NOTQUIET, "one ");
  logprintf(LV_NOTQUIET, "%d ", 2);
  opt.quiet = 1;
  opt.verbose = 0;
  // The dump goes to the same sink, so "one 2 " appears there twice. Saving is switched off before
  // the text is written, and the buffer is freed afterwards.
  log_dump();  // printed at LV_ALWAYS, so even in quiet mode
  EXPECT_EQ(log_saved_capacity(), 0u);
  logputs(LV_ALWAYS, "three");
  EXPECT_EQ(log_saved_capacity(), 0u);
  EXPECT_EQ(printed(), "one 2 one 2 three");
}

// A missing file reads as an empty string, just like an empty one.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs each test in a fresh working directory, where the redirected log is created.
class RedirectTest : public SavedLogTest {
 protected:
  void SetUp() override {
    SavedLogTest::SetUp();
    // The log is created under a relative name, so the working directory decides where it lands;
    // the old one is kept for TearDown.
    old_cwd_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/zubo-redirect-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The log is closed before its directory goes, and the process leaves the directory before it
    // is removed. A test may have removed it already: remove_all accepts a path that does not
    // exist.
    SavedLogTest::TearDown();
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  // Returns the notice, which goes to standard output and not to the log. It is empty when no move
  // took place.
  std::string redirect() {
    testing::internal::CaptureStdout();
    redirect_output("SIGHUP received, redirecting output to `%s'.\n");
    return testing::internal::GetCapturedStdout();
  }
  std::filesystem::path old_cwd_, dir_;
};

TEST_F(RedirectTest, NewFileStartsWithEverythingShownBefore) {
  logputs(LV_NOTQUIET, "Connecting... ");
  logprintf(LV_VERBOSE, "%s\n", "connected.");
  EXPECT_EQ(redirect(), "SIGHUP received, redirecting output to `zubo-log'.\n");
  logputs(LV_NOTQUIET, "after\n");
  EXPECT_EQ(printed(), "Connecting... connected.\n");  // the terminal shows nothing more
  log_close();
  EXPECT_EQ(read_file(dir_ / "zubo-log"), "Connecting... connected.\nafter\n");
}

TEST_F(RedirectTest, TakesTheFirstFreeNameAndHappensOnlyOnce) {
  std::ofstream(dir_ / "zubo-log") << "keep";
  logputs(LV_NOTQUIET, "saved\n");
  EXPECT_EQ(redirect(), "SIGHUP received, redirecting output to `zubo-log.1'.\n");
  // The first move ended saving, and without saving redirect_output returns at once.
  EXPECT_EQ(redirect(), "");  // a second signal changes nothing
  log_close();
  EXPECT_EQ(read_file(dir_ / "zubo-log"), "keep");
  EXPECT_EQ(read_file(dir_ / "zubo-log.1"), "saved\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zubo-log.2"));
}

TEST_F(RedirectTest, NothingHappensWhenNothingIsSaved) {
  log_set_saving(false);  // a log file was named, or the stream is not a terminal
  logputs(LV_NOTQUIET, "text\n");
  EXPECT_EQ(redirect(), "");
  logputs(LV_NOTQUIET, "more\n");
  EXPECT_EQ(printed(), "text\nmore\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zubo-log"));
}

TEST_F(RedirectTest, FileThatCannotBeCreatedIsReportedAndLaterOutputDropped) {
  exec_name = "zubo";
  logputs(LV_NOTQUIET, "before\n");
  ASSERT_EQ(rmdir(dir_.c_str()), 0);  // the working directory is gone: nothing can be created
  // The error is not "already exists", so the search stops at the first name instead of trying
  // further numbers. Output is then discarded until log_close resets the state.
  EXPECT_EQ(redirect(), "zubo: zubo-log: No such file or directory\n");
  logputs(LV_ALWAYS, "dropped\n");
  logprintf(LV_ALWAYS, "%s\n", "dropped");
  EXPECT_EQ(printed(), "before\n");
}

TEST_F(RedirectTest, SignalMovesTheLogAtTheNextCall) {
  logputs(LV_NOTQUIET, "before\n");
  // This only records the signal number; the file appears when the next log call looks at it,
  // before that call's own message is written.
  log_request_redirect(SIGUSR1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zubo-log"));
  testing::internal::CaptureStdout();
  logprintf(LV_NOTQUIET, "%s\n", "after");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "SIGUSR1 received, redirecting output to `zubo-log'.\n");
  log_close();
  EXPECT_EQ(printed(), "before\n");
  EXPECT_EQ(read_file(dir_ / "zubo-log"), "before\nafter\n");
}

// ---- Blocks: a document's messages reach the log whole ----

TEST_F(LogTest, BlocksOfThreadsWritingAtOnceStayWhole) {
  opt.verbose = 1;
  opt.debug = 1;
  constexpr int kThreads = 4, kLines = 60;
  // What thread t's block holds: every kind of log call, and a filtered message.
  auto block_of = [](int t) {
    std::string text;
    for (int i = 0; i < kLines; ++i)
      text +=
          "<" + std::to_string(t) + ":" + std::to_string(i) + "> debug " + std::to_string(i) + "\n";
    return text;
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      log_block_begin();
      for (int i = 0; i < kLines; ++i) {
        logprintf(LV_VERBOSE, "<%d:%d>", t, i);
        logputs(LV_TERSE, "filtered away");
        // Gives the other threads a chance to log in the middle of a line, where a split block
        // would show.
        std::this_thread::yield();
        logputs(LV_NOTQUIET, " ");
        debug_logprintf("debug %d\n", i);
      }
      log_block_end();
    });
  }
  for (std::thread& w : writers) w.join();
  std::string out = printed();
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_NE(out.find(block_of(t)), std::string::npos) << "block " << t << " is split:\n" << out;
    total += block_of(t).size();
  }
  // Each block was found unbroken; the equal size adds that nothing else was printed, neither a
  // filtered message nor a second copy.
  EXPECT_EQ(out.size(), total);
}

TEST_F(LogTest, NestedBlocksWriteOnceAtTheOutermostEndAndOtherThreadsDoNotWait) {
  opt.verbose = 1;
  log_block_end();  // an end without a begin changes nothing
  logputs(LV_NOTQUIET, "at once\n");
  EXPECT_EQ(printed(), "at once\n");
  log_block_begin();
  logputs(LV_NOTQUIET, "a");
  log_block_begin();
  logprintf(LV_NOTQUIET, "%s", "b");
  logputs(LV_TERSE, "filtered");
  log_block_end();
  EXPECT_EQ(printed(), "at once\n");  // the inner end writes nothing
  // The new thread has a block depth of its own, 0, so its message is written while this thread's
  // block is still open.
  std::thread([] { logputs(LV_NOTQUIET, "other thread\n"); }).join();
  EXPECT_EQ(printed(), "at once\nother thread\n");
  logputs(LV_NOTQUIET, "c\n");
  log_block_end();
  EXPECT_EQ(printed(), "at once\nother thread\nabc\n");
  logputs(LV_NOTQUIET, "after\n");  // no block open: at once again
  EXPECT_EQ(printed(), "at once\nother thread\nabc\nafter\n");
}

TEST_F(SavedLogTest, SavedCopyTakesEachBlockWholeAsItIsWritten) {
  // One lasting thread is needed because an open block and its text live in thread-local storage
  // and must survive from one step to the next.
  StepThread worker;
  worker.run([] {
    log_block_begin();
    logputs(LV_NOTQUIET, "Connecting... ");
  });
  logputs(LV_NOTQUIET, "other\n");
  worker.run([] { logprintf(LV_NOTQUIET, "%s\n", "connected."); });
  // The worker logged first, but its text is still in the block and reaches the saved copy only
  // when the block ends.
  EXPECT_EQ(std::string(log_saved_text()), "other\n");
  worker.run([] { log_block_end(); });
  EXPECT_EQ(std::string(log_saved_text()), "other\nConnecting... connected.\n");
  EXPECT_EQ(printed(), "other\nConnecting... connected.\n");
}

TEST_F(RedirectTest, SignalDuringABlockMovesTheLogBeforeTheBlockIsWritten) {
  logputs(LV_NOTQUIET, "before\n");
  log_block_begin();
  logputs(LV_NOTQUIET, "Connecting... ");
  log_request_redirect(SIGHUP);
  testing::internal::CaptureStdout();
  // The move happens at the start of this call. The block's first half is then only in memory, so
  // the dump writes just "before\n" to the new file and the block follows whole. The request is
  // cleared here, so log_block_end does not move the log again.
  logprintf(LV_NOTQUIET, "%s\n", "connected.");
  log_block_end();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "SIGHUP received, redirecting output to `zubo-log'.\n");
  log_close();
  EXPECT_EQ(printed(), "before\n");  // nothing of the block on the terminal
  EXPECT_EQ(read_file(dir_ / "zubo-log"), "before\nConnecting... connected.\n");
}

}  // namespace
