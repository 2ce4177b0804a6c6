#include "transfer/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/options.h"
#include "log/log.h"
#include "support/platform.h"

namespace {

constexpr int kFallbackWidth = 80;  // a terminal that does not tell its size
constexpr long long kRedrawMs = 200;
constexpr int kMinName = 10;    // a name is not squeezed below this while other fields fit
constexpr int kMinBar = 7;      // "[" + five cells + "]"
constexpr int kPreferBar = 30;  // the bar gives way to a long name beyond this

// ---- Text of the fields ----

// A byte count in at most six characters: "512B", "9.87KB", "98.7MB", "987GB".
std::string human_size(double n, const char* suffix = "") {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  if (n < 0) n = 0;
  char text[48];
  if (n < 1024) {
    std::snprintf(text, sizeof text, "%.0fB%s", n, suffix);
    return text;
  }
  int unit = 0;
  while (n >= 1024 && unit < 6) {
    n /= 1024;
    ++unit;
  }
  const char* format = n < 9.995 ? "%.2f%s%s" : n < 99.95 ? "%.1f%s%s" : "%.0f%s%s";
  std::snprintf(text, sizeof text, format, n, units[unit], suffix);
  return text;
}

// A duration in at most six characters: "7s", "4m05s", "3h07m", "2d05h", ">99d". Below ten
// seconds `tenths` shows one decimal ("2.5s").
std::string duration(double seconds, bool tenths) {
  if (seconds < 0) seconds = 0;
  char text[32];
  if (tenths && seconds < 9.95) {
    std::snprintf(text, sizeof text, "%.1fs", seconds);
    return text;
  }
  if (seconds >= 100.0 * 86400) return ">99d";
  auto s = static_cast<long long>(seconds + 0.5);
  if (s < 100)
    std::snprintf(text, sizeof text, "%llds", s);
  else if (s < 100 * 60)
    std::snprintf(text, sizeof text, "%lldm%02llds", s / 60, s % 60);
  else if (s < 100 * 3600)
    std::snprintf(text, sizeof text, "%lldh%02lldm", s / 3600, s / 60 % 60);
  else
    std::snprintf(text, sizeof text, "%lldd%02lldh", s / 86400, s / 3600 % 24);
  return text;
}

std::string pad_left(std::string text, size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// ---- The name ----

// One column each: a printable ASCII character, a letter of a script that every UTF-8
// terminal shows in one column (Latin, Greek, Cyrillic), or "?".
using glyphs = std::vector<std::string>;

bool single_width_p(unsigned cp) {
  return (cp >= 0xA0 && cp <= 0x24F) || (cp >= 0x370 && cp <= 0x4FF);
}

glyphs name_glyphs(std::string_view name, bool utf8) {
  if (size_t slash = name.find_last_of('/');
      slash != std::string_view::npos && slash + 1 < name.size())
    name = name.substr(slash + 1);
  glyphs out;
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.emplace_back(1, c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
      ++i;
      continue;
    }
    // A whole UTF-8 sequence becomes one glyph; a broken one, one "?" per byte.
    int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (c > 0xF4) len = 0;
    bool whole = len > 0 && i + len <= name.size();
    unsigned cp = whole ? c & (0x7F >> len) : 0;
    for (int k = 1; whole && k < len; ++k) {
      auto next = static_cast<unsigned char>(name[i + k]);
      if ((next & 0xC0) != 0x80) whole = false;
      cp = cp << 6 | (next & 0x3F);
    }
    if (!whole) {
      out.emplace_back("?");
      ++i;
      continue;
    }
    out.push_back(utf8 && single_width_p(cp) ? std::string(name.substr(i, len)) : "?");
    i += len;
  }
  return out;
}

// The name in exactly `width` columns: cut in the middle when longer, padded when shorter.
std::string fit_name(const glyphs& name, int width) {
  std::string out;
  if (width <= 0) return out;
  auto count = static_cast<int>(name.size());
  if (count <= width) {
    for (const std::string& g : name) out += g;
    return out + std::string(width - count, ' ');
  }
  std::string_view marker = width >= 12 ? "..." : width >= 2 ? "~" : "";
  int keep = width - static_cast<int>(marker.size());
  int head = keep / 2, tail = keep - head;  // the end of a name (its type) matters more
  for (int i = 0; i < head; ++i) out += name[i];
  out += marker;
  for (int i = count - tail; i < count; ++i) out += name[i];
  return out;
}

// ---- The bar ----

std::string bar_cells(const bar_figures& f, int inner) {
  long double whole = static_cast<long double>(f.expected);
  long double got = std::min(static_cast<long double>(f.received), whole);
  long double old = std::clamp(static_cast<long double>(f.restval), 0.0L, got);
  auto filled = static_cast<int>(inner * got / whole);
  auto kept = static_cast<int>(inner * old / whole);
  // Bytes that were already there before this transfer are drawn apart from the new ones.
  std::string cells(inner, ' ');
  for (int i = 0; i < filled; ++i) cells[i] = i < kept ? '+' : '=';
  if (filled > kept && filled < inner) cells[filled - 1] = '>';
  return "[" + cells + "]";
}

int percent(const bar_figures& f) {
  long double p = 100.0L * static_cast<long double>(f.received) / f.expected;
  return static_cast<int>(std::clamp(p, 0.0L, 100.0L));
}

// The fields after the name, richest first; the first set that fits is drawn.
enum field { PERCENT, BAR, SIZE, RATE, TIME };
// When none fits, the line is the name alone.
const std::vector<std::vector<field>> known_sets = {{PERCENT, BAR, SIZE, RATE, TIME},
                                                    {PERCENT, BAR, RATE, TIME},
                                                    {PERCENT, BAR, TIME},
                                                    {PERCENT, TIME},
                                                    {PERCENT}};
const std::vector<std::vector<field>> unknown_sets = {{SIZE, RATE, TIME}, {SIZE, TIME}, {SIZE}};

std::string field_text(const bar_figures& f, field which) {
  bool known = f.expected > 0;
  double seconds = static_cast<double>(f.msecs) / 1000.0;
  switch (which) {
    case PERCENT: {
      char text[8];
      std::snprintf(text, sizeof text, "%3d%%", percent(f));
      return text;
    }
    case SIZE:
      return pad_left(human_size(static_cast<double>(f.received)), 6);
    case RATE:
      return pad_left(f.rate < 0 ? "--B/s" : human_size(f.rate, "/s"), 8);
    case TIME:
      if (f.finished || !known) return pad_left("in " + duration(seconds, true), 9);
      if (f.received >= f.expected) return pad_left("eta 0s", 9);
      if (f.rate <= 0) return pad_left("eta --", 9);
      return pad_left(
          "eta " + duration(static_cast<double>(f.expected - f.received) / f.rate, false), 9);
    case BAR:
      break;
  }
  return {};
}

// Exactly `width` columns: cut or padded.
std::string fit_line(const std::string& line, int width) {
  std::string out;
  int columns = 0;
  for (char c : line) {
    bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (starts && columns == width) break;
    if (starts) ++columns;
    out += c;
  }
  return out + std::string(width - columns, ' ');
}

}  // namespace

std::string bar_line(const bar_figures& f, int width) {
  int columns = std::max(width - 1, 0);
  glyphs name = name_glyphs(f.name, f.utf8);
  int name_len = static_cast<int>(name.size());
  const auto& sets = f.expected > 0 ? known_sets : unknown_sets;
  // First with a readable name; on a narrow terminal the figures win over the name.
  for (int min_name : {std::min(name_len, kMinName), 0}) {
    for (const auto& set : sets) {
      bool with_bar = std::find(set.begin(), set.end(), BAR) != set.end();
      std::vector<std::string> texts;
      int fixed = 0;
      for (field which : set) {
        texts.push_back(field_text(f, which));  // empty for the bar, which takes what is left
        fixed += static_cast<int>(texts.back().size()) + 1;  // with the blank before it
      }
      int room = columns - fixed;  // for the name and the bar
      if (room < min_name + (with_bar ? kMinBar : 0)) continue;
      int name_width = with_bar ? std::min(name_len, std::max(min_name, room - kPreferBar))
                                : std::min(name_len, room);
      if (name_width < std::min(name_len, 4)) name_width = 0;  // a name cut to nothing
      std::string rest;
      for (size_t i = 0; i < set.size(); ++i)
        rest += " " + (set[i] == BAR ? bar_cells(f, room - name_width - 2) : texts[i]);
      // The name on the left, the figures on the right, blanks between.
      int gap = columns - name_width - static_cast<int>(rest.size());
      return fit_line(fit_name(name, name_width) + std::string(std::max(gap, 0), ' ') + rest,
                      columns);
    }
  }
  return fit_line(fit_name(name, std::min(name_len, columns)), columns);
}

// ---- The display ----

namespace {

long long monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

int stderr_columns() { return terminal_columns(STDERR_FILENO); }
int stderr_rows() { return terminal_rows(STDERR_FILENO); }

bar_environment environment{monotonic_ms, stderr_columns, terminal_resized_p, stderr_rows};

// The terminal shows UTF-8 when the locale of the environment says so.
bool utf8_locale_p() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    std::string text = value;
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text.find("utf-8") != std::string::npos || text.find("utf8") != std::string::npos;
  }
  return false;
}

// The current rate is measured over the last few seconds: samples taken at each redraw.
struct sample {
  long long ms;
  long long bytes;
};
constexpr size_t kSamples = 16;

struct bar_state {
  std::string name;
  long long restval = 0;
  long long received = 0;
  long long expected = 0;
  long long start_ms = 0;
  long long drawn_ms = 0;
  int width = kFallbackWidth;
  bool utf8 = false;
  std::array<sample, kSamples> samples{};
  size_t sample_count = 0;  // samples[(sample_count - 1) % kSamples] is the newest
  long board_id = 0;        // the transfer's line on the board; 0: the bar line of its own
};
// Each thread's transfer has its own display.
thread_local bar_state bar;

int current_width() {
  int columns = environment.columns();
  return columns > 0 ? columns : kFallbackWidth;
}

double current_rate(const bar_state& b) {
  if (b.sample_count < 2) return -1;
  size_t newest = (b.sample_count - 1) % kSamples;
  size_t oldest = b.sample_count < kSamples ? 0 : b.sample_count % kSamples;
  const sample& first = b.samples[oldest];
  const sample& last = b.samples[newest];
  if (last.ms - first.ms < 100) return -1;
  return 1000.0 * static_cast<double>(last.bytes - first.bytes) /
         static_cast<double>(last.ms - first.ms);
}

void take_sample(bar_state& b, long long now) {
  b.samples[b.sample_count % kSamples] = {now, b.received};
  ++b.sample_count;
}

bar_figures figures(const bar_state& b, long long now) {
  bar_figures f;
  f.name = b.name;
  f.restval = b.restval;
  f.received = b.received;
  f.expected = b.expected;
  f.msecs = now - b.start_ms;
  f.utf8 = b.utf8;
  return f;
}

void draw(long long now) {
  take_sample(bar, now);
  bar.drawn_ms = now;
  bar_figures f = figures(bar, now);
  f.rate = current_rate(bar);
  log_bar_draw(bar_line(f, bar.width).c_str());
}

// ---- The board of several transfers ----

constexpr int kFallbackRows = 24;

struct board_state {
  bool shown = false;  // at a terminal with the bar style: the transfers' bars are its lines
  long next_id = 1;
  std::vector<bar_state> transfers;  // running, in the order they started
  long done = 0;
  long waiting = 0;
  long long ended_bytes = 0;  // received by the transfers that ended
  long long open_ms = 0;
  long long drawn_ms = 0;
  int width = kFallbackWidth;
  int rows = kFallbackRows;
};

// Guards the board, and the terminal's size watch for every display.
std::mutex board_mutex;
board_state board;

int current_rows() {
  int rows = environment.rows ? environment.rows() : 0;
  return rows > 0 ? rows : kFallbackRows;
}

// Sizes, counts, bytes and rate of all transfers, in one line of width - 1 columns.
std::string total_line(long long now, size_t hidden) {
  long long bytes = board.ended_bytes;
  for (const bar_state& t : board.transfers) bytes += t.received - t.restval;
  char left[160];
  std::snprintf(left, sizeof left, "Files: %ld done, %zu running, %ld waiting", board.done,
                board.transfers.size(), board.waiting);
  std::string text = left;
  if (hidden > 0) text += " (" + std::to_string(hidden) + " not shown)";
  long long msecs = now - board.open_ms;
  std::string rate_text =
      msecs < 100
          ? "--B/s"
          : human_size(1000.0 * static_cast<double>(bytes) / static_cast<double>(msecs), "/s");
  // The figures on the right, as many as fit after the counts.
  const std::string figures[] = {" " + pad_left(human_size(static_cast<double>(bytes)), 6),
                                 " " + pad_left(rate_text, 8),
                                 " " + pad_left("in " + duration(msecs / 1000.0, true), 9)};
  int columns = std::max(board.width - 1, 0);
  for (int count = 3; count > 0; --count) {
    std::string right;
    for (int i = 0; i < count; ++i) right += figures[i];
    int gap = columns - static_cast<int>(text.size() + right.size());
    if (gap >= 0) return text + std::string(gap, ' ') + right;
  }
  return fit_line(text, columns);  // a narrow terminal: the counts alone
}

// The lines of the board: the transfers that fit the terminal's rows (one row stays for the
// text above), then the total line.
std::vector<std::string> board_lines(long long now) {
  size_t room = static_cast<size_t>(std::max(board.rows - 2, 0));
  size_t shown = std::min(room, board.transfers.size());
  std::vector<std::string> lines;
  for (size_t i = 0; i < shown; ++i) {
    bar_figures f = figures(board.transfers[i], now);
    f.rate = current_rate(board.transfers[i]);
    lines.push_back(bar_line(f, board.width));
  }
  lines.push_back(total_line(now, board.transfers.size() - shown));
  return lines;
}

// Hands the board to the log: drawn when a redraw is due (five a second in all, or the terminal
// changed its size), else kept for the next text the log writes. True when drawn.
bool refresh_board(long long now) {
  bool resized = environment.resized();
  if (resized) {
    board.width = current_width();
    board.rows = current_rows();
  }
  bool due = resized || now - board.drawn_ms >= kRedrawMs;
  if (due) {
    board.drawn_ms = now;
    for (bar_state& t : board.transfers) take_sample(t, now);
  }
  log_board_set(board_lines(now), due);
  return due;
}

bar_state* board_transfer(long id) {
  for (bar_state& t : board.transfers)
    if (t.board_id == id) return &t;
  return nullptr;
}

}  // namespace

bool bar_wanted_p() { return opt.progressbar != 0 && log_terminal_p(); }

void bar_start(std::string_view name, long long restval, long long expected) {
  bar = bar_state{};
  bar.name = name;
  bar.restval = restval;
  bar.received = restval;
  bar.expected = expected;
  bar.utf8 = utf8_locale_p();
  std::lock_guard<std::mutex> lock(board_mutex);
  bar.start_ms = environment.now_ms();
  if (board.shown) {
    bar.board_id = board.next_id++;
    bar.width = board.width;
    board.transfers.push_back(bar);
    (void)refresh_board(bar.start_ms);  // a start alone need not be drawn at once
    return;
  }
  watch_terminal_size();
  (void)environment.resized();  // the width is read now in any case
  bar.width = current_width();
  draw(bar.start_ms);
}

bool bar_update(long long bytes) {
  bar.received += bytes;
  long long now = environment.now_ms();
  std::lock_guard<std::mutex> lock(board_mutex);
  if (bar.board_id != 0) {
    bar_state* line = board_transfer(bar.board_id);
    if (!line) return false;  // the board was closed meanwhile
    line->received = bar.received;
    if (!log_terminal_p()) return false;  // the log moved into a file meanwhile
    return refresh_board(now);
  }
  bool resized = environment.resized();
  if (resized) bar.width = current_width();
  if (!resized && now - bar.drawn_ms < kRedrawMs) return false;
  if (!log_terminal_p()) return false;  // the log moved into a file meanwhile
  draw(now);
  return true;
}

void bar_finish() {
  long long now = environment.now_ms();
  {
    std::lock_guard<std::mutex> lock(board_mutex);
    if (bar.board_id != 0) {
      auto& all = board.transfers;
      auto it = std::find_if(all.begin(), all.end(),
                             [](const bar_state& t) { return t.board_id == bar.board_id; });
      if (it != all.end()) {
        board.ended_bytes += bar.received - bar.restval;
        all.erase(it);
        bar.width = board.width;
        (void)refresh_board(now);
      }
    } else if (environment.resized()) {
      bar.width = current_width();
    }
  }
  bar_figures f = figures(bar, now);
  f.finished = true;
  double seconds = std::max(static_cast<double>(f.msecs), 1.0) / 1000.0;
  f.rate = static_cast<double>(bar.received - bar.restval) / seconds;
  std::string line = bar_line(f, bar.width);
  line.erase(line.find_last_not_of(' ') + 1);
  // The final line is an ordinary message (a moved log keeps it); it replaces the bar, or goes
  // above the board with the rest of its document.
  if (bar.board_id == 0) log_bar_clear();
  bar.board_id = 0;
  logputs(LV_VERBOSE, (line + "\n\n").c_str());
}

void bar_board_open() {
  bool shown = bar_wanted_p();
  std::lock_guard<std::mutex> lock(board_mutex);
  board = board_state{};
  board.shown = shown;
  if (!shown) return;
  watch_terminal_size();
  (void)environment.resized();  // the size is read now in any case
  board.width = current_width();
  board.rows = current_rows();
  board.open_ms = environment.now_ms();
  board.drawn_ms = board.open_ms - kRedrawMs;  // the first transfer shows at once
}

void bar_board_close() {
  std::lock_guard<std::mutex> lock(board_mutex);
  if (board.shown) log_board_clear();
  board = board_state{};
}

void bar_board_counts(long done, long waiting) {
  std::lock_guard<std::mutex> lock(board_mutex);
  board.done = done;
  board.waiting = waiting;
  if (board.shown) (void)refresh_board(environment.now_ms());
}

bar_environment bar_set_environment(const bar_environment& env) {
  std::lock_guard<std::mutex> lock(board_mutex);
  bar_environment old = environment;
  environment = env;
  return old;
}
