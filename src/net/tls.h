// TLS over a connected socket, for "https://": the handshake with certificate and host-name
// checks, and reads and writes bounded by opt.timeout like iread and iwrite. Used by the HTTP
// exchange; the read buffer and the transfer loop read through a session when they have one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/xfer_status.h"

struct ssl_st;

// One TLS session over a socket that the caller owns and closes after the session.
struct tls_session {
  struct ssl_free {
    void operator()(ssl_st* ssl) const;
  };
  std::unique_ptr<ssl_st, ssl_free> ssl;
  int fd = -1;
};

// The handshake with `host` (a name or an address; it is also the name sent and checked) over
// the connected socket `fd`. NOERR, or after a failure `why` says what went wrong ("certificate
// has expired", "Connection timed out") and the status is TLSFAIL when another try cannot do
// better (the certificate or the protocol), CONNFAIL when it might (a time-out, a reset).
// `protocols` are offered to the server in that order (ALPN, e.g. "h2", "http/1.1"); none are
// offered when it is empty.
xfer_status tls_connect(tls_session& s, int fd, const std::string& host, std::string& why,
                        const std::vector<std::string>& protocols = {});

// The protocol the server chose among those offered, empty when it chose none.
std::string tls_protocol(const tls_session& s);

// As iread: >0 bytes, 0 at the end of the stream, -1 on error or time-out (errno set).
int tls_read(tls_session& s, char* buf, int len);

// As iwrite: everything is written; a negative result on error or time-out.
int tls_write(tls_session& s, const char* buf, int len);

// What waits on an idle session, as socket_idle_state (keep_alive.h) tells: 1 nothing but
// records without data (such as session tickets), 0 the peer closed or reset the connection,
// -1 data nobody asked for (or part of a record).
int tls_idle_state(tls_session& s);

// Ends the session (a close_notify when the peer is still there) and forgets it.
void tls_close(tls_session& s);
