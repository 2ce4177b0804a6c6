#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/local_file.h"
#include "base/options.h"
#include "base/paths.h"

namespace {

enum class stream_state { unset, open, discard };

stream_state state = stream_state::unset;
FILE* logfp = nullptr;
bool owns_stream = false;
bool terminal_p = false;  // logfp is the standard error stream on a terminal

// A bar line stands open on the terminal (any other text ends it first), this many columns wide.
bool bar_open = false;
size_t bar_columns = 0;

bool save_log_p = false;
std::vector<char> saved_log;  // capacity is saved_log.size()
size_t saved_log_offset = 0;

constexpr size_t kSaveLimit = 0x9FFFFF;  // stop growing the saved copy near 10 MiB
constexpr size_t kFormatLimit = 32768;

volatile std::sig_atomic_t pending_signal = 0;

bool level_passes(log_level level) {
  switch (level) {
    case LV_VERBOSE:
      return opt.verbose > 0;
    case LV_NOTQUIET:
      return !opt.quiet;
    case LV_TERSE:
      return opt.verbose <= 0 && !opt.quiet;
    case LV_ALWAYS:
      return true;
  }
  return true;
}

void handle_pending_redirect() {
  int sig = pending_signal;
  if (sig == 0) return;
  pending_signal = 0;
  const char* name = sig == SIGHUP ? "SIGHUP" : "SIGUSR1";
  char message[100];
  std::snprintf(message, sizeof message, "%s received, redirecting output to `%%s'.\n", name);
  redirect_output(message);
}

void end_bar_line() {
  if (!bar_open) return;
  bar_open = false;
  if (state == stream_state::open && logfp) std::fputc('\n', logfp);
}

// Filters by level and resolves the stream; false when the message is dropped.
bool prepare(log_level level) {
  handle_pending_redirect();
  if (!level_passes(level)) return false;
  if (state == stream_state::discard) return false;
  if (state == stream_state::unset) {
    logfp = stderr;
    owns_stream = false;
    state = stream_state::open;
  }
  end_bar_line();
  return true;
}

// Grows the saved buffer until it holds `needed` bytes, doubling from at least 32.
void reserve_saved(size_t needed) {
  size_t cap = saved_log.size();
  if (cap >= needed) return;
  while (cap < needed) cap = cap == 0 ? 32 : cap * 2;
  if (cap < 32) cap = 32;
  saved_log.resize(cap);
}

bool saving() { return save_log_p && saved_log.size() <= kSaveLimit; }

void maybe_flush() {
  if (!opt.no_flush) std::fflush(logfp);
}

}  // namespace

void logputs(log_level level, const char* text) {
  if (!prepare(level)) return;
  size_t len = std::strlen(text);
  std::fwrite(text, 1, len, logfp);
  maybe_flush();
  if (saving()) {
    reserve_saved(saved_log_offset + len + 1);
    std::memcpy(saved_log.data() + saved_log_offset, text, len + 1);
    saved_log_offset += len;
  }
}

static void vlogprintf(log_level level, const char* format, va_list args) {
  if (!prepare(level)) return;
  if (saving()) {
    reserve_saved(saved_log_offset + kFormatLimit);
    char* at = saved_log.data() + saved_log_offset;
    int n = std::vsnprintf(at, kFormatLimit, format, args);
    if (n < 0) n = 0;
    size_t written = std::min(static_cast<size_t>(n), kFormatLimit - 1);
    std::fwrite(at, 1, written, logfp);
    saved_log_offset += written;
  } else {
    std::vfprintf(logfp, format, args);
  }
  maybe_flush();
}

void logprintf(log_level level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogprintf(level, format, args);
  va_end(args);
}

void debug_logprintf(const char* format, ...) {
  if (!opt.debug) return;
  va_list args;
  va_start(args, format);
  vlogprintf(LV_ALWAYS, format, args);
  va_end(args);
}

void logflush() {
  if (state == stream_state::open && logfp) std::fflush(logfp);
}

void log_init(const char* file, bool append) {
  if (state == stream_state::open && owns_stream) return;  // log_init_fresh made the log
  if (file) {
    // The name the user gave keeps the shell's meaning, a link at it included.
    logfp =
        open_local_file(file, append ? open_mode::append : open_mode::truncate, link_policy::follow)
            .release();
    if (!logfp) {
      std::perror(opt.logfile ? opt.logfile->c_str() : file);
      std::exit(1);
    }
    owns_stream = true;
    terminal_p = false;
    state = stream_state::open;
    return;
  }
  logfp = stderr;
  owns_stream = false;
  state = stream_state::open;
  terminal_p = isatty(fileno(stderr));
  if (terminal_p) save_log_p = true;
}

static void drop_saved() {
  std::vector<char>().swap(saved_log);
  saved_log_offset = 0;
}

void log_close() {
  if (state == stream_state::open && logfp) {
    if (owns_stream)
      std::fclose(logfp);
    else
      std::fflush(logfp);
  }
  logfp = nullptr;
  owns_stream = false;
  terminal_p = false;
  bar_open = false;
  state = stream_state::unset;
  save_log_p = false;
  drop_saved();
}

void log_dump() {
  save_log_p = false;
  if (saved_log_offset > 0) logputs(LV_ALWAYS, saved_log.data());
  drop_saved();
}

// A new file "zubo-log", or the first free "zubo-log.N", in `name`. A name that anything holds
// (a link too, even a dangling one) is passed over: the file is never written through a link.
static unique_file create_fresh_log(std::string& name) {
  unique_file log_file;
  for (int n = 0; n < 1000 && !log_file; ++n) {
    std::optional<std::string> candidate = unique_name_1("zubo-log", n);
    if (!candidate) continue;
    name = *candidate;
    log_file = open_local_file(name, open_mode::create_new);
    if (!log_file && errno != EEXIST) break;
  }
  return log_file;
}

std::optional<std::string> log_init_fresh() {
  std::string name;
  unique_file log_file = create_fresh_log(name);
  if (!log_file) return std::nullopt;
  logfp = log_file.release();
  owns_stream = true;
  terminal_p = false;
  state = stream_state::open;
  return name;
}

void redirect_output(const char* message) {
  if (!save_log_p) return;
  // The message goes to standard output, most likely the same terminal: not onto the bar line.
  end_bar_line();
  terminal_p = false;
  std::string name;
  FILE* fp = create_fresh_log(name).release();
  if (!fp) {
    std::printf("%s: %s: %s\n", exec_name.c_str(), name.c_str(), std::strerror(errno));
    std::fflush(stdout);
    state = stream_state::discard;
    save_log_p = false;
    drop_saved();
    return;
  }
  if (owns_stream && logfp) std::fclose(logfp);
  logfp = fp;
  owns_stream = true;
  state = stream_state::open;
  std::printf(message, name.c_str());
  std::fflush(stdout);
  log_dump();
}

void log_request_redirect(int sig) { pending_signal = sig; }

void log_handle_signals() {
  int saved = errno;
  handle_pending_redirect();
  errno = saved;
}

void log_stop_saving() { save_log_p = false; }

bool log_terminal_p() { return state == stream_state::open && terminal_p; }

void log_bar_draw(const char* text) {
  if (!log_terminal_p()) return;
  size_t len = std::strlen(text);
  std::string line = "\r";  // one write: the standard error stream is unbuffered
  line += text;
  std::fwrite(line.data(), 1, line.size(), logfp);
  std::fflush(logfp);
  // Columns, not bytes: a name may hold multi-byte characters.
  size_t columns = 0;
  for (size_t i = 0; i < len; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++columns;
  bar_open = true;
  bar_columns = columns;
}

void log_bar_clear() {
  if (!bar_open) return;
  if (log_terminal_p()) {
    std::string blank = "\r" + std::string(bar_columns, ' ') + "\r";
    std::fwrite(blank.data(), 1, blank.size(), logfp);
    std::fflush(logfp);
  }
  bar_open = false;
}

void log_use_stream(FILE* stream, bool terminal) {
  logfp = stream;
  owns_stream = false;
  terminal_p = stream && terminal;
  bar_open = false;
  state = stream ? stream_state::open : stream_state::unset;
}

void log_set_saving(bool on) { save_log_p = on; }

const char* log_saved_text() { return saved_log_offset ? saved_log.data() : ""; }
size_t log_saved_capacity() { return saved_log.size(); }
