/*
 * Turns body bytes as they come off the wire into the bytes they stand for, in two independent
 * parts. The chunked decoder is a state machine that goes from size line to data to CR LF and
 * back, until a zero size leads to the trailer lines. The content decoders put zlib, brotli and
 * zstd behind one feed call: the library writes into a scratch buffer, and an output_share appends
 * the result to the caller's string when feed returns. After output_full the caller feeds the
 * unused rest again, even if it is empty, and it asks finish() once the input is over.
 */
#include "transfer/body_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/text.h"

// ---- Chunked transfer coding ---------------------------------------------------------------

const char* chunked_status_text(chunked_status status) {
  switch (status) {
    case chunked_status::more:
      return "Chunked body goes on";
    case chunked_status::done:
      return "Chunked body complete";
    case chunked_status::bad_size:
      return "Invalid chunk size";
    case chunked_status::size_too_large:
      return "Chunk size too large";
    case chunked_status::missing_crlf:
      return "Chunk not ended by CRLF";
    case chunked_status::line_too_long:
      return "Chunk line too long";
    case chunked_status::trailer_too_large:
      return "Chunked trailer too large";
  }
  // The switch has no default, so a compiler can warn about an enumerator left out; this line
  // serves a value outside the enumeration.
  return "Invalid chunked body";
}

namespace {

// The -1 for a character that is no hex digit is what ends the digit loop of end_of_size_line.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Records the reason as well as the state, so that feed can give the same answer on later calls.
chunked_status chunked_decoder::fail(chunked_status why) {
  state_ = state::failed;
  failure_ = why;
  return why;
}

// chunk-size [BWS] [; chunk-ext]: the size is hex digits from the first byte on; blanks may
// stand only between the size and the extensions, whose contents are not looked at.
chunked_status chunked_decoder::end_of_size_line() {
  constexpr uint64_t limit = std::numeric_limits<int64_t>::max();
  uint64_t size = 0;
  size_t i = 0;
  for (int d; i < line_.size() && (d = hex_value(line_[i])) >= 0; ++i) {
    // Tested before the multiplication, so size never passes the limit or wraps. With
    // 7ffffffffffffff read so far, a digit f gives (2^63 - 16) / 16 = 2^59 - 1, which size equals,
    // and the result is 2^63 - 1; with 800000000000000 read so far, a further digit is refused.
    if (size > (limit - static_cast<uint64_t>(d)) / 16) return fail(chunked_status::size_too_large);
    size = size * 16 + static_cast<uint64_t>(d);
  }
  // No digit at the start: an empty line, a leading blank or a sign all end here.
  if (i == 0) return fail(chunked_status::bad_size);
  while (i < line_.size() && is_blank(line_[i])) ++i;
  if (i < line_.size() && line_[i] != ';') return fail(chunked_status::bad_size);
  // line_ is shared by size and trailer lines and has to be empty before the next one is
  // collected.
  line_.clear();
  remaining_ = size;
  // A zero size has no data and no CR LF of its own, so the trailer section follows directly. The
  // data state is therefore entered only with remaining_ above zero.
  state_ = size == 0 ? state::trailer_line : state::data;
  return chunked_status::more;
}

// An empty line closes the trailer section, also when no field came before it. Any other line is
// dropped unread.
chunked_status chunked_decoder::end_of_trailer_line() {
  state_ = line_.empty() ? state::done : state::trailer_line;
  line_.clear();
  return state_ == state::done ? chunked_status::done : chunked_status::more;
}

// Each turn of the loop consumes input, or returns. All progress lives in the members, so a piece
// may end at any byte, even between a CR and its LF.
chunked_status chunked_decoder::feed(std::string_view in, std::string& out, size_t& used) {
  size_t pos = 0;
  // The returns go through here so that `used` is set on each of them.
  auto stop = [&](chunked_status status) {
    used = pos;
    return status;
  };
  while (pos < in.size()) {
    switch (state_) {
      case state::done:
        return stop(chunked_status::done);
      case state::failed:
        return stop(failure_);
      case state::data: {
        // The minimum is taken in 64 bits and narrowed afterwards; it is at most the input that is
        // left, so it fits size_t even where a chunk size would not.
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - pos));
        out.append(in.substr(pos, n));
        pos += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = state::data_cr;
        break;
      }
      case state::data_cr:
      case state::data_lf:
        // pos still stands on the offending byte when this fails, so `used` points at it.
        if (in[pos] != (state_ == state::data_cr ? '\r' : '\n')) {
          return stop(fail(chunked_status::missing_crlf));
        }
        ++pos;
        state_ = state_ == state::data_cr ? state::data_lf : state::size_line;
        break;
      case state::size_line:
      case state::trailer_line: {
        bool trailer = state_ == state::trailer_line;
        char c = in[pos];
        // Counted before the byte is looked at, so CR and LF count too, and the byte that passes
        // the limit is left unconsumed.
        if (trailer && ++trailer_bytes_ > chunked_trailer_max) {
          return stop(fail(chunked_status::trailer_too_large));
        }
        // Two cases come in here: the byte after a CR, and an LF. Only both together end a line; a
        // CR with something else after it, or a bare LF, is refused.
        if (cr_ || c == '\n') {
          if (!cr_ || c != '\n') return stop(fail(chunked_status::missing_crlf));
          // The LF is consumed before the line is judged, so a bad size is reported just behind
          // its line: for "g\r\n" `used` is 3.
          ++pos;
          cr_ = false;
          chunked_status status = trailer ? end_of_trailer_line() : end_of_size_line();
          if (status != chunked_status::more) return stop(status);
          break;
        }
        // The CR is remembered in cr_ and not stored, so a line of exactly chunked_line_max
        // characters can still be ended.
        if (c == '\r') {
          cr_ = true;
        } else if (line_.size() >= chunked_line_max) {
          return stop(fail(chunked_status::line_too_long));
        } else {
          line_ += c;
        }
        ++pos;
        break;
      }
    }
  }
  // The loop does not run on empty input, and a decoder that has failed must give its failure
  // there too.
  if (state_ == state::failed) return stop(failure_);
  return stop(state_ == state::done ? chunked_status::done : chunked_status::more);
}

// ---- Content codings -----------------------------------------------------------------------

namespace {

// The output share of one feed: the library writes into the decoder's scratch buffer, and what
// it wrote is appended to the caller's output when the share is given back. (Growing the output
// by a whole share before each call would clear 256 KiB for every small read.)
struct output_share {
  output_share(std::string& s, unsigned char* buffer) : out(s), scratch(buffer) {}
  // Runs on each way out of a feed, so bytes decoded before an error are handed over as well.
  ~output_share() { out.append(reinterpret_cast<const char*>(scratch), written()); }
  output_share(const output_share&) = delete;
  output_share& operator=(const output_share&) = delete;

  unsigned char* next() { return scratch + written(); }
  // Derived from avail, so whoever writes into scratch has to lower avail by the same amount: with
  // 100 KiB left of 256, 156 KiB count as written.
  size_t written() const { return content_output_max - avail; }

  std::string& out;
  unsigned char* scratch;
  size_t avail = content_output_max;
};

const unsigned char* bytes(std::string_view in) {
  return reinterpret_cast<const unsigned char*>(in.data());
}

// gzip (members one after another, as gzip itself writes them) and deflate, through zlib.
class zlib_decoder final : public content_decoder {
 public:
  // `gzip` picks the gzip wrapper; false means deflate, whose form is settled by the first two
  // bytes.
  explicit zlib_decoder(bool gzip) : gzip_(gzip) {}
  ~zlib_decoder() override {
    // zlib has state to release only after a successful inflateInit2, which is what started_
    // records.
    if (started_) inflateEnd(&zs_);
  }
  zlib_decoder(const zlib_decoder&) = delete;
  zlib_decoder& operator=(const zlib_decoder&) = delete;

  content_status feed(std::string_view in, std::string& out, size_t& used) override {
    used = 0;
    if (!error_.empty()) return content_status::corrupt;
    // Empty input still has work to do when the last share came out full, since zlib may hold more
    // output.
    if (in.empty() && !pending_) return content_status::need_input;
    seen_input_ = true;
    output_share share(out, scratch_.get());
    if (!started_) {
      // deflate: zlib-wrapped or raw, told apart by the two bytes of a zlib header.
      if (!gzip_ && head_.size() + in.size() < 2) {
        head_.append(in);
        used = in.size();
        return content_status::need_input;
      }
      // The two bytes that tell the forms apart: one from head_ and one from `in`, or both from
      // `in`. For gzip this may be a single byte, which start does not look at.
      std::string first = head_ + std::string(in.substr(0, 2 - std::min<size_t>(2, head_.size())));
      if (!start(first)) return content_status::corrupt;
      // The held byte goes through zlib ahead of `in`. It was reported as consumed by the call
      // that brought it, so its count is kept out of `used`.
      size_t head_used = 0;
      content_status status = run(head_, share, head_used);
      head_.clear();
      if (status != content_status::need_input) return status;
    }
    return run(in, share, used);
  }

  // ended_ falls back to false when another gzip member begins, so a cut in a later member is seen
  // too.
  bool finish() const override { return error_.empty() && (ended_ || !seen_input_); }

 private:
  static bool zlib_header(std::string_view two) {
    auto b0 = static_cast<unsigned char>(two[0]);
    auto b1 = static_cast<unsigned char>(two[1]);
    // For 78 9C the low four bits are 8 (deflate), the high four are 7 (a 32 KiB window), and
    // 0x789C = 30876 = 31 * 996, so the pair passes as a zlib header.
    return (b0 & 0x0f) == Z_DEFLATED && (b0 >> 4) <= 7 && (b0 * 256 + b1) % 31 == 0;
  }

  bool start(std::string_view first) {
    // zlib reads the wrapper from this number: 16 added to the window bits means gzip, a plain 15
    // means zlib, and a negative value means raw deflate.
    int window = gzip_ ? 15 + 16 : zlib_header(first) ? 15 : -15;
    if (inflateInit2(&zs_, window) != Z_OK) {
      error_ = "Cannot start the decompressor";
      return false;
    }
    started_ = true;
    return true;
  }

  content_status run(std::string_view in, output_share& share, size_t& used) {
    size_t pos = 0;
    content_status status = content_status::need_input;
    while (true) {
      if (ended_) {
        // What follows a finished stream: another gzip member, or padding that is dropped.
        if (pos == in.size()) break;
        // 0x1f is the first byte of a gzip member. Anything else is dropped with the rest of this
        // piece, and ended_ stays true.
        if (!gzip_ || static_cast<unsigned char>(in[pos]) != 0x1f) {
          pos = in.size();
          break;
        }
        inflateReset(&zs_);
        ended_ = false;
      }
      if (pos == in.size() && !pending_) break;
      if (share.avail == 0) {
        status = content_status::output_full;
        break;
      }
      zs_.next_in = const_cast<unsigned char*>(bytes(in)) + pos;
      // avail_in is an unsigned int, so a huge piece goes in by steps of at most 1 GiB, and the
      // loop comes back for the rest.
      zs_.avail_in = static_cast<uInt>(std::min<size_t>(in.size() - pos, 1u << 30));
      zs_.next_out = share.next();
      zs_.avail_out = static_cast<uInt>(share.avail);
      size_t before = zs_.avail_in;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      pos += before - zs_.avail_in;
      share.avail = zs_.avail_out;
      pending_ = share.avail == 0;  // a full output may leave decoded bytes inside zlib
      if (rc == Z_STREAM_END) {
        ended_ = true;
        pending_ = false;
      } else if (rc == Z_BUF_ERROR) {
        // If the last share was filled exactly and zlib holds nothing more, the next call makes no
        // progress and lands here. That is not an error: the answer is need_input.
        if (!pending_) break;  // no input left to progress with
      } else if (rc != Z_OK) {
        // zlib can leave msg null, for instance when a stream asks for a preset dictionary.
        error_ = zs_.msg ? zs_.msg : "invalid compressed data";
        status = content_status::corrupt;
        break;
      }
    }
    used = pos;
    return status;
  }

  bool gzip_;
  z_stream zs_{};
  bool started_ = false;
  bool ended_ = false;
  bool pending_ = false;
  bool seen_input_ = false;
  std::string head_;  // deflate: the first byte, while the second is awaited
};

class brotli_decoder final : public content_decoder {
 public:
  brotli_decoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}

  content_status feed(std::string_view in, std::string& out, size_t& used) override {
    used = 0;
    if (!error_.empty()) return content_status::corrupt;
    if (ended_) {
      used = in.size();  // padding after the end is dropped
      return content_status::need_input;
    }
    if (in.empty() && !pending_) return content_status::need_input;
    seen_input_ = true;
    output_share share(out, scratch_.get());
    size_t avail_in = in.size();
    const uint8_t* next_in = bytes(in);
    uint8_t* next_out = share.next();
    // brotli lowers share.avail itself, so the share knows what was written without further work.
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(state_.get(), &avail_in, &next_in,
                                                           &share.avail, &next_out, nullptr);
    used = in.size() - avail_in;
    pending_ = rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        ended_ = true;
        // Bytes behind the end of the stream count as consumed, as they do for later feeds.
        used = in.size();
        return content_status::need_input;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return content_status::need_input;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        return content_status::output_full;
      case BROTLI_DECODER_RESULT_ERROR:
        break;
    }
    error_ = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_.get()));
    return content_status::corrupt;
  }

  bool finish() const override { return error_.empty() && (ended_ || !seen_input_); }

 private:
  struct destroy {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliDecoderState, destroy> state_;
  bool ended_ = false;
  bool pending_ = false;
  bool seen_input_ = false;
};

// zstd: frames one after another. The window is limited to 8 MiB, the most a server may
// require of an HTTP client.
class zstd_decoder final : public content_decoder {
 public:
  zstd_decoder() : ctx_(ZSTD_createDCtx()) {
    // The value is a power of two: 2^23 bytes are 8 MiB. A frame that needs a larger window makes
    // ZSTD_decompressStream fail.
    ZSTD_DCtx_setParameter(ctx_.get(), ZSTD_d_windowLogMax, 23);
  }

  content_status feed(std::string_view in, std::string& out, size_t& used) override {
    used = 0;
    if (!error_.empty()) return content_status::corrupt;
    if (in.empty() && !pending_) return content_status::need_input;
    seen_input_ = true;
    output_share share(out, scratch_.get());
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{share.next(), share.avail, 0};
    content_status status = content_status::need_input;
    while (ib.pos < ib.size || pending_) {
      size_t in_before = ib.pos;
      size_t out_before = ob.pos;
      size_t rc = ZSTD_decompressStream(ctx_.get(), &ob, &ib);
      if (ZSTD_isError(rc)) {
        error_ = ZSTD_getErrorName(rc);
        status = content_status::corrupt;
        break;
      }
      // With no input and nothing left to flush, zstd answers a hint of the next frame's
      // header size: that says nothing about the end of the last frame.
      if (ib.pos != in_before || ob.pos != out_before) ended_ = rc == 0;
      // A full buffer may mean that zstd holds more. The next feed then enters the loop even with
      // no input.
      pending_ = ob.pos == ob.size;
      if (pending_) {
        status = content_status::output_full;
        break;
      }
    }
    // The share learns here what zstd wrote, through ob.pos. The error path passes this line too,
    // and it has to run before the share is given back.
    share.avail -= ob.pos;
    used = ib.pos;
    return status;
  }

  bool finish() const override { return error_.empty() && (ended_ || !seen_input_); }

 private:
  struct destroy {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
  };
  std::unique_ptr<ZSTD_DCtx, destroy> ctx_;
  bool ended_ = false;
  bool pending_ = false;
  bool seen_input_ = false;
};

}  // namespace

// The whole name has to match, so one with a blank or a parameter still attached gives null.
std::unique_ptr<content_decoder> make_content_decoder(std::string_view coding) {
  std::string name = ascii_lower(coding);
  auto is = [&](std::string_view known) { return name == known; };
  if (is("gzip") || is("x-gzip")) return std::make_unique<zlib_decoder>(true);
  if (is("deflate")) return std::make_unique<zlib_decoder>(false);
  if (is("br")) return std::make_unique<brotli_decoder>();
  if (is("zstd")) return std::make_unique<zstd_decoder>();
  return nullptr;
}
