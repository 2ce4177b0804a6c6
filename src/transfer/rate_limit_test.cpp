#include "transfer/rate_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Time stands still until someone sleeps; every sleep is recorded.
class fake_clock final : public rate_limiter::clock {
 public:
  double now() override { return t; }
  void sleep(double seconds) override {
    EXPECT_GT(seconds, 0.0);
    sleeps.push_back(seconds);
    t += seconds;
  }
  double t = 1000.0;
  std::vector<double> sleeps;
};

// A reader that always gets what it asks for, as on a fast link: `seconds` of it, in reads of
// up to `wanted` bytes. Returns the bytes read.
long long read_for(rate_limiter& limiter, fake_clock& clock, double seconds, int wanted) {
  long long total = 0;
  double end = clock.t + seconds;
  while (clock.t < end) total += limiter.take(wanted);
  return total;
}

TEST(RateLimiter, HoldsTheRateOverAWindow) {
  for (long long rate : {100LL, 100 * 1024LL, 1024 * 1024LL, 7777LL}) {
    SCOPED_TRACE(rate);
    fake_clock clock;
    rate_limiter limiter(rate, clock);
    long long got = read_for(limiter, clock, 10.0, 256 * 1024);
    // Ten seconds of the rate, within what one step may overshoot.
    EXPECT_LE(got, rate * 10 + rate / 4);
    EXPECT_GE(got, rate * 10 - rate / 10);
  }
}

TEST(RateLimiter, NeverBurstsBeyondAQuarterSecond) {
  fake_clock clock;
  const long long rate = 1024 * 1024;
  rate_limiter limiter(rate, clock);
  // A long idle spell (a slow server, a pause between documents) saves up no more than the cap.
  clock.t += 60;
  int first = limiter.take(1 << 30);
  EXPECT_EQ(first, rate / 4);
  // And nothing more is there at once: the next take has to sleep for it.
  clock.sleeps.clear();
  (void)limiter.take(1 << 30);
  EXPECT_FALSE(clock.sleeps.empty());
}

TEST(RateLimiter, IsSmoothWithinASecond) {
  fake_clock clock;
  const long long rate = 100 * 1024;
  rate_limiter limiter(rate, clock);
  // Every tenth of a second gets about a tenth of the rate: no second's worth in one go.
  for (int slice = 0; slice < 30; ++slice) {
    long long got = read_for(limiter, clock, 0.1, 1 << 20);
    EXPECT_LE(got, rate / 10 + rate / 50 + 1) << "slice " << slice;
    EXPECT_GE(got, rate / 10 - rate / 50 - 1) << "slice " << slice;
  }
  for (double s : clock.sleeps) EXPECT_LE(s, 0.1);
}

TEST(RateLimiter, UnusedBytesGoBackToTheBucket) {
  fake_clock clock;
  const long long rate = 1000;
  rate_limiter limiter(rate, clock);
  clock.t += 1;  // a full bucket: 250 bytes
  ASSERT_EQ(limiter.take(1000), 250);
  limiter.give_back(200);  // the read brought only 50
  clock.sleeps.clear();
  EXPECT_EQ(limiter.take(1000), 200);
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(RateLimiter, SmallReadsAndTinyRatesStillMove) {
  fake_clock clock;
  rate_limiter limiter(1, clock);  // one byte a second
  EXPECT_EQ(limiter.take(4096), 1);
  double before = clock.t;
  EXPECT_EQ(limiter.take(4096), 1);
  EXPECT_NEAR(clock.t - before, 1.0, 1e-6);
}

}  // namespace
