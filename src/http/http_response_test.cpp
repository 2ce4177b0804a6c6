#include "http/http_response.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/xfer_status.h"

namespace {

TEST(StatusLine, CodesAndReasons) {
  struct {
    const char* line;
    int code;
    const char* reason;
  } cases[] = {
      {"HTTP/1.0 200 OK", 200, "OK"},
      {"HTTP/1.1 404 Not Found", 404, "Not Found"},
      {"HTTP/12.34 301 Moved  Permanently", 301, "Moved  Permanently"},
      {"HTTP/1.0 204", 204, ""},
      {"HTTP/1.0 200 ", 200, ""},
      {"HTTP/0.9 200 OK", -1, nullptr},  // major version 0
      {"HTTP/1.0 20 OK", -1, nullptr},   // two-digit code
      {"HTTP/1.0 2000 OK", -1, nullptr},
      {"HTTP/1.0  200 OK", -1, nullptr},
      {"HTTP/1 200 OK", -1, nullptr},
      {"HTTP/2 200 OK", 200, "OK"},  // the form an HTTP/2 answer is given in
      {"HTTP/2 204", 204, ""},
      {"HTTP/2.0 404 Not Found", 404, "Not Found"},
      {"HTTP/2  200 OK", -1, nullptr},
      {"HTTP/2. 200 OK", -1, nullptr},
      {"HTTP/1. 200 OK", -1, nullptr},
      {"http/1.0 200 OK", -1, nullptr},  // letter case as written
      {"<html><body>hello", -1, nullptr},
      {"", -1, nullptr},
  };
  for (const auto& c : cases) {
    std::string_view reason = "unset";
    EXPECT_EQ(parse_http_status_line(c.line, &reason), c.code) << c.line;
    if (c.reason) {
      EXPECT_EQ(reason, c.reason) << c.line;
    }
  }
}

TEST(HeaderValues, TypeNoneAndRange) {
  std::string type;
  http_process_type("text/html; charset=utf-8", &type);
  EXPECT_EQ(type, "text/html");
  http_process_type("text/html ;a=b;c=d", &type);  // up to the last ';', blank kept
  EXPECT_EQ(type, "text/html ;a=b");
  http_process_type("TEXT/HTML", &type);
  EXPECT_EQ(type, "TEXT/HTML");

  int none = -1;
  http_process_none("bytes", &none);
  EXPECT_EQ(none, 0);
  http_process_none("none", &none);
  EXPECT_EQ(none, 1);

  struct {
    const char* value;
    int ok;
    long long first, last, total;
  } ranges[] = {
      {"bytes 100-199/200", 1, 100, 199, 200},
      {"BYTES   0-0/1", 1, 0, 0, 1},
      {"5-9/10 trailing", 1, 5, 9, 10},
      {"bytes 3000000000-3000000009/4000000000", 1, 3000000000LL, 3000000009LL, 4000000000LL},
      {"bytes 0-99/*", 1, 0, 99, -1},
      {"bytes 0-99/**", 1, 0, 99, -1},
      {"bytes 0-99/-", 0, 0, 0, 0},
      {"bytes */200", 0, 0, 0, 0},
      {"bytes ", 0, 0, 0, 0},
      {"bytes 1 -2/3", 0, 0, 0, 0},
      {"bytes -1-2/3", 0, 0, 0, 0},
      {"bytes 99999999999999999999999-1/2", 0, 0, 0, 0},
  };
  for (const auto& r : ranges) {
    long long out[3] = {-7, -7, -7};
    EXPECT_EQ(http_process_range(r.value, out), r.ok) << r.value;
    if (r.ok) {
      EXPECT_EQ(out[0], r.first) << r.value;
      EXPECT_EQ(out[1], r.last) << r.value;
      EXPECT_EQ(out[2], r.total) << r.value;
    } else {
      EXPECT_EQ(out[0], -7) << r.value;  // nothing stored
    }
  }
}

TEST(HeaderValues, UnsatisfiedRange) {
  struct {
    const char* value;
    int ok;
    long long total;
  } ranges[] = {
      {"bytes */200", 1, 200},
      {"BYTES  */0", 1, 0},
      {"bytes */200 trailing", 1, 200},
      {"bytes */*", 0, 0},
      {"bytes 0-1/200", 0, 0},
      {"*/200", 0, 0},
      {"bytes */99999999999999999999999", 0, 0},
  };
  for (const auto& r : ranges) {
    long long total = -7;
    EXPECT_EQ(http_process_unsatisfied_range(r.value, &total), r.ok) << r.value;
    EXPECT_EQ(total, r.ok ? r.total : -7) << r.value;
  }
}

// The decision to keep a connection, from the head as the exchange reads it: the status line's
// version, every Connection header, the framing of the body, and the request (keep-alive asked
// for, HEAD or GET).
TEST(ReuseVerdict, FromTheResponseHead) {
  const struct {
    const char* head;  // status line, then header lines, separated by "|"
    bool asked;
    bool head_request;
    body_end body;
    bool reusable;
  } cases[] = {
      // HTTP/1.1 stays open unless it says close; HTTP/1.0 only when it says keep-alive.
      {"HTTP/1.1 200 OK|Content-Length: 5", true, false, BODY_LENGTH, true},
      {"HTTP/1.1 200 OK|Content-Length: 5|Connection: close", true, false, BODY_LENGTH, false},
      {"HTTP/1.1 200 OK|Connection: Upgrade, CLOSE|Content-Length: 5", true, false, BODY_LENGTH,
       false},
      {"HTTP/1.0 200 OK|Content-Length: 5", true, false, BODY_LENGTH, false},
      {"HTTP/1.0 200 OK|Content-Length: 5|Connection: Keep-Alive", true, false, BODY_LENGTH,
       true},
      {"HTTP/1.0 200 OK|Connection: foo|Connection: keep-alive|Content-Length: 0", true, false,
       BODY_LENGTH, true},
      {"HTTP/1.0 200 OK|Connection: keep-alive, close|Content-Length: 5", true, false,
       BODY_LENGTH, false},
      {"HTTP/2.0 200 OK|Content-Length: 5", true, false, BODY_LENGTH, true},
      {"HTTP/1.01 200 OK|Content-Length: 5", true, false, BODY_LENGTH, true},
      {"HTTP/1.00 200 OK|Content-Length: 5", true, false, BODY_LENGTH, false},
      // Not asked for: never kept, whatever the server says.
      {"HTTP/1.1 200 OK|Content-Length: 5|Connection: keep-alive", false, false, BODY_LENGTH,
       false},
      // The body must end before the connection does.
      {"HTTP/1.1 200 OK", true, false, BODY_TO_CLOSE, false},
      {"HTTP/1.1 200 OK|Transfer-Encoding: chunked|Content-Length: 5", true, false, BODY_TO_CLOSE,
       false},
      {"HTTP/1.1 200 OK|Transfer-Encoding: identity|Content-Length: 5", true, false, BODY_LENGTH,
       true},
      {"HTTP/1.1 200 OK|Content-Length: five", true, false, BODY_TO_CLOSE, false},
      // No body: HEAD, 204, 304, whatever the length says.
      {"HTTP/1.1 200 OK|Content-Length: 5000", true, true, BODY_NONE, true},
      {"HTTP/1.1 200 OK", true, true, BODY_NONE, true},
      {"HTTP/1.1 204 No Content", true, false, BODY_NONE, true},
      {"HTTP/1.1 304 Not Modified|Content-Length: 99", true, false, BODY_NONE, true},
      {"HTTP/1.0 304 Not Modified", true, false, BODY_NONE, false},
      // Error statuses and redirections have bodies like any other.
      {"HTTP/1.1 404 Not Found|Content-Length: 153", true, false, BODY_LENGTH, true},
      {"HTTP/1.1 302 Found|Location: /x", true, false, BODY_TO_CLOSE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    std::string head = c.head;
    response_headers rh;
    int dt = 0;
    size_t bar = head.find('|');
    std::string status = head.substr(0, bar);
    std::string_view reason;
    int code = parse_http_status_line(status, &reason);
    ASSERT_GT(code, 0);
    rh.http11 = http_1_1_p(status);
    while (bar != std::string::npos) {
      size_t next = head.find('|', bar + 1);
      take_header(head.substr(bar + 1, next == std::string::npos ? next : next - bar - 1), rh,
                  &dt);
      bar = next;
    }
    reuse_verdict v = judge_reuse(rh, code, c.asked, c.head_request);
    EXPECT_EQ(v.body, c.body);
    EXPECT_EQ(v.reusable, c.reusable);
    EXPECT_EQ(*v.why == '\0', c.reusable) << v.why;
  }
}

// Every Set-Cookie header of a response is kept, in order, beside the other headers; the saved
// copy of a head recognises the same lines to leave them out.
TEST(HeaderValues, SetCookieLines) {
  response_headers rh;
  int dt = DOC_RANGES_OK;
  for (const char* line : {"Set-Cookie: a=1; Path=/", "Location: /x", "set-cookie:b=2",
                           "Set-Cookie2: c=3", "X-Set-Cookie: d=4", "SET-COOKIE:   e=5 "})
    take_header(line, rh, &dt);
  EXPECT_EQ(rh.set_cookies, (std::vector<std::string>{"a=1; Path=/", "b=2", "e=5 "}));
  EXPECT_EQ(rh.location, "/x");
  EXPECT_TRUE(set_cookie_line_p("Set-Cookie: a=1"));
  EXPECT_TRUE(set_cookie_line_p("set-cookie :a=1"));
  EXPECT_FALSE(set_cookie_line_p("Set-Cookie2: a=1"));
  EXPECT_FALSE(set_cookie_line_p("X-Set-Cookie: a=1"));
}

}  // namespace

namespace {

// The file name of a Content-Disposition value: quoted, token and RFC 5987 forms; filename*
// before filename when it decodes, filename when it does not.
TEST(ContentDisposition, FileNames) {
  const struct {
    const char* value;
    std::optional<std::string> name;
  } cases[] = {
      {R"(attachment; filename="report.pdf")", "report.pdf"},
      {"attachment; filename=report.pdf", "report.pdf"},
      {"inline;filename=report.pdf ; size=3", "report.pdf"},
      {"attachment; FileName = \"a b.txt\"", "a b.txt"},
      {"attachment; filename=my file.txt", "my file.txt"},
      {R"(attachment; filename="q\"uo\\te;d.txt"; x=1)", "q\"uo\\te;d.txt"},
      {R"(attachment; size="1;2"; filename="x.txt")", "x.txt"},
      {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt", "na\xc3\xafve file.txt"},
      {"attachment; filename*=utf-8'en'a%2Fb", "a/b"},
      {"attachment; filename*=ISO-8859-1''caf%E9.txt", "caf\xc3\xa9.txt"},
      {"attachment; filename*=UTF-8''a%00b.txt", std::string("a\0b.txt", 7)},
      // Both: filename* wins, wherever it stands; a bad one gives way to filename.
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''ext.txt", "ext.txt"},
      {"attachment; filename*=UTF-8''ext.txt; filename=\"plain.txt\"", "ext.txt"},
      {"attachment; filename*=UTF-8''bad%G1.txt; filename=plain.txt", "plain.txt"},
      {"attachment; filename*=UTF-8''bad%E9.txt; filename=plain.txt", "plain.txt"},  // no UTF-8
      {"attachment; filename*=KOI8-R''x.txt; filename=plain.txt", "plain.txt"},
      {"attachment; filename*=x.txt; filename=plain.txt", "plain.txt"},
      {"attachment; filename*=UTF-8''bad%2", std::nullopt},
      // No name.
      {"attachment", std::nullopt},
      {"attachment; filename=", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment; filename=\"unclosed.txt", std::nullopt},
      {"attachment; filename", std::nullopt},
      {"filename=bare.txt", std::nullopt},  // the disposition type comes first
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_content_disposition(c.value), c.name) << c.value;
  }
}

TEST(ContentDisposition, FirstHeaderIsKept) {
  response_headers rh;
  int dt = DOC_RANGES_OK;
  take_header("Content-Disposition: attachment; filename=a.txt", rh, &dt);
  take_header("content-disposition: attachment; filename=b.txt", rh, &dt);
  ASSERT_TRUE(rh.disposition);
  EXPECT_EQ(*rh.disposition, "attachment; filename=a.txt");
}

// Transfer codings: chunked alone is read; any other coding, chunked not last, or chunked twice
// is named as the one not supported. Content codings are listed as sent, in lower case,
// "identity" left out.
TEST(HttpResponse, TransferAndContentCodings) {
  const struct {
    std::vector<std::string> lines;
    bool chunked;
    const char* unsupported;  // or null
    std::vector<std::string> content;
  } cases[] = {
      {{"Transfer-Encoding: chunked"}, true, nullptr, {}},
      {{"Transfer-Encoding:  Chunked "}, true, nullptr, {}},
      {{"Transfer-Encoding: identity, chunked"}, true, nullptr, {}},
      {{"Transfer-Encoding: gzip, chunked"}, false, "gzip", {}},
      {{"Transfer-Encoding: chunked, gzip"}, false, "gzip", {}},
      {{"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}, false, "gzip", {}},
      {{"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, false, "chunked", {}},
      {{"Transfer-Encoding: x-custom"}, false, "x-custom", {}},
      {{"Transfer-Encoding: identity"}, false, nullptr, {}},
      {{"Content-Encoding: GZIP"}, false, nullptr, {"gzip"}},
      {{"Content-Encoding: identity"}, false, nullptr, {}},
      {{"Content-Encoding: gzip, br"}, false, nullptr, {"gzip", "br"}},
      {{"Content-Encoding: gzip", "Content-Encoding: zstd"}, false, nullptr, {"gzip", "zstd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    response_headers rh;
    int dt = 0;
    for (const std::string& line : c.lines) take_header(line, rh, &dt);
    EXPECT_EQ(chunked_framing_p(rh), c.chunked);
    std::optional<std::string> bad = unsupported_transfer_coding(rh);
    EXPECT_EQ(bad.has_value(), c.unsupported != nullptr);
    if (bad && c.unsupported) {
      EXPECT_EQ(*bad, c.unsupported);
    }
    EXPECT_EQ(rh.content_codings, c.content);
  }
}

// In answer to an HTTP/1.1 request a chunked body ends with its last chunk, so the connection
// stays usable; an HTTP/1.0 request's answer is read to the close as before. A 101 never
// keeps the connection; the interim statuses are those of 1xx but 101.
TEST(HttpResponse, ReuseWithChunkedBodies) {
  const struct {
    const char* status;
    std::vector<std::string> lines;
    bool http11;
    body_end body;
    bool reusable;
  } cases[] = {
      {"HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}, true, BODY_CHUNKED, true},
      {"HTTP/1.1 200 OK", {"Transfer-Encoding: chunked", "Content-Length: 5"}, true,
       BODY_CHUNKED, true},
      {"HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}, false, BODY_TO_CLOSE, false},
      {"HTTP/1.1 200 OK", {"Transfer-Encoding: chunked", "Connection: close"}, true,
       BODY_CHUNKED, false},
      {"HTTP/1.1 404 Not Found", {"Transfer-Encoding: chunked"}, true, BODY_CHUNKED, true},
      {"HTTP/1.1 200 OK", {"Transfer-Encoding: gzip, chunked"}, true, BODY_TO_CLOSE, false},
      {"HTTP/1.1 101 Switching Protocols", {"Upgrade: h2c"}, true, BODY_NONE, false},
      {"HTTP/1.1 304 Not Modified", {"Transfer-Encoding: chunked"}, true, BODY_NONE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.lines[0]);
    response_headers rh;
    int dt = 0;
    rh.http11 = http_1_1_p(c.status);
    std::string_view reason;
    int code = parse_http_status_line(c.status, &reason);
    for (const std::string& line : c.lines) take_header(line, rh, &dt);
    reuse_verdict v = judge_reuse(rh, code, true, false, c.http11);
    EXPECT_EQ(v.body, c.body);
    EXPECT_EQ(v.reusable, c.reusable) << v.why;
  }
  EXPECT_TRUE(interim_status_p(100));
  EXPECT_TRUE(interim_status_p(103));
  EXPECT_TRUE(interim_status_p(199));
  EXPECT_FALSE(interim_status_p(101));
  EXPECT_FALSE(interim_status_p(200));
}

}  // namespace
