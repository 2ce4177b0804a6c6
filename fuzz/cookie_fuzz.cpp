// Fuzz target of the cookie rules: the input is read both as Set-Cookie values (one a line,
// from a host over HTTP and over HTTPS) and as a Netscape cookie file.
// Invariants: no Cookie line the jar builds holds a control byte (it could end or add a request
// line); every line of a saved cookie file has the seven fields, without control bytes; a saved
// file read back saves the same.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "http/cookies.h"

namespace {

constexpr std::time_t kNow = 1800000000;

bool has_ctl(std::string_view s, std::string_view allowed) {
  return std::any_of(s.begin(), s.end(), [&](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 || u == 0x7f) && allowed.find(c) == std::string_view::npos;
  });
}

void check_saved(const std::string& text) {
  fuzz::check(!has_ctl(text, "\t\n"), "netscape_text: a control byte");
  size_t start = 0;
  while (start < text.size()) {
    size_t eol = text.find('\n', start);
    fuzz::check(eol != std::string::npos, "netscape_text: a line without its end");
    std::string_view line(text.data() + start, eol - start);
    fuzz::check(std::count(line.begin(), line.end(), '\t') == 6, "netscape_text: not 7 fields");
    start = eol + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  std::string_view input = fuzz::as_view(data, size);
  cookie_jar jar;
  const cookie_origin origins[] = {{"www.Example.co.uk", "/a/b?c=/d", false},
                                   {"127.0.0.1", "/x/", true}};
  size_t start = 0;
  while (start <= input.size()) {
    size_t eol = std::min(input.find('\n', start), input.size());
    for (const cookie_origin& o : origins) jar.store(input.substr(start, eol - start), o, kNow);
    start = eol + 1;
  }
  for (const cookie_origin& o : origins)
    fuzz::check(!has_ctl(jar.cookie_header(o, kNow), ""), "cookie_header: a control byte");
  check_saved(jar.netscape_text(true, kNow));

  cookie_jar file;
  file.add_netscape_text(input, "f", kNow);
  std::string saved = file.netscape_text(true, kNow);
  check_saved(saved);
  cookie_jar back;
  back.add_netscape_text(saved, "f", kNow);
  fuzz::check(back.netscape_text(true, kNow) == saved, "netscape_text: not read back the same");
  return 0;
}
