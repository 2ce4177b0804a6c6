// The read buffer in front of one socket: the HTTP header reader and the FTP reply reader take
// characters from it, and the transfer loop drains what it still holds before reading the
// socket itself, so no byte read past the last header line is lost.
#pragma once

#include <cstddef>

struct tls_session;

constexpr int RBUF_SIZE = 4096;

// A stream that is no socket (an HTTP/2 stream): read as iread reads a socket, >0 bytes, 0 at
// the end, -1 with errno set on error or time-out.
class rbuf_reader {
 public:
  virtual int read(char* buf, int len) = 0;

 protected:
  ~rbuf_reader() = default;
};

// Sees every byte read from the buffer's stream, as it was read (an archive of the exchange).
class rbuf_tap {
 public:
  virtual void take(const char* data, int size) = 0;

 protected:
  ~rbuf_tap() = default;
};

struct rbuf {
  int fd = -1;                    // -1: not in use, unless a reader is set
  tls_session* tls = nullptr;     // reads go through this session when set
  rbuf_reader* reader = nullptr;  // or through this stream when set
  char data[RBUF_SIZE];
  char* pos = data;
  int avail = 0;
  int last_read = 0;        // result of the last refill by rbuf_getc
  size_t header_bytes = 0;  // bytes taken by header_get since rbuf_initialize
  rbuf_tap* tap = nullptr;  // when set, given every byte read; kept by rbuf_initialize
};

// Binds the buffer to `fd` (read through `tls` when given) and empties it.
void rbuf_initialize(rbuf& rb, int fd, tls_session* tls = nullptr);
// Binds the buffer to `reader` and empties it; `fd` stays -1.
void rbuf_initialize_reader(rbuf& rb, rbuf_reader& reader);

// One timed read of the buffer's stream: through its reader or TLS session, or iread on its
// socket. The bytes read go to the tap too, when one is set.
int rbuf_read(rbuf& rb, char* buf, int len);
int rbuf_initialized_p(const rbuf& rb);
// Marks the record as not in use (buffered bytes are not touched).
void rbuf_uninitialize(rbuf& rb);

// Refills an empty buffer with one timed read; the result of that read, or 1 when bytes are
// buffered.
int rbuf_fill(rbuf& rb);

// The next byte without consuming it: 1 and *c set, 0 at end of stream, -1 on error/time-out.
int rbuf_peek(rbuf& rb, char* c);

// The next byte, consumed: 1 and *c set, 0 at end of stream, -1 on error/time-out.
inline int rbuf_getc(rbuf& rb, char* c) {
  if (rb.avail == 0) {
    rb.last_read = rbuf_fill(rb);
    if (rb.last_read <= 0) return rb.last_read;
  }
  --rb.avail;
  *c = *rb.pos++;
  return 1;
}

// Moves up to `limit` buffered bytes to `where` (or drops them when `where` is null); the
// count moved, 0 when the buffer is empty.
int rbuf_flush(rbuf& rb, char* where, int limit);

// Drops all buffered bytes, keeping the record bound.
void rbuf_discard(rbuf& rb);
