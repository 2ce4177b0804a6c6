/*
 * Checks the text helpers with small tables of inputs and expected results, and the stream readers
 * with temporary files. stream_of fills a file and rewinds it, so reading starts at the first
 * byte; each test closes the streams it gets. Sizes well beyond a small buffer show that lines and
 * files have no short fixed limit.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

namespace {

TEST(Sepstring, SplitsAtCommasAndSkipsBlanksAfterThem) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},          {"a", {"a"}},    {"a, b,c", {"a", "b", "c"}}, {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}}, {",", {"", ""}}, {" a , b", {" a ", "b"}},    {"gif, jpg", {"gif", "jpg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sepstring(c.text), c.pieces) << c.text;
}

TEST(MergeVecs, AppendsInOrder) {
  std::vector<std::string> first{"gif", "jpg"};
  merge_vecs(first, {"png"});
  EXPECT_EQ(first, (std::vector<std::string>{"gif", "jpg", "png"}));
  std::vector<std::string> empty;
  // Merging nothing into nothing must leave the vector empty.
  merge_vecs(empty, {});
  EXPECT_TRUE(empty.empty());
}

TEST(Legible, GroupsDigitsByThree) {
  struct Case {
    long long n;
    const char* text;
  } cases[] = {{0, "0"},
               {999, "999"},
               {1000, "1,000"},
               {-1000, "-1,000"},
               {1234567, "1,234,567"},
               {123456, "123,456"},
               {-12, "-12"},
               {10000000000LL, "10,000,000,000"}};
  for (const auto& c : cases) EXPECT_EQ(legible(c.n), c.text);
}

// Zero still counts as one digit, and a minus sign adds none.
TEST(Numdigit, CountsDigitsWithoutSign) {
  EXPECT_EQ(numdigit(0), 1);
  EXPECT_EQ(numdigit(-5), 1);
  EXPECT_EQ(numdigit(10), 2);
  EXPECT_EQ(numdigit(-123456), 6);
}

TEST(TimeStr, IsClockText) {
  std::time_t t = 0;
  std::string s = time_str(&t);
  // Two digits for each field and two colons make eight characters, with the colons at indexes 2
  // and 5.
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[2], ':');
  EXPECT_EQ(s[5], ':');
  EXPECT_NE(t, 0);
}

TEST(Uerrmsg, NamesTheThreeParseFailures) {
  EXPECT_STREQ(uerrmsg(URLUNSUPPORTED), "Unknown/unsupported protocol");
  EXPECT_STREQ(uerrmsg(URLINVALIDPORT), "Invalid port specification");
  EXPECT_STREQ(uerrmsg(URLINVALIDHOST), "Invalid host name");
}

FILE* stream_of(const std::string& data) {
  FILE* f = std::tmpfile();
  std::fwrite(data.data(), 1, data.size(), f);
  // Besides moving to the start, this flushes the written bytes, so load_file sees the file's full
  // size through fstat.
  std::rewind(f);
  return f;
}

TEST(ReadWholeLine, KeepsCarriageReturnAndReadsLastLineWithoutNewline) {
  FILE* f = stream_of("a\r\nb");
  EXPECT_EQ(read_whole_line(f), std::optional<std::string>("a\r"));
  // The last line has no newline but still counts; nullopt comes only on the following call.
  EXPECT_EQ(read_whole_line(f), std::optional<std::string>("b"));
  EXPECT_EQ(read_whole_line(f), std::nullopt);
  std::fclose(f);
}

TEST(ReadWholeLine, EmptyLinesAndLongLines) {
  std::string longline(100000, 'x');
  FILE* f = stream_of("\n" + longline + "\n");
  // The first newline ends an empty line, which must not be mistaken for the end of the stream.
  EXPECT_EQ(read_whole_line(f), std::optional<std::string>(""));
  EXPECT_EQ(read_whole_line(f), std::optional<std::string>(longline));
  EXPECT_EQ(read_whole_line(f), std::nullopt);
  std::fclose(f);
}

TEST(LoadFile, ReadsEverythingIncludingNulBytes) {
  std::string data(70000, 'a');
  // A NUL near the start would cut the result to five bytes if the data were handled as a C
  // string.
  data[5] = '\0';
  FILE* f = stream_of(data);
  EXPECT_EQ(load_file(f), data);
  std::fclose(f);
  // A size of 0 skips the reservation, so this takes the path without a size hint.
  FILE* empty = stream_of("");
  EXPECT_EQ(load_file(empty), "");
  std::fclose(empty);
}

TEST(CaseInsensitive, ComparesAscii) {
  EXPECT_TRUE(iequals("HTML", "html"));
  // A prefix is not enough for equality, and a text shorter than the prefix cannot start with it.
  EXPECT_FALSE(iequals("htm", "html"));
  EXPECT_TRUE(istarts_with("HTTP://h", "http://"));
  EXPECT_FALSE(istarts_with("ht", "http"));
}

// Exhausted memory is reported once, as the program's own message, and ends the run with 1.
}  // namespace

TEST(TrimBlanksLowerHex, TrimOnlyBlanksFoldOnlyAsciiReadHexDigits) {
  EXPECT_EQ(trim_blanks(" \t a b \t"), "a b");
  EXPECT_EQ(trim_blanks(" \t "), "");
  EXPECT_EQ(trim_blanks("\na\r"), "\na\r");  // only spaces and tabs are blanks
  // The two bytes after "COM" encode a capital letter in UTF-8 and must come through unchanged.
  EXPECT_EQ(ascii_lower("WWW.Example.COM\xC3\x89"), "www.example.com\xC3\x89");
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15},
                                         {'g', -1}, {'%', -1}, {'\0', -1}};
  for (auto [c, value] : digits) EXPECT_EQ(hex_digit_value(c), value) << c;
}
