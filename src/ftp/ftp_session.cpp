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

#include "base/local_file.h"
#include "base/options.h"
#include "base/text.h"
#include "ftp/ftp_basic.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/host.h"
#include "support/netrc.h"
#include "transfer/progress.h"
#include "url/local_names.h"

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

// The address that the control connection is connected to, as a dotted quad.
std::optional<std::string> control_peer(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0 || sin.sin_family != AF_INET)
    return std::nullopt;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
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

xfer_status getftp(url_record& u, long long* len, long long restval, ftp_session& con) {
  // 1. Credentials.
  std::optional<std::string> user = u.user, passwd = u.passwd;
  search_netrc(u.host, user, passwd, 1);
  if (!user) user = opt.login;
  if (!opt.passwd) opt.passwd = ftp_getaddress();
  if (!passwd) passwd = opt.passwd;
  if (!safe_credential(*user) || !safe_credential(*passwd)) {
    logputs(LV_NOTQUIET, "The user name or password holds a line break; not sending it.\n");
    return FTPLOGINBAD;
  }

  // 2.
  con.xfer_msecs = 0;
  const int cmd = con.cmd;

  // 3. The control connection.
  if (cmd & DO_LOGIN) {
    ftp_close_control(con);
    logprintf(LV_VERBOSE, "Connecting to %s:%hu... ", u.host.c_str(), u.port);
    unique_fd sock;
    xfer_status err = make_connection(sock, u.host, u.port);
    switch (err) {
      case NOERR:
        break;
      case HOSTFAIL:
        command_error("%s: %s\n", u.host.c_str(), herrmsg(h_errno));
        return HOSTFAIL;
      case SOCKFAIL:
        command_error("socket: %s\n", std::strerror(errno));
        return SOCKFAIL;
      case CONNREFUSED:
        command_error("Connection to %s:%hu refused.\n", u.host.c_str(), u.port);
        debug_logprintf("Closing fd %d\n", sock.get());
        return CONNREFUSED;
      default:
        command_error("connect: %s\n", std::strerror(errno));
        debug_logprintf("Closing fd %d\n", sock.get());
        return CONNFAIL;
    }
    con.control = std::move(sock);
    rbuf_initialize(con.rb, con.control.get());
    rbuf_discard(con.rb);
    logputs(LV_VERBOSE, "connected!\n");
    logprintf(LV_VERBOSE, "Logging in as %s ... ", user->c_str());
    if (opt.serverresponse) logputs(LV_ALWAYS, "\n");

    // 4. Login.
    err = ftp_login(con.rb, *user, *passwd);
    if (err != FTPOKAY) {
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
      ftp_close_control(con);
      return err;
    }
    announce("Logged in!\n");

    // 5. Transfer type, once per connection.
    const char type = static_cast<char>(std::toupper(static_cast<unsigned char>(u.ftp_type)));
    announcef("==> TYPE %c ... ", type);
    err = ftp_type(con.rb, type);
    if (err != FTPOKAY) {
      if (err == FTPBADTYPE)
        command_error("Unknown type `%c', closing control connection.\n", type);
      else
        report_control_failure(err);
      ftp_close_control(con);
      return err;
    }
    announce("done.  ");
  }

  // 6. Directory.
  if (!(cmd & DO_CWD)) {
    logputs(LV_VERBOSE, "==> CWD not required.\n");
  } else if (u.dir.empty()) {
    logputs(LV_VERBOSE, "==> CWD not needed.\n");
  } else {
    announcef("==> CWD %s ... ", u.dir.c_str());
    xfer_status err = ftp_cwd(con.rb, u.dir);
    if (err != FTPOKAY) {
      if (err == FTPNOSUCH)
        command_error("No such directory `%s'.\n\n", u.dir.c_str());
      else
        report_control_failure(err);
      ftp_close_control(con);
      return err;
    }
    announce("done.\n");
  }

  // 7.
  if (!(cmd & (DO_RETR | DO_LIST))) return XFERDONE;

  unique_fd dtsock;
  bool passive_open = false;
  // Every failure after PASV or PORT also releases the data sockets.
  auto fail_closing = [&](xfer_status err) {
    ftp_close_control(con);
    closeport(dtsock);
    return err;
  };

  // 8. Passive data connection.
  if (opt.passiveftp) {
    announce("==> PASV ... ");
    std::array<unsigned char, 6> pasv{};
    xfer_status err = ftp_pasv(con.rb, pasv);
    if (err == FTPREADFAIL || err == SENDFAIL) {
      report_control_failure(err);
      return fail_closing(err);
    }
    if (err == FTPNOPASV) {
      command_error("Cannot initiate PASV transfer.\n");
    } else if (err == FTPPASVBAD) {
      command_error("Cannot parse PASV response.\n");
    } else {
      // The reply's address is the server's choice and may name any host: connect to the
      // control connection's own peer, with the port from the reply.
      char named[16];
      std::snprintf(named, sizeof named, "%d.%d.%d.%d", pasv[0], pasv[1], pasv[2], pasv[3]);
      std::string host = control_peer(con.control.get()).value_or(u.host);
      const unsigned short port = static_cast<unsigned short>(pasv[4] * 256 + pasv[5]);
      if (host != named) debug_logprintf("PASV reply names %s; using the control peer.\n", named);
      debug_logprintf("Will try connecting to %s:%hu.\n", host.c_str(), port);
      err = make_connection(dtsock, host, port);
      switch (err) {
        case NOERR:
          break;
        case HOSTFAIL:
          command_error("%s: %s\n", host.c_str(), herrmsg(h_errno));
          return fail_closing(HOSTFAIL);
        case SOCKFAIL:
          command_error("socket: %s\n", std::strerror(errno));
          return fail_closing(SOCKFAIL);
        case CONNREFUSED:
          command_error("Connection to %s:%hu refused.\n", host.c_str(), port);
          return fail_closing(CONNREFUSED);
        default:
          command_error("connect: %s\n", std::strerror(errno));
          return fail_closing(CONNFAIL);
      }
      passive_open = true;
      announce("done.    ");
    }
  }

  // 9. Active data connection.
  if (!passive_open) {
    announce("==> PORT ... ");
    xfer_status err = ftp_port(con.rb);
    switch (err) {
      case FTPOKAY:
        break;
      case HOSTFAIL:
        command_error("%s: %s\n", u.host.c_str(), herrmsg(h_errno));
        return fail_closing(err);
      case SOCKFAIL:
        command_error("socket: %s\n", std::strerror(errno));
        return fail_closing(err);
      case FTPPORTFAIL:
        command_error("Invalid PORT.\n");
        return fail_closing(err);
      case PORTFAIL:
      case BINDFAIL:
      case LISTENFAIL:
        command_error("Bind error (%s).\n", std::strerror(errno));
        closeport(dtsock);
        return err;
      default:
        report_control_failure(err);
        return fail_closing(err);
    }
    announce("done.    ");
  }

  // 10. Resume, request and accept.
  if (restval && (cmd & DO_RETR)) {
    announcef("==> REST %lld ... ", restval);
    xfer_status err = ftp_rest(con.rb, restval);
    if (err == FTPREADFAIL || err == SENDFAIL) {
      report_control_failure(err);
      return fail_closing(err);
    }
    if (err == FTPRESTFAIL) {
      logputs(LV_VERBOSE, "\nREST failed, starting from scratch.\n");
      restval = 0;
    } else {
      announce("done.    ");
    }
  }

  long long expected = 0;
  if (cmd & DO_RETR) {
    if (opt.verbose && !opt.serverresponse) {
      if (restval) logputs(LV_VERBOSE, "\n");
      logprintf(LV_VERBOSE, "==> RETR %s ... ", u.file.c_str());
    }
    xfer_status err = ftp_retr(con.rb, u.file);
    if (err == FTPREADFAIL || err == SENDFAIL) {
      report_control_failure(err);
      return fail_closing(err);
    }
    if (err == FTPNOSUCH) {
      command_error("No such file `%s'.\n\n", u.file.c_str());
      closeport(dtsock);
      return FTPNOSUCH;
    }
    announce("done.\n");
    expected = ftp_expected_bytes(ftp_last_respline);
  }

  if (cmd & DO_LIST) {
    announce("==> LIST ... ");
    xfer_status err = ftp_list(con.rb);
    if (err == FTPREADFAIL || err == SENDFAIL) {
      report_control_failure(err);
      return fail_closing(err);
    }
    if (err == FTPNOSUCH) {
      command_error("No such file or directory `%s'.\n\n", ".");
      closeport(dtsock);
      return FTPNOSUCH;
    }
    announce("done.\n");
    expected = ftp_expected_bytes(ftp_last_respline);
  }

  if (!passive_open) {
    if (acceptport(dtsock) != ACCEPTDONE) {
      logprintf(LV_NOTQUIET, "accept: %s\n", std::strerror(errno));
      // The server may still answer the transfer command later; a reply left unread would be
      // taken for the answer to the next command, so the next try starts a new connection.
      return fail_closing(ACCEPTFAIL);
    }
  }

  // 12. The local file.
  const std::string& local = *u.local;
  FILE* fp = nullptr;
  unique_file owned;
  if (opt.output_stream && !(cmd & DO_LIST)) {
    fp = opt.output_stream;
  } else {
    mkalldirs(local);
    if (opt.backups) rotate_backups(local);
    // The retrieval loop removed any link at the name; one made since is refused by the open.
    struct stat st;
    if (lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) chmod(local.c_str(), 0600);
    owned = open_local_file(local, restval ? open_mode::append : open_mode::truncate);
    if (!owned) {
      logprintf(LV_NOTQUIET, "%s: %s\n", local.c_str(), std::strerror(errno));
      return fail_closing(FILEOPENFAIL);
    }
    fp = owned.get();
  }

  // 13. Length.
  if (*len) {
    logprintf(LV_VERBOSE, "Length: %s", legible(*len).c_str());
    if (restval) logprintf(LV_VERBOSE, " [%s to go]", legible(*len - restval).c_str());
    logputs(LV_VERBOSE, "\n");
  } else if (expected) {
    logprintf(LV_VERBOSE, "Length: %s", legible(expected).c_str());
    if (restval) logprintf(LV_VERBOSE, " [%s to go]", legible(expected - restval).c_str());
    logputs(LV_VERBOSE, " (unauthoritative)\n");
  }

  // 14. Transfer.
  reset_timer();
  int res = get_contents(dtsock.get(), fp, len, restval, expected, nullptr,
                         fp == opt.output_stream && opt.outputdocument ? *opt.outputdocument
                                                                       : local);
  int saved_errno = errno;
  con.xfer_msecs = elapsed_time();
  const std::string tms = time_str();
  const std::string tmrate = rate(*len - restval, con.xfer_msecs);
  closeport(dtsock);
  if (owned) {
    // Buffered bytes reach the disk only now: a full disk may first show here.
    if (close_checked(owned) != 0 && res == 0) {
      res = -2;
      saved_errno = errno;
    }
  } else if (std::fflush(fp) != 0 && res == 0) {
    res = -2;
    saved_errno = errno;
  }
  if (res == -2) {
    logprintf(LV_NOTQUIET, "%s: %s, closing control connection.\n", local.c_str(),
              std::strerror(saved_errno));
    ftp_close_control(con);
    return FILEWRITEFAIL;
  }
  if (res == -1) {
    logprintf(LV_NOTQUIET, "%s (%s) - Data connection: %s; ", tms.c_str(), tmrate.c_str(),
              std::strerror(saved_errno));
    if (opt.serverresponse) logputs(LV_ALWAYS, "\n");
  }

  // 15. Closing reply.
  std::string reply;
  xfer_status err = ftp_response(con.rb, reply);
  rbuf_discard(con.rb);
  if (err != FTPOKAY) {
    if (res != -1) logprintf(LV_NOTQUIET, "%s (%s) - ", tms.c_str(), tmrate.c_str());
    logputs(LV_NOTQUIET, "Control connection closed.\n");
    ftp_close_control(con);
    return FTPXFERABORT;
  }
  if (reply[0] != '2') {
    if (res != -1) logprintf(LV_NOTQUIET, "%s (%s) - ", tms.c_str(), tmrate.c_str());
    logputs(LV_NOTQUIET, "Data transfer aborted.\n");
    return FTPXFERABORT;
  }
  if (res == -1) return FTPXFERABORT;

  // 16.
  if (!(cmd & KEEP_OPEN)) ftp_close_control(con);

  // 17. With -S, show the listing.
  if (opt.serverresponse && (cmd & DO_LIST)) {
    mkalldirs(local);
    unique_file lf(std::fopen(local.c_str(), "rb"));
    if (!lf) {
      logprintf(LV_ALWAYS, "%s: %s\n", local.c_str(), std::strerror(errno));
    } else {
      while (auto line = read_whole_line(lf.get())) logprintf(LV_ALWAYS, "%s\n", line->c_str());
    }
  }
  return XFERDONE;
}
