// Fuzz target of the FTP command layer as a server's replies drive it: the reply reader
// (ftp_response), the login exchange with its one-time-password challenges, the PASV and EPSV
// reply parsers and the other commands, all reading from a socket that holds the fuzz input.
// Invariants: a complete reply's final line starts with three digits and a space and holds no
// line feed; the remembered final line stays within 127 characters.
#include <array>
#include <cstdint>
#include <string>

#include "ftp/ftp_basic.h"
#include "fuzz_common.h"

namespace {

void check_reply(xfer_status err, const std::string& line) {
  if (err != FTPOKAY) return;
  fuzz::check(line.size() >= 4 && line[3] == ' ', "ftp_response: final line of another form");
  fuzz::check(line.find('\n') == std::string::npos, "ftp_response: line feed in the line");
  fuzz::check(ftp_last_respline.size() <= 127, "ftp_last_respline longer than 127");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  if (size < 1 || size > fuzz::SOCKET_INPUT_LIMIT) return 0;
  const uint8_t mode = data[0];
  std::string_view replies = fuzz::as_view(data + 1, size - 1);

  std::array<unsigned char, 6> addr{};
  {
    // The final line of the first reply goes to the PASV and EPSV parsers directly.
    size_t nl = replies.find('\n');
    (void)ftp_parse_pasv(replies.substr(0, nl), addr);
    unsigned short port = 0;
    if (ftp_parse_epsv(replies.substr(0, nl), port) == FTPOKAY)
      fuzz::check(port != 0, "ftp_parse_epsv: port 0 accepted");
  }

  fuzz::fed_socket sock(replies);
  rbuf rb;
  rbuf_initialize(rb, sock.fd());
  if (mode & 1) {
    // The command sequence of a session: every step reads one reply.
    if (ftp_login(rb, "user", "secret") != FTPOKAY) return 0;
    (void)ftp_type(rb, 'I');
    if (mode & 2) {
      unsigned short port = 0;
      (void)ftp_epsv(rb, port);
    } else {
      (void)ftp_pasv(rb, addr);
    }
    (void)ftp_cwd(rb, "/pub");
    (void)ftp_rest(rb, 1234);
    (void)ftp_retr(rb, "file");
    (void)ftp_list(rb);
    return 0;
  }
  // Reply after reply until the stream ends; each reply consumes at least one byte.
  std::string line;
  for (size_t round = 0; round <= replies.size(); ++round) {
    xfer_status err = ftp_response(rb, line);
    check_reply(err, line);
    if (err != FTPOKAY) return 0;
    if (line[0] == '2') {
      (void)ftp_parse_pasv(line, addr);
      unsigned short port = 0;
      (void)ftp_parse_epsv(line, port);
    }
  }
  fuzz::check(false, "ftp_response: more replies than input bytes");
  return 0;
}
