#include "archive/cdxj.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/local_file.h"

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "www.", "www2." ... at the front of a host name.
std::string drop_www(const std::string& host) {
  if (host.compare(0, 3, "www") != 0) return host;
  size_t i = 3;
  while (i < host.size() && std::isdigit(static_cast<unsigned char>(host[i]))) ++i;
  if (i < host.size() && host[i] == '.' && i + 1 < host.size()) return host.substr(i + 1);
  return host;
}

std::string reverse_host(const std::string& host) {
  if (host.empty() || host[0] == '[') return host;
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string out;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    if (it->empty()) continue;  // a trailing dot
    if (!out.empty()) out += ',';
    out += *it;
  }
  return out;
}

std::string sorted_query(const std::string& query) {
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    size_t amp = query.find('&', start);
    args.push_back(query.substr(start, amp - start));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  std::sort(args.begin(), args.end());
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += '&';
    out += a;
  }
  return out;
}

void json_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string surt_key(const std::string& url) {
  std::string u = lower(url);
  size_t colon = u.find("://");
  const std::string scheme = colon == std::string::npos ? "" : u.substr(0, colon);
  // Replay tools key only web captures this way; an FTP capture's key is its URL as it stands.
  if (scheme != "http" && scheme != "https") return url;
  u = u.substr(colon + 3);
  u = u.substr(0, u.find('#'));
  size_t path_at = u.find_first_of("/?");
  std::string authority = u.substr(0, path_at);
  std::string rest = path_at == std::string::npos ? "/" : u.substr(path_at);
  if (rest[0] == '?') rest = "/" + rest;
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority, port;
  size_t port_at = authority.rfind(':');
  if (port_at != std::string::npos && authority.find(']', port_at) == std::string::npos) {
    host = authority.substr(0, port_at);
    port = authority.substr(port_at + 1);
  }
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  std::string key = reverse_host(drop_www(host));
  if (!port.empty()) key += ":" + port;
  size_t q = rest.find('?');
  if (q != std::string::npos) rest = rest.substr(0, q + 1) + sorted_query(rest.substr(q + 1));
  // The key ends at the first space of the line: spaces, quotes and other bytes a URL parser
  // escapes are escaped in it as they would be there.
  std::string escaped;
  for (unsigned char c : rest) {
    if (c <= 0x20 || c == '"' || c >= 0x7f) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      escaped += buf;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return key + ")" + escaped;
}

std::string cdxj_timestamp(time_t t) {
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string cdxj_line(const cdxj_entry& e) {
  std::string out = surt_key(e.url) + " " + cdxj_timestamp(e.date) + " {";
  bool first = true;
  auto field = [&out, &first](const char* name, const std::string& value) {
    if (value.empty()) return;
    if (!first) out += ',';
    first = false;
    json_string(out, name);
    out += ':';
    json_string(out, value);
  };
  // The digest without its algorithm, as the index's readers compare digests.
  const size_t colon = e.digest.find(':');
  field("url", e.url);
  field("mime", e.mime);
  field("status", e.status);
  field("digest", colon == std::string::npos ? e.digest : e.digest.substr(colon + 1));
  field("length", std::to_string(e.length));
  field("offset", std::to_string(e.offset));
  field("filename", e.filename);
  out += '}';
  return out;
}

bool cdxj_index::add(const cdxj_entry& e) {
  std::string line = cdxj_line(e);
  std::lock_guard<std::mutex> hold(lock_);
  if (lines_.size() >= max_) {
    incomplete_ = true;
    return false;
  }
  lines_.push_back(std::move(line));
  return true;
}

bool cdxj_index::incomplete() const {
  std::lock_guard<std::mutex> hold(lock_);
  return incomplete_;
}

int cdxj_index::write(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  std::sort(lines_.begin(), lines_.end());
  std::string text;
  for (const auto& l : lines_) {
    text += l;
    text += '\n';
  }
  return replace_file_contents(name, text);
}
