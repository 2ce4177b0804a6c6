#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/local_file.h"
#include "base/options.h"
#include "base/paths.h"

namespace {

enum class stream_state { unset, open, discard };

// Guards everything below but the signal flag and the blocks (which are per thread). Recursive:
// the out-of-memory report may come from inside a log call of the same thread.
std::recursive_mutex log_mutex;
using log_lock = std::lock_guard<std::recursive_mutex>;

stream_state state = stream_state::unset;
FILE* logfp = nullptr;
bool owns_stream = false;
bool terminal_p = false;  // logfp is the standard error stream on a terminal

// A bar line stands open on the terminal (any other text ends it first), this many columns wide.
bool bar_open = false;
size_t bar_columns = 0;

// The board at the bottom of the terminal: its lines, and how many of them are on the screen
// (the cursor then stands at the end of the last one).
std::vector<std::string> board_lines;
size_t board_drawn = 0;
bool line_start = true;  // the last text written ended its line

std::atomic<bool> save_log_p{false};  // atomic: log_stop_saving may run inside a log call
std::vector<char> saved_log;          // capacity is saved_log.size()
size_t saved_log_offset = 0;

constexpr size_t kSaveLimit = 0x9FFFFF;  // stop growing the saved copy near 10 MiB
constexpr size_t kFormatLimit = 32768;

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler sets pending_signal");
std::atomic<int> pending_signal{0};

// The calling thread's open blocks and the text they gathered.
thread_local int block_depth = 0;
thread_local std::string block_text;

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

void redirect_output_locked(const char* message);

void handle_pending_redirect() {
  if (pending_signal.load() == 0) return;
  log_lock lock(log_mutex);
  int sig = pending_signal.exchange(0);
  if (sig == 0) return;
  const char* name = sig == SIGHUP ? "SIGHUP" : "SIGUSR1";
  char message[100];
  std::snprintf(message, sizeof message, "%s received, redirecting output to `%%s'.\n", name);
  redirect_output_locked(message);
}

// The stream to write to, opened on first use; false when output is discarded.
bool stream_ready() {
  if (state == stream_state::discard) return false;
  if (state == stream_state::unset) {
    logfp = stderr;
    owns_stream = false;
    state = stream_state::open;
  }
  return logfp != nullptr;
}

void write_raw(const char* data, size_t len) {
  if (len == 0) return;
  std::fwrite(data, 1, len, logfp);
  line_start = data[len - 1] == '\n';
}

void end_bar_line() {
  if (!bar_open) return;
  bar_open = false;
  if (state == stream_state::open && logfp) write_raw("\n", 1);
}

bool board_shown_p() { return state == stream_state::open && logfp && terminal_p; }

// Blanks the board's lines (appends what does it to `out`) and leaves the cursor at the start
// of the first, where the next text goes.
void erase_board(std::string& out) {
  if (board_drawn == 0) return;
  out += '\r';
  if (board_drawn > 1) out += "\x1b[" + std::to_string(board_drawn - 1) + "A";
  out += "\x1b[J";
  board_drawn = 0;
  line_start = true;
}

// Draws the board (appends it to `out`) below the text written so far, on lines of its own.
void draw_board(std::string& out) {
  if (board_lines.empty() || board_drawn > 0 || !board_shown_p()) return;
  if (!line_start) out += '\n';
  for (size_t i = 0; i < board_lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += board_lines[i];
  }
  board_drawn = board_lines.size();
}

void write_board_text(const std::string& text) {
  if (!text.empty() && board_shown_p()) std::fwrite(text.data(), 1, text.size(), logfp);
}

// Writes text to the stream, above the board when one is shown. False when output is discarded.
bool put_locked(const char* text, size_t len, bool flush) {
  if (!stream_ready()) return false;
  end_bar_line();
  std::string board;
  erase_board(board);
  write_board_text(board);
  write_raw(text, len);
  board.clear();
  draw_board(board);
  write_board_text(board);
  if (flush) std::fflush(logfp);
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

void save_locked(const char* text, size_t len) {
  if (!saving()) return;
  reserve_saved(saved_log_offset + len + 1);
  std::memcpy(saved_log.data() + saved_log_offset, text, len);
  saved_log_offset += len;
  saved_log[saved_log_offset] = '\0';
}

void write_message(const char* text, size_t len, bool flush) {
  log_lock lock(log_mutex);
  if (put_locked(text, len, flush)) save_locked(text, len);
}

void put_message(log_level level, const char* text, bool flush) {
  handle_pending_redirect();
  if (!level_passes(level)) return;
  if (block_depth > 0) {
    block_text += text;
    return;
  }
  write_message(text, std::strlen(text), flush);
}

void write_block() {
  std::string text;
  text.swap(block_text);  // the thread's memory goes back with the block
  if (!text.empty()) write_message(text.data(), text.size(), true);
}

void drop_saved() {
  std::vector<char>().swap(saved_log);
  saved_log_offset = 0;
}

void log_dump_locked() {
  save_log_p = false;
  if (saved_log_offset > 0) (void)put_locked(saved_log.data(), std::strlen(saved_log.data()), true);
  drop_saved();
}

// A new file "zubo-log", or the first free "zubo-log.N", in `name`. A name that anything holds
// (a link too, even a dangling one) is passed over: the file is never written through a link.
unique_file create_fresh_log(std::string& name) {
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

void redirect_output_locked(const char* message) {
  if (!save_log_p) return;
  // The message goes to standard output, most likely the same terminal: not onto the bar line,
  // nor into the board.
  end_bar_line();
  std::string board;
  erase_board(board);
  write_board_text(board);
  if (logfp) std::fflush(logfp);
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
  line_start = true;
  std::printf(message, name.c_str());
  std::fflush(stdout);
  log_dump_locked();
}

void vlogprintf(log_level level, const char* format, va_list args) {
  handle_pending_redirect();
  if (!level_passes(level)) return;
  if (block_depth > 0) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return;
    size_t at = block_text.size();
    block_text.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(block_text.data() + at, static_cast<size_t>(n) + 1, format, args);
    block_text.resize(at + static_cast<size_t>(n));
    bool cut;
    {
      log_lock lock(log_mutex);
      cut = saving();
    }
    // As a message written at once while saving: cut to the formatting limit.
    if (cut && static_cast<size_t>(n) > kFormatLimit - 1) block_text.resize(at + kFormatLimit - 1);
    return;
  }
  log_lock lock(log_mutex);
  if (!stream_ready()) return;
  if (saving()) {
    reserve_saved(saved_log_offset + kFormatLimit);
    char* at = saved_log.data() + saved_log_offset;
    int n = std::vsnprintf(at, kFormatLimit, format, args);
    if (n < 0) n = 0;
    size_t written = std::min(static_cast<size_t>(n), kFormatLimit - 1);
    (void)put_locked(at, written, true);
    saved_log_offset += written;
    return;
  }
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  (void)put_locked(text.data(), static_cast<size_t>(n), true);
}

}  // namespace

void logputs(log_level level, const char* text) { put_message(level, text, true); }

void logputs_unflushed(log_level level, const char* text) { put_message(level, text, false); }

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
  log_lock lock(log_mutex);
  if (state == stream_state::open && logfp) std::fflush(logfp);
}

void log_block_begin() { ++block_depth; }

void log_block_end() {
  if (block_depth == 0) return;  // an end without a begin
  if (--block_depth > 0) return;
  handle_pending_redirect();  // a move asked for meanwhile comes before the block
  write_block();
}

void log_init(const char* file, bool append) {
  log_lock lock(log_mutex);
  if (state == stream_state::open && owns_stream) return;  // log_init_fresh made the log
  line_start = true;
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

std::optional<std::string> log_init_fresh() {
  log_lock lock(log_mutex);
  std::string name;
  unique_file log_file = create_fresh_log(name);
  if (!log_file) return std::nullopt;
  logfp = log_file.release();
  owns_stream = true;
  terminal_p = false;
  state = stream_state::open;
  line_start = true;
  return name;
}

void log_close() {
  log_lock lock(log_mutex);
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
  board_lines.clear();
  board_drawn = 0;
  line_start = true;
  state = stream_state::unset;
  save_log_p = false;
  drop_saved();
}

void log_dump() {
  log_lock lock(log_mutex);
  log_dump_locked();
}

void redirect_output(const char* message) {
  log_lock lock(log_mutex);
  redirect_output_locked(message);
}

void log_request_redirect(int sig) { pending_signal = sig; }

void log_handle_signals() {
  int saved = errno;
  handle_pending_redirect();
  errno = saved;
}

void log_stop_saving() {
  save_log_p = false;
  if (block_depth == 0) return;
  block_depth = 0;
  write_block();
}

bool log_terminal_p() {
  log_lock lock(log_mutex);
  return state == stream_state::open && terminal_p;
}

void log_bar_draw(const char* text) {
  log_lock lock(log_mutex);
  if (!(state == stream_state::open && terminal_p)) return;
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
  log_lock lock(log_mutex);
  if (!bar_open) return;
  if (state == stream_state::open && terminal_p) {
    std::string blank = "\r" + std::string(bar_columns, ' ') + "\r";
    std::fwrite(blank.data(), 1, blank.size(), logfp);
    std::fflush(logfp);
  }
  bar_open = false;
}

void log_board_set(const std::vector<std::string>& lines, bool draw) {
  log_lock lock(log_mutex);
  board_lines = lines;
  if (!draw || !board_shown_p()) return;
  end_bar_line();
  // One write: the standard error stream is unbuffered, and a board drawn in pieces flickers.
  std::string text;
  erase_board(text);
  draw_board(text);
  write_board_text(text);
  std::fflush(logfp);
}

void log_board_clear() {
  log_lock lock(log_mutex);
  std::string text;
  erase_board(text);
  write_board_text(text);
  board_lines.clear();
  if (board_shown_p()) std::fflush(logfp);
}

void log_use_stream(FILE* stream, bool terminal) {
  log_lock lock(log_mutex);
  logfp = stream;
  owns_stream = false;
  terminal_p = stream && terminal;
  bar_open = false;
  board_lines.clear();
  board_drawn = 0;
  line_start = true;
  state = stream ? stream_state::open : stream_state::unset;
}

void log_set_saving(bool on) { save_log_p = on; }

const char* log_saved_text() {
  log_lock lock(log_mutex);
  return saved_log_offset ? saved_log.data() : "";
}
size_t log_saved_capacity() {
  log_lock lock(log_mutex);
  return saved_log.size();
}
