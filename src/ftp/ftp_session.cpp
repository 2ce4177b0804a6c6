#include "ftp/ftp_session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "archive/warc_run.h"
#include "base/local_file.h"
#include "base/options.h"
#include "base/printable.h"
#include "base/text.h"
#include "ftp/ftp_basic.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/host.h"
#include "support/netrc.h"
#include "transfer/progress.h"
#include "transfer/retry.h"
#include "url/local_names.h"
#include "url/url.h"

namespace {

std::string vformat(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, ap);
  return out;
}

// Logs a progress announcement; with -S the protocol trace stands in its place.
void announce(const char* text) {
  if (!opt.serverresponse) logputs(LV_VERBOSE, text);
}

void __attribute__((format(printf, 1, 2))) announcef(const char* format, ...) {
  if (opt.serverresponse) return;
  va_list ap;
  va_start(ap, format);
  std::string text = vformat(format, ap);
  va_end(ap);
  logputs(LV_VERBOSE, text.c_str());
}

// An error message of the command steps: the open announcement line is ended first.
void __attribute__((format(printf, 1, 2))) command_error(const char* format, ...) {
  logputs(LV_VERBOSE, "\n");
  va_list ap;
  va_start(ap, format);
  std::string text = vformat(format, ap);
  va_end(ap);
  logputs(LV_NOTQUIET, text.c_str());
}

// The messages shared by every command after the control connection is up.
void report_control_failure(xfer_status err) {
  if (err == FTPREADFAIL)
    command_error("Error in server response, closing control connection.\n");
  else if (err == SENDFAIL)
    command_error("Write failed, closing control connection.\n");
}

// The control connection runs over IPv6: PASV and PORT cannot carry its addresses, so the
// data connection is negotiated with EPSV and EPRT. Over IPv4 the classic commands are used.
bool extended_p(const ftp_session& con) {
  std::optional<net_address> peer = peer_address(con.control.get());
  return peer && peer->family == AF_INET6;
}

bool safe_credential(const std::string& s) { return ftp_safe_argument(s); }

}  // namespace

void ftp_close_control(ftp_session& con) {
  if (con.control) {
    debug_logprintf("Closing fd %d\n", con.control.get());
    con.control.reset();
  }
  rbuf_uninitialize(con.rb);
}

long long ftp_expected_bytes(std::string_view s) {
  size_t i = 0;
  for (;;) {
    i = s.find('(', i);
    if (i == std::string_view::npos) return 0;
    ++i;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) return 0;
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) continue;
    long long res = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (res > (LLONG_MAX - 9) / 10) return 0;  // no size is that large
      res = res * 10 + (s[i++] - '0');
    }
    if (i >= s.size()) return 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) return 0;
    if (s.size() - i >= 4 && istarts_with(s.substr(i), "byte")) return res;
  }
}

namespace {

// What the steps of one getftp call share. A step returns NOERR to go on, or the status that
// ends the call.
struct getftp_call {
  getftp_call(url_record& url, ftp_session& session, long long* length, long long offset)
      : u(url), con(session), len(length), listed(*length), restval(offset), cmd(session.cmd) {}

  url_record& u;
  ftp_session& con;
  long long* len;          // in: the size from a listing (0: unknown); out: the bytes on disk
  const long long listed;  // the size from a listing (0: unknown)
  long long restval;       // the offset to resume from; 0 when REST is refused
  const int cmd;           // the session's command flags for this call
  std::string user, passwd;
  unique_fd dtsock;  // the data connection
  bool passive_open = false;
  long long expected = 0;  // the size announced by the RETR or LIST reply (0: unknown)
  FILE* fp = nullptr;      // where the data goes: `owned`, or the -O stream
  unique_file owned;
  // The outcome of the copy: 0 end of data, -1 data connection error, -2 local write error.
  int res = 0;
  int saved_errno = 0;
  std::string tms, tmrate;  // time and rate of the copy, for its messages
  // --warc-file: the data connection's bytes, kept as a resource record.
  std::unique_ptr<warc_resource_capture> capture;

  bool wants_data() const { return cmd & (DO_RETR | DO_LIST); }
  // Every failure after PASV or PORT also releases the data sockets.
  xfer_status fail_closing(xfer_status err) {
    ftp_close_control(con);
    closeport(dtsock);
    return err;
  }
};

using getftp_step = xfer_status (*)(getftp_call&);

// 1. Credentials: the URL's, then netrc's, then the defaults.
xfer_status take_credentials(getftp_call& s) {
  std::optional<std::string> user = s.u.user, passwd = s.u.passwd;
  search_netrc(s.u.host, user, passwd, 1);
  if (!user) user = opt.login;
  if (!passwd) passwd = opt.passwd ? *opt.passwd : ftp_getaddress();
  if (!safe_credential(*user) || !safe_credential(*passwd)) {
    logputs(LV_NOTQUIET, "The user name or password holds a line break; not sending it.\n");
    return FTPLOGINBAD;
  }
  s.user = std::move(*user);
  s.passwd = std::move(*passwd);
  return NOERR;
}

// 2. No transfer has run in this call yet.
xfer_status clear_transfer_time(getftp_call& s) {
  s.con.xfer_msecs = 0;
  return NOERR;
}

// 3. The control connection, new with DO_LOGIN; otherwise the open one is used.
xfer_status connect_control(getftp_call& s) {
  if (!(s.cmd & DO_LOGIN)) return NOERR;
  const url_record& u = s.u;
  ftp_close_control(s.con);
  s.con.turned_away = false;
  logprintf(LV_VERBOSE, "Connecting to %s:%hu... ", shown_host(u.host).c_str(), u.port);
  unique_fd sock;
  switch (make_connection(sock, u.host, u.port)) {
    case NOERR:
      break;
    case HOSTFAIL:
      command_error("%s: %s\n", u.host.c_str(), herrmsg(h_errno));
      return HOSTFAIL;
    case SOCKFAIL:
      command_error("socket: %s\n", std::strerror(errno));
      return SOCKFAIL;
    case CONNREFUSED:
      command_error("Connection to %s:%hu refused.\n", shown_host(u.host).c_str(), u.port);
      debug_logprintf("Closing fd %d\n", sock.get());
      s.con.turned_away = true;
      return CONNREFUSED;
    default:
      command_error("connect: %s\n", std::strerror(errno));
      debug_logprintf("Closing fd %d\n", sock.get());
      return CONNFAIL;
  }
  s.con.control = std::move(sock);
  s.con.login_dir.clear();
  rbuf_initialize(s.con.rb, s.con.control.get());
  rbuf_discard(s.con.rb);
  logputs(LV_VERBOSE, "connected!\n");
  logprintf(LV_VERBOSE, "Logging in as %s ... ", s.user.c_str());
  if (opt.serverresponse) logputs(LV_ALWAYS, "\n");
  return NOERR;
}

// 4. Login, on a new connection.
xfer_status log_in(getftp_call& s) {
  if (!(s.cmd & DO_LOGIN)) return NOERR;
  xfer_status err = ftp_login(s.con.rb, s.user, s.passwd);
  if (err == FTPOKAY) {
    announce("Logged in!\n");
    return NOERR;
  }
  // A wrong password is the user's; anything else before it is the server's answer to one
  // session too many.
  s.con.turned_away = err != FTPLOGINBAD;
  switch (err) {
    case FTPSERVERFAIL:
      command_error("Error in server greeting.\n");
      break;
    case FTPLOGINREFUSED:
      command_error("The server refuses login.\n");
      break;
    case FTPLOGINBAD:
      command_error("Login incorrect.\n");
      break;
    default:
      report_control_failure(err);
      break;
  }
  ftp_close_control(s.con);
  return err;
}

// 5. Transfer type, once per new connection.
xfer_status set_transfer_type(getftp_call& s) {
  if (!(s.cmd & DO_LOGIN)) return NOERR;
  const char type = static_cast<char>(std::toupper(static_cast<unsigned char>(s.u.ftp_type)));
  announcef("==> TYPE %c ... ", type);
  xfer_status err = ftp_type(s.con.rb, type);
  if (err == FTPOKAY) {
    announce("done.  ");
    return NOERR;
  }
  if (err == FTPBADTYPE)
    command_error("Unknown type `%c', closing control connection.\n", type);
  else
    report_control_failure(err);
  ftp_close_control(s.con);
  return err;
}

// 5a. Login directory, once per new connection of a recursive run: the sub-directories that
// the recursion enters are paths under it (a server may log a user in to a home directory
// rather than to "/"). A reply without a usable directory leaves the paths as they are.
xfer_status learn_login_dir(getftp_call& s) {
  if (!(s.cmd & DO_LOGIN) || !s.con.recursive) return NOERR;
  xfer_status err = ftp_pwd(s.con.rb, s.con.login_dir);
  if (err == FTPOKAY) {
    debug_logprintf("Login directory: `%s'.\n", printable(s.con.login_dir).c_str());
    return NOERR;
  }
  report_control_failure(err);
  ftp_close_control(s.con);
  return err;
}

// Where CWD goes for the URL's directory: a path built by the recursion is placed under the
// login directory; anything else is sent as it is.
std::string server_dir(const getftp_call& s) {
  const std::string& login = s.con.login_dir;
  if (!s.con.dir_under_login || login.empty() || login == "/") return s.u.dir;
  std::string_view base = login;
  if (base.back() == '/') base.remove_suffix(1);
  return std::string(base) + s.u.dir;
}

// 6. Directory: the whole of the URL's directory in one CWD.
xfer_status change_directory(getftp_call& s) {
  const std::string& dir = s.u.dir;
  if (!(s.cmd & DO_CWD)) {
    logputs(LV_VERBOSE, "==> CWD not required.\n");
    return NOERR;
  }
  if (dir.empty()) {
    logputs(LV_VERBOSE, "==> CWD not needed.\n");
    return NOERR;
  }
  announcef("==> CWD %s ... ", dir.c_str());
  xfer_status err = ftp_cwd(s.con.rb, server_dir(s));
  if (err == FTPOKAY) {
    announce("done.\n");
    return NOERR;
  }
  if (err == FTPNOSUCH)
    command_error("No such directory `%s'.\n\n", dir.c_str());
  else
    report_control_failure(err);
  ftp_close_control(s.con);
  return err;
}

// 7. and 11. A call without RETR or LIST is done here, without a data connection.
xfer_status stop_without_data(getftp_call& s) { return s.wants_data() ? NOERR : XFERDONE; }

// The data connection of passive mode, to `host` (its text for messages) on `port`: NOERR,
// or the failure after its message, with the control connection closed.
xfer_status connect_data(getftp_call& s, const std::string& host, xfer_status st,
                         unsigned short port) {
  switch (st) {
    case NOERR:
      s.passive_open = true;
      announce("done.    ");
      return NOERR;
    case HOSTFAIL:
      command_error("%s: %s\n", host.c_str(), herrmsg(h_errno));
      return s.fail_closing(HOSTFAIL);
    case SOCKFAIL:
      command_error("socket: %s\n", std::strerror(errno));
      return s.fail_closing(SOCKFAIL);
    case CONNREFUSED:
      command_error("Connection to %s:%hu refused.\n", shown_host(host).c_str(), port);
      return s.fail_closing(CONNREFUSED);
    default:
      command_error("connect: %s\n", std::strerror(errno));
      return s.fail_closing(CONNFAIL);
  }
}

// 8. over IPv4: PASV. The reply's address is the server's choice and may name any host: the
// data connection goes to the control connection's own peer, with the port from the reply.
xfer_status open_pasv_data(getftp_call& s) {
  announce("==> PASV ... ");
  std::array<unsigned char, 6> pasv{};
  xfer_status err = ftp_pasv(s.con.rb, pasv);
  if (err == FTPREADFAIL || err == SENDFAIL) {
    report_control_failure(err);
    return s.fail_closing(err);
  }
  if (err == FTPNOPASV) {
    command_error("Cannot initiate PASV transfer.\n");
    return NOERR;
  }
  if (err == FTPPASVBAD) {
    command_error("Cannot parse PASV response.\n");
    return NOERR;
  }
  char named[16];
  std::snprintf(named, sizeof named, "%d.%d.%d.%d", pasv[0], pasv[1], pasv[2], pasv[3]);
  std::optional<net_address> peer = peer_address(s.con.control.get());
  std::string host = peer && peer->family == AF_INET ? address_text(*peer) : s.u.host;
  const unsigned short port = static_cast<unsigned short>(pasv[4] * 256 + pasv[5]);
  if (host != named) debug_logprintf("PASV reply names %s; using the control peer.\n", named);
  debug_logprintf("Will try connecting to %s:%hu.\n", host.c_str(), port);
  return connect_data(s, host, make_connection(s.dtsock, host, port), port);
}

// 8. over IPv6: EPSV, whose reply names only the port; the address is the control
// connection's peer.
xfer_status open_epsv_data(getftp_call& s, const net_address& peer) {
  announce("==> EPSV ... ");
  unsigned short port = 0;
  xfer_status err = ftp_epsv(s.con.rb, port);
  if (err == FTPREADFAIL || err == SENDFAIL) {
    report_control_failure(err);
    return s.fail_closing(err);
  }
  if (err == FTPNOPASV) {
    command_error("Cannot initiate EPSV transfer.\n");
    return NOERR;
  }
  if (err == FTPPASVBAD) {
    command_error("Cannot parse EPSV response.\n");
    return NOERR;
  }
  const std::string host = address_text(peer);
  debug_logprintf("Will try connecting to %s:%hu.\n", shown_host(host).c_str(), port);
  return connect_data(s, host, connect_address(s.dtsock, peer, port), port);
}

// 8. Passive data connection. A server without PASV (EPSV), or with a reply that cannot be
// read, is asked for PORT (EPRT) instead.
xfer_status open_passive_data(getftp_call& s) {
  if (!opt.passiveftp) return NOERR;
  std::optional<net_address> peer = peer_address(s.con.control.get());
  return peer && peer->family == AF_INET6 ? open_epsv_data(s, *peer) : open_pasv_data(s);
}

// 9. Active data connection, when no passive one is open: PORT over IPv4, EPRT over IPv6.
xfer_status open_active_data(getftp_call& s) {
  if (s.passive_open) return NOERR;
  const bool extended = extended_p(s.con);
  announce(extended ? "==> EPRT ... " : "==> PORT ... ");
  xfer_status err = extended ? ftp_eprt(s.con.rb) : ftp_port(s.con.rb);
  switch (err) {
    case FTPOKAY:
      announce("done.    ");
      return NOERR;
    case HOSTFAIL:
      command_error("%s: %s\n", s.u.host.c_str(), herrmsg(h_errno));
      return s.fail_closing(err);
    case SOCKFAIL:
      command_error("socket: %s\n", std::strerror(errno));
      return s.fail_closing(err);
    case FTPPORTFAIL:
      command_error(extended ? "Invalid EPRT.\n" : "Invalid PORT.\n");
      return s.fail_closing(err);
    case PORTFAIL:
    case BINDFAIL:
    case LISTENFAIL:
      // Only the listening socket failed: the control connection stays usable.
      command_error("Bind error (%s).\n", std::strerror(errno));
      closeport(s.dtsock);
      return err;
    default:
      report_control_failure(err);
      return s.fail_closing(err);
  }
}

// 10.1 Resume at the offset. A server that refuses REST sends the whole file, which is then
// written anew.
xfer_status resume_at_offset(getftp_call& s) {
  if (!s.restval || !(s.cmd & DO_RETR)) return NOERR;
  announcef("==> REST %lld ... ", s.restval);
  xfer_status err = ftp_rest(s.con.rb, s.restval);
  if (err == FTPREADFAIL || err == SENDFAIL) {
    report_control_failure(err);
    return s.fail_closing(err);
  }
  if (err == FTPRESTFAIL) {
    logputs(LV_VERBOSE, "\nREST failed, starting from scratch.\n");
    s.restval = 0;
  } else {
    announce("done.    ");
  }
  return NOERR;
}

// The reply to RETR or LIST: a control failure closes the connection; a missing name is
// reported as `missing` and leaves the control connection usable for the next; otherwise the
// size the reply announces is kept.
xfer_status take_transfer_reply(getftp_call& s, xfer_status err, const std::string& missing) {
  if (err == FTPREADFAIL || err == SENDFAIL) {
    report_control_failure(err);
    return s.fail_closing(err);
  }
  if (err == FTPNOSUCH) {
    command_error("%s.\n\n", missing.c_str());
    closeport(s.dtsock);
    return FTPNOSUCH;
  }
  announce("done.\n");
  s.expected = ftp_expected_bytes(ftp_last_respline);
  return NOERR;
}

// 10.2 Request the file. A missing file leaves the control connection usable for the next.
xfer_status request_file(getftp_call& s) {
  if (!(s.cmd & DO_RETR)) return NOERR;
  if (opt.verbose && !opt.serverresponse) {
    if (s.restval) logputs(LV_VERBOSE, "\n");
    logprintf(LV_VERBOSE, "==> RETR %s ... ", s.u.file.c_str());
  }
  return take_transfer_reply(s, ftp_retr(s.con.rb, s.u.file), "No such file `" + s.u.file + "'");
}

// 10.3 Request the listing of the current directory.
xfer_status request_listing(getftp_call& s) {
  if (!(s.cmd & DO_LIST)) return NOERR;
  announce("==> LIST ... ");
  return take_transfer_reply(s, ftp_list(s.con.rb), "No such file or directory `.'");
}

// 10.4 Accept the server's data connection, in active mode.
xfer_status accept_data(getftp_call& s) {
  if (s.passive_open) return NOERR;
  // The data must come from the server itself, not from whoever reaches the port first.
  std::optional<net_address> peer = peer_address(s.con.control.get());
  if (!peer) errno = ENOTCONN;
  if (peer && acceptport(s.dtsock, *peer) == ACCEPTDONE) return NOERR;
  logprintf(LV_NOTQUIET, "accept: %s\n", std::strerror(errno));
  // The server may still answer the transfer command later; a reply left unread would be taken
  // for the answer to the next command, so the next try starts a new connection.
  return s.fail_closing(ACCEPTFAIL);
}

// 12. The local file: the -O stream for a file, otherwise `local`, appended to when resuming.
xfer_status open_local(getftp_call& s) {
  if (opt.output_stream && !(s.cmd & DO_LIST)) {
    s.fp = opt.output_stream;
    return NOERR;
  }
  const std::string& local = *s.u.local;
  mkalldirs(local);
  if (opt.backups) rotate_backups(local);
  // The retrieval loop removed any link at the name; one made since is refused by the open.
  struct stat st;
  if (lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) chmod(local.c_str(), 0600);
  s.owned = open_local_file(local, s.restval ? open_mode::append : open_mode::truncate);
  if (!s.owned) {
    logprintf(LV_NOTQUIET, "%s: %s\n", local.c_str(), std::strerror(errno));
    return s.fail_closing(FILEOPENFAIL);
  }
  s.fp = s.owned.get();
  return NOERR;
}

// 13. Length: the listing's size, else the one the server announced.
xfer_status report_length(getftp_call& s) {
  const long long len = *s.len;
  if (len) {
    logprintf(LV_VERBOSE, "Length: %s", legible(len).c_str());
    if (s.restval) logprintf(LV_VERBOSE, " [%s to go]", legible(len - s.restval).c_str());
    logputs(LV_VERBOSE, "\n");
  } else if (s.expected) {
    logprintf(LV_VERBOSE, "Length: %s", legible(s.expected).c_str());
    if (s.restval) logprintf(LV_VERBOSE, " [%s to go]", legible(s.expected - s.restval).c_str());
    logputs(LV_VERBOSE, " (unauthoritative)\n");
  }
  return NOERR;
}

// 14. Transfer: the data connection into the file, which is closed (or, for -O, flushed) at
// once. A local write error ends the call; a data connection error waits for the closing reply.
xfer_status copy_data(getftp_call& s) {
  reset_timer();
  const std::string& local = *s.u.local;
  rbuf data;  // read through only when the archive taps it
  if (warc_writer* w = run_warc()) {
    std::string ip;
    if (auto peer = peer_address(s.con.control.get())) ip = address_text(*peer);
    s.capture = std::make_unique<warc_resource_capture>(
        *w, str_url(s.u, true).value_or(s.u.url), ip,
        (s.cmd & DO_LIST) ? "text/plain" : "application/octet-stream");
    rbuf_initialize(data, s.dtsock.get());
    data.tap = s.capture.get();
  }
  s.res =
      get_contents(s.dtsock.get(), s.fp, s.len, s.restval, s.expected, s.capture ? &data : nullptr,
                   s.fp == opt.output_stream && opt.outputdocument ? *opt.outputdocument : local);
  s.saved_errno = errno;
  s.con.xfer_msecs = elapsed_time();
  s.tms = time_str();
  s.tmrate = rate(*s.len - s.restval, s.con.xfer_msecs);
  closeport(s.dtsock);
  if (s.owned) {
    // Buffered bytes reach the disk only now: a full disk may first show here.
    if (close_checked(s.owned) != 0 && s.res == 0) {
      s.res = -2;
      s.saved_errno = errno;
    }
  } else if (std::fflush(s.fp) != 0 && s.res == 0) {
    s.res = -2;
    s.saved_errno = errno;
  }
  if (s.res == -2) {
    logprintf(LV_NOTQUIET, "%s: %s, closing control connection.\n", s.u.local->c_str(),
              std::strerror(s.saved_errno));
    ftp_close_control(s.con);
    return FILEWRITEFAIL;
  }
  if (s.res == -1 && s.saved_errno == ETIME) {
    logprintf(LV_NOTQUIET, "%s (%s) - %s at byte %lld; ", s.tms.c_str(), s.tmrate.c_str(),
              deadline_reached().c_str(), *s.len);
    if (opt.serverresponse) logputs(LV_ALWAYS, "\n");
  } else if (s.res == -1) {
    logprintf(LV_NOTQUIET, "%s (%s) - Data connection: %s; ", s.tms.c_str(), s.tmrate.c_str(),
              std::strerror(s.saved_errno));
    if (opt.serverresponse) logputs(LV_ALWAYS, "\n");
  }
  return NOERR;
}

// Whether the control connection has something to read right now.
bool reply_waiting(const rbuf& rb) { return rb.avail > 0 || select_fd(rb.fd, 0, 0) > 0; }

// A file whose data connection closed before its size (listed, else announced) arrived is
// incomplete even when the server confirms the transfer: the retry loop resumes it. In ASCII
// mode the line ends change the size, so there it cannot tell.
bool ended_early(getftp_call& s) {
  if (!(s.cmd & DO_RETR) || std::toupper(static_cast<unsigned char>(s.u.ftp_type)) == 'A')
    return false;
  const long long size = s.listed ? s.listed : s.expected;
  if (!size || *s.len >= size) return false;
  logprintf(LV_NOTQUIET, "%s (%s) - Data connection closed at byte %lld of %lld.\n", s.tms.c_str(),
            s.tmrate.c_str(), *s.len, size);
  return true;
}

// 15. Closing reply. A transfer is complete only when the data arrived whole and the server
// confirms it.
xfer_status closing_reply(getftp_call& s) {
  std::string reply;
  const bool reported = s.res == -1;  // the data connection's message is already out
  // A data connection that stalled has used up the whole time-out: a closing reply that is not
  // already waiting is not waited for a second time, so the try ends within -T.
  const bool stalled = reported && (s.saved_errno == ETIMEDOUT || s.saved_errno == ETIME);
  xfer_status err =
      stalled && !reply_waiting(s.con.rb) ? FTPREADFAIL : ftp_response(s.con.rb, reply);
  rbuf_discard(s.con.rb);
  if (err != FTPOKAY) {
    if (!reported) logprintf(LV_NOTQUIET, "%s (%s) - ", s.tms.c_str(), s.tmrate.c_str());
    logputs(LV_NOTQUIET, "Control connection closed.\n");
    ftp_close_control(s.con);
    return FTPXFERABORT;
  }
  if (reply[0] != '2') {
    if (!reported) logprintf(LV_NOTQUIET, "%s (%s) - ", s.tms.c_str(), s.tmrate.c_str());
    logputs(LV_NOTQUIET, "Data transfer aborted.\n");
    return FTPXFERABORT;
  }
  if (reported) return FTPXFERABORT;
  return ended_early(s) ? FTPXFERABORT : NOERR;
}

// 15, with --warc-file: the resource record, marked as cut short when the transfer was not
// whole (a resumed one holds the rest of the file only).
xfer_status read_closing_reply(getftp_call& s) {
  xfer_status st = closing_reply(s);
  if (s.capture) {
    warc_truncated cut = warc_truncated::none;
    if (s.res == -1 && (s.saved_errno == ETIME || s.saved_errno == ETIMEDOUT))
      cut = warc_truncated::time;
    else if (s.res == -1 || st != NOERR)
      cut = warc_truncated::disconnect;
    else if (s.restval > 0)
      cut = warc_truncated::unspecified;
    s.capture->finish(cut);
    s.capture.reset();
  }
  return st;
}

// 16. The control connection stays open only when the caller keeps it.
xfer_status close_unless_kept(getftp_call& s) {
  if (!(s.cmd & KEEP_OPEN)) ftp_close_control(s.con);
  return NOERR;
}

// 17. With -S, the listing just saved is shown in the log.
xfer_status show_listing(getftp_call& s) {
  if (!opt.serverresponse || !(s.cmd & DO_LIST)) return NOERR;
  const std::string& local = *s.u.local;
  mkalldirs(local);
  unique_file lf(std::fopen(local.c_str(), "rb"));
  if (!lf) {
    logprintf(LV_ALWAYS, "%s: %s\n", local.c_str(), std::strerror(errno));
    return NOERR;
  }
  while (auto line = read_whole_line(lf.get())) {
    // The server's lines as they came, line ends included, without their control bytes.
    const bool crlf = !line->empty() && line->back() == '\r';
    if (crlf) line->pop_back();
    logprintf(LV_ALWAYS, "%s%s\n", printable(*line).c_str(), crlf ? "\r" : "");
  }
  return NOERR;
}

}  // namespace

// The session as the sequence of its steps; each step does nothing when the command flags do not
// ask for it, and the first step that fails ends the call with its status.
xfer_status getftp(url_record& u, long long* len, long long restval, ftp_session& con) {
  static constexpr getftp_step steps[] = {
      take_credentials,     // 1.
      clear_transfer_time,  // 2.
      connect_control,      // 3. DO_LOGIN
      log_in,               // 4. DO_LOGIN
      set_transfer_type,    // 5. DO_LOGIN
      learn_login_dir,      // 5a. DO_LOGIN and a recursive walk
      change_directory,     // 6. DO_CWD
      stop_without_data,    // 7. and 11. neither DO_RETR nor DO_LIST: XFERDONE
      open_passive_data,    // 8. opt.passiveftp
      open_active_data,     // 9. no passive connection
      resume_at_offset,     // 10.1 DO_RETR from an offset
      request_file,         // 10.2 DO_RETR
      request_listing,      // 10.3 DO_LIST
      accept_data,          // 10.4 no passive connection
      open_local,           // 12.
      report_length,        // 13.
      copy_data,            // 14.
      read_closing_reply,   // 15.
      close_unless_kept,    // 16. KEEP_OPEN clear
      show_listing,         // 17. opt.serverresponse and DO_LIST
  };
  getftp_call call(u, con, len, restval);
  for (getftp_step step : steps)
    if (xfer_status err = step(call); err != NOERR) return err;
  return XFERDONE;  // 18.
}
