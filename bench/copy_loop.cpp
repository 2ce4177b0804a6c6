// The transfer loop alone: connects to an HTTP server, reads the reply's header lines through
// the read buffer and copies the body into a file with get_contents. Built by
// bench/copy-loop with each candidate size of the transfer buffer.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/options.h"
#include "net/connect.h"
#include "net/headers.h"
#include "net/rbuf.h"
#include "transfer/progress.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOST PORT PATH OUTPUT\n", argv[0]);
    return 2;
  }
  defaults();
  opt.verbose = 0;
  opt.quiet = 1;
  unique_fd sock;
  if (make_connection(sock, argv[1], static_cast<unsigned short>(std::atoi(argv[2]))) != NOERR) {
    std::perror("connect");
    return 1;
  }
  std::string request =
      std::string("GET ") + argv[3] + " HTTP/1.0\r\nHost: " + argv[1] + "\r\n\r\n";
  if (iwrite(sock.get(), request.data(), static_cast<int>(request.size())) < 0) return 1;
  rbuf rb;
  rbuf_initialize(rb, sock.get());
  std::string line;
  long long expected = 0;
  while (header_get(rb, line, 0) == HEADER_OK && !line.empty())
    header_process(line, "Content-Length",
                   [&](std::string_view v) { return header_extract_number(v, &expected); });
  FILE* out = std::fopen(argv[4], "wb");
  if (!out) return 1;
  long long length = 0;
  int res = get_contents(sock.get(), out, &length, 0, expected, &rb);
  if (std::fclose(out) != 0 || res != 0 || length != expected) {
    std::fprintf(stderr, "copy failed: %d, %lld of %lld bytes\n", res, length, expected);
    return 1;
  }
  return 0;
}
