#include "transfer/rate_limit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "base/options.h"

namespace {

// Sleeps are short, so a transfer that waits for its share still notices the try's deadline
// and the log's signals soon; and never longer than the bucket needs.
constexpr double kLongestSleep = 0.1;
// And never so short that the clock cannot tell it passed.
constexpr double kShortestSleep = 0.001;

class steady_clock_impl final : public rate_limiter::clock {
 public:
  double now() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

rate_limiter::rate_limiter(long long rate, clock& c)
    : clock_(c),
      rate_(static_cast<double>(std::max(rate, 1LL))),
      capacity_(std::max(std::floor(rate_ / 4), 1.0)),
      least_(std::clamp(std::floor(rate_ / 50), 1.0, capacity_)),
      last_(c.now()) {}

void rate_limiter::refill() {
  double now = clock_.now();
  tokens_ = std::min(capacity_, tokens_ + (now - last_) * rate_);
  last_ = now;
}

int rate_limiter::take(int wanted) {
  wanted = std::max(wanted, 1);
  for (;;) {
    double missing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      refill();
      // A small read is served as soon as it fits; a large one once a useful share is there.
      double enough = std::min(static_cast<double>(wanted), least_);
      if (tokens_ >= enough) {
        int n = static_cast<int>(std::min(static_cast<double>(wanted), std::floor(tokens_)));
        tokens_ -= n;
        return n;
      }
      missing = enough - tokens_;
    }
    clock_.sleep(std::clamp(missing / rate_, kShortestSleep, kLongestSleep));
  }
}

void rate_limiter::give_back(int unused) {
  if (unused <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_ = std::min(capacity_, tokens_ + unused);
}

rate_limiter::clock& steady_rate_clock() {
  static steady_clock_impl clock;
  return clock;
}

rate_limiter* run_rate_limiter() {
  // Settings are fixed once the run starts, so the limit made at the first read holds for all.
  static const std::unique_ptr<rate_limiter> limiter =
      opt.limitrate > 0 ? std::make_unique<rate_limiter>(opt.limitrate, steady_rate_clock())
                        : nullptr;
  return limiter.get();
}

int limited_read_size(int wanted) {
  rate_limiter* limiter = run_rate_limiter();
  return limiter ? limiter->take(wanted) : wanted;
}

void unused_read_size(int unused) {
  if (rate_limiter* limiter = run_rate_limiter()) limiter->give_back(unused);
}
