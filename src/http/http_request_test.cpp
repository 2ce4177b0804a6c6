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

}  // namespace
