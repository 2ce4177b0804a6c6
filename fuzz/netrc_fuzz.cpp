// Fuzz target of the netrc reader (parse_netrc) on a file holding the input.
// Invariants: an account names a host that is not empty, or is the default account; a login
// or password never holds white space (tokens are split at it).
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "support/netrc.h"

namespace {
bool has_blank(const std::string& s) { return s.find_first_of(" \t\n") != std::string::npos; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  fuzz::temp_file file(fuzz::as_view(data, size));
  for (const netrc_entry& e : parse_netrc(file.name())) {
    fuzz::check(!e.host || !e.host->empty(), "parse_netrc: empty host name");
    fuzz::check(!has_blank(e.login), "parse_netrc: blank in a login");
    fuzz::check(!e.password || !has_blank(*e.password), "parse_netrc: blank in a password");
  }
  return 0;
}
