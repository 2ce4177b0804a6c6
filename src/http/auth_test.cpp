#include "http/auth.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, PaddingAndHighBytes) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {std::string("\xff\xfe\x80", 3), "//6A"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

TEST(BasicAuth, LineForOriginAndProxy) {
  EXPECT_EQ(basic_authentication_encode("Aladdin", "open sesame", "Authorization"),
            "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  // An empty password still carries the colon.
  EXPECT_EQ(basic_authentication_encode("u", "", "Proxy-Authorization"),
            "Proxy-Authorization: Basic dTo=\r\n");
}

TEST(KnownScheme, WordMatchedWithoutCase) {
  struct {
    const char* challenge;
    int known;
  } cases[] = {
      {"Basic realm=\"x\"", 1}, {"basic", 1}, {"DIGEST realm=\"x\"", 1}, {"Digest\trealm", 1},
      {"Basically", 0},         {"NTLM", 0},  {"Digestive x", 0},        {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(known_authentication_scheme_p(c.challenge), c.known) << c.challenge;
}

TEST(ExtractHeaderAttr, ResultsAndConsumedLength) {
  struct {
    const char* text;
    int result;
    const char* value;
  } cases[] = {
      {"realm=\"abc\", x", 11, "abc"}, {"realm = \"a b\"", 13, "a b"},
      {"nonce=\"1\"", 0, nullptr},   // another attribute
      {"Realm=\"x\"", 0, nullptr},   // name case matters
      {"realm=abc", -1, nullptr},    // not quoted
      {"realm=\"abc", -1, nullptr},  // no closing quote
      {"realm", -1, nullptr},          {"realm=", -1, nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> slot;
    EXPECT_EQ(extract_header_attr(c.text, "realm", slot), c.result) << c.text;
    if (c.value)
      EXPECT_EQ(slot, c.value) << c.text;
    else
      EXPECT_FALSE(slot) << c.text;
  }
}

TEST(DigestAuth, KnownAnswerWithOpaque) {
  auto line = create_authorization_line(
      "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "algorithm=MD5, domain=\"/a /b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
      "Mufasa", "CircleOfLife", "GET", "/dir/index.html");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
            "response=\"1949323746fe6a43ef61f9606e7febea\", "
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n");
}

TEST(DigestAuth, EmptyPasswordAndLastValueWins) {
  auto line = digest_authentication_encode("Digest realm=\"old\", nonce=\"n\", realm=\"r\"", "u",
                                           "", "HEAD", "/p");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/p\", "
            "response=\"bf2d1bd92b41318938cb4eb7eff51530\"\r\n");
}

TEST(DigestAuth, NoLineFromBadChallenges) {
  const char* bad[] = {
      "Digest realm=\"r\"",                            // no nonce
      "Digest nonce=\"n\"",                            // no realm
      "Digest realm=r, nonce=\"n\"",                   // realm not quoted
      "Digest realm=\"r\", nonce=n",                   // nonce not quoted
      "Digest realm=\"r\", nonce=\"n\", opaque=o",     // opaque not quoted
      "Digest realm=\"r\r\nX-Evil: 1\", nonce=\"n\"",  // would split the request
  };
  for (const char* c : bad)
    EXPECT_FALSE(digest_authentication_encode(c, "u", "p", "GET", "/")) << c;
  // A user name with a line break would split the request too.
  EXPECT_FALSE(digest_authentication_encode("Digest realm=\"r\", nonce=\"n\"", "u\r\nX: y", "p",
                                            "GET", "/"));
}

TEST(CreateAuthorizationLine, UnknownSchemeGivesNothing) {
  EXPECT_FALSE(create_authorization_line("NTLM abc", "u", "p", "GET", "/"));
  EXPECT_EQ(create_authorization_line("basic realm=\"x\"", "u", "p", "GET", "/"),
            "Authorization: Basic dTpw\r\n");
}

}  // namespace
