/*
 * Tests finding URLs in plain text, resolving references against a base, and the list that holds
 * the results. The text scanner is tried first on strings in memory and then through get_urls_file
 * on a scratch file, where offsets, skipped URLs and log messages count as well. The two resolvers
 * are run over tables of base, reference and result, which show where their rules differ. The list
 * is checked last against a plain vector built alongside it, at sizes chosen around its chunk
 * boundaries.
 */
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

// The examples of RFC 3986, section 5.4, and the forms servers send in Location.
TEST(ResolveReference, FollowsRfc3986) {
  struct Case {
    const char* ref;
    const char* result;
  };
  // Surplus ".." segments stop at the root, and dots after "?" or "#" are left alone. "1a:b"
  // stands as it is because its first segment holds a colon, though a scheme cannot begin with a
  // digit; written "./1a:b" it is a relative path.
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      {"https://h/x", "https://h/x"},
      {"URL:http://h/x", "URL:http://h/x"},
      {"127.0.0.1:80/f", "127.0.0.1:80/f"},
      {"1a:b", "1a:b"},
      {"./1a:b", "http://a/b/c/1a:b"},
      {"g/h:i", "http://a/b/c/g/h:i"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_reference("http://a/b/c/d;p?q", c.ref), c.result) << c.ref;

  // A canonical URL as the dispatcher holds it: port present, credentials kept on the same host.
  EXPECT_EQ(resolve_reference("http://127.0.0.1:8000/docs", "/docs/"),
            "http://127.0.0.1:8000/docs/");
  EXPECT_EQ(resolve_reference("http://u:p@h:80/", "x/y"), "http://u:p@h:80/x/y");
  // "//k:81/z" replaces the whole authority, so the base's user and password do not travel to the
  // other host.
  EXPECT_EQ(resolve_reference("http://u:p@h:80/a/b", "//k:81/z"), "http://k:81/z");
  EXPECT_EQ(resolve_reference("http://h:80", "x"), "http://h:80/x");
  EXPECT_EQ(resolve_reference("ftp://h:21/pub/f.txt", "g"), "ftp://h:21/pub/g");
}

TEST(AddUrl, PrependsCopies) {
  urlpos_list list;
  add_url(list, "http://h:80/a", "h/a");
  add_url(list, "http://h:80/b", "h/b");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].url, "http://h:80/b");
  EXPECT_EQ(list[0].local_file, "h/b");
  // A local name given through add_url does not set LINK_TO_LOCAL.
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
    // Binary mode keeps "\r\n" as written, so offsets in the file equal offsets in `text`. A
    // failed ASSERT returns from this helper only; the calling test goes on.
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
    // The position must lead back to the URL in the file: the first one starts at byte 6, after
    // "first ", and is 10 bytes long.
    EXPECT_EQ(text.substr(list[i].offset, list[i].length), expected[i]);
    EXPECT_EQ(list[i].flags, 0);
    EXPECT_FALSE(list[i].local_file);
  }
}

// A URL longer than a link may be is reported with its place and skipped; the next one is read.
TEST_F(UrlFile, ReportsAndSkipsAUrlLongerThanALink) {
  const std::string longest = "http://h/" + std::string(max_link_length - 9, 'a');
  const std::string too_long = "http://h/" + std::string(max_link_length - 8, 'b');
  write(longest + "\n" + too_long + "\nhttp://h/next\n");
  LogCapture log;
  urlpos_list list = get_urls_file(name_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].url, longest);
  EXPECT_EQ(list[1].url, "http://h/next");
  EXPECT_EQ(log.text(), name_ + ": the URL at byte " + std::to_string(longest.size() + 1) +
                            " is longer than 65,536 bytes; skipped.\n");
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

// The list keeps its records in chunks that double up to a fixed size and its texts in blocks
// that double: every link reads back the same across the chunk and block boundaries (1, 3, 7,
// ..., 2047, then every 1,024), with bases added along the way, a base longer than a block, links
// marked local after the list grew, and links put in front.
TEST(UrlposList, ReadsBackEveryLinkAcrossChunkBoundaries) {
  // 1, 3, 7, 1023, 2047 and 3071 links fill their chunks exactly; 2, 4, 8, 2048 and 3072 put a
  // single link in a new one.
  for (size_t count : {0, 1, 2, 3, 4, 7, 8, 1023, 2047, 2048, 3071, 3072, 5000}) {
    SCOPED_TRACE(count);
    urlpos_list list;
    std::vector<urlpos> expected;
    std::string base = "http://h:80/d/";
    // The "i.html" is there to be dropped: a relative link replaces what follows the last "/", so
    // its expected URL is just `base` plus its text.
    uint32_t number = list.add_base(base + "i.html");
    for (size_t i = 0; i < count; ++i) {
      if (i % 700 == 5) {  // a new base now and then, one of them longer than a text block
        base = "http://h:80/" + std::string(i == 705 ? 70000 : 3, 'b') + std::to_string(i) + "/";
        number = list.add_base(base + "i.html");
      }
      urlpos link;
      link.offset = static_cast<long>(i * 10);
      link.length = static_cast<long>(i % 50);
      if (i % 3 == 0) {
        link.url = "http://k:80/abs" + std::to_string(i);
        link.flags = 0;
        list.push_back(link);
      } else {
        const std::string text = "rel" + std::to_string(i) + ".html";
        link.url = base + text;
        link.flags = LINK_RELATIVE | LINK_NO_SCHEME;
        list.push_relative(number, text, link.offset, link.length, link.flags);
      }
      expected.push_back(link);
    }
    for (size_t i = 0; i < count; i += 3) {  // marked after the list has grown
      const std::string local = "h/local" + std::to_string(i);
      // `local` dies at the end of each pass, before the list is read, so the list must hold its
      // own copy of the text. Links 0, 6, 12 get a local name; 3, 9, 15 get nullopt.
      list.set_local(i, i % 2 ? std::optional<std::string_view>() : std::string_view(local));
      expected[i].flags |= i % 2 ? LINK_NOT_LOCAL : LINK_TO_LOCAL;
      if (i % 2 == 0) expected[i].local_file = local;
    }
    ASSERT_EQ(list.size(), count);
    EXPECT_EQ(list.empty(), count == 0);
    size_t i = 0;
    for (const urlpos& got : list) {
      ASSERT_LT(i, count);
      ASSERT_EQ(got.url, expected[i].url) << i;
      ASSERT_EQ(got.offset, expected[i].offset) << i;
      ASSERT_EQ(got.length, expected[i].length) << i;
      ASSERT_EQ(got.flags, expected[i].flags) << i;
      ASSERT_EQ(got.local_file, expected[i].local_file) << i;
      ++i;
    }
    EXPECT_EQ(i, count);
    // back() reads link size() - 1, which would wrap around on an empty list.
    if (count > 0) {
      EXPECT_EQ(list.back().url, expected.back().url);
    }

    // Moved, the list keeps its links; the list moved from is empty and usable again.
    urlpos_list moved = std::move(list);
    ASSERT_EQ(moved.size(), count);
    if (count > 0) {
      EXPECT_EQ(moved[count - 1].url, expected.back().url);
    }
    list = urlpos_list{};
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.begin() != list.end());

    // Links put in front move every record up by one, across the chunks.
    add_url(moved, "http://h:80/front", "h/front");
    ASSERT_EQ(moved.size(), count + 1);
    EXPECT_EQ(moved[0].url, "http://h:80/front");
    EXPECT_EQ(moved[0].local_file, "h/front");
    // With 5,000 links, the one at index 2046 ends a chunk and must reappear at 2047, the start of
    // the next.
    for (size_t j = 0; j < count; ++j) ASSERT_EQ(moved[j + 1].url, expected[j].url) << j;
  }
}
