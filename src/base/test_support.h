// Shared fixtures of the unit tests: a scratch working directory and a temporary file name,
// each undone when it goes out of scope. Used by the *_test.cpp files
// only; not part of the program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/local_file.h"

// A fresh directory "/tmp/<prefix>-XXXXXX" that is the working directory while this lives;
// afterwards the old working directory is restored and the directory removed with its contents.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      ADD_FAILURE() << "mkdtemp " << tmpl;
      return;
    }
    path_ = tmpl;
    std::error_code ec;
    old_ = std::filesystem::current_path(ec);
    if (ec || chdir(path_.c_str()) != 0) ADD_FAILURE() << "cannot enter " << path_;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    EXPECT_EQ(chdir(old_.c_str()), 0) << old_;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The directory's absolute name; empty when it could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::filesystem::path old_;
};

// An empty file "/tmp/<prefix>-XXXXXX", removed when this goes out of scope.
class TempFile {
 public:
  explicit TempFile(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
      ADD_FAILURE() << "mkstemp " << tmpl;
      return;
    }
    close(fd);
    name_ = tmpl;
  }
  ~TempFile() {
    if (!name_.empty()) unlink(name_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // The file's name; empty when it could not be made.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Makes local files fail while it lives, through the seam of base/local_file.h: every open
// fails with `open_errno` when that is not 0, and the `fail_write`-th write that reaches a file
// (counted over every file opened meanwhile, from 1; 0: none) fails with ENOSPC after writing
// nothing, as does every write after it to that file.
class LocalFileFaults {
 public:
  LocalFileFaults(int open_errno, int fail_write) : saved_(local_file_io) {
    open_errno_ = open_errno;
    fail_write_ = fail_write;
    writes_ = 0;
    local_file_io.open = &faulty_open;
    local_file_io.stream = &faulty_stream;
  }
  ~LocalFileFaults() { local_file_io = saved_; }
  LocalFileFaults(const LocalFileFaults&) = delete;
  LocalFileFaults& operator=(const LocalFileFaults&) = delete;
  // Writes that reached a file so far, the failed one included.
  int writes() const { return writes_; }

 private:
  struct cookie {
    int fd;
    bool failed;
  };
  static int faulty_open(const char* path, int flags, mode_t perms) {
    if (open_errno_ != 0) {
      errno = open_errno_;
      return -1;
    }
    return ::open(path, flags, perms);
  }
  static ssize_t cookie_write(void* c, const char* data, size_t size) {
    auto* k = static_cast<cookie*>(c);
    ++writes_;
    if (k->failed || writes_ == fail_write_) {
      k->failed = true;
      errno = ENOSPC;
      return -1;
    }
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(k->fd, data + done, size - done);
      if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }
  static int cookie_close(void* c) {
    std::unique_ptr<cookie> owned(static_cast<cookie*>(c));
    return ::close(owned->fd);
  }
  static FILE* faulty_stream(int fd, const char* mode) {
    cookie_io_functions_t io{nullptr, &cookie_write, nullptr, &cookie_close};
    auto k = std::make_unique<cookie>(cookie{fd, false});
    FILE* f = fopencookie(k.get(), mode, io);
    if (f) (void)k.release();  // the stream owns it now; cookie_close frees it
    return f;
  }
  static inline int open_errno_ = 0;
  static inline int fail_write_ = 0;
  static inline int writes_ = 0;
  local_file_seam saved_;
};
