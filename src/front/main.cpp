// Program entry: turns the command line into settings, checks them, optionally moves to the
// background, opens the log and the output document, retrieves every URL and input file, and
// reports the result as the exit status (0 retrieved, 1 failed, 3 stopped by a signal).
#include <getopt.h>  // optind

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/warc_run.h"
#include "base/local_file.h"
#include "base/options.h"
#include "base/text.h"
#include "base/version.h"
#include "base/xfer_status.h"
#include "front/cmdline.h"
#include "front/init.h"
#include "front/url_loop.h"
#include "ftp/ftp_controls.h"
#include "http/cookies.h"
#include "log/log.h"
#include "net/h2_connection.h"
#include "net/host.h"
#include "net/keep_alive.h"
#include "recursive/recur.h"
#include "support/memory.h"
#include "support/platform.h"
#include "transfer/pool.h"
#include "transfer/progress.h"
#include "url/convert.h"

namespace {

void open_output_document() {
  if (!opt.outputdocument) return;
  if (*opt.outputdocument == "-") {
    opt.output_stream = stdout;
    return;
  }
  // The name the user typed keeps the shell's meaning, a link at it included. The stream lives
  // until cleanup closes it.
  opt.output_stream =
      open_local_file(*opt.outputdocument, open_mode::truncate, link_policy::follow).release();
  if (!opt.output_stream) {
    std::perror(opt.outputdocument->c_str());
    std::exit(1);
  }
}

// --warc-file: the archive is opened before anything is fetched, so that a name that cannot be
// written ends the run at once (status 1) rather than after a mirror that is not archived.
void open_warc(int argc, char** argv) {
  if (!opt.warcfile) return;
  std::vector<std::string> args(argv + 1, argv + argc);
  warc_fields info = {
      {"software", std::string("Zubo/") + version_string},
      {"format", "WARC File Format 1.1"},
      {"conformsTo", "http://iipc.github.io/warc-specifications/specifications/warc-format/warc-1.1/"},
      {"zubo-arguments", warc_arguments(args)},
      // What the startup files may have set too: how the servers saw the crawler.
      {"robots", opt.robots ? "obey" : "ignore"},
      {"http-header-user-agent",
       opt.useragent ? *opt.useragent : std::string("Zubo/") + version_string},
  };
  std::string err;
  if (!warc_run_open(*opt.warcfile, info, &err)) {
    logprintf(LV_ALWAYS, "Cannot write the WARC archive %s.\n", err.c_str());
    log_close();
    std::exit(1);
  }
}

// The index beside the archive. False when the archive or its index is incomplete, so that the
// run does not end as a success: a record that could not be written was reported when it
// failed, an index that cannot be written is reported here.
bool close_warc() {
  std::string err;
  if (warc_run_close(&err)) return true;
  if (!err.empty()) logprintf(LV_ALWAYS, "Cannot write the WARC index %s.\n", err.c_str());
  return false;
}

// Hang-up and user signal 1 ask the log to move from the terminal into a file; the move is
// made by the log itself at its next call, outside the handler.
void redirect_output_signal(int sig) { log_request_redirect(sig); }

void install_log_signals() {
  // Started immune to hang-ups (nohup): stay immune.
  if (!signal_ignored_p(SIGHUP)) install_signal(SIGHUP, redirect_output_signal);
  install_signal(SIGUSR1, redirect_output_signal);
  ignore_signal(SIGPIPE);
}

void print_summary(size_t url_count) {
  if (!(opt.recursive || url_count > 1 || (opt.input && opt.downloaded != 0))) return;
  logprintf(LV_NOTQUIET, "\nFINISHED --%s--\nDownloaded: %s bytes in %d files\n",
            time_str().c_str(), legible(opt.downloaded).c_str(), opt.numfiles.get());
  if (opt.quota && opt.downloaded > opt.quota)
    logprintf(LV_NOTQUIET, "Download quota (%s bytes) EXCEEDED!\n", legible(opt.quota).c_str());
}

// A cookie file that cannot be read is reported and the run goes on without it, as a browser
// starts with no cookies; with cookies off, no file is read or written.
void load_cookies() {
  if (opt.cookies && opt.loadcookies) run_cookies().load(*opt.loadcookies, std::time(nullptr));
}

void save_cookies() {
  if (opt.cookies && opt.savecookies)
    run_cookies().save(*opt.savecookies, opt.keepsessioncookies != 0, std::time(nullptr));
}

// Several connections: the run's pool of transfer slots. Documents written one after another
// into one output document (-O) keep one connection. With --wait, a host gets one request at a
// time. The slots share the persistent connections left idle, no more open than slots; each
// job's messages reach the log as one block, and the display counts the jobs.
std::unique_ptr<transfer_pool> start_pool() {
  if (opt.connections <= 1 || opt.outputdocument) return nullptr;
  transfer_pool::job_hooks hooks;
  hooks.before = [](const std::string&, const std::string&) {
    progress_board_counts(run_pool()->finished(), run_pool()->waiting());
    log_block_begin();
  };
  hooks.after = [] {
    log_block_end();
    progress_board_counts(run_pool()->finished() + 1, run_pool()->waiting());
  };
  hooks.worker_exit = [] { ftp_close_idle_controls(); };
  auto pool = std::make_unique<transfer_pool>(opt.connections, opt.wait ? 1 : opt.hostconnections,
                                              std::move(hooks));
  set_run_pool(pool.get());
  share_kept_connections(static_cast<size_t>(opt.connections),
                         [] { return static_cast<size_t>(run_pool()->running()); });
  progress_board_open();
  return pool;
}

void stop_pool(std::unique_ptr<transfer_pool>& pool) {
  if (!pool) return;
  pool.reset();  // every job has ended
  share_kept_connections(1, nullptr);
  set_run_pool(nullptr);
  progress_board_close();
}

}  // namespace

int main(int argc, char** argv) {
  install_memory_handler();
  {
    std::string argv0 = argc > 0 && argv[0] ? argv[0] : "zubo";
    size_t slash = argv0.rfind('/');
    exec_name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  }
  initialize();
  bool append = apply_options(argc, argv);

  if (opt.verbose == -1) opt.verbose = !opt.quiet;
  check_conflicts();

  if (optind >= argc && !opt.input) {
    std::printf("%s: missing URL\n", exec_name.c_str());
    print_usage_and_hint();
    return 1;
  }
  if (opt.background) spawn_process(argc, argv);

  std::vector<std::string> urls(argv + optind, argv + argc);

  install_signal(SIGINT, os2break);
  install_signal(SIGTERM, os2break);

  os2title(1);
  if (!urls.empty()) os2title(0, urls.front());

  log_init(opt.logfile ? opt.logfile->c_str() : nullptr, append);
  debug_logprintf("DEBUG output created by Zubo %s on %s.\n\n", version_string, build_system);

  open_output_document();
  open_warc(argc, argv);
  // Interrupted or terminated, the run ends at once (status 3): the archive's last record
  // stays whole.
  if (opt.warcfile) set_break_hook(warc_run_cut_back_at_exit);
  install_log_signals();
  load_cookies();

  xfer_status status = RETRIEVED;
  std::unique_ptr<transfer_pool> pool = start_pool();
  recursive_reset();
  if (!urls.empty()) status = retrieve_user_urls(urls, user_list::command_line, nullptr);

  if (opt.input) {
    int count = 0;
    status = retrieve_from_file(*opt.input, opt.forcehtml != 0, &count);
    if (count == 0) logprintf(LV_NOTQUIET, "No URLs found in %s.\n", opt.input->c_str());
  }
  stop_pool(pool);
  close_kept_connection();  // the server need not wait for a request that will not come
  h2_close_connections();

  print_summary(urls.size());
  save_cookies();
  const bool archived_whole = close_warc();

  if (opt.convertlinks) convert_all_links();

  log_close();
  os2title(-1);
  cleanup();
  return status == RETRIEVED && archived_whole ? 0 : 1;
}
