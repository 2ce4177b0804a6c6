#include "net/h2_connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/options.h"
#include "base/text.h"
#include "log/log.h"
#include "net/connect.h"

namespace {

// The flow-control window of a stream: the most unread bytes a stream holds. The connection's
// window lets every stream of a full pool have its whole window in flight.
constexpr int32_t kStreamWindow = 1024 * 1024;
// Bytes of frames made ready for the socket before they are written.
constexpr size_t kOutLimit = 64 * 1024;
// How long the end of a connection waits for its GOAWAY to go out.
constexpr int kStopWaitMs = 2000;

bool hop_by_hop_p(std::string_view name) {
  static constexpr std::string_view kDropped[] = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host"};
  return std::find(std::begin(kDropped), std::end(kDropped), name) != std::end(kDropped);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Waits on `cv` until `ready()`, at most opt.timeout seconds (0: no limit) and never past the
// try's deadline: false with errno ETIMEDOUT or ETIME when the time ran out first.
template <class Ready>
bool timed_wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  std::optional<clock::time_point> idle_end, try_end;
  if (opt.timeout > 0) idle_end = now + std::chrono::seconds(opt.timeout);
  if (long long left = deadline_left_ms(); left >= 0)
    try_end = now + std::chrono::milliseconds(left);
  while (!ready()) {
    if (!idle_end && !try_end) {
      cv.wait(lock);
      continue;
    }
    bool by_deadline = try_end && (!idle_end || *try_end <= *idle_end);
    auto end = by_deadline ? *try_end : *idle_end;
    if (cv.wait_until(lock, end) == std::cv_status::timeout && !ready()) {
      errno = by_deadline ? ETIME : ETIMEDOUT;
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<h2_header> h2_request_headers(std::string_view request) {
  std::vector<h2_header> result;
  size_t end = request.find("\r\n");
  if (end == std::string_view::npos) return result;
  std::string_view line = request.substr(0, end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return result;
  std::string authority;
  std::vector<h2_header> rest;
  for (size_t pos = end + 2; pos < request.size();) {
    size_t next = request.find("\r\n", pos);
    if (next == std::string_view::npos) next = request.size();
    std::string_view header = request.substr(pos, next - pos);
    pos = next + 2;
    if (header.empty()) break;
    size_t colon = header.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name = ascii_lower(std::string(trim(header.substr(0, colon))));
    std::string value(trim(header.substr(colon + 1)));
    if (name == "host") authority = value;
    if (hop_by_hop_p(name)) continue;
    rest.emplace_back(std::move(name), std::move(value));
  }
  result.emplace_back(":method", std::string(line.substr(0, sp1)));
  result.emplace_back(":scheme", "https");
  result.emplace_back(":authority", authority);
  result.emplace_back(":path", std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)));
  for (h2_header& h : rest) result.push_back(std::move(h));
  return result;
}

std::string_view http_reason_phrase(int code) {
  struct phrase {
    int code;
    std::string_view text;
  };
  static constexpr phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  };
  for (const phrase& p : kPhrases)
    if (p.code == code) return p.text;
  return {};
}

std::string h2_render_head(int status, const std::vector<h2_header>& headers) {
  std::string head = "HTTP/2 " + std::to_string(status);
  std::string_view reason = http_reason_phrase(status);
  if (!reason.empty()) {
    head += ' ';
    head += reason;
  }
  head += "\r\n";
  for (const h2_header& h : headers) head += h.first + ": " + h.second + "\r\n";
  head += "\r\n";
  return head;
}

// One stream: what its transfer reads, and where the stream stands. Guarded by its link's mutex.
struct h2_stream_state {
  int32_t id = -1;
  int status = -1;
  std::vector<h2_header> headers;
  size_t head_bytes = 0;  // header bytes received, counted against H2_MAX_HEAD_BYTES
  std::string head;       // the response head in HTTP/1 form, once it is whole
  size_t head_pos = 0;    // how much of it was read
  bool head_ready = false;
  std::string body;  // body bytes received; those before body_pos were read
  size_t body_pos = 0;
  bool sent = false;      // the request's HEADERS went out
  bool ended = false;     // END_STREAM came: the body is whole
  bool closed = false;    // the session closed the stream
  bool refused = false;   // the server did not process the request
  bool detached = false;  // its transfer is gone: what arrives is dropped
  int fail = 0;           // errno of a failure, 0 while none
};

// A connection's state, shared by its I/O thread, its streams and their transfers; `mu` guards
// all of it, including every call into the session.
struct h2_link {
  struct session_free {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
  };
  std::mutex mu;
  std::condition_variable cv;  // a stream moved on, or the connection ended
  std::unique_ptr<nghttp2_session, session_free> session;
  std::string where;  // "host:port" for the debug log
  unique_fd sock;
  tls_session tls;
  unique_fd wake_read, wake_write;  // wakes the I/O thread for new frames to send
  std::string out;                  // frames to write
  bool want_write = false;          // TLS waits for the socket to take more
  std::map<int32_t, std::shared_ptr<h2_stream_state>> streams;
  bool dead = false;
  int dead_errno = 0;
  bool going_away = false;      // a GOAWAY came: no new streams
  bool greeted = false;         // the server's first SETTINGS came: its limits are known
  bool broke_protocol = false;  // the session ended the connection for the server's fault
  bool stopping = false;

  void wake() const {
    char c = 1;
    (void)!::write(wake_write.get(), &c, 1);  // a full pipe is awake already
  }
  h2_stream_state* state_of(int32_t id) const {
    return static_cast<h2_stream_state*>(nghttp2_session_get_stream_user_data(session.get(), id));
  }
  // The connection failed or ended: every stream still open fails with `err`; a request that
  // never went out may go again elsewhere.
  void fail_all(int err, const char* why) {
    if (!dead && why) debug_logprintf("HTTP/2 connection to %s ended: %s.\n", where.c_str(), why);
    if (!dead) dead_errno = err;
    dead = true;
    for (auto& [id, st] : streams) {
      st->closed = true;
      if (!st->sent) st->refused = true;
      if (!st->ended && !st->fail) st->fail = err;
    }
    streams.clear();
    cv.notify_all();
  }
};

h2_connection::h2_connection(const connection_key& key) : key_(key) {}

namespace {

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* link = static_cast<h2_link*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  h2_stream_state* st = link->state_of(frame->hd.stream_id);
  if (!st) return 0;
  // Counted before anything is kept, as the head will be written ("name: value" and CR LF): a
  // server cannot make it take more than the bound.
  st->head_bytes += namelen + valuelen + 4;
  if (st->head_bytes > H2_MAX_HEAD_BYTES) {
    if (!st->fail) {
      debug_logprintf("The response head on stream %d is larger than %zu bytes; resetting it.\n",
                      st->id, H2_MAX_HEAD_BYTES);
      st->fail = EMSGSIZE;
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  if (st->head_ready) return 0;  // trailers
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    st->status = v.size() == 3 && std::all_of(v.begin(), v.end(),
                                              [](char c) { return c >= '0' && c <= '9'; })
                     ? std::stoi(std::string(v))
                     : -1;
  } else if (!n.empty() && n[0] != ':') {
    st->headers.emplace_back(n, v);
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* link = static_cast<h2_link*>(user);
  h2_stream_state* st = frame->hd.stream_id ? link->state_of(frame->hd.stream_id) : nullptr;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (!st) break;
      if (!st->head_ready && st->status >= 0 && !st->fail) {
        if (st->status < 200) {  // an interim response: the final one follows
          st->headers.clear();
          st->status = -1;
        } else {
          st->head = h2_render_head(st->status, st->headers);
          st->headers.clear();
          st->head_ready = true;
        }
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->ended = st->head_ready;
      break;
    case NGHTTP2_DATA:
      if (st && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) st->ended = true;
      break;
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) link->greeted = true;
      break;
    case NGHTTP2_GOAWAY:
      debug_logprintf("HTTP/2 connection to %s: GOAWAY (%s), last stream %d.\n",
                      link->where.c_str(), nghttp2_http2_strerror(frame->goaway.error_code),
                      frame->goaway.last_stream_id);
      link->going_away = true;
      break;
    default:
      break;
  }
  return 0;
}

int on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                  void* user) {
  auto* link = static_cast<h2_link*>(user);
  h2_stream_state* st = link->state_of(id);
  if (!st || st->detached || !st->head_ready) {
    (void)nghttp2_session_consume(session, id, len);  // nobody reads it: the window reopens
    return 0;
  }
  st->body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* link = static_cast<h2_link*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS)
    if (h2_stream_state* st = link->state_of(frame->hd.stream_id)) st->sent = true;
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    debug_logprintf("HTTP/2 connection to %s: sent GOAWAY (%s).\n", link->where.c_str(),
                    nghttp2_http2_strerror(frame->goaway.error_code));
    link->broke_protocol = true;
  }
  return 0;
}

int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
  auto* link = static_cast<h2_link*>(user);
  auto it = link->streams.find(id);
  if (it == link->streams.end()) return 0;
  h2_stream_state& st = *it->second;
  st.closed = true;
  if (!st.ended) {
    if (error_code == NGHTTP2_REFUSED_STREAM && !st.head_ready) st.refused = true;
    if (!st.fail) st.fail = ECONNRESET;
    if (!st.detached)
      debug_logprintf("HTTP/2 stream %d to %s closed before its end (%s).\n", id,
                      link->where.c_str(), nghttp2_http2_strerror(error_code));
  }
  link->streams.erase(it);
  return 0;
}

// Frames the session has ready go out, as far as the socket takes them.
void pump_out(h2_link& l) {
  SSL* ssl = l.tls.ssl.get();
  for (;;) {
    while (l.out.size() < kOutLimit) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(l.session.get(), &data);
      if (n < 0) return l.fail_all(EPROTO, nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) break;
      l.out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    l.want_write = false;
    if (l.out.empty()) return;
    while (!l.out.empty()) {
      errno = 0;
      int ret =
          SSL_write(ssl, l.out.data(), static_cast<int>(std::min<size_t>(l.out.size(), 1 << 20)));
      if (ret > 0) {
        l.out.erase(0, static_cast<size_t>(ret));
        continue;
      }
      int err = SSL_get_error(ssl, ret);
      if (err == SSL_ERROR_WANT_WRITE) {
        l.want_write = true;
        return;
      }
      if (err == SSL_ERROR_WANT_READ) return;
      if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
      int why = errno ? errno : ECONNRESET;
      return l.fail_all(why, std::strerror(why));
    }
  }
}

// What the socket holds goes into the session. The TLS session is this thread's alone, so
// records are read and decrypted with the lock released: the transfers meanwhile take the
// bytes delivered so far, and are woken after each read, not only once the socket is drained.
void pump_in(h2_link& l, std::vector<uint8_t>& buf, std::unique_lock<std::mutex>& lock) {
  SSL* ssl = l.tls.ssl.get();
  size_t since_wake = 0;
  for (;;) {
    lock.unlock();
    errno = 0;
    int ret = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    int saved = errno;
    lock.lock();
    errno = saved;
    if (ret > 0) {
      ssize_t used =
          nghttp2_session_mem_recv(l.session.get(), buf.data(), static_cast<size_t>(ret));
      if (used < 0) {
        l.fail_all(EPROTO, nghttp2_strerror(static_cast<int>(used)));
        // The session queued a GOAWAY that says why: it goes out if the socket takes it.
        return pump_out(l);
      }
      // The transfers are woken for every 128 KiB that arrive while the socket keeps
      // delivering (and at the latest when it is drained), not for every record.
      since_wake += static_cast<size_t>(ret);
      if (since_wake >= 128 * 1024) {
        since_wake = 0;
        l.cv.notify_all();
      }
      continue;
    }
    int err = SSL_get_error(ssl, ret);
    if (err == SSL_ERROR_WANT_READ) return;
    if (err == SSL_ERROR_WANT_WRITE) {
      l.want_write = true;
      return;
    }
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0))
      return l.fail_all(ECONNRESET, "closed by the server");
    int why = err == SSL_ERROR_SYSCALL ? errno : EPROTO;
    return l.fail_all(why, std::strerror(why));
  }
}

// The I/O thread of a connection: moves frames between the socket and the session until the
// connection fails, the server ends it, or the program does.
void run_link(const std::shared_ptr<h2_link>& link) {
  h2_link& l = *link;
  std::vector<uint8_t> buf(64 * 1024);
  std::unique_lock<std::mutex> lock(l.mu);
  for (;;) {
    if (!l.dead) pump_out(l);
    if (l.dead) break;
    if (l.stopping && l.out.empty()) break;
    nghttp2_session* s = l.session.get();
    if (!nghttp2_session_want_read(s) && !nghttp2_session_want_write(s) && l.out.empty()) {
      if (l.broke_protocol)
        l.fail_all(EPROTO, "the server broke the protocol");
      else
        l.fail_all(ECONNRESET, "the session is over");
      break;
    }
    pollfd p[2] = {{l.sock.get(), POLLIN, 0}, {l.wake_read.get(), POLLIN, 0}};
    if (l.want_write || !l.out.empty()) p[0].events |= POLLOUT;
    const int wait_ms = l.stopping ? kStopWaitMs : -1;
    // Once for all the frames moved since the last wait: the transfers look at what changed.
    l.cv.notify_all();
    lock.unlock();
    int ready = ::poll(p, 2, wait_ms);
    int saved = errno;
    lock.lock();
    if (ready < 0 && saved == EINTR) {
      log_handle_signals();  // a hang-up or user signal that asks for the log to move
      continue;
    }
    if (ready < 0) {
      l.fail_all(saved, std::strerror(saved));
      break;
    }
    if (ready == 0 && l.stopping) break;
    if (p[1].revents) {
      char drain[64];
      while (::read(l.wake_read.get(), drain, sizeof drain) > 0) {
      }
    }
    if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) pump_in(l, buf, lock);
  }
  l.fail_all(ECONNRESET, nullptr);
  tls_close(l.tls);
  debug_logprintf("Closing fd %d\n", l.sock.get());
  l.sock.reset();
}

}  // namespace

std::shared_ptr<h2_connection> h2_connection::start(const connection_key& key, unique_fd sock,
                                                    tls_session tls, std::string& why) {
  auto conn = std::make_shared<h2_connection>(key);
  auto link = std::make_shared<h2_link>();
  link->where = describe_connection(key);
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  link->wake_read.reset(fds[0]);
  link->wake_write.reset(fds[1]);

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(cbs);
    why = "cannot set up HTTP/2";
    return nullptr;
  }
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  // Windows reopen only as transfers read: a stream never holds more than its window.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session* session = nullptr;
  int rv = nghttp2_session_client_new2(&session, cbs, link.get(), option);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(option);
  if (rv != 0) {
    why = nghttp2_strerror(rv);
    return nullptr;
  }
  link->session.reset(session);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(H2_MAX_HEAD_BYTES)},
  };
  rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  const int streams = std::max(1, opt.connections);
  if (rv == 0)
    rv = nghttp2_session_set_local_window_size(
        session, NGHTTP2_FLAG_NONE, 0,
        static_cast<int32_t>(std::min<long long>(1LL * kStreamWindow * streams, 0x7fffffff)));
  if (rv != 0) {
    why = nghttp2_strerror(rv);
    return nullptr;
  }
  SSL_set_mode(tls.ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Small frames (a request, a WINDOW_UPDATE) go out at once: the frames ready are written
  // together anyway, and a request held back until the previous segment is acknowledged costs
  // a round trip on every document.
  int on = 1;
  (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  link->sock = std::move(sock);
  link->tls.ssl = std::move(tls.ssl);
  link->tls.fd = tls.fd;
  conn->link_ = link;
  conn->thread_ = std::thread(run_link, link);
  // No request goes out before the server's SETTINGS say how many streams it takes at once.
  std::unique_lock<std::mutex> lock(link->mu);
  if (!timed_wait(link->cv, lock, [&] { return link->greeted || link->dead; })) {
    why = std::strerror(errno == ETIME ? ETIMEDOUT : errno);
    return nullptr;
  }
  if (link->dead) {
    why = "the server does not speak HTTP/2 (" + std::string(std::strerror(link->dead_errno)) + ")";
    return nullptr;
  }
  return conn;
}

h2_connection::~h2_connection() {
  if (!link_) return;
  {
    std::lock_guard<std::mutex> lock(link_->mu);
    if (!link_->dead)
      (void)nghttp2_session_terminate_session(link_->session.get(), NGHTTP2_NO_ERROR);
    link_->stopping = true;
    link_->wake();
  }
  if (thread_.joinable()) thread_.join();
}

void h2_connection::abandon() {
  if (thread_.joinable()) thread_.detach();
}

bool h2_connection::usable() const {
  std::lock_guard<std::mutex> lock(link_->mu);
  return !link_->dead && !link_->going_away && !link_->stopping;
}

void h2_connection::retire() {
  std::lock_guard<std::mutex> lock(link_->mu);
  link_->going_away = true;
}

std::unique_ptr<h2_stream> h2_connection::submit(std::string_view request) {
  std::vector<h2_header> headers = h2_request_headers(request);
  if (headers.empty()) return nullptr;
  std::vector<nghttp2_nv> nv;
  nv.reserve(headers.size());
  for (h2_header& h : headers)
    nv.push_back({reinterpret_cast<uint8_t*>(h.first.data()),
                  reinterpret_cast<uint8_t*>(h.second.data()), h.first.size(), h.second.size(),
                  NGHTTP2_NV_FLAG_NONE});
  auto st = std::make_shared<h2_stream_state>();
  std::lock_guard<std::mutex> lock(link_->mu);
  if (link_->dead || link_->going_away || link_->stopping) return nullptr;
  int32_t id = nghttp2_submit_request(link_->session.get(), nullptr, nv.data(), nv.size(), nullptr,
                                      st.get());
  if (id < 0) {
    debug_logprintf("HTTP/2 connection to %s takes no request: %s.\n", link_->where.c_str(),
                    nghttp2_strerror(id));
    link_->going_away = true;
    return nullptr;
  }
  st->id = id;
  link_->streams[id] = st;
  debug_logprintf("HTTP/2 stream %d to %s.\n", id, link_->where.c_str());
  link_->wake();
  return std::make_unique<h2_stream>(shared_from_this(), st);
}

h2_stream::h2_stream(std::shared_ptr<h2_connection> conn, std::shared_ptr<h2_stream_state> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

h2_stream::~h2_stream() {
  h2_link& l = *conn_->link_;
  std::lock_guard<std::mutex> lock(l.mu);
  h2_stream_state& st = *state_;
  st.detached = true;
  if (!l.dead) {
    if (!st.closed)
      (void)nghttp2_submit_rst_stream(l.session.get(), NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    // What was received and not read goes back to the connection's window.
    size_t unread = st.body.size() - st.body_pos;
    if (unread) (void)nghttp2_session_consume(l.session.get(), st.id, unread);
    l.wake();
  }
  st.body.clear();
  st.body_pos = 0;
}

bool h2_stream::refused() const {
  std::lock_guard<std::mutex> lock(conn_->link_->mu);
  return state_->refused;
}

int h2_stream::read(char* buf, int len) {
  log_handle_signals();  // a signal that came just before the wait, as for a socket
  if (deadline_left_ms() == 0) {
    errno = ETIME;
    return -1;
  }
  h2_link& l = *conn_->link_;
  h2_stream_state& st = *state_;
  std::unique_lock<std::mutex> lock(l.mu);
  auto ready = [&] {
    return st.head_pos < st.head.size() || st.body_pos < st.body.size() || st.ended || st.fail;
  };
  if (!timed_wait(l.cv, lock, ready)) return -1;
  const auto want = static_cast<size_t>(std::max(len, 0));
  if (st.head_pos < st.head.size()) {
    size_t n = std::min(want, st.head.size() - st.head_pos);
    std::memcpy(buf, st.head.data() + st.head_pos, n);
    st.head_pos += n;
    return static_cast<int>(n);
  }
  if (st.body_pos < st.body.size()) {
    size_t n = std::min(want, st.body.size() - st.body_pos);
    std::memcpy(buf, st.body.data() + st.body_pos, n);
    st.body_pos += n;
    if (st.body_pos == st.body.size()) {
      st.body.clear();
      st.body_pos = 0;
    } else if (st.body_pos > st.body.size() / 2) {
      st.body.erase(0, st.body_pos);
      st.body_pos = 0;
    }
    if (!l.dead) {
      (void)nghttp2_session_consume(l.session.get(), st.id, n);
      if (nghttp2_session_want_write(l.session.get())) l.wake();  // a WINDOW_UPDATE is due
    }
    return static_cast<int>(n);
  }
  if (st.ended) return 0;
  errno = st.fail;
  return -1;
}

// The registry: each server's connection, or the outcome of its negotiation.
namespace {

struct h2_entry {
  connection_key key;
  std::shared_ptr<h2_connection> conn;
  bool negotiating = false;
  bool http1 = false;  // the server chose HTTP/1
};

// The entries, and at an exit that skipped h2_close_connections, the connections' threads left
// running rather than joined while other state of the program is destroyed.
struct h2_entries : std::vector<h2_entry> {
  h2_entries() = default;
  h2_entries(const h2_entries&) = delete;
  h2_entries& operator=(const h2_entries&) = delete;
  ~h2_entries() {
    for (h2_entry& e : *this)
      if (e.conn) e.conn->abandon();
  }
};

std::mutex registry_mutex;
std::condition_variable registry_settled;
h2_entries registry;

h2_entry* find_entry(const connection_key& key) {
  for (h2_entry& e : registry)
    if (same_connection_p(e.key, key)) return &e;
  return nullptr;
}

}  // namespace

h2_route h2_claim(const connection_key& key, std::shared_ptr<h2_connection>& conn) {
  std::shared_ptr<h2_connection> retired;  // ended outside the lock: that joins its thread
  std::unique_lock<std::mutex> lock(registry_mutex);
  h2_entry* e = find_entry(key);
  if (e && e->negotiating) {
    auto settled = [&] {
      h2_entry* now = find_entry(key);
      return !now || !now->negotiating;
    };
    if (!timed_wait(registry_settled, lock, settled)) return h2_route::http1;
    e = find_entry(key);
  }
  if (!e) {
    registry.push_back(h2_entry{key, nullptr, true, false});
    return h2_route::negotiate;
  }
  if (e->conn && e->conn->usable()) {
    conn = e->conn;
    return h2_route::use;
  }
  if (e->http1) return h2_route::http1;
  retired = std::move(e->conn);
  e->negotiating = true;
  lock.unlock();
  return h2_route::negotiate;
}

void h2_settle(const connection_key& key, std::shared_ptr<h2_connection> conn, bool http1) {
  std::shared_ptr<h2_connection> retired;
  std::lock_guard<std::mutex> lock(registry_mutex);
  h2_entry* e = find_entry(key);
  if (!e) {
    registry.push_back(h2_entry{key, nullptr, false, false});
    e = &registry.back();
  }
  e->negotiating = false;
  if (conn) {
    retired = std::move(e->conn);
    e->conn = std::move(conn);
    e->http1 = false;
  } else if (http1) {
    e->http1 = true;
  }
  if (!e->conn && !e->http1) registry.erase(registry.begin() + (e - registry.data()));
  registry_settled.notify_all();
}

void h2_close_connections() {
  std::vector<h2_entry> ended;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    ended.swap(static_cast<std::vector<h2_entry>&>(registry));
  }
  ended.clear();  // each connection sends GOAWAY and its thread ends
}
