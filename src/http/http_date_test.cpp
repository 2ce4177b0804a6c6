/*
 * Checks date parsing, the text allowed after a date, and Retry-After pauses. The HttpDates
 * fixture switches the process to the zone given as its parameter and restores it afterwards, so
 * one table of dates must give the same epoch seconds in all three zones. The other tests run in
 * whatever zone the process has.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Dates are read as UTC whatever the local zone; run in a zone with summer time.
class HttpDates : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // An unset TZ and an empty one both leave old_tz_ empty; had_tz_ tells TearDown whether to set
    // the variable again or remove it.
    old_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    ::setenv("TZ", GetParam(), 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_tz_)
      ::setenv("TZ", old_tz_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_P(HttpDates, ThreeFormsAndTheirEndings) {
  const std::time_t summer = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // With the November date, this covers summer time in both hemispheres: New York has it in July,
  // Sydney in November.
  const std::time_t july = 1436533261;   // Fri, 10 Jul 2015 13:01:01 GMT
  struct {
    const char* text;
    std::time_t want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", summer},
      {"Sunday, 06-Nov-94 08:49:37 GMT", summer},
      {"Sun Nov  6 08:49:37 1994", summer},
      {"Fri, 10 Jul 2015 13:01:01 GMT", july},
      {"Fri, 10 Jul 2015 13:01:01", july},
      {"Fri, 10 Jul 2015 13:01:01 +0200", july},  // a numeric zone is accepted, not applied
      {"Fri, 10 Jul 2015 13:01:01 -0500", july},
      {"Fri, 10 Jul 2015 13:01:01   GMT", july},
      {"Fri, 10 Jul 2015 13:01:01 PST", -1},
      {"Fri, 10 Jul 2015 13:01:01 +x", -1},
      {"yesterday", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(http_atotm(c.text), c.want) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Zones, HttpDates,
                         ::testing::Values("UTC", "America/New_York", "Australia/Sydney"));

// GMT is matched as a prefix, so "GMTx" passes, while a sign needs a digit right after it.
TEST(CheckEnd, AcceptedRests) {
  EXPECT_EQ(check_end(nullptr), 0);
  EXPECT_EQ(check_end(""), 1);
  EXPECT_EQ(check_end("  GMT"), 1);
  EXPECT_EQ(check_end("GMTx"), 1);
  EXPECT_EQ(check_end("-0"), 1);
  EXPECT_EQ(check_end("+"), 0);
  EXPECT_EQ(check_end("UTC"), 0);
}

}  // namespace

TEST(RetryAfter, SecondsDatesAndJunk) {
  // The date rows count from this moment: 08:50:07 is 30 seconds later, and 08:00:00 is already
  // past, so its pause is 0. "-5" and "1.5" are not all digits, so they are tried as dates and
  // fail.
  const std::time_t now = http_atotm("Sun, 06 Nov 1994 08:49:37 GMT");
  struct row {
    const char* value;
    std::optional<long long> seconds;
  };
  const row rows[] = {
      {"120", 120},
      {" 7 ", 7},
      {"0", 0},
      {"12345678901234", 999999999},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const row& r : rows) EXPECT_EQ(retry_after_seconds(r.value, now), r.seconds) << r.value;
}
