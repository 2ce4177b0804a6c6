#include "transfer/progress.h"

#include <sys/time.h>

#include <algorithm>
#include <vector>

#include "base/local_file.h"
#include "base/options.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/rbuf.h"
#include "transfer/body_decoder.h"
#include "transfer/progress_bar.h"
#include "transfer/rate_limit.h"

namespace {

// One buffer for each thread's transfers, made at its first transfer. Its size was chosen by
// measuring the copy loop on loopback (see bench/README.md): fewer, larger system calls are what
// makes the copy fast. ZUBO_TRANSFER_BUFFER_SIZE lets the copy-loop benchmark try other sizes.
#ifndef ZUBO_TRANSFER_BUFFER_SIZE
#define ZUBO_TRANSFER_BUFFER_SIZE (256 * 1024)
#endif
constexpr int kTransferBufferSize = ZUBO_TRANSFER_BUFFER_SIZE;

char* transfer_buffer() {
  thread_local std::vector<char> buffer(kTransferBufferSize);
  return buffer.data();
}

struct progress_state {
  long long row_size = 0;
  long long pending = 0;
  int dots = 0;
  long long rows = 0;
  // The style in use, fixed at the start of a display.
  int dotbytes = 1024;
  int dotsinline = 50;
  int dotspacing = 10;
};
// Everything of a transfer is its thread's own: transfers on other threads run at the same time.
thread_local progress_state progress;

// The bar is drawn in place of the dots from a PROGRESS_START that found it wanted.
thread_local bool bar_in_use = false;
thread_local std::string progress_name;

thread_local struct timeval timer_start {};

bool verbose_p() { return opt.verbose > 0; }

std::string row_label() {
  char text[64];
  std::snprintf(text, sizeof text, "\n%5lldK ->", progress.rows * progress.row_size / 1024);
  return text;
}

std::string skipping_text(long long kilobytes) {
  char text[64];
  std::snprintf(text, sizeof text, "\n          [ skipping %lldK ]", kilobytes);
  return text;
}

std::string percentage_text(long long bytes, long long expected) {
  auto percentage =
      static_cast<int>(100.0 * static_cast<double>(bytes) / static_cast<double>(expected));
  char text[32];
  std::snprintf(text, sizeof text, " [%3d%%]", percentage);
  return text;
}

bool group_start_p(int dot) { return progress.dotspacing > 0 && dot % progress.dotspacing == 0; }

// Writes one block and feeds the display; false when the file took fewer bytes, or when the
// flush that follows a drawn dot failed (a failure seen only there would otherwise be lost).
bool write_block(FILE* stream, const char* data, int size, long long* length, long long expected) {
  if (!write_block_through(stream, data, static_cast<size_t>(size))) return false;
  if (verbose_p() && show_progress(size, expected, PROGRESS_UPDATE) && std::fflush(stream) != 0)
    return false;
  *length += size;
  return true;
}

}  // namespace

int get_contents(int fd, FILE* stream, long long* length, long long restval, long long expected,
                 rbuf* rb, std::string_view name, long long limit) {
  set_progress_name(name);
  *length = restval;
  if (verbose_p()) show_progress(restval, expected, PROGRESS_START);
  // The most the next read may take: the buffer, or what is left of the limit.
  auto room = [&]() -> int {
    if (limit < 0) return kTransferBufferSize;
    long long left = limit - (*length - restval);
    return static_cast<int>(std::min<long long>(left, kTransferBufferSize));
  };
  char* buffer = transfer_buffer();
  // An HTTP/2 stream is read through the buffer's reader, whatever `fd` says.
  if (rb && (rb->fd == fd || rb->reader)) {
    int n;
    while (room() > 0 && (n = rbuf_flush(*rb, buffer, room())) > 0)
      if (!write_block(stream, buffer, n, length, expected)) return -2;
  }
  int res = 0;
  // Through the buffer when it must: TLS, a reader, or a tap that keeps every byte read (the
  // archive's capture; a read past it would leave the body out of the archive).
  bool through_rb = rb && ((rb->fd == fd && (rb->tls || rb->tap)) || rb->reader);
  while (room() > 0) {
    const int asked = limited_read_size(room());  // --limit-rate: what the rate allows now
    res = through_rb ? rbuf_read(*rb, buffer, asked) : iread(fd, buffer, asked);
    unused_read_size(asked - std::max(res, 0));
    if (res <= 0) break;
    if (!write_block(stream, buffer, res, length, expected)) return -2;
  }
  if (res > 0) res = 0;  // the limit was reached
  if (res < -1) res = -1;
  if (verbose_p()) show_progress(0, expected, PROGRESS_FINISH);
  return res;
}

namespace {

// Decodes one piece of a coded body and writes the output as it comes, a bounded share at a
// time; 0, or -2 (write) or kBodyCorrupt, or kBodyTooLong once more than `max_written` bytes
// of this transfer were written.
int decode_block(content_decoder& decoder, std::string_view in, std::string& out, FILE* stream,
                 long long* length, long long restval, long long expected, long long max_written) {
  for (;;) {
    size_t used = 0;
    out.clear();
    content_status st = decoder.feed(in, out, used);
    if (st == content_status::corrupt) return kBodyCorrupt;
    in.remove_prefix(used);
    if (!out.empty() &&
        !write_block(stream, out.data(), static_cast<int>(out.size()), length, expected))
      return -2;
    if (max_written >= 0 && *length - restval > max_written) return kBodyTooLong;
    if (st == content_status::need_input && in.empty()) return 0;
  }
}

}  // namespace

int copy_body(const body_read_fn& read, content_decoder* decoder, FILE* stream, long long* length,
              long long restval, long long expected, std::string_view name, long long max_written) {
  set_progress_name(name);
  *length = restval;
  if (verbose_p()) show_progress(restval, expected, PROGRESS_START);
  char* buffer = transfer_buffer();
  std::string out;  // one share of decoded output at a time
  int res = 0;
  for (;;) {
    const int got = read(buffer, kTransferBufferSize);
    if (got <= 0) {
      res = got < 0 ? -1 : 0;
      break;
    }
    if (decoder) {
      res = decode_block(*decoder, std::string_view(buffer, static_cast<size_t>(got)), out, stream,
                         length, restval, expected, max_written);
      if (res != 0) break;
    } else if (!write_block(stream, buffer, got, length, expected)) {
      res = -2;
      break;
    }
  }
  if (res == -2) return res;
  if (verbose_p()) show_progress(0, expected, PROGRESS_FINISH);
  return res;
}

void set_progress_name(std::string_view name) { progress_name = name; }

int show_progress(long long bytes, long long expected, progress_mode mode) {
  if (mode == PROGRESS_START) bar_in_use = bar_wanted_p();
  if (bar_in_use) {
    switch (mode) {
      case PROGRESS_START:
        bar_start(progress_name, bytes, expected);
        return 0;
      case PROGRESS_UPDATE:
        return bar_update(bytes) ? 1 : 0;
      case PROGRESS_FINISH:
        bar_finish();
        return 0;
    }
  }
  // The text of one call goes to the log in one piece: a dot per log call would cost a system
  // call per dot on an unbuffered standard error stream.
  std::string text;
  if (mode == PROGRESS_FINISH) {
    if (expected) {
      for (int dot = progress.dots; dot < progress.dotsinline; ++dot) {
        if (group_start_p(dot)) text += ' ';
        text += ' ';
      }
      text += percentage_text(
          progress.rows * progress.row_size + progress.dots * progress.dotbytes + progress.pending,
          expected);
    }
    text += "\n\n";
    logputs(LV_VERBOSE, text.c_str());
    return 0;
  }

  if (mode == PROGRESS_START) {
    // A style without a positive size would never finish a dot; fall back to the default.
    bool sane = opt.dotbytes > 0 && opt.dotsinline > 0;
    progress = progress_state{};
    progress.dotbytes = sane ? opt.dotbytes : 1024;
    progress.dotsinline = sane ? opt.dotsinline : 50;
    progress.dotspacing = sane ? opt.dotspacing : 10;
    progress.row_size = static_cast<long long>(progress.dotsinline) * progress.dotbytes;
    if (bytes && bytes >= progress.row_size) {
      progress.rows = bytes / progress.row_size;
      bytes %= progress.row_size;
      text += skipping_text(progress.rows * progress.row_size / 1024);
    }
    text += row_label();
  }

  bool printed = false;
  progress.pending += bytes;
  while (progress.pending >= progress.dotbytes) {
    if (group_start_p(progress.dots)) text += ' ';
    text += mode == PROGRESS_START ? ',' : '.';
    printed = true;
    if (++progress.dots >= progress.dotsinline) {
      progress.dots = 0;
      ++progress.rows;
      if (expected) text += percentage_text(progress.rows * progress.row_size, expected);
      text += row_label();
    }
    progress.pending -= progress.dotbytes;
  }
  // A log file is flushed once for the dots drawn, not for a row label alone.
  if (!text.empty()) logputs_unflushed(LV_VERBOSE, text.c_str());
  if (printed) logflush();
  return printed ? 1 : 0;
}

void progress_board_open() { bar_board_open(); }
void progress_board_close() { bar_board_close(); }
void progress_board_counts(long done, long waiting) { bar_board_counts(done, waiting); }

void print_percentage(long long bytes, long long expected) {
  logputs(LV_VERBOSE, percentage_text(bytes, expected).c_str());
}

void reset_timer() { gettimeofday(&timer_start, nullptr); }

long elapsed_time() {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  return (now.tv_sec - timer_start.tv_sec) * 1000L +
         (now.tv_usec / 1000 - timer_start.tv_usec / 1000);
}

std::string rate(long long bytes, long msecs) {
  if (msecs == 0) msecs = 1;
  double dlrate = 1000.0 * static_cast<double>(bytes) / static_cast<double>(msecs);
  char text[64];
  if (dlrate < 1024.0)
    std::snprintf(text, sizeof text, "%.2f B/s", dlrate);
  else if (dlrate < 1024.0 * 1024.0)
    std::snprintf(text, sizeof text, "%.2f KB/s", dlrate / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.2f MB/s", dlrate / (1024.0 * 1024.0));
  return text;
}
