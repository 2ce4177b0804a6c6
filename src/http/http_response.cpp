/*
 * Reads the head of an HTTP response and judges from it whether the connection can be used again.
 * The status line has its own parser; each header line goes through take_header, which offers it
 * to the value parsers in a fixed order and gathers the results in one response_headers. A parser
 * refuses a value by its return (0, -1 or nullopt), and a refused line simply moves on to the next
 * handler. judge_reuse reads the filled struct, so it must come after the last header line, and
 * the caller must have set rh.http11 from http_1_1_p, because take_header leaves that field alone.
 */
#include "http/http_response.h"

#include <algorithm>

#include "base/options.h"
#include "base/text.h"
#include "base/xfer_status.h"
#include "net/headers.h"

// `reason` is a view into `line`, so it lasts only as long as that buffer. It is cleared first and
// stays empty on every failure.
int parse_http_status_line(std::string_view line, std::string_view* reason) {
  *reason = {};
  if (line.substr(0, 5) != "HTTP/") return -1;
  size_t i = 5;
  auto digit = [&](size_t k) { return k < line.size() && line[k] >= '0' && line[k] <= '9'; };
  long major = 0;
  if (!digit(i)) return -1;
  while (digit(i)) {
    // The value stops growing at six digits, so a long run of digits cannot overflow; only the
    // comparisons with 0 and 2 matter afterwards.
    if (major < 100000) major = major * 10 + (line[i] - '0');
    ++i;
  }
  // "HTTP/2" has no minor version: the form in which an HTTP/2 response's head is given.
  const bool no_minor = major >= 2 && i < line.size() && line[i] == ' ';
  if (!no_minor) {
    if (i >= line.size() || line[i] != '.') return -1;
    ++i;
    if (!digit(i)) return -1;
    while (digit(i)) ++i;
  }
  if (i >= line.size() || line[i] != ' ') return -1;
  ++i;
  if (major <= 0) return -1;
  // digit() checks the bounds too, so a line that ends early is refused here before the code is
  // computed. A fourth digit, as in "2000", fails the test for a blank further down.
  if (!digit(i) || !digit(i + 1) || !digit(i + 2)) return -1;
  int code = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
  i += 3;
  if (i == line.size()) return code;
  if (line[i] != ' ') return -1;
  *reason = line.substr(i + 1);
  return code;
}

bool http_1_1_p(std::string_view line) {
  std::string_view reason;
  if (parse_http_status_line(line, &reason) < 0) return false;
  // The successful parse guarantees digits followed by '.' or ' ', so this finds one of them; in
  // "HTTP/2 200" it is the blank.
  size_t dot = line.find_first_of(". ");
  long major = 0;
  for (size_t i = 5; i < dot; ++i) {
    // Leaving early keeps `major` from overflowing; a number this large is above 1 whatever digits
    // follow.
    if (major > 100000) return true;
    major = major * 10 + (line[i] - '0');
  }
  size_t i = dot + 1;
  while (i < line.size() && line[i] == '0') ++i;  // "1.01" is version 1.1
  // The minor version counts as soon as a nonzero digit follows its leading zeros. For "HTTP/1.0
  // 200" the zeros are skipped, line[i] is the blank and the answer is false.
  return major > 1 || (major == 1 && line[i] >= '1' && line[i] <= '9');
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
  // The unit is optional here: "5-9/10" is read like "bytes 5-9/10". Text after the total is
  // ignored.
  if (istarts_with(value, "bytes")) {
    value.remove_prefix(5);
    value.remove_prefix(skip_lws(value));
    if (value.empty()) return 0;
  }
  // Numbers collect here first, so `out` is untouched when a later part turns out malformed.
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
      // Tested before the multiplication: v is at most 2^58, and ten times that plus 9 is about
      // 2.9e18, which still fits a long long.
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

namespace {

// One parameter's value at the start of `rest`, which is consumed up to the ';' that ends it: a
// quoted string (nullopt when it is not closed), or the text up to ';' with blanks trimmed.
std::optional<std::string> take_param_value(std::string_view& rest) {
  // find_first_not_of gives npos when only blanks are left; min turns that into the whole length,
  // as remove_prefix must not go past the end.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  if (rest.empty() || rest.front() != '"') {
    size_t semi = rest.find(';');
    std::string_view v = rest.substr(0, semi);
    // The ';' itself stays in `rest`, because the loop in parse_content_disposition removes it at
    // the start of its next turn.
    rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi);
    v = trim_blanks(v);
    return std::string(v);
  }
  std::string out;
  for (size_t i = 1; i < rest.size(); ++i) {
    // An escaped character is copied as it is, so \" does not end the string. A backslash at the
    // very end has nothing to escape and is kept, but the string is then unclosed anyway.
    if (rest[i] == '\\' && i + 1 < rest.size()) {
      out += rest[++i];
    } else if (rest[i] == '"') {
      rest.remove_prefix(i + 1);
      // Whatever stands between the closing quote and the next ';' is dropped.
      size_t semi = rest.find(';');
      rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi);
      return out;
    } else {
      out += rest[i];
    }
  }
  rest = {};
  return std::nullopt;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xe  ? 3
                 : (c >> 3) == 0x1e ? 4
                                    : 0;
    // Lead bytes 0xc0 and 0xc1 would spell ASCII in two bytes and are refused, as is a sequence
    // cut off by the end of the text.
    if (len == 0 || (len == 2 && c < 0xc2) || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

// An RFC 5987 value, charset'language'percent-encoded: the name as UTF-8, or nullopt for another
// charset, a bad escape, or bytes that are not the charset's.
std::optional<std::string> decode_ext_value(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  // The language between the two quotes is skipped without a check; it may be empty.
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string_view charset = v.substr(0, q1);
  bool latin1 = iequals(charset, "ISO-8859-1");
  if (!latin1 && !iequals(charset, "UTF-8")) return std::nullopt;
  std::string bytes;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      bytes += v[i];
      continue;
    }
    // The bound covers both digits: `lo` is read only when `hi` was valid, so "%2" at the end is
    // refused without reading past it.
    int hi = i + 2 < v.size() ? hex_digit_value(v[i + 1]) : -1;
    int lo = hi >= 0 ? hex_digit_value(v[i + 2]) : -1;
    if (lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked only after all escapes are decoded, since one character may be spread over several of
  // them, as in "%C3%AF".
  if (!latin1) return valid_utf8(bytes) ? std::optional<std::string>(bytes) : std::nullopt;
  std::string utf8;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      utf8 += ch;
    } else {
      // Latin-1 codes equal the Unicode ones, so two bytes are enough: 0xe9 becomes 0xc0|3 = 0xc3,
      // then 0x80|0x29 = 0xa9.
      utf8 += static_cast<char>(0xc0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return utf8;
}

// Notes the tokens of one Connection header ("close", "keep-alive", comma-separated).
void take_connection_tokens(std::string_view value, response_headers& rh) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    token.remove_prefix(skip_lws(token));
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    // The flags are only ever set, so several headers add up and both can be true; judge_reuse
    // looks at conn_close first.
    if (iequals(token, "close")) rh.conn_close = true;
    if (iequals(token, "keep-alive")) rh.conn_keep_alive = true;
    // Needed to end the loop: npos + 1 wraps to 0, and remove_prefix(0) would leave the last token
    // in place forever.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Appends the codings of a comma-separated list, in lower case, leaving out "identity" and
// empty items. Parameters after ';' stay with their coding, which then matches no known one.
void take_coding_list(std::string_view value, std::vector<std::string>& codings) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = trim_blanks(value.substr(0, comma));
    if (!token.empty() && !iequals(token, "identity")) {
      codings.push_back(ascii_lower(token));
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// The framing headers: every Connection header counts, and any Transfer-Encoding but identity.
bool take_framing_header(const std::string& line, response_headers& rh) {
  if (header_process(line, "Connection", [&](std::string_view v) {
        take_connection_tokens(v, rh);
        return 1;
      }))
    return true;
  if (header_process(line, "Content-Encoding", [&](std::string_view v) {
        take_coding_list(v, rh.content_codings);
        return 1;
      }))
    return true;
  return header_process(line, "Transfer-Encoding", [&](std::string_view v) {
           take_coding_list(v, rh.transfer_codings);
           // Tested on the list, not on this header's value: "identity" alone adds nothing, so
           // Content-Length still counts, while "gzip" sets the flag as well as "chunked" does.
           if (!rh.transfer_codings.empty()) rh.chunked = true;
           return 1;
         }) != 0;
}

}  // namespace

std::optional<std::string> parse_content_disposition(std::string_view value) {
  std::optional<std::string> plain, extended;
  bool extended_seen = false;
  size_t semi = value.find(';');
  // `rest` is either empty or starts with a ';' at each turn of the loop; the disposition type
  // before the first one is skipped.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ';'
    size_t eq = rest.find('=');
    size_t next = rest.find(';');
    // An '=' beyond the next ';' belongs to a later parameter, so this one is passed over.
    if (eq == std::string_view::npos || (next != std::string_view::npos && next < eq)) {
      rest.remove_prefix(next == std::string_view::npos ? rest.size() : next);
      continue;  // a parameter without a value
    }
    std::string_view name = rest.substr(0, eq);
    name = trim_blanks(name);
    rest.remove_prefix(eq + 1);
    std::optional<std::string> v = take_param_value(rest);
    // After an unclosed quote the ends of parameters are unknown; scanning stops, but names found
    // earlier still count.
    if (!v) break;
    if (iequals(name, "filename") && !plain) {
      plain = std::move(v);
    } else if (iequals(name, "filename*") && !extended_seen) {
      // Set before decoding, so a first "filename*" that fails is not replaced by a second one;
      // "filename" is the fallback.
      extended_seen = true;
      extended = decode_ext_value(*v);
    }
  }
  if (extended && !extended->empty()) return extended;
  if (plain && !plain->empty()) return plain;
  return std::nullopt;
}

bool chunked_framing_p(const response_headers& rh) {
  // The list is already in lower case and without "identity", so a plain comparison is enough.
  return rh.transfer_codings.size() == 1 && rh.transfer_codings[0] == "chunked";
}

std::optional<std::string> unsupported_transfer_coding(const response_headers& rh) {
  if (rh.transfer_codings.empty() || chunked_framing_p(rh)) return std::nullopt;
  for (const std::string& coding : rh.transfer_codings)
    if (coding != "chunked") return coding;
  // Reached only when "chunked" is listed more than once.
  return std::string("chunked");
}

reuse_verdict judge_reuse(const response_headers& rh, int status, bool asked, bool head,
                          bool http11) {
  // `body` starts as BODY_TO_CLOSE and keeps that when no case below fits. Chunked is tried before
  // the length, so a Content-Length beside it is not used; with `http11` false, rh.chunked also
  // blocks the length case and the body runs to the close.
  reuse_verdict v;
  if (head || (status >= 100 && status < 200) || status == 204 || status == 304)
    v.body = BODY_NONE;
  else if (http11 && chunked_framing_p(rh))
    v.body = BODY_CHUNKED;
  else if (!rh.chunked && rh.contlen >= 0)
    v.body = BODY_LENGTH;
  if (!asked) {
    v.why = "keep-alive was not asked for";
  } else if (status == 101) {
    v.why = "the server switched protocols";
  } else if (rh.conn_close) {
    v.why = "the server closes it";
  } else if (!rh.http11 && !rh.conn_keep_alive) {
    v.why = "the server did not agree to keep it open";
  } else if (v.body == BODY_TO_CLOSE) {
    v.why = rh.chunked ? "the body is chunked" : "the body has no announced length";
  } else {
    v.reusable = true;
  }
  return v;
}

bool set_cookie_line_p(std::string_view line) {
  constexpr std::string_view name = "Set-Cookie";
  if (!istarts_with(line, name)) return false;
  line.remove_prefix(name.size());
  // Blanks before the colon are allowed, while "Set-Cookie2:" fails because '2' is left at the
  // front.
  line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  return !line.empty() && line.front() == ':';
}

void take_header(const std::string& line, response_headers& rh, int* dt) {
  // Set-Cookie has no "already seen" test, unlike the single-valued headers below, because each
  // one is kept.
  if (header_process(line, "Set-Cookie", [&](std::string_view v) {
        rh.set_cookies.emplace_back(v);
        return 1;
      }))
    return;
  // -1 doubles as "not seen yet". A value that is no number, such as "five", leaves it so, and a
  // later valid header can still fill it.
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
    // A repeated header is not taken here; it falls through the remaining handlers and the first
    // value stays.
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
  if (take_string("Content-Disposition", rh.disposition)) return;
  if (take_string("Retry-After", rh.retry_after)) return;
  if (*dt & DOC_RANGES_OK) {
    int none = 0;
    if (header_process(line, "Accept-Ranges",
                       [&](std::string_view v) { return http_process_none(v, &none); })) {
      // "Accept-Ranges: bytes" leaves the flag set, but the line still counts as taken.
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
        })) {
      rh.range_total = total;
      return;
    }
  }
  take_framing_header(line, rh);
}
