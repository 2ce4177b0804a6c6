// Link lists: the URLs found in a document on disk, in document order, with where each link text
// stands so that link conversion can rewrite it in place; also the (URL, local file) pairs of a
// recursive run. Used by the dispatcher (input files), the recursion and the link conversion.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum : int {
  LINK_RELATIVE = 1,   // no scheme, does not begin with "/"
  LINK_NO_SCHEME = 2,  // no scheme (relative, or beginning with "/")
  LINK_TO_LOCAL = 4,   // the target was downloaded: rewrite to the relative local name
  LINK_NOT_LOCAL = 8,  // the target was not downloaded: leave the link as it is
};

struct urlpos {
  std::string url;                        // absolute URL text, not yet parsed
  std::optional<std::string> local_file;  // local name of the target, once downloaded
  int flags = 0;                          // LINK_* bits
  long offset = 0;                        // byte offset of the link text in the document
  long length = 0;                        // its length in bytes
};

using urlpos_list = std::vector<urlpos>;

// The URLs of a text file ("-" or nullopt: standard input), in order. Empty when none was found
// or the file cannot be read (that is reported, and `unreadable`, when given, is set).
urlpos_list get_urls_file(const std::optional<std::string>& file, bool* unreadable = nullptr);

// The whole content of a document ("-" or nullopt: standard input, read to its end and left
// open), or nullopt after reporting "name: error" when it cannot be opened or read. `html` chooses
// the debug line of the load.
std::optional<std::string> read_link_file(const std::optional<std::string>& file, bool html);

// The next URL in `buf` (a view into it), or nullopt. A URL starts at a recognised scheme and
// ends before white space, a byte outside 0x20..0x7E, or one of !"#'(),<>`{|}.
std::optional<std::string_view> findurl(std::string_view buf);

// The link resolved against `base` when `resolve` is set ("/x" from the root of the base's
// host, anything else beside the base's last "/"); the link itself otherwise.
std::string construct(std::string_view base, std::string_view link, bool resolve);

// The reference `ref` (a redirection's location) resolved against the absolute URL `base` by the
// rules of RFC 3986: a reference with a scheme stands as it is, and so does one whose first
// segment holds a ":" without being a scheme ("127.0.0.1:80/x"); "//host/x" keeps the base's
// scheme; "/x", "x", "../x", "?q" and "#f" are taken from the base, with "." and ".." segments
// removed. Unlike construct, it understands network-path, query-only and dot-segment forms.
std::string resolve_reference(std::string_view base, std::string_view ref);

// Puts a new element with `url` and `local_file` in front of `list`.
void add_url(urlpos_list& list, const std::string& url, const std::string& local_file);

// The links of an HTML file ("-" or nullopt: standard input), in document order, each resolved
// against the document's base (base tag, then `this_url`, then opt.base) with the offset and
// length of its text. `quiet_base` silences the message about a link without a base.
// `unreadable`, when given, tells whether the file could not be read (that is reported).
urlpos_list get_urls_html(const std::optional<std::string>& file,
                          const std::optional<std::string>& this_url, bool quiet_base,
                          bool* unreadable = nullptr);
