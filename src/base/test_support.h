// Shared fixtures of the unit tests: a scratch working directory and a temporary file name,
// each undone when it goes out of scope. Used by the *_test.cpp files
// only; not part of the program.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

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
