/*
 * Feeds listing text to the Unix parser and checks the entries that come out, the lines that are
 * dropped and the messages logged. Most tests go through parse, which wraps a string as a stream
 * and passes a fixed current time, because the year of an entry listed with a time of day depends
 * on it. Expected times are compared as local calendar fields, so the results do not depend on the
 * zone. The missing-file test goes through ftp_parse_ls instead, since it needs a real path.
 */
#include "ftp/ftp_ls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/options.h"
#include "base/test_support.h"
#include "log/log.h"
#include "log/log_capture.h"

namespace {

// 15 May 2024, noon, local time: "now" for entries listed with a time of day.
std::time_t may_2024() {
  std::tm t{};
  // Years count from 1900 and months from 0, so 124 and 4 mean May 2024.
  t.tm_year = 124;
  t.tm_mon = 4;
  t.tm_mday = 15;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// `text` must not be empty, since fmemopen may refuse a size of zero. The stream reads straight
// from the string's memory, and the read mode is what makes casting away const acceptable.
listing parse(const std::string& text, std::time_t now = may_2024()) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
  listing l = ftp_parse_unix_ls_stream(f, now);
  std::fclose(f);
  return l;
}

std::tm local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Set-id s counts as execute, while S and t do not: rws gives 7, r-S gives 4 and r-t gives 4,
// hence 0744. Characters after the ninth are ignored, and seven characters are too few, so they
// give 0.
TEST(Symperms, ReadsThreeGroups) {
  struct Case {
    const char* s;
    int mode;
  } cases[] = {{"rwxr-xr-x", 0755}, {"rw-r--r--", 0644},  {"rwsr-Sr-t", 0744},
               {"rw-r--r", 0},      {"rwxrwxrwx+", 0777}, {"---------", 0}};
  for (const auto& c : cases) EXPECT_EQ(symperms(c.s), c.mode) << c.s;
}

// The size is read backwards from one separator before the month. With two spaces there the scan
// meets a space at once and the size is 0. An owner called Jan is taken for the month: the size
// becomes the link count 1, "b" and "10" fill day and year, and the rest is the name. Eighteen
// digits still fit, while a longer number gives 0. A trailing star is cut only when an execute bit
// is set.
TEST(UnixListing, ParsesEachKindOfLine) {
  struct Case {
    const char* line;
    entry_type type;
    const char* name;
    long long size;
    int mode;
    const char* target;  // nullptr: no link target
  } cases[] = {
      {"-rw-r--r--   1 root  other  123456 Jan  5  1998 README", PLAINFILE, "README", 123456, 0644,
       nullptr},
      {"drwxr-xr-x   2 ftp   ftp       512 Mar 14 12:30 pub/", DIRECTORY, "pub", 512, 0755,
       nullptr},
      {"lrwxrwxrwx   1 root  root        7 Feb  1  1999 bin -> usr/bin", SYMLINK, "bin", 7, 0777,
       "usr/bin"},
      {"lrwxrwxrwx 1 a b 7 Feb 1 1999 lib@ -> usr/lib", SYMLINK, "lib", 7, 0777, "usr/lib"},
      {"-rw-r--r-- 1 a b 10 Jan 1 1998 my file.txt", PLAINFILE, "my file.txt", 10, 0644, nullptr},
      {"-rw-r--r-- 1 a b 10 Jan 1 1998 trailing  ", PLAINFILE, "trailing  ", 10, 0644, nullptr},
      {"-rwxr-xr-x 1 a b 10 Jan 1 1998 run*", PLAINFILE, "run", 10, 0755, nullptr},
      {"-rw-r--r-- 1 a b 10 Jan 1 1998 run*", PLAINFILE, "run*", 10, 0644, nullptr},
      {"crw-rw-rw- 1 a b 4, 1 Jan 1 1998 tty", UNKNOWN, "tty", 1, 0666, nullptr},
      {"-rw-r--r-- 1 a b 10  Jan 1 1998 twospaces", PLAINFILE, "twospaces", 0, 0644, nullptr},
      {"-rw-r--r-- 1 Jan b 10 Jan 1 1998 owner", PLAINFILE, "Jan 1 1998 owner", 1, 0644, nullptr},
      {"-rw-r--r-- 1 a b 10 Jan 1 1998 crlf\r", PLAINFILE, "crlf", 10, 0644, nullptr},
      {"-rw-r--r-- 1 a b 999999999999999999 Jan 1 1998 big", PLAINFILE, "big", 999999999999999999,
       0644, nullptr},
      {"-rw-r--r-- 1 a b 99999999999999999999999 Jan 1 1998 huge", PLAINFILE, "huge", 0, 0644,
       nullptr},
  };
  for (const auto& c : cases) {
    listing l = parse(std::string(c.line) + "\n");
    // Stops the test here when the line was dropped, since the checks below index the first entry.
    ASSERT_EQ(l.size(), 1u) << c.line;
    EXPECT_EQ(l[0].type, c.type) << c.line;
    EXPECT_EQ(l[0].name, c.name) << c.line;
    EXPECT_EQ(l[0].size, c.size) << c.line;
    EXPECT_EQ(l[0].mode, c.mode) << c.line;
    EXPECT_EQ(l[0].link_target.has_value(), c.target != nullptr) << c.line;
    if (c.target) {
      EXPECT_EQ(*l[0].link_target, c.target) << c.line;
    }
  }
}

// Lines go for different reasons: a total line in either case, blanks, the two dot directories, a
// link without its arrow, a missing name, and no month name at all, as in the DOS style lines. In
// the last one the month starts at index 2, so the search for a size begins at index 0 and finds
// no column before it.
TEST(UnixListing, DropsLinesItCannotUse) {
  const char* lines[] = {
      "total 12",
      "TOTAL 12",
      "",
      "   ",
      "drwxr-xr-x 2 a b 512 Mar 14 12:30 .",
      "drwxr-xr-x 2 a b 512 Mar 14 12:30 ..",
      "lrwxrwxrwx 1 a b 7 Feb 1 1999 bin",
      "lrwxrwxrwx 1 a b 7 Feb 1 1999 bin usr/bin",
      "-rw-r--r-- 1 a b 10 Foo 1 1998 nomonth",
      "-rw-r--r-- 1 a b 10 Jan 1",
      "-rw-r--r-- 1 a b 10 Jan 1 1998",
      "01-05-98  10:00AM       <DIR>          msdos",
      "01-05-98  10:00AM                 1234 msdos.txt",
      "J Jan 1 1998 sizeatstart",
  };
  for (const char* line : lines) EXPECT_TRUE(parse(std::string(line) + "\n").empty()) << line;
}

// Line ends are mixed on purpose, and the last line has none; its size and name must still be
// complete.
TEST(UnixListing, KeepsListingOrderAndSkipsBadLinesInBetween) {
  listing l = parse(
      "total 3\r\n"
      "-rw-r--r-- 1 a b 1 Jan 1 1998 one\r\n"
      "garbage\r\n"
      "-rw-r--r-- 1 a b 2 Jan 1 1998 two\n"
      "-rw-r--r-- 1 a b 3 Jan 1 1998 three");
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].name, "one");
  EXPECT_EQ(l[1].name, "two");
  EXPECT_EQ(l[2].name, "three");
  EXPECT_EQ(l[2].size, 3);
}

// Each case overflows a different part: year, hour, minute, second. A number of more than nine
// digits is refused, but the entry itself stays, with its name intact and no time.
TEST(UnixListing, TimeColumnTooLongToBeATimeGivesNoTimestamp) {
  const char* columns[] = {"Jan  5 99999999999999999999", "Jan  5 99999999999999999999:30",
                           "Jan  5 12:99999999999999999999", "Jan  5 12:30:99999999999999999999"};
  for (const char* c : columns) {
    listing l = parse(std::string("-rw-r--r-- 1 a b 1 ") + c + " f\n");
    ASSERT_EQ(l.size(), 1u) << c;
    EXPECT_EQ(l[0].name, "f") << c;
    EXPECT_EQ(l[0].timestamp, -1) << c;
  }
}

// A two-digit year is taken as years since 1900, so 98 and 1998 give the same date. Without a year
// the listed month is compared with the current one, May: March and May stay in 2024, while
// November has not come yet and falls in 2023.
TEST(UnixListing, FormsLocalTimes) {
  struct Case {
    const char* columns;
    int year, mon, mday, hour, min, sec;
  } cases[] = {
      {"Jan  5  1998", 1998, 0, 5, 0, 0, 0},     {"Jan  5  98", 1998, 0, 5, 0, 0, 0},
      {"Mar 14 12:30", 2024, 2, 14, 12, 30, 0},   // earlier month: this year
      {"May 14 12:30", 2024, 4, 14, 12, 30, 0},   // same month: this year
      {"Nov  3 08:05:09", 2023, 10, 3, 8, 5, 9},  // later month: last year
  };
  for (const auto& c : cases) {
    listing l = parse(std::string("-rw-r--r-- 1 a b 1 ") + c.columns + " f\n");
    ASSERT_EQ(l.size(), 1u) << c.columns;
    std::tm t = local(l[0].timestamp);
    EXPECT_EQ(t.tm_year + 1900, c.year) << c.columns;
    EXPECT_EQ(t.tm_mon, c.mon) << c.columns;
    EXPECT_EQ(t.tm_mday, c.mday) << c.columns;
    EXPECT_EQ(t.tm_hour, c.hour) << c.columns;
    EXPECT_EQ(t.tm_min, c.min) << c.columns;
    EXPECT_EQ(t.tm_sec, c.sec) << c.columns;
  }
}

// The total line is passed over before the line parser runs, so it logs no skip; equal first and
// last positions prove that the message appears once, for the dot entry.
TEST(UnixListing, TracesDecisionsInTheDebugLog) {
  LogCapture capture;
  opt.debug = 1;
  parse("total 1\ndrwxr-xr-x 2 a b 512 Mar 14 12:30 .\n");
  // The option is global, so it is reset before the checks to keep debug output out of later
  // tests.
  opt.debug = 0;
  std::string log = capture.text();
  EXPECT_NE(log.find("Ignoring `.' and `..'; "), std::string::npos) << log;
  EXPECT_NE(log.find("Skipping.\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Skipping.\n"), log.rfind("Skipping.\n")) << "the total line is no entry";
}

// An empty list alone could also mean an empty directory, so the test demands the exact message as
// well.
TEST(UnixListing, UnreadableFileGivesNoEntries) {
  LogCapture capture;
  listing l = ftp_parse_ls("/nonexistent/.listing");
  std::string log = capture.text();
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(log, "/nonexistent/.listing: No such file or directory\n");
}

}  // namespace
