/*
 * Turns a document's bytes into a list of links, and holds the string rules for joining a link to
 * its base. The text, HTML and CSS readers each load the document whole, find link texts as views
 * into those bytes, and record each one with its offset and length in the document. The HTML and
 * CSS readers go through a collector that stores absolute links as they are and relative ones as a
 * text plus the number of a base. The list joins the two when a record is read, so a page with
 * many relative links keeps its base once. The scanner behind the HTML reader keeps state between
 * calls, so one document must be finished or given up before the next begins.
 */
#include "url/links.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/options.h"
#include "base/text.h"
#include "base/unique_file.h"
#include "log/log.h"
#include "url/css.h"
#include "url/html.h"
#include "url/url.h"

namespace {

// Says where a URL in plain text stops. The argument is unsigned so that bytes from 0x80 up
// compare above 0x7e and end the URL too; as a signed char they would be negative.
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

namespace {

// Chunk k of a link list holds 2^k records up to the largest chunk, then every chunk that size.
constexpr size_t largest_chunk_bits = 10;
constexpr size_t largest_chunk = size_t{1} << largest_chunk_bits;
// With 10 bits the doubling chunks hold 1 + 2 + 4 + ... + 1024 = 2047 records.
constexpr size_t growing_records = 2 * largest_chunk - 1;  // held by the chunks that double

struct chunk_place {
  size_t chunk;
  size_t offset;
};

// Maps a record's index to its chunk and its position there. In the doubling part the highest set
// bit of i + 1 is the chunk and the bits below it are the offset: i = 5 gives 6 = 4 + 2, so chunk
// 2, offset 2. From index 2047 on plain division does it: 2047 is chunk 11, offset 0, and 3071 is
// chunk 12, offset 0.
chunk_place place_of(size_t i) {
  if (i < growing_records) {
    const size_t k = static_cast<size_t>(std::bit_width(i + 1)) - 1;
    return {k, i + 1 - (size_t{1} << k)};
  }
  const size_t past = i - growing_records;
  return {largest_chunk_bits + 1 + past / largest_chunk, past % largest_chunk};
}

// Must agree with place_of, which yields offsets up to this size minus one. Chunk 10 takes the
// second branch, but 2^10 is the same 1024.
size_t chunk_size(size_t chunk) {
  return chunk < largest_chunk_bits ? size_t{1} << chunk : largest_chunk;
}

}  // namespace

// Creates the storage on first use, so a list that never received a record or a base allocates
// none.
urlpos_list::storage& urlpos_list::body() {
  if (!body_) body_ = std::make_unique<storage>();
  return *body_;
}

// Needs i below the list's size, since neither the index nor body_ is checked. Although const, it
// returns a writable reference, through which set_local and push_front change records in place.
urlpos_list::stored& urlpos_list::at(size_t i) const {
  const chunk_place p = place_of(i);
  return body_->chunks[p.chunk][p.offset];
}

void urlpos_list::append(const stored& s) {
  storage& b = body();
  const chunk_place p = place_of(b.size);
  // Records are added one at a time, so a new place is at most one chunk past the last. Each chunk
  // is its own array, so growing the list moves no record.
  if (p.chunk == b.chunks.size())
    b.chunks.push_back(std::make_unique_for_overwrite<stored[]>(chunk_size(p.chunk)));
  b.chunks[p.chunk][p.offset] = s;
  ++b.size;
}

// Builds the link afresh on each call, including the joined URL of a relative link. Changing the
// result does not change the list; set_local does that for the local file.
urlpos urlpos_list::operator[](size_t i) const {
  const stored& s = at(i);
  urlpos link;
  std::string_view text(s.text, s.text_size);
  link.url = s.base == no_base ? std::string(text) : construct(body_->bases[s.base], text, true);
  if (s.local) link.local_file = std::string(s.local, s.local_size);
  link.flags = s.flags;
  link.offset = s.offset;
  link.length = s.length;
  return link;
}

// Makes a record whose URL is complete: no_base tells operator[] to return the text without
// joining it to anything. The record holds bare pointers into the list's text store, so it is
// meaningful only with this list.
urlpos_list::stored urlpos_list::keep(const urlpos& link) {
  stored s{};
  s.text = body().text.keep(link.url).data();
  s.text_size = static_cast<uint32_t>(link.url.size());
  if (link.local_file) {
    s.local = body().text.keep(*link.local_file).data();
    s.local_size = static_cast<uint32_t>(link.local_file->size());
  }
  s.base = no_base;
  s.flags = link.flags;
  s.offset = link.offset;
  s.length = static_cast<uint32_t>(link.length);
  return s;
}

void urlpos_list::push_back(const urlpos& link) { append(keep(link)); }

// Takes time in proportion to the list's length, as each record moves up one place. Appending
// first makes room at the end, and moving from the end down overwrites nothing that is still
// needed: a, b becomes a, b, x, then a, b, b, then a, a, b, and at last x, a, b.
void urlpos_list::push_front(const urlpos& link) {
  const stored first = keep(link);
  append(first);
  for (size_t i = size() - 1; i > 0; --i) at(i) = at(i - 1);
  at(0) = first;
}

// The number returned is an index into this list's bases and is what push_relative expects; it
// means nothing in another list.
uint32_t urlpos_list::add_base(std::string_view base) {
  storage& b = body();
  b.bases.push_back(b.text.keep(base));
  return static_cast<uint32_t>(b.bases.size() - 1);
}

// Stores the link text unjoined. The base must be a number that add_base of the same list
// returned, as operator[] uses it as an index unchecked.
void urlpos_list::push_relative(uint32_t base, std::string_view text, long offset, long length,
                                int flags) {
  stored s{};
  s.text = body().text.keep(text).data();
  s.text_size = static_cast<uint32_t>(text.size());
  s.base = base;
  s.flags = flags;
  s.offset = offset;
  s.length = static_cast<uint32_t>(length);
  append(s);
}

void urlpos_list::set_local(size_t i, std::optional<std::string_view> local) {
  stored& s = at(i);
  // Both flags are cleared first, so that a record set twice with different outcomes ends with
  // exactly one of them.
  s.flags &= ~(LINK_TO_LOCAL | LINK_NOT_LOCAL);
  if (local) {
    s.flags |= LINK_TO_LOCAL;
    s.local = body_->text.keep(*local).data();
    s.local_size = static_cast<uint32_t>(local->size());
  } else {
    s.flags |= LINK_NOT_LOCAL;
    s.local = nullptr;
    s.local_size = 0;
  }
}

// No name and the name "-" both mean standard input. An empty file gives an empty string, while
// nullopt means that opening or reading failed and has been logged. The html argument changes only
// the debug message.
std::optional<std::string> read_link_file(const std::optional<std::string>& file, bool html) {
  bool from_stdin = !file || *file == "-";
  std::string name = from_stdin ? "-" : *file;
  std::string content;
  // A directory opens but does not read: the read error is reported like an open error.
  auto load = [&](FILE* stream) {
    // Cleared so that an error left by an earlier call is not reported as this one; if the stream
    // failed without setting errno, EIO stands in.
    errno = 0;
    content = load_file(stream);
    if (!std::ferror(stream)) return true;
    logprintf(LV_NOTQUIET, "%s: %s\n", name.c_str(), std::strerror(errno ? errno : EIO));
    return false;
  };
  if (from_stdin) {
    if (!load(stdin)) return std::nullopt;
  } else {
    unique_file f(std::fopen(name.c_str(), "rb"));
    if (!f) {
      logprintf(LV_NOTQUIET, "%s: %s\n", name.c_str(), std::strerror(errno));
      return std::nullopt;
    }
    if (!load(f.get())) return std::nullopt;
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
      // A bare prefix with nothing after it at the end of the buffer is no URL.
      if (here.size() <= n || !istarts_with(here, proto)) continue;
      size_t end = 0;
      while (end < here.size() && !ends_url(static_cast<unsigned char>(here[end]))) ++end;
      return here.substr(0, end);
    }
  }
  return std::nullopt;
}

urlpos_list get_urls_file(const std::optional<std::string>& file, bool* unreadable) {
  urlpos_list list;
  std::optional<std::string> content = read_link_file(file, false);
  // Lets the caller tell an unreadable file from one without links, as both give an empty list.
  // The pointer may be null.
  if (unreadable) *unreadable = !content;
  if (!content) return list;
  std::string_view rest = *content;
  while (auto found = findurl(rest)) {
    urlpos link;
    link.url = *found;
    // Measured from the start of the whole content, not from the part still to be searched.
    link.offset = static_cast<long>(found->data() - content->data());
    link.length = static_cast<long>(found->size());
    if (found->size() <= max_link_length)
      list.push_back(link);
    else
      logprintf(LV_NOTQUIET, "%s: the URL at byte %ld is longer than %s bytes; skipped.\n",
                file && *file != "-" ? file->c_str() : "-", link.offset,
                legible(static_cast<long long>(max_link_length)).c_str());
    // Skips the text before the URL as well as the URL itself. The step is at least one byte, so
    // the loop ends even if an empty match came first.
    size_t next = static_cast<size_t>(found->data() - rest.data()) + found->size();
    rest.remove_prefix(next == 0 ? 1 : next);
  }
  return list;
}

std::string construct(std::string_view base, std::string_view link, bool resolve) {
  if (!resolve) return std::string(link);
  if (!link.empty() && link[0] == '/') {
    // Looks for the first slash that is not part of a "//" pair, which is where the host ends. If
    // there is none, i reaches the end and the whole base is kept.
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
  // A slash at index 0 counts as none, which also keeps base[last - 1] from indexing before the
  // start.
  if (last == 0) last = std::string_view::npos;
  if (last == std::string_view::npos || base[last - 1] == '/')
    return std::string(base) + "/" + std::string(link);
  return std::string(base.substr(0, last + 1)) + std::string(link);
}

namespace {

// The five parts of a URI reference (RFC 3986, appendix B); an absent part is nullopt.
struct uri_parts {
  // The parts are views, so the string that was split must outlive them. An absent part differs
  // from an empty one: "p?" has an empty query, and its "?" is written again when the parts are
  // joined.
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

uri_parts split_reference(std::string_view s) {
  uri_parts p;
  // The colon must come before any slash, question mark or hash, so "a/b:c" has no scheme.
  size_t colon = s.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && s[colon] == ':' &&
      std::isalpha(static_cast<unsigned char>(s[0]))) {
    std::string_view name = s.substr(0, colon);
    bool valid = true;
    for (char c : name) valid = valid && scheme_char(c);
    if (valid) {
      p.scheme = name;
      s.remove_prefix(colon + 1);
    }
  }
  if (s.substr(0, 2) == "//") {
    size_t end = s.find_first_of("/?#", 2);
    p.authority = s.substr(2, end == std::string_view::npos ? end : end - 2);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  // The fragment is cut before the query is looked for, because a fragment may contain "?":
  // "p#a?b" has the fragment "a?b" and no query.
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  size_t question = s.find('?');
  if (question != std::string_view::npos) {
    p.query = s.substr(question + 1);
    s = s.substr(0, question);
  }
  p.path = s;
  return p;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  // Moves segments from the input to the output, and a ".." takes the last one back. "/a/b/../c"
  // puts out "/a" and "/b", drops "/b" at "/../", then adds "/c" for "/a/c". On an empty output
  // the drop does nothing, so "/../x" becomes "/x".
  std::string out;
  auto drop_last_segment = [&out] {
    size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      // Leaves the second slash in place, as it begins the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../") {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading slash goes with its segment; at least one
      // character is consumed, so the loop ends.
      size_t end = in.find('/', 1);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

// RFC 3986, section 5.2.3.
std::string merge_paths(const uri_parts& base, std::string_view path) {
  size_t slash = base.path.rfind('/');
  std::string out;
  if (base.authority && base.path.empty())
    out = "/";
  else if (slash != std::string_view::npos)
    out = base.path.substr(0, slash + 1);
  return out.append(path);
}

}  // namespace

std::string resolve_reference(std::string_view base_text, std::string_view ref_text) {
  const uri_parts base = split_reference(base_text);
  const uri_parts ref = split_reference(ref_text);
  if (ref.scheme) return std::string(ref_text);
  // A relative path's first segment holds no ":" (RFC 3986, path-noscheme): "127.0.0.1:80/f" is
  // no relative reference but a URL without its scheme, which stays as written.
  if (!ref.authority && ref.path.substr(0, ref.path.find('/')).find(':') != std::string_view::npos)
    return std::string(ref_text);

  std::optional<std::string_view> authority = base.authority;
  std::optional<std::string_view> query = ref.query;
  std::string path;
  if (ref.authority) {
    authority = ref.authority;
    path = remove_dot_segments(ref.path);
  } else if (ref.path.empty()) {
    path = std::string(base.path);
    if (!query) query = base.query;
  } else if (ref.path[0] == '/') {
    path = remove_dot_segments(ref.path);
  } else {
    path = remove_dot_segments(merge_paths(base, ref.path));
  }

  std::string out;
  if (base.scheme) out.append(*base.scheme).append(":");
  if (authority) out.append("//").append(*authority);
  out.append(path);
  if (query) out.append("?").append(*query);
  if (ref.fragment) out.append("#").append(*ref.fragment);
  return out;
}

// The link goes to the front of the list, so the records already there change their index.
void add_url(urlpos_list& list, std::string_view url, std::string_view local_file) {
  urlpos link;
  link.url = url;
  link.local_file = local_file;
  list.push_front(link);
}

namespace {

// What relative links of a page are resolved against: the page's base tag (itself resolved
// against the page's URL), else the page's URL, else the --base setting. Without any, or with a
// relative base and no page URL, `text` is nullopt and each such link is reported.
struct effective_base {
  std::optional<std::string> text;
  std::optional<std::string> relative_base;  // the relative base that could not be resolved
  uint32_t number = 0;                       // in the link list
};

effective_base resolve_base(const std::optional<std::string>& this_url,
                            std::optional<std::string_view> scanned) {
  effective_base e;
  std::optional<std::string> base = scanned    ? std::optional<std::string>(*scanned)
                                    : this_url ? this_url
                                               : opt.base;
  if (!base) return e;
  if (this_url)
    e.text = construct(*this_url, *base, !has_proto(*base));
  else if (!has_proto(*base))
    e.relative_base = std::move(base);
  else
    e.text = std::move(base);
  return e;
}

// The same base tag (the scanner hands out views into the page, so the place tells).
bool same_base(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  // Two absent bases are the same, and an absent one differs from any that is present.
  if (!a || !b) return !a && !b;
  return a->data() == b->data() && a->size() == b->size();
}

void log_link(const std::string& name, const std::optional<std::string>& this_url,
              std::string_view text, bool scheme, const std::string& url) {
  const std::optional<std::string_view> scanned = html_base();
  logprintf(LV_ALWAYS, "file %s; this_url %s; base %s\nlink: %s; constr: %s\n", name.c_str(),
            this_url ? mask_url_text(*this_url).c_str() : "(null)",
            scanned ? mask_url_text(*scanned).c_str() : "(null)",
            scheme ? mask_url_text(text).c_str() : std::string(text).c_str(),
            mask_url_text(url).c_str());
}

// Turns the link texts found in one document into the list: classifies each, resolves the
// relative ones against the document's base, and records where its text stands.
class link_collector {
 public:
  link_collector(std::string name, const std::string& buf,
                 const std::optional<std::string>& this_url, bool quiet_base)
      : name_(std::move(name)), buf_(buf), this_url_(this_url), quiet_base_(quiet_base) {}

  // Adds the link whose text (trimmed) stands at `text` in the document; `scanned` is the base
  // tag seen so far.
  void add(std::string_view text, std::optional<std::string_view> scanned, int flags) {
    bool scheme = link_has_scheme(text);
    // "http:pic.gif" has no host and is treated as a relative link. Its first five characters are
    // removed, so the offset and length below cover just "pic.gif". A lone "http:" is left whole,
    // so the text does not become empty.
    if (scheme && istarts_with(text, "http:") && !istarts_with(text, "http://")) scheme = false;
    if (!scheme && text.size() > 5 && istarts_with(text, "http:")) text.remove_prefix(5);
    // The text must be a view into the document held here, otherwise the pointer difference has no
    // meaning.
    const long offset = static_cast<long>(text.data() - buf_.data());
    const long length = static_cast<long>(text.size());

    if (scheme) {
      // Links with another recognised scheme are dropped without a message.
      if (!istarts_with(text, "http://") && !istarts_with(text, "https://") &&
          !istarts_with(text, "ftp://"))
        return;
      urlpos link;
      link.url = std::string(text);
      link.offset = offset;
      link.length = length;
      link.flags = flags;
      if (opt.debug) log_link(name_, this_url_, text, true, link.url);
      list.push_back(link);
      return;
    }
    // The base the relative links are resolved against changes only at a base tag.
    if (!effective_ || !same_base(scanned, effective_for_)) {
      // Each change of base is registered in the list once, and the links that follow share its
      // number. Links added earlier keep the number they had, so a base tag affects only what
      // comes after it.
      effective_for_ = scanned;
      effective_ = resolve_base(this_url_, scanned);
      if (effective_->text) effective_->number = list.add_base(*effective_->text);
    }
    // Without a usable base the link is reported, unless silenced, and left out of the list. The
    // quiet settings silence only the case where no base exists; a relative base that cannot be
    // resolved is still passed to the log.
    if (!effective_->text) {
      if (!effective_->relative_base) {
        if (!opt.quiet && !quiet_base_)
          logprintf(LV_NOTQUIET, "Error (%s): Link %.*s without a base provided.\n", name_.c_str(),
                    static_cast<int>(text.size()), text.data());
      } else {
        logprintf(LV_NOTQUIET, "Error (%s): Base %s relative, without referer URL.\n",
                  name_.c_str(), effective_->relative_base->c_str());
      }
      return;
    }
    if (opt.debug)
      log_link(name_, this_url_, text, false, construct(*effective_->text, text, true));
    // Reads text[0], so callers must not pass an empty text. A link that begins with "/" gets
    // LINK_NO_SCHEME but not LINK_RELATIVE.
    list.push_relative(effective_->number, text, offset, length,
                       flags | LINK_NO_SCHEME | (text[0] != '/' ? LINK_RELATIVE : 0));
  }

  urlpos_list list;

 private:
  const std::string name_;
  // This and the page URL are references, so the document and the URL must outlive the collector;
  // the readers declare their content before it.
  const std::string& buf_;
  const std::optional<std::string>& this_url_;
  const bool quiet_base_;
  // The base of the relative links seen last, and the scanned base it was made from.
  std::optional<effective_base> effective_;
  std::optional<std::string_view> effective_for_;
};

// The cast matters for bytes from 0x80 up, as isspace is undefined for negative values other than
// EOF.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

urlpos_list get_urls_html(const std::optional<std::string>& file,
                          const std::optional<std::string>& this_url, bool quiet_base,
                          bool* unreadable) {
  std::optional<std::string> content = read_link_file(file, true);
  if (unreadable) *unreadable = !content;
  if (!content) return {};
  const std::string& buf = *content;
  link_collector links(!file ? "-" : *file, buf, this_url, quiet_base);

  const char* p = buf.data();
  size_t remaining = buf.size();
  for (bool first = true;; first = false) {
    size_t len = 0;
    const char* found = htmlfindurl(p, remaining, &len, first, opt.pageassets);
    if (!found) break;
    // Must come before p moves, as it counts the bytes from the old position to the end of the
    // value. Together p and remaining then continue the scan right behind the value.
    remaining -= static_cast<size_t>(found + len - p);
    p = found + len;

    // A style attribute or element, or a srcset list: each of its references is an asset.
    const html_value kind = html_value_kind();
    if (kind == html_value::css) {
      // The offsets are relative to the value, so they are added to its start to give views into
      // the page. The base is asked for during the scan, so it is the one in force at this point
      // of the page.
      for (const css_ref& ref : css_find_urls(std::string_view(found, len)))
        links.add(std::string_view(found + ref.offset, ref.length), html_base(), LINK_ASSET);
      continue;
    }
    if (kind == html_value::srcset) {
      for (const srcset_url& c : srcset_urls(std::string_view(found, len)))
        links.add(std::string_view(found + c.offset, c.length), html_base(), LINK_ASSET);
      continue;
    }
    const char* start = found;
    const char* end = found + len;
    while (start < end && is_space(*start)) ++start;
    while (end > start && is_space(end[-1])) --end;
    if (start == end) break;  // an empty value ends the links of this document
    links.add(std::string_view(start, static_cast<size_t>(end - start)), html_base(),
              html_link_is_asset() ? LINK_ASSET : 0);
  }
  // A member is not moved from implicitly on return, hence the explicit move.
  return std::move(links.list);
}

urlpos_list get_urls_css(const std::string& file, const std::optional<std::string>& this_url,
                         bool quiet_base, bool* unreadable) {
  std::optional<std::string> content = read_link_file(file, false);
  if (unreadable) *unreadable = !content;
  if (!content) return {};
  const std::string& buf = *content;
  link_collector links(file, buf, this_url, quiet_base);
  // A stylesheet has no base tag, so its relative links are resolved against its own URL, or
  // against the --base setting when that is not given.
  for (const css_ref& ref : css_find_urls(buf))
    links.add(std::string_view(buf).substr(ref.offset, ref.length), std::nullopt, LINK_ASSET);
  return std::move(links.list);
}
