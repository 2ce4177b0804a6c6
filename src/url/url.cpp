#include "url/url.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <string>

#include "base/options.h"
#include "base/paths.h"
#include "base/printable.h"
#include "base/text.h"
#include "log/log.h"

const char* const protostrings[30] = {
    "cid:",   "clsid:", "file:",   "finger:", "ftp:",      "gopher:",     "hdl:",     "http:",
    "https:", "ilu:",   "ior:",    "irc:",    "java:",     "javascript:", "lifn:",    "mailto:",
    "mid:",   "news:",  "nntp:",   "path:",   "prospero:", "rlogin:",     "service:", "shttp:",
    "snews:", "stanf:", "telnet:", "tn3270:", "wais:",     "whois++:",
};

namespace {

struct sup_proto {
  const char* prefix;
  xfer_status proto;
  unsigned short port;
  bool tls;
};

// "https://" is HTTP over TLS: the same client, another port and the scheme kept in the text.
constexpr sup_proto sup_protos[] = {
    {"http://", URLHTTP, 80, false},
    {"https://", URLHTTP, 443, true},
    {"ftp://", URLFTP, 21, false},
};

const sup_proto* find_sup_proto(xfer_status proto, bool tls) {
  for (const auto& row : sup_protos)
    if (row.proto == proto && row.tls == tls) return &row;
  return nullptr;
}

// The text of an IPv6 address in its one canonical form, or nullopt. A zone identifier
// ("%eth0") is refused: it names an interface of this machine, not a host.
std::optional<std::string> canonical_ipv6(std::string_view text) {
  std::string s(text);
  in6_addr a{};
  if (s.find('%') != std::string::npos || inet_pton(AF_INET6, s.c_str(), &a) != 1)
    return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

// A bracketed IPv6 literal at `pos` ("[::1]"): its address into `host` and `pos` past the
// bracket. URLINVALIDHOST for an unclosed bracket or text that is not an IPv6 address.
xfer_status take_bracketed_host(std::string_view url, size_t& pos, std::string& host) {
  size_t close = url.find(']', pos);
  if (close == std::string_view::npos || url.find('/', pos) < close) return URLINVALIDHOST;
  std::optional<std::string> address = canonical_ipv6(url.substr(pos + 1, close - pos - 1));
  if (!address) return URLINVALIDHOST;
  pos = close + 1;
  if (pos < url.size() && url[pos] != ':' && url[pos] != '/') return URLINVALIDHOST;
  host = *address;
  return URLOK;
}

// The fifteen characters that a canonical URL never carries literally, plus the control
// characters: a decoded CR or LF written back into a request line would split it.
constexpr std::array<bool, 256> unsafe_table = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t[0x7f] = true;
  for (unsigned char c : std::string_view(" <>\"%{}|\\^[]`:")) t[c] = true;
  return t;
}();

bool unsafe_char(unsigned char c) { return unsafe_table[c]; }

// A directory prefix that begins with a drive letter ("C:...") keeps its colon in local names.
bool drive_letter_rule(std::string_view s) {
  const std::string& prefix = opt.dirprefix;
  return prefix != "." && prefix.size() >= 2 && prefix[1] == ':' && s.size() >= 2 && s[1] == ':';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Percent-encodes the unsafe characters of `s`; with `keep_colon`, a ":" in second position
// stays (the drive-letter rule); the `keep_len` characters at `keep_at` stay as they are.
std::string encode_chars(std::string_view s, bool keep_colon, size_t keep_at = 0,
                         size_t keep_len = 0) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const bool kept = (keep_colon && i == 1) || (i >= keep_at && i - keep_at < keep_len);
    if (unsafe_char(c) && !kept) {
      append_percent_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string encode_if_unsafe(const std::string& s) {
  return contains_unsafe(s) ? encode_string(s) : s;
}

// The path of a URL as a request and the canonical text carry it. With local links, a "#" that
// a link wrote as "%23" (a file named with it) stays escaped, so that the file is asked for and
// not cut at a fragment; by design it is written back as it was decoded.
std::string encode_path_part(std::string s, bool from_root = false) {
  s = from_root ? encode_chars(s, false) : encode_if_unsafe(s);
  if (!opt.locallinks || s.find('#') == std::string::npos) return s;
  return replace_char(s, '#', "%23");
}

// A decoded host that could split a request line or header, or climb directories when used
// as a local directory name, is refused; so is one with "@", which the canonical text would
// show as user information of another host.
bool host_acceptable(const std::string& host) {
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '@') return false;
  return true;
}

}  // namespace

size_t skip_url(std::string_view url) {
  if (url.size() < 4) return 0;
  if (std::toupper(static_cast<unsigned char>(url[0])) != 'U' ||
      std::toupper(static_cast<unsigned char>(url[1])) != 'R' ||
      std::toupper(static_cast<unsigned char>(url[2])) != 'L' || url[3] != ':')
    return 0;
  size_t i = 4;
  while (i < url.size() && std::isspace(static_cast<unsigned char>(url[i]))) ++i;
  return i;
}

bool has_proto(std::string_view url) {
  url.remove_prefix(skip_url(url));
  for (const char* p : protostrings)
    if (istarts_with(url, p)) return true;
  return false;
}

size_t skip_proto(std::string_view url) {
  for (const char* p : protostrings) {
    if (!istarts_with(url, p)) continue;
    std::string_view s(p);
    return s.size() + ((s == "http:" || s == "https:" || s == "ftp:") ? 2 : 0);
  }
  return 0;
}

size_t skip_uname(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '/') return 0;
    if (url[i] == '@') return i + 1;
  }
  return 0;
}

xfer_status parse_uname(std::string_view url, std::optional<std::string>& user,
                        std::optional<std::string>& passwd) {
  user.reset();
  passwd.reset();
  url.remove_prefix(skip_url(url));
  size_t start = skip_proto(url);
  if (start == 0) return URLUNSUPPORTED;
  if (start > url.size()) return URLOK;  // "http:" alone: the "//" it counts is not there
  url.remove_prefix(start);
  size_t n = skip_uname(url);
  if (n == 0) return URLOK;
  std::string_view info = url.substr(0, n - 1);
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) {
    user = std::string(info);
  } else {
    user = std::string(info.substr(0, colon));
    passwd = std::string(info.substr(colon + 1));
  }
  return URLOK;
}

void parse_dir(std::string_view path, std::string& dir, std::string& file) {
  size_t last = path.size() > 1 ? path.rfind('/') : std::string_view::npos;
  if (last == 0) last = std::string_view::npos;
  if (last != std::string_view::npos) {
    std::string_view rest = path.substr(last + 1);
    if (rest == "." || rest == "..") {
      dir = std::string(path);
      file.clear();
    } else {
      dir = std::string(path.substr(0, last));
      file = std::string(rest);
    }
    return;
  }
  if (!path.empty() && path[0] == '/') {
    if (path == "/." || path == "/..") {
      dir = std::string(path);
      file.clear();
    } else {
      dir = "/";
      file = std::string(path.substr(1));
    }
    return;
  }
  if (path == "." || path == "..") {
    dir = std::string(path);
    file.clear();
  } else {
    dir.clear();
    file = std::string(path);
  }
}

char process_ftp_type(std::string& path) {
  if (path.size() < 7) return 0;
  size_t at = path.size() - 7;
  if (path.compare(at, 6, ";type=") != 0) return 0;
  char type = path.back();
  path.erase(at);
  return type;
}

void decode_string(std::string& s) {
  if (s.find('%') == std::string::npos) return;  // nothing to decode: no copy
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
        hex_digit_value(s[i + 2]) >= 0) {
      char c = static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      if (c == '\0') break;  // a decoded NUL ends the text
      out += c;
      i += 2;
    } else {
      out += s[i];
    }
  }
  s = std::move(out);
}

std::string encode_string(std::string_view s) { return encode_chars(s, drive_letter_rule(s)); }

std::string encode_string_except(std::string_view s, size_t keep_at, size_t keep_len) {
  return encode_chars(s, drive_letter_rule(s), keep_at, keep_len);
}

bool contains_unsafe(std::string_view s) {
  // The drive-letter rule spares only the colon: an unsafe first byte is still unsafe, so that
  // the test agrees with what encode_string changes.
  bool keep_colon = drive_letter_rule(s);
  for (size_t i = 0; i < s.size(); ++i)
    if (unsafe_char(static_cast<unsigned char>(s[i])) && !(keep_colon && i == 1)) return true;
  return false;
}

std::string mask_url_text(std::string_view url) {
  std::string out = printable(url);  // for messages: no control byte reaches the terminal
  size_t start = skip_url(url);
  if (size_t known = skip_proto(url.substr(start))) {
    start += known;
  } else {  // a scheme of no table ("sftp://"): its user information is masked all the same
    size_t i = start;
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.'))
      ++i;
    if (i > start && url.substr(i, 3) == "://") start = i + 1;
  }
  // skip_proto counts the "//" of http and ftp only.
  if (start < url.size() && url.substr(start, 2) == "//") start += 2;
  if (start >= url.size()) return out;
  size_t n = skip_uname(url.substr(start));
  if (n == 0) return out;
  size_t colon = url.substr(start, n - 1).find(':');
  if (colon == std::string_view::npos) return out;
  for (size_t i = start + colon + 1; i < start + n - 1; ++i) out[i] = 'x';
  return out;
}

xfer_status parseurl(std::string_view text, url_record& u, bool strict) {
  if (opt.debug) debug_logprintf("parseurl (\"%s\") -> ", mask_url_text(text).c_str());
  std::string_view url = text.substr(skip_url(text));
  // A NUL byte ends the text, as a decoded "%00" does: otherwise the canonical text (which
  // shows it as "%00") would parse to another URL.
  url = url.substr(0, url.find('\0'));
  bool recognized = has_proto(url);
  if (strict && !recognized) return URLUNSUPPORTED;

  size_t pos = 0;
  xfer_status proto = URLUNSUPPORTED;  // undetermined until a prefix or the port decides
  bool known = false;
  u.tls = false;
  for (const auto& row : sup_protos) {
    if (istarts_with(url, row.prefix)) {
      proto = row.proto;
      u.tls = row.tls;
      known = true;
      pos = std::string_view(row.prefix).size();
      break;
    }
  }
  if (known) {
    u.proto = proto;
    pos += skip_uname(url.substr(pos));
  } else if (recognized) {
    return URLUNSUPPORTED;
  }

  bool bracketed = pos < url.size() && url[pos] == '[';
  if (bracketed) {
    if (take_bracketed_host(url, pos, u.host) != URLOK) {
      debug_logprintf("\n");
      return URLINVALIDHOST;
    }
  } else {
    size_t host_end = url.find_first_of(":/", pos);
    if (host_end == std::string_view::npos) host_end = url.size();
    if (host_end == pos) return URLINVALIDHOST;
    u.host = std::string(url.substr(pos, host_end - pos));
    pos = host_end;
  }
  debug_logprintf("host %s -> ", u.host.c_str());
  u.port = 0;

  if (pos < url.size() && url[pos] == ':') {
    ++pos;
    if (pos < url.size() && is_digit(url[pos])) {
      if (!known) proto = URLHTTP;
      u.proto = proto;
      unsigned short port = 0;
      for (; pos < url.size() && url[pos] != '/'; ++pos) {
        if (!is_digit(url[pos])) return URLINVALIDPORT;
        port = static_cast<unsigned short>(port * 10 + (url[pos] - '0'));
      }
      if (port == 0) return URLINVALIDPORT;
      u.port = port;
      debug_logprintf("port %hu -> ", port);
    } else {
      if (known) return URLINVALIDPORT;
      proto = URLFTP;  // "host:dir" shorthand
      u.proto = proto;
    }
  } else if (!known) {
    proto = URLHTTP;
    u.proto = proto;
  }

  const sup_proto* row = find_sup_proto(proto, u.tls);
  if (u.port == 0) u.port = row->port;

  if (pos < url.size() && url[pos] == '/' && url[pos - 1] != ':') {
    ++pos;
    if (proto == URLHTTP)
      while (pos < url.size() && url[pos] == '/') ++pos;
  }

  u.path = std::string(url.substr(pos));
  if (proto == URLFTP) {
    char type = process_ftp_type(u.path);
    u.ftp_type = (type == 0 || type == 'D' || type == 'd') ? 'I' : type;
  }
  debug_logprintf("opath %s -> ", u.path.c_str());

  // The scheme was recognised above, so only URLOK can come back.
  (void)parse_uname(url, u.user, u.passwd);

  if (!bracketed) {
    decode_string(u.host);
    // A host that decodes to an IPv6 address ("FF%3A%3A") is that address in its one form.
    if (u.host.find(':') != std::string::npos) {
      if (std::optional<std::string> address = canonical_ipv6(u.host)) u.host = *address;
    }
  }
  decode_string(u.path);
  if (u.user) decode_string(*u.user);
  if (u.passwd) decode_string(*u.passwd);
  if (u.host.empty() || !host_acceptable(u.host)) {
    debug_logprintf("\n");
    return URLINVALIDHOST;
  }

  parse_dir(u.path, u.dir, u.file);
  debug_logprintf("dir %s -> file %s -> ", u.dir.c_str(), u.file.c_str());
  path_simplify(u.dir);
  if (proto == URLHTTP && !u.dir.empty() && u.dir[0] == '/') u.dir.erase(0, 1);
  debug_logprintf("ndir %s\n", u.dir.c_str());
  if (!u.dir.empty() && u.dir.back() == '/') u.dir.pop_back();

  // The path is encoded as one text. The "%2F" marker of a directory from the root stays as it
  // is (never "%252F"), and the text behind it has no drive-letter position.
  std::string_view dir = u.dir;
  bool from_root = proto == URLFTP && !dir.empty() && dir[0] == '/';
  if (from_root) dir.remove_prefix(1);
  std::string path = from_root ? "" : "/";
  path += dir;
  if (!dir.empty()) path += '/';
  path += u.file;
  u.path = from_root ? "%2F" + encode_path_part(path, true) : encode_path_part(path);

  u.url = *str_url(u, false);
  return URLOK;
}

namespace {

// User information as the canonical text shows it: besides the unsafe characters, "@" and "/"
// are escaped, which would otherwise end it early when the text is parsed again.
std::string encode_userinfo(const std::string& s) {
  std::string out;
  for (char c : encode_if_unsafe(s)) {
    if (c == '@')
      out += "%40";
    else if (c == '/')
      out += "%2F";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> str_url(const url_record& u, bool mask_password) {
  const sup_proto* row = find_sup_proto(u.proto, u.tls);
  if (!row) return std::nullopt;
  std::string host = url_host_text(u.host);
  std::string dir = encode_path_part(u.dir);
  std::string file = encode_path_part(u.file);
  std::string out = row->prefix;
  if (u.user) {
    out += encode_userinfo(*u.user);
    if (u.passwd) {
      std::string passwd = encode_userinfo(*u.passwd);
      if (mask_password) passwd.assign(passwd.size(), 'x');
      out += ':';
      out += passwd;
    }
    out += '@';
  }
  if (u.proto == URLFTP && !dir.empty() && dir[0] == '/') dir.replace(0, 1, "%2F");
  out += host;
  out += ':';
  out += std::to_string(u.port);
  out += '/';
  out += dir;
  if (!dir.empty()) out += '/';
  out += file;
  // An FTP path that ends like a transfer type (a file "f;type=a", a directory ";type=/") keeps
  // it: its ";" is escaped so that the text parsed again names the same file.
  std::string bare = out;
  if (u.proto == URLFTP && process_ftp_type(bare) != 0) out.replace(bare.size(), 1, "%3B");
  return out;
}

bool url_equal(std::string_view a, std::string_view b) {
  url_record ua, ub;
  if (parseurl(a, ua, false) != URLOK) return false;
  if (parseurl(b, ub, false) != URLOK) return false;
  return ua.url == ub.url;
}

bool ipv6_literal_p(const std::string& host) {
  return host.find(':') != std::string::npos && canonical_ipv6(host).has_value();
}

std::string url_host_text(const std::string& host) {
  if (ipv6_literal_p(host)) return "[" + host + "]";
  return encode_if_unsafe(host);
}

std::string shown_host(const std::string& host) {
  return ipv6_literal_p(host) ? "[" + host + "]" : host;
}

xfer_status urlproto(std::string_view url) {
  url.remove_prefix(skip_url(url));
  for (const auto& row : sup_protos)
    if (istarts_with(url, row.prefix)) return row.proto;
  size_t i = url.find_first_of(":/");
  if (i == std::string_view::npos || url[i] != ':') return URLHTTP;
  size_t j = i + 1;
  for (; j < url.size() && url[j] != '/'; ++j)
    if (!is_digit(url[j])) return URLINVALIDPORT;
  return j == i + 1 ? URLFTP : URLHTTP;
}

void append_percent_escape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}
