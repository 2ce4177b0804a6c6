// The FTP transfer session: one command sequence over a control connection (connect and log
// in, type, directory, passive or active data connection, resume, RETR or LIST) and the copy
// of the data into a local file. Driven by the FTP retrieval loop, which keeps one session per
// URL and reuses its control connection for many files.
#pragma once

#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "base/xfer_status.h"
#include "net/rbuf.h"
#include "url/url.h"

// ftp_session::state
enum : int { STANDALONE = 1, CWD_DONE = 2 };
// ftp_session::cmd
enum : int { DO_LOGIN = 1, DO_CWD = 2, DO_RETR = 4, DO_LIST = 8, KEEP_OPEN = 16 };

struct ftp_session {
  int state = 0;
  int cmd = 0;
  rbuf rb;            // the control connection's reader; rb.fd is -1 when none is open
  unique_fd control;  // owns the control socket that rb reads
  long xfer_msecs = 0;
  // The directory the server put this control connection in at login ("" when not asked or
  // not known); set only for recursive runs.
  std::string login_dir;
  // The URL's `dir` is a path built by the recursion, counted from the login directory.
  bool dir_under_login = false;
  // What the walk this connection serves does: enter directories, expand wildcards. The
  // caller's, not the settings': a link to FTP met in HTML is fetched without recursion.
  bool recursive = false;
  bool glob = true;
  // A connection of a file job beside the walk's own: a server that turns its login away
  // hands the file back to the walk instead of being asked again.
  bool spare = false;
  // The last new connection was refused, or the server turned its login away before a user
  // name was accepted (a server that takes no more sessions).
  bool turned_away = false;
};

// Runs the steps that con.cmd asks for on URL `u` (whose `local` must be set). `len`: in, the
// size known from a listing (0: unknown); out, the bytes the local file holds. `restval`: the
// offset to resume from. XFERDONE or the failure code (see the session's failure table).
xfer_status getftp(url_record& u, long long* len, long long restval, ftp_session& con);

// Closes the control connection (when open) and unbinds the session's reader.
void ftp_close_control(ftp_session& con);

// The size announced in a RETR or LIST reply line ("(1234 bytes)"), or 0.
long long ftp_expected_bytes(std::string_view line);
