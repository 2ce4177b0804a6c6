// Fuzz target of the Digest and Basic authorization builders: create_authorization_line and
// extract_header_attr on a challenge, user, password and path taken from the input.
// Input: challenge, user, password and path separated by NUL bytes.
// Invariant: the authorization, when one is built, is exactly one header line ending in CR LF:
// no byte of the challenge, user, password or path can split the request.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "http/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  std::string_view input = fuzz::as_view(data, size);
  std::vector<std::string_view> parts;
  for (int k = 0; k < 3; ++k) {
    size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.push_back(input);
  while (parts.size() < 4) parts.emplace_back("x");
  const std::string_view challenge = parts[0];

  std::optional<std::string> slot;
  (void)extract_header_attr(challenge, "realm", slot);

  (void)known_authentication_scheme_p(challenge);
  std::optional<std::string> line =
      create_authorization_line(challenge, parts[1], parts[2], "GET", parts[3]);
  if (line) {
    fuzz::check(line->size() >= 2 && line->find_first_of("\r\n") == line->size() - 2 &&
                    line->compare(line->size() - 2, 2, "\r\n") == 0,
                "authorization line not a single line");
  }
  return 0;
}
