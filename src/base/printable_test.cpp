#include "base/printable.h"

#include <gtest/gtest.h>

#include <string>

TEST(Printable, ControlBytesBecomeQuestionMarks) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"226 Transfer complete.", "226 Transfer complete."},
      {"220 \x1b]0;owned\x07title", "220 ?]0;owned?title"},
      {"a\rb\nc\td", "a?b?c?d"},
      {std::string("nul\0end", 7), "nul?end"},
      {"del\x7f", "del?"},
      // Bytes above 0x7f are the text's own (UTF-8 names) and stay.
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}
