// A number that several transfers add to at once (the run's byte and file totals in `opt`):
// an atomic that copies like a plain number, so that the settings record stays a value.
#pragma once

#include <atomic>

template <class T>
class shared_count {
 public:
  shared_count(T value = 0) : value_(value) {}  // NOLINT: converts like the number it counts
  shared_count(const shared_count& other) : value_(other.get()) {}
  shared_count& operator=(const shared_count& other) {
    value_.store(other.get(), std::memory_order_relaxed);
    return *this;
  }
  shared_count& operator=(T value) {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }
  shared_count& operator+=(T amount) {
    value_.fetch_add(amount, std::memory_order_relaxed);
    return *this;
  }
  shared_count& operator++() {
    value_.fetch_add(1, std::memory_order_relaxed);
    return *this;
  }
  T get() const { return value_.load(std::memory_order_relaxed); }
  operator T() const { return get(); }  // NOLINT: reads like the number it counts

 private:
  std::atomic<T> value_;
};
