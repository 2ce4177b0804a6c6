// The HTML link scanner: finds, in the bytes of an HTML document held in memory, the attribute
// values that name other documents (anchors, images, frames, scripts, base href, meta refresh).
// Used by the link-list builder (url/links) one document at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One (tag, attribute) pair whose value is a link.
struct tag_attr {
  const char* tag;
  const char* attr;
};

// The 21 pairs whose values are links, in table order.
extern const tag_attr html_allow[21];

// With page assets, also these pairs, whose values name what a page needs to display; a link
// element counts only when its rel names a stylesheet, an icon or a preload.
extern const tag_attr page_asset_allow[7];

// Longest attribute value the scanner takes as a link or a base (64 KiB, some four times what any
// web server accepts in a request line): a longer one is passed over, so that no copy of a link
// that parsing and the walk make can be as large as a hostile page.
constexpr size_t max_link_length = 64 * 1024;

// Returns a pointer into `buf` to the next link value and stores its length in *length, or
// nullptr at the end of the buffer. `remaining` counts the bytes from `buf` to the end of the
// document. After a value was returned, the next call must pass the returned pointer plus its
// length (the scanner continues inside the tag it was in). The buffer must stay alive and
// unchanged until the scan ends or the next first call. With `page_assets`, the pairs of
// page_asset_allow are links too, style attributes and elements are returned as CSS, and the
// srcset attributes of img and source elements as candidate lists.
const char* htmlfindurl(const char* buf, size_t remaining, size_t* length, bool first_call,
                        bool page_assets = false);

// What the value returned last holds. With page assets, a value may be CSS (a style attribute,
// the content of a style element), whose url() and @import references the caller finds with
// css_find_urls, or a srcset list, whose image URLs it finds with srcset_urls.
enum class html_value { link, css, srcset };
html_value html_value_kind();

// One URL of a srcset list: where it stands in the value.
struct srcset_url {
  size_t offset;
  size_t length;
};

// The image URLs of a srcset value ("a.png 1x, b.png 2x"), in order, in one pass: a candidate's
// URL runs to the next blank (trailing commas are no part of it), and its descriptors run to the
// next comma outside parentheses. A fragment (from the first "#") is cut from a URL, as in a
// stylesheet; a URL that is empty then, longer than max_link_length or of a foreign scheme is
// not returned.
std::vector<srcset_url> srcset_urls(std::string_view value);

// True when the reference `v` has a scheme other than http, https and ftp ("data:",
// "javascript:", "about:"): it names nothing to fetch. Used for the values of stylesheets and
// srcset lists, which the design's scanner never saw.
bool foreign_scheme_p(std::string_view v);

// True when the link returned last is a page asset: an image, a stylesheet, a script, an icon,
// a media file, rather than a document to walk on to.
bool html_link_is_asset();

// The last base href seen in the document being scanned (a view into its buffer), or nullopt.
std::optional<std::string_view> html_base();

// 1 when the pair occurs in `table` (names compared without regard to case), else 0.
template <size_t N>
int idmatch(const tag_attr (&table)[N], std::optional<std::string_view> tag,
            std::optional<std::string_view> attr);

int idmatch_n(const tag_attr* table, size_t n, std::optional<std::string_view> tag,
              std::optional<std::string_view> attr);

template <size_t N>
int idmatch(const tag_attr (&table)[N], std::optional<std::string_view> tag,
            std::optional<std::string_view> attr) {
  return idmatch_n(table, N, tag, attr);
}
