#include "http/http_exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/options.h"
#include "base/test_support.h"
#include "base/unique_fd.h"
#include "http/http.h"
#include "log/log_capture.h"
#include "url/url.h"

namespace {

// A one-shot HTTP server on 127.0.0.1: accepts one connection, reads the request head, sends
// `response` and closes. Every wait is bounded, so a client that never comes or stops reading
// cannot hold the test.
class tiny_responder {
 public:
  explicit tiny_responder(std::string response) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sin), len) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this, response = std::move(response)] { serve(response); });
  }
  ~tiny_responder() {
    if (thread_.joinable()) thread_.join();
  }
  tiny_responder(const tiny_responder&) = delete;
  tiny_responder& operator=(const tiny_responder&) = delete;

  unsigned short port() const { return port_; }

 private:
  void serve(const std::string& response) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    unique_fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    listener_.reset();  // one client only: a second connection is refused at once
    if (!conn) return;
    timeval bound{10, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // A client that gave up on its file closes early: the sends then fail, and that is fine.
    size_t done = 0;
    while (done < response.size()) {
      ssize_t n = ::send(conn.get(), response.data() + done, response.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  unique_fd listener_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A body whose bytes show where writing stopped; 512 KiB take many transfer blocks.
std::string sample_body(size_t size = 512 * 1024) {
  std::string body(size, '\0');
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return body;
}

std::optional<std::string> read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& name, const std::string& data) {
  std::ofstream(name, std::ios::binary) << data;
}

// The whole body from `from` on: a plain 200 from the start, a 206 with its range otherwise.
std::string response_from(const std::string& body, size_t from) {
  std::ostringstream r;
  if (from == 0) {
    r << "HTTP/1.0 200 OK\r\n";
  } else {
    r << "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes " << from << "-" << body.size() - 1
      << "/" << body.size() << "\r\n";
  }
  r << "Content-Length: " << body.size() - from << "\r\nContent-Type: application/octet-stream"
    << "\r\n\r\n"
    << body.substr(from);
  return r.str();
}

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    defaults();
    opt.verbose = 1;
    opt.timeout = 10;
  }
  void TearDown() override { opt = saved_; }

  // The record of http://127.0.0.1:port/file.bin, saved to "file.bin".
  static url_record record(unsigned short port) {
    url_record u;
    EXPECT_EQ(parseurl("http://127.0.0.1:" + std::to_string(port) + "/file.bin", u, false), URLOK);
    u.local = "file.bin";
    return u;
  }

  option_set saved_;
};

// A local file that cannot be opened or written is a failure that keeps what was on disk: a
// fresh download leaves an exact prefix of the body, a resumed one never loses the bytes it
// resumed from, so the next run can go on from there.
TEST_F(Exchange, LocalFileFailuresLeaveAResumablePrefix) {
  const size_t big = 512 * 1024;  // many writes reach the file while the body arrives
  const size_t small = 2000;      // the body fits in the stream's buffer
  const size_t kept = 1000;       // bytes of an earlier run, for the resuming rows
  struct {
    const char* name;
    size_t size;  // of the whole body
    int verbose;  // 1: the progress display flushes the file at each dot
    size_t resume_from;
    int open_errno;
    int fail_write;  // the N-th write to the file fails; 0: none
    xfer_status want;
    size_t min_size, max_size;  // the file afterwards: a prefix of the body of this many bytes
    const char* message;        // printed by gethttp, when one is due
  } cases[] = {
      {"whole body, no fault", big, 1, 0, 0, 0, XFERDONE, big, big, nullptr},
      {"open fails", big, 1, 0, EACCES, 0, FILEOPENFAIL, 0, 0, "file.bin: Permission denied\n"},
      {"write fails mid-body", big, 1, 0, 0, 3, FILEWRITEFAIL, 1, big - 1, nullptr},
      {"write fails at a progress flush", small, 1, 0, 0, 1, FILEWRITEFAIL, 0, small - 1, nullptr},
      {"write fails on closing", small, 0, 0, 0, 1, FILEWRITEFAIL, 0, small - 1, nullptr},
      {"resume, no fault", big, 1, kept, 0, 0, XFERDONE, big, big, nullptr},
      {"resume, open fails", big, 1, kept, ENOSPC, 0, FILEOPENFAIL, kept, kept,
       "file.bin: No space left on device\n"},
      {"resume, first write fails", big, 1, kept, 0, 1, FILEWRITEFAIL, kept, kept, nullptr},
      {"resume, later write fails", big, 1, kept, 0, 3, FILEWRITEFAIL, kept + 1, big - 1, nullptr},
      {"resume, progress flush fails", small, 1, kept, 0, 1, FILEWRITEFAIL, kept, kept, nullptr},
      {"resume, closing fails", small, 0, kept, 0, 1, FILEWRITEFAIL, kept, kept, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = sample_body(c.size);
    opt.verbose = c.verbose;
    ScratchDir dir("zubo-exchange");
    if (c.resume_from) write_file("file.bin", body.substr(0, c.resume_from));
    tiny_responder server(response_from(body, c.resume_from));
    url_record u = record(server.port());
    http_result hs;
    hs.resume_from = static_cast<long long>(c.resume_from);
    int dt = DOC_RANGES_OK;
    LogCapture log;
    xfer_status st;
    {
      LocalFileFaults faults(c.open_errno, c.fail_write);
      st = gethttp(u, hs, &dt);
    }
    EXPECT_EQ(st, c.want);
    EXPECT_EQ(hs.status_code, c.resume_from ? 206 : 200);
    EXPECT_EQ(hs.expected, static_cast<long long>(body.size()));
    if (c.want == FILEWRITEFAIL) {
      EXPECT_EQ(hs.transfer_result, -2);
    }
    std::string file = read_file("file.bin").value_or("");
    EXPECT_GE(file.size(), c.min_size);
    EXPECT_LE(file.size(), c.max_size);
    EXPECT_TRUE(body.compare(0, file.size(), file) == 0) << "not a prefix of the body";
    if (c.message) {
      EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
  }
}

// The retrieval loop reports a write failure as one: no "saved" line, no retry.
TEST_F(Exchange, WriteFailureIsReportedNotSaved) {
  const std::string body = sample_body();
  ScratchDir dir("zubo-exchange");
  tiny_responder server(response_from(body, 0));
  url_record u = record(server.port());
  std::optional<std::string> newloc;
  int dt = 0;
  opt.tries = 2;  // should a write failure be retried, the test still ends soon
  LogCapture log;
  xfer_status st;
  {
    LocalFileFaults faults(0, 3);
    st = http_loop(u, newloc, &dt);
  }
  EXPECT_EQ(st, FILEWRITEFAIL);
  std::string text = log.text();
  EXPECT_NE(text.find("Cannot write to `file.bin' (No space left on device).\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("saved"), std::string::npos) << text;
  EXPECT_EQ(text.find("Retrying"), std::string::npos) << text;
}

}  // namespace
