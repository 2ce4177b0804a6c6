// Fuzz target of the HTML link scanner (htmlfindurl, html_base, with or without page assets), of
// the srcset list reader (srcset_urls) and of the link-list builder get_urls_html, which reads
// the document from a file and resolves each link with construct.
// Invariants: every value the scanner returns lies inside the buffer; srcset URLs come in order
// inside the value, not empty, without a blank, a "#" or a trailing comma (unless a fragment
// follows); every link's offset and length lie inside the document and the link text there has
// no trailing blank.
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "url/html.h"
#include "url/links.h"

namespace {

void scan_in_memory(const std::string& doc, bool page_assets) {
  const char* p = doc.data();
  const char* const end = doc.data() + doc.size();
  // A returned value always lies past the previous one, so the scan ends within size+1 calls.
  for (size_t round = 0; round <= doc.size() + 1; ++round) {
    size_t len = 0;
    const char* found =
        htmlfindurl(p, static_cast<size_t>(end - p), &len, round == 0, page_assets);
    if (!found) return;
    fuzz::check(found >= p && found <= end && len <= static_cast<size_t>(end - found),
                "htmlfindurl: value outside the buffer");
    if (std::optional<std::string_view> base = html_base()) (void)base->size();
    p = found + len;
  }
  fuzz::check(false, "htmlfindurl: scan does not end");
}

void read_srcset(std::string_view value) {
  size_t previous_end = 0;
  for (const srcset_url& u : srcset_urls(value)) {
    fuzz::check(u.offset >= previous_end && u.length > 0 && u.length <= value.size() &&
                    u.offset <= value.size() - u.length,
                "srcset_urls: URL outside the value or out of order");
    previous_end = u.offset + u.length;
    std::string_view url = value.substr(u.offset, u.length);
    for (char c : url)
      fuzz::check(!std::isspace(static_cast<unsigned char>(c)) && c != '#',
                  "srcset_urls: blank or fragment in a URL");
    // Commas end a URL only where they end its text; before a fragment they are part of it.
    const size_t after = u.offset + u.length;
    fuzz::check(url.back() != ',' || (after < value.size() && value[after] == '#'),
                "srcset_urls: trailing comma in a URL");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  if (size < 1) return 0;
  uint8_t mode = data[0];
  std::string doc(fuzz::as_view(data + 1, size - 1));
  opt.pageassets = (mode & 4) != 0;
  scan_in_memory(doc, opt.pageassets != 0);
  read_srcset(doc);

  fuzz::temp_file file(doc);
  std::optional<std::string> this_url;
  if (mode & 1) this_url = "http://example.org/dir/page.html";
  opt.base = (mode & 2) ? std::optional<std::string>("sub/") : std::nullopt;
  urlpos_list links = get_urls_html(file.name(), this_url, true);
  for (const urlpos& link : links) {
    fuzz::check(link.offset >= 0 && link.length > 0 &&
                    static_cast<size_t>(link.offset) + static_cast<size_t>(link.length) <=
                        doc.size(),
                "get_urls_html: link text outside the document");
    // (A "http:" prefix dropped from a relative link may leave a blank at the front.)
    unsigned char last = static_cast<unsigned char>(doc[link.offset + link.length - 1]);
    fuzz::check(!std::isspace(last), "get_urls_html: link text with a blank at its end");
    fuzz::check(!link.url.empty(), "get_urls_html: empty URL");
  }
  return 0;
}
