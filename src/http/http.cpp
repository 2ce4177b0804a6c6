#include "http/http.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/local_file.h"
#include "base/options.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/version.h"
#include "http/auth.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/headers.h"
#include "net/host.h"
#include "net/rbuf.h"
#include "support/fs.h"
#include "support/netrc.h"
#include "support/platform.h"
#include "transfer/progress.h"
#include "transfer/retry.h"
#include "url/local_names.h"
#include "url/rules.h"

namespace {

// 1 until the first HTTP try of the run has started; later tries wait opt.wait first.
int first_retrieval = 1;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// URL text bound for the request line, Host or Referer: control bytes (and, in the request
// target, blanks) are percent-encoded so that no URL can end a line or add one.
std::string encode_ctl(std::string_view s, bool space_too) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_ctl(c) || (space_too && c == ' ')) {
      append_percent_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A URL text without its "user[:password]@" part.
std::string without_userinfo(std::string_view url) {
  size_t at = skip_url(url);
  at += skip_proto(url.substr(at));
  size_t len = skip_uname(url.substr(at));
  std::string out(url.substr(0, at));
  out += url.substr(at + len);
  return out;
}

// True when `lines` (each ended by CR LF) holds a CR or LF anywhere but at a line end.
bool bad_header_lines(std::string_view lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    char c = lines[i];
    if (c == '\r' && i + 1 < lines.size() && lines[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') return true;
  }
  return !lines.empty() && !(lines.size() >= 2 && lines.substr(lines.size() - 2) == "\r\n");
}

// The debug copy of a request: credentials after the scheme word of the (Proxy-)Authorization
// lines, and any password in the request target, become 'x' characters.
std::string masked_request(std::string request) {
  size_t eol = request.find("\r\n");
  if (eol != std::string::npos) {
    std::string first = request.substr(0, eol);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.rfind(' ');
    if (sp1 != std::string::npos && sp2 > sp1) {
      std::string target = mask_url_text(first.substr(sp1 + 1, sp2 - sp1 - 1));
      request.replace(0, eol, first.substr(0, sp1 + 1) + target + first.substr(sp2));
    }
  }
  for (const char* name : {"\r\nAuthorization: ", "\r\nProxy-Authorization: "}) {
    size_t p = request.find(name);
    if (p == std::string::npos) continue;
    size_t start = request.find(' ', p + std::strlen(name));  // after the scheme word
    size_t end = request.find("\r\n", p + 2);
    if (start == std::string::npos || start > end) continue;
    for (size_t i = start + 1; i < end; ++i) request[i] = 'x';
  }
  return request;
}

void close_sock(unique_fd& sock) {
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

}  // namespace

int parse_http_status_line(std::string_view line, std::string_view* reason) {
  *reason = {};
  if (line.substr(0, 5) != "HTTP/") return -1;
  size_t i = 5;
  auto digit = [&](size_t k) { return k < line.size() && line[k] >= '0' && line[k] <= '9'; };
  long major = 0;
  if (!digit(i)) return -1;
  while (digit(i)) {
    if (major < 100000) major = major * 10 + (line[i] - '0');
    ++i;
  }
  if (i >= line.size() || line[i] != '.') return -1;
  ++i;
  if (!digit(i)) return -1;
  while (digit(i)) ++i;
  if (i >= line.size() || line[i] != ' ') return -1;
  ++i;
  if (major <= 0) return -1;
  if (!digit(i) || !digit(i + 1) || !digit(i + 2)) return -1;
  int code = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
  i += 3;
  if (i == line.size()) return code;
  if (line[i] != ' ') return -1;
  *reason = line.substr(i + 1);
  return code;
}

int http_process_type(std::string_view value, std::string* out) {
  size_t semi = value.rfind(';');
  *out = std::string(semi == std::string_view::npos ? value : value.substr(0, semi));
  return 1;
}

int http_process_none(std::string_view value, int* out) {
  *out = value.find("none") != std::string_view::npos ? 1 : 0;
  return 1;
}

int http_process_range(std::string_view value, long long out[3]) {
  if (istarts_with(value, "bytes")) {
    value.remove_prefix(5);
    while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
    if (value.empty()) return 0;
  }
  long long nums[3];
  size_t i = 0;
  const char seps[] = {'-', '/'};
  for (int n = 0; n < 3; ++n) {
    if (n > 0) {
      if (i >= value.size() || value[i] != seps[n - 1]) return 0;
      ++i;
    }
    if (i >= value.size() || value[i] < '0' || value[i] > '9') return 0;
    long long v = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
      if (v > (1LL << 58)) return 0;  // no real document is this large
      v = v * 10 + (value[i] - '0');
      ++i;
    }
    nums[n] = v;
  }
  for (int n = 0; n < 3; ++n) out[n] = nums[n];
  return 1;
}

int check_end(const char* rest) {
  if (!rest) return 0;
  while (*rest && is_space(*rest)) ++rest;
  if (!*rest) return 1;
  if (std::strncmp(rest, "GMT", 3) == 0) return 1;
  if ((*rest == '+' || *rest == '-') && rest[1] >= '0' && rest[1] <= '9') return 1;
  return 0;
}

std::time_t mktime_from_utc(std::tm* t) {
  std::time_t tl = std::mktime(t);
  if (tl == static_cast<std::time_t>(-1)) return -1;
  std::tm g{};
  if (!gmtime_r(&tl, &g)) return -1;
  g.tm_isdst = 0;
  std::time_t tb = std::mktime(&g);
  if (tb == static_cast<std::time_t>(-1)) return -1;
  return tl + (tl - tb);
}

std::time_t http_atotm(const std::string& text) {
  static const char* const formats[] = {
      "%a, %d %b %Y %T",  // RFC 1123
      "%a, %d-%b-%y %T",  // RFC 850
      "%a %b %d %T %Y",   // asctime
  };
  for (const char* f : formats) {
    std::tm t{};
    t.tm_isdst = 0;
    if (check_end(strptime(text.c_str(), f, &t))) {
      t.tm_isdst = 0;
      return mktime_from_utc(&t);
    }
  }
  return -1;
}

namespace {

// Credentials and lines that one request of gethttp needs, worked out once per call.
struct request_parts {
  std::string method;
  std::string target;
  std::string host_line;  // "host:port", encoded
  std::string referer;
  std::string proxy_auth;
  std::optional<std::string> user, passwd;  // for the origin server
};

request_parts build_parts(const url_record& u, const url_record& req, int dt) {
  request_parts p;
  p.method = (dt & DOC_HEAD_REQUEST) ? "HEAD" : "GET";
  if (u.proxied) {
    // The proxy gets the full URL. Credentials for an HTTP origin travel in Authorization,
    // never in the request line; an FTP URL keeps them, as the proxy must log in with them.
    p.target = encode_ctl(req.proto == URLFTP ? req.url : without_userinfo(req.url), true);
  } else {
    p.target = encode_ctl(u.path, true);
  }
  p.host_line = encode_ctl(req.host, true) + ":" + std::to_string(req.port);
  if (req.referer)
    p.referer = "Referer: " + encode_ctl(without_userinfo(*req.referer), false) + "\r\n";
  if (u.proxied) {
    std::optional<std::string> puser, ppass;
    if (opt.proxyuser && opt.proxypasswd) {
      puser = opt.proxyuser;
      ppass = opt.proxypasswd;
    } else {
      puser = u.user;
      ppass = u.passwd;
    }
    if (puser && ppass)
      p.proxy_auth = basic_authentication_encode(*puser, *ppass, "Proxy-Authorization");
  }
  p.user = req.user;
  p.passwd = req.passwd;
  // The netrc account of the origin server (not of a proxy in front of it), so that a
  // proxy's password never goes to the origin.
  search_netrc(req.host, p.user, p.passwd, 0);
  if (!p.user) p.user = opt.httpuser;
  if (!p.passwd) p.passwd = opt.httppasswd;
  return p;
}

// What the header block told us, beyond the fields of http_result.
struct response_headers {
  long long contlen = -1;
  std::optional<std::string> type;
  std::optional<std::string> challenge;
  std::optional<long long> range_start;
};

// Offers one header line to the handlers; the first that accepts it ends the line.
void take_header(const std::string& line, response_headers& rh, http_result& hs, int* dt) {
  if (rh.contlen == -1 && !opt.ignorelength) {
    long long n = 0;
    if (header_process(line, "Content-Length",
                       [&](std::string_view v) { return header_extract_number(v, &n); })) {
      rh.contlen = n;
      return;
    }
  }
  if (!rh.type) {
    std::string t;
    if (header_process(line, "Content-Type",
                       [&](std::string_view v) { return http_process_type(v, &t); })) {
      rh.type = std::move(t);
      return;
    }
  }
  auto take_string = [&](const char* name, std::optional<std::string>& slot) {
    if (slot) return false;
    std::string s;
    if (!header_process(line, name, [&](std::string_view v) { return header_strdup(v, &s); }))
      return false;
    slot = std::move(s);
    return true;
  };
  if (take_string("Location", hs.location)) return;
  if (take_string("Last-Modified", hs.last_modified)) return;
  if (take_string("WWW-Authenticate", rh.challenge)) return;
  if (*dt & DOC_RANGES_OK) {
    int none = 0;
    if (header_process(line, "Accept-Ranges",
                       [&](std::string_view v) { return http_process_none(v, &none); })) {
      if (none) *dt &= ~DOC_RANGES_OK;
      return;
    }
  }
  if (!rh.range_start) {
    long long r[3];
    if (header_process(line, "Content-Range",
                       [&](std::string_view v) { return http_process_range(v, r); }))
      rh.range_start = r[0];
  }
}

}  // namespace

xfer_status gethttp(url_record& u, http_result& hs, int* dt) {
  const url_record& req = u.proxied ? *u.proxied : u;
  std::optional<std::string> challenge;  // kept from the first pass to the second
  bool second_pass = false;

  for (;;) {
    hs.received = 0;
    hs.expected = -1;
    hs.transfer_result = -1;
    hs.location.reset();
    hs.last_modified.reset();
    hs.status_text.reset();
    hs.status_code = -1;

    request_parts p = build_parts(u, req, *dt);
    std::string auth;
    if (second_pass && challenge && p.user && p.passwd) {
      if (auto line = create_authorization_line(*challenge, *p.user, *p.passwd, p.method, req.path))
        auth = *line;
    }

    logprintf(LV_VERBOSE, "Connecting to %s:%hu... ", u.host.c_str(), u.port);
    unique_fd sock;
    switch (make_connection(sock, u.host, u.port)) {
      case NOERR:
        logputs(LV_VERBOSE, "connected!\n");
        break;
      case HOSTFAIL:
        logputs(LV_VERBOSE, "\n");
        logprintf(LV_NOTQUIET, "%s: %s.\n", u.host.c_str(), herrmsg(h_errno));
        return HOSTFAIL;
      case SOCKFAIL:
        logputs(LV_VERBOSE, "\n");
        logprintf(LV_NOTQUIET, "socket: %s\n", std::strerror(errno));
        return SOCKFAIL;
      case CONNREFUSED:
        logputs(LV_VERBOSE, "\n");
        logprintf(LV_NOTQUIET, "Connection to %s:%hu refused.\n", u.host.c_str(), u.port);
        close_sock(sock);
        return CONNREFUSED;
      default:
        logputs(LV_VERBOSE, "\n");
        logprintf(LV_NOTQUIET, "connect: %s\n", std::strerror(errno));
        close_sock(sock);
        return CONNFAIL;
    }

    std::string range;
    if (hs.resume_from) range = "Range: bytes=" + std::to_string(hs.resume_from) + "-\r\n";
    std::string agent = opt.useragent ? *opt.useragent : std::string("Zubo/") + version_string;
    std::string request =
        p.method + " " + p.target + " HTTP/1.0\r\nUser-Agent: " + agent +
        "\r\nHost: " + p.host_line + "\r\nAccept: */*\r\n" + p.referer + auth + p.proxy_auth +
        range + ((*dt & DOC_NO_CACHE) ? "Pragma: no-cache\r\n" : "") + opt.header + "\r\n";
    if (opt.debug)
      debug_logprintf("---request begin---\n%s---request end---\n",
                      masked_request(request).c_str());
    if (iwrite(sock.get(), request.data(), static_cast<int>(request.size())) < 0) {
      logputs(LV_VERBOSE, "Failed writing HTTP request.\n");
      close_sock(sock);
      return SENDFAIL;
    }
    logprintf(LV_VERBOSE, "%s request sent, awaiting response... ", u.proxied ? "Proxy" : "HTTP");

    *dt &= ~DOC_RETRIEVED;
    rbuf rb;
    rbuf_initialize(rb, sock.get());
    response_headers rh;
    // The challenge of the first 401 stays stored for the second pass, so that one there is
    // not read again and any 401 on that pass ends in "Authorization failed."
    rh.challenge = challenge;
    std::string all_headers;
    for (int num = 1;; ++num) {
      std::string line;
      header_result r = header_get(rb, line, num == 1 ? HEADER_NO_CONTINUATION : 0);
      if (r == HEADER_EOF && !line.empty()) {
        logputs(LV_VERBOSE, "\n");
        logputs(LV_NOTQUIET, "End of file while parsing headers.\n");
        close_sock(sock);
        return HDREOF;
      }
      if (r == HEADER_ERROR) {
        logputs(LV_VERBOSE, "\n");
        logprintf(LV_NOTQUIET, "Read error (%s) in headers.\n", std::strerror(errno));
        close_sock(sock);
        return HDRREADFAIL;
      }
      if (opt.saveheaders) all_headers += line + "\n";
      if (opt.serverresponse && num != 1) logprintf(LV_VERBOSE, "\n%d %s", num, line.c_str());
      if (num == 1) {
        std::string_view reason;
        hs.status_code = parse_http_status_line(line, &reason);
        if (hs.status_code < 0) {
          hs.status_text = line.empty() ? "No data received" : "Malformed status line";
          break;
        }
        hs.status_text = reason.empty() ? "(no description)" : std::string(reason);
        if (!opt.debug) logprintf(LV_VERBOSE, "%d %s", hs.status_code, hs.status_text->c_str());
        continue;
      }
      if (line.empty()) break;
      take_header(line, rh, hs, dt);
    }
    logputs(LV_VERBOSE, "\n");

    if (hs.status_code == 401 && rh.challenge) {
      hs.location.reset();
      hs.last_modified.reset();
      hs.status_text.reset();
      close_sock(sock);
      if (second_pass) {
        logputs(LV_NOTQUIET, "Authorization failed.\n");
        return AUTHREFUSED;
      }
      if (!known_authentication_scheme_p(*rh.challenge)) {
        logputs(LV_NOTQUIET, "Unknown authentication scheme.\n");
        return AUTHREFUSED;
      }
      challenge = std::move(rh.challenge);
      second_pass = true;
      continue;
    }

    if (hs.status_code >= 200 && hs.status_code < 300) *dt |= DOC_RETRIEVED;
    if (rh.type && istarts_with(*rh.type, "text/html"))
      *dt |= DOC_HTML;
    else
      *dt &= ~DOC_HTML;

    long long contlen = rh.contlen;
    if (!rh.range_start) {
      hs.resume_from = 0;
    } else if (*rh.range_start != hs.resume_from) {
      close_sock(sock);
      return RANGEMISMATCH;
    } else if (hs.resume_from) {
      if (contlen != -1) contlen += hs.resume_from;
    }
    // Without a length the range start is no longer needed for the "to go" figure.
    if (contlen == -1) rh.range_start.reset();
    hs.expected = contlen;

    int code = hs.status_code;
    if (code == 301 || code == 302 || (code == 300 && hs.location)) {
      logprintf(LV_VERBOSE, "Location: %s%s\n",
                hs.location ? mask_url_text(*hs.location).c_str() : "unspecified",
                hs.location ? " [following]" : "");
      close_sock(sock);
      return NEWLOC;
    }
    if (code == 300) *dt |= DOC_RETRIEVED;

    if (opt.verbose && (*dt & DOC_RETRIEVED) && !opt.serverresponse) {
      logputs(LV_VERBOSE, "Length: ");
      if (contlen != -1) {
        logputs(LV_VERBOSE, legible(contlen).c_str());
        if (rh.range_start)
          logprintf(LV_VERBOSE, " (%s to go)", legible(contlen - hs.resume_from).c_str());
      } else {
        logputs(LV_VERBOSE, opt.ignorelength ? "ignored" : "unspecified");
      }
      if (rh.type)
        logprintf(LV_VERBOSE, " [%s]\n", rh.type->c_str());
      else
        logputs(LV_VERBOSE, "\n");
    }

    if (!(*dt & DOC_RETRIEVED) || (*dt & DOC_HEAD_REQUEST)) {
      hs.received = 0;
      hs.transfer_result = 0;
      close_sock(sock);
      return XFERDONE;
    }

    unique_file own;
    FILE* fp = opt.output_stream;
    if (!fp) {
      const std::string& local = *u.local;
      mkalldirs(local);
      if (opt.backups) rotate_backups(local);
      own = open_local(local, hs.resume_from != 0);
      if (!own) {
        int saved = errno;
        logprintf(LV_NOTQUIET, "%s: %s\n", local.c_str(), std::strerror(saved));
        close_sock(sock);
        errno = saved;
        return FILEOPENFAIL;
      }
      fp = own.get();
    }
    if (opt.saveheaders &&
        std::fwrite(all_headers.data(), 1, all_headers.size(), fp) != all_headers.size()) {
      int saved = errno;
      close_sock(sock);
      errno = saved;
      return FILEWRITEFAIL;
    }

    reset_timer();
    hs.transfer_result =
        get_contents(sock.get(), fp, &hs.received, hs.resume_from, contlen == -1 ? 0 : contlen,
                     &rb, opt.outputdocument ? *opt.outputdocument : u.local.value_or(""));
    hs.elapsed_ms = elapsed_time();
    int saved = errno;
    // Bytes still buffered reach the disk only here: a failure now is a write failure too,
    // never a "saved" line for a file that is not complete.
    int end = own ? std::fclose(own.release()) : std::fflush(fp);
    if (end != 0 && hs.transfer_result != -2) {
      saved = errno;
      hs.transfer_result = -2;
    }
    close_sock(sock);
    errno = saved;
    return hs.transfer_result == -2 ? FILEWRITEFAIL : XFERDONE;
  }
}

namespace {

struct local_stat {
  std::time_t mtime;
  long long size;
};

std::optional<local_stat> stat_local(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return std::nullopt;
  return local_stat{st.st_mtime, static_cast<long long>(st.st_size)};
}

// The user agent and extra header lines go into the request as they are: refuse any that
// would add or end a line.
bool request_settings_safe() {
  if (opt.useragent && opt.useragent->find_first_of("\r\n") != std::string::npos) {
    logputs(LV_NOTQUIET, "The user agent holds a line break; request not sent.\n");
    return false;
  }
  if (bad_header_lines(opt.header)) {
    logputs(LV_NOTQUIET, "An extra header holds a line break; request not sent.\n");
    return false;
  }
  return true;
}

}  // namespace

xfer_status http_loop(url_record& u, std::optional<std::string>& newloc, int* dt) {
  url_record& req = u.proxied ? *u.proxied : u;
  newloc.reset();
  if (req.url.find('*') != std::string::npos)
    logputs(LV_VERBOSE, "Warning: wildcards not supported in HTTP.\n");
  if (!u.local) {
    std::string name = url_filename(req);
    if (name.find('?') != std::string::npos) name = replace_question(name);
    replace_percent(name);
    u.local = std::move(name);
  }
  const std::string& local = *u.local;
  const std::string shown = opt.outputdocument ? *opt.outputdocument : local;

  if (opt.noclobber && file_exists_p(local)) {
    logprintf(LV_VERBOSE, "File `%s' already there, will not retrieve.\n", local.c_str());
    *dt |= DOC_RETRIEVED;
    auto suf = suffix(local);
    if (suf && (*suf == "html" || *suf == "htm")) *dt |= DOC_HTML;
    return RETRIEVED;
  }
  if (!request_settings_safe()) return BADSTATUS;

  std::optional<local_stat> before;
  bool ts_pending = false, head_made = false;
  if (opt.timestamping) {
    before = stat_local(local);
    ts_pending = before.has_value();
  }
  *dt = DOC_RANGES_OK;
  const std::string url_shown = str_url(req, true).value_or(req.url);
  int count = 0;
  std::time_t tmr = -1;

  for (;;) {
    ++count;
    if (!first_retrieval && opt.wait) wait_seconds(static_cast<unsigned>(opt.wait));
    first_retrieval = 0;
    std::string tms = time_str();
    if (opt.verbose) {
      char tries[24] = "        ";
      if (count > 1) std::snprintf(tries, sizeof tries, "(try:%2d)", count);
      logprintf(LV_VERBOSE, "--%s--  %s\n  %s => `%s'\n", tms.c_str(), url_shown.c_str(), tries,
                shown.c_str());
      os2title(0, url_shown);
    }
    if (opt.spider || ts_pending)
      *dt |= DOC_HEAD_REQUEST;
    else
      *dt &= ~DOC_HEAD_REQUEST;

    http_result hs;
    if ((count > 1 && (*dt & DOC_RANGES_OK)) || opt.alwaysrest) {
      if (auto st = stat_local(local)) hs.resume_from = st->size;
    }
    if (u.proxied && (count > 1 || !opt.cache))
      *dt |= DOC_NO_CACHE;
    else
      *dt &= ~DOC_NO_CACHE;

    xfer_status err = gethttp(u, hs, dt);
    int saved_errno = errno;
    tms = time_str();
    if (hs.location) newloc = hs.location;

    bool retry = false;
    switch (err) {
      case HOSTFAIL:
      case CONNREFUSED:
      case AUTHREFUSED:
        return err;
      case FILEOPENFAIL:
      case FILEWRITEFAIL:
        logputs(LV_VERBOSE, "\n");
        logprintf(LV_NOTQUIET, "Cannot write to `%s' (%s).\n", local.c_str(),
                  std::strerror(saved_errno));
        return err;
      case NEWLOC:
        if (!hs.location) {
          logprintf(LV_NOTQUIET, "ERROR: Redirection (%d) without location.\n", hs.status_code);
          return BADSTATUS;
        }
        return NEWLOC;
      case XFERDONE:
        break;
      default:  // SOCKFAIL, CONNFAIL, HDREOF, HDRREADFAIL, RANGEMISMATCH, SENDFAIL
        retry = true;
        break;
    }

    if (!retry) {
      if (!(*dt & DOC_RETRIEVED)) {
        if (!opt.verbose) logprintf(LV_TERSE, "%s:\n", url_shown.c_str());
        logprintf(LV_NOTQUIET, "%s ERROR %d: %s.\n", tms.c_str(), hs.status_code,
                  hs.status_text ? hs.status_text->c_str() : "");
        logputs(LV_VERBOSE, "\n");
        return BADSTATUS;
      }
      if (!head_made) {
        if (opt.timestamping && !hs.last_modified) {
          logputs(LV_NOTQUIET, "Last-modified header missing -- time-stamps turned off.\n");
        } else if (hs.last_modified) {
          tmr = http_atotm(*hs.last_modified);
          if (tmr == -1)
            logputs(LV_VERBOSE, "Last-modified header invalid -- time-stamp ignored.\n");
          else
            tmr &= ~static_cast<std::time_t>(1);
        }
      }
      if (ts_pending) {
        head_made = true;
        ts_pending = false;
        *dt &= ~DOC_HEAD_REQUEST;
        count = 0;
        if (tmr != -1) {
          if (before->mtime >= tmr) {
            if (hs.expected == -1 || before->size == hs.expected) {
              logprintf(LV_VERBOSE, "Local file `%s' is more recent, not retrieving.\n\n",
                        local.c_str());
              return RETRIEVED;
            }
            logprintf(LV_VERBOSE, "The sizes do not match (local %ld), retrieving.\n",
                      static_cast<long>(before->size));
          } else {
            logputs(LV_VERBOSE, "Remote file is newer, retrieving.\n");
          }
        }
        continue;  // the GET; the HEAD did not count as a try
      }

      bool complete = hs.received == hs.expected ||
                      (hs.transfer_result == 0 &&
                       (hs.expected == -1 || (hs.received >= hs.expected && !opt.killlonger)));
      if (!opt.output_stream && tmr != -1 && !opt.spider && complete) touch(local, tmr);

      if (opt.spider) {
        logprintf(LV_NOTQUIET, "%d %s\n\n", hs.status_code,
                  hs.status_text ? hs.status_text->c_str() : "");
        return RETRIEVED;
      }

      std::string rt = rate(hs.received - hs.resume_from, hs.elapsed_ms);
      long received = static_cast<long>(hs.received);
      long expected = static_cast<long>(hs.expected);
      bool saved_whole = hs.transfer_result == 0 && hs.expected != -1 &&
                         hs.received > hs.expected && !opt.killlonger;
      if (hs.received == hs.expected || saved_whole) {
        logprintf(LV_VERBOSE, "%s (%s) - `%s' saved [%ld/%ld]\n\n", tms.c_str(), rt.c_str(),
                  shown.c_str(), received, expected);
        logprintf(LV_TERSE, "%s URL:%s [%ld/%ld] -> \"%s\" [%d]\n", tms.c_str(), url_shown.c_str(),
                  received, expected, shown.c_str(), count);
        ++opt.numfiles;
        opt.downloaded += hs.received;
        return RETRIEVED;
      }
      if (hs.transfer_result == 0 && hs.expected == -1) {
        logprintf(LV_VERBOSE, "%s (%s) - `%s' saved [%ld]\n\n", tms.c_str(), rt.c_str(),
                  shown.c_str(), received);
        logprintf(LV_TERSE, "%s URL:%s [%ld] -> \"%s\" [%d]\n", tms.c_str(), url_shown.c_str(),
                  received, shown.c_str(), count);
        ++opt.numfiles;
        opt.downloaded += hs.received;
        return RETRIEVED;
      }
      if (hs.transfer_result == 0 && hs.received < hs.expected) {
        logprintf(LV_VERBOSE, "%s (%s) - Connection closed at byte %ld. ", tms.c_str(), rt.c_str(),
                  received);
      } else if (hs.transfer_result == 0) {
        logprintf(LV_VERBOSE, "%s (%s) - Connection closed at byte %ld/%ld. ", tms.c_str(),
                  rt.c_str(), received, expected);
      } else if (hs.expected == -1) {
        logprintf(LV_VERBOSE, "%s (%s) - Read error at byte %ld (%s). ", tms.c_str(), rt.c_str(),
                  received, std::strerror(saved_errno));
      } else {
        logprintf(LV_VERBOSE, "%s (%s) - Read error at byte %ld/%ld (%s). ", tms.c_str(),
                  rt.c_str(), received, expected, std::strerror(saved_errno));
      }
    }
    printwhat(count, opt.tries);
    if (opt.tries != 0 && count >= opt.tries) return TRIESEXCEEDED;
  }
}
