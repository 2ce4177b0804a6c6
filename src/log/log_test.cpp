#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "front/options.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults();
    sink_ = std::tmpfile();
    log_use_stream(sink_);
  }
  void TearDown() override {
    log_close();
    std::fclose(sink_);
    defaults();
  }
  std::string printed() {
    std::fflush(sink_);
    std::rewind(sink_);
    std::string out;
    int c;
    while ((c = std::fgetc(sink_)) != EOF) out += static_cast<char>(c);
    return out;
  }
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
      {1, 0, 0, "vna"},   // verbose: no terse messages
      {0, 0, 0, "nta"},   // non-verbose
      {0, 1, 0, "a"},     // quiet: only LV_ALWAYS
      {0, 1, 1, "ad"},    // debug output shows even in quiet mode
      {1, 0, 1, "vnad"},
  };
  for (const auto& c : cases) {
    opt.verbose = c.verbose;
    opt.quiet = c.quiet;
    opt.debug = c.debug;
    std::rewind(sink_);
    ASSERT_EQ(0, ftruncate(fileno(sink_), 0));
    print_each_level();
    EXPECT_EQ(printed(), c.expected) << c.verbose << c.quiet << c.debug;
  }
}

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

}  // namespace
