#include "archive/warc_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/local_file.h"
#include "base/text.h"
#include "log/log.h"

namespace {

std::unique_ptr<cdxj_index> index_of_run;
std::unique_ptr<warc_writer> writer;
// The writer as a signal handler may see it: set while the archive is open.
std::atomic<warc_writer*> writer_at_exit{nullptr};

constexpr const char kMasked[] = "*password*";

// "http-passwd" of "--http-passwd=x" or of "-e http_passwd=x", without '-' and '_', lower-cased.
std::string bare_name(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '-' || c == '_' || c == ' ') continue;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// Any name with "pass" in it but --passive-ftp: a shortened option ("--http-pass") counts too.
bool password_name(const std::string& text) {
  std::string name = bare_name(text);
  return name.find("pass") != std::string::npos && name.find("passive") == std::string::npos;
}

// "scheme://user:pass@host..." -> "scheme://user:*password*@host...".
std::string mask_url_password(const std::string& arg) {
  size_t scheme = arg.find("://");
  if (scheme == std::string::npos) return arg;
  size_t start = scheme + 3;
  size_t end = arg.find_first_of("/?#", start);
  size_t at = arg.rfind('@', end == std::string::npos ? arg.size() : end);
  if (at == std::string::npos || at < start) return arg;
  size_t colon = arg.find(':', start);
  if (colon == std::string::npos || colon > at) return arg;
  return arg.substr(0, colon + 1) + kMasked + arg.substr(at);
}

// One argument with the value of a password option or command masked.
std::string mask_argument(const std::string& arg) {
  size_t eq = arg.find('=');
  if (eq != std::string::npos && password_name(arg.substr(0, eq)))
    return arg.substr(0, eq + 1) + kMasked;
  return mask_url_password(arg);
}

}  // namespace

bool warc_run_open(const std::string& name, const warc_fields& info, std::string* err) {
  auto w = warc_writer::open(name, err);
  if (!w) return false;
  if (!w->write_warcinfo(info, std::time(nullptr), err)) return false;
  index_of_run = std::make_unique<cdxj_index>(w->file_name());
  writer = std::move(w);
  writer_at_exit = writer.get();
  return true;
}

warc_writer* run_warc() { return writer.get(); }
cdxj_index* run_warc_index() { return index_of_run.get(); }

void warc_run_cut_back_at_exit() {
  if (const warc_writer* w = writer_at_exit.load()) w->cut_back_at_exit();
}

bool warc_run_close(std::string* err) {
  if (!writer) return true;
  writer_at_exit = nullptr;
  std::string index_name = writer->file_name() + ".cdxj";
  // A new index is made as any local file is (the umask's permissions, never through a link);
  // the replacement keeps them.
  bool ok = true;
  if (struct stat st; ::lstat(index_name.c_str(), &st) != 0)
    ok = static_cast<bool>(open_local_file(index_name, open_mode::truncate));
  ok = ok && index_of_run->write(index_name) == 0;
  if (!ok) *err = "`" + index_name + "': " + std::strerror(errno);
  ok = ok && !writer->stopped();
  writer.reset();
  index_of_run.reset();
  return ok;
}

std::string warc_arguments(const std::vector<std::string>& args) {
  std::string out;
  bool mask_next = false;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    if (mask_next) {
      out += kMasked;
      mask_next = false;
      continue;
    }
    // "--http-passwd PASS" carries the password in the next argument.
    if (arg.rfind("--", 0) == 0 && arg.find('=') == std::string::npos && password_name(arg))
      mask_next = true;
    out += mask_argument(arg);
  }
  return out;
}

std::string warc_masked_request(const std::string& request) {
  std::string out;
  out.reserve(request.size());
  size_t at = 0;
  while (at < request.size()) {
    size_t eol = request.find('\n', at);
    size_t end = eol == std::string::npos ? request.size() : eol + 1;
    std::string line = request.substr(at, end - at);
    size_t colon = line.find(':');
    std::string_view name =
        colon == std::string::npos ? "" : trim_blanks(std::string_view(line).substr(0, colon));
    if (iequals(name, "authorization") || iequals(name, "proxy-authorization")) {
      // The scheme stays ("Basic", "Digest"); what follows it is the secret.
      size_t scheme = line.find_first_not_of(" \t", colon + 1);
      size_t space = scheme == std::string::npos ? std::string::npos : line.find_first_of(" \t\r\n", scheme);
      std::string ending = line.back() == '\n' ? (line.size() > 1 && line[line.size() - 2] == '\r' ? "\r\n" : "\n") : "";
      line = line.substr(0, space == std::string::npos ? colon + 1 : space) + " " + kMasked + ending;
    }
    out += line;
    at = end;
  }
  return out;
}

namespace {

constexpr size_t kHeadKept = 16 * 1024;

// The failure that stopped the archive (reported once, by whoever met it): the run goes on.
void report_write_failure(const std::string& err) {
  if (err.empty()) return;  // stopped before: reported then
  logprintf(LV_ALWAYS, "Cannot write to the WARC archive %s; no further records are written.\n",
            err.c_str());
}

// Whether a capture's records may be written: not once the archive stopped (the failure was
// reported when met), nor when the capture's own block failed, which stops the archive as a
// failed write does.
bool may_write(warc_writer& w, bool failed, int error) {
  if (w.stopped()) return false;
  if (!failed) return true;
  if (w.stop()) report_write_failure("`" + w.file_name() + "': " + std::strerror(error));
  return false;
}

// The fields every record of a capture has.
warc_head capture_head(const char* type, const warc_writer& w, const std::string& uri,
                       time_t date, const std::string& ip, const char* content_type) {
  warc_head h;
  h.type = type;
  h.record_id = warc_record_id();
  h.date = warc_date(date);
  h.target_uri = uri;
  h.ip_address = ip;
  h.warcinfo_id = w.warcinfo_id();
  h.content_type = content_type;
  return h;
}

// A line of a head without its line end.
std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

void warc_response_facts(const std::string& head, std::string* status, std::string* mime) {
  status->clear();
  mime->clear();
  size_t eol = head.find('\n');
  std::string first = head.substr(0, eol);
  size_t sp = first.find(' ');
  if (first.rfind("HTTP/", 0) == 0 && sp != std::string::npos && first.size() >= sp + 4) {
    std::string code = first.substr(sp + 1, 3);
    if (code.find_first_not_of("0123456789") == std::string::npos) *status = code;
  }
  while (eol != std::string::npos) {
    size_t start = eol + 1;
    eol = head.find('\n', start);
    std::string_view line = without_cr(std::string_view(head).substr(
        start, eol == std::string::npos ? std::string::npos : eol - start));
    if (trim_blanks(line).empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos || !iequals(trim_blanks(line.substr(0, colon)), "content-type"))
      continue;
    std::string_view value = line.substr(colon + 1);
    *mime = ascii_lower(trim_blanks(value.substr(0, value.find(';'))));
    break;
  }
}

warc_http_capture::warc_http_capture(warc_writer& writer, std::string target_uri,
                                     const std::string& request, std::string peer_ip)
    : writer_(writer),
      uri_(std::move(target_uri)),
      ip_(std::move(peer_ip)),
      date_(std::time(nullptr)),
      request_(warc_block_kind::http_message, writer.file_name()),
      response_(warc_block_kind::http_message, writer.file_name()) {
  if (!request_.append(request.data(), request.size())) {
    failed_errno_ = errno;
    failed_ = true;
  }
}

void warc_http_capture::take(const char* data, int size) {
  if (failed_ || writer_.stopped()) return;
  if (head_.size() < kHeadKept)
    head_.append(data, std::min<size_t>(static_cast<size_t>(size), kHeadKept - head_.size()));
  if (!response_.append(data, static_cast<size_t>(size))) {
    failed_errno_ = errno;
    failed_ = true;
  }
}

warc_http_capture::~warc_http_capture() {
  if (!done_) write(held_, false);
}

void warc_http_capture::hold(warc_truncated truncated) { held_ = truncated; }

void warc_http_capture::finish(warc_truncated truncated) { write(truncated, false); }

void warc_http_capture::finish_unchanged() { write(held_, true); }

void warc_http_capture::write(warc_truncated truncated, bool unchanged) {
  if (done_) return;
  done_ = true;
  if (!may_write(writer_, failed_, failed_errno_)) return;
  warc_head req = capture_head("request", writer_, uri_, date_, ip_,
                               "application/http; msgtype=request");
  warc_head resp = capture_head("response", writer_, uri_, date_, ip_,
                                "application/http; msgtype=response");
  resp.truncated = truncated;
  if (unchanged) {
    resp.type = "revisit";
    resp.profile = "http://netpreserve.org/warc/1.1/revisit/server-not-modified";
    resp.refers_to_target_uri = uri_;
  }
  const bool answered = response_.size() > 0;
  if (answered) req.concurrent_to = resp.record_id;
  resp.concurrent_to = req.record_id;

  std::vector<warc_writer::entry> records{{std::move(req), &request_}};
  if (answered) records.push_back({std::move(resp), &response_});
  std::vector<warc_location> at;
  std::string err;
  if (!writer_.append_all(records, &at, &err)) {
    report_write_failure(err);
    return;
  }
  if (!answered) return;
  std::string status, mime;
  warc_response_facts(head_, &status, &mime);
  // Replay tools list a revisit under this media type.
  if (unchanged) mime = "warc/revisit";
  // A capture the index fails to take is reported when the index is written.
  if (cdxj_index* index = run_warc_index())
    (void)index->add({uri_, date_, mime, status, records[1].head.payload_digest, at[1].length,
                      at[1].offset, std::filesystem::path(writer_.file_name()).filename()});
}

warc_resource_capture::warc_resource_capture(warc_writer& writer, std::string target_uri,
                                             std::string peer_ip, std::string content_type)
    : writer_(writer),
      uri_(std::move(target_uri)),
      ip_(std::move(peer_ip)),
      type_(std::move(content_type)),
      date_(std::time(nullptr)),
      block_(warc_block_kind::whole, writer.file_name()) {}

warc_resource_capture::~warc_resource_capture() {
  if (!done_) finish(warc_truncated::unspecified);
}

void warc_resource_capture::take(const char* data, int size) {
  if (failed_ || writer_.stopped()) return;
  if (!block_.append(data, static_cast<size_t>(size))) {
    failed_errno_ = errno;
    failed_ = true;
  }
}

void warc_resource_capture::finish(warc_truncated truncated) {
  if (done_) return;
  done_ = true;
  if (!may_write(writer_, failed_, failed_errno_)) return;
  warc_head head = capture_head("resource", writer_, uri_, date_, ip_, type_.c_str());
  head.truncated = truncated;
  std::vector<warc_writer::entry> records{{std::move(head), &block_}};
  std::vector<warc_location> at;
  std::string err;
  if (!writer_.append_all(records, &at, &err)) {
    report_write_failure(err);
    return;
  }
  // A capture the index fails to take is reported when the index is written.
  if (cdxj_index* index = run_warc_index())
    (void)index->add({uri_, date_, type_, "", records[0].head.payload_digest, at[0].length,
                      at[0].offset, std::filesystem::path(writer_.file_name()).filename()});
}
