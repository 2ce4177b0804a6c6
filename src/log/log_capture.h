// Unit-test fixtures: captures what the log prints while it lives, and a thread that runs the
// steps a test hands it (for state that belongs to a thread: blocks, transfer displays). Used by
// the *_test.cpp files only; not part of the program.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log/log.h"

// Sends the log to a temporary file while it lives.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile(), &std::fclose) {
    if (!file_) ADD_FAILURE() << "cannot create a temporary file for the log";
    log_use_stream(file_.get());
  }
  ~LogCapture() { log_use_stream(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() {
    std::string out;
    if (!file_) return out;
    std::fflush(file_.get());
    std::rewind(file_.get());
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_.get())) > 0) out.append(buf, n);
    std::fseek(file_.get(), 0, SEEK_END);  // later messages go after the text read
    return out;
  }

 private:
  std::unique_ptr<FILE, int (*)(FILE*)> file_;
};

// A thread that runs one step at a time: run() hands it a step and returns when the step is
// done, so a test interleaves the steps of several threads in an order it chooses.
class StepThread {
 public:
  StepThread() : thread_([this] { loop(); }) {}
  ~StepThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  StepThread(const StepThread&) = delete;
  StepThread& operator=(const StepThread&) = delete;

  void run(std::function<void()> step) {
    std::unique_lock<std::mutex> lock(mutex_);
    step_ = std::move(step);
    wake_.notify_all();
    wake_.wait(lock, [this] { return !step_; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || step_; });
      if (!step_) return;
      step_();
      step_ = nullptr;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> step_;
  bool quit_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};
