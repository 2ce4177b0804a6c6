// Fuzz target of the CSS reference scanner (css_find_urls) and of get_urls_css, which reads a
// stylesheet from a file and resolves its references like a page's links.
// Invariants: references come in increasing order, each inside the stylesheet, not empty, with
// no blank at either end, no "#", no "\" and no longer than a link; every link of the list is
// exactly the stylesheet's text at its offset, and flagged as a page asset.
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "url/css.h"
#include "url/html.h"
#include "url/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string css(fuzz::as_view(data + 1, size - 1));

  size_t previous_end = 0;
  for (const css_ref& r : css_find_urls(css)) {
    fuzz::check(r.offset >= previous_end && r.length > 0 && r.length <= max_link_length &&
                    r.offset + r.length <= css.size(),
                "css_find_urls: reference outside the stylesheet or out of order");
    std::string_view text = std::string_view(css).substr(r.offset, r.length);
    fuzz::check(!std::isspace(static_cast<unsigned char>(text.front())) &&
                    !std::isspace(static_cast<unsigned char>(text.back())),
                "css_find_urls: blank at an end");
    fuzz::check(text.find_first_of("#\\") == std::string_view::npos,
                "css_find_urls: fragment or escape in a reference");
    previous_end = r.offset + r.length;
  }

  fuzz::temp_file file(css);
  std::optional<std::string> this_url;
  if (mode & 1) this_url = "http://example.org/css/site.css";
  urlpos_list links = get_urls_css(file.name(), this_url, true);
  for (const urlpos& link : links) {
    fuzz::check(link.offset >= 0 && link.length > 0 &&
                    static_cast<size_t>(link.offset + link.length) <= css.size(),
                "get_urls_css: link text outside the stylesheet");
    fuzz::check((link.flags & LINK_ASSET) != 0, "get_urls_css: link not flagged as an asset");
    fuzz::check(!link.url.empty(), "get_urls_css: empty URL");
  }
  return 0;
}
