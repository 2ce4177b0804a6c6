#include "net/tls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/options.h"
#include "net/connect.h"

namespace {

struct ctx_free {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// One context for the run: the settings it is made from do not change after startup.
std::unique_ptr<SSL_CTX, ctx_free> context;

// True when `dir` holds certificates under their subject hashes ("5ad8a5d6.0"), as
// `openssl rehash` (and Debian's update-ca-certificates) leaves them.
bool hashed_directory_p(const char* dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir), ::closedir);
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    const char* n = e->d_name;
    size_t len = std::strlen(n);
    if (len >= 10 && std::strspn(n, "0123456789abcdef") == 8 && n[8] == '.' &&
        std::strspn(n + 9, "0123456789") == len - 9)
      return true;
  }
  return false;
}

// The system's trust store. Its directory is searched by subject hash, so that only the few
// certificates a chain needs are read, when it needs them; the bundle file holds the same
// certificates and would be parsed whole on every run (about 140 of them, close to a MiB of
// memory). A bundle named by SSL_CERT_FILE is still read. Without a hashed directory,
// OpenSSL's own defaults.
const char* load_system_trust(SSL_CTX* c) {
  const char* env_dir = std::getenv(X509_get_default_cert_dir_env());
  const char* dir = env_dir && *env_dir ? env_dir : X509_get_default_cert_dir();
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (file && !*file) file = nullptr;
  if (std::strchr(dir, ':') == nullptr && hashed_directory_p(dir)) {
    if (SSL_CTX_load_verify_locations(c, file, dir) == 1) return nullptr;
    ERR_clear_error();
  }
  return SSL_CTX_set_default_verify_paths(c) == 1 ? nullptr : "cannot load the system CA store";
}

const char* load_trust(SSL_CTX* c) {
  const char* file = opt.cacertificate ? opt.cacertificate->c_str() : nullptr;
  const char* dir = opt.cadirectory ? opt.cadirectory->c_str() : nullptr;
  if (!file && !dir) return load_system_trust(c);
  if (SSL_CTX_load_verify_locations(c, file, dir) != 1) return "cannot load the CA certificates";
  return nullptr;
}

std::mutex context_mutex;  // the first TLS transfers of a run may start at once

SSL_CTX* get_context(std::string& why) {
  std::lock_guard<std::mutex> lock(context_mutex);
  if (context) return context.get();
  std::unique_ptr<SSL_CTX, ctx_free> c(SSL_CTX_new(TLS_client_method()));
  if (!c) {
    why = "cannot set up TLS";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  // A peer that ends the stream without close_notify ends the body as a closed connection
  // does: a body shorter than its Content-Length is then an incomplete try all the same.
  SSL_CTX_set_options(c.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(c.get(), SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
  // Read ahead: several records per system call instead of a header and a body for each. Each
  // fill of the buffer takes two reads (the last record that straddles its end is completed by
  // a short one), so 128 KiB halves the reads of 64 KiB; 256 KiB saved more calls but cost more
  // CPU time, its blocks no longer staying in the processor's cache (bench/README.md).
  SSL_CTX_set_read_ahead(c.get(), 1);
  SSL_CTX_set_default_read_buffer_len(c.get(), 128 * 1024);
  if (opt.checkcertificate) {
    if (const char* failed = load_trust(c.get())) {
      why = failed;
      return nullptr;
    }
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
  }
  context = std::move(c);
  return context.get();
}

bool ip_address_p(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Waits for what the last call asked for; 0 to call again, -1 (errno set) to give up.
int wait_for(tls_session& s, int ret, bool* closed = nullptr) {
  int err = SSL_get_error(s.ssl.get(), ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return wait_ready(s.fd, 0);
    case SSL_ERROR_WANT_WRITE:
      return wait_ready(s.fd, 1);
    case SSL_ERROR_ZERO_RETURN:
      if (closed) *closed = true;
      return -1;
    case SSL_ERROR_SYSCALL:
      if (errno == EINTR) return 0;
      if (errno == 0) errno = ECONNRESET;
      return -1;
    default:
      errno = EPROTO;
      return -1;
  }
}

// The handshake faults a user meets most, in words that say what to look at; nullptr for the
// others, which keep OpenSSL's own text.
const char* plain_reason(unsigned long e) {
  if (ERR_GET_LIB(e) != ERR_LIB_SSL) return nullptr;
  switch (ERR_GET_REASON(e)) {
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:  // the server's answer to our versions
    case SSL_R_UNSUPPORTED_PROTOCOL:          // the server chose a version below ours
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
      return "no TLS version in common (TLS 1.2 or newer is required)";
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      return "the server refused the handshake (no cipher or other parameter in common)";
    default:
      return nullptr;
  }
}

std::string failure_reason(SSL* ssl, int saved_errno) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
  unsigned long e = ERR_peek_last_error();
  if (const char* plain = plain_reason(e)) return plain;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason) return reason;
  }
  return std::strerror(saved_errno != 0 ? saved_errno : EPROTO);
}

}  // namespace

void tls_session::ssl_free::operator()(ssl_st* ssl) const { SSL_free(ssl); }

xfer_status tls_connect(tls_session& s, int fd, const std::string& host, std::string& why,
                        const std::vector<std::string>& protocols) {
  SSL_CTX* c = get_context(why);
  if (!c) return TLSFAIL;
  ERR_clear_error();
  s.ssl.reset(SSL_new(c));
  s.fd = fd;
  SSL* ssl = s.ssl.get();
  if (!ssl || SSL_set_fd(ssl, fd) != 1) {
    why = "cannot set up TLS";
    return TLSFAIL;
  }
  if (ip_address_p(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  if (!protocols.empty()) {
    std::string wire;  // each name after its length
    for (const std::string& p : protocols) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      why = "cannot set up TLS";
      return TLSFAIL;
    }
  }
  // Non-blocking, so that every wait of the handshake and of the reads is bounded by -T.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    why = std::strerror(errno);
    return CONNFAIL;
  }
  for (;;) {
    errno = 0;
    int ret = SSL_connect(ssl);
    if (ret == 1) return NOERR;
    int err = SSL_get_error(ssl, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
        (err == SSL_ERROR_SYSCALL && errno == EINTR)) {
      if (wait_for(s, ret) == 0) continue;
      why = std::strerror(errno);
      return CONNFAIL;
    }
    int saved = errno;
    why = failure_reason(ssl, saved);
    bool transient = err == SSL_ERROR_SYSCALL && SSL_get_verify_result(ssl) == X509_V_OK &&
                     ERR_peek_last_error() == 0;
    return transient ? CONNFAIL : TLSFAIL;
  }
}

std::string tls_protocol(const tls_session& s) {
  const unsigned char* name = nullptr;
  unsigned len = 0;
  if (s.ssl) SSL_get0_alpn_selected(s.ssl.get(), &name, &len);
  return name ? std::string(reinterpret_cast<const char*>(name), len) : std::string();
}

int tls_read(tls_session& s, char* buf, int len) {
  for (;;) {
    errno = 0;
    int ret = SSL_read(s.ssl.get(), buf, len);
    if (ret > 0) {
      // A record holds at most 16 KiB: take the records already received as well, so that
      // the caller handles a full buffer rather than one record at a time.
      int got = ret;
      while (got < len && SSL_has_pending(s.ssl.get()) == 1) {
        ret = SSL_read(s.ssl.get(), buf + got, len - got);
        if (ret <= 0) break;
        got += ret;
      }
      return got;
    }
    bool closed = false;
    if (wait_for(s, ret, &closed) == 0) continue;
    return closed ? 0 : -1;
  }
}

int tls_write(tls_session& s, const char* buf, int len) {
  int result = 0;
  while (len > 0) {
    errno = 0;
    int ret = SSL_write(s.ssl.get(), buf, len);
    if (ret > 0) {
      result = ret;
      buf += ret;
      len -= ret;
      continue;
    }
    if (wait_for(s, ret) != 0) return -1;
  }
  return result;
}

int tls_idle_state(tls_session& s) {
  SSL* ssl = s.ssl.get();
  if (SSL_has_pending(ssl) != 1) {
    pollfd p{s.fd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 0);
    } while (ready == -1 && errno == EINTR);
    if (ready == 0) return 1;
  }
  // Something arrived. The socket does not block (tls_connect), so the peek only processes
  // what is there: records without data leave it wanting more.
  for (;;) {
    ERR_clear_error();
    errno = 0;
    char c;
    int ret = SSL_peek(ssl, &c, 1);
    if (ret > 0) return -1;
    int err = SSL_get_error(ssl, ret);
    if (err == SSL_ERROR_WANT_READ) return SSL_has_pending(ssl) == 1 ? -1 : 1;
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    return 0;
  }
}

void tls_close(tls_session& s) {
  if (s.ssl) (void)SSL_shutdown(s.ssl.get());  // one try: the peer need not answer
  s.ssl.reset();
  s.fd = -1;
}
