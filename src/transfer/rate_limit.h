// The limit on the bytes per second that a whole run reads (--limit-rate): one token bucket
// that every transfer asks before it reads and pays back what a read did not use. The transfer
// loop (progress.cpp) is its only user; tests drive it with a clock of their own.
#pragma once

#include <mutex>

// A token bucket refilled continuously at `rate` bytes per second and holding at most a quarter
// second of it, so that reads follow the rate closely instead of in bursts. It starts empty.
// Thread-safe: the transfers of a run share one.
class rate_limiter {
 public:
  // Time in seconds (any fixed origin) and sleeping; the real one is steady_clock.
  struct clock {
    virtual ~clock() = default;
    virtual double now() = 0;
    virtual void sleep(double seconds) = 0;
  };

  explicit rate_limiter(long long rate, clock& c);
  rate_limiter(const rate_limiter&) = delete;
  rate_limiter& operator=(const rate_limiter&) = delete;

  // Waits, in short sleeps, until a useful share of bytes may be read, then takes up to
  // `wanted` (>0) of them and returns how many: at least 1, at most `wanted`.
  int take(int wanted);
  // Returns bytes taken but not read (a short read, an error, the end of the data).
  void give_back(int unused);

 private:
  void refill();  // with mutex_ held

  std::mutex mutex_;
  clock& clock_;
  double rate_;
  double capacity_;  // the most the bucket holds: a quarter second of the rate
  double least_;     // the least worth waking up for: a fiftieth of a second of it
  double tokens_ = 0;
  double last_;  // when the bucket was last refilled
};

// The real clock.
rate_limiter::clock& steady_rate_clock();

// The run's limiter, made from opt.limitrate on first use; null when the rate is not limited.
rate_limiter* run_rate_limiter();

// What the transfer loop calls around each socket read: the size that read may ask for, and
// afterwards the part of it that it did not get. Without a limit they change nothing.
int limited_read_size(int wanted);
void unused_read_size(int unused);
