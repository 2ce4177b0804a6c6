// HTTP/2 over TLS (libnghttp2): one connection to a server, shared by every transfer to it, each
// request a stream. An I/O thread per connection runs the session; a transfer submits its
// request and reads its stream's response, rendered as an HTTP/1 head and the body bytes,
// through the read buffer, so the HTTP exchange reads it as it reads a socket. The registry
// hands a server's connection to the transfers that ask for it. Used by the HTTP exchange; the
// program closes the connections when its retrievals are done. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "net/keep_alive.h"  // connection_key
#include "net/rbuf.h"
#include "net/tls.h"

using h2_header = std::pair<std::string, std::string>;

// The HTTP/2 header list of an HTTP/1 request (its request line and header lines, as built for
// HTTP/1, ending with the empty line): :method, :scheme "https", :authority (from Host) and
// :path first, then the other lines with their names lower-cased; the lines that only mean
// something to an HTTP/1 connection (Connection, Keep-Alive, Proxy-Connection,
// Transfer-Encoding, Upgrade, Host) are dropped. Empty when the bytes are no request.
std::vector<h2_header> h2_request_headers(std::string_view request);

// The usual reason phrase of a status code ("OK", "Not Found"); empty for a code without one.
std::string_view http_reason_phrase(int code);

// A response head in HTTP/1 form: "HTTP/2 200 OK", a "name: value" line per header, an empty
// line; lines end with CR LF.
std::string h2_render_head(int status, const std::vector<h2_header>& headers);

// The most bytes one response head may take in HTTP/1 form (decoded names and values, with ": "
// and CR LF); a larger head is refused (errno EMSGSIZE, as an over-long HTTP/1 head) and its
// stream reset.
constexpr size_t H2_MAX_HEAD_BYTES = 256 * 1024;

struct h2_link;          // the connection's state, shared by its I/O thread and its streams
struct h2_stream_state;  // one stream's state

class h2_connection;

// One request on a connection. Reading it gives the response head in HTTP/1 form, then the
// body, then 0 at the end of the stream; -1 with errno set when the stream or the connection
// failed (ECONNRESET: reset, EPROTO: the connection broke the protocol, EMSGSIZE: the head was
// too large), or when no byte came within opt.timeout (ETIMEDOUT) or before the try's deadline
// (ETIME). Bytes read are given back to the server's flow-control window, so a stream holds at
// most one window of unread bytes. Destroying an unfinished stream resets it (CANCEL).
class h2_stream final : public rbuf_reader {
 public:
  h2_stream(std::shared_ptr<h2_connection> conn, std::shared_ptr<h2_stream_state> state);
  ~h2_stream();
  h2_stream(const h2_stream&) = delete;
  h2_stream& operator=(const h2_stream&) = delete;

  int read(char* buf, int len) override;
  // True when the server did not process the request (REFUSED_STREAM, or a GOAWAY below the
  // stream) and nothing of a response came: it may go again on another connection.
  bool refused() const;

 private:
  std::shared_ptr<h2_connection> conn_;
  std::shared_ptr<h2_stream_state> state_;
};

class h2_connection : public std::enable_shared_from_this<h2_connection> {
 public:
  // Takes over a connected socket and its TLS session whose handshake chose "h2", sends the
  // connection preface and starts the I/O thread. Null with `why` set on failure.
  static std::shared_ptr<h2_connection> start(const connection_key& key, unique_fd sock,
                                              tls_session tls, std::string& why);
  // Ends the connection (GOAWAY) and joins its thread.
  ~h2_connection();
  h2_connection(const h2_connection&) = delete;
  h2_connection& operator=(const h2_connection&) = delete;

  // Open and taking new streams (no GOAWAY either way, no failure, not retired).
  bool usable() const;
  // Takes no new streams from now on (the server refused one): the streams it carries go on,
  // and the next request to the server opens a new connection.
  void retire();
  // Sends `request` (HTTP/1 request bytes, see h2_request_headers) as a new stream; null when
  // the connection no longer takes streams.
  std::unique_ptr<h2_stream> submit(std::string_view request);

  const connection_key& key() const { return key_; }
  // The program exits without h2_close_connections (an exit on an error): the I/O thread is
  // left to end with the process instead of being joined while the program's state goes.
  void abandon();

  explicit h2_connection(const connection_key& key);  // through start() only

 private:
  friend class h2_stream;
  connection_key key_;
  std::shared_ptr<h2_link> link_;
  std::thread thread_;
};

// How a transfer to a server reaches it.
enum class h2_route {
  use,        // over the server's HTTP/2 connection, given
  negotiate,  // by connecting itself and offering HTTP/2; it then tells h2_settle the outcome
  http1,      // over HTTP/1 (the server chose it before, or a negotiation took too long)
};

// Decides how a transfer to `key` reaches the server. While another transfer negotiates with the
// same server, waits (at most opt.timeout and the try's deadline) for its outcome rather than
// opening a connection of its own.
h2_route h2_claim(const connection_key& key, std::shared_ptr<h2_connection>& conn);

// The outcome of a negotiation that h2_claim gave to this transfer: the connection when the
// server chose HTTP/2; null with `http1` true when it chose HTTP/1 (remembered for the run),
// null with `http1` false when the connection failed before it was asked.
void h2_settle(const connection_key& key, std::shared_ptr<h2_connection> conn, bool http1);

// Ends every HTTP/2 connection (GOAWAY) and joins its thread: at the end of the run.
void h2_close_connections();
