/*
 * Keeps logged-in FTP control connections for reuse, grouped by key and shared between threads
 * under one mutex. A job borrows a connection, or gets leave to open one, and must hand the result
 * back through give_back, even after a failed attempt, because its slot is already counted as
 * open. Returns and closures wake the waiting borrowers. Idle connections are closed when the last
 * walk on their key ends.
 */
#include "ftp/ftp_controls.h"

#include <algorithm>
#include <utility>

#include "net/keep_alive.h"

control_shelf::shelf_entry& control_shelf::entry(const std::string& key) {
  for (shelf_entry& e : entries_)
    if (e.key == key) return e;
  entries_.push_back(shelf_entry{key, {}, 0, -1, 0});
  return entries_.back();
}

// Lent connections stay in the open count, since just the idle ones are closed here.
void control_shelf::close_all(shelf_entry& e) {
  for (lent_control& c : e.idle) ftp_close_control(*c.con);
  e.open -= static_cast<long>(e.idle.size());
  e.idle.clear();
}

lend_outcome control_shelf::try_borrow(const std::string& key, long cap, lent_control& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  shelf_entry& e = entry(key);
  while (!e.idle.empty()) {
    lent_control c = std::move(e.idle.back());
    e.idle.pop_back();
    // A server that closed an idle session (or said something unasked, such as a time-out
    // notice) gets a new login instead.
    if (socket_idle_state(c.con->rb.fd) == 1) {
      out = std::move(c);
      return lend_outcome::lent;
    }
    ftp_close_control(*c.con);
    --e.open;
  }
  long allowed = cap;
  // A negative limit means that the server has not turned anyone away yet.
  if (e.limit >= 0) allowed = std::min(allowed, e.limit);
  if (e.open < allowed) {
    ++e.open;
    return lend_outcome::open_new;
  }
  // With nothing open, no return could ever free a slot, so the caller is told none instead of
  // being made to wait.
  return e.open == 0 ? lend_outcome::none : lend_outcome::full;
}

lend_outcome control_shelf::borrow(const std::string& key, long cap, lent_control& out) {
  for (;;) {
    const lend_outcome got = try_borrow(key, cap, out);
    if (got != lend_outcome::full) return got;
    std::unique_lock<std::mutex> lock(mutex_);
    shelf_entry& e = entry(key);
    // Every open connection is lent to a running job, which gives it back when it ends.
    returned_.wait(lock, [&] {
      return !e.idle.empty() || e.open == 0 ||
             e.open < (e.limit >= 0 ? std::min(cap, e.limit) : cap);
    });
  }
}

void control_shelf::give_back(const std::string& key, lent_control back, bool turned_away) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shelf_entry& e = entry(key);
    // The refused attempt is itself counted in open: with 3 open, the server accepted 2.
    if (turned_away) e.limit = e.open - 1;
    if (back.con && rbuf_initialized_p(back.con->rb)) {
      e.idle.push_back(std::move(back));
    } else {
      --e.open;
    }
  }
  // Borrowers of all keys wait on the same condition, so waking just one could pick a thread this
  // return does not help.
  returned_.notify_all();
}

void control_shelf::walk_begins(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++entry(key).walks;
}

void control_shelf::walk_ends(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shelf_entry& e = entry(key);
    if (--e.walks <= 0) {
      e.walks = 0;
      close_all(e);
    }
  }
  returned_.notify_all();
}

void control_shelf::close_idle() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (shelf_entry& e : entries_) close_all(e);
  }
  returned_.notify_all();
}

long control_shelf::open_count(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entry(key).open;
}

long control_shelf::accepted(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entry(key).limit;
}

control_shelf& run_controls() {
  static control_shelf shelf;
  return shelf;
}

void ftp_close_idle_controls() { run_controls().close_idle(); }
