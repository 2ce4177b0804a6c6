#include "http/http_response.h"

#include "base/options.h"
#include "base/text.h"
#include "base/xfer_status.h"
#include "net/headers.h"

int parse_http_status_line(std::string_view line, std::string_view* reason) {
  *reason = {};
  if (line.substr(0, 5) != "HTTP/") return -1;
  size_t i = 5;
  auto digit = [&](size_t k) { return k < line.size() && line[k] >= '0' && line[k] <= '9'; };
  long major = 0;
  if (!digit(i)) return -1;
  while (digit(i)) {
    if (major < 100000) major = major * 10 + (line[i] - '0');
    ++i;
  }
  if (i >= line.size() || line[i] != '.') return -1;
  ++i;
  if (!digit(i)) return -1;
  while (digit(i)) ++i;
  if (i >= line.size() || line[i] != ' ') return -1;
  ++i;
  if (major <= 0) return -1;
  if (!digit(i) || !digit(i + 1) || !digit(i + 2)) return -1;
  int code = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
  i += 3;
  if (i == line.size()) return code;
  if (line[i] != ' ') return -1;
  *reason = line.substr(i + 1);
  return code;
}

int http_process_type(std::string_view value, std::string* out) {
  size_t semi = value.rfind(';');
  *out = std::string(semi == std::string_view::npos ? value : value.substr(0, semi));
  return 1;
}

int http_process_none(std::string_view value, int* out) {
  *out = value.find("none") != std::string_view::npos ? 1 : 0;
  return 1;
}

int http_process_range(std::string_view value, long long out[3]) {
  if (istarts_with(value, "bytes")) {
    value.remove_prefix(5);
    value.remove_prefix(skip_lws(value));
    if (value.empty()) return 0;
  }
  long long nums[3];
  size_t i = 0;
  const char seps[] = {'-', '/'};
  for (int n = 0; n < 3; ++n) {
    if (n > 0) {
      if (i >= value.size() || value[i] != seps[n - 1]) return 0;
      ++i;
    }
    if (n == 2 && i < value.size() && value[i] == '*') {  // "*": the total is not known
      nums[n] = -1;
      break;
    }
    if (i >= value.size() || value[i] < '0' || value[i] > '9') return 0;
    long long v = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
      if (v > (1LL << 58)) return 0;  // no real document is this large
      v = v * 10 + (value[i] - '0');
      ++i;
    }
    nums[n] = v;
  }
  for (int n = 0; n < 3; ++n) out[n] = nums[n];
  return 1;
}

int http_process_unsatisfied_range(std::string_view value, long long* total) {
  if (!istarts_with(value, "bytes")) return 0;
  value.remove_prefix(5);
  value.remove_prefix(skip_lws(value));
  if (value.substr(0, 2) != "*/") return 0;
  value.remove_prefix(2);
  size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
  return digits ? header_extract_number(value.substr(0, digits), total) : 0;
}

void take_header(const std::string& line, response_headers& rh, int* dt) {
  if (rh.contlen == -1 && !opt.ignorelength) {
    long long n = 0;
    if (header_process(line, "Content-Length",
                       [&](std::string_view v) { return header_extract_number(v, &n); })) {
      rh.contlen = n;
      return;
    }
  }
  if (!rh.type) {
    std::string t;
    if (header_process(line, "Content-Type",
                       [&](std::string_view v) { return http_process_type(v, &t); })) {
      rh.type = std::move(t);
      return;
    }
  }
  auto take_string = [&](const char* name, std::optional<std::string>& slot) {
    if (slot) return false;
    std::string s;
    if (!header_process(line, name, [&](std::string_view v) { return header_strdup(v, &s); }))
      return false;
    slot = std::move(s);
    return true;
  };
  if (take_string("Location", rh.location)) return;
  if (take_string("Last-Modified", rh.last_modified)) return;
  if (take_string("WWW-Authenticate", rh.challenge)) return;
  if (*dt & DOC_RANGES_OK) {
    int none = 0;
    if (header_process(line, "Accept-Ranges",
                       [&](std::string_view v) { return http_process_none(v, &none); })) {
      if (none) *dt &= ~DOC_RANGES_OK;
      return;
    }
  }
  if (!rh.range_start) {
    long long r[3];
    if (header_process(line, "Content-Range",
                       [&](std::string_view v) { return http_process_range(v, r); })) {
      rh.range_start = r[0];
      rh.range_last = r[1];
      rh.range_total = r[2];
      return;
    }
    long long total = 0;
    if (header_process(line, "Content-Range", [&](std::string_view v) {
          return http_process_unsatisfied_range(v, &total);
        }))
      rh.range_total = total;
  }
}
