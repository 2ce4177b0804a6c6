/*
 * Buffers the bytes of a socket, TLS session or reader in one fixed block. rbuf_fill reads through
 * rbuf_read only when avail is 0, so unread bytes are not overwritten; rbuf_peek and rbuf_flush
 * then work on pos and avail. The buffer borrows its stream: unbinding it closes nothing.
 */
#include "net/rbuf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/connect.h"
#include "net/tls.h"

void rbuf_initialize(rbuf& rb, int fd, tls_session* tls) {
  rb.fd = fd;
  rb.tls = tls;
  rb.reader = nullptr;
  rb.pos = rb.data;
  rb.avail = 0;
  rb.last_read = 0;
  rb.header_bytes = 0;
}

void rbuf_initialize_reader(rbuf& rb, rbuf_reader& reader) {
  rbuf_initialize(rb, -1);
  // Set after rbuf_initialize, which clears the reader.
  rb.reader = &reader;
}

int rbuf_initialized_p(const rbuf& rb) { return rb.fd != -1 || rb.reader; }

void rbuf_uninitialize(rbuf& rb) {
  rb.fd = -1;
  rb.tls = nullptr;
  rb.reader = nullptr;
}

namespace {

int read_stream(rbuf& rb, char* buf, int len) {
  if (rb.reader) return rb.reader->read(buf, len);
  // iread stops at the try's deadline by itself; a TLS session may have data at hand and so
  // never wait.
  if (rb.tls && deadline_left_ms() == 0) {
    errno = ETIME;
    return -1;
  }
  return rb.tls ? tls_read(*rb.tls, buf, len) : iread(rb.fd, buf, len);
}

}  // namespace

int rbuf_read(rbuf& rb, char* buf, int len) {
  int res = read_stream(rb, buf, len);
  // Tapped at the read, not in rbuf_flush, so bytes are shown once however they are consumed
  // later.
  if (res > 0 && rb.tap) rb.tap->take(buf, res);
  return res;
}

int rbuf_fill(rbuf& rb) {
  if (rb.avail > 0) return 1;
  rb.pos = rb.data;
  int res = rbuf_read(rb, rb.data, RBUF_SIZE);
  // avail stays 0 here, so the next call reads the stream again.
  if (res <= 0) return res;
  rb.avail = res;
  return res;
}

int rbuf_peek(rbuf& rb, char* c) {
  if (rb.avail == 0) {
    int res = rbuf_fill(rb);
    if (res <= 0) return res;
  }
  *c = *rb.pos;
  return 1;
}

int rbuf_flush(rbuf& rb, char* where, int limit) {
  if (rb.avail == 0 || limit <= 0) return 0;
  int count = std::min(rb.avail, limit);
  if (where) std::memcpy(where, rb.pos, static_cast<size_t>(count));
  rb.pos += count;
  rb.avail -= count;
  return count;
}

void rbuf_discard(rbuf& rb) {
  rb.pos = rb.data;
  rb.avail = 0;
}
