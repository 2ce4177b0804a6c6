// Unit-test fixture: captures what the log prints while it lives. Used by the *_test.cpp files
// only; not part of the program.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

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
