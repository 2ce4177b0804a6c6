#include "ftp/ftp_basic.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/options.h"
#include "base/printable.h"
#include "ftp/ftp_opie.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/headers.h"

thread_local std::string ftp_last_respline;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool final_line_p(std::string_view line) {
  return line.size() >= 4 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]) &&
         line[3] == ' ';
}

// The command line "WORD[ arg]\r\n", traced with any password masked.
std::string ftp_request(std::string_view command, const std::string* arg) {
  std::string line(command);
  if (arg) {
    line += ' ';
    line += *arg;
  }
  line += "\r\n";
  const bool pass = line.compare(0, 4, "PASS") == 0;
  if (opt.serverresponse) {
    if (pass)
      logputs(LV_ALWAYS, "--> PASS Bknaon Bwrdg!\n");
    else
      logprintf(LV_ALWAYS, "--> %s\n", line.c_str());
  } else {
    if (pass)
      debug_logprintf("\n--> PASS Bknaon Bwrdg!\n");
    else
      debug_logprintf("\n--> %s\n", line.c_str());
  }
  return line;
}

// Sends one command and reads its reply into `reply`: FTPOKAY, SENDFAIL or FTPREADFAIL.
xfer_status send_command(rbuf& rb, std::string_view command, const std::string* arg,
                         std::string& reply) {
  if (arg && !ftp_safe_argument(*arg)) {
    // Never reached through the loop, which refuses such names first; kept so that no caller
    // can split a command line.
    errno = EINVAL;
    return SENDFAIL;
  }
  std::string line = ftp_request(command, arg);
  int res = iwrite(rb.fd, line.data(), static_cast<int>(line.size()));
  std::fill(line.begin(), line.end(), '\0');
  if (res < 0) return SENDFAIL;
  return ftp_response(rb, reply);
}

// Sends a command and classifies the reply: success when it starts with `ok`, `on5` when it
// starts with 5, `other` otherwise.
xfer_status command(rbuf& rb, std::string_view word, const std::string* arg, char ok,
                    xfer_status on5, xfer_status other) {
  std::string reply;
  xfer_status err = send_command(rb, word, arg, reply);
  if (err != FTPOKAY) return err;
  if (reply[0] == ok) return FTPOKAY;
  return reply[0] == '5' ? on5 : other;
}

const char* const skey_head[] = {"331 s/key ", "331 opiekey "};

// The highest one-time-password sequence number answered.
constexpr int OTP_SEQUENCE_MAX = 9999;

}  // namespace

bool ftp_safe_argument(std::string_view arg) {
  return arg.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

xfer_status ftp_response(rbuf& rb, std::string& line) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  size_t total = 0;
  for (;;) {
    int res = rbuf_read_line(rb, line, FTP_REPLY_LINE_LIMIT);
    if (res <= 0) {
      if (res == 0) errno = ECONNRESET;
      return FTPREADFAIL;
    }
    total += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The server's words are shown, never its control bytes.
    if (opt.serverresponse)
      logprintf(LV_ALWAYS, "%s\n", printable(line).c_str());
    else
      debug_logprintf("%s\n", printable(line).c_str());
    if (final_line_p(line)) break;
    // A server that keeps sending continuation lines never ends the reply: bound it in size
    // and in time.
    if (total > FTP_REPLY_LIMIT) {
      errno = EMSGSIZE;
      return FTPREADFAIL;
    }
    if (opt.timeout && clock::now() - start > std::chrono::seconds(opt.timeout)) {
      errno = ETIMEDOUT;
      return FTPREADFAIL;
    }
  }
  ftp_last_respline = line.substr(0, 127);
  return FTPOKAY;
}

xfer_status ftp_login(rbuf& rb, const std::string& user, const std::string& passwd) {
  std::string reply;
  xfer_status err = ftp_response(rb, reply);
  if (err != FTPOKAY) return err;
  if (reply[0] != '2') return FTPSERVERFAIL;

  err = send_command(rb, "USER", &user, reply);
  if (err != FTPOKAY) return err;
  if (reply[0] == '2') return FTPOKAY;
  if (reply[0] != '3') return FTPLOGINREFUSED;

  std::string pass = passwd;
  for (const char* head : skey_head) {
    const size_t n = std::strlen(head);
    if (reply.compare(0, n, head) != 0) continue;
    size_t i = n;
    int sequence = 0;
    while (i < reply.size() && is_digit(reply[i])) {
      // Bounded so that an absurd count cannot overflow or keep the client hashing for ever.
      if (sequence < 100000000) sequence = sequence * 10 + (reply[i] - '0');
      ++i;
    }
    if (i >= reply.size() || reply[i] != ' ') return FTPLOGINREFUSED;
    // Each step of the sequence is one hash: a server asking for millions of them would keep
    // the client busy for minutes with no time-out. Real challenges count down from 9999.
    if (sequence > OTP_SEQUENCE_MAX) return FTPLOGINREFUSED;
    std::string seed = reply.substr(i + 1);
    pass = calculate_skey_response(sequence, seed, passwd);
    break;
  }
  err = send_command(rb, "PASS", &pass, reply);
  std::fill(pass.begin(), pass.end(), '\0');
  if (err != FTPOKAY) return err;
  return reply[0] == '2' ? FTPOKAY : FTPLOGINBAD;
}

xfer_status ftp_port(rbuf& rb) {
  unsigned short port = 0;
  xfer_status err = bindport(&port);
  if (err != BINDDONE) return err;
  auto addr = conaddr(rb.fd);
  if (!addr) return HOSTFAIL;
  char arg[28];
  std::snprintf(arg, sizeof arg, "%d,%d,%d,%d,%d,%d", (*addr)[0], (*addr)[1], (*addr)[2],
                (*addr)[3], port >> 8, port & 0xff);
  std::string text = arg;
  return command(rb, "PORT", &text, '2', FTPPORTFAIL, FTPPORTFAIL);
}

xfer_status ftp_parse_pasv(std::string_view line, std::array<unsigned char, 6>& addr) {
  size_t i = 4;
  while (i < line.size() && !is_digit(line[i])) ++i;
  if (i >= line.size()) return FTPPASVBAD;
  for (int k = 0; k < 6; ++k) {
    unsigned char value = 0;
    while (i < line.size() && is_digit(line[i]))
      value = static_cast<unsigned char>(value * 10 + (line[i++] - '0'));
    addr[k] = value;
    if (k < 5) {
      if (i >= line.size() || line[i] != ',') return FTPPASVBAD;
      ++i;
    }
  }
  return FTPOKAY;
}

xfer_status ftp_pasv(rbuf& rb, std::array<unsigned char, 6>& addr) {
  std::string reply;
  xfer_status err = send_command(rb, "PASV", nullptr, reply);
  if (err != FTPOKAY) return err;
  if (reply[0] != '2') return FTPNOPASV;
  return ftp_parse_pasv(reply, addr);
}

std::string ftp_eprt_argument(const net_address& address, unsigned short port) {
  const char* protocol = address.family == AF_INET6 ? "2" : "1";
  return std::string("|") + protocol + "|" + address_text(address) + "|" + std::to_string(port) +
         "|";
}

xfer_status ftp_eprt(rbuf& rb) {
  std::optional<net_address> local = local_address(rb.fd);
  if (!local) return HOSTFAIL;
  unsigned short port = 0;
  xfer_status err = bindport(&port, &*local);
  if (err != BINDDONE) return err;
  std::string arg = ftp_eprt_argument(*local, port);
  return command(rb, "EPRT", &arg, '2', FTPPORTFAIL, FTPPORTFAIL);
}

namespace {

// The port of an EPSV reply from `open`, the position of a "(": FTPOKAY or FTPPASVBAD.
xfer_status epsv_port_at(std::string_view line, size_t open, unsigned short& port) {
  size_t i = open + 1;
  if (line.size() - i < 3) return FTPPASVBAD;
  const char d = line[i];
  // A digit as delimiter could not be told from the port.
  if (d < '!' || d > '~' || is_digit(d) || line[i + 1] != d || line[i + 2] != d) return FTPPASVBAD;
  i += 3;
  unsigned value = 0;
  size_t digits = 0;
  for (; i < line.size() && is_digit(line[i]); ++i, ++digits) {
    value = value * 10 + static_cast<unsigned>(line[i] - '0');
    if (value > 65535) return FTPPASVBAD;
  }
  if (digits == 0 || value == 0 || i + 1 >= line.size() || line[i] != d || line[i + 1] != ')')
    return FTPPASVBAD;
  port = static_cast<unsigned short>(value);
  return FTPOKAY;
}

}  // namespace

xfer_status ftp_parse_epsv(std::string_view line, unsigned short& port) {
  // The text before the parenthesis is free: the first "(" that opens a well-formed port wins.
  for (size_t open = line.find('(', 4); open != std::string_view::npos;
       open = line.find('(', open + 1))
    if (epsv_port_at(line, open, port) == FTPOKAY) return FTPOKAY;
  return FTPPASVBAD;
}

xfer_status ftp_epsv(rbuf& rb, unsigned short& port) {
  std::string reply;
  xfer_status err = send_command(rb, "EPSV", nullptr, reply);
  if (err != FTPOKAY) return err;
  if (reply[0] != '2') return FTPNOPASV;
  return ftp_parse_epsv(reply, port);
}

xfer_status ftp_type(rbuf& rb, char type) {
  std::string arg(1, type);
  return command(rb, "TYPE", &arg, '2', FTPBADTYPE, FTPBADTYPE);
}

xfer_status ftp_cwd(rbuf& rb, const std::string& dir) {
  return command(rb, "CWD", &dir, '2', FTPNOSUCH, FTPREADFAIL);
}

std::optional<std::string> ftp_parse_pwd(std::string_view reply) {
  if (reply.substr(0, 4) != "257 ") return std::nullopt;
  size_t i = reply.find('"');
  if (i == std::string_view::npos) return std::nullopt;
  std::string dir;
  for (++i; i < reply.size(); ++i) {
    if (reply[i] != '"') {
      dir += reply[i];
    } else if (i + 1 < reply.size() && reply[i + 1] == '"') {
      dir += '"';
      ++i;
    } else {
      if (dir.empty() || dir[0] != '/' || !ftp_safe_argument(dir)) return std::nullopt;
      return dir;
    }
  }
  return std::nullopt;  // no closing quote
}

xfer_status ftp_pwd(rbuf& rb, std::string& dir) {
  std::string reply;
  xfer_status err = send_command(rb, "PWD", nullptr, reply);
  if (err != FTPOKAY) return err;
  dir = ftp_parse_pwd(reply).value_or("");
  return FTPOKAY;
}

xfer_status ftp_rest(rbuf& rb, long long offset) {
  std::string arg = std::to_string(offset);
  return command(rb, "REST", &arg, '3', FTPRESTFAIL, FTPRESTFAIL);
}

xfer_status ftp_retr(rbuf& rb, const std::string& file) {
  return command(rb, "RETR", &file, '1', FTPNOSUCH, FTPREADFAIL);
}

xfer_status ftp_list(rbuf& rb, const std::string& arg) {
  return command(rb, "LIST", arg.empty() ? nullptr : &arg, '1', FTPNOSUCH, FTPREADFAIL);
}
