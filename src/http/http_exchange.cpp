#include "http/http_exchange.h"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "archive/warc_run.h"
#include "base/local_file.h"
#include "base/options.h"
#include "base/paths.h"
#include "base/printable.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/unique_file.h"
#include "http/auth.h"
#include "http/cookies.h"
#include "http/http_request.h"
#include "http/http_response.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/h2_connection.h"
#include "net/headers.h"
#include "net/host.h"
#include "net/keep_alive.h"
#include "net/rbuf.h"
#include "net/tls.h"
#include "support/fs.h"
#include "transfer/body_decoder.h"
#include "transfer/pool.h"
#include "transfer/progress.h"
#include "transfer/rate_limit.h"
#include "transfer/retry.h"
#include "url/local_names.h"

namespace {

// What the steps of one gethttp call share. The first group lasts for the whole call (a 401
// answered with credentials makes a second pass); the second is set up again by each pass.
struct exchange {
  exchange(url_record& server, http_result& result, int& flags)
      : u(server), req(server.proxied ? *server.proxied : server), hs(result), dt(flags) {}
  exchange(const exchange&) = delete;
  exchange& operator=(const exchange&) = delete;

  url_record& u;          // the server connected to: the origin, or the proxy
  const url_record& req;  // the document asked for
  http_result& hs;
  int& dt;
  std::optional<std::string> challenge;  // the first pass's 401 challenge, for the second
  bool second_pass = false;
  bool retried = false;  // a kept connection failed, and the request went again on a new one

  std::string request;  // the bytes to send
  unique_fd sock;
  tls_session tls;  // in use for an "https://" server
  rbuf rb;
  response_headers rh;
  std::string all_headers;  // the head as read, for opt.saveheaders
  unique_file own;          // the local file, unless the body goes to the output document
  FILE* out = nullptr;      // where the body goes

  bool keep_alive = false;   // the request asks the server to keep the connection open
  bool http11 = false;       // the request speaks HTTP/1.1
  bool asked_coded = false;  // the request asked for compressed bodies
  std::unique_ptr<content_decoder> decoder;  // the body's content coding, undone on the way
  bool reused = false;                       // the connection was kept open by an earlier exchange
  bool sent = false;                         // the request went out on the connection
  reuse_verdict verdict;                     // whether the response lets the connection stay open
  const char* why_not_kept = nullptr;

  std::shared_ptr<h2_connection> h2;  // the server's HTTP/2 connection, when the request uses it
  std::unique_ptr<h2_stream> stream;  // the request's stream on it
  bool h2_negotiating = false;        // the other transfers to the server wait for this one
  int h2_again = 0;                   // requests the server did not take, sent again

  std::unique_ptr<warc_http_capture> capture;  // --warc-file: the pass's request and response
  bool status_refused = false;  // the answer's first line was no status line: not read further
  bool body_whole = false;  // the response was read to its end (for the archive's record)
  bool body_read = false;   // its body was read, to keep it or to read past it
};

// How many times a request that an HTTP/2 server did not take goes again on a new connection.
constexpr int kH2AgainLimit = 5;

void end_h2_stream(exchange& x);

// A pass that goes again on a new connection leaves nothing in the archive: only the exchange
// that answers is kept.
void drop_capture(exchange& x) {
  x.rb.tap = nullptr;
  x.capture.reset();
}

// The longest body that is read past (and thrown away) to keep a connection after an error
// status, a redirection or a challenge: longer ones cost less as a new connection.
constexpr long long kSkipLimit = 64 * 1024;

// The connection of the exchange: its TLS session first, then the socket. When keep-alive was
// asked for, the debug log says why the connection is not kept.
void close_sock(exchange& x) {
  end_h2_stream(x);
  if (x.sock && x.keep_alive && x.sent)
    debug_logprintf("Not keeping the connection: %s.\n",
                    x.why_not_kept ? x.why_not_kept : "the response was not read to its end");
  x.sent = false;
  x.why_not_kept = nullptr;
  tls_close(x.tls);
  unique_fd& sock = x.sock;
  if (!sock) return;
  int fd = sock.get();
  int saved = errno;
  sock.reset();
  debug_logprintf("Closing fd %d\n", fd);
  errno = saved;
}

// Opens the local file from scratch or for appending; a symbolic link in its place is removed
// before a fresh start and refused when appending, never written through.
unique_file open_local(const std::string& name, bool append) {
  if (!append) remove_link(name);
  return open_local_file(name, append ? open_mode::append : open_mode::truncate);
}

xfer_status one_pass(exchange& x);

// Every pass starts from an empty result: the strings of an earlier pass are not kept.
xfer_status start_pass(exchange& x) {
  x.hs.received = 0;
  x.hs.expected = -1;
  x.hs.transfer_result = -1;
  x.hs.location.reset();
  x.hs.last_modified.reset();
  x.hs.status_text.reset();
  x.hs.status_code = -1;
  x.hs.server_named = false;
  x.hs.name_to_check = false;
  x.rh = response_headers{};
  x.all_headers.clear();
  x.decoder.reset();
  return NOERR;
}

// An "https://" document through a proxy: the proxy opens a tunnel (CONNECT) and the request
// goes through it over TLS, as to the origin itself.
bool tunnel_p(const exchange& x) { return x.u.proxied && x.req.tls; }

// Where the connection of this exchange leads: a request to the same place may use it again.
connection_key key_of(const exchange& x) {
  connection_key key;
  key.host = x.u.host;
  key.port = x.u.port;
  if (tunnel_p(x)) key.tunnel = url_host_text(x.req.host) + ":" + std::to_string(x.req.port);
  key.tls = x.u.tls || tunnel_p(x);
  return key;
}

// The connection goes back to be kept for the next request, unless bytes past the response
// wait in the read buffer (a server that sent more than it announced).
void keep_open(exchange& x) {
  x.body_whole = true;
  if (x.rb.avail > 0) {
    x.why_not_kept = "the server sent more than the response";
    return;
  }
  keep_connection(key_of(x), x.sock, x.tls);
}

// Reads past `n` bytes of the response; false when the connection ended or failed first.
bool skip_bytes(exchange& x, long long n) {
  n -= rbuf_flush(x.rb, nullptr, static_cast<int>(std::min(n, kSkipLimit)));
  char block[4096];
  while (n > 0) {
    int got = rbuf_read(x.rb, block, static_cast<int>(std::min<long long>(n, sizeof block)));
    if (got <= 0) return false;
    n -= got;
  }
  return true;
}

// Bytes of the body from the connection into `buf`: those already buffered first, then one
// timed read that keeps to --limit-rate. As rbuf_read: 0 at the end of the stream, -1 on error.
int take_wire_bytes(exchange& x, char* buf, int size) {
  if (x.rb.avail > 0) return rbuf_flush(x.rb, buf, size);
  const int asked = limited_read_size(size);
  int got = rbuf_read(x.rb, buf, asked);
  unused_read_size(asked - std::max(got, 0));
  return got;
}

// Reads past a chunked body, its chunks decoded and dropped, when its wire bytes stay within
// the skip limit; the connection is kept when the body ended there and nothing followed it.
void skip_chunked_body(exchange& x) {
  chunked_decoder chunks;
  std::string dropped;
  char block[4096];
  long long wire = 0;
  while (!chunks.done()) {
    if (wire >= kSkipLimit) {
      x.why_not_kept = "the body is too long to read past";
      return;
    }
    int got = take_wire_bytes(
        x, block, static_cast<int>(std::min<long long>(sizeof block, kSkipLimit - wire)));
    if (got <= 0) {
      x.why_not_kept = "the body ended early";
      return;
    }
    wire += got;
    size_t used = 0;
    dropped.clear();
    chunked_status st =
        chunks.feed(std::string_view(block, static_cast<size_t>(got)), dropped, used);
    if (st != chunked_status::more && st != chunked_status::done) {
      x.why_not_kept = chunked_status_text(st);
      return;
    }
    if (st == chunked_status::done && used < static_cast<size_t>(got)) {
      x.why_not_kept = "the server sent more than the response";
      return;
    }
  }
  keep_open(x);
}

// A response whose body is not saved (a HEAD, an error status, a redirection, a challenge):
// the connection stays open when the response allows it and its body, if any, is short enough
// to read past. Otherwise it is closed at the end of the exchange.
void end_without_body(exchange& x) {
  if (!x.verdict.reusable) {
    x.why_not_kept = x.verdict.why;
    return;
  }
  x.body_read = true;
  if (x.verdict.body == BODY_CHUNKED) {
    skip_chunked_body(x);
    return;
  }
  long long left = x.verdict.body == BODY_LENGTH ? x.rh.contlen : 0;
  if (left > kSkipLimit) {
    x.body_read = false;
    x.why_not_kept = "the body is too long to read past";
  } else if (!skip_bytes(x, left)) {
    x.why_not_kept = "the body ended early";
  } else {
    keep_open(x);
  }
}

// Cookies go with HTTP documents (through a proxy too), never with an FTP URL a proxy fetches.
bool cookies_p(const exchange& x) { return opt.cookies && x.req.proto == URLHTTP; }

cookie_origin origin_of(const url_record& req) { return {req.host, req.path, req.tls}; }

// HTTP/1.1 keeps a connection unless told otherwise, so its request says "Connection: close"
// when keep-alive is not wanted, and nothing when it is. A request may ask for a compressed
// body (or for the identity bytes, when ranges and sizes must be the document's).
void choose_version(exchange& x, request_parts& p) {
  x.http11 = http11_wanted(x.req);
  if (x.http11) {
    p.http11 = true;
    p.connection = x.keep_alive ? "" : "Connection: close\r\n";
  }
  p.accept_encoding = accept_encoding_line(x.req, x.hs.resume_from, x.dt);
  x.asked_coded = p.accept_encoding.find(kAcceptEncodingAll) != std::string::npos;
}

// The request bytes; made before connecting, as the netrc file is read for them.
xfer_status prepare_request(exchange& x) {
  request_parts p = build_parts(tunnel_p(x) ? x.req : x.u, x.req, x.dt);
  std::string auth;
  if (x.second_pass && x.challenge && p.user && p.passwd) {
    if (auto line =
            create_authorization_line(*x.challenge, *p.user, *p.passwd, p.method, x.req.path))
      auth = *line;
  }
  x.keep_alive = keep_alive_wanted(x.req);
  if (x.keep_alive) p.connection = "Connection: Keep-Alive\r\n";
  choose_version(x, p);
  if (cookies_p(x)) {
    std::string value = run_cookies().cookie_header(origin_of(x.req), std::time(nullptr));
    if (!value.empty()) p.cookie = "Cookie: " + value + "\r\n";
  }
  x.request = build_request(p, auth, x.hs.resume_from, x.dt);
  return NOERR;
}

// A connection kept open by an earlier exchange to the same place is used again; a new one is
// made otherwise.
xfer_status reuse_connection(exchange& x) {
  x.reused = x.keep_alive && take_kept_connection(key_of(x), x.sock, x.tls);
  if (x.reused)
    logprintf(LV_VERBOSE, "Reusing connection to %s:%hu.\n", shown_host(x.u.host).c_str(),
              x.u.port);
  return NOERR;
}

// HTTP/2: only over TLS (to the origin, or through a proxy's tunnel), and only for a request
// that would keep its connection.
bool h2_wanted(const exchange& x) {
  return opt.http2 && x.keep_alive && (tunnel_p(x) || (x.u.tls && !x.u.proxied));
}

// What the TLS handshake offers the server: nothing when HTTP/2 is not wanted, so that the
// handshake stays as it was.
std::vector<std::string> offered_protocols(const exchange& x) {
  if (!h2_wanted(x)) return {};
  return {"h2", "http/1.1"};
}

// The server's connection carries every request at once: the pool lets more of its jobs run.
void allow_streams(const exchange& x) {
  transfer_pool* pool = run_pool();
  if (pool && !opt.wait) pool->allow_streams(pool_host_key(x.req));
}

// The server's HTTP/2 connection, when it has one; the first transfer to a server connects and
// negotiates while the others to it wait for the outcome.
xfer_status join_h2_connection(exchange& x) {
  if (x.reused || !h2_wanted(x)) return NOERR;
  h2_route route = h2_claim(key_of(x), x.h2);
  x.h2_negotiating = route == h2_route::negotiate;
  if (route != h2_route::use) return NOERR;
  logprintf(LV_VERBOSE, "Reusing connection to %s:%hu.\n", shown_host(x.u.host).c_str(), x.u.port);
  allow_streams(x);
  return NOERR;
}

// After the handshake: the server chose HTTP/2, and the connection becomes the server's HTTP/2
// connection that every transfer to it shares, or it did not, and requests go as HTTP/1.
xfer_status choose_protocol(exchange& x) {
  if (x.h2 || x.reused || !x.tls.ssl || !h2_wanted(x)) return NOERR;
  const url_record& u = tunnel_p(x) ? x.req : x.u;
  const std::string shown = shown_host(u.host) + ":" + std::to_string(u.port);
  const std::string chosen = tls_protocol(x.tls);
  if (chosen != "h2") {
    debug_logprintf("Connection to %s speaks %s.\n", shown.c_str(),
                    chosen == "http/1.1" ? "HTTP/1.1" : "HTTP/1 (no protocol chosen)");
    h2_settle(key_of(x), nullptr, true);
    x.h2_negotiating = false;
    return NOERR;
  }
  debug_logprintf("Connection to %s speaks HTTP/2.\n", shown.c_str());
  std::string why;
  x.h2 = h2_connection::start(key_of(x), std::move(x.sock), std::move(x.tls), why);
  if (!x.h2) {
    logprintf(LV_NOTQUIET, "HTTP/2 connection to %s failed: %s.\n", shown.c_str(), why.c_str());
    return CONNFAIL;
  }
  h2_settle(key_of(x), x.h2, false);
  x.h2_negotiating = false;
  allow_streams(x);
  return NOERR;
}

// A request the HTTP/2 server did not take (it refused the stream, or went away before it):
// it goes again on a new connection, a few times at most; that is no failed try.
xfer_status again_on_h2_refusal(exchange& x, bool line_open) {
  if (line_open) logputs(LV_VERBOSE, "\n");
  logputs(LV_VERBOSE,
          "The server did not take the request; sending it again on a new connection.\n");
  if (x.h2) x.h2->retire();
  close_sock(x);
  drop_capture(x);
  ++x.h2_again;
  return one_pass(x);
}

xfer_status send_h2_request(exchange& x) {
  if (opt.debug)
    debug_logprintf("---request begin---\n%s---request end---\n",
                    masked_request(x.request).c_str());
  x.stream = x.h2->submit(x.request);
  if (!x.stream) {
    if (x.h2_again < kH2AgainLimit) return again_on_h2_refusal(x, false);
    logputs(LV_VERBOSE, "Failed writing HTTP request.\n");
    return SENDFAIL;
  }
  logprintf(LV_VERBOSE, "%s request sent, awaiting response... ", "HTTP");
  return NOERR;
}

// The head and the body are read from the socket, or from the request's HTTP/2 stream.
void bind_read_buffer(exchange& x) {
  if (x.stream)
    rbuf_initialize_reader(x.rb, *x.stream);
  else
    rbuf_initialize(x.rb, x.sock.get(), x.tls.ssl ? &x.tls : nullptr);
}

// The first read of the head found the stream refused, and the request may go again.
bool h2_refused_p(const exchange& x, header_result r) {
  return r == HEADER_ERROR && x.stream && x.stream->refused() && x.h2_again < kH2AgainLimit;
}

// An HTTP/2 stream is never kept: its body ends with the stream, whatever the head says, and
// the connection stays for the other requests.
xfer_status judge_h2_stream(exchange& x) {
  if (!x.stream) return NOERR;
  x.verdict = reuse_verdict{BODY_TO_CLOSE, false, "the request went as an HTTP/2 stream"};
  return NOERR;
}

// The exchange's stream ends (reset when unfinished); the connection stays for the others. A
// negotiation that ended before its outcome lets the next transfer to the server try.
void end_h2_stream(exchange& x) {
  if (x.rb.reader) rbuf_uninitialize(x.rb);
  x.stream.reset();
  x.h2.reset();
  if (x.h2_negotiating) h2_settle(key_of(x), nullptr, false);
  x.h2_negotiating = false;
}

xfer_status connect_to_server(exchange& x) {
  if (x.reused || x.h2) return NOERR;
  const url_record& u = x.u;
  logprintf(LV_VERBOSE, "Connecting to %s:%hu... ", shown_host(u.host).c_str(), u.port);
  xfer_status st = make_connection(x.sock, u.host, u.port);
  if (st == NOERR) {
    logputs(LV_VERBOSE, "connected!\n");
    return NOERR;
  }
  logputs(LV_VERBOSE, "\n");
  switch (st) {
    case HOSTFAIL:
      logprintf(LV_NOTQUIET, "%s: %s.\n", u.host.c_str(), herrmsg(h_errno));
      return HOSTFAIL;
    case SOCKFAIL:
      logprintf(LV_NOTQUIET, "socket: %s\n", std::strerror(errno));
      return SOCKFAIL;
    case CONNREFUSED:
      logprintf(LV_NOTQUIET, "Connection to %s:%hu refused.\n", shown_host(u.host).c_str(), u.port);
      return CONNREFUSED;
    default:
      if (errno == ETIME)
        logprintf(LV_NOTQUIET, "%s while connecting.\n", deadline_reached().c_str());
      else
        logprintf(LV_NOTQUIET, "connect: %s\n", std::strerror(errno));
      return CONNFAIL;
  }
}

// For an "https://" server: the TLS handshake on the new connection. A failure names the
// server and the reason; a certificate or protocol fault ends the retrieval (TLSFAIL).
xfer_status start_tls(exchange& x) {
  if (x.reused || x.h2 || (!x.u.tls && !tunnel_p(x))) return NOERR;
  const url_record& u = tunnel_p(x) ? x.req : x.u;
  std::string shown = shown_host(u.host) + ":" + std::to_string(u.port);
  if (!opt.checkcertificate)
    logprintf(LV_NOTQUIET, "WARNING: not checking the certificate of %s.\n", shown.c_str());
  std::string why;
  xfer_status st = tls_connect(x.tls, x.sock.get(), u.host, why, offered_protocols(x));
  if (st == NOERR) return NOERR;
  int saved = errno;
  logprintf(LV_NOTQUIET, "TLS connection to %s failed: %s.\n", shown.c_str(), why.c_str());
  errno = saved;
  return st;
}

// Through a proxy to an "https://" document: CONNECT, with the proxy's credentials, and a 200
// answer before the TLS handshake. Any other answer ends the retrieval with its status line.
xfer_status open_tunnel(exchange& x) {
  if (x.reused || x.h2 || !tunnel_p(x)) return NOERR;
  std::string target = url_host_text(x.req.host) + ":" + std::to_string(x.req.port);
  std::string request = "CONNECT " + target + " HTTP/1.0\r\nHost: " + target + "\r\n" +
                        build_parts(x.u, x.req, x.dt).proxy_auth + "\r\n";
  if (opt.debug)
    debug_logprintf("---request begin---\n%s---request end---\n", masked_request(request).c_str());
  if (iwrite(x.sock.get(), request.data(), static_cast<int>(request.size())) < 0) {
    logputs(LV_VERBOSE, "Failed writing HTTP request.\n");
    return SENDFAIL;
  }
  rbuf_initialize(x.rb, x.sock.get());
  std::string status;
  header_result r = header_get(x.rb, status, HEADER_NO_CONTINUATION);
  std::string line = status;
  while (r == HEADER_OK && !line.empty()) r = header_get(x.rb, line, 0);
  if (r == HEADER_ERROR || (r == HEADER_EOF && status.empty())) {
    logprintf(LV_NOTQUIET, "Proxy tunnel to %s: no answer (%s).\n", target.c_str(),
              r == HEADER_ERROR ? std::strerror(errno) : "end of file");
    return CONNFAIL;
  }
  std::string_view reason;
  if (parse_http_status_line(status, &reason) != 200 || x.rb.avail > 0) {
    logprintf(LV_NOTQUIET, "Proxy refused the tunnel to %s: %s\n", target.c_str(),
              printable(status).c_str());
    return PROXYFAIL;
  }
  rbuf_uninitialize(x.rb);
  return NOERR;
}

int send_bytes(exchange& x, const std::string& bytes) {
  int len = static_cast<int>(bytes.size());
  if (x.tls.ssl) return tls_write(x.tls, bytes.data(), len);
  return iwrite(x.sock.get(), bytes.data(), len);
}

xfer_status again_on_new_connection(exchange& x, const char* why, bool line_open);

xfer_status send_h2_request(exchange& x);

xfer_status send_request(exchange& x) {
  if (x.h2) return send_h2_request(x);
  if (opt.debug)
    debug_logprintf("---request begin---\n%s---request end---\n",
                    masked_request(x.request).c_str());
  if (send_bytes(x, x.request) < 0) {
    if (x.reused && !x.retried) return again_on_new_connection(x, std::strerror(errno), false);
    logputs(LV_VERBOSE, "Failed writing HTTP request.\n");
    return SENDFAIL;
  }
  x.sent = true;
  logprintf(LV_VERBOSE, "%s request sent, awaiting response... ",
            x.u.proxied && !tunnel_p(x) ? "Proxy" : "HTTP");
  return NOERR;
}

// A kept connection that failed: the server closed or reset it while it was idle, or answers
// with bytes that are no HTTP response (garbage, or the rest of something it sent before).
// The request is made again, once, on a new connection; that is no failed try.
xfer_status again_on_new_connection(exchange& x, const char* why, bool line_open) {
  if (line_open) logputs(LV_VERBOSE, "\n");
  logprintf(LV_VERBOSE, "The kept connection failed (%s); connecting anew.\n", why);
  x.why_not_kept = "it failed";
  close_sock(x);
  drop_capture(x);
  x.retried = true;
  x.reused = false;
  return one_pass(x);
}

// Why the first line read on a kept connection shows that connection to be unusable, or null.
// A time-out is not such a sign: it ends the try as on a new connection.
const char* stale_answer(const exchange& x, header_result r, const std::string& line) {
  if (!x.reused || x.retried) return nullptr;
  if (r == HEADER_ERROR) return line.empty() && errno != ETIMEDOUT ? std::strerror(errno) : nullptr;
  std::string_view reason;
  if (parse_http_status_line(line, &reason) >= 0) return nullptr;
  return line.empty() ? "closed by the server" : "no HTTP response";
}

// Line `num` of the head (1: the status line, read without continuation lines), as header_get
// gave it with `r`: HDREOF or HDRREADFAIL with their messages when it was not read whole.
xfer_status check_head_line(exchange& x, int num, header_result r, const std::string& line) {
  if (r == HEADER_EOF && !line.empty()) {
    logputs(LV_VERBOSE, "\n");
    logputs(LV_NOTQUIET, "End of file while parsing headers.\n");
    return HDREOF;
  }
  if (r == HEADER_ERROR) {
    const int why = errno;  // the loop tells a reset from a time-out by it
    logputs(LV_VERBOSE, "\n");
    if (why == ETIME)
      logprintf(LV_NOTQUIET, "%s in headers.\n", deadline_reached().c_str());
    else
      logprintf(LV_NOTQUIET, "Read error (%s) in headers.\n", std::strerror(why));
    errno = why;
    return HDRREADFAIL;
  }
  // A saved page never carries the server's cookies: they are secrets.
  if (opt.saveheaders && !set_cookie_line_p(line)) x.all_headers += line + "\n";
  if (opt.serverresponse && num != 1)
    logprintf(LV_VERBOSE, "\n%d %s", num, printable(line).c_str());
  return NOERR;
}

xfer_status read_head_line(exchange& x, int num, std::string& line) {
  header_result r = header_get(x.rb, line, num == 1 ? HEADER_NO_CONTINUATION : 0);
  return check_head_line(x, num, r, line);
}

// The status line; false when it does not parse, which ends the head there.
bool take_status_line(exchange& x, const std::string& line) {
  std::string_view reason;
  x.hs.status_code = parse_http_status_line(line, &reason);
  if (x.hs.status_code < 0) {
    x.hs.status_text = line.empty() ? "No data received" : "Malformed status line";
    x.status_refused = !line.empty();
    return false;
  }
  x.rh.http11 = http_1_1_p(line);
  // Kept only for messages: shown as it can be printed.
  x.hs.status_text = reason.empty() ? "(no description)" : printable(reason);
  // An interim head is shown only with the server's response.
  if (!opt.debug && (opt.serverresponse || !interim_status_p(x.hs.status_code)))
    logprintf(LV_VERBOSE, "%d %s", x.hs.status_code, x.hs.status_text->c_str());
  return true;
}

// The most interim heads (100 Continue, 103 Early Hints, ...) read before the answer.
constexpr int kMaxInterimHeads = 16;

// The status line, then header lines up to the empty one; `line` holds the head's first line
// as header_get gave it with `r`. False when the head ended early (`st` then tells how).
bool read_one_head(exchange& x, header_result r, std::string& line, xfer_status& st) {
  st = check_head_line(x, 1, r, line);
  if (st != NOERR || !take_status_line(x, line)) return false;
  for (int num = 2;; ++num) {
    st = read_head_line(x, num, line);
    if (st != NOERR) return false;
    if (line.empty()) return true;
    take_header(line, x.rh, &x.dt);
  }
}

// An HTTP/1.1 answer may follow interim heads (1xx but 101), which are read past: each shows
// with the server's response, and the next head starts afresh. Too many end the try.
xfer_status read_interim_heads(exchange& x, std::string& line, xfer_status& st) {
  for (int interim = 0; st == NOERR && interim_status_p(x.hs.status_code); ++interim) {
    if (interim == kMaxInterimHeads) {
      logputs(LV_VERBOSE, "\n");
      logprintf(LV_NOTQUIET, "More than %d interim responses; giving up.\n", kMaxInterimHeads);
      return HDRREADFAIL;
    }
    if (opt.serverresponse) logputs(LV_VERBOSE, "\n");
    x.rh = response_headers{};
    x.rh.challenge = x.challenge;
    x.all_headers.clear();
    header_result r = header_get(x.rb, line, HEADER_NO_CONTINUATION);
    if (r == HEADER_EOF && line.empty()) {
      logputs(LV_VERBOSE, "\n");
      logputs(LV_NOTQUIET, "End of file while parsing headers.\n");
      return HDREOF;
    }
    read_one_head(x, r, line, st);
  }
  return NOERR;
}

// The status line, then header lines up to the empty one; interim heads before it are read past.
xfer_status read_response_head(exchange& x) {
  x.dt &= ~DOC_RETRIEVED;
  bind_read_buffer(x);
  // The challenge of the first 401 stays stored for the second pass, so that one there is
  // not read again and any 401 on that pass ends in "Authorization failed."
  x.rh.challenge = x.challenge;
  std::string line;
  header_result r = header_get(x.rb, line, HEADER_NO_CONTINUATION);
  if (h2_refused_p(x, r)) return again_on_h2_refusal(x, true);
  if (const char* why = stale_answer(x, r, line)) return again_on_new_connection(x, why, true);
  xfer_status st = NOERR;
  if (read_one_head(x, r, line, st)) {
    xfer_status interim = read_interim_heads(x, line, st);
    if (interim != NOERR) return interim;
  }
  // Published however the head ended: the loop keeps a Location even from a broken head.
  x.hs.location = std::move(x.rh.location);
  x.hs.last_modified = std::move(x.rh.last_modified);
  x.hs.retry_after = std::move(x.rh.retry_after);
  x.hs.range_total = x.rh.range_total;
  if (st == NOERR) logputs(LV_VERBOSE, "\n");
  return st;
}

// The cookies the response sets are kept before anything follows it: those of a redirection or
// a challenge go with the next request.
xfer_status store_cookies(exchange& x) {
  if (!cookies_p(x)) return NOERR;
  std::time_t now = std::time(nullptr);
  for (const std::string& value : x.rh.set_cookies)
    run_cookies().store(value, origin_of(x.req), now);
  return NOERR;
}

// An answer to an HTTP/1.1 request: a transfer coding other than chunked cannot be read, and
// another try would get the same (RESPONSEFAIL). Chunks end a chunked body, whatever length
// the head announces.
xfer_status check_transfer_coding(exchange& x) {
  if (!x.http11) return NOERR;
  if (std::optional<std::string> coding = unsupported_transfer_coding(x.rh)) {
    logprintf(LV_NOTQUIET, "Unsupported transfer coding `%s'.\n", printable(*coding).c_str());
    x.why_not_kept = "the transfer coding is not supported";
    return RESPONSEFAIL;
  }
  if (chunked_framing_p(x.rh)) x.rh.contlen = -1;
  return NOERR;
}

// Whether the connection may carry the next request once this response is read.
xfer_status judge_connection(exchange& x) {
  x.verdict =
      judge_reuse(x.rh, x.hs.status_code, x.keep_alive, (x.dt & DOC_HEAD_REQUEST) != 0, x.http11);
  return NOERR;
}

// A 401 with a challenge: one more pass with credentials, unless this is it already or the
// scheme is unknown.
xfer_status answer_challenge(exchange& x) {
  if (x.hs.status_code != 401 || !x.rh.challenge) return NOERR;
  x.hs.location.reset();
  x.hs.last_modified.reset();
  x.hs.status_text.reset();
  end_without_body(x);
  close_sock(x);
  if (x.second_pass) {
    logputs(LV_NOTQUIET, "Authorization failed.\n");
    return AUTHREFUSED;
  }
  if (!known_authentication_scheme_p(*x.rh.challenge)) {
    logputs(LV_NOTQUIET, "Unknown authentication scheme.\n");
    return AUTHREFUSED;
  }
  x.challenge = std::move(x.rh.challenge);
  x.second_pass = true;
  return one_pass(x);
}

xfer_status classify_response(exchange& x) {
  if (x.hs.status_code >= 200 && x.hs.status_code < 300) x.dt |= DOC_RETRIEVED;
  if (x.rh.type && istarts_with(*x.rh.type, "text/html"))
    x.dt |= DOC_HTML;
  else
    x.dt &= ~DOC_HTML;
  if (x.rh.type && istarts_with(*x.rh.type, "text/css"))
    x.dt |= DOC_CSS;
  else
    x.dt &= ~DOC_CSS;
  return NOERR;
}

// A 206 is a part of the document: it must say which part, starting where the local file ends
// (anything else would be written at the wrong place), and `expected` is where the whole
// document ends, so that a part that stops short is resumed, never reported saved.
xfer_status check_partial_content(exchange& x) {
  const response_headers& rh = x.rh;
  if (!rh.range_start || *rh.range_start != x.hs.resume_from || rh.range_last < *rh.range_start ||
      (rh.range_total != -1 && rh.range_last >= rh.range_total))
    return RANGEMISMATCH;
  if (!opt.ignorelength) x.hs.expected = rh.range_total != -1 ? rh.range_total : rh.range_last + 1;
  return NOERR;
}

// A resumed body must start where the local file ends; `expected` becomes the whole length.
xfer_status check_range(exchange& x) {
  http_result& hs = x.hs;
  if (hs.status_code == 206) return check_partial_content(x);
  long long contlen = x.rh.contlen;
  if (!x.rh.range_start) {
    hs.resume_from = 0;
  } else if (*x.rh.range_start != hs.resume_from) {
    return RANGEMISMATCH;
  } else if (hs.resume_from) {
    if (contlen != -1) contlen += hs.resume_from;
  }
  // Without a length the range start is no longer needed for the "to go" figure.
  if (contlen == -1) x.rh.range_start.reset();
  hs.expected = contlen;
  return NOERR;
}

// 301 and 302 are followed, and 300 when it names a place; any other status is not.
xfer_status follow_redirection(exchange& x) {
  const http_result& hs = x.hs;
  int code = hs.status_code;
  if (code == 301 || code == 302 || (code == 300 && hs.location)) {
    logprintf(LV_VERBOSE, "Location: %s%s\n",
              hs.location ? mask_url_text(*hs.location).c_str() : "unspecified",
              hs.location ? " [following]" : "");
    end_without_body(x);
    return NEWLOC;
  }
  if (code == 300) x.dt |= DOC_RETRIEVED;
  return NOERR;
}

// The content coding of the body, undone as it streams into the file when the request asked
// for it and it is one coding that is decoded; any other coding (or a list of several) is
// saved as sent. A decoded document's length is unknown until it is written: the length the
// head gives is that of the coded bytes on the wire. A HEAD answered with a coding gives no
// length to compare with a local file either.
xfer_status choose_decoder(exchange& x) {
  const std::vector<std::string>& codings = x.rh.content_codings;
  if (codings.empty()) return NOERR;
  if (x.dt & DOC_HEAD_REQUEST) {
    x.hs.expected = -1;
    return NOERR;
  }
  if (!x.asked_coded || codings.size() != 1 || !(x.dt & DOC_RETRIEVED)) return NOERR;
  x.decoder = make_content_decoder(codings[0]);
  if (x.decoder) x.hs.expected = -1;
  return NOERR;
}

xfer_status report_length(exchange& x) {
  if (!opt.verbose || !(x.dt & DOC_RETRIEVED) || opt.serverresponse) return NOERR;
  long long contlen = x.decoder ? x.rh.contlen : x.hs.expected;
  logputs(LV_VERBOSE, "Length: ");
  if (x.decoder) {
    logprintf(LV_VERBOSE, "%s (%s)", contlen != -1 ? legible(contlen).c_str() : "unspecified",
              printable(x.rh.content_codings[0]).c_str());
  } else if (contlen != -1) {
    logputs(LV_VERBOSE, legible(contlen).c_str());
    if (x.rh.range_start)
      logprintf(LV_VERBOSE, " (%s to go)", legible(contlen - x.hs.resume_from).c_str());
  } else {
    logputs(LV_VERBOSE, opt.ignorelength ? "ignored" : "unspecified");
  }
  if (x.rh.type)
    logprintf(LV_VERBOSE, " [%s]\n", printable(*x.rh.type).c_str());
  else
    logputs(LV_VERBOSE, "\n");
  return NOERR;
}

// The checks made on the local name before a request (no-clobber, time-stamps, resumption).
bool name_checks_p() { return opt.noclobber || opt.timestamping || opt.alwaysrest; }

// With --content-disposition, a success response that suggests a file name names the local
// file, in the directory the URL gave. A file being continued keeps its name. When the new name
// needs the checks that the loop made on the old one (an existing file, or a time-stamping HEAD
// made for the old one), the body is left for a request the loop makes after them.
xfer_status take_server_name(exchange& x) {
  const int code = x.hs.status_code;
  if (!x.hs.server_may_name || code < 200 || code >= 300 || !x.rh.disposition ||
      x.hs.resume_from != 0)
    return NOERR;
  std::optional<std::string> suggested = parse_content_disposition(*x.rh.disposition);
  if (!suggested) return NOERR;
  const url_record& document = x.u.proxied ? *x.u.proxied : x.u;
  std::optional<std::string> name = server_local_name(*x.u.local, *suggested, document);
  if (!name) {
    debug_logprintf("Content-Disposition gives no usable file name; keeping `%s'.\n",
                    x.u.local->c_str());
    return NOERR;
  }
  if (*name == *x.u.local) return NOERR;
  x.u.local = std::move(name);
  x.hs.server_named = true;
  logprintf(LV_VERBOSE, "Local name from the server: `%s'\n", x.u.local->c_str());
  if (!name_checks_p() || !((x.dt & DOC_HEAD_REQUEST) || file_exists_p(*x.u.local))) return NOERR;
  x.hs.name_to_check = true;
  x.hs.received = 0;
  x.hs.transfer_result = 0;
  end_without_body(x);
  return XFERDONE;
}

// An error status or a HEAD request: done, with no body read.
xfer_status skip_body(exchange& x) {
  if ((x.dt & DOC_RETRIEVED) && !(x.dt & DOC_HEAD_REQUEST)) return NOERR;
  x.hs.received = 0;
  x.hs.transfer_result = 0;
  end_without_body(x);
  return XFERDONE;
}

// With local links, an HTML document whose name came from its URL is written under a name with
// an html suffix, so that a browser shows the copy as a page; a file being continued keeps its
// name.
xfer_status name_html_document(exchange& x) {
  if (!x.hs.name_from_url || !(x.dt & DOC_HTML) || x.hs.resume_from != 0 || opt.output_stream)
    return NOERR;
  const url_record& document = x.u.proxied ? *x.u.proxied : x.u;  // not the proxy's record
  x.u.local = html_local_name(*x.u.local, document);
  return NOERR;
}

// The shared output document, or the local file: appended to when resuming.
xfer_status open_output(exchange& x) {
  x.out = opt.output_stream;
  if (x.out) {
    std::clearerr(x.out);  // a failure of an earlier document was reported with that one
    return NOERR;
  }
  const std::string& local = *x.u.local;
  mkalldirs(local);
  if (opt.backups) rotate_backups(local);
  x.own = open_local(local, x.hs.resume_from != 0);
  if (!x.own) {
    int saved = errno;
    logprintf(LV_NOTQUIET, "%s: %s\n", local.c_str(), std::strerror(saved));
    errno = saved;
    return FILEOPENFAIL;
  }
  x.out = x.own.get();
  return NOERR;
}

xfer_status write_saved_headers(exchange& x) {
  if (!opt.saveheaders) return NOERR;
  if (std::fwrite(x.all_headers.data(), 1, x.all_headers.size(), x.out) != x.all_headers.size())
    return FILEWRITEFAIL;
  return NOERR;
}

// On a connection that stays open the body is exactly what the response announced (nothing for
// a 204 or 304); otherwise it ends where the connection ends.
long long body_limit(const exchange& x) {
  if (!x.verdict.reusable) return -1;
  return x.verdict.body == BODY_LENGTH ? x.rh.contlen : 0;
}

xfer_status finish_body(exchange& x);
xfer_status receive_coded_body(exchange& x);

xfer_status receive_body(exchange& x) {
  x.body_read = true;
  if (x.decoder || x.verdict.body == BODY_CHUNKED) return receive_coded_body(x);
  http_result& hs = x.hs;
  long long limit = body_limit(x);
  reset_timer();
  hs.transfer_result = get_contents(
      x.sock.get(), x.out, &hs.received, hs.resume_from, hs.expected == -1 ? 0 : hs.expected, &x.rb,
      opt.outputdocument ? *opt.outputdocument : x.u.local.value_or(""), limit);
  hs.elapsed_ms = elapsed_time();
  // Read to the connection's end: whole unless it ended before the announced length.
  if (limit < 0 && hs.transfer_result == 0 &&
      (x.rh.contlen < 0 || hs.received - hs.resume_from >= x.rh.contlen))
    x.body_whole = true;
  if (limit < 0)
    x.why_not_kept = x.verdict.why;
  else if (hs.transfer_result != 0 || hs.received - hs.resume_from != limit)
    x.why_not_kept = "the body was not read whole";
  else
    keep_open(x);
  return finish_body(x);
}

// The end of every body: the file closed (or the output document flushed), and the status.
xfer_status finish_body(exchange& x) {
  http_result& hs = x.hs;
  int saved = errno;
  // Bytes still buffered reach the disk only here: a failure now is a write failure too,
  // never a "saved" line for a file that is not complete. So is a failed flush on the way
  // (the progress display flushes at every dot), which the stream only remembers.
  bool failed = std::ferror(x.out) != 0;
  int end = x.own ? close_checked(x.own) : std::fflush(x.out);
  if ((failed || end != 0) && hs.transfer_result != -2) {
    saved = errno;
    hs.transfer_result = -2;
  }
  errno = saved;
  return hs.transfer_result == -2 ? FILEWRITEFAIL : XFERDONE;
}

// The wire body of a response whose framing or coding is undone on its way to the file: it
// ends with its last chunk, after Content-Length bytes, or with the connection.
class wire_body {
 public:
  explicit wire_body(exchange& x) : x_(x), end_(x.verdict.body), left_(x.rh.contlen) {
    if (end_ == BODY_CHUNKED) raw_.resize(kRawSize);
  }

  // Up to `size` bytes of the body (its chunks' data when chunked): as a body_read_fn.
  int read(char* buf, int size) {
    switch (end_) {
      case BODY_CHUNKED:
        return read_chunks(buf, size);
      case BODY_LENGTH:
        return read_length(buf, size);
      case BODY_NONE:
        ended_ = true;
        return 0;
      case BODY_TO_CLOSE:
        break;
    }
    int got = take(buf, size);
    if (got == 0) ended_ = true;
    return got;
  }

  long long wire() const { return wire_; }
  // The body ended where its framing says (not cut short by the connection).
  bool ended() const { return ended_; }
  // Bytes past the body came with it.
  bool extra() const { return extra_; }
  // The fault of a chunked body's framing, or null.
  const char* framing_fault() const { return fault_; }

 private:
  static constexpr size_t kRawSize = 64 * 1024;

  int take(char* buf, int size) {
    int got = take_wire_bytes(x_, buf, size);
    if (got > 0) wire_ += got;
    return got;
  }

  int read_length(char* buf, int size) {
    if (left_ <= 0) {
      ended_ = true;
      return 0;
    }
    int got = take(buf, static_cast<int>(std::min<long long>(size, left_)));
    if (got > 0) left_ -= got;
    return got;
  }

  int read_chunks(char* buf, int size) {
    while (!chunks_.done()) {
      int got = take(raw_.data(), static_cast<int>(std::min<size_t>(size, raw_.size())));
      if (got <= 0) return got;
      size_t used = 0;
      data_.clear();
      chunked_status st =
          chunks_.feed(std::string_view(raw_.data(), static_cast<size_t>(got)), data_, used);
      if (st != chunked_status::more && st != chunked_status::done) {
        fault_ = chunked_status_text(st);
        errno = EPROTO;
        return -1;
      }
      if (st == chunked_status::done && used < static_cast<size_t>(got)) extra_ = true;
      if (!data_.empty()) {
        std::memcpy(buf, data_.data(), data_.size());
        return static_cast<int>(data_.size());
      }
    }
    ended_ = true;
    return 0;
  }

  exchange& x_;
  body_end end_;
  long long left_;  // BODY_LENGTH: bytes still to come
  chunked_decoder chunks_;
  std::vector<char> raw_;  // wire bytes of a chunked body
  std::string data_;       // the chunks' data of one read
  long long wire_ = 0;
  bool ended_ = false;
  bool extra_ = false;
  const char* fault_ = nullptr;
};

// The name of the body's coding, for messages: that of the content coding, else "chunked".
std::string coding_shown(const exchange& x) {
  return x.decoder ? printable(x.rh.content_codings[0]) : std::string("chunked");
}

// A coded body ended: complete only when the wire body ended where its framing says and the
// decoder, if any, saw its coded data end properly (an empty body is an empty document). Anything
// else is an incomplete try, logged with why, that the loop tries again (resuming with the identity
// bytes).
void judge_coded_body(exchange& x, const wire_body& body, int res) {
  http_result& hs = x.hs;
  if (x.decoder)
    logprintf(LV_VERBOSE, "%s: %s bytes received for %s written.\n", coding_shown(x).c_str(),
              legible(body.wire()).c_str(), legible(hs.received - hs.resume_from).c_str());
  if (res == kBodyCorrupt) {
    logprintf(LV_NOTQUIET, "The %s data is corrupt (%s).\n", coding_shown(x).c_str(),
              x.decoder->error().c_str());
  } else if (res == kBodyTooLong) {
    logprintf(LV_NOTQUIET, "The decoded body passed the download quota (%s bytes).\n",
              legible(opt.quota).c_str());
  } else if (body.framing_fault()) {
    logprintf(LV_NOTQUIET, "The chunked body is malformed (%s).\n", body.framing_fault());
  } else if (res == 0 &&
             (!body.ended() || (x.decoder && body.wire() > 0 && !x.decoder->finish()))) {
    logprintf(LV_NOTQUIET, "The %s body was cut short.\n", coding_shown(x).c_str());
    res = -1;
    errno = EPROTO;
  }
  if (res == kBodyCorrupt) errno = EPROTO;
  if (res == kBodyCorrupt || res == kBodyTooLong) res = -1;
  hs.transfer_result = res;
  if (res == 0 && body.ended()) x.body_whole = true;
  if (res != 0 || !body.ended())
    x.why_not_kept = "the body was not read whole";
  else if (body.extra())
    x.why_not_kept = "the server sent more than the response";
  else if (!x.verdict.reusable)
    x.why_not_kept = x.verdict.why;
  else
    keep_open(x);
}

// A chunked body, or one in a content coding that is decoded: through copy_body. The decoded
// bytes written count as received; a decoded body that would pass the quota stops there.
xfer_status receive_coded_body(exchange& x) {
  http_result& hs = x.hs;
  wire_body body(x);
  long long max_written = -1;
  if (x.decoder && opt.quota) max_written = std::max(0LL, opt.quota - opt.downloaded.get());
  reset_timer();
  int res =
      copy_body([&body](char* buf, int size) { return body.read(buf, size); }, x.decoder.get(),
                x.out, &hs.received, hs.resume_from, hs.expected == -1 ? 0 : hs.expected,
                opt.outputdocument ? *opt.outputdocument : x.u.local.value_or(""), max_written);
  hs.elapsed_ms = elapsed_time();
  int saved = errno;
  if (res == -2) {
    hs.transfer_result = -2;
    x.why_not_kept = "the body was not read whole";
  } else {
    errno = saved;
    judge_coded_body(x, body, res);
    saved = errno;
  }
  xfer_status st = finish_body(x);
  if (st == XFERDONE && res == kBodyTooLong) {
    errno = saved;
    return QUOTAEXCEEDED;
  }
  return st;
}

// --warc-file: from the moment the request is sent, every byte read on the connection goes to
// the archive's capture of the exchange. Without an archive this is one null check.
void begin_capture(exchange& x) {
  warc_writer* w = run_warc();
  if (!w) return;
  std::string ip;
  if (x.sock)
    if (auto peer = peer_address(x.sock.get())) ip = address_text(*peer);
  x.body_whole = false;
  x.capture = std::make_unique<warc_http_capture>(
      *w, str_url(x.req, true).value_or(x.req.url), warc_masked_request(x.request), ip);
  x.rb.tap = x.capture.get();
}

// Why the response holds less than the whole message: a body left unread (not saved and too long
// to read past), a wait that ran out, a local file that failed, or a connection that ended.
warc_truncated truncation_of(const exchange& x, int saved_errno) {
  bool head = x.hs.status_code > 0;
  if (x.body_whole || (head && x.verdict.body == BODY_NONE)) return warc_truncated::none;
  if (x.status_refused) return warc_truncated::unspecified;  // junk: left unread
  if (head && !x.body_read) return warc_truncated::length;
  if (saved_errno == ETIMEDOUT || saved_errno == ETIME) return warc_truncated::time;
  if (x.hs.transfer_result == -2) return warc_truncated::unspecified;
  return warc_truncated::disconnect;
}

void end_capture(exchange& x) {
  if (!x.capture) return;
  int saved = errno;
  x.rb.tap = nullptr;
  if (opt.timestamping && !opt.spider && (x.dt & DOC_HEAD_REQUEST)) {
    x.capture->hold(truncation_of(x, saved));
    x.hs.held_capture = std::move(x.capture);
  } else {
    x.capture->finish(truncation_of(x, saved));
  }
  x.capture.reset();
  errno = saved;
}

// One connection and one request. Each step ends the pass with its status or, with NOERR,
// hands over to the next; a 401 with a challenge starts a second pass from within.
xfer_status one_pass(exchange& x) {
  end_capture(x);  // the first pass's 401, when a second pass answers its challenge
  xfer_status st = start_pass(x);
  if (st == NOERR) st = prepare_request(x);        // method, target, credentials, lines
  if (st == NOERR) st = reuse_connection(x);       // a connection kept open, if there is one
  if (st == NOERR) st = join_h2_connection(x);     // the server's HTTP/2 connection, if any
  if (st == NOERR) st = connect_to_server(x);      // HOSTFAIL, SOCKFAIL, CONNREFUSED, CONNFAIL
  if (st == NOERR) st = open_tunnel(x);            // PROXYFAIL, SENDFAIL, CONNFAIL
  if (st == NOERR) st = start_tls(x);              // TLSFAIL, CONNFAIL
  if (st == NOERR) st = choose_protocol(x);        // HTTP/2 when the server chose it, CONNFAIL
  if (st == NOERR) st = send_request(x);           // SENDFAIL
  if (st == NOERR) begin_capture(x);               // --warc-file
  if (st == NOERR) st = read_response_head(x);     // HDREOF, HDRREADFAIL
  if (st == NOERR) st = store_cookies(x);          // the response's Set-Cookie lines
  if (st == NOERR) st = check_transfer_coding(x);  // RESPONSEFAIL for a coding not read
  if (st == NOERR) st = judge_connection(x);       // may the connection stay open
  if (st == NOERR) st = judge_h2_stream(x);        // an HTTP/2 stream never stays
  if (st == NOERR) st = answer_challenge(x);       // AUTHREFUSED, or the second pass
  if (st == NOERR) st = classify_response(x);      // DOC_RETRIEVED, DOC_HTML
  if (st == NOERR) st = check_range(x);            // RANGEMISMATCH
  if (st == NOERR) st = follow_redirection(x);     // NEWLOC
  if (st == NOERR) st = choose_decoder(x);         // a content coding undone on the way
  if (st == NOERR) st = report_length(x);          // "Length: ..."
  if (st == NOERR) st = take_server_name(x);       // Content-Disposition, XFERDONE to check it
  if (st == NOERR) st = skip_body(x);              // XFERDONE without a body
  if (st == NOERR) st = name_html_document(x);     // ".html" added with local links
  if (st == NOERR) st = open_output(x);            // FILEOPENFAIL
  if (st == NOERR) st = write_saved_headers(x);    // FILEWRITEFAIL
  if (st == NOERR) st = receive_body(x);           // XFERDONE or FILEWRITEFAIL
  end_capture(x);
  return st;
}

}  // namespace

xfer_status gethttp(url_record& u, http_result& hs, int* dt) {
  hs.held_capture.reset();  // an earlier HEAD's records go first
  exchange x(u, hs, *dt);
  xfer_status st = one_pass(x);
  close_sock(x);  // whatever ended the exchange, its connection ends here
  return st;
}
