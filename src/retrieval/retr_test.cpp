/*
 * Exercises the choices retrieve_url makes around a transfer: refusing a URL that does not parse,
 * refusing an unusable proxy, and going straight to the server when the proxy does not apply. The
 * refused cases end before any connection, ProxyBypass meets a closed port on this machine, and
 * the canonical-host test gets its addresses from a stub resolver. Settings, proxy environment
 * variables and known hosts are process-wide, so the fixture resets them around each test.
 * Messages are compared in full, which also pins the masking of passwords.
 */
#include "retrieval/retr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/test_support.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "net/host.h"

namespace {

// A port on 127.0.0.1 where nothing listens: connections to it are refused at once.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  // The port is left at 0, so bind picks a free one and getsockname tells which. The socket never
  // listens, and closing it leaves the number unused unless another process takes it.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  // The kernel reports the port in network byte order, while the URL text needs the plain number.
  return ntohs(sa.sin_port);
}

class Dispatcher : public ::testing::Test {
 protected:
  // The developer's own proxy variables would otherwise redirect these tests, because getproxy
  // falls back on the environment.
  void SetUp() override {
    unsetenv("http_proxy");
    unsetenv("ftp_proxy");
    defaults();
    opt.tries = 1;
    opt.verbose = 1;
  }
  void TearDown() override {
    unsetenv("http_proxy");
    unsetenv("ftp_proxy");
    // Removes the stub resolver and the hosts learned through it, so that a later test cannot meet
    // the invented address.
    set_host_resolver(nullptr);
    clean_hosts();
    defaults();
  }
};

// The whole message is the masked URL, a colon and the parser's reason. In the last case the
// password "secret" comes out as six x's, while the user name and the faulty port stay readable.
TEST_F(Dispatcher, ParseErrorsAreReportedWithTheUrl) {
  const struct {
    const char* url;
    xfer_status result;
    const char* message;
  } cases[] = {
      {"shttp://h/x", URLUNSUPPORTED, "shttp://h/x: Unknown/unsupported protocol.\n"},
      {"mailto:a@b", URLUNSUPPORTED, "mailto:a@b: Unknown/unsupported protocol.\n"},
      {"http://h:8x/", URLINVALIDPORT, "http://h:8x/: Invalid port specification.\n"},
      {"ftp://h:/x", URLINVALIDPORT, "ftp://h:/x: Invalid port specification.\n"},
      {"http://:80/", URLINVALIDHOST, "http://:80/: Invalid host name.\n"},
      {"http://u:secret@h:0/", URLINVALIDPORT,
       "http://u:xxxxxx@h:0/: Invalid port specification.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Filled beforehand to show that retrieve_url clears both results before it parses: a failed
    // call must not leave the names of an earlier one.
    std::optional<std::string> file = "stale", newloc = "stale";
    int dt = 0;
    LogCapture log;
    EXPECT_EQ(retrieve_url(c.url, &file, &newloc, std::nullopt, &dt), c.result);
    EXPECT_EQ(log.text(), c.message);
    EXPECT_FALSE(file);
    EXPECT_FALSE(newloc);
  }
}

TEST_F(Dispatcher, UnusableProxies) {
  const struct {
    const char* url;
    const char* http_setting;
    const char* ftp_setting;
    const char* http_env;
    const char* message;
  } cases[] = {
      {"http://h/x", "ftp://p/", nullptr, nullptr, "Proxy ftp://p/: Must be HTTP.\n"},
      {"http://h/x", "https://p/", nullptr, nullptr, "Proxy https://p/: Must be HTTP.\n"},
      {"http://h/x", "p:/dir", nullptr, nullptr, "Proxy p:/dir: Must be HTTP.\n"},
      {"http://h/x", "", nullptr, nullptr, "Proxy : Must be HTTP.\n"},
      {"http://h/x", "http://:3128/", nullptr, nullptr,
       "Proxy http://:3128/: Invalid host name.\n"},
      {"http://h/x", "http://p:31x/", nullptr, nullptr,
       "Proxy http://p:31x/: Invalid port specification.\n"},
      {"http://h/x", "p:31x", nullptr, nullptr, "Proxy p:31x: Invalid port specification.\n"},
      {"http://h/x", "http://u:pw@p:0/", nullptr, nullptr,
       "Proxy http://u:xx@p:0/: Invalid port specification.\n"},
      {"http://h/x", nullptr, nullptr, "ftp://env/", "Proxy ftp://env/: Must be HTTP.\n"},
      {"ftp://h/x", nullptr, "ftp://p/", nullptr, "Proxy ftp://p/: Must be HTTP.\n"},
      // The setting wins over the environment.
      {"http://h/x", "gopher://set/", nullptr, "http://env:1/",
       "Proxy gopher://set/: Must be HTTP.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    defaults();
    if (c.http_setting) opt.httpproxy = c.http_setting;
    if (c.ftp_setting) opt.ftpproxy = c.ftp_setting;
    if (c.http_env)
      setenv("http_proxy", c.http_env, 1);
    else
      unsetenv("http_proxy");
    std::optional<std::string> file = "stale", newloc = "stale";
    LogCapture log;
    // A null dt is allowed: retrieve_url then works on a local flag word.
    EXPECT_EQ(retrieve_url(c.url, &file, &newloc, std::nullopt, nullptr), PROXYFAIL);
    EXPECT_EQ(log.text(), c.message);
    EXPECT_FALSE(file);
    EXPECT_FALSE(newloc);
  }
}

// When the proxy is not used (switched off, or the host is in no_proxy) a broken proxy setting
// does not matter: the URL goes to its own server (here a closed port on this machine).
TEST_F(Dispatcher, ProxyBypass) {
  std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  // Entries are compared with the end of the host, so "0.0.1" matches 127.0.0.1. One matching
  // entry is enough, whatever stands before it in the list.
  const struct {
    int useproxy;
    string_vector noproxy;
  } cases[] = {
      {0, {}},
      {1, {"0.0.1"}},
      {1, {"elsewhere", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.useproxy);
    opt.httpproxy = "ftp://broken/";
    opt.useproxy = c.useproxy;
    opt.noproxy = c.noproxy;
    std::optional<std::string> newloc;
    LogCapture log;
    xfer_status result = retrieve_url(url, nullptr, &newloc, std::nullopt, nullptr);
    std::string text = log.text();
    // Only what matters here is fixed: the broken proxy was not consulted and nothing was fetched.
    // The exact connection error is left open.
    EXPECT_NE(result, PROXYFAIL);
    EXPECT_NE(result, RETRIEVED);
    EXPECT_EQ(text.find("Proxy"), std::string::npos) << text;
    // The final URL is handed back for a failed transfer too; with no redirection it is the URL
    // asked for.
    EXPECT_EQ(newloc, url);
  }
}

// The setting comes first, then the variable of the same protocol. A protocol other than HTTP and
// FTP has no proxy here, even with both variables set.
TEST_F(Dispatcher, GetProxy) {
  EXPECT_EQ(getproxy(URLHTTP), std::nullopt);
  setenv("http_proxy", "http://env:1/", 1);
  setenv("ftp_proxy", "http://fenv:2/", 1);
  EXPECT_EQ(getproxy(URLHTTP), "http://env:1/");
  EXPECT_EQ(getproxy(URLFTP), "http://fenv:2/");
  EXPECT_EQ(getproxy(URLUNSUPPORTED), std::nullopt);
  opt.httpproxy = "";
  EXPECT_EQ(getproxy(URLHTTP), "");
  opt.ftpproxy = "http://set:3/";
  EXPECT_EQ(getproxy(URLFTP), "http://set:3/");
  setenv("http_proxy", "", 1);
  // While the setting is present getproxy does not look at the environment, so it has to be
  // removed before the variable can be seen.
  opt.httpproxy.reset();
  EXPECT_EQ(getproxy(URLHTTP), "");
}

TEST_F(Dispatcher, NoProxyMatch) {
  const struct {
    const char* host;
    string_vector list;
    int use_proxy;
  } cases[] = {
      {"www.example.com", {}, 1},
      {"www.Example.COM", {"example.com"}, 0},
      {"www.example.com", {".EXAMPLE.com"}, 0},
      {"www.example.com", {"other.org", "ample.com"}, 0},
      {"www.example.com", {"www.example.com.au"}, 1},
      {"example.com", {".example.com"}, 1},
      {"h", {""}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(no_proxy_match(c.host, c.list), c.use_proxy);
  }
}

TEST_F(Dispatcher, OptUrlUsesTheCanonicalHost) {
  // Gives two names the same address, which is what makes them one host to realhost; other names
  // fail to resolve.
  set_host_resolver([](const std::string& name) -> std::optional<std::string> {
    if (name == "first" || name == "alias") return std::string("10.1.2.3");
    return std::nullopt;
  });
  url_record a, b;
  ASSERT_EQ(parseurl("http://first/x", a, false), URLOK);
  ASSERT_EQ(parseurl("http://u:p@alias:81/d/y", b, false), URLOK);
  // The order matters: "first" has to be met before "alias" to become the name that stands for
  // 10.1.2.3.
  opt_url(a);
  opt_url(b);
  EXPECT_EQ(a.url, "http://first:80/x");
  EXPECT_EQ(b.host, "first");
  // The text is rebuilt from the record: the host is replaced, while the port 81, the user and the
  // unmasked password are kept.
  EXPECT_EQ(b.url, "http://u:p@first:81/d/y");
}

}  // namespace
