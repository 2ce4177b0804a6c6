// Fuzz target of the lexical path simplifier (path_simplify).
// Invariant: the simplified path is never longer than the input.
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "base/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  std::string path(fuzz::as_view(data, size));
  path_simplify(path);
  fuzz::check(path.size() <= size, "path_simplify lengthened the path");
  return 0;
}
