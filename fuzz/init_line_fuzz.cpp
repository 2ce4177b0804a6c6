// Fuzz target of the startup-file line parser (parse_line) and of the value handlers that only
// set a field of `opt` (booleans, numbers, sizes, times, strings, lists).
// Invariants: a command line names a known command and its value holds no line feed.
#include <cstdint>
#include <string>

#include "front/init.h"
#include "fuzz_common.h"

namespace {

// The handlers without effects beyond `opt` (no files opened, nothing printed to stdout).
bool pure_handler(command_handler h) {
  return h == cmd_boolean || h == cmd_number || h == cmd_number_inf || h == cmd_bytes ||
         h == cmd_time || h == cmd_string || h == cmd_vector || h == cmd_directory_vector ||
         h == cmd_spec_dotstyle || h == cmd_spec_header || h == cmd_spec_useragent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  std::string_view line = fuzz::as_view(data, size);
  std::string com, val;
  int res = parse_line(line, com, val);
  fuzz::check(res >= -1 && res <= 1, "parse_line: result out of range");
  if (res != 1) return 0;
  int index = comind(com);
  fuzz::check(index >= 0, "parse_line: unknown command accepted");
  fuzz::check(val.find('\n') == std::string::npos, "parse_line: line feed in the value");
  if (pure_handler(command_at(index).handler)) {
    (void)setval(com, val);
    defaults();
    opt.simplehostcheck = 1;
    opt.timeout = 5;
  }
  return 0;
}
