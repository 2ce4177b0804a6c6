// Link lists: the URLs found in a document on disk, in document order, with where each link text
// stands so that link conversion can rewrite it in place; also the (URL, local file) pairs of a
// recursive run. Used by the dispatcher (input files), the recursion and the link conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_store.h"
#include "url/html.h"

enum : int {
  LINK_RELATIVE = 1,   // no scheme, does not begin with "/"
  LINK_NO_SCHEME = 2,  // no scheme (relative, or beginning with "/")
  LINK_TO_LOCAL = 4,   // the target was downloaded: rewrite to the relative local name
  LINK_NOT_LOCAL = 8,  // the target was not downloaded: leave the link as it is
  LINK_ASSET = 16,     // the page needs the target to display (page assets only)
};

// One link, as the list hands it out.
struct urlpos {
  std::string url;                        // absolute URL text, not yet parsed
  std::optional<std::string> local_file;  // local name of the target, once downloaded
  int flags = 0;                          // LINK_* bits
  long offset = 0;                        // byte offset of the link text in the document
  long length = 0;                        // its length in bytes
};

// The links of one document, in order. A page can hold millions of links, so a link is kept in
// 48 bytes and its own text: the texts live in one store of blocks, and a relative link keeps
// the text written in the page with the number of the base it is resolved against when it is
// read, so that a long base URL is held once per page rather than once per link. A recursive
// walk holds the list of every open document (a chain of pages keeps thousands open), so a short
// list costs little too: the records sit in chunks of 1, 2, 4, ... up to 1,024 links, allocated
// as the list grows and never moved, the text store starts with a small block, and an empty
// list is one null pointer.
class urlpos_list {
 public:
  urlpos_list() = default;
  urlpos_list(urlpos_list&&) noexcept = default;
  urlpos_list& operator=(urlpos_list&&) noexcept = default;

  size_t size() const { return body_ ? body_->size : 0; }
  bool empty() const { return size() == 0; }
  // Link i, with its URL resolved.
  urlpos operator[](size_t i) const;
  urlpos back() const { return (*this)[size() - 1]; }

  // Appends a link whose URL is absolute.
  void push_back(const urlpos& link);
  // Puts a link whose URL is absolute in front of the others (moving every record: for short
  // lists).
  void push_front(const urlpos& link);
  // A base URL for relative links, and its number for push_relative.
  uint32_t add_base(std::string_view base);
  // Appends a link whose URL is `text` resolved against base `base` by the rules of construct.
  void push_relative(uint32_t base, std::string_view text, long offset, long length, int flags);
  // Marks link i as leading to its downloaded local copy `local` (LINK_TO_LOCAL), or, with
  // nullopt, as leading to a document that was not downloaded (LINK_NOT_LOCAL).
  void set_local(size_t i, std::optional<std::string_view> local);

  class iterator {
   public:
    iterator(const urlpos_list* list, size_t i) : list_(list), i_(i) {}
    urlpos operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return i_ != other.i_; }

   private:
    const urlpos_list* list_;
    size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  static constexpr uint32_t no_base = UINT32_MAX;
  struct stored {
    const char* text;   // the URL, or with a base the text to resolve against it
    const char* local;  // nullptr: none
    long offset;
    uint32_t text_size;  // at most max_link_length, as the readers below ensure
    uint32_t local_size;
    uint32_t length;
    uint32_t base;  // no_base: the text is the URL
    int flags;
  };
  stored keep(const urlpos& link);
  stored& at(size_t i) const;
  void append(const stored& s);

  struct storage {
    std::vector<std::unique_ptr<stored[]>> chunks;  // growing never copies what is there
    size_t size = 0;
    std::vector<std::string_view> bases;
    text_store text;
  };
  storage& body();  // made on first use: an empty list allocates nothing

  std::unique_ptr<storage> body_;
};

// The URLs of a text file ("-" or nullopt: standard input), in order. Empty when none was found
// or the file cannot be read (that is reported, and `unreadable`, when given, is set). A URL
// longer than max_link_length is reported and skipped.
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
void add_url(urlpos_list& list, std::string_view url, std::string_view local_file);

// The links of an HTML file ("-" or nullopt: standard input), in document order, each resolved
// against the document's base (base tag, then `this_url`, then opt.base) with the offset and
// length of its text. A link longer than max_link_length is skipped. `quiet_base` silences the
// message about a link without a base. `unreadable`, when given, tells whether the file could not
// be read (that is reported).
// With opt.pageassets, the page's assets are links too, flagged LINK_ASSET.
urlpos_list get_urls_html(const std::optional<std::string>& file,
                          const std::optional<std::string>& this_url, bool quiet_base,
                          bool* unreadable = nullptr);

// The references of a stylesheet file (url() values and @import), in order, each resolved
// against `this_url` (else opt.base) and flagged LINK_ASSET, as get_urls_html does for a page.
urlpos_list get_urls_css(const std::string& file, const std::optional<std::string>& this_url,
                         bool quiet_base, bool* unreadable = nullptr);
