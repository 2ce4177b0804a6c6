// Shared helpers of the fuzz targets: a quiet log, the fuzz input as a temporary file for the
// parsers that read files, and a socket that delivers the input to the readers that take an rbuf.
// Used by fuzz/*_fuzz.cpp only.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/options.h"
#include "log/log.h"
#include "net/rbuf.h"
#include "base/unique_fd.h"

namespace fuzz {

// Aborts with `what` when an invariant fails, so libFuzzer records the input as a crash.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

// Sends the log nowhere and puts the settings in a known state, once per process. (The
// messages some parsers print straight to stdout/stderr are silenced by -close_fd_mask.)
inline void quiet() {
  static bool done = [] {
    defaults();
    opt.simplehostcheck = 1;  // never ask the resolver
    opt.timeout = 5;          // the fed sockets never block; this only bounds a fault
    std::signal(SIGPIPE, SIG_IGN);
    static FILE* sink = std::fopen("/dev/null", "w");
    log_use_stream(sink);
    return true;
  }();
  (void)done;
}

inline std::string_view as_view(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A file holding the bytes, removed when the object goes away; one name per process.
class temp_file {
 public:
  explicit temp_file(std::string_view bytes) {
    name_ = "/tmp/zubo-fuzz-" + std::to_string(getpid());
    FILE* f = std::fopen(name_.c_str(), "wb");
    check(f != nullptr, "cannot create the temporary file");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ~temp_file() { unlink(name_.c_str()); }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A socket pair whose reading end delivers exactly `bytes`, then end of stream. Whatever the
// code under test writes to that end (commands, requests) is accepted and never read. The
// input must fit the socket buffer (the targets cap their input size well below it).
class fed_socket {
 public:
  explicit fed_socket(std::string_view bytes) {
    int fds[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
    reader_.reset(fds[0]);
    writer_.reset(fds[1]);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(writer_.get(), bytes.data() + done, bytes.size() - done);
      check(n > 0, "write to the socket pair");
      done += static_cast<size_t>(n);
    }
    shutdown(writer_.get(), SHUT_WR);
  }
  int fd() const { return reader_.get(); }

 private:
  unique_fd reader_;
  unique_fd writer_;
};

// Upper bound of the input the socket-fed targets accept.
constexpr size_t SOCKET_INPUT_LIMIT = 64 * 1024;

}  // namespace fuzz
