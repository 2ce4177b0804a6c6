// The CDXJ index alone: adds COUNT captures (URLs in no order, as a crawl meets them) to the
// run's index and writes it, with the index's own memory bound ("bounded") or a bound so large
// that nothing is spilled ("in-memory", how the index kept every line before). Built by
// bench/cdxj-index; its peak RSS is the figure.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "archive/cdxj.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s bounded|in-memory COUNT OUTPUT\n", argv[0]);
    return 2;
  }
  const bool bounded = std::string(argv[1]) == "bounded";
  const size_t count = std::strtoul(argv[2], nullptr, 10);
  const std::string out = argv[3];
  cdxj_index index(out, bounded ? kCdxjMemoryBound : std::numeric_limits<size_t>::max());
  std::mt19937_64 random(5);
  for (size_t i = 0; i < count; ++i) {
    cdxj_entry e;
    e.url = "http://host" + std::to_string(random() % 1000) + ".example/path/" +
            std::to_string(random()) + "/page.html?q=" + std::to_string(i);
    e.date = 1700000000 + static_cast<time_t>(i / 10);
    e.mime = "text/html";
    e.status = "200";
    e.digest = "sha1:FKXGYNOJJ7H3IFO35FPUBC445EPOQRXN";
    e.length = random() % 100000;
    e.offset = i * 50000;
    e.filename = "run.warc.gz";
    if (!index.add(e)) {
      std::perror("add");
      return 1;
    }
  }
  if (index.write(out) != 0) {
    std::perror(out.c_str());
    return 1;
  }
  return 0;
}
