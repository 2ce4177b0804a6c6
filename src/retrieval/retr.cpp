#include "retrieval/retr.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/paths.h"
#include "base/text.h"
#include "ftp/ftp.h"
#include "http/http.h"
#include "http/http_request.h"
#include "log/log.h"
#include "net/host.h"
#include "url/links.h"
#include "url/rules.h"

namespace {

// A chain of redirections longer than this is abandoned; it also ends cycles through two or
// more URLs, which the same-URL test alone does not catch.
constexpr int MAX_REDIRECTIONS = 20;

// Puts the parsed record behind the proxy named by `proxy`: the outer record describes the
// proxy server, its `proxied` field the requested URL. PROXYFAIL after a message when the proxy
// text is not a usable HTTP URL.
xfer_status wrap_in_proxy(std::unique_ptr<url_record>& u, const std::string& proxy) {
  auto outer = std::make_unique<url_record>();
  outer->proxied = std::move(u);
  xfer_status result = parseurl(proxy, *outer, false);
  if (result != URLOK || outer->proto != URLHTTP || outer->tls) {
    std::string shown = mask_url_text(proxy);
    if (result != URLOK && outer->proto == URLHTTP)
      logprintf(LV_NOTQUIET, "Proxy %s: %s.\n", shown.c_str(), uerrmsg(result));
    else
      logprintf(LV_NOTQUIET, "Proxy %s: Must be HTTP.\n", shown.c_str());
    return PROXYFAIL;
  }
  u = std::move(outer);
  return URLOK;
}

// The proxy of "https://" URLs: the httpsproxy setting, else the environment's https_proxy.
std::optional<std::string> https_proxy() {
  if (opt.httpsproxy) return opt.httpsproxy;
  if (const char* env = std::getenv("https_proxy")) return std::string(env);
  return std::nullopt;
}

bool html_suffix(const std::string& name) {
  std::optional<std::string> suf = suffix(name);
  return suf && (iequals(*suf, "html") || iequals(*suf, "htm"));
}

}  // namespace

xfer_status retrieve_url(const std::string& origurl, std::optional<std::string>* file,
                         std::optional<std::string>* newloc,
                         const std::optional<std::string>& refurl, int* dt, bool user_url,
                         bool ftp_trees) {
  int local_dt = 0;
  if (!dt) dt = &local_dt;
  std::string url = origurl;
  if (file) file->reset();
  if (newloc) newloc->reset();
  bool redirected = false;
  bool from_tls = false;  // the chain of redirections began or passed through "https://"
  int redirections = 0;
  // The local name of the URL asked for, kept over its redirections: a server may not choose
  // which of the user's files is written.
  std::optional<std::string> pinned;
  // Recursion keeps the designed names: they place each document in the tree of its URL.
  const bool keep_name = user_url && !opt.recursive;

  for (;;) {
    auto u = std::make_unique<url_record>();
    xfer_status result = parseurl(url, *u, redirected);
    if (result != URLOK) {
      logprintf(LV_NOTQUIET, "%s: %s.\n", mask_url_text(url).c_str(), uerrmsg(result));
      return result;
    }
    u->referer = refurl;
    from_tls = from_tls || u->tls;
    u->after_tls = from_tls && !u->tls;
    if (user_url && !redirected) set_http_credentials_host(u->host);

    if (opt.useproxy) {
      std::optional<std::string> proxy = u->tls ? https_proxy() : getproxy(u->proto);
      if (proxy && no_proxy_match(u->host, opt.noproxy)) {
        if (wrap_in_proxy(u, *proxy) != URLOK) return PROXYFAIL;
      }
    }

    std::optional<std::string> location;
    if (pinned) u->local = pinned;
    if (u->proto == URLHTTP) {
      result = http_loop(*u, location, dt);
      if (keep_name && !redirected) pinned = u->local;
    } else {
      ftp_walk walk;
      walk.recursive = opt.recursive && !redirected && ftp_trees;
      walk.glob = opt.glob && !pinned;  // one document under one name
      result = ftp_loop(*u, dt, walk);
      if (redirected && u->local && html_suffix(*u->local)) *dt |= DOC_HTML;
    }

    if (result != NEWLOC) {
      if (file) *file = u->local;
      if (newloc) *newloc = std::move(url);
      return result;
    }

    // A relative location (allowed since RFC 7231) is taken from the URL that was requested.
    const url_record& requested = u->proxied ? *u->proxied : *u;
    if (location) location = resolve_reference(requested.url, *location);
    std::string target = location.value_or(std::string());
    if (url_equal(url, target)) {
      logprintf(LV_NOTQUIET, "%s: Redirection to itself.\n", mask_url_text(target).c_str());
      return BADSTATUS;
    }
    if (++redirections > MAX_REDIRECTIONS) {
      logprintf(LV_NOTQUIET, "%s: Too many redirections; giving up.\n", mask_url_text(url).c_str());
      return BADSTATUS;
    }
    if (location) url = std::move(*location);
    redirected = true;
  }
}

std::optional<std::string> getproxy(xfer_status proto) {
  const std::optional<std::string>* setting = nullptr;
  const char* variable = nullptr;
  if (proto == URLHTTP) {
    setting = &opt.httpproxy;
    variable = "http_proxy";
  } else if (proto == URLFTP) {
    setting = &opt.ftpproxy;
    variable = "ftp_proxy";
  } else {
    return std::nullopt;
  }
  if (*setting) return *setting;
  if (const char* env = std::getenv(variable)) return std::string(env);
  return std::nullopt;
}

int no_proxy_match(const std::string& host, const string_vector& no_proxy) {
  if (no_proxy.empty()) return 1;
  return sufmatch(no_proxy, host) ? 0 : 1;
}

void opt_url(url_record& u) {
  u.host = realhost(u.host);
  u.url = str_url(u, false).value_or(u.url);
}
