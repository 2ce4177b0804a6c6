// Fuzz target of the Unix listing parser (ftp_parse_unix_ls_stream) and symperms.
// Invariants: every entry has a name that is not empty; only symbolic links carry a target;
// permissions stay within the nine bits; sizes are not negative.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "ftp/ftp_ls.h"
#include "fuzz_common.h"

namespace {
struct file_closer {
  void operator()(FILE* f) const { std::fclose(f); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  std::string text(fuzz::as_view(data, size));
  (void)symperms(text);

  std::unique_ptr<FILE, file_closer> stream(
      fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r"));
  if (!stream) return 0;
  // A fixed "now" keeps the year decision reproducible: 2020-06-15 12:00 UTC.
  listing entries = ftp_parse_unix_ls_stream(stream.get(), 1592222400);
  for (const listing_entry& e : entries) {
    fuzz::check(!e.name.empty(), "ftp_parse_unix_ls: entry without a name");
    fuzz::check(e.type == SYMLINK || !e.link_target, "ftp_parse_unix_ls: target of a non-link");
    fuzz::check(e.mode >= 0 && e.mode <= 0777, "ftp_parse_unix_ls: mode beyond nine bits");
    fuzz::check(e.size >= 0, "ftp_parse_unix_ls: negative size");
  }
  return 0;
}
