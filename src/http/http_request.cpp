#include "http/http_request.h"

#include <cstring>
#include <string_view>

#include "base/options.h"
#include "base/text.h"
#include "base/version.h"
#include "base/xfer_status.h"
#include "http/auth.h"
#include "log/log.h"
#include "support/netrc.h"

namespace {

thread_local std::optional<std::string> credentials_host;  // see set_http_credentials_host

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

// In the Cookie line of a request, each value after "name=" becomes 'x' characters: a debug log
// shows which cookies went, never a session.
void mask_cookie_values(std::string& request) {
  constexpr std::string_view name = "\r\nCookie: ";
  size_t p = request.find(name);
  if (p == std::string::npos) return;
  size_t end = request.find("\r\n", p + 2);
  bool in_value = false;
  for (size_t i = p + name.size(); i < end; ++i) {
    if (request[i] == ';') {
      in_value = false;
    } else if (in_value) {
      request[i] = 'x';
    } else if (request[i] == '=') {
      in_value = true;
    }
  }
}

}  // namespace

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
  p.host_line = (ipv6_literal_p(req.host) ? url_host_text(req.host) : encode_ctl(req.host, true)) +
                ":" + std::to_string(req.port);
  // A page fetched over TLS is not named to a server reached in the clear.
  if (req.referer && !(istarts_with(*req.referer, "https://") && !req.tls))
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
  if (req.after_tls) return p;  // only what the URL itself carries
  // The netrc account of the origin server (not of a proxy in front of it), so that a
  // proxy's password never goes to the origin.
  search_netrc(req.host, p.user, p.passwd, 0);
  if (credentials_host && iequals(*credentials_host, req.host)) {
    if (!p.user) p.user = opt.httpuser;
    if (!p.passwd) p.passwd = opt.httppasswd;
  }
  return p;
}

std::optional<std::string> http_credentials_host() { return credentials_host; }

void set_http_credentials_host(std::optional<std::string> host) {
  credentials_host = std::move(host);
}

bool keep_alive_wanted(const url_record& req) {
  if (opt.ignorelength || opt.keepalive == 0) return false;
  return opt.keepalive == 1 || req.tls;
}

bool http11_wanted(const url_record& req) {
  if (opt.http11 == -1) return req.tls;
  return opt.http11 == 1;
}

bool compression_wanted(const url_record& req) {
  if (opt.compression == -1) return http11_wanted(req);
  return opt.compression == 1;
}

std::string accept_encoding_line(const url_record& req, long long resume_from, int dt) {
  if (!compression_wanted(req)) return {};
  bool identity = resume_from != 0 || opt.alwaysrest || (dt & DOC_HEAD_REQUEST);
  return std::string("Accept-Encoding: ") +
         (identity ? kAcceptEncodingIdentity : kAcceptEncodingAll) + "\r\n";
}

std::string build_request(const request_parts& p, const std::string& auth, long long resume_from,
                          int dt) {
  std::string range;
  if (resume_from) range = "Range: bytes=" + std::to_string(resume_from) + "-\r\n";
  std::string agent = opt.useragent ? *opt.useragent : std::string("Zubo/") + version_string;
  return p.method + " " + p.target + (p.http11 ? " HTTP/1.1" : " HTTP/1.0") +
         "\r\nUser-Agent: " + agent + "\r\nHost: " + p.host_line + "\r\nAccept: */*\r\n" +
         p.accept_encoding + p.referer + auth + p.proxy_auth + range +
         ((dt & DOC_NO_CACHE) ? "Pragma: no-cache\r\n" : "") + p.connection + p.cookie +
         opt.header + "\r\n";
}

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
  mask_cookie_values(request);
  return request;
}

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
