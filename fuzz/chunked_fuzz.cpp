// Fuzz target of the body decoders as a server's bytes reach them: chunked_decoder fed the
// input whole and again in pieces whose sizes come from the input, and the content decoder of
// the coding that the first byte picks, fed the rest in pieces.
// Invariants: the split never changes the chunked decoder's verdict, body or bytes used; the body
// is never longer than the input; done() is true exactly when the verdict is done; a content
// decoder uses no more than it is given and appends at most content_output_max bytes per feed.
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "transfer/body_decoder.h"

namespace {

struct chunked_run {
  chunked_status status = chunked_status::more;
  std::string body;
  size_t used = 0;
};

// Pieces of 1 to 16 bytes, their sizes read in turn from `sizes`; everything at once without it.
chunked_run run_chunked(std::string_view in, std::string_view sizes) {
  chunked_decoder dec;
  chunked_run r;
  size_t start = 0;
  for (size_t k = 0; start < in.size() || start == 0; ++k) {
    size_t n =
        sizes.empty() ? in.size() : 1 + static_cast<unsigned char>(sizes[k % sizes.size()]) % 16;
    std::string_view piece = in.substr(start, n);
    size_t used = 0;
    r.status = dec.feed(piece, r.body, used);
    fuzz::check(used <= piece.size(), "chunked: used more than given");
    r.used = start + used;
    fuzz::check(dec.done() == (r.status == chunked_status::done), "chunked: done() disagrees");
    if (r.status != chunked_status::more) break;
    fuzz::check(used == piece.size(), "chunked: input left while wanting more");
    start += piece.size();
    if (in.empty()) break;
  }
  fuzz::check(r.body.size() <= r.used, "chunked: body longer than its input");
  return r;
}

void run_content(std::string_view in) {
  static const char* const codings[] = {"gzip", "deflate", "br", "zstd"};
  std::unique_ptr<content_decoder> dec =
      make_content_decoder(codings[static_cast<unsigned char>(in[0]) % 4]);
  in.remove_prefix(1);
  size_t total = 0;
  for (size_t start = 0; start < in.size(); start += 97) {
    std::string_view rest = in.substr(start, 97);
    content_status status;
    do {
      std::string out;
      size_t used = 0;
      status = dec->feed(rest, out, used);
      fuzz::check(used <= rest.size(), "content: used more than given");
      fuzz::check(out.size() <= content_output_max, "content: output share exceeded");
      total += out.size();
      rest.remove_prefix(used);
      if (total > (64u << 20)) return;  // a bomb: bounded shares are what matter here
    } while (status == content_status::output_full);
    if (status == content_status::corrupt) {
      fuzz::check(!dec->error().empty() && !dec->finish(), "content: corrupt without error");
      return;
    }
    fuzz::check(rest.empty(), "content: input left while wanting more");
  }
  (void)dec->finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  if (size > 64 * 1024) return 0;
  std::string_view in = fuzz::as_view(data, size);
  chunked_run whole = run_chunked(in, {});
  chunked_run split = run_chunked(in, in.substr(0, 8));
  fuzz::check(whole.status == split.status && whole.body == split.body && whole.used == split.used,
              "chunked: the split changed the result");
  if (!in.empty()) run_content(in);
  return 0;
}
