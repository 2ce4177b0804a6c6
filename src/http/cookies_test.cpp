/*
 * Tests drive the cookie jar through its public calls at a fixed time and compare the text that
 * comes out. Most store Set-Cookie values as if received from one request, then ask for the Cookie
 * line of another, so parsing, matching and ordering are checked together. Others call the parser
 * and the matching functions directly, or pass cookies through the Netscape text and real files.
 * Messages are read back through a log capture that must exist before the jar calls it watches.
 * Each test builds its own jars, but the debug option is global, so a test that raises it sets it
 * back to 0.
 */
#include "http/cookies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/options.h"
#include "log/log_capture.h"

namespace {

// The dates in the tables are relative to this moment: 1800057600, the expected expiry for 16 Jan
// 2027 00:00:00 GMT, is 57600 seconds or 16 hours later. Changing it means recomputing the literal
// expiry numbers below.
constexpr std::time_t kNow = 1800000000;  // 2027-01-15

// Gives the request in short form: "s:h.example/x" becomes secure, host "h.example", path "/x". A
// query stays in the path, so the jar itself has to ignore it, and the case of the host is kept
// for the same reason.
cookie_origin at(const char* url_like) {
  // "s:" for a request over TLS, then host and path: "s:h.example/x".
  std::string s = url_like;
  cookie_origin o;
  if (s.rfind("s:", 0) == 0) {
    o.secure = true;
    // The mark has to go before the search for "/", or the host would begin with "s:".
    s.erase(0, 2);
  }
  size_t slash = s.find('/');
  o.host = s.substr(0, slash);
  // Without a slash, the host is the whole string, since substr with npos runs to the end, and the
  // path becomes "/".
  o.path = slash == std::string::npos ? "/" : s.substr(slash);
  return o;
}

// One cookie set by a response to `from`, then the Cookie line of a request to `to`: what a
// server sees of the cookie rules. An empty `sent` means the request carries no cookie.
TEST(Cookies, SetFromOneRequestSentWithAnother) {
  // 4095 bytes: with the name "a" the cookie is exactly 4096 bytes and kept, with "ab" it is 4097
  // and refused.
  const std::string big(4096 - 1, 'v');
  // A Path that does not begin with "/" gives way to the default path: "Path=docs" set from /d/p
  // counts as "/d", so the cookie goes to /d/q but not to /docs.
  const struct {
    // A std::string and not a char pointer, because one case holds a zero byte, which would end a
    // C string at "a=1" and turn the bad value into a good one.
    std::string set_cookie;
    const char* from;
    const char* to;
    // nullptr stands for the one expected line too long to write in the table, "a=" and the 4095
    // bytes.
    const char* sent;
  } cases[] = {
      // Host-only, and the default path: the directory of the page that set it.
      {"a=1", "h.example.com/dir/page", "h.example.com/dir/other", "a=1"},
      {"a=1", "h.example.com/dir/page", "H.Example.COM/dir/", "a=1"},
      {"a=1", "h.example.com/dir/page", "h.example.com/", ""},
      {"a=1", "h.example.com/dir/page", "h.example.com/directory", ""},
      {"a=1", "h.example.com/dir/page", "sub.h.example.com/dir/x", ""},
      {"a=1", "h.example.com/dir/page?q=/x/y", "h.example.com/dir/z", "a=1"},
      {"a=1", "h.example.com/page", "h.example.com/other/deep", "a=1"},
      // Domain cookies reach the domain and every host under it.
      {"a=1; Domain=example.com", "h.example.com/", "www.example.com/", "a=1"},
      {"a=1; Domain=.EXAMPLE.com", "h.example.com/", "example.com/", "a=1"},
      {"a=1; Domain=example.com", "h.example.com/", "notexample.com/", ""},
      {"a=1; Domain=example.com", "h.example.com/", "example.com.evil/", ""},
      // Not for another domain, nor for a public suffix (unless it is the host itself).
      {"a=1; Domain=other.example", "a.example/", "other.example/", ""},
      {"a=1; Domain=other.example", "a.example/", "a.example/", ""},
      {"a=1; Domain=sub.h.example.com", "h.example.com/", "sub.h.example.com/", ""},
      {"a=1; Domain=com", "h.example.com/", "other.com/", ""},
      {"a=1; Domain=com", "h.example.com/", "h.example.com/", ""},
      {"a=1; Domain=co.uk", "shop.co.uk/", "bank.co.uk/", ""},
      {"a=1; Domain=github.io", "me.github.io/", "you.github.io/", ""},
      {"a=1; Domain=co.uk", "co.uk/", "co.uk/", "a=1"},
      {"a=1; Domain=co.uk", "co.uk/", "x.co.uk/", ""},
      // An address matches itself only.
      {"a=1; Domain=127.0.0.1", "127.0.0.1/", "127.0.0.1/", "a=1"},
      {"a=1; Domain=0.0.1", "127.0.0.1/", "127.0.0.1/", ""},
      // Path: a prefix ending at a "/".
      {"a=1; Path=/docs", "h.example/", "h.example/docs", "a=1"},
      {"a=1; Path=/docs", "h.example/", "h.example/docs/x", "a=1"},
      {"a=1; Path=/docs", "h.example/", "h.example/docsx", ""},
      {"a=1; Path=/docs", "h.example/", "h.example/", ""},
      {"a=1; Path=/docs/", "h.example/", "h.example/docs/x", "a=1"},
      {"a=1; Path=docs", "h.example/d/p", "h.example/d/q", "a=1"},
      {"a=1; Path=docs", "h.example/d/p", "h.example/docs", ""},
      // Secure: over TLS only, and only set over TLS.
      {"a=1; Secure", "s:h.example/", "s:h.example/", "a=1"},
      {"a=1; Secure", "s:h.example/", "h.example/", ""},
      {"a=1; Secure", "h.example/", "s:h.example/", ""},
      {"a=1", "h.example/", "s:h.example/", "a=1"},
      {"a=1; HttpOnly", "h.example/", "h.example/", "a=1"},
      // Expiry: a date past deletes, Max-Age wins over Expires.
      {"a=1; Max-Age=0", "h.example/", "h.example/", ""},
      {"a=1; Max-Age=-5", "h.example/", "h.example/", ""},
      {"a=1; Max-Age=60", "h.example/", "h.example/", "a=1"},
      {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "h.example/", "h.example/", ""},
      {"a=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT", "h.example/", "h.example/", ""},
      {"a=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT", "h.example/", "h.example/", "a=1"},
      {"a=1; Max-Age=600; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "h.example/", "h.example/",
       "a=1"},
      {"a=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT; Max-Age=0", "h.example/", "h.example/", ""},
      {"a=1; Expires=not a date", "h.example/", "h.example/", "a=1"},
      // Attribute names in any case, blanks around the parts, and the value as it stands.
      {" a = \"q v\" ;path=/;DOMAIN=h.example ; max-age=9", "h.example/x/", "x.h.example/",
       "a=\"q v\""},
      {"a=", "h.example/", "h.example/", "a="},
      {"a=b=c", "h.example/", "h.example/", "a=b=c"},
      // Malformed or dangerous: ignored whole.
      {"noequals", "h.example/", "h.example/", ""},
      {"=v", "h.example/", "h.example/", ""},
      {" =v; Path=/", "h.example/", "h.example/", ""},
      {"a=1\r\nX-Injected: y", "h.example/", "h.example/", ""},
      {"a=1\nX: y", "h.example/", "h.example/", ""},
      {std::string("a=1\0b", 5), "h.example/", "h.example/", ""},
      {"a\x01=1", "h.example/", "h.example/", ""},
      {"a=\x7f", "h.example/", "h.example/", ""},
      {"a=x\ty", "h.example/", "h.example/", ""},
      // Size: name and value up to 4096 bytes.
      {"a=" + big, "h.example/", "h.example/", nullptr},
      {"ab=" + big, "h.example/", "h.example/", ""},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes so that a failure in the size cases does not print 4 KB.
    SCOPED_TRACE(c.set_cookie.substr(0, 80) + " from " + c.from + " to " + c.to);
    // A new jar for each row, so that a cookie from one row cannot answer for another.
    cookie_jar jar;
    jar.store(c.set_cookie, at(c.from), kNow);
    std::string want = c.sent ? c.sent : "a=" + big;
    // An empty line looks the same whether the cookie was refused, deleted or merely not matched;
    // the reasons are checked in RefusalsAreDebugMessages. Asking one second later leaves
    // Max-Age=60 alive.
    EXPECT_EQ(jar.cookie_header(at(c.to), kNow + 1), want);
  }
}

// Calls the parser directly, since a Cookie line shows only whether a cookie is alive and not
// until when.
TEST(Cookies, ExpiryTimes) {
  const struct {
    const char* set_cookie;
    // 0 means a session cookie, so the 1970 date, which is second 0 itself, must come out as 1 or
    // it would turn from expired into a session cookie. An attribute that cannot be read ("1x")
    // leaves 0, and a later bad Expires does not undo an earlier good one. A twenty-digit Max-Age,
    // too large for 64 bits, ends at the 400-day cap instead of wrapping round.
    std::time_t expiry;
  } cases[] = {
      {"a=1", 0},
      {"a=1; Max-Age=10", kNow + 10},
      {"a=1; Max-Age=99999999999999999999", kNow + kCookieMaxAge},
      {"a=1; Max-Age=1x", 0},
      {"a=1; Expires=Sat, 16 Jan 2027 00:00:00 GMT", 1800057600},
      {"a=1; Expires=Saturday, 16-Jan-27 00:00:00 GMT", 1800057600},
      {"a=1; Expires=Sat, 16-Jan-2027 00:00:00 GMT", 1800057600},
      {"a=1; Expires=Sat Jan 16 00:00:00 2027", 1800057600},
      {"a=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT", kNow + kCookieMaxAge},
      {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", 1},
      {"a=1; Expires=Sat, 16 Jan 2027 00:00:00 GMT; Expires=junk", 1800057600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set_cookie);
    std::string why;
    auto k = parse_set_cookie(c.set_cookie, at("h.example/"), kNow, &why);
    // Has to be an ASSERT: it leaves the test on a refusal, before the empty optional is read on
    // the next line.
    ASSERT_TRUE(k) << why;
    EXPECT_EQ(k->expiry, c.expiry);
  }
}

// RFC 6265 5.4: longer paths first, then the older cookies; a replaced cookie keeps its age,
// and one that expires is deleted.
TEST(Cookies, OrderReplacementAndDeletion) {
  cookie_jar jar;
  // The path /x/y/z lies under every Path used below, so all the cookies match and only their
  // order is in question.
  cookie_origin from = at("h.example/x/y/z");
  jar.store("a=1; Path=/", from, kNow);
  jar.store("b=2; Path=/x/y", from, kNow);
  jar.store("c=3; Path=/x", from, kNow);
  jar.store("d=4; Path=/", from, kNow);
  // Path lengths 4, 2, 1, 1: b, then c, then a before d because a arrived first.
  EXPECT_EQ(jar.cookie_header(from, kNow), "b=2; c=3; a=1; d=4");
  // Same name, domain and path, so the value changes in place; if the cookie took a new age, a
  // would move behind d.
  jar.store("a=9; Path=/", from, kNow);
  EXPECT_EQ(jar.cookie_header(from, kNow), "b=2; c=3; a=9; d=4");
  jar.store("a=1; Path=/x/y/z", from, kNow);  // another path: another cookie
  EXPECT_EQ(jar.cookie_header(from, kNow), "a=1; b=2; c=3; a=9; d=4");
  jar.store("c=; Path=/x; Max-Age=0", from, kNow);
  // Replaces b with a copy that ends at kNow + 5. It is still sent at kNow and gone at exactly
  // kNow + 5, since an expiry equal to the current time counts as past.
  jar.store("b=2; Path=/x/y; Max-Age=5", from, kNow);
  EXPECT_EQ(jar.cookie_header(from, kNow), "a=1; b=2; a=9; d=4");
  EXPECT_EQ(jar.cookie_header(from, kNow + 5), "a=1; a=9; d=4");
  // Five cookies were made and c was deleted, which leaves 4. The expired b is among them: asking
  // for a Cookie line passes over expired cookies but does not remove them from the count.
  EXPECT_EQ(jar.size(), 4u);
}

// A server that sets more than a browser keeps loses its oldest cookies, and the debug log says
// which.
TEST(Cookies, LimitsPerDomainAndInAll) {
  opt.debug = 1;
  LogCapture log;
  cookie_jar jar;
  // The <= is meant: c0 to c50 are 51 cookies, one over the limit, so exactly the oldest must go.
  for (int i = 0; i <= static_cast<int>(kCookiesPerDomain); ++i)
    jar.store("c" + std::to_string(i) + "=v", at("h.example/"), kNow);
  EXPECT_EQ(jar.size(), kCookiesPerDomain);
  std::string line = jar.cookie_header(at("h.example/"), kNow);
  // "c0=v" cannot be found inside "c10=v" or "c20=v", so the search is exact without a separator.
  EXPECT_EQ(line.find("c0=v"), std::string::npos);
  EXPECT_NE(line.find("c50=v"), std::string::npos);
  EXPECT_NE(
      log.text().find("Cookie `c0' for h.example dropped: more than 50 cookies for its domain"),
      std::string::npos);

  // Empties the jar so that the total below counts only the new cookies.
  jar.clear();
  // 3001 hosts with one cookie each: the limit for one domain is never reached, and only the limit
  // for the whole jar can drop h0's cookie.
  for (int i = 0; i <= static_cast<int>(kCookiesInJar); ++i)
    jar.store("c=v", at(("h" + std::to_string(i) + ".example/").c_str()), kNow);
  EXPECT_EQ(jar.size(), kCookiesInJar);
  EXPECT_EQ(jar.cookie_header(at("h0.example/"), kNow), "");
  EXPECT_EQ(jar.cookie_header(at("h3000.example/"), kNow), "c=v");
  EXPECT_NE(log.text().find("Cookie `c' for h0.example dropped: more than 3000 cookies in all"),
            std::string::npos);
  // A failed EXPECT does not leave the function, so this reset still runs; an ASSERT above it
  // could leave the option set for later tests.
  opt.debug = 0;
}

// What was refused is said at the debug level, without the cookie's value.
TEST(Cookies, RefusalsAreDebugMessages) {
  opt.debug = 1;
  LogCapture log;
  cookie_jar jar;
  jar.store("sid=s3cr3t; Domain=other.example", at("a.example/"), kNow);
  // The host does lie under co.uk, so the domain matches and the refusal must come from the suffix
  // rule, unlike the foreign domain before it.
  jar.store("sid=s3cr3t; Domain=co.uk", at("a.co.uk/"), kNow);
  jar.store("sid", at("a.example/"), kNow);
  std::string text = log.text();
  EXPECT_NE(text.find("Cookie from a.example refused: the domain `other.example' is not the "
                      "host's.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Cookie from a.co.uk refused: the domain `co.uk' is a public suffix.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Cookie from a.example refused: it has no `='.\n"), std::string::npos);
  // Both refused cookies with a value carry this one, so no message may quote the Set-Cookie text.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  opt.debug = 0;
}

TEST(Cookies, DomainPathAndDefaultPathRules) {
  EXPECT_TRUE(domain_match("a.b.example", "b.example"));
  EXPECT_TRUE(domain_match("B.Example", "b.example"));
  // The ending is the same, but no dot stands before it.
  EXPECT_FALSE(domain_match("ab.example", "b.example"));
  EXPECT_FALSE(domain_match("b.example", "a.b.example"));
  // By its text alone the address ends with ".2.3.4"; it fails because an address has no parent
  // domains.
  EXPECT_FALSE(domain_match("1.2.3.4", "2.3.4"));
  EXPECT_FALSE(domain_match("x", ""));

  EXPECT_TRUE(path_match("/", "/"));
  EXPECT_TRUE(path_match("/a/b", "/a"));
  EXPECT_TRUE(path_match("/a/b", "/a/"));
  EXPECT_FALSE(path_match("/ab", "/a"));
  EXPECT_FALSE(path_match("/a", "/a/"));

  // A path with no slash beyond the first gives "/", not an empty string, and so does one that
  // does not begin with "/".
  const std::pair<const char*, const char*> paths[] = {
      {"", "/"},     {"x", "/"},     {"/", "/"},         {"/a", "/"},
      {"/a/", "/a"}, {"/a/b", "/a"}, {"/a/b/c", "/a/b"},
  };
  for (const auto& [in, out] : paths) EXPECT_EQ(default_path(in), out) << in;

  EXPECT_TRUE(public_suffix_p("com"));
  EXPECT_TRUE(public_suffix_p("co.uk"));
  EXPECT_FALSE(public_suffix_p("example.com"));
}

// The Netscape format as curl writes it: a "." before a domain cookie's domain, "#HttpOnly_"
// before an HttpOnly cookie's line; session cookies only when asked for.
TEST(Cookies, NetscapeTextAndBack) {
  cookie_jar jar;
  jar.store("sess=1", at("h.example/d/p"), kNow);
  jar.store("dom=2; Domain=h.example; Path=/; Max-Age=100", at("h.example/"), kNow);
  // Set from a TLS origin because a Secure cookie from a plain one would be refused.
  jar.store("sec=3; Secure; HttpOnly; Expires=Sat, 16 Jan 2027 00:00:00 GMT", at("s:w.h.example/"),
            kNow);
  // The session cookie is left out, and the first expiry is kNow + 100 from Max-Age. The text is
  // expected without the "# Netscape" line, which the saved file does begin with.
  EXPECT_EQ(jar.netscape_text(false, kNow),
            ".h.example\tTRUE\t/\tFALSE\t1800000100\tdom\t2\n"
            "#HttpOnly_w.h.example\tFALSE\t/\tTRUE\t1800057600\tsec\t3\n");
  std::string all = jar.netscape_text(true, kNow);
  EXPECT_EQ(all,
            "h.example\tFALSE\t/d\tFALSE\t0\tsess\t1\n"
            ".h.example\tTRUE\t/\tFALSE\t1800000100\tdom\t2\n"
            "#HttpOnly_w.h.example\tFALSE\t/\tTRUE\t1800057600\tsec\t3\n");

  cookie_jar back;
  back.add_netscape_text(all, "f", kNow);
  // An equal text after the round trip shows that the host-only, Secure and HttpOnly marks, the
  // expiry and the order all survive.
  EXPECT_EQ(back.netscape_text(true, kNow), all);
  // sess belongs to h.example alone, so the host below it gets only the domain cookie and its own.
  EXPECT_EQ(back.cookie_header(at("s:w.h.example/d/x"), kNow), "dom=2; sec=3");
  EXPECT_EQ(back.cookie_header(at("h.example/d/x"), kNow), "sess=1; dom=2");
}

// A file with junk: each bad line named with its number, the rest loaded; expired cookies are
// left out, session ones kept.
TEST(Cookies, LoadingReportsJunkLines) {
  LogCapture log;
  cookie_jar jar;
  jar.add_netscape_text(
      "# Netscape HTTP Cookie File\r\n"
      "\n"
      "h.example\tFALSE\t/\tFALSE\t0\tsess\tS\r\n"   // 3: session
      "this is not a cookie line\n"                  // 4
      "h.example\tFALSE\t/\tFALSE\t1\told\tO\n"      // 5: expired
      "h.example\tMAYBE\t/\tFALSE\t0\tx\ty\n"        // 6: bad flag
      "h.example\tFALSE\t/\tFALSE\tsoon\tx\ty\n"     // 7: bad expiry
      "h.example\tFALSE\t/\tFALSE\t0\t\ty\n"         // 8: no name
      "h.example\tFALSE\tnoslash\tFALSE\t0\tx\ty\n"  // 9: bad path
      "h.example\tFALSE\t/\tFALSE\t0\tx\n"           // 10: six fields
      "#HttpOnly_.h.example\tTRUE\t/\tFALSE\t1900000000\tho\tH\n"
      "h.example\tFALSE\t/\tFALSE\t0\tx\ty\x01z\n"  // 12: control byte
      "h.example\tFALSE\t/\tFALSE\t0\tempty\t\n",
      "jar.txt", kNow);
  std::string text = log.text();
  for (int n : {4, 6, 7, 8, 9, 10, 12})
    EXPECT_NE(text.find("jar.txt:" + std::to_string(n) + ": not a cookie line, ignored.\n"),
              std::string::npos)
        << n << "\n"
        << text;
  for (int n : {1, 2, 3, 5, 11, 13})
    EXPECT_EQ(text.find("jar.txt:" + std::to_string(n) + ":"), std::string::npos) << n;
  EXPECT_EQ(jar.cookie_header(at("h.example/"), kNow), "sess=S; ho=H; empty=");
}

TEST(Cookies, ManyJunkLinesAreSummed) {
  LogCapture log;
  cookie_jar jar;
  std::string json = "{\n";
  // With the opening brace this makes 31 junk lines: the first 10 are named one by one, the other
  // 21 only counted.
  for (int i = 0; i < 30; ++i) json += "  \"cookie\": \"x\",\n";
  jar.add_netscape_text(json, "c.json", kNow);
  std::string text = log.text();
  EXPECT_NE(text.find("c.json:10: not a cookie line"), std::string::npos);
  EXPECT_EQ(text.find("c.json:12: not a cookie line"), std::string::npos);
  EXPECT_NE(text.find("c.json: 21 more lines that are not cookie lines ignored.\n"),
            std::string::npos)
      << text;
}

class CookieFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the real name in place of the X's.
    char tmpl[] = "/tmp/zubo-cookies-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // Gives an empty string for a file that cannot be opened, so comparing the result with expected
  // text also fails when the file is missing.
  std::string read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

// Saved with mode 0600, replacing a link at the name rather than writing through it; loaded
// back whole.
TEST_F(CookieFiles, SaveIsPrivateAndNeverThroughALink) {
  cookie_jar jar;
  jar.store("a=1; Max-Age=100", at("h.example/"), kNow);
  jar.store("s=2", at("h.example/"), kNow);
  std::string target = dir_ + "/target";
  std::string name = dir_ + "/cookies.txt";
  { std::ofstream(target) << "keep"; }
  // The link stands where the jar will save, so a plain open and write would overwrite the target.
  ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
  ASSERT_TRUE(jar.save(name, false, kNow));
  EXPECT_EQ(read(target), "keep");
  struct stat st;
  // lstat looks at the name itself; stat would follow a link and report a regular file even if the
  // link were still there.
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read(name);
  EXPECT_EQ(text.rfind("# Netscape HTTP Cookie File\n", 0), 0u);
  EXPECT_NE(text.find("h.example\tFALSE\t/\tFALSE\t1800000100\ta\t1\n"), std::string::npos);
  // The session cookie must be absent, as keep_session was false.
  EXPECT_EQ(text.find("\ts\t2"), std::string::npos);

  cookie_jar back;
  ASSERT_TRUE(back.load(name, kNow));
  EXPECT_EQ(back.cookie_header(at("h.example/"), kNow), "a=1");
}

TEST_F(CookieFiles, UnreadableOrUnwritableFilesAreReported) {
  LogCapture log;
  cookie_jar jar;
  EXPECT_FALSE(jar.load(dir_ + "/missing.txt", kNow));
  // Reading a directory must fail like a missing file. Only the start of its message is checked,
  // up to the bracket, leaving the system's reason open.
  EXPECT_FALSE(jar.load(dir_, kNow));  // a directory
  EXPECT_FALSE(jar.save(dir_ + "/no/such/dir/c.txt", true, kNow));
  std::string text = log.text();
  EXPECT_NE(text.find("Cannot read cookies from `" + dir_ +
                      "/missing.txt' (No such file or "
                      "directory).\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Cannot read cookies from `" + dir_ + "' ("), std::string::npos) << text;
  EXPECT_NE(text.find("Cannot write cookies to `" + dir_ +
                      "/no/such/dir/c.txt' (No such file "
                      "or directory).\n"),
            std::string::npos)
      << text;
}

}  // namespace
