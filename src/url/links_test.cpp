#include "url/links.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/test_support.h"
#include "log/log.h"
#include "log/log_capture.h"

namespace {

std::vector<std::string> urls_in(std::string_view text) {
  std::vector<std::string> out;
  while (auto found = findurl(text)) {
    out.emplace_back(*found);
    text.remove_prefix(static_cast<size_t>(found->data() - text.data()) + found->size());
  }
  return out;
}

TEST(Findurl, UrlsInText) {
  using v = std::vector<std::string>;
  const struct {
    std::string text;
    v urls;
  } cases[] = {
      {"see http://h/a.html, or ftp://h/b.", {"http://h/a.html", "ftp://h/b."}},
      {"xhttp://h", {"http://h"}},
      {"<HTTP://H/x>", {"HTTP://H/x"}},
      {"mailto:u@h (news:comp.x)", {"mailto:u@h", "news:comp.x"}},
      {"a http://h/p?q=1&r=2#frag b", {"http://h/p?q=1&r=2"}},
      {"http://h/a\tftp://k/b\nhttp://m/c", {"http://h/a", "ftp://k/b", "http://m/c"}},
      {"'http://h/x'\"ftp://h/y\"", {"http://h/x", "ftp://h/y"}},
      {"http://h/\xE9t\xE9", {"http://h/"}},
      {std::string("http://h/a\0b", 12), {"http://h/a"}},
      {"http://a!http://b", {"http://a", "http://b"}},
      {"no links here", {}},
      {"ends with http:", {}},
      {"ends with whois++:", {}},
      {"http:x", {"http:x"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(urls_in(c.text), c.urls);
  }
}

TEST(Construct, ResolvesAgainstTheBase) {
  const struct {
    const char* base;
    const char* link;
    const char* result;
  } cases[] = {
      {"http://h:80/a/b.html", "/c/d.html", "http://h:80/c/d.html"},
      {"http://h:80/a/b.html", "c.html", "http://h:80/a/c.html"},
      {"http://h:80/a/", "c.html", "http://h:80/a/c.html"},
      {"http://h", "c.html", "http://h/c.html"},
      {"http://h", "/c.html", "http://h/c.html"},
      {"http://h:80/a/b.html", "../x", "http://h:80/a/../x"},
      {"http://h:80/a/b.html", "//k/x", "http://h:80//k/x"},
      {"http://h:80/a/b.html", "?q", "http://h:80/a/?q"},
      {"b.html", "c", "b.html/c"},
      {"/", "c", "//c"},
      {"", "c", "/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.link);
    EXPECT_EQ(construct(c.base, c.link, true), c.result);
  }
  EXPECT_EQ(construct("http://h/a/b", "c.html", false), "c.html");
}

TEST(AddUrl, PrependsCopies) {
  urlpos_list list;
  add_url(list, "http://h:80/a", "h/a");
  add_url(list, "http://h:80/b", "h/b");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].url, "http://h:80/b");
  EXPECT_EQ(list[0].local_file, "h/b");
  EXPECT_EQ(list[0].flags, 0);
  EXPECT_EQ(list[1].url, "http://h:80/a");
}

class UrlFile : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults();
    name_ = file_.name();
    ASSERT_FALSE(name_.empty());
  }
  void TearDown() override { defaults(); }
  void write(const std::string& text) {
    FILE* f = std::fopen(name_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  TempFile file_{"zubo-links"};
  std::string name_;
};

TEST_F(UrlFile, ReadsEveryUrlInOrder) {
  std::string text = "first http://h/1\nURL: ftp://h/2 and mailto:x@y,\r\nhttp://h/3";
  write(text);
  urlpos_list list = get_urls_file(name_);
  ASSERT_EQ(list.size(), 4u);
  const char* expected[] = {"http://h/1", "ftp://h/2", "mailto:x@y", "http://h/3"};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].url, expected[i]);
    EXPECT_EQ(text.substr(list[i].offset, list[i].length), expected[i]);
    EXPECT_EQ(list[i].flags, 0);
    EXPECT_FALSE(list[i].local_file);
  }
}

TEST_F(UrlFile, MissingFileIsReported) {
  LogCapture log;
  urlpos_list list = get_urls_file(name_ + ".missing");
  std::string text = log.text();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(text, name_ + ".missing: No such file or directory\n");
}

TEST_F(UrlFile, DebugLineNamesTheSize) {
  write("http://h/x\n");
  opt.debug = 1;
  LogCapture log;
  urlpos_list list = get_urls_file(name_);
  std::string text = log.text();
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(text, "Loaded " + name_ + " (size 11).\n");
}

}  // namespace
