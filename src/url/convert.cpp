#include "url/convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/local_file.h"
#include "base/text.h"
#include "log/log.h"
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

int replace_file_contents(const std::string& file, std::string_view content) {
  std::string tmp;
  unique_file fp = open_temporary_file(file, &tmp);
  if (!fp) return -1;
  // The new page keeps the permissions of the old one.
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) ::fchmod(::fileno(fp.get()), st.st_mode & 07777);
  bool ok = std::fwrite(content.data(), 1, content.size(), fp.get()) == content.size();
  int saved = errno;
  if (close_checked(fp) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  return 0;
}

void convert_links(const std::string& file, const urlpos_list& links) {
  logprintf(LV_VERBOSE, "Converting %s... ", file.c_str());
  std::string buf;
  {
    unique_file fp(std::fopen(file.c_str(), "rb"));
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
    if (!(link.flags & LINK_TO_LOCAL) || (link.flags & LINK_RELATIVE) || !link.local_file) {
      debug_logprintf("Skipping %s at position %d (flags %d).\n", mask_url_text(link.url).c_str(),
                      static_cast<int>(link.offset), link.flags);
      continue;
    }
    // Links come in document order; one that overlaps what was already written is skipped.
    if (link.offset < static_cast<long>(copied) || link.length < 0 ||
        link.length > size - link.offset)
      continue;
    std::string rel = construct_relative(file, *link.local_file);
    out.append(buf, copied, static_cast<size_t>(link.offset) - copied);
    out += rel;
    debug_logprintf("ABS2REL: %s to %s at position %d in %s.\n", mask_url_text(link.url).c_str(),
                    rel.c_str(), static_cast<int>(link.offset), file.c_str());
    copied = static_cast<size_t>(link.offset + link.length);
    changed = true;
  }
  if (!changed) {  // nothing to rewrite: the page stays untouched
    logputs(LV_VERBOSE, "done.\n");
    return;
  }
  out.append(buf, copied, std::string::npos);
  if (replace_file_contents(file, out) != 0) {
    logprintf(LV_NOTQUIET, "Cannot convert links in %s: %s\n", file.c_str(), std::strerror(errno));
    return;
  }
  logputs(LV_VERBOSE, "done.\n");
}

void convert_all_links() {
  for (std::string_view saved_name : recursive_saved_html()) {
    const std::string name(saved_name);
    debug_logprintf("Rescanning %s\n", name.c_str());
    std::optional<std::string> url = recursive_url_of_file(name);
    if (url)
      debug_logprintf("It should correspond to %s.\n", mask_url_text(*url).c_str());
    else
      debug_logprintf("I cannot find the corresponding URL.\n");
    urlpos_list links = get_urls_html(name, url, true);
    if (links.empty()) continue;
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
}
