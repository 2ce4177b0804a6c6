#include "url/local_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/options.h"
#include "base/paths.h"
#include "base/text.h"
#include "log/log.h"
#include "net/host.h"
#include "support/platform.h"
#include "url/rules.h"
#include "url/run_names.h"

namespace {

// One path component taken from outside (a host name, a file name): it must stay one
// component, must not be "." or "..", and holds no control byte (a CR or LF in a file name
// breaks every listing and script that reads it), each encoded as "%XX".
std::string confine_component(const std::string& name) {
  if (name == "." || name == "..") {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) out += "%2E";
    return out;
  }
  std::string out;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7f)
      append_percent_escape(out, byte);
    else
      out += c;
  }
  return out;
}

bool has_dot_segment(const std::string& dir) {
  size_t start = 0;
  for (;;) {
    size_t slash = dir.find('/', start);
    std::string_view seg = std::string_view(dir).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

// A directory from the parser is already simplified; one assembled elsewhere (from a listing)
// may not be, and must not climb above the tree either way.
std::string confine_dir(std::string dir) {
  if (has_dot_segment(dir)) path_simplify(dir);
  size_t lead = dir.find_first_not_of('/');
  dir.erase(0, lead == std::string::npos ? dir.size() : lead);
  return dir;
}

std::string file_or_index(const url_record& u) {
  return u.file.empty() ? std::string("index.html") : confine_component(u.file);
}

// With local links, a name made from a URL with a query ("style.css?v=2" saved as
// "style.css_3Fv=2") gets the suffix of the URL's file again ("style.css_3Fv=2.css"): a browser
// reading the copy from disk knows a stylesheet or an image by its suffix.
void keep_query_suffix(const url_record& u, std::string& name) {
  size_t question = u.file.find('?');
  if (!opt.locallinks || question == std::string::npos) return;
  std::string_view file = std::string_view(u.file).substr(0, question);
  size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file.size()) return;
  std::string_view suf = file.substr(dot + 1);
  for (char c : suf)
    if (!std::isalnum(static_cast<unsigned char>(c))) return;
  name += '.';
  name += suf;
}

// The form a name built from a URL takes on disk, whichever protocol fetched it: a "?" becomes
// "%3F", then every "%" (of an escape made above, or of the name itself) becomes "_", so that
// "page?id=1" is saved as "page_3Fid=1" and the directory "dir with space" as
// "dir_20with_20space", over HTTP and FTP alike.
std::string on_disk(const url_record& u, std::string name) {
  if (name.find('?') != std::string::npos) name = replace_question(name);
  replace_percent(name);
  keep_query_suffix(u, name);
  return name;
}

}  // namespace

int count_slashes(const std::string& s) {
  int n = 0;
  for (char c : s)
    if (c == '/') ++n;
  return n;
}

std::string mkstruct(const url_record& u) {
  std::string dir = confine_dir(u.dir);

  if (opt.cutdirs != 0) {
    int levels = count_slashes(dir) + 1;
    int k = opt.cutdirs < levels ? opt.cutdirs : levels;
    size_t i = 0;
    int passed = 0;
    for (; i < dir.size() && passed < k; ++i)
      if (dir[i] == '/') ++passed;
    dir = passed < k ? std::string() : dir.substr(i);
  }

  std::string head;
  // An IPv6 host directory is named as the URL writes the host, "[::1]": it is kept out of the
  // encoding that would turn its brackets and colons into "%5B%3A%3A1%5D".
  size_t address_at = 0, address_len = 0;
  if (opt.addhostdir) {
    if (ipv6_literal_p(u.host)) {
      head = url_host_text(u.host);
      address_len = head.size();
    } else {
      head = confine_component(opt.simplehostcheck ? u.host : realhost(u.host));
    }
    if (opt.dirprefix != ".") {
      head = opt.dirprefix + "/" + head;
      address_at = opt.dirprefix.size() + 1;
    }
  } else if (opt.dirprefix != ".") {
    head = opt.dirprefix;
  }

  if (!head.empty()) dir = head + (!dir.empty() && dir[0] == '/' ? "" : "/") + dir;
  if (contains_unsafe(dir)) dir = encode_string_except(dir, address_at, address_len);
  if (!dir.empty() && dir.back() == '/') dir.pop_back();

  std::string name = dir;
  if (!name.empty()) name += '/';
  name += file_or_index(u);
  return name;
}

namespace {

// Whether the settings keep a local name as it is rather than number it when it exists.
bool names_kept() { return opt.noclobber || opt.alwaysrest || opt.timestamping || opt.dirstruct; }

// The canonical URL that claims a local name. An FTP listing walk names each entry by changing
// only the file and directory of one record, so an FTP URL is built from the record's parts. A
// directory's document is saved as its index.html: "/d/" and "/d/index.html" are one document
// and claim its name as one.
std::string claimant(const url_record& u) {
  std::string url = u.proto == URLFTP ? str_url(u, false).value_or(u.url) : u.url;
  if (u.file.empty() && !url.empty() && url.back() == '/') url += "index.html";
  return url;
}

// `name` as it is where names are kept (unless a directory stands there), else its first free
// numbered form; and of these, the first that no other document of this run was given, which
// `url` then holds (with no `url`, the name is given to none). A file on disk from an earlier run
// is no reason to number a kept name.
std::string settled(const std::string& name, const std::optional<std::string>& url) {
  const bool keep = names_kept() && !(file_exists_p(name) && !file_non_directory_p(name));
  std::optional<std::string> held;  // the first form another document holds
  for (int n = 0;; ++n) {
    std::string candidate = numbered_name(name, n);
    const bool in_the_way = keep ? file_exists_p(candidate) && !file_non_directory_p(candidate)
                                 : file_exists_p(candidate);
    if (in_the_way) continue;
    if (!url || claim_local_name(candidate, *url)) {
      if (held)
        logprintf(LV_VERBOSE,
                  "`%s' is the local name of another document of this run; saving as `%s'.\n",
                  held->c_str(), candidate.c_str());
      return candidate;
    }
    if (!held) held = candidate;
  }
}

bool html_suffix_p(const std::string& name) {
  std::optional<std::string> suf = suffix(name);
  return suf && (iequals(*suf, "html") || iequals(*suf, "htm"));
}

// The name of the shared rule, before numbering: numbering looks at the name that is written,
// so that an existing copy is kept.
std::string named_by_rule(const url_record& u) {
  std::string name;
  if (opt.dirstruct) {
    name = mkstruct(u);
  } else {
    name = file_or_index(u);
    if (opt.dirprefix != ".") name = opt.dirprefix + "/" + name;
  }
  return on_disk(u, std::move(name));
}

}  // namespace

std::string url_filename(const url_record& u) { return settled(named_by_rule(u), claimant(u)); }

void claim_url_filename(const url_record& u) {
  std::string name = named_by_rule(u);
  const std::string url = claimant(u);
  if (names_kept() && claim_local_name(name, url)) return;
  (void)settled(name, url);
}

std::string scratch_filename(const url_record& u) {
  return settled(named_by_rule(u), std::nullopt);
}

namespace {

bool control_p(unsigned char c) { return c < 0x20 || c == 0x7f; }

// `name` cut to `limit` bytes, keeping an extension of up to 15 bytes after its last dot, and
// never ending inside a UTF-8 sequence.
std::string cut_name(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  size_t dot = name.rfind('.');
  std::string ext;
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= 16) ext = name.substr(dot);
  size_t keep = limit - ext.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
  if (keep == 0) keep = limit - ext.size();  // no UTF-8 at all: a plain cut
  return name.substr(0, keep) + ext;
}

}  // namespace

std::optional<std::string> suggested_file_name(std::string_view suggested) {
  size_t sep = suggested.find_last_of("/\\");
  if (sep != std::string_view::npos) suggested.remove_prefix(sep + 1);
  std::string name;
  for (char c : suggested)
    if (!control_p(static_cast<unsigned char>(c))) name += c;
  size_t lead = name.find_first_not_of(". ");
  name.erase(0, lead == std::string::npos ? name.size() : lead);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) return std::nullopt;
  if (name.find('?') != std::string::npos) name = replace_question(name);
  replace_percent(name);
  return cut_name(name, kSuggestedNameMax);
}

std::optional<std::string> server_local_name(const std::string& current, std::string_view suggested,
                                             const url_record& u) {
  std::optional<std::string> file = suggested_file_name(suggested);
  if (!file) return std::nullopt;
  size_t slash = current.rfind('/');
  std::string name = slash == std::string::npos ? *file : current.substr(0, slash + 1) + *file;
  return settled(name, claimant(u));
}

std::string html_local_name(const std::string& name, const url_record& u) {
  if (!opt.locallinks || html_suffix_p(name)) return name;
  return settled(name + ".html", claimant(u));
}

std::string saved_local_name(const std::string& name) {
  if (!opt.locallinks || !names_kept() || html_suffix_p(name) || file_exists_p(name)) return name;
  std::string html = name + ".html";
  return file_exists_p(html) ? html : name;
}

int mkalldirs(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return 0;
  std::string dir = path.substr(0, slash);
  if (dir.empty()) return 0;

  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    debug_logprintf("Removing %s because of directory danger!\n", dir.c_str());
    unlink(dir.c_str());
  }
  int res = make_directory(dir);
  if (res != 0) logprintf(LV_NOTQUIET, "%s: %s", dir.c_str(), std::strerror(errno));
  return res;
}

void rotate_backups(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  for (int i = opt.backups; i > 1; --i) {
    std::string from = name + "." + std::to_string(i - 1);
    std::string to = name + "." + std::to_string(i);
    std::rename(from.c_str(), to.c_str());
  }
  std::string first = name + ".1";
  std::rename(name.c_str(), first.c_str());
}
