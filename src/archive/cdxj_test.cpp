#include "archive/cdxj.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/test_support.h"

namespace {

TEST(SurtKey, AsReplayToolsKeyUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://example.com/", "com,example)/"},
      {"http://example.com", "com,example)/"},
      {"http://www.Example.COM/Path/Page.HTML", "com,example)/path/page.html"},
      {"https://www2.example.co.uk:443/a", "uk,co,example)/a"},
      {"http://example.com:80/a", "com,example)/a"},
      {"http://example.com:8080/a", "com,example:8080)/a"},
      {"https://example.com:80/a", "com,example:80)/a"},
      {"http://user:pw@example.com/a", "com,example)/a"},
      {"http://example.com/a?b=2&a=1#frag", "com,example)/a?a=1&b=2"},
      {"http://example.com?q=1", "com,example)/?q=1"},
      {"http://example.com./a", "com,example)/a"},
      {"http://www.com/", "com)/"},  // as the SURT library does, even here
      {"http://127.0.0.1:8080/x", "1,0,0,127:8080)/x"},
      {"ftp://ftp.Example.org/pub/f.txt", "ftp://ftp.Example.org/pub/f.txt"},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(surt_key(url), key) << url;
}

TEST(CdxjLine, KeyTimeAndJson) {
  EXPECT_EQ(cdxj_timestamp(1700000000), "20231114221320");
  cdxj_entry e;
  e.url = "http://www.example.com/a \"q\"";
  e.date = 1700000000;
  e.mime = "text/html";
  e.status = "200";
  e.digest = "sha1:FKXGYNOJJ7H3IFO35FPUBC445EPOQRXN";
  e.length = 1043;
  e.offset = 333;
  e.filename = "run.warc.gz";
  EXPECT_EQ(cdxj_line(e),
            "com,example)/a%20%22q%22 20231114221320 {\"url\":\"http://www.example.com/a \\\"q\\\"\","
            "\"mime\":\"text/html\",\"status\":\"200\","
            "\"digest\":\"FKXGYNOJJ7H3IFO35FPUBC445EPOQRXN\",\"length\":\"1043\","
            "\"offset\":\"333\",\"filename\":\"run.warc.gz\"}");
}

TEST(CdxjIndex, WritesSortedLinesAndKeepsToItsBound) {
  ScratchDir dir("cdxj");
  cdxj_index index(3);
  const char* urls[] = {"http://b.example/", "http://a.example/z", "http://a.example/a",
                        "http://c.example/"};
  for (const char* u : urls) {
    cdxj_entry e;
    e.url = u;
    e.date = 1700000000;
    (void)index.add(e);  // the fourth is refused; incomplete() says so
  }
  EXPECT_TRUE(index.incomplete());
  ASSERT_EQ(index.write("run.cdxj"), 0);
  std::ifstream in("run.cdxj");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "example,a)/a 20231114221320 {\"url\":\"http://a.example/a\",\"length\":\"0\","
            "\"offset\":\"0\"}\n"
            "example,a)/z 20231114221320 {\"url\":\"http://a.example/z\",\"length\":\"0\","
            "\"offset\":\"0\"}\n"
            "example,b)/ 20231114221320 {\"url\":\"http://b.example/\",\"length\":\"0\","
            "\"offset\":\"0\"}\n");
}

}  // namespace
