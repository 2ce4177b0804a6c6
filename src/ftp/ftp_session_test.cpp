#include "ftp/ftp_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/options.h"
#include "base/test_support.h"
#include "log/log_capture.h"

namespace {

TEST(ExpectedBytes, ReadsTheAnnouncedSize) {
  struct Case {
    const char* line;
    long long size;
  } cases[] = {
      {"150 Opening BINARY mode data connection for a.tar (2048 bytes).", 2048},
      {"150 Opening (12345 Bytes)", 12345},
      {"150 x ( 77 BYTE)", 77},
      {"150 Opening BINARY mode data connection for a.tar", 0},
      {"150 (12345)", 0},
      {"150 (12345", 0},
      {"150 (12345 ", 0},
      {"150 (", 0},
      {"150 (a.tar) (99 bytes)", 99},
      {"150 (12 kb) (34 bytes)", 34},
      {"150 (1099511627776 bytes)", 1099511627776LL},
      {"150 (99999999999999999999999 bytes)", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ftp_expected_bytes(c.line), c.size) << c.line;
}

// Every blocking call of the scripted server gives up after this long.
constexpr timeval kBound{5, 0};

void bound_waits(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kBound, sizeof kBound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kBound, sizeof kBound);
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
unique_fd listen_on_loopback(unsigned short* port) {
  unique_fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(s.get(), 1) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0)
    return unique_fd();
  bound_waits(s.get());  // accept waits no longer than a read
  *port = ntohs(sin.sin_port);
  return s;
}

bool send_text(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One command line without its line end; false at end of stream, error or time-out.
bool read_command(int fd, std::string& line) {
  line.clear();
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line += c;
  }
  return false;
}

// A scripted FTP server on 127.0.0.1 for one control connection. It answers the commands of a
// passive download with fixed replies and serves `data`, from the REST offset on, over one
// passive data connection; it records the commands it received and stops when the client
// closes the control connection (or after a bounded wait).
class ScriptedFtpServer {
 public:
  explicit ScriptedFtpServer(std::string data) : data_(std::move(data)) {
    listener_ = listen_on_loopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedFtpServer() { join(); }
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  unsigned short port() const { return port_; }
  // Waits for the server to stop; the client must have closed its control connection.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The command lines received, valid after join().
  const std::vector<std::string>& commands() const { return commands_; }

 private:
  void serve() {
    if (!listener_) return;
    unique_fd control(::accept(listener_.get(), nullptr, nullptr));
    if (!control) return;
    bound_waits(control.get());
    if (!send_text(control.get(), "220 Scripted server ready.\r\n")) return;
    std::string line;
    while (read_command(control.get(), line)) {
      commands_.push_back(line);
      if (!send_text(control.get(), answer(line))) return;
      if (line.starts_with("RETR ") && !send_data(control.get())) return;
    }
  }

  std::string answer(const std::string& line) {
    const std::string verb = line.substr(0, line.find(' '));
    if (verb == "USER") return "331 Password required.\r\n";
    if (verb == "PASS") return "230 Logged in.\r\n";
    if (verb == "TYPE") return "200 Type set.\r\n";
    if (verb == "CWD") return "250 Directory changed.\r\n";
    if (verb == "PASV") {
      unsigned short p = 0;
      data_listener_ = listen_on_loopback(&p);
      return "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) + "," +
             std::to_string(p % 256) + ").\r\n";
    }
    if (verb == "REST") {
      offset_ = std::stoul(line.substr(5));
      return "350 Restarting.\r\n";
    }
    if (verb == "RETR")
      return "150 Opening BINARY mode data connection (" + std::to_string(data_.size()) +
             " bytes).\r\n";
    return "502 Not implemented.\r\n";
  }

  // The data connection of a RETR, then the closing reply. A client that gave up on the data
  // makes the sends fail; that is expected.
  bool send_data(int control) {
    if (data_listener_) {
      unique_fd data(::accept(data_listener_.get(), nullptr, nullptr));
      if (data) {
        bound_waits(data.get());
        (void)send_text(data.get(), data_.substr(std::min(offset_, data_.size())));
      }
      data_listener_.reset();
    }
    return send_text(control, "226 Transfer complete.\r\n");
  }

  const std::string data_;
  unique_fd listener_, data_listener_;
  unsigned short port_ = 0;
  size_t offset_ = 0;
  std::vector<std::string> commands_;
  std::thread thread_;
};

std::string file_text(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bytes that show a misplaced or repeated block: byte i is i modulo a prime.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

constexpr const char* kLocal = "f.bin";

// getftp against the scripted server, downloading "pub/f.bin" into the scratch directory.
class Getftp : public ::testing::Test {
 protected:
  // More than a few transfer buffers, so that a write can fail in the middle of the data.
  const std::string data_ = pattern(1 << 20);
  ScratchDir dir_{"zubo-getftp"};
  LogCapture log_;

  void SetUp() override {
    defaults();
    opt.verbose = 1;
    opt.timeout = 5;
    opt.netrc = 0;
    opt.passiveftp = 1;
    opt.passwd = "zubo@";
  }
  void TearDown() override { defaults(); }

  url_record url_for(const ScriptedFtpServer& server) {
    url_record u;
    EXPECT_EQ(parseurl("ftp://127.0.0.1:" + std::to_string(server.port()) + "/pub/f.bin", u, true),
              URLOK);
    u.local = kLocal;
    return u;
  }
};

// Whatever goes wrong with the local file, the call fails with the file's name in its message,
// and the file holds the data up to some point and nothing else, so the next try can resume.
TEST_F(Getftp, LocalFileFailuresAreReportedAndLeaveAResumablePrefix) {
  struct Case {
    const char* what;
    long long restval;  // bytes already on disk, asked for with REST
    int open_errno;     // LocalFileFaults: an open fails with this
    int fail_write;     // LocalFileFaults: this write fails with ENOSPC
    xfer_status status;
    const char* message;      // in the log
    bool keeps_only_earlier;  // the file holds exactly the `restval` earlier bytes
  } cases[] = {
      {"whole file", 0, 0, 0, XFERDONE, "", false},
      {"resumed file", 100000, 0, 0, XFERDONE, "", false},
      {"open fails", 0, EACCES, 0, FILEOPENFAIL, "f.bin: Permission denied\n", true},
      {"open fails when resuming", 100000, EACCES, 0, FILEOPENFAIL, "f.bin: Permission denied\n",
       true},
      {"first write fails", 0, 0, 1, FILEWRITEFAIL,
       "f.bin: No space left on device, closing control connection.\n", true},
      {"a middle write fails", 0, 0, 3, FILEWRITEFAIL,
       "f.bin: No space left on device, closing control connection.\n", false},
      {"first write after the offset fails", 100000, 0, 1, FILEWRITEFAIL,
       "f.bin: No space left on device, closing control connection.\n", true},
      {"a middle write after the offset fails", 100000, 0, 3, FILEWRITEFAIL,
       "f.bin: No space left on device, closing control connection.\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t earlier = static_cast<size_t>(c.restval);
    std::remove(kLocal);
    if (earlier) std::ofstream(kLocal, std::ios::binary) << data_.substr(0, earlier);
    const size_t log_start = log_.text().size();
    ScriptedFtpServer server(data_);
    url_record u = url_for(server);
    ftp_session con;
    con.cmd = DO_LOGIN | DO_CWD | DO_RETR | KEEP_OPEN;
    long long len = 0;
    xfer_status status;
    {
      LocalFileFaults faults(c.open_errno, c.fail_write);
      status = getftp(u, &len, c.restval, con);
    }
    const bool control_open = rbuf_initialized_p(con.rb);
    ftp_close_control(con);
    server.join();

    EXPECT_EQ(status, c.status);
    const std::string log = log_.text().substr(log_start);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    std::vector<std::string> sent = {"USER anonymous", "PASS zubo@", "TYPE I", "CWD pub", "PASV"};
    if (earlier) sent.push_back("REST " + std::to_string(earlier));
    sent.push_back("RETR f.bin");
    EXPECT_EQ(server.commands(), sent);

    const std::string kept = file_text(kLocal);
    if (c.status == XFERDONE) {
      EXPECT_TRUE(control_open);  // KEEP_OPEN
      EXPECT_EQ(len, static_cast<long long>(data_.size()));
      EXPECT_TRUE(kept == data_) << "the file holds " << kept.size() << " bytes";
      continue;
    }
    EXPECT_FALSE(control_open);
    ASSERT_LT(kept.size(), data_.size());
    EXPECT_TRUE(kept == data_.substr(0, kept.size())) << "not a prefix of the data";
    if (c.keeps_only_earlier)
      EXPECT_EQ(kept.size(), earlier);
    else
      EXPECT_GT(kept.size(), earlier);  // bytes of this transfer arrived before the failure
  }
}

}  // namespace
