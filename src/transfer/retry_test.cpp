/*
 * Checks the exact verdict text captured from the log, and that nothing is logged once verbose is
 * 0.
 */
#include "transfer/retry.h"

#include <gtest/gtest.h>

#include "base/options.h"
#include "log/log_capture.h"

namespace {

class Retry : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults();
    opt.verbose = 1;
  }
  // opt is global, so a changed verbose would otherwise carry into later tests.
  void TearDown() override { defaults(); }
};

TEST_F(Retry, Printwhat) {
  {
    LogCapture log;
    printwhat(3, 3);
    EXPECT_EQ(log.text(), "Giving up.\n\n");
  }
  {
    LogCapture log;
    printwhat(1, 3);
    EXPECT_EQ(log.text(), "Retrying.\n\n");
  }
  opt.verbose = 0;
  LogCapture log;
  printwhat(3, 3);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
