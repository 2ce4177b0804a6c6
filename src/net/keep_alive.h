// Persistent connections: the one connection that an HTTP exchange leaves open after a response
// that allowed it (HTTP/1.0 keep-alive), and the checks made before the next request uses it.
// One idle connection is kept, as designed; when several transfers run at once they share up
// to one per transfer slot (share_kept_connections), any transfer taking any idle connection to
// its server. Thread-safe. Used by the HTTP
// exchange; the program closes the kept connection when its retrievals are done.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/unique_fd.h"
#include "net/tls.h"

// Where a connection leads: requests may share a connection only when they agree on all of it.
struct connection_key {
  std::string host;  // the server connected to: the origin, or the proxy
  unsigned short port = 0;
  std::string tunnel;  // "host:port" of the origin behind a proxy's CONNECT tunnel, or empty
  bool tls = false;    // the connection carries a TLS session
};

// True when both keys name the same connection (host names compared ASCII-case-blind).
bool same_connection_p(const connection_key& a, const connection_key& b);

// The key as the debug log shows it: "host:port", with " over TLS" and the tunnel's origin.
std::string describe_connection(const connection_key& key);

// What waits on an idle plain socket: 1 nothing (fit for a request), 0 the peer closed it or
// reset it, -1 bytes nobody asked for.
int socket_idle_state(int fd);

// Keeps `sock` (with `tls` when the session is in use) open for the next request to `key`,
// closing the connection kept before. `sock` and `tls` are left empty.
void keep_connection(const connection_key& key, unique_fd& sock, tls_session& tls);

// Hands the kept connection over when it leads to `key` and is still fit for a request (open,
// nothing unread waiting): true, with `sock` and `tls` set. Otherwise the kept connection, if
// there is one, is closed, the debug log saying why, and the result is false.
bool take_kept_connection(const connection_key& key, unique_fd& sock, tls_session& tls);

// Several transfers at once: up to `slots` idle connections are kept, and a transfer about to
// open a new connection first closes idle ones to other servers, so that the idle ones and the
// `busy()` transfers running (each holding at most one) are never more than `slots`.
void share_kept_connections(size_t slots, std::function<size_t()> busy);
// Closes the kept connections, if there are any.
void close_kept_connection();
