// Fuzz target of the HTTP response head as a server sends it: header_get (status line without
// continuation, then header lines with continuation) reading from a socket that holds the fuzz
// input, and the value parsers the client applies to each line: parse_http_status_line,
// header_extract_number, http_process_range, http_process_type, http_process_none,
// http_atotm and the authentication challenge checks.
// Invariants: a line read without continuation has no line feed and
// a continued one has a line feed only before a blank; status codes have three digits; a parsed
// Content-Range has no negative number.
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "http/auth.h"
#include "http/http_date.h"
#include "http/http_response.h"
#include "net/headers.h"

namespace {

void check_line(const std::string& line, int flags) {
  for (size_t nl = line.find('\n'); nl != std::string::npos; nl = line.find('\n', nl + 1)) {
    fuzz::check(!(flags & HEADER_NO_CONTINUATION), "header_get: line feed in a status line");
    fuzz::check(nl + 1 < line.size() && (line[nl + 1] == ' ' || line[nl + 1] == '\t'),
                "header_get: line feed not followed by a blank");
  }
}

void parse_value_lines(const std::string& line) {
  long long number = 0;
  header_process(line, "Content-Length",
                 [&](std::string_view v) { return header_extract_number(v, &number); });
  long long range[3] = {0, 0, 0};
  if (header_process(line, "Content-Range",
                     [&](std::string_view v) { return http_process_range(v, range); })) {
    fuzz::check(range[0] >= 0 && range[1] >= 0 && range[2] >= -1,
                "http_process_range: negative number");
  }
  std::string type;
  header_process(line, "Content-Type",
                 [&](std::string_view v) { return http_process_type(v, &type); });
  int none = 0;
  header_process(line, "Accept-Ranges",
                 [&](std::string_view v) { return http_process_none(v, &none); });
  header_process(line, "Last-Modified", [](std::string_view v) {
    (void)http_atotm(std::string(v));
    return 1;
  });
  header_process(line, "WWW-Authenticate", [](std::string_view v) {
    if (known_authentication_scheme_p(v)) {
      std::optional<std::string> auth =
          create_authorization_line(v, "user", "secret", "GET", "/dir/file");
      if (auth) {
        fuzz::check(auth->size() >= 2 && auth->compare(auth->size() - 2, 2, "\r\n") == 0 &&
                        auth->find_first_of("\r\n") == auth->size() - 2,
                    "authorization line not a single line");
      }
    }
    return 1;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  if (size > fuzz::SOCKET_INPUT_LIMIT) return 0;
  std::string_view head = fuzz::as_view(data, size);
  (void)http_atotm(std::string(head.substr(0, head.find('\n'))));

  fuzz::fed_socket sock(head);
  rbuf rb;
  rbuf_initialize(rb, sock.fd());
  std::string line;
  int flags = HEADER_NO_CONTINUATION;
  for (size_t round = 0; round <= size; ++round) {
    header_result res = header_get(rb, line, flags);
    check_line(line, flags);
    if (res != HEADER_OK) return 0;
    if (flags == HEADER_NO_CONTINUATION) {
      std::string_view reason;
      int code = parse_http_status_line(line, &reason);
      fuzz::check(code == -1 || (code >= 0 && code <= 999), "status code beyond three digits");
      flags = 0;
      continue;
    }
    if (line.empty()) return 0;  // end of the head
    parse_value_lines(line);
  }
  fuzz::check(false, "header_get: more lines than input bytes");
  return 0;
}
