// The HTML link scanner: finds, in the bytes of an HTML document held in memory, the attribute
// values that name other documents (anchors, images, frames, scripts, base href, meta refresh).
// Used by the link-list builder (url/links) one document at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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
// page_asset_allow are links too, and style attributes and elements are returned as CSS.
const char* htmlfindurl(const char* buf, size_t remaining, size_t* length, bool first_call,
                        bool page_assets = false);

// With page assets, a value may be CSS rather than a link: the value of a style attribute or
// the content of a style element. True when the value returned last is such CSS, whose
// references (url(), @import) the caller finds itself.
bool html_value_is_css();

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
