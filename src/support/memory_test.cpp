/*
 * Runs each exit in a child process, since memfatal does not return.
 */
#include "support/memory.h"

#include <gtest/gtest.h>

#include <new>

#include "base/options.h"

namespace {

TEST(Memfatal, ReportsWhatFailedAndExitsWithOne) {
  exec_name = "zubo";
  EXPECT_EXIT(memfatal("strdup"), testing::ExitedWithCode(1),
              "^zubo: strdup: Not enough memory\\.\n$");
  // Calls the installed handler directly, so no allocation has to fail.
  EXPECT_EXIT(
      {
        install_memory_handler();
        std::get_new_handler()();
      },
      testing::ExitedWithCode(1), "^zubo: malloc: Not enough memory\\.\n$");
}

}  // namespace
