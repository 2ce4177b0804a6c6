// The bar display: the layout of its line over a table of terminal widths and sizes (hostile
// ones included), and the display on a (pretended) terminal with the clock and width replaced:
// how often it redraws, what a resize does, how other messages and the final line meet the bar.
#include "transfer/progress_bar.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/options.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "transfer/progress.h"

namespace {

// Columns of a line: the bar only writes characters that take one column each.
int columns_of(const std::string& line) {
  int n = 0;
  for (char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool printable_p(const std::string& line) {
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// The percentages a line shows.
std::vector<int> percentages(const std::string& line) {
  std::vector<int> out;
  static const std::regex pattern("(\\d+)%");
  for (std::sregex_iterator i(line.begin(), line.end(), pattern), end; i != end; ++i)
    out.push_back(std::stoi((*i)[1]));
  return out;
}

const std::string kLongName =
    "dir/" + std::string(300, 'x') + "-middle-" + std::string(500, 'y') + ".tar.gz";

bar_figures figures(std::string_view name, long long restval, long long received,
                    long long expected, double rate = 1e5, bool finished = false) {
  bar_figures f;
  f.name = name;
  f.restval = restval;
  f.received = received;
  f.expected = expected;
  f.rate = rate;
  f.msecs = 3000;
  f.finished = finished;
  return f;
}

TEST(BarLine, EveryWidthAndSizeGivesOnePrintableLineThatFits) {
  const std::vector<bar_figures> cases = {
      figures("f.bin", 0, 0, 0, -1),                     // start, length unknown
      figures("f.bin", 0, 4096, 0),                      // unknown length
      figures("f.bin", 0, 0, 1 << 20, -1),               // start, rate not known yet
      figures("f.bin", 0, 1 << 19, 1 << 20),             // half
      figures("f.bin", 0, 1 << 20, 1 << 20, 1e5, true),  // final line
      figures("f.bin", 1 << 18, 1 << 19, 1 << 20),       // resumed
      figures("f.bin", 0, 3 << 20, 1 << 20),             // more than announced
      figures("f.bin", 2 << 20, 3 << 20, 1 << 20),       // resumed past the announced length
      figures("f.bin", 0, 5, LLONG_MAX, 1),              // enormous length
      figures("f.bin", 0, LLONG_MAX, LLONG_MAX, 1e30),   // enormous everything
      figures("f.bin", 0, LLONG_MAX, 0, 1e30, true),     // enormous, unknown, final
      figures("a\x1b[2J\r\n\t\x7f"
              "b.bin",
              0, 100, 200),                                  // control bytes
      figures("\xff\xfe\xc3", 0, 100, 200),                  // broken UTF-8
      figures("\xe6\x96\x87\xe4\xbb\xb6.txt", 0, 100, 200),  // wide characters
      figures(kLongName, 0, 100, 200),
      figures(kLongName, 0, 100, 0),
      figures("", 0, 100, 200),
      figures("dir/", 0, 100, 200),
  };
  for (int width : {-5, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  13,  14, 15,
                    16, 17, 18, 19, 20, 21, 24, 30, 40, 60, 79, 80, 81, 132, 200, 500}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      for (bool utf8 : {false, true}) {
        bar_figures f = cases[i];
        f.utf8 = utf8;
        std::string line = bar_line(f, width);
        SCOPED_TRACE("width " + std::to_string(width) + ", case " + std::to_string(i) + ": [" +
                     line + "]");
        EXPECT_EQ(columns_of(line), std::max(width - 1, 0));
        EXPECT_TRUE(printable_p(line));
        if (i < 11) {
          EXPECT_EQ(line.find('?'), std::string::npos);  // plain names
        }
        for (int p : percentages(line)) EXPECT_LE(p, 100);
      }
    }
  }
}

TEST(BarLine, AtEightyColumnsShowsEveryField) {
  struct row {
    bar_figures f;
    const char* line;
  };
  const row rows[] = {
      {figures("host/dir/file.bin", 0, 1 << 19, 1 << 20, 200 * 1024.0),
       "file.bin  50% [=================>                   ]  512KB  200KB/s    eta 3s"},
      // The part that was there before the transfer is drawn apart from the new part.
      {figures("file.bin", 1 << 18, 1 << 19, 1 << 20, 200 * 1024.0),
       "file.bin  50% [+++++++++========>                   ]  512KB  200KB/s    eta 3s"},
      {figures("file.bin", 0, 1 << 19, 1 << 20, -1),
       "file.bin  50% [=================>                   ]  512KB    --B/s    eta --"},
      // Unknown length: no percentage and no bar, the time so far.
      {figures("file.bin", 0, 1 << 19, 0, 200 * 1024.0),
       "file.bin                                               512KB  200KB/s   in 3.0s"},
      // The final line: average rate and total time.
      {figures("file.bin", 0, 1 << 20, 1 << 20, 1e6, true),
       "file.bin 100% [=====================================] 1.00MB  977KB/s   in 3.0s"},
      // More than announced: full, not above 100 %.
      {figures("file.bin", 0, 3 << 20, 1 << 20, 1e6),
       "file.bin 100% [=====================================] 3.00MB  977KB/s    eta 0s"},
      {figures("file.bin", 0, 5, LLONG_MAX, 1),
       "file.bin   0% [                                     ]     5B     1B/s  eta >99d"},
      {figures("a\x1b[2J\x07.bin", 0, 0, 1 << 20, -1),
       "a?[2J?.bin   0% [                                   ]     0B    --B/s    eta --"},
      {figures(kLongName, 0, 1 << 19, 1 << 20, 1e6),
       "xxxxxxx....tar.gz  50% [=============>              ]  512KB  977KB/s    eta 1s"},
  };
  for (const row& r : rows) EXPECT_EQ(bar_line(r.f, 80), r.line);
}

TEST(BarLine, NarrowTerminalsKeepThePercentage) {
  bar_figures f = figures("file.bin", 0, 1 << 19, 1 << 20, 200 * 1024.0);
  for (int width = 6; width <= 20; ++width)
    EXPECT_EQ(percentages(bar_line(f, width)), std::vector<int>{50}) << width;
}

TEST(BarLine, NamesShowOnlyWhatTheTerminalCanDraw) {
  struct row {
    const char* name;
    bool utf8;
    const char* shown;
  };
  const row rows[] = {
      {"caf\xc3\xa9.txt", true, "caf\xc3\xa9.txt"},  // Latin letter on a UTF-8 terminal
      {"caf\xc3\xa9.txt", false, "caf?.txt"},        // but not on another one
      {"\xd0\xb6.txt", true, "\xd0\xb6.txt"},        // Cyrillic
      {"\xe6\x96\x87.txt", true, "?.txt"},           // a wide character
      {"e\xcc\x81.txt", true, "e?.txt"},             // a combining accent
      {"\xf0\x9f\x98\x80.txt", true, "?.txt"},       // four bytes, one "?"
      {"\xc3.txt", true, "?.txt"},                   // cut sequence
      {"\xc2\x85.txt", true, "?.txt"},               // C1 control
  };
  for (const row& r : rows) {
    bar_figures f = figures(r.name, 0, 1, 2);
    f.utf8 = r.utf8;
    std::string line = bar_line(f, 80);
    EXPECT_EQ(line.substr(0, std::string(r.shown).size()), r.shown) << r.name;
    EXPECT_EQ(columns_of(line), 79) << r.name;
  }
}

// ---- The display on a terminal ----

long long fake_now = 0;
int fake_width = 80;
int fake_rows = 24;
bool fake_resized = false;

long long now_ms() { return fake_now; }
int columns() { return fake_width; }
int rows() { return fake_rows; }
bool resized() {
  bool was = fake_resized;
  fake_resized = false;
  return was;
}

class BarDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults();
    opt.verbose = 1;
    fake_now = 1000;
    fake_width = 80;
    fake_rows = 24;
    fake_resized = false;
    old_ = bar_set_environment({now_ms, columns, resized, rows});
    log_use_stream(tmp_.get(), true);  // a pretended terminal
  }
  void TearDown() override {
    log_close();  // back to unset, the saved copy dropped
    bar_set_environment(old_);
  }
  std::string logged() {
    std::fflush(tmp_.get());
    std::rewind(tmp_.get());
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp_.get())) > 0) out.append(buf, n);
    std::fseek(tmp_.get(), 0, SEEK_END);
    return out;
  }
  // The redraws in the text: each starts with a carriage return.
  static int redraws(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\r';
    return n;
  }

  std::unique_ptr<FILE, int (*)(FILE*)> tmp_{std::tmpfile(), &std::fclose};
  bar_environment old_{};
};

TEST_F(BarDisplay, ChosenByDefaultOnATerminalOnly) {
  EXPECT_TRUE(bar_wanted_p());
  opt.progressbar = 0;  // a dot style was chosen
  EXPECT_FALSE(bar_wanted_p());
  opt.progressbar = 1;
  EXPECT_TRUE(bar_wanted_p());
  log_use_stream(tmp_.get(), false);  // a log file or a pipe: dots, even when bar was chosen
  EXPECT_FALSE(bar_wanted_p());
}

TEST_F(BarDisplay, RedrawsAtMostFiveTimesASecondAndAtOnceOnAResize) {
  EXPECT_EQ(show_progress(0, 1 << 20, PROGRESS_START), 0);
  EXPECT_EQ(redraws(logged()), 1);  // drawn at once
  for (int i = 0; i < 100; ++i) {   // a hundred blocks within 99 ms: no redraw
    fake_now += 1;
    EXPECT_EQ(show_progress(1024, 1 << 20, PROGRESS_UPDATE), 0);
  }
  EXPECT_EQ(redraws(logged()), 1);
  fake_now += 101;
  EXPECT_EQ(show_progress(1024, 1 << 20, PROGRESS_UPDATE), 1);
  EXPECT_EQ(redraws(logged()), 2);

  fake_width = 30;
  fake_resized = true;
  fake_now += 1;
  EXPECT_EQ(show_progress(1024, 1 << 20, PROGRESS_UPDATE), 1);
  std::string text = logged();
  std::string last = text.substr(text.rfind('\r') + 1);
  EXPECT_EQ(columns_of(last), 29);
  EXPECT_EQ(text.find('\n'), std::string::npos);  // one line, redrawn in place
}

TEST_F(BarDisplay, MessagesGetTheirOwnLineAndTheFinalLineReplacesTheBar) {
  log_set_saving(true);
  set_progress_name("dir/f.bin");
  show_progress(1000, 4000, PROGRESS_START);
  logputs(LV_NOTQUIET, "Warning: something.\n");
  fake_now += 500;
  show_progress(3000, 4000, PROGRESS_UPDATE);
  fake_now += 500;
  show_progress(0, 4000, PROGRESS_FINISH);
  std::string text = logged();
  // The bar, ended by a newline before the message; the bar again below it; blanked; the final
  // line and an empty line.
  std::regex layout(
      "\r[^\r\n]{79}\nWarning: something\\.\n\r[^\r\n]{79}\r {79}\r"
      "([^\r\n]*)\n\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
  EXPECT_EQ(m[1],
            "f.bin 100% [++++++++++==============================] 3.91KB 2.93KB/s   in 1.0s");
  // The saved copy of the log (moved to a file by a hang-up) has the message and the final line
  // but no redraws.
  EXPECT_EQ(std::string(log_saved_text()), "Warning: something.\n" + std::string(m[1]) + "\n\n");
}

TEST_F(BarDisplay, ALogMovedAwayFromTheTerminalGetsNoRedraws) {
  show_progress(0, 0, PROGRESS_START);
  log_use_stream(tmp_.get(), false);  // what a move into "zubo-log" does to the log
  std::string before = logged();
  fake_now += 1000;
  EXPECT_EQ(show_progress(4096, 0, PROGRESS_UPDATE), 0);
  show_progress(0, 0, PROGRESS_FINISH);
  std::string after = logged().substr(before.size());
  EXPECT_EQ(after.find('\r'), std::string::npos);
  EXPECT_EQ(after.substr(after.size() - 2), "\n\n");
}

// ---- The board of several transfers on a terminal ----

// What a terminal shows after the text: carriage return, newline, and the three sequences the
// board uses (cursor up, erase to the end of the screen, erase to the end of the line). Lines
// lose their trailing blanks; a line never scrolls away.
std::vector<std::string> screen(const std::string& text) {
  std::vector<std::string> lines(1);
  size_t row = 0, col = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      col = 0;
      if (++row == lines.size()) lines.emplace_back();
    } else if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = text.find_first_of("AJK", i + 2);
      if (end == std::string::npos) {
        ADD_FAILURE() << "unknown sequence at " << i;
        break;
      }
      int n = end > i + 2 ? std::stoi(text.substr(i + 2, end - i - 2)) : 1;
      if (text[end] == 'A') row -= std::min<size_t>(row, n);
      if (text[end] == 'J') lines.resize(row + 1);
      if (text[end] != 'A' && lines[row].size() > col) lines[row].resize(col);
      i = end;
    } else {
      if (lines[row].size() <= col) lines[row].resize(col + 1, ' ');
      lines[row][col++] = c;  // the lines hold single-column characters only
    }
  }
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The board's redraws in the text: each one erases the old board first.
int board_draws(const std::string& text) {
  int n = 0;
  for (size_t at = 0; (at = text.find("\x1b[J", at)) != std::string::npos; ++at) ++n;
  return n;
}

// Transfer lines fill the width exactly; the total line ends with a figure.
void lines_fit(const std::vector<std::string>& lines, int columns) {
  ASSERT_FALSE(lines.empty());
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_EQ(columns_of(lines[i]), columns) << lines[i];
  EXPECT_LE(columns_of(lines.back()), columns) << lines.back();
  EXPECT_TRUE(
      std::regex_search(lines.back(), std::regex("^Files: .*([0-9][KMG]?B(/s)?|in [^ ]+)$")))
      << lines.back();
}

class Board : public BarDisplay {
 protected:
  // A transfer on a thread of its own, `expected` bytes long.
  struct transfer {
    const char* name;
    long long expected;
    StepThread thread;
  };
  void start(transfer& t) {
    t.thread.run([&t] {
      log_block_begin();
      logprintf(LV_NOTQUIET, "Saving to: `%s'\n", t.name);
      set_progress_name(t.name);
      show_progress(0, t.expected, PROGRESS_START);
    });
  }
  void update(transfer& t, long long bytes) {
    t.thread.run([&t, bytes] { show_progress(bytes, t.expected, PROGRESS_UPDATE); });
  }
  void finish(transfer& t) {
    t.thread.run([&t] {
      show_progress(0, t.expected, PROGRESS_FINISH);
      log_block_end();
    });
  }
  // The screen's lines from `first` on.
  std::vector<std::string> shown(size_t first = 0) {
    std::vector<std::string> lines = screen(logged());
    lines.erase(lines.begin(), lines.begin() + std::min(first, lines.size()));
    return lines;
  }
};

TEST_F(Board, ShowsTheTransfersThatFitBelowTheLogAndClearsAtTheEnd) {
  fake_rows = 4;  // room for two transfer lines and the total line
  log_set_saving(true);
  logputs(LV_NOTQUIET, "--2026-12-18--  http://127.0.0.1/\n");
  progress_board_open();
  progress_board_counts(0, 3);
  transfer a{"dir/a.bin", 4000, {}}, b{"b.bin", 8000, {}}, c{"c.bin", 0, {}};
  start(a);
  start(b);
  start(c);
  fake_now += 200;
  update(b, 2000);
  std::vector<std::string> lines = shown();
  ASSERT_EQ(lines.size(), 4u) << logged();
  EXPECT_EQ(lines[0], "--2026-12-18--  http://127.0.0.1/");
  EXPECT_TRUE(lines[1].starts_with("a.bin ")) << lines[1];
  EXPECT_NE(lines[1].find("  0% ["), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("b.bin ")) << lines[2];
  EXPECT_NE(lines[2].find(" 25% ["), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("Files: 0 done, 3 running, 3 waiting (1 not shown)"))
      << lines[3];
  EXPECT_TRUE(lines[3].ends_with("     1.95KB 9.77KB/s   in 0.2s")) << lines[3];
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(columns_of(lines[i]), 79) << lines[i];
  fake_width = 60;  // narrower: the total line keeps the counts and what figures fit
  fake_resized = true;
  update(b, 0);
  lines_fit(shown(1), 59);
  fake_width = 80;
  fake_resized = true;

  // A finished document's block goes above the board, which then shows the third transfer.
  fake_now += 300;
  update(a, 4000);
  progress_board_counts(1, 2);
  finish(a);
  lines = shown(1);
  ASSERT_EQ(lines.size(), 6u) << logged();
  EXPECT_EQ(lines[0], "Saving to: `dir/a.bin'");
  EXPECT_EQ(lines[1],
            "a.bin 100% [========================================] 3.91KB 7.81KB/s   in 0.5s");
  EXPECT_EQ(lines[2], "");
  EXPECT_TRUE(lines[3].starts_with("b.bin ")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("c.bin ")) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("Files: 1 done, 2 running, 2 waiting ")) << lines[5];
  // The saved copy has the messages and the block, nothing of the board.
  EXPECT_EQ(std::string(log_saved_text()),
            "--2026-12-18--  http://127.0.0.1/\nSaving to: `dir/a.bin'\n" + lines[1] + "\n\n");

  finish(b);
  finish(c);
  progress_board_close();
  lines = shown(1);
  ASSERT_EQ(lines.size(), 8u) << logged();  // the board is gone: the last block ends the screen
  EXPECT_EQ(lines[3], "Saving to: `b.bin'");
  EXPECT_EQ(lines[6], "Saving to: `c.bin'");
  EXPECT_TRUE(lines[7].starts_with("c.bin ")) << lines[7];
  logputs(LV_NOTQUIET, "FINISHED\n");
  lines = shown(1);
  ASSERT_EQ(lines.size(), 10u) << logged();
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9], "FINISHED");
}

TEST_F(Board, RedrawsAtMostFiveTimesASecondInAll) {
  progress_board_open();
  transfer t[3] = {{"a", 1 << 30, {}}, {"b", 1 << 30, {}}, {"c", 1 << 30, {}}};
  for (transfer& each : t) start(each);
  int before = board_draws(logged());
  // Every 70 ms one of the three transfers gets a block: each transfer's own last redraw would
  // be 210 ms old, but the board redraws only every third time.
  for (int i = 0; i < 30; ++i) {
    fake_now += 70;
    update(t[i % 3], 1024);
  }
  EXPECT_EQ(board_draws(logged()) - before, 10);
  fake_width = 60;  // a resize redraws at once, at the new width
  fake_resized = true;
  update(t[0], 1);
  EXPECT_EQ(board_draws(logged()) - before, 11);
  lines_fit(shown(), 59);
  for (transfer& each : t) finish(each);
  progress_board_close();
}

}  // namespace
