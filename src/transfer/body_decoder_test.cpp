/*
 * Checks both kinds of body decoder, and the copy to a file that uses them, by feeding the same
 * bytes cut in different ways. Two helpers do the feeding: decode_chunked cuts at given offsets,
 * and decode_content cuts into equal pieces and calls again while a share is full. The compressed
 * inputs are made here with the libraries' own encoders, then shortened, damaged or joined to give
 * the failing cases. The last part runs copy_body over a reader that hands out a string, and reads
 * back the temporary file.
 */
#include "transfer/body_decoder.h"

#include "transfer/progress.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- Chunked transfer coding ---------------------------------------------------------------

struct chunked_result {
  chunked_status status;
  std::string body;
  size_t used;  // of the whole input
};

// Feeds `input` in pieces cut at `cuts` (ascending offsets), as reads off a socket would.
chunked_result decode_chunked(std::string_view input, const std::vector<size_t>& cuts) {
  chunked_decoder dec;
  chunked_result r{chunked_status::more, "", 0};
  size_t start = 0;
  // The end of the input is added as a last cut, so an empty list means one feed of everything. A
  // cut at 0 makes the first piece empty.
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t end : ends) {
    size_t used = 0;
    r.status = dec.feed(input.substr(start, end - start), r.body, used);
    // `used` counts within one piece; adding the start of the piece gives an offset into the whole
    // input, which the tables below use.
    r.used = start + used;
    if (r.status != chunked_status::more) break;
    // The answer `more` promises that the whole piece was consumed, so nothing has to be carried
    // over to the next one.
    EXPECT_EQ(used, end - start);
    start = end;
  }
  EXPECT_EQ(dec.done(), r.status == chunked_status::done);
  return r;
}

struct chunked_good {
  const char* what;
  std::string input;
  std::string body;
  size_t after;  // bytes after the end that stay unused
};

TEST(ChunkedDecoder, DecodesWholeSplitAndByteByByte) {
  const chunked_good cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", 0},
      {"hex either case, leading zeros", "000A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n",
       "0123456789abcdefghij", 0},
      {"extensions", "5;name=value;x\r\nhello\r\n0;last=\"q;\\\"\"\r\n\r\n", "hello", 0},
      {"blanks before extensions", "5 \t;a=b\r\nhello\r\n0 \r\n\r\n", "hello", 0},
      {"trailers", "3\r\nabc\r\n0\r\nExpires: never\r\nX-Sum: 12\r\n\r\n", "abc", 0},
      {"empty body", "0\r\n\r\n", "", 0},
      {"bytes after the end", "3\r\nabc\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", "abc", 17},
      {"data holding CR LF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The 17 bytes of "HTTP/1.1 200 OK\r\n" belong to the next response, so in that case decoding
    // has to stop 17 bytes before the end.
    size_t end = c.input.size() - c.after;
    // One cut at each offset puts the break inside sizes, between CR and LF, within data and
    // behind the end, and the result must not change.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      chunked_result r = decode_chunked(c.input, {cut});
      EXPECT_EQ(r.status, chunked_status::done);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.used, end);
    }
    // Cuts at 1, 2, 3 and so on make each piece one byte long, so all state has to survive from
    // feed to feed.
    std::vector<size_t> every;
    for (size_t i = 1; i < c.input.size(); ++i) every.push_back(i);
    chunked_result r = decode_chunked(c.input, every);
    EXPECT_EQ(r.status, chunked_status::done);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.used, end);
  }
}

struct chunked_bad {
  const char* what;
  std::string input;
  chunked_status status;
  size_t at;  // where the fault is found
};

// The offset depends on the kind of failure. A size is judged when its line is over, so "g\r\n"
// fails at 3, behind the LF. A missing CR LF or a line too long is reported at the byte itself: in
// "5\r\nhello!\r\n" that is the "!" at offset 8.
TEST(ChunkedDecoder, RefusesMalformedBodies) {
  const chunked_bad cases[] = {
      {"non-hex size", "g\r\n", chunked_status::bad_size, 3},
      {"empty size", "\r\nhello", chunked_status::bad_size, 2},
      {"blank before the size", " 5\r\nhello\r\n", chunked_status::bad_size, 4},
      {"sign", "-1\r\n", chunked_status::bad_size, 4},
      {"hex prefix", "0x5\r\nhello", chunked_status::bad_size, 5},
      {"garbage after the size", "5 x\r\nhello", chunked_status::bad_size, 5},
      {"beyond 64 bits", "10000000000000000\r\n", chunked_status::size_too_large, 19},
      {"beyond 2^63 - 1", "8000000000000000\r\n", chunked_status::size_too_large, 18},
      {"data longer than its size", "5\r\nhello!\r\n", chunked_status::missing_crlf, 8},
      {"LF without CR after data", "5\r\nhello\n0\r\n\r\n", chunked_status::missing_crlf, 8},
      {"bare LF ends the size line", "5\nhello\r\n", chunked_status::missing_crlf, 1},
      {"CR not followed by LF", "5\rhello\r\n", chunked_status::missing_crlf, 2},
      {"bare LF in a trailer", "0\r\nX: 1\n\r\n", chunked_status::missing_crlf, 7},
      {"size line too long", "5;" + std::string(chunked_line_max, 'e') + "\r\n",
       chunked_status::line_too_long, chunked_line_max},
      {"trailer line too long", "0\r\nX: " + std::string(chunked_line_max, 'v') + "\r\n",
       chunked_status::line_too_long, 3 + chunked_line_max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cuts give an empty first piece, a first piece of one byte and a split in the middle;
    // neither the status nor the offset may depend on them.
    for (size_t cut : {size_t{0}, size_t{1}, c.input.size() / 2}) {
      chunked_result r = decode_chunked(c.input, {cut});
      EXPECT_EQ(r.status, c.status) << chunked_status_text(r.status);
      EXPECT_EQ(r.used, c.at);
    }
  }
}

// A trailer section of exactly `size` bytes, its blank last line included.
std::string trailer_section(size_t size) {
  // Builds the section from lines of 1010 bytes, well below chunked_line_max, so that only the
  // total is tested. `size` has to be at least 6, the length of the shortest ending.
  std::string section;
  const std::string line = "X-Pad: " + std::string(1001, 'p') + "\r\n";
  while (section.size() + line.size() + 6 <= size) section += line;
  // The bytes for the last field line, without the blank line's CR LF. For 65536, 64 lines take
  // 64640 bytes and leave 894; "Y:" and CR LF take 4 of them, so 890 fillers follow.
  size_t left = size - section.size() - 2;
  return section + "Y:" + std::string(left - 4, 'q') + "\r\n\r\n";
}

TEST(ChunkedDecoder, BoundsTheTrailerSection) {
  ASSERT_EQ(trailer_section(chunked_trailer_max).size(), chunked_trailer_max);
  chunked_result fits = decode_chunked("0\r\n" + trailer_section(chunked_trailer_max), {});
  EXPECT_EQ(fits.status, chunked_status::done);
  chunked_result over = decode_chunked("0\r\n" + trailer_section(chunked_trailer_max + 1), {});
  EXPECT_EQ(over.status, chunked_status::trailer_too_large);
  // The byte past the limit is the LF of the blank last line. It is not consumed, so the offset is
  // the 3 bytes of "0\r\n" plus the limit.
  EXPECT_EQ(over.used, 3 + chunked_trailer_max);
}

// The inputs stop in the data, after a chunk, after the zero size, after a trailer line, and with
// only the final LF lacking. None of these is an error: the decoder goes on waiting, and it is for
// the caller to see that done() is false.
TEST(ChunkedDecoder, ABodyCutBeforeItsEndIsNotDone) {
  for (std::string input : {"5\r\nhel", "5\r\nhello\r\n", "5\r\nhello\r\n0\r\n",
                            "5\r\nhello\r\n0\r\nX: 1\r\n", "5\r\nhello\r\n0\r\n\r"}) {
    SCOPED_TRACE(input);
    chunked_result r = decode_chunked(input, {});
    EXPECT_EQ(r.status, chunked_status::more);
    EXPECT_EQ(r.used, input.size());
  }
}

TEST(ChunkedDecoder, AFailureIsFinal) {
  chunked_decoder dec;
  std::string out;
  // Starts at a value no feed here would give, so the 0 checked below must have been set by the
  // decoder.
  size_t used = 99;
  EXPECT_EQ(dec.feed("z\r\n", out, used), chunked_status::bad_size);
  // A well-formed body after the failure is not touched: the old status comes back, no byte is
  // consumed and nothing is put out.
  EXPECT_EQ(dec.feed("5\r\nhello\r\n0\r\n\r\n", out, used), chunked_status::bad_size);
  EXPECT_EQ(used, 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(dec.done());
}

// ---- Content codings -----------------------------------------------------------------------

std::string zlib_compress(const std::string& data, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // There is room for the worst case, so one call with Z_FINISH completes the stream and has to
  // answer Z_STREAM_END.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string brotli_compress(const std::string& data) {
  // `size` goes in as the room available and comes back as the bytes written, to which the string
  // is then cut.
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string zstd_compress(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// "raw deflate" is a name of these tests only. A coding that is not listed falls through to zstd.
std::string compress(const std::string& coding, const std::string& data) {
  if (coding == "gzip") return zlib_compress(data, 15 + 16);
  if (coding == "deflate") return zlib_compress(data, 15);
  if (coding == "raw deflate") return zlib_compress(data, -15);
  if (coding == "br") return brotli_compress(data);
  return zstd_compress(data);
}

// Both deflate forms travel under the one name "deflate", so the decoder has to tell them apart by
// itself.
std::string header_name(const std::string& coding) {
  return coding == "raw deflate" ? "deflate" : coding;
}

struct content_result {
  content_status status = content_status::need_input;
  std::string out;
  size_t most_per_feed = 0;
  size_t feeds = 0;
  bool finished = false;
  std::string error;
};

// Feeds `input` in pieces of `piece` bytes, calling again while a feed says its output share
// is full, as the transfer loop will.
content_result decode_content(const std::string& coding, std::string_view input, size_t piece) {
  content_result r;
  std::unique_ptr<content_decoder> dec = make_content_decoder(coding);
  EXPECT_NE(dec, nullptr);
  if (!dec) return r;
  for (size_t start = 0; start < input.size() && r.status != content_status::corrupt;
       start += piece) {
    std::string_view rest = input.substr(start, piece);
    // Runs at least once per piece, and goes on while the share is full. By then `rest` may be
    // empty: that feed only fetches output the library still holds.
    do {
      std::string out;
      size_t used = 0;
      r.status = dec->feed(rest, out, used);
      ++r.feeds;
      EXPECT_LE(used, rest.size());
      rest.remove_prefix(used);
      r.most_per_feed = std::max(r.most_per_feed, out.size());
      r.out += out;
    } while (r.status == content_status::output_full);
    // need_input promises that all of the piece was used; a remainder here would be lost when the
    // next piece starts.
    if (r.status == content_status::need_input) {
      EXPECT_TRUE(rest.empty());
    }
  }
  r.finished = dec->finish();
  r.error = dec->error();
  return r;
}

// Text that compresses a little but not absurdly, longer than one output share.
std::string sample_text() {
  std::string s;
  // One and a half shares are 393216 bytes, so decoding the whole text in one piece takes more
  // than one feed. The multiplication scatters the numbers (0, 7919, 15838, ...), which keeps the
  // lines from being alike.
  for (int i = 0; s.size() < 3 * content_output_max / 2; ++i) {
    s += "line " + std::to_string(i * 7919 % 100003) + " of the sample body\n";
  }
  return s;
}

const char* const all_codings[] = {"gzip", "deflate", "raw deflate", "br", "zstd"};

TEST(ContentDecoder, RoundTripsEachCodingInAnyPieces) {
  const std::string text = sample_text();
  for (std::string coding : all_codings) {
    std::string packed = compress(coding, text);
    // With pieces of one byte the two bytes that tell zlib-wrapped from raw deflate arrive in
    // separate feeds.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, packed.size()}) {
      SCOPED_TRACE(coding + " in pieces of " + std::to_string(piece));
      content_result r = decode_content(header_name(coding), packed, piece);
      EXPECT_EQ(r.status, content_status::need_input) << r.error;
      // Compared inside EXPECT_TRUE, so a failure does not print two texts of several hundred
      // thousand bytes.
      EXPECT_TRUE(r.out == text);
      EXPECT_TRUE(r.finished);
      EXPECT_TRUE(r.error.empty());
      EXPECT_LE(r.most_per_feed, content_output_max);
    }
  }
}

TEST(ContentDecoder, ATinyBombComesOutInBoundedShares) {
  const std::string zeros(10 << 20, '\0');
  for (std::string coding : all_codings) {
    SCOPED_TRACE(coding);
    std::string packed = compress(coding, zeros);
    // Makes sure that the input really is tiny: 10 MiB of zeros have to pack into less than 64 KiB
    // in each coding.
    ASSERT_LT(packed.size(), 64u << 10);
    for (size_t piece : {size_t{1}, packed.size()}) {
      SCOPED_TRACE("in pieces of " + std::to_string(piece));
      content_result r = decode_content(header_name(coding), packed, piece);
      EXPECT_EQ(r.out.size(), zeros.size());
      EXPECT_TRUE(r.out == zeros);
      EXPECT_TRUE(r.finished);
      EXPECT_LE(r.most_per_feed, content_output_max);
      // No feed may give more than 256 KiB, so 10 MiB take at least 40 feeds, even when the whole
      // input is there from the first one.
      EXPECT_GE(r.feeds, zeros.size() / content_output_max);
    }
  }
}

TEST(ContentDecoder, ACutStreamIsNotFinished) {
  const std::string text = sample_text();
  for (std::string coding : all_codings) {
    SCOPED_TRACE(coding);
    std::string packed = compress(coding, text);
    // One byte is too little for any of the codings, and for deflate it is just the byte held
    // back. Without the last byte the stream still lacks its proper end, even if most of the text
    // has come out.
    for (size_t keep : {size_t{1}, packed.size() / 2, packed.size() - 1}) {
      content_result r = decode_content(header_name(coding), packed.substr(0, keep), 1000);
      // A cut is no corruption: the decoder only asks for more input, so finish() alone tells that
      // the body is incomplete.
      EXPECT_EQ(r.status, content_status::need_input) << r.error;
      EXPECT_FALSE(r.finished) << "kept " << keep;
    }
  }
}

TEST(ContentDecoder, RefusesCorruptData) {
  const std::string text = sample_text();
  struct corrupt_case {
    std::string coding;
    std::string input;
  };
  std::string gz = compress("gzip", text);
  std::string zl = compress("deflate", text);
  std::string br = compress("br", text);
  std::string zs = compress("zstd", text);
  // Two cases damage only the check value. A gzip member ends with four bytes of checksum and four
  // of length, of which the first four are replaced; a zlib stream ends with its checksum, whose
  // last byte is inverted. The text before them decodes well, so the failure comes at the very
  // end. The brotli and zstd cases have foreign bytes put in between.
  std::vector<corrupt_case> cases = {
      {"gzip", "this is not gzip"},
      {"gzip", gz.substr(0, gz.size() - 8) + "\x01\x02\x03\x04" + gz.substr(gz.size() - 4)},
      {"deflate", zl.substr(0, zl.size() - 1) + char(~zl.back())},
      {"br", br.substr(0, br.size() / 2) + std::string(64, '\xff') + br.substr(br.size() / 2)},
      {"zstd", "this is not zstd"},
      {"zstd", zs.substr(0, 20) + std::string(64, '\xff') + zs.substr(20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding + " " + c.input.substr(0, 16));
    // Corruption has to be found both when the bytes trickle in and when all of them come at once.
    for (size_t piece : {size_t{1}, c.input.size()}) {
      content_result r = decode_content(c.coding, c.input, piece);
      EXPECT_EQ(r.status, content_status::corrupt);
      EXPECT_FALSE(r.error.empty());
      EXPECT_FALSE(r.finished);
    }
  }
}

// A zstd frame whose header asks for a 16 MiB window, whatever its content.
std::string zstd_with_window_log(int window_log) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log)));
  std::string data = "a small body";
  std::string out(1024, '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  // Fed before it is ended, the compressor cannot write the content size that would let the
  // window shrink to it.
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx.get(), &ob, &in, ZSTD_e_continue)));
  // Ending the frame in a call of its own, with no input, has to return 0: the frame is complete
  // and fully flushed into `out`.
  ZSTD_inBuffer none{nullptr, 0, 0};
  EXPECT_EQ(ZSTD_compressStream2(cctx.get(), &ob, &none, ZSTD_e_end), 0u);
  out.resize(ob.pos);
  return out;
}

// 2^23 is 8 MiB and is accepted, 2^24 is 16 MiB and is refused. The content is the same 12 bytes
// both times, so the window named in the header alone decides.
TEST(ContentDecoder, RefusesAZstdWindowBeyond8MiB) {
  content_result fits = decode_content("zstd", zstd_with_window_log(23), 100);
  EXPECT_EQ(fits.out, "a small body");
  EXPECT_TRUE(fits.finished);
  content_result big = decode_content("zstd", zstd_with_window_log(24), 100);
  EXPECT_EQ(big.status, content_status::corrupt);
  EXPECT_FALSE(big.error.empty());
}

TEST(ContentDecoder, GzipMembersFollowOneAnotherAndPaddingIsDropped) {
  // Each member is a complete gzip stream, and the decoder starts afresh when the next one begins.
  std::string two = compress("gzip", "first ") + compress("gzip", "second");
  for (size_t piece : {size_t{1}, two.size()}) {
    content_result r = decode_content("gzip", two, piece);
    EXPECT_EQ(r.out, "first second");
    EXPECT_TRUE(r.finished);
  }
  // A line feed cannot begin a gzip member, so both padding bytes are dropped and the body still
  // counts as finished.
  content_result padded = decode_content("gzip", compress("gzip", "body") + "\n\n", 100);
  EXPECT_EQ(padded.out, "body");
  EXPECT_TRUE(padded.finished);
}

TEST(ContentDecoder, AnEmptyBodyIsComplete) {
  for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
    // finish() is asked without a single feed: a decoder that has seen no input reports a complete
    // body, not a cut one.
    EXPECT_TRUE(make_content_decoder(coding)->finish()) << coding;
  }
}

TEST(ContentDecoder, KnowsCodingNamesInAnyCaseAndRefusesOthers) {
  for (const char* known : {"gzip", "GZip", "x-gzip", "deflate", "DEFLATE", "br", "Br", "zstd"}) {
    EXPECT_NE(make_content_decoder(known), nullptr) << known;
  }
  // Names are compared whole, so a trailing blank, a parameter or a longer spelling such as
  // "brotli" is not recognised.
  for (const char* unknown : {"", "identity", "compress", "x-compress", "gzip ", "gz", "brotli",
                              "zstd;q=1", "deflate-raw"}) {
    EXPECT_EQ(make_content_decoder(unknown), nullptr) << unknown;
  }
}

// ---- The body copy that decodes ------------------------------------------------------------

struct copy_outcome {
  int result;
  std::string file;
  long long length;
};

// Runs copy_body over `wire` handed out in reads of `piece` bytes, into a temporary file.
copy_outcome copy_through(const std::string& wire, content_decoder* decoder, size_t piece,
                          long long max_written = -1) {
  // tmpfile gives a file that disappears when it is closed, and the pointer closes it on each
  // return from this function.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), &std::fclose);
  size_t at = 0;
  // Stands in for the socket: it hands out at most `piece` bytes, never more than the buffer
  // holds, and returns 0 once `wire` is used up.
  auto read = [&](char* buf, int size) {
    size_t n = std::min({wire.size() - at, piece, static_cast<size_t>(size)});
    std::copy_n(wire.data() + at, n, buf);
    at += n;
    return static_cast<int>(n);
  };
  copy_outcome out{};
  out.result = copy_body(read, decoder, file.get(), &out.length, 0, 0, "", max_written);
  // The stream was written and is now read, and C requires a flush or a repositioning in between.
  std::fflush(file.get());
  std::rewind(file.get());
  char block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) out.file.append(block, n);
  return out;
}

// The decoded bytes reach the file whole and are what is counted; corrupt data ends the copy
// as such; and a bomb stops just past the most it may write, however far it would inflate.
TEST(CopyBody, DecodesCountsAndStops) {
  const std::string text = sample_text();
  for (std::string coding : all_codings) {
    SCOPED_TRACE(coding);
    std::string packed = compress(coding, text);
    auto decoder = make_content_decoder(header_name(coding));
    // The helper only borrows the decoder, so finish() can still be asked after the copy.
    copy_outcome r = copy_through(packed, decoder.get(), 1000);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.file == text);
    EXPECT_EQ(r.length, static_cast<long long>(text.size()));
    EXPECT_TRUE(decoder->finish());
  }
  auto gzip = make_content_decoder("gzip");
  // Reads of 5 bytes spread the bad input over several calls; the failure has to come back as the
  // result of the copy.
  EXPECT_EQ(copy_through("this is not gzip at all", gzip.get(), 5).result, kBodyCorrupt);

  const std::string zeros(32 << 20, '\0');
  std::string bomb = compress("gzip", zeros);
  auto decoder = make_content_decoder("gzip");
  const long long most = 1 << 20;
  // The whole bomb arrives in one read, so the bound has to take effect between shares and not
  // between reads.
  copy_outcome r = copy_through(bomb, decoder.get(), bomb.size(), most);
  EXPECT_EQ(r.result, kBodyTooLong);
  EXPECT_GT(r.length, most);
  // The copy may go past its bound by one share at most: 1048576 + 262144 = 1310720 bytes, out of
  // the 32 MiB the input would give.
  EXPECT_LE(r.length, most + static_cast<long long>(content_output_max));
  // The count covers just what reached the file, also when the copy stops early.
  EXPECT_EQ(static_cast<long long>(r.file.size()), r.length);

  // Without a decoder the bytes go to the file as they are.
  copy_outcome plain = copy_through(text, nullptr, 333);
  EXPECT_EQ(plain.result, 0);
  EXPECT_TRUE(plain.file == text);
}

}  // namespace
