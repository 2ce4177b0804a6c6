// The WARC writer alone: cuts an input file into responses of RECORD_KIB and writes them as
// records of a WARC file (plain or gzip), or, for the base line, copies the same bytes to a plain
// file as the transfer loop would. Built by bench/warc-write.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/warc_writer.h"
#include "base/local_file.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s copy|warc INPUT RECORD_KIB OUTPUT\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const size_t record = std::strtoul(argv[3], nullptr, 10) * 1024;
  unique_file in(std::fopen(argv[2], "rb"));
  if (!in || record == 0) return 2;
  std::string err;
  std::unique_ptr<warc_writer> w;
  unique_file copy;
  if (mode == "warc") {
    w = warc_writer::open(argv[4], &err);
    if (!w || !w->write_warcinfo({{"software", "bench"}}, 0, &err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
  } else {
    copy = open_local_file(argv[4], open_mode::truncate);
    if (!copy) return 1;
  }
  std::string piece(64 * 1024, '\0');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  for (int n = 0;; ++n) {
    warc_block block(warc_block_kind::http_message, w ? w->file_name() : "");
    if (w) block.append(head.data(), head.size());
    size_t got = 0, total = 0;
    while (total < record &&
           (got = std::fread(piece.data(), 1, std::min(piece.size(), record - total), in.get())) > 0) {
      total += got;
      if (w ? !block.append(piece.data(), got) : !write_block_through(copy.get(), piece.data(), got))
        return 1;
    }
    if (total == 0) break;
    if (w) {
      warc_head h;
      h.type = "response";
      h.record_id = warc_record_id();
      h.date = warc_date(0);
      h.target_uri = "http://127.0.0.1/" + std::to_string(n);
      if (!w->append(h, block, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
      }
    }
  }
  return copy && close_checked(copy) != 0 ? 1 : 0;
}
