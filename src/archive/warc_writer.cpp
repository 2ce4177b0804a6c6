#include "archive/warc_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "base/local_file.h"
#include "base/paths.h"

namespace {

constexpr size_t kPiece = 64 * 1024;

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string reason(const std::string& name, int err) {
  return "`" + name + "': " + std::strerror(err);
}

// zlib's fastest level: an archive of a fast mirror is written at about the speed of the mirror
// (the default level costs three times as much for some tenths smaller text records).
constexpr int kGzipLevel = Z_BEST_SPEED;
// A record whose first kProbe bytes shrink by less than 1/32 (a compressed body, an image) is
// stored from there on: deflating it again would cost the most and save nothing.
constexpr size_t kProbe = 16 * 1024;

// One scratch piece per thread and use, made once: a piece made for each record would be
// given back to the system and faulted in again, which costs more than a small record's work.
std::string& scratch(int which) {
  thread_local std::string pieces[2];
  std::string& piece = pieces[which];
  if (piece.size() != kPiece) piece.resize(kPiece);
  return piece;
}

// Gathers the bytes of records into pieces of kPiece bytes and hands each full piece to `out`;
// a piece that is whole already goes out as it is. Counts the bytes put.
class gather_sink {
 public:
  explicit gather_sink(std::function<bool(const char*, size_t)> out)
      : out_(std::move(out)), buf_(scratch(0)) {}
  bool put(const char* data, size_t size) {
    total_ += size;
    if (size >= kPiece) return flush() && out_(data, size);
    while (size > 0) {
      size_t n = std::min(size, kPiece - used_);
      std::memcpy(buf_.data() + used_, data, n);
      used_ += n;
      data += n;
      size -= n;
      if (used_ == kPiece && !flush()) return false;
    }
    return true;
  }
  bool flush() {
    if (used_ == 0) return true;
    size_t n = used_;
    used_ = 0;
    return out_(buf_.data(), n);
  }
  uint64_t total() const { return total_; }

 private:
  std::function<bool(const char*, size_t)> out_;
  std::string& buf_;
  size_t used_ = 0;
  uint64_t total_ = 0;
};

// One thread's deflate stream, made once and reset for each record: making one allocates and
// clears some hundred KiB, more than deflating a small record costs.
class deflater {
 public:
  ~deflater() {
    if (ready_) deflateEnd(&z_);
  }
  // Starts a new gzip member (windowBits 15 + 16: a gzip wrapper of its own).
  bool start() {
    if (!ready_) {
      ready_ = deflateInit2(&z_, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
      level_ = kGzipLevel;
      return ready_;
    }
    if (deflateReset(&z_) != Z_OK) return false;
    if (level_ != kGzipLevel && deflateParams(&z_, kGzipLevel, Z_DEFAULT_STRATEGY) != Z_OK)
      return false;
    level_ = kGzipLevel;
    return true;
  }
  z_stream& z() { return z_; }
  int level() const { return level_; }
  void set_level(int level) { level_ = level; }

 private:
  z_stream z_{};
  bool ready_ = false;
  int level_ = kGzipLevel;
};

// Compresses a record (head, block, the closing CRLF CRLF) into one gzip member in `member`.
class member_builder {
 public:
  member_builder(deflater& d, byte_spool& member) : d_(d), member_(member), out_(scratch(1)) {}
  bool start() { return d_.start(); }
  bool put(const char* data, size_t size) {
    z_stream& z = d_.z();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    while (z.avail_in > 0) {
      if (!step(Z_NO_FLUSH)) return false;
    }
    return probe();
  }
  bool finish() {
    z_stream& z = d_.z();
    z.next_in = nullptr;
    z.avail_in = 0;
    for (int rounds = 0; rounds < 1 << 20; ++rounds) {
      if (!step(Z_FINISH)) return false;
      if (rc_ == Z_STREAM_END) return drain();
    }
    errno = EIO;
    return false;
  }

 private:
  bool step(int mode) {
    z_stream& z = d_.z();
    z.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
    z.avail_out = static_cast<uInt>(kPiece - used_);
    rc_ = deflate(&z, mode);
    used_ = kPiece - z.avail_out;
    if (rc_ == Z_STREAM_ERROR) {
      errno = EIO;
      return false;
    }
    return used_ < kPiece || drain();
  }
  // Once kProbe bytes went in, a record that barely shrank is stored from there on.
  bool probe() {
    z_stream& z = d_.z();
    if (probed_ || z.total_in < kProbe) return true;
    probed_ = true;
    // deflate holds back what it has not yet coded: a sync flush puts it all out, so that
    // total_out measures the bytes so far.
    z.next_in = nullptr;
    z.avail_in = 0;
    do {
      if (!step(Z_SYNC_FLUSH)) return false;
    } while (z.avail_out == 0);
    if (z.total_out < z.total_in - z.total_in / 32) return true;
    // deflateParams compresses what is pending at the old level first; it needs room for it.
    for (int rounds = 0; rounds < 64; ++rounds) {
      if (!drain()) return false;
      z.next_out = reinterpret_cast<Bytef*>(out_.data());
      z.avail_out = static_cast<uInt>(kPiece);
      int rc = deflateParams(&z, Z_NO_COMPRESSION, Z_DEFAULT_STRATEGY);
      used_ = kPiece - z.avail_out;
      if (rc == Z_OK) {
        d_.set_level(Z_NO_COMPRESSION);
        return true;
      }
      if (rc != Z_BUF_ERROR) break;
    }
    return true;  // stays at the fast level: still a valid member
  }
  bool drain() {
    if (used_ == 0) return true;
    size_t n = used_;
    used_ = 0;
    return member_.append(out_.data(), n);
  }

  deflater& d_;
  byte_spool& member_;
  std::string& out_;
  size_t used_ = 0;
  int rc_ = Z_OK;
  bool probed_ = false;
};

thread_local deflater thread_deflater;

}  // namespace

byte_spool::byte_spool(std::string spool_beside, size_t memory_bound)
    : beside_(std::move(spool_beside)), bound_(memory_bound) {}

bool byte_spool::append(const char* data, size_t size) {
  if (failed_) return false;
  if (!file_ && size_ + size <= bound_) {
    size_ += size;
    while (size > 0) {
      if (memory_.empty() || memory_.back().size() == kPiece) memory_.emplace_back();
      std::string& last = memory_.back();
      size_t n = std::min(size, kPiece - last.size());
      // A piece grows as it fills (most records are a few KiB), never past kPiece.
      if (last.capacity() < last.size() + n)
        last.reserve(std::min(kPiece, std::max(last.size() + n, 2 * last.capacity())));
      last.append(data, n);
      data += n;
      size -= n;
    }
    return true;
  }
  if (!file_) {
    std::string tmp;
    file_ = open_temporary_file(beside_, &tmp);
    if (!file_) return !(failed_ = true);
    reader_.reset(::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const int saved = errno;
    // Unlinked at once: the spool vanishes with its descriptors, however the run ends.
    (void)::unlink(tmp.c_str());
    if (!reader_) {
      errno = saved;
      return !(failed_ = true);
    }
    for (const auto& piece : memory_) {
      if (std::fwrite(piece.data(), 1, piece.size(), file_.get()) != piece.size())
        return !(failed_ = true);
    }
    std::vector<std::string>().swap(memory_);
  }
  if (std::fwrite(data, 1, size, file_.get()) != size) return !(failed_ = true);
  size_ += size;
  return true;
}

bool byte_spool::replay(const std::function<bool(const char*, size_t)>& sink) {
  if (failed_) return false;
  if (!file_) {
    for (const auto& piece : memory_) {
      if (!sink(piece.data(), piece.size())) return false;
    }
    return true;
  }
  if (std::fflush(file_.get()) != 0) return false;
  const int fd = reader_.get();
  std::string piece(kPiece, '\0');
  for (uint64_t at = 0; at < size_;) {
    ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the spool is shorter than what was put in it
      return false;
    }
    if (!sink(piece.data(), static_cast<size_t>(n))) return false;
    at += static_cast<uint64_t>(n);
  }
  return true;
}

std::unique_ptr<warc_writer> warc_writer::open(const std::string& name, std::string* err) {
  const bool gzip = !ends_with(name, ".warc");
  for (int n = 0;; ++n) {
    auto candidate = unique_name_1(name, n);
    if (!candidate) continue;
    unique_file file = open_local_file(*candidate, open_mode::create_new);
    if (file) return std::unique_ptr<warc_writer>(new warc_writer(*candidate, std::move(file), gzip));
    // Taken between the look and the open: try the next number, as the look would have.
    if (errno != EEXIST) {
      *err = reason(*candidate, errno);
      return nullptr;
    }
  }
}

bool warc_writer::write_warcinfo(const std::vector<std::pair<std::string, std::string>>& fields,
                                 time_t now, std::string* err) {
  warc_block block(warc_block_kind::no_payload, name_);
  for (const auto& [field, value] : fields) {
    const std::string line = warc_field_line(field, value);
    if (!block.append(line.data(), line.size())) {
      *err = reason(name_, errno);
      return false;
    }
  }
  warc_head head;
  head.type = "warcinfo";
  head.record_id = warc_record_id();
  head.date = warc_date(now);
  std::string base = name_.substr(name_.rfind('/') + 1);
  head.filename = base;
  head.content_type = "application/warc-fields";
  if (!append(head, block, err)) return false;
  warcinfo_id_ = head.record_id;
  return true;
}

std::optional<warc_location> warc_writer::append(warc_head head, warc_block& block,
                                                 std::string* err) {
  std::vector<entry> one{{std::move(head), &block}};
  std::vector<warc_location> places;
  if (!append_all(one, &places, err)) return std::nullopt;
  return places[0];
}

bool warc_writer::append_all(std::vector<entry>& records, std::vector<warc_location>* places,
                             std::string* err) {
  static const char trailer[] = "\r\n\r\n";
  std::vector<std::string> rendered;
  for (entry& r : records) {
    r.head.block_digest = r.block->digests().block_digest();
    // A revisit record of an unchanged document holds the server's head only: its payload is
    // the earlier capture's, which this record has no digest of.
    if (auto payload = r.block->digests().payload_digest(); payload && r.head.type != "revisit")
      r.head.payload_digest = *payload;
    rendered.push_back(render_warc_head(r.head, r.block->size()));
  }

  // Compressed records are made whole before the lock is taken, so that transfers compress
  // theirs at the same time and the lock covers only the writes.
  std::vector<std::optional<byte_spool>> members(records.size());
  if (gzip_) {
    for (size_t i = 0; i < records.size(); ++i) {
      errno = 0;
      members[i].emplace(name_, kWarcSpoolBound);
      member_builder gz(thread_deflater, *members[i]);
      auto put = [&gz](const char* d, size_t n) { return gz.put(d, n); };
      if (!(gz.start() && gz.put(rendered[i].data(), rendered[i].size()) &&
            records[i].block->replay(put) && gz.put(trailer, 4) && gz.finish())) {
        // A member that cannot be built (its spool failed) stops the archive as a failed
        // write does; the call that stops it reports why.
        const int saved = errno ? errno : EIO;
        if (stop())
          *err = reason(name_, saved);
        else
          err->clear();
        return false;
      }
    }
  }

  std::lock_guard<std::mutex> hold(lock_);
  if (stopped_) {
    err->clear();
    return false;
  }
  errno = 0;
  gather_sink sink([this](const char* d, size_t n) { return write_out(d, n); });
  auto put = [&sink](const char* d, size_t n) { return sink.put(d, n); };
  places->clear();
  bool ok = true;
  for (size_t i = 0; ok && i < records.size(); ++i) {
    const uint64_t before = sink.total();
    ok = gzip_ ? members[i]->replay(put)
               : sink.put(rendered[i].data(), rendered[i].size()) &&
                     records[i].block->replay(put) && sink.put(trailer, 4);
    places->push_back({end_ + before, sink.total() - before});
  }
  if (ok && sink.flush()) {
    end_ += sink.total();
    return true;
  }
  places->clear();
  const int saved = errno ? errno : EIO;
  *err = reason(name_, saved);
  stopped_ = true;
  // Cut the partial records off, so that the file ends with the last complete record.
  const int fd = fd_;
  if (::ftruncate(fd, static_cast<off_t>(end_)) != 0 ||
      ::lseek(fd, static_cast<off_t>(end_), SEEK_SET) < 0) {
    *err += std::string("; cannot cut back the partial record: ") + std::strerror(errno);
  }
  return false;
}

void warc_writer::cut_back_at_exit() const {
  (void)::ftruncate(fd_, static_cast<off_t>(end_.load()));  // nothing else can be done here
}

bool warc_writer::stop() {
  std::lock_guard<std::mutex> hold(lock_);
  return !stopped_.exchange(true);
}

bool warc_writer::write_out(const char* data, size_t size) {
  return write_block_through(file_.get(), data, size);
}
