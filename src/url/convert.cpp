#include "url/convert.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/local_file.h"
#include "base/options.h"
#include "base/text.h"
#include "log/log.h"
#include "url/originals.h"
#include "url/saved.h"
#include "url/url.h"

std::string construct_relative(const std::string& document, const std::string& target) {
  if (!target.empty() && target[0] == '/') return target;
  size_t common = 0;
  size_t i = 0;
  for (; i < document.size() && i < target.size() && document[i] == target[i]; ++i) {
    if (document[i] == '/') common = i + 1;
  }
  std::string out;
  for (size_t j = i; j < document.size(); ++j) {
    if (document[j] == '/') out += "../";
  }
  out.append(target, common, std::string::npos);
  return out;
}

namespace {

bool url_safe(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("/-._~!$*+,;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The segments of a relative path, with "." and empty ones dropped and ".." taking one back.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else
        out.push_back(seg);
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = slash + 1;
  }
  return out;
}

}  // namespace

std::string local_link_url(const std::string& document, const std::string& target) {
  std::string out;
  for (char c : construct_relative(document, target)) {
    auto b = static_cast<unsigned char>(c);
    if (url_safe(b))
      out += c;
    else
      append_percent_escape(out, b);
  }
  return out;
}

namespace {

// The local path (as path_segments) that the relative link text `link` leads to from the local
// file `document`, or nullopt when it leads to no file (absolute, empty, a directory).
std::optional<std::vector<std::string>> link_path(const std::string& document,
                                                  std::string_view link) {
  link = link.substr(0, link.find_first_of("?#"));
  if (link.empty() || link[0] == '/') return std::nullopt;
  std::string path(link);
  decode_string(path);
  size_t slash = document.rfind('/');
  if (slash != std::string::npos) path = document.substr(0, slash + 1) + path;
  // A link that names a directory ends in "/": it leads to no file.
  if (path.back() == '/') return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view seg : path_segments(path)) out.emplace_back(seg);
  return out;
}

}  // namespace

bool link_reaches_p(const std::string& document, std::string_view link, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  std::optional<std::vector<std::string>> path = link_path(document, link);
  if (!path) return false;
  const std::vector<std::string_view> want = path_segments(target);
  return std::equal(path->begin(), path->end(), want.begin(), want.end());
}

namespace {

// Whether the flags of `link` ask for a rewrite: a downloaded target, and a link that is not
// relative (with opt.locallinks, a relative one too, when it misses the local copy).
bool flagged_for_rewrite(const urlpos& link) {
  if (!(link.flags & LINK_TO_LOCAL) || !link.local_file) return false;
  return !(link.flags & LINK_RELATIVE) || opt.locallinks;
}

// A relative link that already leads to its target's local copy on disk stays as written.
bool already_local(const std::string& file, const std::string& buf, const urlpos& link) {
  if (!(link.flags & LINK_RELATIVE)) return false;
  std::string_view text = std::string_view(buf).substr(static_cast<size_t>(link.offset),
                                                       static_cast<size_t>(link.length));
  return link_reaches_p(file, text, *link.local_file);
}

// A relative link that leads on disk to the local copy of another document of the run: its own
// target was saved under a numbered name because that document had the name first.
bool leads_to_another_document(const std::string& file, const std::string& buf,
                               const urlpos& link) {
  if (!(link.flags & LINK_RELATIVE) || !(link.flags & LINK_TO_LOCAL) || !link.local_file ||
      link.length < 0 || link.local_file->empty() || (*link.local_file)[0] == '/')
    return false;
  std::string_view text = std::string_view(buf).substr(static_cast<size_t>(link.offset),
                                                       static_cast<size_t>(link.length));
  std::optional<std::vector<std::string>> path = link_path(file, text);
  if (!path) return false;
  const std::vector<std::string_view> own = path_segments(*link.local_file);
  if (std::equal(path->begin(), path->end(), own.begin(), own.end())) return false;
  std::string reached;
  for (const std::string& seg : *path) reached += (reached.empty() ? "" : "/") + seg;
  return recursive_url_of_file(reached).has_value();
}

// A relative link to a document whose server named its local copy: the link leads to the name
// its URL would give, where no copy is.
bool leads_past_server_name(const urlpos& link) {
  return (link.flags & LINK_RELATIVE) && (link.flags & LINK_TO_LOCAL) && link.local_file &&
         recursive_file_named_by_server(*link.local_file);
}

void log_skipped(const urlpos& link) {
  debug_logprintf("Skipping %s at position %d (flags %d).\n", mask_url_text(link.url).c_str(),
                  static_cast<int>(link.offset), link.flags);
}

}  // namespace

void convert_links(const std::string& file, const urlpos_list& links) {
  logprintf(LV_VERBOSE, "Converting %s... ", file.c_str());
  const std::string source = server_copy(file);
  std::string buf;
  {
    unique_file fp(std::fopen(source.c_str(), "rb"));
    if (!fp) {
      logprintf(LV_NOTQUIET, "Cannot convert links in %s: %s\n", file.c_str(),
                std::strerror(errno));
      return;
    }
    buf = load_file(fp.get());
  }
  std::string out;
  out.reserve(buf.size());
  bool changed = false;
  const long size = static_cast<long>(buf.size());
  size_t copied = 0;
  for (const urlpos& link : links) {
    if (link.offset >= size) {
      debug_logprintf("Something strange is going on.  Please investigate.");
      break;
    }
    if (!flagged_for_rewrite(link) && !leads_to_another_document(file, buf, link) &&
        !leads_past_server_name(link)) {
      log_skipped(link);
      continue;
    }
    // Links come in document order; one that overlaps what was already written is skipped.
    if (link.offset < static_cast<long>(copied) || link.length < 0 ||
        link.length > size - link.offset)
      continue;
    if (already_local(file, buf, link)) {
      log_skipped(link);
      continue;
    }
    std::string rel = opt.locallinks ? local_link_url(file, *link.local_file)
                                     : construct_relative(file, *link.local_file);
    out.append(buf, copied, static_cast<size_t>(link.offset) - copied);
    out += rel;
    debug_logprintf("ABS2REL: %s to %s at position %d in %s.\n", mask_url_text(link.url).c_str(),
                    rel.c_str(), static_cast<int>(link.offset), file.c_str());
    copied = static_cast<size_t>(link.offset + link.length);
    changed = true;
  }
  // Nothing to rewrite: the page stays untouched, unless it is to be written from its original.
  if (!changed && source == file) {
    logputs(LV_VERBOSE, "done.\n");
    return;
  }
  out.append(buf, copied, std::string::npos);
  // Without its original the page is still converted; a refresh then fetches it again.
  if (opt.keeporiginals && source == file && keep_original(file) != 0)
    logprintf(LV_NOTQUIET, "Cannot keep the original of %s: %s\n", file.c_str(),
              std::strerror(errno));
  if (replace_file_contents(file, out) != 0) {
    logprintf(LV_NOTQUIET, "Cannot convert links in %s: %s\n", file.c_str(), std::strerror(errno));
    return;
  }
  logputs(LV_VERBOSE, "done.\n");
}

namespace {

// Converts one saved file of the run against everything saved.
void convert_saved(const std::string& name, bool css) {
  debug_logprintf("Rescanning %s\n", name.c_str());
  std::optional<std::string> url = recursive_url_of_file(name);
  if (url)
    debug_logprintf("It should correspond to %s.\n", mask_url_text(*url).c_str());
  else
    debug_logprintf("I cannot find the corresponding URL.\n");
  const std::string source = server_copy(name);
  urlpos_list links = css ? get_urls_css(source, url, true) : get_urls_html(source, url, true);
  if (links.empty()) return;
  for (size_t i = 0; i < links.size(); ++i) {
    url_record u;
    if (parseurl(links[i].url, u, false) != URLOK) continue;
    std::optional<std::string> local = recursive_file_of_url(u.url);
    if (local)
      debug_logprintf("%s flagged for conversion, local %s\n", mask_url_text(u.url).c_str(),
                      local->c_str());
    links.set_local(i, local);
  }
  convert_links(name, links);
}

}  // namespace

void convert_all_links() {
  for (std::string_view name : recursive_saved_html()) convert_saved(std::string(name), false);
  for (std::string_view name : recursive_saved_css()) convert_saved(std::string(name), true);
}
