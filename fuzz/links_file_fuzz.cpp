// Fuzz target of the URL finder of plain-text input files: findurl on the bytes in memory and
// get_urls_file on the same bytes in a file.
// Invariants: findurl returns a view inside its buffer; each URL of get_urls_file is exactly
// the document text at its offset and length, and the offsets increase.
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "url/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  std::string doc(fuzz::as_view(data, size));
  std::string_view view = doc;
  if (auto found = findurl(view)) {
    fuzz::check(found->data() >= view.data() &&
                    found->data() + found->size() <= view.data() + view.size(),
                "findurl: view outside the buffer");
  }

  fuzz::temp_file file(doc);
  urlpos_list links = get_urls_file(file.name());
  long previous_end = 0;
  for (const urlpos& link : links) {
    fuzz::check(link.offset >= previous_end && link.length > 0 &&
                    static_cast<size_t>(link.offset + link.length) <= doc.size(),
                "get_urls_file: link outside the document or out of order");
    fuzz::check(doc.compare(link.offset, link.length, link.url) == 0,
                "get_urls_file: URL differs from the document text");
    previous_end = link.offset + link.length;
  }
  return 0;
}
