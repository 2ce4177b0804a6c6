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

// Gathers output into pieces of kPiece bytes, optionally through one gzip member, and hands
// each full piece to `out`.
class record_sink {
 public:
  record_sink(bool gzip, std::function<bool(const char*, size_t)> out)
      : gzip_(gzip), out_(std::move(out)) {
    buf_.resize(kPiece);
    if (gzip_) {
      // windowBits 15 + 16: a gzip wrapper, so each record is a member of its own.
      ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                         Z_DEFAULT_STRATEGY) == Z_OK;
      z_started_ = ok_;
    }
  }
  ~record_sink() {
    if (z_started_) deflateEnd(&z_);
  }
  record_sink(const record_sink&) = delete;
  record_sink& operator=(const record_sink&) = delete;

  bool put(const char* data, size_t size) {
    if (!ok_) return false;
    if (!gzip_) return put_plain(data, size);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(size);
    while (z_.avail_in > 0) {
      if (!deflate_step(Z_NO_FLUSH)) return false;
    }
    return true;
  }

  bool finish() {
    if (!ok_) return false;
    if (gzip_) {
      z_.next_in = nullptr;
      z_.avail_in = 0;
      int rc;
      do {
        rc = deflate_step(Z_FINISH) ? z_rc_ : Z_STREAM_ERROR;
      } while (rc == Z_OK || rc == Z_BUF_ERROR);
      if (rc != Z_STREAM_END) return false;
    }
    return flush();
  }

 private:
  bool put_plain(const char* data, size_t size) {
    // A whole piece of the block goes out as it is, after what is gathered before it.
    if (size >= kPiece) {
      if (!flush()) return false;
      if (!out_(data, size)) return ok_ = false;
      return true;
    }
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
  bool deflate_step(int flush_mode) {
    z_.next_out = reinterpret_cast<Bytef*>(buf_.data() + used_);
    z_.avail_out = static_cast<uInt>(kPiece - used_);
    z_rc_ = deflate(&z_, flush_mode);
    if (z_rc_ == Z_STREAM_ERROR) return ok_ = false;
    used_ = kPiece - z_.avail_out;
    if (used_ == kPiece) return flush();
    return true;
  }
  bool flush() {
    if (used_ == 0) return true;
    bool done = out_(buf_.data(), used_);
    used_ = 0;
    if (!done) ok_ = false;
    return done;
  }

  bool gzip_;
  std::function<bool(const char*, size_t)> out_;
  std::string buf_;
  size_t used_ = 0;
  z_stream z_{};
  bool z_started_ = false;
  int z_rc_ = Z_OK;
  bool ok_ = true;
};

}  // namespace

warc_block::warc_block(warc_block_kind kind, std::string spool_beside, size_t memory_bound)
    : digests_(kind), beside_(std::move(spool_beside)), bound_(memory_bound) {}

bool warc_block::append(const char* data, size_t size) {
  if (failed_) return false;
  digests_.update(data, size);
  size_ += size;
  if (!spool_ && in_memory_ + size <= bound_) {
    in_memory_ += size;
    while (size > 0) {
      if (memory_.empty() || memory_.back().size() == kPiece) {
        memory_.emplace_back();
        memory_.back().reserve(kPiece);
      }
      std::string& last = memory_.back();
      size_t n = std::min(size, kPiece - last.size());
      last.append(data, n);
      data += n;
      size -= n;
    }
    return true;
  }
  if (!spool_) {
    std::string tmp;
    spool_ = open_temporary_file(beside_, &tmp);
    if (!spool_) return !(failed_ = true);
    spool_reader_.reset(::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const int saved = errno;
    // Unlinked at once: the spool vanishes with its descriptors, however the run ends.
    (void)::unlink(tmp.c_str());
    if (!spool_reader_) {
      errno = saved;
      return !(failed_ = true);
    }
    for (const auto& piece : memory_) {
      if (std::fwrite(piece.data(), 1, piece.size(), spool_.get()) != piece.size())
        return !(failed_ = true);
    }
    std::vector<std::string>().swap(memory_);
    in_memory_ = 0;
  }
  if (std::fwrite(data, 1, size, spool_.get()) != size) return !(failed_ = true);
  return true;
}

bool warc_block::replay(const std::function<bool(const char*, size_t)>& sink) {
  if (failed_) return false;
  if (!spool_) {
    for (const auto& piece : memory_) {
      if (!sink(piece.data(), piece.size())) return false;
    }
    return true;
  }
  if (std::fflush(spool_.get()) != 0) return false;
  const int fd = spool_reader_.get();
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
    std::string line = field + ": " + value + "\r\n";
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
  head.block_digest = block.digests().block_digest();
  if (auto payload = block.digests().payload_digest()) head.payload_digest = *payload;
  const std::string rendered = render_warc_head(head, block.size());

  std::lock_guard<std::mutex> hold(lock_);
  if (stopped_) {
    err->clear();
    return std::nullopt;
  }
  written_ = 0;
  if (emit(rendered, block)) {
    warc_location at{end_, written_};
    end_ += written_;
    return at;
  }
  const int saved = errno ? errno : EIO;
  *err = reason(name_, saved);
  stopped_ = true;
  // Cut the partial record off, so that the file ends with the last complete record.
  const int fd = fd_;
  if (::ftruncate(fd, static_cast<off_t>(end_)) != 0 ||
      ::lseek(fd, static_cast<off_t>(end_), SEEK_SET) < 0) {
    *err += std::string("; cannot cut back the partial record: ") + std::strerror(errno);
  }
  return std::nullopt;
}

void warc_writer::cut_back_at_exit() const {
  (void)::ftruncate(fd_, static_cast<off_t>(end_.load()));  // nothing else can be done here
}

bool warc_writer::stop() {
  std::lock_guard<std::mutex> hold(lock_);
  return !stopped_.exchange(true);
}

bool warc_writer::emit(const std::string& head, warc_block& block) {
  errno = 0;
  record_sink sink(gzip_, [this](const char* d, size_t n) { return write_out(d, n); });
  auto put = [&sink](const char* d, size_t n) { return sink.put(d, n); };
  static const char trailer[] = "\r\n\r\n";
  return sink.put(head.data(), head.size()) && block.replay(put) && sink.put(trailer, 4) &&
         sink.finish();
}

bool warc_writer::write_out(const char* data, size_t size) {
  if (!write_block_through(file_.get(), data, size)) return false;
  written_ += size;
  return true;
}
