// Levelled log output to the standard error stream or a log file, with a saved copy of what a
// terminal showed so that a hang-up or user signal can move the log into "zubo-log".
// Every message after start-up goes through here.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

enum log_level {
  LV_VERBOSE = 0,   // printed when opt.verbose is set
  LV_NOTQUIET = 1,  // printed unless opt.quiet
  LV_TERSE = 2,     // printed in non-verbose, non-quiet mode only
  LV_ALWAYS = 3,    // printed even in quiet mode
};

void logputs(log_level level, const char* text);
void logprintf(log_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints at LV_ALWAYS when opt.debug is set.
void debug_logprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logflush();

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

// Switches off the saving of log text (used before reporting exhausted memory).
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

// For tests: log to an existing stream that the log does not own (nullptr: back to unset);
// `terminal` makes the log treat it as a terminal.
void log_use_stream(FILE* stream, bool terminal = false);

// For tests: saves a copy of printed text (as log_init does on a terminal), or stops saving.
void log_set_saving(bool on);

// For tests: the saved text and its capacity.
const char* log_saved_text();
size_t log_saved_capacity();
