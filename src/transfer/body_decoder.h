// Streaming decoders of a response body, meant to sit between the socket reads and the file
// writes of the transfer loop: the chunked transfer coding of HTTP/1.1, and the content codings
// gzip, deflate, br and zstd. Both kinds take input in pieces of any size and keep bounded state;
// a content decoder also hands out a bounded amount of output per call, so that a small body that
// inflates without end is written (and checked against quota and disk) a piece at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// ---- Chunked transfer coding ---------------------------------------------------------------

enum class chunked_status {
  more,               // all input used; the body goes on
  done,               // the last chunk and the trailer section are over
  bad_size,           // a chunk-size line that is not hex digits [blanks] [; extensions]
  size_too_large,     // a chunk size beyond 2^63 - 1
  missing_crlf,       // a line, or a chunk's data, not ended by CR LF
  line_too_long,      // a size or trailer line longer than chunked_line_max
  trailer_too_large,  // a trailer section longer than chunked_trailer_max
};

// The text of a failure, for the log: "Invalid chunk size", ...
const char* chunked_status_text(chunked_status status);

// Longest chunk-size line (extensions included) and longest trailer line, without CR LF.
inline constexpr size_t chunked_line_max = 8 * 1024;
// Most bytes of the whole trailer section, line ends included.
inline constexpr size_t chunked_trailer_max = 64 * 1024;

// A push decoder of "Transfer-Encoding: chunked". Chunk extensions and trailer fields are read
// and dropped. Line ends must be CR LF. A failure is final: every later feed returns it again.
class chunked_decoder {
 public:
  // Decodes from `in`, appending the body's bytes to `out`; sets `used` to the bytes of `in`
  // consumed. Once done, the bytes after the final CR LF stay unused (used < in.size()): they
  // belong to the next response. On a failure `used` tells where it was found.
  chunked_status feed(std::string_view in, std::string& out, size_t& used);

  // Whether the final CR LF has been seen. A connection that closes before is an incomplete body.
  bool done() const { return state_ == state::done; }

 private:
  enum class state { size_line, data, data_cr, data_lf, trailer_line, done, failed };

  chunked_status end_of_size_line();
  chunked_status end_of_trailer_line();
  chunked_status fail(chunked_status why);

  state state_ = state::size_line;
  chunked_status failure_ = chunked_status::more;
  std::string line_;        // the line being read, without its CR LF
  bool cr_ = false;         // the line's CR has been seen; its LF must follow
  uint64_t remaining_ = 0;  // bytes of the current chunk's data still to come
  size_t trailer_bytes_ = 0;
};

// ---- Content codings -----------------------------------------------------------------------

enum class content_status {
  need_input,   // all input used; feed the next piece (or call finish() when there is none)
  output_full,  // this call produced its share of output; call again with in.substr(used)
  corrupt,      // the data is not of the coding; error() tells why. Final.
};

// Most bytes that one feed appends to its output.
inline constexpr size_t content_output_max = 256 * 1024;

// A streaming decoder of one content coding. Memory is bounded whatever the input: the
// library's window (zstd's limited to 8 MiB) and one output share.
class content_decoder {
 public:
  virtual ~content_decoder() = default;

  // Decodes from `in`, appending at most content_output_max bytes to `out`; sets `used` to the
  // bytes of `in` consumed. Bytes after the end of the coded data are consumed and dropped.
  virtual content_status feed(std::string_view in, std::string& out, size_t& used) = 0;

  // Whether the coded data seen so far ended properly; false for a cut stream (an incomplete
  // body) and after a corrupt one. Call when the body is over.
  virtual bool finish() const = 0;

  // What went wrong, for the log; empty while nothing has.
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
  // Where the library writes one feed's output, before it is appended to the caller's.
  std::unique_ptr<unsigned char[]> scratch_ =
      std::make_unique_for_overwrite<unsigned char[]>(content_output_max);
};

// The decoder of a Content-Encoding name (case-insensitive): "gzip" or "x-gzip", "deflate"
// (zlib-wrapped, or raw as some servers send it), "br", "zstd". Null for any other name.
std::unique_ptr<content_decoder> make_content_decoder(std::string_view coding);
