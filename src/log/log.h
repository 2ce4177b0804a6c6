// Levelled log output to the standard error stream or a log file, with a saved copy of what a
// terminal showed so that a hang-up or user signal can move the log into "zubo-log".
// Every message after start-up goes through here. Every function may be called from several
// threads at once: one lock guards the stream, the saved copy, the bar line and the board.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

enum log_level {
  LV_VERBOSE = 0,   // printed when opt.verbose is set
  LV_NOTQUIET = 1,  // printed unless opt.quiet
  LV_TERSE = 2,     // printed in non-verbose, non-quiet mode only
  LV_ALWAYS = 3,    // printed even in quiet mode
};

void logputs(log_level level, const char* text);
// As logputs, but a log file is not flushed after the text (the dot display flushes once after
// a line of dots, not after every piece of one).
void logputs_unflushed(log_level level, const char* text);
void logprintf(log_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints at LV_ALWAYS when opt.debug is set.
void debug_logprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logflush();

// A document's block: while a block is open on the calling thread, the messages it logs (after
// the level filter) gather in memory and reach the log whole when the block ends, so that the
// blocks of transfers running at once never interleave. Nested begins are counted; only the
// outermost end writes. Without an open block, messages are written at once, as today.
// The retrieval engine opens a block around each document when several transfers may run at
// once (with one, it opens none, and the log shows each message as it comes). A block belongs
// to its thread: other threads' messages neither enter it nor wait for it. A move of the log
// that a signal asked for happens before a block is written, never inside one; the saved copy
// takes each block whole.
void log_block_begin();
void log_block_end();

// Opens the log: a file (appending or truncating) or, without a name, the standard error
// stream, saving a copy of the text when that stream is a terminal. Exits with status 1 when
// the file cannot be opened.
void log_init(const char* file, bool append);
// Opens the log in a new file "zubo-log" (or the first free "zubo-log.N"), never through a
// symbolic link at its name, and returns that name; nullopt with errno set when no file can be
// made. A later log_init keeps this log.
std::optional<std::string> log_init_fresh();
void log_close();
// Stops saving and writes the saved text to the current stream.
void log_dump();
// Moves the log to a new file "zubo-log" (or the first free "zubo-log.N"); `message` is a
// printf format with one %s for that name, printed on standard output.
void redirect_output(const char* message);

// Async-signal-safe: records that `sig` (SIGHUP or SIGUSR1) asked for the log to move. The move
// itself happens at the start of the next log call, outside the signal handler.
void log_request_redirect(int sig);

// Carries out a log move that a signal asked for, if any. Log calls do this by themselves; long
// waits call it when a signal interrupts them, so the move does not wait for the next message.
void log_handle_signals();

// Switches off the saving of log text and ends the calling thread's blocks, writing what they
// hold, so that the next message reaches the log at once (used before reporting exhausted
// memory, which may happen inside a log call of the same thread).
void log_stop_saving();

// The progress bar's line. log_terminal_p is true while the log goes to the standard error
// stream and that stream is a terminal (not after a move into "zubo-log"): only then may a bar
// be drawn. log_bar_draw writes a carriage return and `text`, which is neither saved nor
// flushed away by later text: the line stays open, and the next message of any level first ends
// it with a newline, so it appears on a line of its own. log_bar_clear blanks an open bar line
// and leaves the cursor at its start, so the final line can be printed over it as a message.
bool log_terminal_p();
void log_bar_draw(const char* text);
void log_bar_clear();

// The board: lines kept at the bottom of the terminal (one per transfer and a total line, see
// progress_board_open in transfer/progress.h), below everything the log writes. Each line must be
// narrower than the terminal, so that none wraps. log_board_set replaces the lines; with `draw`
// they are drawn at once in place of the old ones, else they show at the next text the log
// writes (the board is blanked, the text written, the board drawn again below it).
// log_board_clear blanks the board and forgets it. Nothing is drawn unless log_terminal_p.
// Called by the progress display only, from any thread.
void log_board_set(const std::vector<std::string>& lines, bool draw);
void log_board_clear();

// For tests: log to an existing stream that the log does not own (nullptr: back to unset);
// `terminal` makes the log treat it as a terminal.
void log_use_stream(FILE* stream, bool terminal = false);

// For tests: saves a copy of printed text (as log_init does on a terminal), or stops saving.
void log_set_saving(bool on);

// For tests: the saved text and its capacity.
const char* log_saved_text();
size_t log_saved_capacity();
