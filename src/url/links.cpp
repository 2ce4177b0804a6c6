#include "url/links.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/options.h"
#include "base/text.h"
#include "base/unique_file.h"
#include "log/log.h"
#include "url/html.h"
#include "url/url.h"

namespace {

bool ends_url(unsigned char c) {
  if (c < 0x20 || c > 0x7e || c == ' ') return true;
  switch (c) {
    case '!':
    case '"':
    case '#':
    case '\'':
    case '(':
    case ')':
    case ',':
    case '<':
    case '>':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

// A link text has a scheme when it begins with one of the recognised prefixes; unlike a URL
// typed by the user, it may not carry a "URL:" label in front.
bool link_has_scheme(std::string_view text) {
  for (const char* p : protostrings)
    if (istarts_with(text, p)) return true;
  return false;
}

}  // namespace

std::optional<std::string> read_link_file(const std::optional<std::string>& file, bool html) {
  bool from_stdin = !file || *file == "-";
  std::string name = from_stdin ? "-" : *file;
  std::string content;
  if (from_stdin) {
    content = load_file(stdin);
  } else {
    unique_file f(std::fopen(name.c_str(), "rb"));
    if (!f) {
      logprintf(LV_NOTQUIET, "%s: %s\n", name.c_str(), std::strerror(errno));
      return std::nullopt;
    }
    content = load_file(f.get());
  }
  long size = static_cast<long>(content.size());
  if (html)
    debug_logprintf("Loaded HTML file %s (size %ld).\n", name.c_str(), size);
  else
    debug_logprintf("Loaded %s (size %ld).\n", name.c_str(), size);
  return content;
}

std::optional<std::string_view> findurl(std::string_view buf) {
  for (size_t pos = 0; pos < buf.size(); ++pos) {
    std::string_view here = buf.substr(pos);
    for (const char* proto : protostrings) {
      size_t n = std::strlen(proto);
      if (here.size() <= n || !istarts_with(here, proto)) continue;
      size_t end = 0;
      while (end < here.size() && !ends_url(static_cast<unsigned char>(here[end]))) ++end;
      return here.substr(0, end);
    }
  }
  return std::nullopt;
}

urlpos_list get_urls_file(const std::optional<std::string>& file) {
  urlpos_list list;
  std::optional<std::string> content = read_link_file(file, false);
  if (!content) return list;
  std::string_view rest = *content;
  while (auto found = findurl(rest)) {
    urlpos link;
    link.url = std::string(*found);
    link.offset = static_cast<long>(found->data() - content->data());
    link.length = static_cast<long>(found->size());
    list.push_back(std::move(link));
    size_t next = static_cast<size_t>(found->data() - rest.data()) + found->size();
    rest.remove_prefix(next == 0 ? 1 : next);
  }
  return list;
}

std::string construct(std::string_view base, std::string_view link, bool resolve) {
  if (!resolve) return std::string(link);
  if (!link.empty() && link[0] == '/') {
    size_t i = 0;
    for (; i < base.size(); ++i) {
      if (base[i] != '/') continue;
      if (i + 1 < base.size() && base[i + 1] == '/') {
        ++i;  // a "//" pair is passed over
        continue;
      }
      break;
    }
    return std::string(base.substr(0, i)) + std::string(link);
  }
  size_t last = base.size() > 1 ? base.rfind('/') : std::string_view::npos;
  if (last == 0) last = std::string_view::npos;
  if (last == std::string_view::npos || base[last - 1] == '/')
    return std::string(base) + "/" + std::string(link);
  return std::string(base.substr(0, last + 1)) + std::string(link);
}

void add_url(urlpos_list& list, const std::string& url, const std::string& local_file) {
  urlpos link;
  link.url = url;
  link.local_file = local_file;
  list.insert(list.begin(), std::move(link));
}

urlpos_list get_urls_html(const std::optional<std::string>& file,
                          const std::optional<std::string>& this_url, bool quiet_base) {
  urlpos_list list;
  std::optional<std::string> content = read_link_file(file, true);
  if (!content) return list;
  const std::string name = !file ? "-" : *file;
  const std::string& buf = *content;
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };

  const char* p = buf.data();
  size_t remaining = buf.size();
  for (bool first = true;; first = false) {
    size_t len = 0;
    const char* found = htmlfindurl(p, remaining, &len, first);
    if (!found) break;
    remaining -= static_cast<size_t>(found + len - p);
    p = found + len;

    const char* start = found;
    const char* end = found + len;
    while (start < end && is_space(*start)) ++start;
    while (end > start && is_space(end[-1])) --end;
    if (start == end) break;  // an empty value ends the links of this document
    std::string_view text(start, static_cast<size_t>(end - start));

    bool scheme = link_has_scheme(text);
    if (scheme && istarts_with(text, "http:") && !istarts_with(text, "http://")) scheme = false;
    if (!scheme && text.size() > 5 && istarts_with(text, "http:")) text.remove_prefix(5);

    std::string url;
    if (scheme) {
      if (!istarts_with(text, "http://") && !istarts_with(text, "https://") &&
          !istarts_with(text, "ftp://"))
        continue;
      url = std::string(text);
    } else {
      const std::string* scanned = html_base();
      std::optional<std::string> base = scanned    ? std::optional<std::string>(*scanned)
                                        : this_url ? this_url
                                                   : opt.base;
      if (!base) {
        if (!opt.quiet && !quiet_base)
          logprintf(LV_NOTQUIET, "Error (%s): Link %.*s without a base provided.\n", name.c_str(),
                    static_cast<int>(text.size()), text.data());
        continue;
      }
      std::string effective;
      if (this_url) {
        effective = construct(*this_url, *base, !has_proto(*base));
      } else if (!has_proto(*base)) {
        logprintf(LV_NOTQUIET, "Error (%s): Base %s relative, without referer URL.\n", name.c_str(),
                  base->c_str());
        continue;
      } else {
        effective = *base;
      }
      url = construct(effective, text, true);
    }
    if (opt.debug) {
      const std::string* scanned = html_base();
      logprintf(LV_ALWAYS, "file %s; this_url %s; base %s\nlink: %s; constr: %s\n", name.c_str(),
                this_url ? mask_url_text(*this_url).c_str() : "(null)",
                scanned ? mask_url_text(*scanned).c_str() : "(null)",
                scheme ? mask_url_text(text).c_str() : std::string(text).c_str(),
                mask_url_text(url).c_str());
    }
    urlpos link;
    link.url = std::move(url);
    link.offset = static_cast<long>(text.data() - buf.data());
    link.length = static_cast<long>(text.size());
    if (!scheme) link.flags = LINK_NO_SCHEME | (text[0] != '/' ? LINK_RELATIVE : 0);
    list.push_back(std::move(link));
  }
  return list;
}
