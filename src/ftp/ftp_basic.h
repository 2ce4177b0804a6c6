// The FTP command layer: reads whole replies from the control connection and sends one command
// each (login with one-time-password challenges, PORT, PASV, their IPv6 forms EPRT and EPSV,
// TYPE, CWD, REST, RETR, LIST), classifying the reply into an xfer_status. Used by the FTP
// transfer session only.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/xfer_status.h"
#include "net/host.h"  // net_address
#include "net/rbuf.h"

// The final line of the most recent complete reply, at most 127 characters.
extern thread_local std::string ftp_last_respline;

// Longest reply line, and most bytes of one reply (continuation lines included): a server that
// goes past either ends the reply with FTPREADFAIL.
constexpr size_t FTP_REPLY_LINE_LIMIT = 1 << 20;
constexpr size_t FTP_REPLY_LIMIT = 1 << 20;

// Reads one complete (possibly multi-line) reply; `line` receives its final line without the
// line end. FTPOKAY, or FTPREADFAIL on end of stream, error, time-out or an over-long reply.
xfer_status ftp_response(rbuf& rb, std::string& line);

// True when `arg` can stand in a command line: no CR, LF or NUL that could end the line early.
bool ftp_safe_argument(std::string_view arg);

xfer_status ftp_login(rbuf& rb, const std::string& user, const std::string& passwd);
// Opens the listening data socket and sends PORT with its address; the socket stays open
// (closeport releases it) whatever the reply.
xfer_status ftp_port(rbuf& rb);
// Sends PASV; on FTPOKAY `addr` holds the four address bytes and the port's high and low byte.
xfer_status ftp_pasv(rbuf& rb, std::array<unsigned char, 6>& addr);
// The extended forms for a control connection over IPv6, where PORT and PASV cannot carry the
// address. EPRT: like ftp_port, with the listening socket on the control connection's own
// address. EPSV: on FTPOKAY `port` holds the port the reply names (the server's address is
// the control connection's peer); FTPNOPASV, FTPPASVBAD, FTPREADFAIL or SENDFAIL otherwise.
xfer_status ftp_eprt(rbuf& rb);
xfer_status ftp_epsv(rbuf& rb, unsigned short& port);
xfer_status ftp_type(rbuf& rb, char type);
xfer_status ftp_cwd(rbuf& rb, const std::string& dir);
// PWD: FTPOKAY with `dir` set to the current directory, or left empty when the reply names
// none that can be used; FTPREADFAIL or SENDFAIL.
xfer_status ftp_pwd(rbuf& rb, std::string& dir);
// The directory named by a 257 reply ("257 \"/home/u\" is current", with "" for a quote
// inside), when it is an absolute path that can go into a command line.
std::optional<std::string> ftp_parse_pwd(std::string_view reply);
xfer_status ftp_rest(rbuf& rb, long long offset);
xfer_status ftp_retr(rbuf& rb, const std::string& file);
// Sends LIST, with `arg` when it is not empty.
xfer_status ftp_list(rbuf& rb, const std::string& arg = {});

// The PASV reply parser on its own: FTPOKAY with `addr` filled, or FTPPASVBAD.
xfer_status ftp_parse_pasv(std::string_view line, std::array<unsigned char, 6>& addr);

// The EPSV reply parser on its own: the port of "229 text (|||6446|)" (any one delimiter from
// "!" to "~" but a digit, in place of "|"; the address fields empty): FTPOKAY, or FTPPASVBAD.
xfer_status ftp_parse_epsv(std::string_view line, unsigned short& port);

// The argument of EPRT for `address` and `port`: "|1|10.0.0.1|6275|" or "|2|::1|6275|".
std::string ftp_eprt_argument(const net_address& address, unsigned short port);
