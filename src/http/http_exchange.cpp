#include "http/http_exchange.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/local_file.h"
#include "base/options.h"
#include "base/printable.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/unique_file.h"
#include "http/auth.h"
#include "http/http_request.h"
#include "http/http_response.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/headers.h"
#include "net/host.h"
#include "net/rbuf.h"
#include "net/tls.h"
#include "support/fs.h"
#include "transfer/progress.h"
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

  std::string request;  // the bytes to send
  unique_fd sock;
  tls_session tls;  // in use for an "https://" server
  rbuf rb;
  response_headers rh;
  std::string all_headers;  // the head as read, for opt.saveheaders
  unique_file own;          // the local file, unless the body goes to the output document
  FILE* out = nullptr;      // where the body goes
};

// The connection of the exchange: its TLS session first, then the socket.
void close_sock(exchange& x) {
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
  x.rh = response_headers{};
  x.all_headers.clear();
  return NOERR;
}

// An "https://" document through a proxy: the proxy opens a tunnel (CONNECT) and the request
// goes through it over TLS, as to the origin itself.
bool tunnel_p(const exchange& x) { return x.u.proxied && x.req.tls; }

// The request bytes; made before connecting, as the netrc file is read for them.
xfer_status prepare_request(exchange& x) {
  request_parts p = build_parts(tunnel_p(x) ? x.req : x.u, x.req, x.dt);
  std::string auth;
  if (x.second_pass && x.challenge && p.user && p.passwd) {
    if (auto line =
            create_authorization_line(*x.challenge, *p.user, *p.passwd, p.method, x.req.path))
      auth = *line;
  }
  x.request = build_request(p, auth, x.hs.resume_from, x.dt);
  return NOERR;
}

xfer_status connect_to_server(exchange& x) {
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
      logprintf(LV_NOTQUIET, "connect: %s\n", std::strerror(errno));
      return CONNFAIL;
  }
}

// For an "https://" server: the TLS handshake on the new connection. A failure names the
// server and the reason; a certificate or protocol fault ends the retrieval (TLSFAIL).
xfer_status start_tls(exchange& x) {
  if (!x.u.tls && !tunnel_p(x)) return NOERR;
  const url_record& u = tunnel_p(x) ? x.req : x.u;
  std::string shown = shown_host(u.host) + ":" + std::to_string(u.port);
  if (!opt.checkcertificate)
    logprintf(LV_NOTQUIET, "WARNING: not checking the certificate of %s.\n", shown.c_str());
  std::string why;
  xfer_status st = tls_connect(x.tls, x.sock.get(), u.host, why);
  if (st == NOERR) return NOERR;
  int saved = errno;
  logprintf(LV_NOTQUIET, "TLS connection to %s failed: %s.\n", shown.c_str(), why.c_str());
  errno = saved;
  return st;
}

// Through a proxy to an "https://" document: CONNECT, with the proxy's credentials, and a 200
// answer before the TLS handshake. Any other answer ends the retrieval with its status line.
xfer_status open_tunnel(exchange& x) {
  if (!tunnel_p(x)) return NOERR;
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

xfer_status send_request(exchange& x) {
  if (opt.debug)
    debug_logprintf("---request begin---\n%s---request end---\n",
                    masked_request(x.request).c_str());
  if (send_bytes(x, x.request) < 0) {
    logputs(LV_VERBOSE, "Failed writing HTTP request.\n");
    return SENDFAIL;
  }
  logprintf(LV_VERBOSE, "%s request sent, awaiting response... ",
            x.u.proxied && !tunnel_p(x) ? "Proxy" : "HTTP");
  return NOERR;
}

// Line `num` of the head (1: the status line, read without continuation lines): HDREOF or
// HDRREADFAIL with their messages when it cannot be read whole.
xfer_status read_head_line(exchange& x, int num, std::string& line) {
  header_result r = header_get(x.rb, line, num == 1 ? HEADER_NO_CONTINUATION : 0);
  if (r == HEADER_EOF && !line.empty()) {
    logputs(LV_VERBOSE, "\n");
    logputs(LV_NOTQUIET, "End of file while parsing headers.\n");
    return HDREOF;
  }
  if (r == HEADER_ERROR) {
    logputs(LV_VERBOSE, "\n");
    logprintf(LV_NOTQUIET, "Read error (%s) in headers.\n", std::strerror(errno));
    return HDRREADFAIL;
  }
  if (opt.saveheaders) x.all_headers += line + "\n";
  if (opt.serverresponse && num != 1)
    logprintf(LV_VERBOSE, "\n%d %s", num, printable(line).c_str());
  return NOERR;
}

// The status line; false when it does not parse, which ends the head there.
bool take_status_line(exchange& x, const std::string& line) {
  std::string_view reason;
  x.hs.status_code = parse_http_status_line(line, &reason);
  if (x.hs.status_code < 0) {
    x.hs.status_text = line.empty() ? "No data received" : "Malformed status line";
    return false;
  }
  // Kept only for messages: shown as it can be printed.
  x.hs.status_text = reason.empty() ? "(no description)" : printable(reason);
  if (!opt.debug) logprintf(LV_VERBOSE, "%d %s", x.hs.status_code, x.hs.status_text->c_str());
  return true;
}

// The status line, then header lines up to the empty one.
xfer_status read_response_head(exchange& x) {
  x.dt &= ~DOC_RETRIEVED;
  rbuf_initialize(x.rb, x.sock.get(), x.tls.ssl ? &x.tls : nullptr);
  // The challenge of the first 401 stays stored for the second pass, so that one there is
  // not read again and any 401 on that pass ends in "Authorization failed."
  x.rh.challenge = x.challenge;
  std::string line;
  xfer_status st = read_head_line(x, 1, line);
  if (st == NOERR && take_status_line(x, line)) {
    for (int num = 2;; ++num) {
      st = read_head_line(x, num, line);
      if (st != NOERR || line.empty()) break;
      take_header(line, x.rh, &x.dt);
    }
  }
  // Published however the head ended: the loop keeps a Location even from a broken head.
  x.hs.location = std::move(x.rh.location);
  x.hs.last_modified = std::move(x.rh.last_modified);
  x.hs.range_total = x.rh.range_total;
  if (st == NOERR) logputs(LV_VERBOSE, "\n");
  return st;
}

// A 401 with a challenge: one more pass with credentials, unless this is it already or the
// scheme is unknown.
xfer_status answer_challenge(exchange& x) {
  if (x.hs.status_code != 401 || !x.rh.challenge) return NOERR;
  x.hs.location.reset();
  x.hs.last_modified.reset();
  x.hs.status_text.reset();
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
    return NEWLOC;
  }
  if (code == 300) x.dt |= DOC_RETRIEVED;
  return NOERR;
}

xfer_status report_length(exchange& x) {
  if (!opt.verbose || !(x.dt & DOC_RETRIEVED) || opt.serverresponse) return NOERR;
  long long contlen = x.hs.expected;
  logputs(LV_VERBOSE, "Length: ");
  if (contlen != -1) {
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

// An error status or a HEAD request: done, with no body read.
xfer_status skip_body(exchange& x) {
  if ((x.dt & DOC_RETRIEVED) && !(x.dt & DOC_HEAD_REQUEST)) return NOERR;
  x.hs.received = 0;
  x.hs.transfer_result = 0;
  return XFERDONE;
}

// With local links, an HTML document whose name came from its URL is written under a name with
// an html suffix, so that a browser shows the copy as a page; a file being continued keeps its
// name.
xfer_status name_html_document(exchange& x) {
  if (!x.hs.name_from_url || !(x.dt & DOC_HTML) || x.hs.resume_from != 0 || opt.output_stream)
    return NOERR;
  x.u.local = html_local_name(*x.u.local);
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

xfer_status receive_body(exchange& x) {
  http_result& hs = x.hs;
  reset_timer();
  hs.transfer_result = get_contents(
      x.sock.get(), x.out, &hs.received, hs.resume_from, hs.expected == -1 ? 0 : hs.expected, &x.rb,
      opt.outputdocument ? *opt.outputdocument : x.u.local.value_or(""));
  hs.elapsed_ms = elapsed_time();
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

// One connection and one request. Each step ends the pass with its status or, with NOERR,
// hands over to the next; a 401 with a challenge starts a second pass from within.
xfer_status one_pass(exchange& x) {
  xfer_status st = start_pass(x);
  if (st == NOERR) st = prepare_request(x);      // method, target, credentials, lines
  if (st == NOERR) st = connect_to_server(x);    // HOSTFAIL, SOCKFAIL, CONNREFUSED, CONNFAIL
  if (st == NOERR) st = open_tunnel(x);          // PROXYFAIL, SENDFAIL, CONNFAIL
  if (st == NOERR) st = start_tls(x);            // TLSFAIL, CONNFAIL
  if (st == NOERR) st = send_request(x);         // SENDFAIL
  if (st == NOERR) st = read_response_head(x);   // HDREOF, HDRREADFAIL
  if (st == NOERR) st = answer_challenge(x);     // AUTHREFUSED, or the second pass
  if (st == NOERR) st = classify_response(x);    // DOC_RETRIEVED, DOC_HTML
  if (st == NOERR) st = check_range(x);          // RANGEMISMATCH
  if (st == NOERR) st = follow_redirection(x);   // NEWLOC
  if (st == NOERR) st = report_length(x);        // "Length: ..."
  if (st == NOERR) st = skip_body(x);            // XFERDONE without a body
  if (st == NOERR) st = name_html_document(x);   // ".html" added with local links
  if (st == NOERR) st = open_output(x);          // FILEOPENFAIL
  if (st == NOERR) st = write_saved_headers(x);  // FILEWRITEFAIL
  if (st == NOERR) st = receive_body(x);         // XFERDONE or FILEWRITEFAIL
  return st;
}

}  // namespace

xfer_status gethttp(url_record& u, http_result& hs, int* dt) {
  exchange x(u, hs, *dt);
  xfer_status st = one_pass(x);
  close_sock(x);  // whatever ended the exchange, its connection ends here
  return st;
}
