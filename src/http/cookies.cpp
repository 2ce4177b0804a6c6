#include "http/cookies.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/local_file.h"
#include "base/printable.h"
#include "base/text.h"
#include "base/unique_file.h"
#include "http/http_date.h"
#include "log/log.h"

namespace {

// Longest Domain or Path attribute taken (RFC 6265bis); a longer one is ignored.
constexpr size_t kAttributeMaxBytes = 1024;
// Junk lines of a cookie file reported one by one; the rest are counted.
constexpr int kJunkLinesShown = 10;

bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Control bytes other than the tab may end or add a request line: such a header is refused.
bool has_line_ctl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c != '\t' && is_ctl(c); });
}

bool has_ctl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return is_ctl(c); });
}

bool ip_address_p(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool expired_p(const cookie& c, std::time_t now) { return c.expiry != 0 && c.expiry <= now; }

// An Expires date: the HTTP date forms, and the Netscape form with a four-digit year
// ("Wed, 09-Jun-2027 10:18:14 GMT") that many servers send. nullopt when none parses.
std::optional<std::time_t> cookie_date(std::string_view text) {
  std::string s(text);
  std::time_t t = http_atotm(s);
  if (t != -1) return t;
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%a, %d-%b-%Y %T", &tm);
  if (!check_end(rest)) return std::nullopt;
  t = mktime_from_utc(&tm);
  if (t == -1) return std::nullopt;
  return t;
}

// Max-Age: an optional '-' and digits, else nullopt. A huge number is just large.
std::optional<long long> max_age_seconds(std::string_view v) {
  bool negative = !v.empty() && v.front() == '-';
  if (negative) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n < (1LL << 40)) n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

// The attributes of a Set-Cookie value that matter for storing it; the last of each name wins.
struct cookie_attributes {
  std::optional<std::time_t> expires;
  std::optional<long long> max_age;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  bool secure = false;
  bool http_only = false;
};

void take_attribute(std::string_view av, cookie_attributes& a) {
  size_t eq = av.find('=');
  std::string_view name = trim_blanks(av.substr(0, eq));
  std::string_view value =
      eq == std::string_view::npos ? std::string_view() : trim_blanks(av.substr(eq + 1));
  if (iequals(name, "expires")) {
    if (auto t = cookie_date(value)) a.expires = *t;
  } else if (iequals(name, "max-age")) {
    if (auto n = max_age_seconds(value)) a.max_age = *n;
  } else if (has_ctl(value)) {
    return;  // a tab in a Domain or Path would break the line of a cookie file
  } else if (iequals(name, "domain")) {
    if (!value.empty() && value.front() == '.') value.remove_prefix(1);
    if (!value.empty() && value.size() <= kAttributeMaxBytes) a.domain = ascii_lower(value);
  } else if (iequals(name, "path")) {
    if (value.size() <= kAttributeMaxBytes)
      a.path =
          !value.empty() && value.front() == '/' ? std::optional<std::string>(value) : std::nullopt;
  } else if (iequals(name, "secure")) {
    a.secure = true;
  } else if (iequals(name, "httponly")) {
    a.http_only = true;
  }
}

// RFC 6265 5.3 step 3: Max-Age wins over Expires; neither makes a session cookie. A date in
// the past gives the earliest time (1: 0 means a session cookie), one too far ahead is cut to
// kCookieMaxAge from now.
std::time_t expiry_of(const cookie_attributes& a, std::time_t now) {
  std::time_t latest = now + kCookieMaxAge;
  if (a.max_age) {
    if (*a.max_age <= 0) return 1;
    return *a.max_age >= kCookieMaxAge ? latest : now + static_cast<std::time_t>(*a.max_age);
  }
  if (a.expires) return *a.expires <= 0 ? 1 : std::min(*a.expires, latest);
  return 0;
}

// RFC 6265 5.3 steps 4 to 6: which hosts the cookie goes to. False with the reason when the
// Domain attribute names a public suffix (other than the host itself, which makes a host-only
// cookie) or a domain the host is not in.
bool set_domain(cookie& c, const std::optional<std::string>& attr, const std::string& host,
                std::string* why) {
  c.domain = host;
  c.host_only = true;
  if (!attr) return true;
  if (public_suffix_p(*attr)) {
    if (*attr == host) return true;
    *why = "the domain `" + printable(*attr) + "' is a public suffix";
    return false;
  }
  if (!domain_match(host, *attr)) {
    *why = "the domain `" + printable(*attr) + "' is not the host's";
    return false;
  }
  if (ip_address_p(host)) return true;  // an address has no subdomains
  c.domain = *attr;
  c.host_only = false;
  return true;
}

const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* const ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);  // the system's list, when newer
    return latest ? latest : psl_builtin();
  }();
  return ctx;
}

// The domains whose cookies may go to `host`: itself, then each parent ("a.b.c", "b.c", "c").
std::vector<std::string> candidate_domains(const std::string& host) {
  std::vector<std::string> out{host};
  if (ip_address_p(host)) return out;
  for (size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1))
    if (dot + 1 < host.size()) out.push_back(host.substr(dot + 1));
  return out;
}

std::string request_path(std::string_view path) {
  path = path.substr(0, path.find('?'));
  return path.empty() ? "/" : std::string(path);
}

// One line of a Netscape cookie file; nullopt when it is none.
std::optional<cookie> netscape_line(std::string_view line) {
  cookie c;
  if (line.substr(0, 10) == "#HttpOnly_") {
    c.http_only = true;
    line.remove_prefix(10);
  }
  std::vector<std::string_view> f;
  for (size_t start = 0;;) {
    size_t tab = line.find('\t', start);
    f.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (f.size() != 7 || std::any_of(f.begin(), f.end(), has_ctl)) return std::nullopt;
  auto flag = [](std::string_view v) -> std::optional<bool> {
    if (iequals(v, "TRUE")) return true;
    if (iequals(v, "FALSE")) return false;
    return std::nullopt;
  };
  std::string_view domain = f[0];
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  auto subdomains = flag(f[1]);
  auto secure = flag(f[3]);
  auto expiry = max_age_seconds(f[4]);
  if (domain.empty() || domain.front() == '.' || domain.front() == '#' || !subdomains ||
      f[2].empty() || f[2].front() != '/' || !secure || !expiry || *expiry < 0 || f[5].empty() ||
      f[5].size() + f[6].size() > kCookieMaxBytes)
    return std::nullopt;
  c.domain = ascii_lower(domain);
  c.host_only = !*subdomains;
  c.path = f[2];
  c.secure = *secure;
  c.expiry = static_cast<std::time_t>(*expiry);
  c.name = f[5];
  c.value = f[6];
  return c;
}

}  // namespace

bool public_suffix_p(const std::string& domain) {
  const psl_ctx_t* ctx = suffix_list();
  if (!ctx) return domain.find('.') == std::string::npos;  // no list: at least the top level
  return psl_is_public_suffix(ctx, domain.c_str()) != 0;
}

bool domain_match(std::string_view host, std::string_view domain) {
  if (iequals(host, domain)) return true;
  if (domain.empty() || host.size() <= domain.size()) return false;
  size_t at = host.size() - domain.size();
  return host[at - 1] == '.' && iequals(host.substr(at), domain) && !ip_address_p(host);
}

bool path_match(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (request_path.substr(0, cookie_path.size()) != cookie_path) return false;
  return (!cookie_path.empty() && cookie_path.back() == '/') ||
         (request_path.size() > cookie_path.size() && request_path[cookie_path.size()] == '/');
}

std::string default_path(std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return "/";
  size_t last = request_path.rfind('/');
  if (last == 0) return "/";
  return std::string(request_path.substr(0, last));
}

std::optional<cookie> parse_set_cookie(std::string_view header, const cookie_origin& from,
                                       std::time_t now, std::string* why) {
  if (has_line_ctl(header)) {
    *why = "it holds control bytes";
    return std::nullopt;
  }
  size_t semi = header.find(';');
  std::string_view pair = header.substr(0, semi);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) {
    *why = "it has no `='";
    return std::nullopt;
  }
  cookie c;
  c.name = trim_blanks(pair.substr(0, eq));
  c.value = trim_blanks(pair.substr(eq + 1));
  if (c.name.empty()) {
    *why = "it has no name";
    return std::nullopt;
  }
  if (has_ctl(c.name) || has_ctl(c.value)) {
    *why = "it holds control bytes";
    return std::nullopt;
  }
  if (c.name.size() + c.value.size() > kCookieMaxBytes) {
    *why = "it is larger than " + std::to_string(kCookieMaxBytes) + " bytes";
    return std::nullopt;
  }
  cookie_attributes a;
  while (semi != std::string_view::npos) {
    size_t next = header.find(';', semi + 1);
    take_attribute(header.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1),
                   a);
    semi = next;
  }
  if (a.secure && !from.secure) {
    *why = "it is Secure, but came without TLS";
    return std::nullopt;
  }
  std::string host = ascii_lower(from.host);
  if (!set_domain(c, a.domain, host, why)) return std::nullopt;
  c.path = a.path ? *a.path : default_path(request_path(from.path));
  c.secure = a.secure;
  c.http_only = a.http_only;
  c.expiry = expiry_of(a, now);
  return c;
}

void cookie_jar::store(std::string_view set_cookie, const cookie_origin& from, std::time_t now) {
  std::string why;
  std::optional<cookie> c = parse_set_cookie(set_cookie, from, now, &why);
  if (!c) {
    debug_logprintf("Cookie from %s refused: %s.\n", printable(from.host).c_str(), why.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  add(std::move(*c), now);
}

void cookie_jar::add(cookie c, std::time_t now) {
  std::vector<cookie>& list = by_domain_[c.domain];
  auto same = std::find_if(list.begin(), list.end(), [&](const cookie& old) {
    return old.name == c.name && old.path == c.path;
  });
  if (same != list.end()) {
    c.creation = same->creation;  // a replaced cookie keeps its place in the Cookie line
    list.erase(same);
    --count_;
  } else {
    c.creation = next_creation_++;
  }
  if (expired_p(c, now)) {  // an expired cookie only deletes the one it replaces
    if (list.empty()) by_domain_.erase(c.domain);
    return;
  }
  if (list.size() >= kCookiesPerDomain) {
    size_t before = list.size();
    std::erase_if(list, [&](const cookie& old) { return expired_p(old, now); });
    count_ -= before - list.size();
    if (list.size() >= kCookiesPerDomain) evict_oldest(list, kCookiesPerDomain, "for its domain");
  }
  if (count_ >= kCookiesInJar) {
    drop_expired(now);
    if (count_ >= kCookiesInJar) {
      std::vector<cookie>* oldest = nullptr;  // the list that holds the oldest cookie
      unsigned long first = 0;
      for (auto& [domain, cookies] : by_domain_)
        for (const cookie& k : cookies)
          if (!oldest || k.creation < first) {
            oldest = &cookies;
            first = k.creation;
          }
      if (oldest) evict_oldest(*oldest, kCookiesInJar, "in all");
    }
  }
  by_domain_[c.domain].push_back(std::move(c));
  ++count_;
}

// Removes the oldest cookie of `list` to make room; the debug log names it.
void cookie_jar::evict_oldest(std::vector<cookie>& list, size_t limit, const char* why) {
  auto oldest = std::min_element(list.begin(), list.end(), [](const cookie& a, const cookie& b) {
    return a.creation < b.creation;
  });
  if (oldest == list.end()) return;
  debug_logprintf("Cookie `%s' for %s dropped: more than %zu cookies %s.\n",
                  printable(oldest->name).c_str(), oldest->domain.c_str(), limit, why);
  list.erase(oldest);
  --count_;
}

void cookie_jar::drop_expired(std::time_t now) {
  for (auto it = by_domain_.begin(); it != by_domain_.end();) {
    size_t before = it->second.size();
    std::erase_if(it->second, [&](const cookie& c) { return expired_p(c, now); });
    count_ -= before - it->second.size();
    it = it->second.empty() ? by_domain_.erase(it) : std::next(it);
  }
}

std::string cookie_jar::cookie_header(const cookie_origin& to, std::time_t now) {
  std::string host = ascii_lower(to.host);
  std::string path = request_path(to.path);
  std::lock_guard<std::mutex> lock(mu_);
  if (by_domain_.empty()) return {};
  std::vector<const cookie*> found;
  for (const std::string& domain : candidate_domains(host)) {
    auto it = by_domain_.find(domain);
    if (it == by_domain_.end()) continue;
    for (const cookie& c : it->second) {
      if (c.host_only ? c.domain != host : !domain_match(host, c.domain)) continue;
      if (!path_match(path, c.path) || (c.secure && !to.secure) || expired_p(c, now)) continue;
      found.push_back(&c);
    }
  }
  // RFC 6265 5.4 step 2: longer paths first, then the cookies created earlier.
  std::sort(found.begin(), found.end(), [](const cookie* a, const cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->creation < b->creation;
  });
  std::string line;
  for (const cookie* c : found) {
    if (!line.empty()) line += "; ";
    line += c->name + "=" + c->value;
  }
  return line;
}

void cookie_jar::add_netscape_text(std::string_view text, const std::string& name,
                                   std::time_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  int number = 0, junk = 0;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_blanks(line).empty() || (line.front() == '#' && line.substr(0, 10) != "#HttpOnly_"))
      continue;
    std::optional<cookie> c = netscape_line(line);
    if (!c) {
      if (++junk <= kJunkLinesShown)
        logprintf(LV_NOTQUIET, "%s:%d: not a cookie line, ignored.\n", name.c_str(), number);
      continue;
    }
    if (!expired_p(*c, now)) add(std::move(*c), now);
  }
  if (junk > kJunkLinesShown)
    logprintf(LV_NOTQUIET, "%s: %d more lines that are not cookie lines ignored.\n", name.c_str(),
              junk - kJunkLinesShown);
}

bool cookie_jar::load(const std::string& file, std::time_t now) {
  unique_file fp(std::fopen(file.c_str(), "rb"));
  std::string text;
  if (fp) text = load_file(fp.get());
  if (!fp || std::ferror(fp.get())) {
    logprintf(LV_NOTQUIET, "Cannot read cookies from `%s' (%s).\n", file.c_str(),
              std::strerror(errno));
    return false;
  }
  add_netscape_text(text, file, now);
  return true;
}

std::string cookie_jar::netscape_text(bool keep_session, std::time_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& [domain, cookies] : by_domain_) {
    std::vector<const cookie*> sorted;
    for (const cookie& c : cookies)
      if (!expired_p(c, now) && (c.expiry != 0 || keep_session)) sorted.push_back(&c);
    std::sort(sorted.begin(), sorted.end(),
              [](const cookie* a, const cookie* b) { return a->creation < b->creation; });
    for (const cookie* c : sorted) {
      if (c->http_only) out += "#HttpOnly_";
      out += (c->host_only ? "" : ".") + c->domain + "\t" + (c->host_only ? "FALSE" : "TRUE") +
             "\t" + c->path + "\t" + (c->secure ? "TRUE" : "FALSE") + "\t" +
             std::to_string(static_cast<long long>(c->expiry)) + "\t" + c->name + "\t" + c->value +
             "\n";
    }
  }
  return out;
}

bool cookie_jar::save(const std::string& file, bool keep_session, std::time_t now) {
  std::string text =
      "# Netscape HTTP Cookie File\n"
      "# Written by Zubo. Cookies are secrets: keep this file to yourself.\n\n" +
      netscape_text(keep_session, now);
  // A new file (mode 0600) beside the old one, renamed over it: a link at the name is
  // replaced, never written through, and the file is never seen half written.
  std::string tmp;
  unique_file fp = open_temporary_file(file, &tmp);
  bool ok = fp && std::fwrite(text.data(), 1, text.size(), fp.get()) == text.size();
  int saved = errno;
  if (fp && close_checked(fp) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && std::rename(tmp.c_str(), file.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    if (!tmp.empty()) std::remove(tmp.c_str());
    logprintf(LV_NOTQUIET, "Cannot write cookies to `%s' (%s).\n", file.c_str(),
              std::strerror(saved));
  }
  return ok;
}

size_t cookie_jar::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

void cookie_jar::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  by_domain_.clear();
  count_ = 0;
  next_creation_ = 0;
}

cookie_jar& run_cookies() {
  static cookie_jar jar;
  return jar;
}
