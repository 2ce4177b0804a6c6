#include "url/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/test_support.h"
#include "log/log.h"
#include "log/log_capture.h"

namespace {

struct parsed_case {
  const char* text;
  xfer_status proto;
  const char* host;
  unsigned short port;
  const char* dir;
  const char* file;
  const char* path;
  const char* canonical;
};

class UrlTest : public ::testing::Test {
 protected:
  void SetUp() override { defaults(); }
  void TearDown() override { defaults(); }
};

TEST_F(UrlTest, ParsesIntoCanonicalParts) {
  const parsed_case cases[] = {
      {"http://Host/a/b/../c.html", URLHTTP, "Host", 80, "a", "c.html", "/a/c.html",
       "http://Host:80/a/c.html"},
      {"ftp://h//pub/x", URLFTP, "h", 21, "/pub", "x", "%2Fpub/x", "ftp://h:21/%2Fpub/x"},
      {"h:pub/x", URLFTP, "h", 21, "pub", "x", "/pub/x", "ftp://h:21/pub/x"},
      {"h:8000/x", URLHTTP, "h", 8000, "", "x", "/x", "http://h:8000/x"},
      {"h", URLHTTP, "h", 80, "", "", "/", "http://h:80/"},
      {"h/a/b", URLHTTP, "h", 80, "a", "b", "/a/b", "http://h:80/a/b"},
      {"URL: http://h/x", URLHTTP, "h", 80, "", "x", "/x", "http://h:80/x"},
      {"url:http://h/x", URLHTTP, "h", 80, "", "x", "/x", "http://h:80/x"},
      {"HTTP://h/x", URLHTTP, "h", 80, "", "x", "/x", "http://h:80/x"},
      {"http://h:65537/", URLHTTP, "h", 1, "", "", "/", "http://h:1/"},
      {"http://h//a///b", URLHTTP, "h", 80, "a", "b", "/a/b", "http://h:80/a/b"},
      {"ftp://h//a", URLFTP, "h", 21, "", "a", "/a", "ftp://h:21/a"},
      {"ftp://h/a", URLFTP, "h", 21, "", "a", "/a", "ftp://h:21/a"},
      {"ftp://h//a/b", URLFTP, "h", 21, "/a", "b", "%2Fa/b", "ftp://h:21/%2Fa/b"},
      {"ftp://h/%2Fpub/f", URLFTP, "h", 21, "/pub", "f", "%2Fpub/f", "ftp://h:21/%2Fpub/f"},
      {"ftp://h/a/../b/f", URLFTP, "h", 21, "/b", "f", "%2Fb/f", "ftp://h:21/%2Fb/f"},
      {"http://h/a/../b/f", URLHTTP, "h", 80, "b", "f", "/b/f", "http://h:80/b/f"},
      {"http://h/f;type=a", URLHTTP, "h", 80, "", "f;type=a", "/f;type=a", "http://h:80/f;type=a"},
      {"http://h/a%20b", URLHTTP, "h", 80, "", "a b", "/a%20b", "http://h:80/a%20b"},
      {"http://h/a%zzb", URLHTTP, "h", 80, "", "a%zzb", "/a%25zzb", "http://h:80/a%25zzb"},
      {"http://h/ab%00cd", URLHTTP, "h", 80, "", "ab", "/ab", "http://h:80/ab"},
      {"http://h/.", URLHTTP, "h", 80, "", "", "/", "http://h:80/"},
      {"http://h/..", URLHTTP, "h", 80, "", "", "/", "http://h:80/"},
      {"http://h/a/../../b", URLHTTP, "h", 80, "", "b", "/b", "http://h:80/b"},
      {"http://h/a/", URLHTTP, "h", 80, "a", "", "/a/", "http://h:80/a/"},
      {"http://h/a%3Ab/c:d", URLHTTP, "h", 80, "a:b", "c:d", "/a%3Ab/c%3Ad",
       "http://h:80/a%3Ab/c%3Ad"},
      {"http://h/x?q=1#frag~&", URLHTTP, "h", 80, "", "x?q=1#frag~&", "/x?q=1#frag~&",
       "http://h:80/x?q=1#frag~&"},
      {"http://h/%C3%A9", URLHTTP, "h", 80, "", "\xC3\xA9", "/\xC3\xA9", "http://h:80/\xC3\xA9"},
      // A decoded CR LF must not reach the request path as raw bytes.
      {"http://h/a%0D%0AX-Evil:%201", URLHTTP, "h", 80, "", "a\r\nX-Evil: 1",
       "/a%0D%0AX-Evil%3A%201", "http://h:80/a%0D%0AX-Evil%3A%201"},
      {"http://h/a%0A", URLHTTP, "h", 80, "", "a\n", "/a%0A", "http://h:80/a%0A"},
      {"http://h/%2E%2E/%2e%2e/x", URLHTTP, "h", 80, "", "x", "/x", "http://h:80/x"},
      {"http://h/..%2F..%2Fx", URLHTTP, "h", 80, "", "x", "/x", "http://h:80/x"},
      {"http://h/a/%2E%2E", URLHTTP, "h", 80, "", "", "/", "http://h:80/"},
      // A file name that ends like an FTP transfer type stays the file's name.
      {"ftp://h/f;type=a;type=i", URLFTP, "h", 21, "", "f;type=a", "/f;type=a",
       "ftp://h:21/f%3Btype=a"},
      {"ftp://h/f%3Btype=a", URLFTP, "h", 21, "", "f;type=a", "/f;type=a", "ftp://h:21/f%3Btype=a"},
      {"ftp://h/d;type=/;type=i", URLFTP, "h", 21, "d;type=", "", "/d;type=/",
       "ftp://h:21/d%3Btype=/"},
      // HTTPS: the HTTP client over TLS, port 443, the scheme kept in the text.
      {"https://Host/a/b", URLHTTP, "Host", 443, "a", "b", "/a/b", "https://Host:443/a/b"},
      {"HTTPS://h:8443//x", URLHTTP, "h", 8443, "", "x", "/x", "https://h:8443/x"},
      {"https://u:p@h/x", URLHTTP, "h", 443, "", "x", "/x", "https://u:p@h:443/x"},
      // IPv6 literals: stored bare, shown bracketed, in one canonical spelling.
      {"http://[::1]:8080/x", URLHTTP, "::1", 8080, "", "x", "/x", "http://[::1]:8080/x"},
      {"http://[::1]", URLHTTP, "::1", 80, "", "", "/", "http://[::1]:80/"},
      {"https://[2001:DB8:0::0001]/d/", URLHTTP, "2001:db8::1", 443, "d", "", "/d/",
       "https://[2001:db8::1]:443/d/"},
      {"ftp://u@[::ffff:127.0.0.1]:2121/f", URLFTP, "::ffff:127.0.0.1", 2121, "", "f", "/f",
       "ftp://u@[::ffff:127.0.0.1]:2121/f"},
      {"[::1]:81/x", URLHTTP, "::1", 81, "", "x", "/x", "http://[::1]:81/x"},
      // An escaped colon is no IPv6 literal: the host stays as it was written.
      {"http://a%3Ab/", URLHTTP, "a:b", 80, "", "", "/", "http://a%3Ab:80/"},
      // An escaped host that decodes to an IPv6 address takes its one canonical form, as a
      // bracketed one does, so that the canonical text parses back to itself (found by fuzzing).
      {"FF%3A%3A", URLHTTP, "ff::", 80, "", "", "/", "http://[ff::]:80/"},
      {"http://0%3A0%3A0%3A0%3A0%3A0%3A0%3A1/", URLHTTP, "::1", 80, "", "", "/",
       "http://[::1]:80/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    url_record u;
    ASSERT_EQ(parseurl(c.text, u, false), URLOK);
    EXPECT_EQ(u.proto, c.proto);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.dir, c.dir);
    EXPECT_EQ(u.file, c.file);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.url, c.canonical);
    // The canonical text is a fixed point: parsing it again gives the same text.
    url_record again;
    ASSERT_EQ(parseurl(u.url, again, true), URLOK);
    EXPECT_EQ(again.url, u.url);
  }
}

// Messages put ":port" after the host: only an IPv6 address needs brackets to be read.
TEST_F(UrlTest, ShownHostBracketsOnlyIpv6Addresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"::1", "[::1]"},
      {"2001:db8::1", "[2001:db8::1]"},
      {"127.0.0.1", "127.0.0.1"},
      {"Example.ORG", "Example.ORG"},
      {"a:b", "a:b"},  // a name with a colon (written "a%3Ab") is no address
  };
  for (const auto& [host, shown] : cases) EXPECT_EQ(shown_host(host), shown) << host;
}

// Whatever the text, a parsed URL never carries bytes that could split a request line or a
// header, and its directory never climbs: built from fragments of awkward URLs.
TEST_F(UrlTest, ParsedPartsAreSafeForRequestsAndNames) {
  const char* heads[] = {"http://", "ftp://", "", "URL: http://", "http://u:p@"};
  const char* hosts[] = {"h", "h:81", "h%2E", "%2E%2E", "h:", "h%0A"};
  const char* pieces[] = {"/",   "..",  "%2F", "%2E%2E", ".",       "a",
                          "%0D", "%0a", " ",   "%00",    ";type=a", "//"};
  const size_t n = sizeof pieces / sizeof pieces[0];
  for (const char* head : heads) {
    for (const char* host : hosts) {
      for (size_t a = 0; a < n; ++a) {
        for (size_t b = 0; b < n; ++b) {
          for (size_t c = 0; c < n; ++c) {
            std::string text =
                std::string(head) + host + "/" + pieces[a] + pieces[b] + "/" + pieces[c];
            url_record u;
            if (parseurl(text, u, false) != URLOK) continue;
            SCOPED_TRACE(text);
            for (const std::string* part : {&u.url, &u.path, &u.host}) {
              for (unsigned char ch : *part) {
                ASSERT_GT(ch, 0x20) << *part;
                ASSERT_NE(ch, 0x7f) << *part;
              }
            }
            ASSERT_TRUE(u.path.rfind("/", 0) == 0 || u.path.rfind("%2F", 0) == 0) << u.path;
            std::string dir = "/" + u.dir + "/";
            ASSERT_EQ(dir.find("/../"), std::string::npos) << u.dir;
            ASSERT_EQ(dir.find("/./"), std::string::npos) << u.dir;
            ASSERT_NE(u.file, "..");
            ASSERT_NE(u.file, ".");
            ASSERT_EQ(u.file.find('/'), std::string::npos);
          }
        }
      }
    }
  }
}

TEST_F(UrlTest, RefusesBadUrls) {
  const struct {
    const char* text;
    bool strict;
    xfer_status result;
  } cases[] = {
      {"shttp://h/x", false, URLUNSUPPORTED},
      {"https:/h", false, URLUNSUPPORTED},
      // Brackets hold an IPv6 address and nothing else.
      {"http://[::1/x", false, URLINVALIDHOST},
      {"http://[::1", false, URLINVALIDHOST},
      {"http://[127.0.0.1]/", false, URLINVALIDHOST},
      {"http://[h]/", false, URLINVALIDHOST},
      {"http://[]/", false, URLINVALIDHOST},
      {"http://[fe80::1%25eth0]/", false, URLINVALIDHOST},
      {"http://[fe80::1%eth0]/", false, URLINVALIDHOST},
      {"http://[::1]x/", false, URLINVALIDHOST},
      {"http://[::1]:/", false, URLINVALIDPORT},
      {"http://::1/", false, URLINVALIDHOST},
      {"mailto:a@b", false, URLUNSUPPORTED},
      {"http:/h", false, URLUNSUPPORTED},
      {"gopher://h/", false, URLUNSUPPORTED},
      {"h/x", true, URLUNSUPPORTED},
      {"/relative/path", true, URLUNSUPPORTED},
      {"http://:80/", false, URLINVALIDHOST},
      {"http:///x", false, URLINVALIDHOST},
      {"", false, URLINVALIDHOST},
      {"http://h:/x", false, URLINVALIDPORT},
      {"http://h:0/", false, URLINVALIDPORT},
      {"http://h:8x/", false, URLINVALIDPORT},
      {"http://h:65536/", false, URLINVALIDPORT},
      {"ftp://h:/x", false, URLINVALIDPORT},
      {"h:80x/", false, URLINVALIDPORT},
      // Decoded hosts that would split a request or leave the download tree.
      {"http://a%2Fb/x", false, URLINVALIDHOST},
      {"http://h%0D%0AX:1/", false, URLINVALIDHOST},
      {"http://h%20x/", false, URLINVALIDHOST},
      {"http://%00/", false, URLINVALIDHOST},
      // A host with "@" would come back from its canonical text as user information.
      {"http://a%40b/x", false, URLINVALIDHOST},
      {"user@h/x", false, URLINVALIDHOST},
      {"@", false, URLINVALIDHOST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    url_record u;
    EXPECT_EQ(parseurl(c.text, u, c.strict), c.result);
  }
}

TEST_F(UrlTest, StrictParsingAcceptsExplicitSchemes) {
  url_record u;
  EXPECT_EQ(parseurl("http://h/x", u, true), URLOK);
  url_record v;
  EXPECT_EQ(parseurl("URL: ftp://h/x", v, true), URLOK);
}

TEST_F(UrlTest, FtpTransferType) {
  const struct {
    const char* text;
    char type;
    const char* file;
  } cases[] = {
      {"ftp://h/f;type=a", 'a', "f"},        {"ftp://h/f;type=d", 'I', "f"},
      {"ftp://h/f;type=D", 'I', "f"},        {"ftp://h/f", 'I', "f"},
      {"ftp://h/f;TYPE=a", 'I', "f;TYPE=a"}, {"ftp://h/f;type=", 'I', "f;type="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    url_record u;
    ASSERT_EQ(parseurl(c.text, u, false), URLOK);
    EXPECT_EQ(u.ftp_type, c.type);
    EXPECT_EQ(u.file, c.file);
  }
  url_record h;
  ASSERT_EQ(parseurl("http://h/f", h, false), URLOK);
  EXPECT_EQ(h.ftp_type, 0);
}

TEST_F(UrlTest, UserInformation) {
  const struct {
    const char* text;
    std::optional<std::string> user;
    std::optional<std::string> passwd;
    const char* host;
    const char* canonical;
  } cases[] = {
      {"http://u@h/", "u", std::nullopt, "h", "http://u@h:80/"},
      {"http://u:p@h/", "u", "p", "h", "http://u:p@h:80/"},
      {"http://u:p:q@h/", "u", "p:q", "h", "http://u:p%3Aq@h:80/"},
      {"http://@h/", "", std::nullopt, "h", "http://@h:80/"},
      {"http://u:@h/", "u", "", "h", "http://u:@h:80/"},
      {"http://h/a@b", std::nullopt, std::nullopt, "h", "http://h:80/a@b"},
      {"ftp://me%40x:s%20t@h/f", "me@x", "s t", "h", "ftp://me%40x:s%20t@h:21/f"},
      {"http://a%2Fb:c%40d@h/", "a/b", "c@d", "h", "http://a%2Fb:c%40d@h:80/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    url_record u;
    ASSERT_EQ(parseurl(c.text, u, false), URLOK);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.passwd, c.passwd);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.url, c.canonical);
    url_record again;
    ASSERT_EQ(parseurl(u.url, again, true), URLOK);
    EXPECT_EQ(again.url, u.url);
    EXPECT_EQ(again.host, c.host);
  }
}

TEST_F(UrlTest, MasksPasswords) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"http://user:secret@h/x", "http://user:xxxxxx@h:80/x"},
      {"http://user:@h/x", "http://user:@h:80/x"},
      {"http://user@h/x", "http://user@h:80/x"},
      {"ftp://u:a%20b@h/", "ftp://u:xxxxx@h:21/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    url_record u;
    ASSERT_EQ(parseurl(c.text, u, false), URLOK);
    EXPECT_EQ(str_url(u, true), c.masked);
  }
  url_record none;
  EXPECT_EQ(str_url(none, false), std::nullopt);
}

TEST_F(UrlTest, MasksPasswordsInRawText) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"http://u:pw@h/x", "http://u:xx@h/x"},
      {"URL: ftp://u:pw@h/x", "URL: ftp://u:xx@h/x"},
      {"u:pw@h/x", "u:xx@h/x"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      {"http://u@h/", "http://u@h/"},
      {"http:", "http:"},
      {"https://u:pw@h/x", "https://u:xx@h/x"},    // a scheme written without its "//"
      {"gopher://u:pw@h/x", "gopher://u:xx@h/x"},  // in the table
      {"sftp://u:pw@h/x", "sftp://u:xx@h/x"},      // not in it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_url_text(c.text), c.masked);
  }
}

TEST_F(UrlTest, DebugTraceNeverShowsThePassword) {
  opt.debug = 1;
  LogCapture log;
  url_record u;
  ASSERT_EQ(parseurl("http://u:hunter2@Host/a/b/../c.html", u, false), URLOK);
  std::string text = log.text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text,
            "parseurl (\"http://u:xxxxxxx@Host/a/b/../c.html\") -> host Host -> "
            "opath a/b/../c.html -> dir a/b/.. -> file c.html -> ndir a\n");
}

TEST_F(UrlTest, RawNulEndsTheText) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    const char* canonical;
  } cases[] = {
      {"http://h/ab\0cd"s, "http://h:80/ab"},
      {"ftp://h//pub/x/%2E%2E/y;typ\0\0e=i"s, "ftp://h:21/%2Fpub/y;typ"},
      {"http://h/d/\0/e"s, "http://h:80/d/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.canonical);
    url_record u;
    ASSERT_EQ(parseurl(c.text, u, false), URLOK);
    EXPECT_EQ(u.url, c.canonical);
    url_record again;
    ASSERT_EQ(parseurl(u.url, again, true), URLOK);
    EXPECT_EQ(again.url, u.url);
  }
}

TEST_F(UrlTest, Equality) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"http://h/a", "http://h:80/a", true},     {"http://H/a", "http://h/a", false},
      {"http://h/a/../b", "h/b", true},          {"http://h/a%20b", "http://h/a b", true},
      {"http://h/a", "http://h/a/", false},      {"ftp://h/a", "http://h/a", false},
      {"http://h:8x/a", "http://h:8x/a", false}, {"https://h/a", "http://h/a", false},
      {"https://h/a", "https://h:443/a", true},  {"http://[::1]/", "http://[0:0::1]:80/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(url_equal(c.a, c.b), c.equal);
  }
}

TEST_F(UrlTest, ProtocolClassification) {
  const struct {
    const char* text;
    xfer_status proto;
  } cases[] = {
      {"http://h/", URLHTTP},
      {"FTP://h/", URLFTP},
      {"URL:ftp://h/", URLFTP},
      {"h:/pub", URLFTP},
      {"h:", URLFTP},
      {"h:8080/x", URLHTTP},
      {"h/x", URLHTTP},
      {"h", URLHTTP},
      {"h:8x/", URLINVALIDPORT},
      {"mailto:a@b", URLINVALIDPORT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(urlproto(c.text), c.proto);
  }
}

TEST_F(UrlTest, PrefixHelpers) {
  EXPECT_EQ(skip_url("URL:  http://h"), 6u);
  EXPECT_EQ(skip_url("uRl:x"), 4u);
  EXPECT_EQ(skip_url("URL http://h"), 0u);
  EXPECT_EQ(skip_url("URLx:"), 0u);
  EXPECT_EQ(skip_proto("http://h"), 7u);
  EXPECT_EQ(skip_proto("FTP://h"), 6u);
  EXPECT_EQ(skip_proto("mailto:x"), 7u);
  EXPECT_EQ(skip_proto("https://h"), 8u);
  EXPECT_EQ(skip_proto("h/x"), 0u);
  EXPECT_TRUE(has_proto("URL: news:x"));
  EXPECT_TRUE(has_proto("WHOIS++:x"));
  EXPECT_FALSE(has_proto("h:80/"));
  EXPECT_EQ(skip_uname("u:p@h/x"), 4u);
  EXPECT_EQ(skip_uname("h/a@b"), 0u);
  EXPECT_EQ(skip_uname("h"), 0u);
}

TEST_F(UrlTest, ParseDir) {
  const struct {
    const char* path;
    const char* dir;
    const char* file;
  } cases[] = {
      {"a/b/c", "a/b", "c"}, {"a/..", "a/..", ""}, {"a/.", "a/.", ""}, {"/x", "/", "x"},
      {"/.", "/.", ""},      {"/..", "/..", ""},   {".", ".", ""},     {"..", "..", ""},
      {"x", "", "x"},        {"", "", ""},         {"/", "/", ""},     {"a/", "a", ""},
      {"//x", "/", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string dir = "junk", file = "junk";
    parse_dir(c.path, dir, file);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(file, c.file);
  }
}

TEST_F(UrlTest, DecodingAndEncoding) {
  const struct {
    const char* in;
    const char* out;
  } decoded[] = {
      {"a%20b", "a b"}, {"%41%6a", "Aj"}, {"%", "%"},     {"%4", "%4"},
      {"%4g", "%4g"},   {"100%", "100%"}, {"%%41", "%A"}, {"x%00y", "x"},
  };
  for (const auto& c : decoded) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    decode_string(s);
    EXPECT_EQ(s, c.out);
  }
  EXPECT_EQ(encode_string(" <>\"%{}|\\^[]`:\x1b"), "%20%3C%3E%22%25%7B%7D%7C%5C%5E%5B%5D%60%3A%1B");
  EXPECT_EQ(encode_string("#?~&/\x80\xff"), "#?~&/\x80\xff");
  EXPECT_EQ(encode_string("a\r\n\t\x7f"), "a%0D%0A%09%7F");
  EXPECT_FALSE(contains_unsafe("plain/name-1.html?q=#x"));
  EXPECT_TRUE(contains_unsafe("a b"));
  EXPECT_TRUE(contains_unsafe("line\n"));
}

// A file whose name holds "#" is linked as "%23": with local links it is asked for by that
// name, and its canonical text parses again to the same file; by design the "#" goes as it is.
TEST_F(UrlTest, LocalLinksKeepAnEscapedHashEscaped) {
  url_record u;
  ASSERT_EQ(parseurl("http://h/d%23e/a%23b.html", u, false), URLOK);
  EXPECT_EQ(u.path, "/d#e/a#b.html");
  opt.locallinks = 1;
  url_record v;
  ASSERT_EQ(parseurl("http://h/d%23e/a%23b.html", v, false), URLOK);
  url_record again;
  ASSERT_EQ(parseurl(v.url, again, false), URLOK);
  opt.locallinks = 0;
  EXPECT_EQ(v.path, "/d%23e/a%23b.html");
  EXPECT_EQ(v.url, "http://h:80/d%23e/a%23b.html");
  EXPECT_EQ(v.file, "a#b.html");
  EXPECT_EQ(again.url, v.url);
  EXPECT_EQ(again.file, v.file);
}

TEST_F(UrlTest, DriveLetterPrefixKeepsItsColon) {
  EXPECT_EQ(encode_string("C:/dl/a b"), "C%3A/dl/a%20b");
  opt.dirprefix = "C:/dl";
  EXPECT_EQ(encode_string("C:/dl/a b"), "C:/dl/a%20b");
  EXPECT_FALSE(contains_unsafe("C:/dl/x"));
  EXPECT_TRUE(contains_unsafe("C:/dl/x:y"));
  // Only the colon is spared: a control byte before it is still encoded.
  EXPECT_TRUE(contains_unsafe("\n:x"));
  EXPECT_EQ(encode_string("\n:x"), "%0A:x");
  url_record p;
  ASSERT_EQ(parseurl("http://u:%0D%3Ax@h/", p, false), URLOK);
  EXPECT_EQ(p.url, "http://u:%0D:x@h:80/");
  EXPECT_EQ(encode_string("ab:c"), "ab%3Ac");
  // The request path is encoded as one text: its colon is not in a drive position, while the
  // canonical text encodes the directory on its own.
  url_record u;
  ASSERT_EQ(parseurl("http://h/a:b/c", u, false), URLOK);
  EXPECT_EQ(u.path, "/a%3Ab/c");
  EXPECT_EQ(u.url, "http://h:80/a:b/c");
  url_record f;
  ASSERT_EQ(parseurl("ftp://h/%2Fa:b/c d", f, false), URLOK);
  EXPECT_EQ(f.path, "%2Fa%3Ab/c%20d");
}

TEST_F(UrlTest, ProcessFtpType) {
  std::string p = "x;type=i";
  EXPECT_EQ(process_ftp_type(p), 'i');
  EXPECT_EQ(p, "x");
  p = ";type=a";
  EXPECT_EQ(process_ftp_type(p), 'a');
  EXPECT_EQ(p, "");
  p = "type=a";
  EXPECT_EQ(process_ftp_type(p), 0);
  EXPECT_EQ(p, "type=a");
}

TEST_F(UrlTest, ParseUname) {
  std::optional<std::string> user, passwd;
  EXPECT_EQ(parse_uname("h/x", user, passwd), URLUNSUPPORTED);
  EXPECT_FALSE(user);
  EXPECT_EQ(parse_uname("URL: ftp://a:b@h/", user, passwd), URLOK);
  EXPECT_EQ(user, "a");
  EXPECT_EQ(passwd, "b");
  EXPECT_EQ(parse_uname("http:", user, passwd), URLOK);
  EXPECT_FALSE(user);
}

}  // namespace
