// The logged-in control connections that the file jobs of FTP walks share when several
// connections run at once: a job borrows an idle one for its server and user (or may log in a
// new one), and gives it back for the next job. Connections are counted per server and user,
// so that no more are open than the jobs that ran at once needed; a server that turned a login
// away caps them at the number it accepted. Thread-safe; used by the FTP retrieval loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ftp/ftp_session.h"

enum class lend_outcome {
  lent,      // an idle logged-in connection, in the directory given back with it
  open_new,  // none idle: the borrower may log in a new one (counted as open from now)
  full,      // as many are open as allowed: wait for one to come back
  none,      // the server accepts no connection beside the walk's own
};

struct lent_control {
  std::unique_ptr<ftp_session> con;  // null unless lent
  std::string dir;                   // the URL directory it was last in ("" unknown)
};

class control_shelf {
 public:
  // One attempt: `out` gets an idle connection of `key` when there is one. `cap` bounds the
  // connections of `key` open at once.
  lend_outcome try_borrow(const std::string& key, long cap, lent_control& out);
  // Like try_borrow, but waits while the connections of `key` are all in use.
  lend_outcome borrow(const std::string& key, long cap, lent_control& out);
  // Gives back what try_borrow lent or let open: kept when still open, forgotten when closed.
  // `turned_away`: the server refused the new login; later borrowers get no more connections
  // than are open now.
  void give_back(const std::string& key, lent_control back, bool turned_away);
  // A walk of `key` begins or ends; when the last one ends, the idle connections are closed.
  void walk_begins(const std::string& key);
  void walk_ends(const std::string& key);
  // Closes every idle connection.
  void close_idle();

  // Connections of `key` open now (idle or lent), and the most the server accepted (-1: any).
  long open_count(const std::string& key);
  long accepted(const std::string& key);

 private:
  struct shelf_entry {
    std::string key;
    std::vector<lent_control> idle;
    long open = 0;
    long limit = -1;
    int walks = 0;
  };
  shelf_entry& entry(const std::string& key);  // with mutex_ held
  static void close_all(shelf_entry& e);

  std::mutex mutex_;
  std::condition_variable returned_;
  std::deque<shelf_entry> entries_;  // stays in place while a borrower waits on an entry
};

// The run's shelf.
control_shelf& run_controls();

// Closes the run's idle FTP control connections (at the end of a transfer slot).
void ftp_close_idle_controls();
