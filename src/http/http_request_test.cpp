#include "http/http_request.h"

#include <gtest/gtest.h>

#include "base/options.h"

namespace {

// The Host line names the server as a URL does, and a page fetched over TLS is never named as
// the Referer to a server reached in the clear.
TEST(HttpRequest, HostLineAndRefererAcrossSchemes) {
  defaults();
  opt.netrc = 0;
  const struct {
    const char* url;
    const char* referer;
    const char* host_line;
    const char* referer_line;
  } cases[] = {
      {"http://h/x", "http://r:80/p", "h:80", "Referer: http://r:80/p\r\n"},
      {"https://h/x", "http://r:80/p", "h:443", "Referer: http://r:80/p\r\n"},
      {"https://h/x", "https://r:443/p", "h:443", "Referer: https://r:443/p\r\n"},
      {"http://h/x", "https://r:443/p", "h:80", ""},
      {"http://h/x", "HTTPS://r:443/p", "h:80", ""},
      {"http://[::1]:8080/x", nullptr, "[::1]:8080", ""},
      {"https://[2001:db8::1]/x", nullptr, "[2001:db8::1]:443", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    url_record u;
    ASSERT_EQ(parseurl(c.url, u, false), URLOK);
    if (c.referer) u.referer = c.referer;
    request_parts p = build_parts(u, u, 0);
    EXPECT_EQ(p.host_line, c.host_line);
    EXPECT_EQ(p.referer, c.referer_line);
  }
  defaults();
}

// After a redirection from HTTPS to plain HTTP only the credentials of the URL itself go out:
// those of the settings were given for the secure start.
TEST(HttpRequest, SettingsCredentialsStayOffPlainHttpAfterTls) {
  defaults();
  opt.netrc = 0;
  opt.httpuser = "su";
  opt.httppasswd = "sp";
  set_http_credentials_host("h");  // the host of the URL the user gave
  const struct {
    const char* url;
    bool after_tls;
    const char* user;
  } cases[] = {
      {"http://h/x", false, "su"},
      {"http://h/x", true, nullptr},
      {"http://uu:pp@h/x", true, "uu"},
      {"https://h/x", false, "su"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    url_record u;
    ASSERT_EQ(parseurl(c.url, u, false), URLOK);
    u.after_tls = c.after_tls;
    request_parts p = build_parts(u, u, 0);
    EXPECT_EQ(p.user.has_value(), c.user != nullptr);
    if (c.user) {
      EXPECT_EQ(*p.user, c.user);
    }
  }
  set_http_credentials_host(std::nullopt);
  defaults();
}

// Keep-alive is asked for over TLS by default, for plain HTTP only when turned on, and never
// with --ignore-length (a body would then end only with the connection). The request says so
// in one line before the user's own header lines; without it the bytes are the plain ones.
TEST(HttpRequest, KeepAliveAskedForAndItsLine) {
  const struct {
    int keepalive;
    int ignorelength;
    const char* url;
    bool wanted;
  } cases[] = {
      {-1, 0, "http://h/x", false}, {-1, 0, "https://h/x", true}, {1, 0, "http://h/x", true},
      {1, 0, "https://h/x", true},  {0, 0, "https://h/x", false}, {0, 0, "http://h/x", false},
      {1, 1, "http://h/x", false},  {-1, 1, "https://h/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " keepalive " + std::to_string(c.keepalive) +
                 " ignorelength " + std::to_string(c.ignorelength));
    defaults();
    opt.keepalive = c.keepalive;
    opt.ignorelength = c.ignorelength;
    url_record u;
    ASSERT_EQ(parseurl(c.url, u, false), URLOK);
    EXPECT_EQ(keep_alive_wanted(u), c.wanted);
  }
  defaults();
  opt.netrc = 0;
  opt.useragent = "A";
  opt.header = "X-Mine: 1\r\n";
  url_record u;
  ASSERT_EQ(parseurl("http://h/x", u, false), URLOK);
  request_parts p = build_parts(u, u, 0);
  EXPECT_EQ(build_request(p, "", 0, 0),
            "GET /x HTTP/1.0\r\nUser-Agent: A\r\nHost: h:80\r\nAccept: */*\r\n"
            "X-Mine: 1\r\n\r\n");
  p.connection = "Connection: Keep-Alive\r\n";
  EXPECT_EQ(build_request(p, "", 5, DOC_NO_CACHE),
            "GET /x HTTP/1.0\r\nUser-Agent: A\r\nHost: h:80\r\nAccept: */*\r\n"
            "Range: bytes=5-\r\nPragma: no-cache\r\nConnection: Keep-Alive\r\n"
            "X-Mine: 1\r\n\r\n");
  defaults();
}

// The Cookie line goes after the Connection line, before the user's own lines; its debug copy
// names the cookies but hides their values, as it hides credentials.
TEST(HttpRequest, CookieLineAndItsDebugCopy) {
  defaults();
  opt.netrc = 0;
  opt.useragent = "A";
  opt.header = "X-Mine: 1\r\n";
  url_record u;
  ASSERT_EQ(parseurl("http://h/x", u, false), URLOK);
  request_parts p = build_parts(u, u, 0);
  p.connection = "Connection: Keep-Alive\r\n";
  p.cookie = "Cookie: sid=s3cr3t; e=; t=a=b\r\n";
  std::string request = build_request(p, "", 0, 0);
  EXPECT_EQ(request,
            "GET /x HTTP/1.0\r\nUser-Agent: A\r\nHost: h:80\r\nAccept: */*\r\n"
            "Connection: Keep-Alive\r\nCookie: sid=s3cr3t; e=; t=a=b\r\nX-Mine: 1\r\n\r\n");
  EXPECT_EQ(masked_request(request),
            "GET /x HTTP/1.0\r\nUser-Agent: A\r\nHost: h:80\r\nAccept: */*\r\n"
            "Connection: Keep-Alive\r\nCookie: sid=xxxxxx; e=; t=xxx\r\nX-Mine: 1\r\n\r\n");
  defaults();
}

// HTTP/1.1 goes to https:// by default, to every URL when turned on, to none when off; the
// codings asked for follow it unless set on their own, and a request whose bytes must be the
// document's own (a range, -c, a HEAD comparing sizes) asks for identity.
TEST(HttpRequest, Http11AndAcceptEncodingChoices) {
  const struct {
    int http11, compression, alwaysrest;
    const char* url;
    long long resume_from;
    int dt;
    bool http11_on;
    const char* accept;  // the Accept-Encoding line
  } cases[] = {
      {-1, -1, 0, "http://h/x", 0, 0, false, ""},
      {-1, -1, 0, "https://h/x", 0, 0, true, "Accept-Encoding: gzip, deflate, br, zstd\r\n"},
      {1, -1, 0, "http://h/x", 0, 0, true, "Accept-Encoding: gzip, deflate, br, zstd\r\n"},
      {0, -1, 0, "https://h/x", 0, 0, false, ""},
      {-1, 0, 0, "https://h/x", 0, 0, true, ""},
      {-1, 1, 0, "http://h/x", 0, 0, false, "Accept-Encoding: gzip, deflate, br, zstd\r\n"},
      {-1, -1, 0, "https://h/x", 7, 0, true, "Accept-Encoding: identity\r\n"},
      {-1, -1, 1, "https://h/x", 0, 0, true, "Accept-Encoding: identity\r\n"},
      {-1, -1, 0, "https://h/x", 0, DOC_HEAD_REQUEST, true, "Accept-Encoding: identity\r\n"},
      {-1, 0, 0, "https://h/x", 7, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " http11 " + std::to_string(c.http11) + " compression " +
                 std::to_string(c.compression) + " from " + std::to_string(c.resume_from));
    defaults();
    opt.http11 = c.http11;
    opt.compression = c.compression;
    opt.alwaysrest = c.alwaysrest;
    url_record u;
    ASSERT_EQ(parseurl(c.url, u, false), URLOK);
    EXPECT_EQ(http11_wanted(u), c.http11_on);
    EXPECT_EQ(accept_encoding_line(u, c.resume_from, c.dt), c.accept);
  }
  defaults();
}

// With HTTP/1.1 the request line says so and the Accept-Encoding line follows Accept; the rest
// stays in its place. Off, the bytes are the HTTP/1.0 ones (checked above).
TEST(HttpRequest, Http11RequestBytes) {
  defaults();
  opt.netrc = 0;
  opt.useragent = "A";
  url_record u;
  ASSERT_EQ(parseurl("https://h/x", u, false), URLOK);
  u.referer = "https://r/p";
  request_parts p = build_parts(u, u, DOC_HEAD_REQUEST);
  p.http11 = true;
  p.accept_encoding = "Accept-Encoding: identity\r\n";
  p.connection = "Connection: close\r\n";
  EXPECT_EQ(build_request(p, "", 3, DOC_HEAD_REQUEST),
            "HEAD /x HTTP/1.1\r\nUser-Agent: A\r\nHost: h:443\r\nAccept: */*\r\n"
            "Accept-Encoding: identity\r\nReferer: https://r/p\r\nRange: bytes=3-\r\n"
            "Connection: close\r\n\r\n");
  defaults();
}

}  // namespace
