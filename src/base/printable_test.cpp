#include "base/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Printable, ControlBytesBecomeQuestionMarks) {
  using namespace std::string_literals;
  EXPECT_EQ(printable("OK\x1b[2J\r\n\t\x07\x7f"), "OK?[2J?????");
  EXPECT_EQ(printable("a\0b"s), "a?b");
  // Bytes above 0x7F are kept: UTF-8 text stays readable.
  EXPECT_EQ(printable("caf\xc3\xa9 \x80\xff ~"), "caf\xc3\xa9 \x80\xff ~");
  EXPECT_EQ(printable(""), "");
}

}  // namespace
