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
// Memory stays bounded however many captures there are: lines gather in memory up to
// `memory_bound` bytes, then are sorted and spilled as a sorted run to a temporary file beside
// `spill_beside` (the archive: the filesystem the user chose for it, where a memory-backed /tmp
// would bring the memory back), unlinked at once so that it goes with the run however the run
// ends. Every `merge_width` runs of one size are merged into one run, so that at most
// (merge_width - 1) runs per size are open; write() merges the runs left (in passes of
// `merge_width`) and the lines in memory into the index, line by line. A run with few captures
// makes no temporary file.
inline constexpr size_t kCdxjMemoryBound = 4 << 20;
inline constexpr size_t kCdxjMergeWidth = 16;

class cdxj_index {
 public:
  explicit cdxj_index(std::string spill_beside, size_t memory_bound = kCdxjMemoryBound,
                      size_t merge_width = kCdxjMergeWidth);
  ~cdxj_index();
  // False (errno set) when the index has failed: a spill could not be written. The capture is
  // then not indexed, and write() fails with the spill's reason.
  bool add(const cdxj_entry& e);
  // Writes the sorted lines to `name` (replaced whole). Call once. 0, or -1 with errno set.
  int write(const std::string& name);
  // How many sorted runs went to temporary files so far (spilled and merged).
  size_t runs_made() const;

  cdxj_index(const cdxj_index&) = delete;
  cdxj_index& operator=(const cdxj_index&) = delete;

 private:
  struct run;
  // 0, or the errno of the failure (taken where it happened, before any clean-up).
  int spill();
  int merge_last(size_t count);

  mutable std::mutex lock_;
  std::string beside_;
  size_t bound_;
  size_t width_;
  std::vector<std::string> lines_;
  size_t bytes_ = 0;       // the memory lines_ holds, roughly
  std::vector<run> runs_;  // oldest (largest) first
  size_t runs_made_ = 0;
  int failed_ = 0;  // the errno of a failed spill
};
