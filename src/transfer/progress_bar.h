// The "bar" display of a transfer, for a person at a terminal: one line redrawn in place with a
// carriage return, fitted to the terminal's width, with the file name, percentage, bar, bytes,
// rate and time left. show_progress (progress.h) draws it in place of the dots when it is in use.
// Each thread has its own display; while the board of several transfers is open, the displays
// of all threads show as lines of the board instead (progress_board_open in progress.h).
#pragma once

#include <string>
#include <string_view>

// What one line of the bar shows.
struct bar_figures {
  std::string_view name;   // the local file name; its last component is shown
  long long restval = 0;   // bytes that were in the file before this transfer
  long long received = 0;  // bytes in the file now, restval included
  long long expected = 0;  // the whole size, restval included; 0 when unknown
  double rate = -1;        // bytes per second; below 0 while not yet known
  long long msecs = 0;     // time since the transfer started
  bool finished = false;   // the final line: average rate and total time
  bool utf8 = false;       // the terminal shows UTF-8: single-width letters of a name stay
};

// The line for a terminal `width` columns wide: exactly width - 1 columns (the last column stays
// free, so no terminal wraps the line), printable characters only. Control bytes and characters
// of uncertain width in the name show as "?"; a long name loses its middle. The percentage never
// goes above 100, even when more bytes came than were announced.
std::string bar_line(const bar_figures& figures, int width);

// True when a display starting now should be the bar: the style "bar" was chosen, or no style
// was chosen at all, and the log goes to a terminal.
bool bar_wanted_p();

// One display, the calling thread's: start (restval bytes already present), update with every
// block (true when the line was redrawn), finish with the final line and an empty line. Redraws
// at most five times a second, and at once after the terminal changed its size. With the board
// open at a terminal, the display is a line of the board, and the five redraws a second are the
// board's, however many transfers run.
void bar_start(std::string_view name, long long restval, long long expected);
bool bar_update(long long bytes);
void bar_finish();

// The board of several transfers: progress_board_open, progress_board_close and
// progress_board_counts (progress.h) are these. Thread-safe.
void bar_board_open();
void bar_board_close();
void bar_board_counts(long done, long waiting);

// Seams for tests: the clock (milliseconds, only differences matter), the terminal width in
// columns (0: unknown), whether the terminal changed its size since the last question, and the
// terminal's height in rows (0 or no function: unknown).
struct bar_environment {
  long long (*now_ms)();
  int (*columns)();
  bool (*resized)();
  int (*rows)();
};
// Installs `env` and returns the one it replaces.
bar_environment bar_set_environment(const bar_environment& env);
