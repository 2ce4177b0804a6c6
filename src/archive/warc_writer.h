// A WARC file being written: opened under a name no other file has (numbered like any local
// file that exists), a warcinfo record first, then records appended whole, each one gzip member
// when the name ends in ".warc.gz" (plain when it ends in ".warc"). A record is built whole
// before it reaches the file (its block spooled in memory up to a bound, then in an unlinked
// temporary file), and a failed write is cut back to the last complete record, so a killed or
// failing run leaves an archive whose records all read back. Thread-safe: the transfers of a
// run share one writer (archive/warc_run holds the run's one); each compresses its records
// before it takes the writer's lock, which it holds only to write them. A record is in the file
// when append returns, so a document saved is a document archived, whenever the run is stopped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/warc_record.h"
#include "base/unique_fd.h"
#include "base/unique_file.h"

// How much of a record's block is kept in memory before it moves to a temporary file.
inline constexpr size_t kWarcSpoolBound = 1 << 20;

// Bytes kept in order: in memory, in pieces of 64 KiB, up to `memory_bound`, and in an
// unlinked temporary file beside `spool_beside` past that. One thread fills a spool.
class byte_spool {
 public:
  byte_spool(std::string spool_beside, size_t memory_bound);
  // False (errno set) when the temporary file cannot be made or written; the spool is then
  // unusable.
  bool append(const char* data, size_t size);
  uint64_t size() const { return size_; }
  // True while every byte is in memory.
  bool in_memory() const { return !file_; }
  // Hands the bytes to `sink` in pieces, in order. False when reading the temporary file failed
  // (errno set) or when `sink` returned false.
  bool replay(const std::function<bool(const char*, size_t)>& sink);

 private:
  std::string beside_;
  size_t bound_;
  // In memory, a full piece is never moved as the spool grows.
  std::vector<std::string> memory_;
  unique_file file_;
  unique_fd reader_;  // the temporary file opened again for reading, before it was unlinked
  uint64_t size_ = 0;
  bool failed_ = false;
};

// One record's block as it is built: bytes fed in order, digested on the way, and spooled (in
// memory up to `memory_bound`). One thread builds a block.
class warc_block {
 public:
  warc_block(warc_block_kind kind, std::string spool_beside, size_t memory_bound = kWarcSpoolBound)
      : digests_(kind), bytes_(std::move(spool_beside), memory_bound) {}
  // False (errno set) when the temporary file cannot be made or written; the block is then
  // unusable.
  bool append(const char* data, size_t size) {
    digests_.update(data, size);
    return bytes_.append(data, size);
  }
  uint64_t size() const { return bytes_.size(); }
  bool in_memory() const { return bytes_.in_memory(); }
  warc_digests& digests() { return digests_; }
  bool replay(const std::function<bool(const char*, size_t)>& sink) { return bytes_.replay(sink); }

 private:
  warc_digests digests_;
  byte_spool bytes_;
};

// Where a record landed in the file: the offset of its first byte and its length there
// (compressed length for .warc.gz), as an index wants them.
struct warc_location {
  uint64_t offset = 0;
  uint64_t length = 0;
};

class warc_writer {
 public:
  // Opens a new file named `name`, or the first free numbered name ("name.1", "name.2", ...)
  // when something has that name: an existing archive is never overwritten. Records are
  // compressed unless `name` ends in ".warc". nullptr with *err set ("`name': reason") when no
  // file can be made there.
  static std::unique_ptr<warc_writer> open(const std::string& name, std::string* err);

  // The name actually written (numbered or not).
  const std::string& file_name() const { return name_; }
  bool compressed() const { return gzip_; }

  // Writes the warcinfo record: `fields` become its "name: value" lines (software, the options
  // in effect). Call once, first. False with *err set on failure.
  bool write_warcinfo(const std::vector<std::pair<std::string, std::string>>& fields, time_t now,
                      std::string* err);
  // The warcinfo record's id, for the WARC-Warcinfo-ID of later records (empty before).
  const std::string& warcinfo_id() const { return warcinfo_id_; }

  // Appends one record: `head`'s fields with the block's digests and length, then the block.
  // The record reaches the file whole or not at all: after a failed write the file is cut back
  // to its end before the call, and the archive stops there (a full disk or a size limit would
  // fail the next records too, or leave holes between them). nullopt with *err set ("`name':
  // reason") on the failure that stops the archive; nullopt with *err empty once it is stopped,
  // the failure having been reported by the call that met it.
  std::optional<warc_location> append(warc_head head, warc_block& block, std::string* err);

  // One record of append_all().
  struct entry {
    warc_head head;
    warc_block* block;
  };
  // Appends the records one after the other, all of them or none (as append() does for one),
  // with as few writes as their size allows: a request and its response go out together.
  // `places` gets where each landed. False with *err set on failure.
  bool append_all(std::vector<entry>& records, std::vector<warc_location>* places,
                  std::string* err);


  // Stops the archive where it ends, as a failed write does: for a record that could not be
  // built (its spool failed). True for the call that stopped it, which reports why.
  bool stop();
  // True once a write failed or stop() was called: nothing more is appended.
  bool stopped() const { return stopped_; }

  // Cuts the file back to the end of its last complete record, from a signal handler just
  // before the process ends (async-signal-safe: one ftruncate, no lock), so that a record the
  // signal caught half written does not stay in the archive.
  void cut_back_at_exit() const;

  warc_writer(const warc_writer&) = delete;
  warc_writer& operator=(const warc_writer&) = delete;

 private:
  warc_writer(std::string name, unique_file file, bool gzip)
      : name_(std::move(name)), file_(std::move(file)), fd_(::fileno(file_.get())), gzip_(gzip) {}
  bool write_out(const char* data, size_t size);

  std::mutex lock_;
  std::string name_;
  unique_file file_;
  int fd_;  // file_'s descriptor
  bool gzip_;
  std::atomic<uint64_t> end_ = 0;  // the end of the last complete record
  std::atomic<bool> stopped_ = false;  // nothing more is appended
  std::string warcinfo_id_;

};
