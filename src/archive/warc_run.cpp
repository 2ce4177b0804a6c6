#include "archive/warc_run.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

std::unique_ptr<warc_writer> writer;
std::unique_ptr<cdxj_index> index_of_run;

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
  writer = std::move(w);
  index_of_run = std::make_unique<cdxj_index>();
  return true;
}

warc_writer* run_warc() { return writer.get(); }
cdxj_index* run_warc_index() { return index_of_run.get(); }

bool warc_run_close(std::string* err) {
  if (!writer) return true;
  std::string index_name = writer->file_name() + ".cdxj";
  bool ok = index_of_run->write(index_name) == 0;
  if (!ok) *err = "`" + index_name + "': " + std::strerror(errno);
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
