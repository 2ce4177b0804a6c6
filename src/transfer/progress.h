// The transfer loop shared by the HTTP and FTP clients (get_contents moves a body from a
// socket into a file), the dot display of progress drawn in the log while it runs, and the
// timer and rate text used in the result lines. A transfer's state (read buffer, dots, bar,
// timer, name) belongs to the thread that runs it: transfers on different threads may run at
// the same time, each with its own display.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

struct rbuf;

enum progress_mode { PROGRESS_UPDATE = 0, PROGRESS_START = 1, PROGRESS_FINISH = 2 };

// Copies everything arriving on `fd` into `stream`, first draining `rb` when it is given and
// bound to `fd`. `*length` starts at `restval` and grows with every block written; `expected`
// is the whole document's size including `restval` (0: unknown). 0 when the peer ended the
// data, -1 on a read error or time-out (errno set), -2 when writing the stream failed.
// `name` is the file name that the bar display shows (progress_bar.h). With a `limit` of 0 or
// more, no more than that many bytes are taken (a body on a connection that stays open), and
// reaching it also ends the copy with 0; anything after them stays unread.
int get_contents(int fd, FILE* stream, long long* length, long long restval, long long expected,
                 rbuf* rb, std::string_view name = {}, long long limit = -1);

// A body that is not copied as it arrives: its framing is undone by `read` (the chunks of a
// chunked body), and its content coding, when `decoder` is given, is undone here before each
// piece is written. `read` fills `buf` with up to `size` bytes of the body and returns how
// many, 0 at the body's end, -1 on a read error or time-out (errno set); it takes the bytes
// from the connection (and keeps to --limit-rate) itself. `*length` starts at `restval` and
// grows with every byte written; `expected` as for get_contents. A decoder hands out a bounded
// piece of output at a time, each written before the next is decoded; `max_written`, when not
// -1, stops the copy once more than that many bytes were written. The result is that of
// get_contents, or kBodyCorrupt when the decoder found the data corrupt, or kBodyTooLong when
// `max_written` was passed.
class content_decoder;
inline constexpr int kBodyCorrupt = -3;
inline constexpr int kBodyTooLong = -4;
using body_read_fn = std::function<int(char* buf, int size)>;
int copy_body(const body_read_fn& read, content_decoder* decoder, FILE* stream, long long* length,
              long long restval, long long expected, std::string_view name,
              long long max_written = -1);

// Draws the progress display at LV_VERBOSE: the dots, or the bar when PROGRESS_START finds it
// wanted (bar_wanted_p). 1 when at least one dot was printed or the bar was redrawn.
int show_progress(long long bytes, long long expected, progress_mode mode);

// The file name shown by the next bar display that starts on the calling thread.
void set_progress_name(std::string_view name);

// Logs " [%3d%%]" with the truncated percentage of bytes in expected.
void print_percentage(long long bytes, long long expected);

// The calling thread's timer.
void reset_timer();
// Milliseconds since the calling thread's last reset_timer.
long elapsed_time();
// "%.2f B/s", "%.2f KB/s" or "%.2f MB/s".
std::string rate(long long bytes, long msecs);

// Several transfers at once. Between progress_board_open and progress_board_close, the bar (when
// it is wanted: a terminal, and the bar style) shows one line for each transfer running on any
// thread (as many as fit the terminal's rows, the rest summed up in the total line) and a total
// line: files done and waiting, bytes received by all transfers, the overall rate. Each
// thread's transfer state (dots, bar, timer) is its own.
// The board stays at the bottom of the terminal: text that the log writes (a document's block,
// log_block_end in log/log.h) goes above it. Redraws are throttled to about five a second in all,
// however many transfers run. When the log is a file or a pipe, or a dot style was chosen,
// nothing of the board is drawn: each transfer draws its dots into its document's block.
// The retrieval engine opens the board before it starts several transfers at once and closes it
// (which blanks the board's lines) when they are all done; with one transfer at a time it opens
// none, and the single bar line shows as before. Any thread may call these.
void progress_board_open();
void progress_board_close();
// The counts the total line shows (set by the engine whenever a job starts or ends).
void progress_board_counts(long done, long waiting);
