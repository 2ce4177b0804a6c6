// The CDXJ index of a WARC file: one line per capture, "<SURT key> <14-digit time> <JSON>", the
// lines sorted, as replay tools (pywb) read them. Used beside warc_writer; the index is written
// when the run ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

// The SURT form of an http(s) URL as warcio and pywb key it: scheme, user info and fragment
// dropped, everything lower-cased, a leading "www." (or "www2." ...) dropped, the host's labels
// reversed and joined by commas (an IPv4 address too: "1,0,0,127"), a port other than the
// scheme's default kept after a colon, then ")" and the path (at least "/") with the query's
// arguments sorted: "http://www.Example.com/a?b=1&a=2" -> "com,example)/a?a=2&b=1". Other
// schemes (ftp) are keyed by the URL as it stands.
std::string surt_key(const std::string& url);

// "YYYYMMDDhhmmss" in UTC.
std::string cdxj_timestamp(time_t t);

// One capture as the index lists it.
struct cdxj_entry {
  std::string url;
  time_t date = 0;
  std::string mime;    // the response's media type, without parameters
  std::string status;  // "200"; empty for records without one
  std::string digest;  // the payload digest, "sha1:..."
  uint64_t length = 0;  // the record's length in the file
  uint64_t offset = 0;  // the record's offset in the file
  std::string filename;  // the WARC file's name, without directories
};

// The index line of one capture, without the line feed: the JSON is compact, its values
// strings, empty fields left out, the digest without its "sha1:" (as warcio writes them).
std::string cdxj_line(const cdxj_entry& e);

// The captures of a run, kept as their index lines until the index is written. Thread-safe.
// The lines stay in memory: at most kCdxjMaxLines of them (some hundred bytes each, so a few
// hundred MiB at most); past that add() refuses and the index is marked incomplete. A run that
// captures more wants the lines spooled to a file and merged, which is left for later.
inline constexpr size_t kCdxjMaxLines = 1'000'000;

class cdxj_index {
 public:
  explicit cdxj_index(size_t max_lines = kCdxjMaxLines) : max_(max_lines) {}
  // False when the bound is reached (the capture is not indexed).
  bool add(const cdxj_entry& e);
  // True when some capture was refused.
  bool incomplete() const;
  // Writes the sorted lines to `name` (replaced whole). 0, or -1 with errno set.
  int write(const std::string& name);

 private:
  mutable std::mutex lock_;
  size_t max_;
  std::vector<std::string> lines_;
  bool incomplete_ = false;
};
