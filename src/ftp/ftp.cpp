#include "ftp/ftp.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
#include "ftp/ftp_index.h"
#include "ftp/ftp_ls.h"
#include "ftp/ftp_session.h"
#include "log/log.h"
#include "support/fs.h"
#include "support/platform.h"
#include "transfer/progress.h"
#include "transfer/retry.h"
#include "url/local_names.h"
#include "url/originals.h"
#include "url/rules.h"

namespace {

enum glob_action { GLOB_PATTERN = 0, GLOB_ALL = 1, GLOB_SINGLE = 2 };

// The first FTP try of the run does not wait.
bool first_retrieval = true;
// Number of ftp_retrieve_list calls in progress.
int depth = 0;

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
    if (first_retrieval)
      first_retrieval = false;
    else if (opt.wait)
      wait_seconds(static_cast<unsigned>(opt.wait));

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

  xfer_status result = RETRIEVED;
  xfer_status failed = RETRIEVED;  // the last entry that could not be retrieved
  for (const listing_entry& e : f) {
    if (quota_exceeded()) {
      --depth;
      return QUOTAEXCEEDED;
    }
    saved_fields saved(u);
    u.file = e.name;
    if (!saved.local) u.local = url_filename(u);  // a name set by the caller stays
    const std::string local = *u.local;
    const bool fetch = needs_fetch(e, local);
    const bool skipped_link = e.type == SYMLINK && !opt.retrsymlinks;
    const xfer_status err = retrieve_entry(u, e, con, fetch);
    result = err;
    if (err != RETRIEVED) failed = err;
    keep_listed_attributes(e, local, fetch, skipped_link);
    if (err == QUOTAEXCEEDED || err == HOSTFAIL || err == FILEWRITEFAIL) break;
    con.cmd &= ~(DO_CWD | DO_LOGIN);
  }

  if (con.recursive) {
    if (!opt.reclevel || depth < opt.reclevel)
      result = ftp_retrieve_dirs(u, f, con);
    else
      debug_logprintf("Will not retrieve dirs since depth is %d (max %d).\n", depth, opt.reclevel);
  } else if (failed != RETRIEVED && result != QUOTAEXCEEDED) {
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
