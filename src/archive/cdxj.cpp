#include "archive/cdxj.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "base/local_file.h"
#include "base/unique_fd.h"
#include "base/unique_file.h"

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "www.", "www2." ... at the front of a host name.
std::string drop_www(const std::string& host) {
  if (host.compare(0, 3, "www") != 0) return host;
  size_t i = 3;
  while (i < host.size() && std::isdigit(static_cast<unsigned char>(host[i]))) ++i;
  if (i < host.size() && host[i] == '.' && i + 1 < host.size()) return host.substr(i + 1);
  return host;
}

std::string reverse_host(const std::string& host) {
  if (host.empty() || host[0] == '[') return host;
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string out;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    if (it->empty()) continue;  // a trailing dot
    if (!out.empty()) out += ',';
    out += *it;
  }
  return out;
}

std::string sorted_query(const std::string& query) {
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    size_t amp = query.find('&', start);
    args.push_back(query.substr(start, amp - start));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  std::sort(args.begin(), args.end());
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += '&';
    out += a;
  }
  return out;
}

void json_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string surt_key(const std::string& url) {
  std::string u = lower(url);
  size_t colon = u.find("://");
  const std::string scheme = colon == std::string::npos ? "" : u.substr(0, colon);
  // Replay tools key only web captures this way; an FTP capture's key is its URL as it stands.
  if (scheme != "http" && scheme != "https") return url;
  u = u.substr(colon + 3);
  u = u.substr(0, u.find('#'));
  size_t path_at = u.find_first_of("/?");
  std::string authority = u.substr(0, path_at);
  std::string rest = path_at == std::string::npos ? "/" : u.substr(path_at);
  if (rest[0] == '?') rest = "/" + rest;
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority, port;
  size_t port_at = authority.rfind(':');
  if (port_at != std::string::npos && authority.find(']', port_at) == std::string::npos) {
    host = authority.substr(0, port_at);
    port = authority.substr(port_at + 1);
  }
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  std::string key = reverse_host(drop_www(host));
  if (!port.empty()) key += ":" + port;
  size_t q = rest.find('?');
  if (q != std::string::npos) rest = rest.substr(0, q + 1) + sorted_query(rest.substr(q + 1));
  // The key ends at the first space of the line: spaces, quotes and other bytes a URL parser
  // escapes are escaped in it as they would be there.
  std::string escaped;
  for (unsigned char c : rest) {
    if (c <= 0x20 || c == '"' || c >= 0x7f) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      escaped += buf;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return key + ")" + escaped;
}

std::string cdxj_timestamp(time_t t) {
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string cdxj_line(const cdxj_entry& e) {
  std::string out = surt_key(e.url) + " " + cdxj_timestamp(e.date) + " {";
  bool first = true;
  auto field = [&out, &first](const char* name, const std::string& value) {
    if (value.empty()) return;
    if (!first) out += ',';
    first = false;
    json_string(out, name);
    out += ':';
    json_string(out, value);
  };
  // The digest without its algorithm, as the index's readers compare digests.
  const size_t colon = e.digest.find(':');
  field("url", e.url);
  field("mime", e.mime);
  field("status", e.status);
  field("digest", colon == std::string::npos ? e.digest : e.digest.substr(colon + 1));
  field("length", std::to_string(e.length));
  field("offset", std::to_string(e.offset));
  field("filename", e.filename);
  out += '}';
  return out;
}

// A sorted run in a temporary file: written once through `out`, then read back once from
// `in`, a descriptor opened before the file was unlinked.
struct cdxj_index::run {
  unique_fd in;
  int level = 0;  // 0 for a spill, n + 1 for a merge of runs of level n
};

namespace {

// What the lines of a string vector hold in memory, about: the bytes and the string itself.
size_t held(const std::string& line) { return line.capacity() + sizeof(std::string); }

// One sorted source of a merge, read line by line: a run's file or the lines in memory.
class merge_source {
 public:
  explicit merge_source(unique_file file) : file_(std::move(file)) { advance(); }
  explicit merge_source(const std::vector<std::string>* lines) : lines_(lines) { advance(); }

  bool done() const { return done_; }
  bool failed() const { return failed_; }
  // Read again from the source's own members: a source moves as the vector of sources grows.
  const std::string& line() const { return lines_ ? (*lines_)[next_ - 1] : buf_; }

  void advance() {
    if (lines_) {
      done_ = next_ == lines_->size();
      if (!done_) ++next_;
      return;
    }
    buf_.clear();
    char piece[4096];
    while (std::fgets(piece, sizeof piece, file_.get())) {
      buf_ += piece;
      if (!buf_.empty() && buf_.back() == '\n') {
        buf_.pop_back();
        return;
      }
    }
    // Every line of a run ends with a line feed: anything else is a read that failed.
    failed_ = std::ferror(file_.get()) || !buf_.empty();
    if (failed_ && errno == 0) errno = EIO;
    done_ = true;
  }

 private:
  unique_file file_;
  const std::vector<std::string>* lines_ = nullptr;
  size_t next_ = 0;
  std::string buf_;
  bool done_ = false;
  bool failed_ = false;
};

// Writes the lines of every source into `out` in order, one line feed after each. False (errno
// set) when a read or a write failed.
bool merge_sources(std::vector<merge_source>& sources, FILE* out) {
  for (const auto& s : sources)
    if (s.failed()) return false;
  for (;;) {
    merge_source* least = nullptr;
    for (auto& s : sources)
      if (!s.done() && (!least || s.line() < least->line())) least = &s;
    if (!least) return true;
    const std::string& line = least->line();
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size() ||
        std::fputc('\n', out) == EOF)
      return false;
    least->advance();
    if (least->failed()) return false;
  }
}

// A stream that reads a run from its first byte, on a descriptor of its own.
unique_file reader_of(const unique_fd& in) {
  const int fd = ::dup(in.get());
  if (fd < 0) return nullptr;
  unique_file f(::fdopen(fd, "r"));
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  ::rewind(f.get());
  return f;
}

// A new temporary file beside `beside`, unlinked at once: the stream to write it and a
// descriptor to read it back.
bool make_run_file(const std::string& beside, unique_file* out, unique_fd* in) {
  std::string tmp;
  *out = open_temporary_file(beside, &tmp);
  if (!*out) return false;
  in->reset(::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const int saved = errno;
  (void)::unlink(tmp.c_str());  // the name is not needed: the descriptors keep the file
  if (!*in) {
    out->reset();
    errno = saved;
    return false;
  }
  return true;
}

}  // namespace

cdxj_index::cdxj_index(std::string spill_beside, size_t memory_bound, size_t merge_width)
    : beside_(std::move(spill_beside)),
      bound_(memory_bound),
      width_(std::max<size_t>(merge_width, 2)) {}

cdxj_index::~cdxj_index() = default;

bool cdxj_index::add(const cdxj_entry& e) {
  std::string line = cdxj_line(e);
  std::lock_guard<std::mutex> hold(lock_);
  if (failed_) {
    errno = failed_;
    return false;
  }
  bytes_ += held(line);
  lines_.push_back(std::move(line));
  if (bytes_ < bound_) return true;
  failed_ = spill();
  if (!failed_) return true;
  std::vector<std::string>().swap(lines_);
  runs_.clear();
  errno = failed_;
  return false;
}

size_t cdxj_index::runs_made() const {
  std::lock_guard<std::mutex> hold(lock_);
  return runs_made_;
}

namespace {

int failure() { return errno ? errno : EIO; }

}  // namespace

// The lines in memory become a sorted run; then runs of one size are merged while there are
// `width_` of them.
int cdxj_index::spill() {
  std::sort(lines_.begin(), lines_.end());
  unique_file out;
  run r;
  if (!make_run_file(beside_, &out, &r.in)) return failure();
  std::vector<merge_source> sources;
  sources.emplace_back(&lines_);
  if (!merge_sources(sources, out.get()) || close_checked(out) != 0) return failure();
  ++runs_made_;
  lines_.clear();
  bytes_ = 0;
  runs_.push_back(std::move(r));
  for (;;) {
    const size_t n = runs_.size();
    if (n < width_ || runs_[n - width_].level != runs_.back().level) return 0;
    if (int err = merge_last(width_)) return err;
  }
}

// Merges the newest `count` runs into one run that takes their place.
int cdxj_index::merge_last(size_t count) {
  std::vector<merge_source> sources;
  int level = 0;
  for (size_t i = runs_.size() - count; i < runs_.size(); ++i) {
    unique_file f = reader_of(runs_[i].in);
    if (!f) return failure();
    sources.emplace_back(std::move(f));
    level = std::max(level, runs_[i].level + 1);
  }
  unique_file out;
  run merged;
  merged.level = level;
  if (!make_run_file(beside_, &out, &merged.in)) return failure();
  if (!merge_sources(sources, out.get()) || close_checked(out) != 0) return failure();
  ++runs_made_;
  runs_.resize(runs_.size() - count);  // their files go with their last descriptors
  runs_.push_back(std::move(merged));
  return 0;
}

int cdxj_index::write(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  if (failed_) {
    errno = failed_;
    return -1;
  }
  std::sort(lines_.begin(), lines_.end());
  // Few enough sources for one merge: the newest runs are merged first, the smallest.
  while (runs_.size() + 1 > width_) {
    if (int err = merge_last(std::min(width_, runs_.size() + 1 - width_ + 1))) {
      errno = err;
      return -1;
    }
  }
  std::vector<merge_source> sources;
  for (const run& r : runs_) {
    unique_file f = reader_of(r.in);
    if (!f) return -1;
    sources.emplace_back(std::move(f));
  }
  sources.emplace_back(&lines_);
  const int rc =
      replace_file_with(name, [&sources](FILE* out) { return merge_sources(sources, out); });
  runs_.clear();
  return rc;
}
