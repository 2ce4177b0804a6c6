#include "ftp/ftp.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/options.h"
#include "base/paths.h"
#include "base/printable.h"
#include "base/text.h"
#include "ftp/ftp_basic.h"
#include "ftp/ftp_controls.h"
#include "ftp/ftp_index.h"
#include "ftp/ftp_ls.h"
#include "ftp/ftp_session.h"
#include "log/log.h"
#include "support/fs.h"
#include "support/platform.h"
#include "transfer/pool.h"
#include "transfer/progress.h"
#include "transfer/retry.h"
#include "url/local_names.h"
#include "url/originals.h"
#include "url/rules.h"

namespace {

enum glob_action { GLOB_PATTERN = 0, GLOB_ALL = 1, GLOB_SINGLE = 2 };

// The first FTP try of the run does not wait (whichever transfer slot makes it).
std::atomic<bool> first_retrieval{true};
// Number of ftp_retrieve_list calls in progress in the walk that runs on this thread.
thread_local int depth = 0;

// Where the walk on this thread is, for the order its file jobs start in: the place of the
// directory being walked, and the index its next file or sub-directory takes under it.
struct walk_position {
  job_order place;
  uint32_t next = 0;
};
thread_local walk_position walk_at;

xfer_status ftp_retrieve_glob(url_record& u, ftp_session& con, glob_action action);

bool quota_exceeded() { return opt.quota && opt.downloaded > opt.quota; }

// A name that holds a "/" or a control byte would leave the directory or split a command.
bool plain_name_p(const std::string& name) {
  if (name.find('/') != std::string::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Saves and restores fields of the URL that a step changes for its own duration.
struct saved_fields {
  url_record& u;
  std::string file, dir;
  std::optional<std::string> local;
  explicit saved_fields(url_record& url) : u(url), file(url.file), dir(url.dir), local(url.local) {}
  ~saved_fields() {
    u.file = file;
    u.dir = dir;
    u.local = local;
  }
};

std::string masked_url(const url_record& u) { return str_url(u, true).value_or(u.url); }

// The command flags of one try: a standalone file logs in and changes directory only on a new
// connection; a file of a listing keeps the directory the session is already in.
void set_try_commands(ftp_session& con) {
  const bool open = rbuf_initialized_p(con.rb);
  if (con.state & STANDALONE) {
    con.cmd = DO_RETR | KEEP_OPEN;
    if (!open) con.cmd |= DO_LOGIN | DO_CWD;
  } else {
    con.cmd = open ? con.cmd & ~DO_LOGIN : con.cmd | DO_LOGIN;
    con.cmd = (con.state & CWD_DONE) ? con.cmd & ~DO_CWD : con.cmd | DO_CWD;
  }
}

// Where a try starts: after the bytes already on disk on a retry (or always with
// opt.alwaysrest), from the start for a listing.
long long resume_offset(int count, const ftp_session& con, const std::string& local) {
  struct stat st;
  if ((count > 1 || opt.alwaysrest) && !(con.cmd & DO_LIST) && stat(local.c_str(), &st) == 0)
    return st.st_size;
  return 0;
}

void announce_try(int count, const std::string& url_text, const std::string& shown) {
  if (!opt.verbose) return;
  char tmp[24];
  if (count > 1)
    std::snprintf(tmp, sizeof tmp, "(try:%2d)", count);
  else
    std::snprintf(tmp, sizeof tmp, "        ");
  logprintf(LV_VERBOSE, "--%s--  %s\n  %s => `%s'\n", time_str().c_str(), url_text.c_str(), tmp,
            shown.c_str());
}

// The saved lines of a finished try; a file (not a listing) counts towards the totals.
void report_saved(const ftp_session& con, const std::string& tms, const std::string& tmrate,
                  const std::string& url_text, const std::string& shown, long long len, int count) {
  logprintf(LV_VERBOSE, "%s (%s) - `%s' saved [%lld]\n\n", tms.c_str(), tmrate.c_str(),
            shown.c_str(), len);
  logprintf(LV_TERSE, "%s URL: %s [%lld] -> \"%s\" [%d]\n", tms.c_str(), url_text.c_str(), len,
            shown.c_str(), count);
  if (!(con.cmd & DO_LIST)) {
    ++opt.numfiles;
    opt.downloaded += len;
  }
}

xfer_status ftp_loop_internal(url_record& u, const listing_entry* f, ftp_session& con) {
  if (!u.local) u.local = url_filename(u);
  if (opt.noclobber && file_exists_p(*u.local)) {
    logprintf(LV_VERBOSE, "File `%s' already there, not retrieving.\n", u.local->c_str());
    return RETRIEVED;
  }
  remove_link(*u.local);
  const std::string shown = opt.outputdocument ? *opt.outputdocument : *u.local;

  if (con.state & STANDALONE) con.state = STANDALONE;
  const int orig_keep = con.cmd & KEEP_OPEN;

  for (int count = 1;; ++count) {
    if (!first_retrieval.exchange(false) && opt.wait) wait_seconds(static_cast<unsigned>(opt.wait));

    set_try_commands(con);
    const long long restval = resume_offset(count, con, *u.local);
    const std::string url_text = masked_url(u);
    announce_try(count, url_text, shown);
    os2title(0, url_text);

    long long len = f ? f->size : 0;
    xfer_status err;
    {
      const try_timer deadline;  // --deadline: connecting, login, commands and data
      err = getftp(u, &len, restval, con);
    }
    const std::string tms = time_str();
    const std::string tmrate = rate(len - restval, con.xfer_msecs);

    if (rbuf_initialized_p(con.rb))
      con.state |= CWD_DONE;
    else
      con.state &= ~CWD_DONE;

    // A server that takes no more sessions is not asked again: the walk fetches the file.
    if (con.spare && con.turned_away) return err;

    bool success = false;
    switch (err) {
      case XFERDONE:
        success = true;
        break;
      case FTPXFERABORT:
        success = f && len == f->size;
        break;
      case HOSTFAIL:
      case CONNREFUSED:
      case FTPLOGINBAD:
      case FTPNOSUCH:
      case FILEOPENFAIL:
      case FILEWRITEFAIL:
        return err;
      default:
        break;  // retried
    }

    if (success) {
      if (con.state & STANDALONE) ftp_close_control(con);
      report_saved(con, tms, tmrate, url_text, shown, len, count);
      if (!(con.cmd & DO_LIST) && !opt.output_stream && u.local) drop_original(*u.local);
      con.cmd = (con.cmd & ~KEEP_OPEN) | orig_keep;
      return RETRIEVED;
    }

    printwhat(count, opt.tries);
    if (opt.tries != 0 && count >= opt.tries) break;
  }
  if (rbuf_initialized_p(con.rb) && (con.state & STANDALONE)) ftp_close_control(con);
  return TRIESEXCEEDED;
}

// The parsed listing of the URL's directory; nullopt when it could not be fetched.
std::optional<listing> ftp_get_listing(url_record& u, ftp_session& con) {
  std::optional<std::string> old_local = u.local;
  con.state &= ~STANDALONE;
  con.cmd = (con.cmd | DO_LIST | KEEP_OPEN) & ~DO_RETR;

  std::string old_file = u.file;
  u.file = ".listing";
  std::string list_name = scratch_filename(u);
  u.file = old_file;
  u.local = list_name;
  debug_logprintf("Using `%s' as listing tmp file.\n", list_name.c_str());

  xfer_status err = ftp_loop_internal(u, nullptr, con);
  u.local = old_local;

  std::optional<listing> result;
  if (err == RETRIEVED) result = ftp_parse_ls(list_name);
  if (opt.removelisting) {
    if (unlink(list_name.c_str()) != 0)
      logprintf(LV_NOTQUIET, "unlink: %s\n", std::strerror(errno));
    else
      logprintf(LV_VERBOSE, "Removed `%s'.\n", list_name.c_str());
  }
  con.cmd &= ~DO_LIST;

  // Names from the server must not leave the directory or reach a command line.
  if (result) {
    std::erase_if(*result, [](const listing_entry& e) {
      if (plain_name_p(e.name)) return false;
      logprintf(LV_NOTQUIET,
                "Skipping `%s': a listed name may not hold a slash or a control "
                "character.\n",
                printable(e.name).c_str());
      return true;
    });
  }
  return result;
}

xfer_status ftp_retrieve_dirs(url_record& u, const listing& f, ftp_session& con) {
  // The paths built here start with "/" but count from the login directory, unless the URL's
  // own directory was already absolute.
  const bool was_under_login = con.dir_under_login;
  if (!was_under_login) con.dir_under_login = u.dir.empty() || u.dir[0] != '/';
  struct restore {
    ftp_session& con;
    bool value;
    ~restore() { con.dir_under_login = value; }
  } restore_flag{con, was_under_login};
  for (const listing_entry& e : f) {
    if (e.type != DIRECTORY) continue;
    if (quota_exceeded()) break;
    std::string_view dir = u.dir;
    if (!dir.empty() && dir[0] == '/') dir.remove_prefix(1);
    const char* sep = (u.dir.empty() || u.dir == "/") ? "" : "/";
    std::string path = "/" + std::string(dir) + sep + e.name;

    saved_fields saved(u);
    u.dir = path;
    if (!accdir(path, IGNORE_LEADING_SLASH)) {
      logprintf(LV_VERBOSE, "Not descending to `%s' as it is excluded/not-included.\n",
                path.c_str());
      continue;
    }
    con.state &= ~CWD_DONE;
    // A failed sub-directory does not stop the walk; its own messages said what went wrong.
    (void)ftp_retrieve_glob(u, con, GLOB_ALL);
  }
  return quota_exceeded() ? QUOTAEXCEEDED : RETRIEVED;
}

// With -N: false when the local copy of a listed file has its size and is not older.
bool needs_fetch(const listing_entry& e, const std::string& local) {
  struct stat st;
  if (!opt.timestamping || e.type != PLAINFILE || stat(server_copy(local).c_str(), &st) != 0)
    return true;
  if (st.st_size != e.size) {
    logprintf(LV_VERBOSE, "The sizes do not match (local %lld), retrieving.\n",
              static_cast<long long>(st.st_size));
    return true;
  }
  if (static_cast<unsigned long long>(e.timestamp) <=
      static_cast<unsigned long long>(st.st_mtime)) {
    logprintf(LV_VERBOSE, "Local file `%s' is more recent, not retrieving.\n\n", local.c_str());
    return false;
  }
  return true;
}

// Retrieves one listed entry as its type asks (directories are walked later, by
// ftp_retrieve_dirs); a symbolic link only with opt.retrsymlinks.
xfer_status retrieve_entry(url_record& u, const listing_entry& e, ftp_session& con, bool fetch) {
  switch (e.type) {
    case SYMLINK:
      if (!opt.retrsymlinks) {
        logprintf(LV_NOTQUIET, "Symlinks not supported, skipping symlink `%s'.\n",
                  u.local->c_str());
      } else if (fetch) {
        // Without the size of the file behind the link, the server's reply tells the length.
        return ftp_loop_internal(u, e.size ? &e : nullptr, con);
      }
      break;
    case DIRECTORY:
      if (!con.recursive) logprintf(LV_NOTQUIET, "Skipping directory `%s'.\n", e.name.c_str());
      break;
    case PLAINFILE:
      if (fetch) return ftp_loop_internal(u, &e, con);
      break;
    case UNKNOWN:
      logprintf(LV_NOTQUIET, "%s: unknown/unsupported file type.\n", e.name.c_str());
      break;
  }
  return RETRIEVED;
}

// The permissions a listed entry gets locally. The server's bits pass through the user's umask,
// so a listed 0777 never makes a world-writable file. A file fetched through a symbolic link
// gets the mode of any new file: the link's own bits say nothing about its target.
mode_t local_mode(const listing_entry& e) {
  const mode_t mask = file_creation_mask();
  if (e.type == SYMLINK) return 0666 & ~mask;
  mode_t mode = static_cast<mode_t>(e.mode) & ~mask;
  // A local directory stays writable and searchable by its owner, so that a later run can
  // still update the files in it.
  if (e.type == DIRECTORY) mode |= S_IRWXU;
  return mode;
}

// Gives the local copy of a listed entry the listing's time-stamp and permissions.
void keep_listed_attributes(const listing_entry& e, const std::string& local, bool fetch,
                            bool skipped_link) {
  if (e.timestamp == -1) {
    logprintf(LV_NOTQUIET, "%s: corrupt time-stamp.\n", local.c_str());
  } else if (!opt.output_stream && !skipped_link && fetch && file_exists_p(local)) {
    touch(local, e.timestamp);
  }
  if (e.mode && fetch && !skipped_link) {
    chmod(local.c_str(), local_mode(e));
  } else
    debug_logprintf("Unrecognized permissions for %s.\n", local.c_str());
}

// The fields of an FTP URL that a file job needs (an FTP URL has no proxy record).
url_record copy_ftp_url(const url_record& u) {
  url_record c;
  c.url = u.url;
  c.proto = u.proto;
  c.tls = u.tls;
  c.host = u.host;
  c.port = u.port;
  c.ftp_type = u.ftp_type;
  c.path = u.path;
  c.dir = u.dir;
  c.file = u.file;
  c.user = u.user;
  c.passwd = u.passwd;
  c.referer = u.referer;
  c.after_tls = u.after_tls;
  c.local = u.local;
  return c;
}

// The shelf's name for the sessions a walk's file jobs may share: the server, the user and
// password from the URL, the transfer type, and whether a login learns its directory.
std::string ftp_control_key(const url_record& u, bool recursive) {
  std::string key = pool_host_key(u);
  for (const std::optional<std::string>* part : {&u.user, &u.passwd}) {
    key += '\n';
    if (*part) key += "=" + **part;
  }
  key += '\n';
  key += u.ftp_type;
  if (recursive) key += 'r';
  return key;
}

// While a walk with file jobs runs, the idle sessions of its server stay on the shelf.
struct shelf_walk {
  std::optional<std::string> key;
  shelf_walk(const url_record& u, bool recursive) {
    if (!run_pool() || run_pool()->per_host() < 2) return;
    key = ftp_control_key(u, recursive);
    run_controls().walk_begins(*key);
  }
  ~shelf_walk() {
    if (key) run_controls().walk_ends(*key);
  }
  shelf_walk(const shelf_walk&) = delete;
  shelf_walk& operator=(const shelf_walk&) = delete;
};

// The outcome of one listed entry, in listing order: fetched by the walk at once, or by a pool
// job beside it (on a logged-in connection of its own) and known when the walk waits for it.
struct file_fetch {
  url_record u;  // directory, file and local name of the entry
  listing_entry e;
  std::string local;
  bool under_login = false;          // the walk's ftp_session::dir_under_login when it was queued
  std::atomic<bool> claimed{false};  // taken by its job or by the walk, whichever came first
  job_ticket job;
  xfer_status status = RETRIEVED;
  bool handed_back = false;  // the server took no session for the job: the walk fetches it
};

// What the file jobs of one walk share.
struct batch_shared {
  std::string host_key;     // the pool's name of the server
  std::string control_key;  // the shelf's: server, user and session settings
  long cap = 1;             // connections beside the walk's own
  bool recursive = false;
  bool glob = true;
  std::atomic<bool> stop{false};  // a file failed so that the files after it are not tried
};

bool stops_listing(xfer_status err) {
  return err == QUOTAEXCEEDED || err == HOSTFAIL || err == FILEWRITEFAIL;
}

// The name of a session's directory on the shelf: the URL's directory and how it is counted.
std::string session_dir(const file_fetch& f) { return (f.under_login ? "L" : "A") + f.u.dir; }

// A directory counted from the login directory (relative, or none): a session that has been
// elsewhere since its login cannot reach it with one CWD.
bool needs_login_dir(const std::string& dir) { return dir.empty() || dir[0] != '/'; }

// A connection that has left the login directory, about to fetch a file whose directory is
// relative to it: back to the login directory by its absolute name when it is known, else a
// new login starts there. A new login is a session more at a server that counts them.
void return_to_login_dir(ftp_session& con) {
  if (con.rb.fd != -1 && !con.login_dir.empty() && ftp_cwd(con.rb, con.login_dir) == FTPOKAY)
    return;
  ftp_close_control(con);
}

// A pool job: one listed file over a borrowed (or new) control connection.
void run_file_job(file_fetch& f, batch_shared& b) {
  if (b.stop || quota_exceeded()) {
    f.status = quota_exceeded() ? QUOTAEXCEEDED : RETRIEVED;
    return;
  }
  lent_control c;
  const lend_outcome got = run_controls().borrow(b.control_key, b.cap, c);
  if (got == lend_outcome::none) {
    f.handed_back = true;
    return;
  }
  if (!c.con) c.con = std::make_unique<ftp_session>();
  ftp_session& con = *c.con;
  con.recursive = b.recursive;
  con.glob = b.glob;
  con.dir_under_login = f.under_login;
  con.spare = true;
  const bool there = got == lend_outcome::lent && c.dir == session_dir(f);
  con.state = there ? CWD_DONE : 0;
  if (!there && needs_login_dir(f.u.dir)) return_to_login_dir(con);
  con.cmd = DO_RETR | KEEP_OPEN;
  f.status = retrieve_entry(f.u, f.e, con, true);
  const bool turned_away = con.turned_away;
  if (turned_away) {
    f.handed_back = true;
    logprintf(LV_VERBOSE, "The server takes no more sessions; `%s' waits for the listing's.\n",
              f.local.c_str());
  } else {
    keep_listed_attributes(f.e, f.local, true, false);
    if (stops_listing(f.status)) b.stop = true;
  }
  c.dir = session_dir(f);
  run_controls().give_back(b.control_key, std::move(c), turned_away);
}

// The files of one listed directory: with a pool that lets a host have two connections or more,
// fetched by pool jobs while the walk goes on; otherwise by the walk, one after another. Either
// way their outcomes are kept in listing order.
class file_batch {
 public:
  file_batch(const url_record& u, const ftp_session& con, const listing& f) : walk_(walk_at) {
    place_ = place_under(walk_at.place, walk_at.next++);
    walk_at = walk_position{place_, 0};
    transfer_pool* pool = run_pool();
    if (!pool || pool->per_host() < 2 || opt.output_stream) return;
    if (!con.recursive &&
        std::count_if(f.begin(), f.end(), [](const listing_entry& e) { return takes_type(e); }) < 2)
      return;  // one file: the walk's connection is already there for it
    shared_ = std::make_shared<batch_shared>();
    shared_->host_key = pool_host_key(u);
    shared_->control_key = ftp_control_key(u, con.recursive);
    shared_->cap = pool->per_host() - 1;
    shared_->recursive = con.recursive;
    shared_->glob = con.glob;
  }
  ~file_batch() { walk_at = walk_position{walk_.place, walk_.next + 1}; }
  file_batch(const file_batch&) = delete;
  file_batch& operator=(const file_batch&) = delete;

  // True when the entry (to be fetched) goes to a pool job.
  bool takes(const listing_entry& e) const { return shared_ && takes_type(e); }
  bool stopped() const { return shared_ && shared_->stop; }

  void record(xfer_status err) {
    auto done = std::make_shared<file_fetch>();
    done->status = err;
    done->claimed = true;
    files_.push_back(std::move(done));
  }

  void submit(const url_record& u, const listing_entry& e, const std::string& local,
              bool under_login) {
    auto f = std::make_shared<file_fetch>();
    f->u = copy_ftp_url(u);
    f->e = e;
    f->local = local;
    f->under_login = under_login;
    std::shared_ptr<batch_shared> shared = shared_;
    f->job = run_pool()->submit(
        shared->host_key, place_under(place_, walk_at.next++),
        [f, shared] {
          if (!f->claimed.exchange(true)) run_file_job(*f, *shared);
        },
        true);
    files_.push_back(std::move(f));
  }

  // Waits for the files of the pool jobs. The walk fetches, over its own connection, those no
  // job has started yet and those the server took no session for. `moved`: the walk's
  // connection has left this directory for a sub-directory.
  void finish(url_record& u, ftp_session& con, bool moved) {
    for (const std::shared_ptr<file_fetch>& f : files_) {
      if (!f->job) continue;
      if (f->claimed.exchange(true)) {
        run_pool()->wait(f->job);
        if (!f->handed_back) continue;
      }
      if (moved) {
        con.state &= ~CWD_DONE;
        if (needs_login_dir(u.dir)) return_to_login_dir(con);
      }
      moved = false;
      fetch_on_walk(u, con, *f);
    }
  }

  // The sequential outcome of the listing: `result` the last entry's, `failed` the last
  // failure's, up to an entry that stops the listing.
  void outcome(xfer_status& result, xfer_status& failed) const {
    for (const std::shared_ptr<file_fetch>& f : files_) {
      result = f->status;
      if (f->status != RETRIEVED) failed = f->status;
      if (stops_listing(f->status)) break;
    }
  }

 private:
  static bool takes_type(const listing_entry& e) {
    return e.type == PLAINFILE || (e.type == SYMLINK && opt.retrsymlinks);
  }

  void fetch_on_walk(url_record& u, ftp_session& con, file_fetch& f) {
    if (shared_->stop || quota_exceeded()) {
      f.status = quota_exceeded() ? QUOTAEXCEEDED : RETRIEVED;
      return;
    }
    // A walk that must log in again leaves the server room for it: the shared idle sessions go.
    if (con.rb.fd == -1) run_controls().close_idle();
    saved_fields saved(u);
    u.file = f.u.file;
    u.local = f.u.local;
    con.state &= ~STANDALONE;
    f.status = retrieve_entry(u, f.e, con, true);
    keep_listed_attributes(f.e, f.local, true, false);
    if (stops_listing(f.status)) shared_->stop = true;
  }

  walk_position walk_;
  job_order place_;
  std::shared_ptr<batch_shared> shared_;
  std::vector<std::shared_ptr<file_fetch>> files_;
};

xfer_status ftp_retrieve_list(url_record& u, const listing& f, ftp_session& con) {
  ++depth;
  if (opt.reclevel && depth > opt.reclevel) {
    debug_logprintf("Recursion depth %d exceeded max. depth %d.\n", depth, opt.reclevel);
    --depth;
    return DEPTHEXCEEDED;
  }
  con.state &= ~STANDALONE;
  con.cmd = (con.state & CWD_DONE) ? con.cmd & ~DO_CWD : con.cmd | DO_CWD;
  con.cmd |= DO_RETR | KEEP_OPEN;
  con.cmd = rbuf_initialized_p(con.rb) ? con.cmd & ~DO_LOGIN : con.cmd | DO_LOGIN;

  file_batch files(u, con, f);
  bool over_quota = false;
  for (const listing_entry& e : f) {
    if (quota_exceeded()) {
      over_quota = true;
      break;
    }
    saved_fields saved(u);
    u.file = e.name;
    if (!saved.local) u.local = url_filename(u);  // a name set by the caller stays
    const std::string local = *u.local;
    const bool fetch = needs_fetch(e, local);
    if (fetch && files.takes(e)) {
      files.submit(u, e, local, con.dir_under_login);
      if (files.stopped()) break;
      continue;
    }
    const bool skipped_link = e.type == SYMLINK && !opt.retrsymlinks;
    const xfer_status err = retrieve_entry(u, e, con, fetch);
    files.record(err);
    keep_listed_attributes(e, local, fetch, skipped_link);
    if (stops_listing(err)) break;
    con.cmd &= ~(DO_CWD | DO_LOGIN);
  }
  if (over_quota) {
    files.finish(u, con, false);
    --depth;
    return QUOTAEXCEEDED;
  }

  // The sub-directories are walked while the files of this one are still coming.
  std::optional<xfer_status> dirs;
  if (con.recursive) {
    if (!opt.reclevel || depth < opt.reclevel)
      dirs = ftp_retrieve_dirs(u, f, con);
    else
      debug_logprintf("Will not retrieve dirs since depth is %d (max %d).\n", depth, opt.reclevel);
  }
  files.finish(u, con, dirs.has_value());

  xfer_status result = RETRIEVED;
  xfer_status failed = RETRIEVED;  // the last entry that could not be retrieved
  files.outcome(result, failed);
  if (dirs) {
    result = quota_exceeded() ? QUOTAEXCEEDED : *dirs;
  } else if (!con.recursive && failed != RETRIEVED && result != QUOTAEXCEEDED) {
    // A file that failed makes the whole listing fail, whichever entry came last.
    result = failed;
  }
  --depth;
  return result;
}

// A symbolic link is listed with its own size, the length of the path it holds, while RETR
// through it delivers the file behind it. So, for --retr-symlinks, a link takes the listed size
// of the file it names when that file is in the same listing (through other links of it too);
// otherwise its size is unknown (0). Done before any filter, which may drop the target.
void size_links_by_their_targets(listing& f) {
  constexpr int max_hops = 40;  // a cycle of links names no file
  std::unordered_map<std::string_view, const listing_entry*> by_name;
  for (const listing_entry& e : f) by_name.emplace(e.name, &e);
  std::vector<long long> sizes(f.size(), 0);
  for (size_t i = 0; i < f.size(); ++i) {
    const listing_entry* e = &f[i];
    for (int hop = 0; e && e->type == SYMLINK && e->link_target && hop < max_hops; ++hop) {
      auto next = by_name.find(*e->link_target);
      e = next == by_name.end() ? nullptr : next->second;
    }
    if (e && e->type == PLAINFILE) sizes[i] = e->size;
  }
  for (size_t i = 0; i < f.size(); ++i)
    if (f[i].type == SYMLINK) f[i].size = sizes[i];
}

xfer_status ftp_retrieve_glob(url_record& u, ftp_session& con, glob_action action) {
  con.cmd |= KEEP_OPEN;
  listing f = ftp_get_listing(u, con).value_or(listing{});
  if (opt.retrsymlinks) size_links_by_their_targets(f);

  if (!opt.accept.empty() || !opt.reject.empty()) {
    std::erase_if(f, [](const listing_entry& e) {
      if (e.type == DIRECTORY || acceptable(e.name)) return false;
      logprintf(LV_VERBOSE, "Rejecting `%s'.\n", e.name.c_str());
      return true;
    });
  }
  if (!u.file.empty() && (action == GLOB_PATTERN || action == GLOB_SINGLE)) {
    // One pass that keeps the matches in order: erasing one by one would cost the square of a
    // long listing's size.
    bool failed = false;
    std::erase_if(f, [&](const listing_entry& e) {
      if (failed) return false;
      const int matched = fnmatch(u.file.c_str(), e.name.c_str(), 0);
      if (matched != 0 && matched != FNM_NOMATCH) failed = true;
      return matched != 0;
    });
    if (failed) {
      logprintf(LV_NOTQUIET, "%s: %s\n", u.local.value_or(u.file).c_str(), std::strerror(errno));
      return GLOBERROR;
    }
  }
  if (!f.empty()) {
    // Each file's failure was reported as it came; a failed file fails the glob.
    const xfer_status listed = ftp_retrieve_list(u, f, con);
    if (!con.recursive && listed != RETRIEVED && listed != QUOTAEXCEEDED && listed != DEPTHEXCEEDED)
      return listed;
  } else if (action == GLOB_PATTERN) {
    logprintf(LV_VERBOSE, "No matches on pattern `%s'.\n", u.file.c_str());
  } else if (u.file.empty()) {
    // A directory URL names no file of its own: an empty directory is simply done, instead of
    // sending RETR without a name.
    debug_logprintf("Nothing to retrieve in `%s'.\n", u.dir.c_str());
  } else {
    con.state |= STANDALONE;
    return ftp_loop_internal(u, nullptr, con);
  }
  return quota_exceeded() ? QUOTAEXCEEDED : RETRIEVED;
}

}  // namespace

xfer_status ftp_loop(url_record& u, int* dt, ftp_walk walk) {
  if (dt) *dt = 0;
  // Nothing from the URL may end a command line early and start another command.
  for (const std::optional<std::string>* part : {&u.user, &u.passwd}) {
    if (*part && !ftp_safe_argument(**part)) {
      logprintf(LV_NOTQUIET, "%s: the user name or password holds a line break.\n",
                masked_url(u).c_str());
      return FTPLOGINBAD;
    }
  }
  if (!ftp_safe_argument(u.dir) || !ftp_safe_argument(u.file)) {
    logprintf(LV_NOTQUIET,
              "%s: refusing a file or directory name that holds a line break or NUL byte.\n",
              printable(masked_url(u)).c_str());
    return FTPNOSUCH;
  }

  const shelf_walk shelf(u, walk.recursive);
  walk_at = walk_position{};
  ftp_session con;
  con.state = STANDALONE;
  con.cmd = 0;
  con.recursive = walk.recursive;
  con.glob = walk.glob;
  xfer_status res = RETRIEVED;

  if (u.file.empty() && !con.recursive) {
    std::optional<listing> f = ftp_get_listing(u, con);
    if (f && opt.htmlify) {
      std::string filename = opt.outputdocument ? *opt.outputdocument
                             : u.local          ? *u.local
                                                : url_filename(u);
      res = ftp_index(filename, u, *f);
      if (res == FTPOKAY && opt.verbose) {
        if (opt.outputdocument) {
          logprintf(LV_NOTQUIET, "Wrote HTML-ized index to `%s'.\n", filename.c_str());
        } else {
          struct stat st;
          long long size = stat(filename.c_str(), &st) == 0 ? st.st_size : -1;
          logprintf(LV_NOTQUIET, "Wrote HTML-ized index to `%s' [%lld].\n", filename.c_str(), size);
        }
      }
    }
  } else {
    const bool wild = has_wildcards_p(u.file);
    if ((con.glob && wild) || con.recursive || opt.timestamping) {
      // The outcome of the files is reported one by one. Without recursion a file that could
      // not be retrieved (or a missing one asked for with -N) fails the URL; a recursive walk
      // counts as retrieved.
      const xfer_status err =
          ftp_retrieve_glob(u, con, con.glob && wild ? GLOB_PATTERN : GLOB_SINGLE);
      if (!con.recursive && err != RETRIEVED && err != QUOTAEXCEEDED) res = err;
    } else {
      res = ftp_loop_internal(u, nullptr, con);
    }
  }
  if (res == FTPOKAY) res = RETRIEVED;
  if (res == RETRIEVED && dt) *dt |= DOC_RETRIEVED;
  ftp_close_control(con);
  return res;
}
