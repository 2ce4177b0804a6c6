#include "ftp/ftp_session.h"

#include <gtest/gtest.h>

namespace {

TEST(ExpectedBytes, ReadsTheAnnouncedSize) {
  struct Case {
    const char* line;
    long long size;
  } cases[] = {
      {"150 Opening BINARY mode data connection for a.tar (2048 bytes).", 2048},
      {"150 Opening (12345 Bytes)", 12345},
      {"150 x ( 77 BYTE)", 77},
      {"150 Opening BINARY mode data connection for a.tar", 0},
      {"150 (12345)", 0},
      {"150 (12345", 0},
      {"150 (12345 ", 0},
      {"150 (", 0},
      {"150 (a.tar) (99 bytes)", 99},
      {"150 (12 kb) (34 bytes)", 34},
      {"150 (1099511627776 bytes)", 1099511627776LL},
      {"150 (99999999999999999999999 bytes)", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ftp_expected_bytes(c.line), c.size) << c.line;
}

}  // namespace
