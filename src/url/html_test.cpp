#include "url/html.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct scan_result {
  std::vector<std::string> links;
  std::optional<std::string> base_at_end;  // base seen while the last link was returned
};

// Scans the whole buffer the way the link-list builder does. The buffer is a heap copy of
// exactly the document's bytes, so a read past its end shows up under the sanitizers.
// With `page_assets`, each asset is marked with a leading "+".
scan_result scan(const std::string& doc, bool page_assets = false) {
  std::vector<char> bytes(doc.begin(), doc.end());
  scan_result r;
  const char* p = bytes.data();
  size_t remaining = bytes.size();
  bool first = true;
  for (int guard = 0; guard < 10000; ++guard) {
    size_t len = 0;
    const char* link = htmlfindurl(p, remaining, &len, first, page_assets);
    first = false;
    if (!link) break;
    const char* mark = !page_assets                              ? ""
                       : html_value_kind() == html_value::css    ? "css:"
                       : html_value_kind() == html_value::srcset ? "srcset:"
                       : html_link_is_asset()                    ? "+"
                                                                 : "";
    r.links.emplace_back(mark + std::string(link, len));
    if (std::optional<std::string_view> b = html_base()) r.base_at_end = std::string(*b);
    remaining -= static_cast<size_t>(link + len - p);
    p = link + len;
  }
  return r;
}

struct scan_case {
  const char* doc;
  std::vector<std::string> links;
};

class ScannerTable : public ::testing::TestWithParam<scan_case> {};

TEST_P(ScannerTable, FindsExactlyTheseLinks) {
  EXPECT_EQ(scan(GetParam().doc).links, GetParam().links) << GetParam().doc;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ScannerTable,
    ::testing::Values(
        scan_case{"<A HREF=\"x.html\">", {"x.html"}}, scan_case{"<a href = 'y.html' >", {"y.html"}},
        scan_case{"<a href=z.html>", {"z.html"}}, scan_case{"<a href=\"p#q\">", {"p"}},
        scan_case{"<a href=\"p#q#r\">", {"p#q"}},  // only the last fragment is cut
        scan_case{"<a href=\"#top\">", {}}, scan_case{"<img alt=\"a>b\" src=\"c.gif\">", {"c.gif"}},
        scan_case{"<img src=\"c.gif\" lowsrc=\"d.gif\">", {"c.gif", "d.gif"}},
        scan_case{"<img src=c.gif lowsrc=d.gif>", {"c.gif", "d.gif"}},
        scan_case{"<a href=\"u#f\" x=1><img src=v>", {"u", "v"}},
        scan_case{"<meta http-equiv=\"refresh\" content=\"5; URL=next.html\">", {"next.html"}},
        scan_case{"<meta http-equiv=\"refresh\" content=\"5;url=next.html\">", {"next.html"}},
        scan_case{"<meta content=\"text/html\">", {}},
        scan_case{"<meta content=\"5; URL\">", {}},  // "URL=" must lie within the value
        scan_case{"<a href=\"broken\nnext=1 href=ok.html>", {"ok.html"}},
        scan_case{"<a name=x>", {}}, scan_case{"</a href=x>", {}}, scan_case{"<>", {}},
        scan_case{"< a href=x>", {"x"}},
        scan_case{"<a href=\"x.html", {}},  // the buffer ends inside a tag
        scan_case{"<a href=x.html", {}}, scan_case{"<link href=style.css><form action=go>", {}},
        scan_case{"<a href>b</a><a href=c>", {"c"}}, scan_case{"<a =x href=y>", {"y"}},
        scan_case{"<a=b href=no><img src=yes>", {"yes"}},
        scan_case{"<!-- <a href=\"c1\"> --> <a href=\"c2\">", {"c2"}},  // comments not known
        scan_case{"<!-- x > <a href=\"in\"> -->", {"in"}},
        scan_case{"<frame src=f><iframe src=i><script src=s><embed src=e><area href=a>",
                  {"f", "i", "s", "e", "a"}},
        scan_case{"<body background=b><table background=t><td background=d><th background=h>",
                  {"b", "t", "d", "h"}},
        scan_case{"<applet code=ap><bgsound src=bs><input src=in><layer src=l><fig src=fi>"
                  "<overlay src=o><img href=ih>",
                  {"ap", "bs", "in", "l", "fi", "o", "ih"}},
        scan_case{"<a href=''><a href=\"\"><a href=ok>", {"ok"}},
        scan_case{"text without tags", {}}, scan_case{"", {}}));

TEST(Scanner, BaseIsStoredNotReturnedAndReplaced) {
  scan_result r = scan(
      "<a href=before><base href=\"http://h/dir/#x\"><a href=one>"
      "<base href=\"/second/\"><a href=two>");
  EXPECT_EQ(r.links, (std::vector<std::string>{"before", "one", "two"}));
  EXPECT_EQ(r.base_at_end, "/second/");

  // Links before the base tag see no base.
  std::string doc = "<a href=a><base href=\"b/\"><a href=c>";
  size_t len = 0;
  const char* p = htmlfindurl(doc.data(), doc.size(), &len, true);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(html_base());
  size_t rem = doc.size() - static_cast<size_t>(p + len - doc.data());
  p = htmlfindurl(p + len, rem, &len, false);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(html_base());
  EXPECT_EQ(*html_base(), "b/");
  // The call that reaches the end destroys the state, base included.
  rem = doc.size() - static_cast<size_t>(p + len - doc.data());
  EXPECT_EQ(htmlfindurl(p + len, rem, &len, false), nullptr);
  EXPECT_FALSE(html_base());
}

TEST(Scanner, FirstCallDropsTheStateOfAnAbandonedScan) {
  std::string a = "<base href=\"http://old/\"><img src=\"x\" lowsrc=y>";
  size_t len = 0;
  ASSERT_NE(htmlfindurl(a.data(), a.size(), &len, true), nullptr);  // abandoned mid-tag
  std::string b = "\" src=\"q\"><img src=\"ok\">";
  EXPECT_EQ(scan(b).links, std::vector<std::string>{"ok"});
  EXPECT_EQ(scan(b).base_at_end, std::nullopt);
}

TEST(Scanner, OffsetsPointIntoTheBuffer) {
  std::string doc = "<p><a href=\"  sp.html  \">";
  size_t len = 0;
  const char* p = htmlfindurl(doc.data(), doc.size(), &len, true);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p - doc.data(), 12);
  EXPECT_EQ(std::string(p, len), "  sp.html  ");
}

TEST(Scanner, HostileDocumentsEndWithoutCrash) {
  // Endless names and values, binary bytes, and many links: each is one linear pass.
  std::string long_name = "<" + std::string(1 << 20, 'a');
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i * 7919 % 256);
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "<a href=same.html>";
  EXPECT_TRUE(scan(long_name).links.empty());
  scan(binary);
  EXPECT_EQ(scan(many).links.size(), 5000u);
}

// A value longer than the longest link is passed over, quoted or not, as a link or as a base,
// and the scan goes on with the next one; a value of exactly that length is a link.
TEST(Scanner, PassesOverValuesLongerThanALink) {
  const std::string longest(max_link_length, 'v');
  const std::string too_long(max_link_length + 1, 'w');
  const std::string doc = "<a href=\"" + longest + "\"><a href=\"" + too_long +
                          "\"><img src=" + too_long + "><a href=next.html>";
  scan_result r = scan(doc);
  ASSERT_EQ(r.links.size(), 2u);
  EXPECT_EQ(r.links[0], longest);
  EXPECT_EQ(r.links[1], "next.html");

  r = scan("<base href=\"" + too_long + "\"><a href=x.html>");
  EXPECT_EQ(r.links, std::vector<std::string>{"x.html"});
  EXPECT_FALSE(r.base_at_end);
  r = scan("<base href=\"" + longest + "\"><a href=x.html>");
  EXPECT_EQ(r.base_at_end, longest);
}

// With page assets, stylesheets, icons and media are links too, and what a page shows inline is
// told from what it links to.
TEST(Scanner, PageAssetsAreFoundAndMarked) {
  const scan_case cases[] = {
      {"<link rel=stylesheet href=s.css><link href=\"t.css\" REL=\"Stylesheet\">",
       {"+s.css", "+t.css"}},
      {"<link rel=\"shortcut icon\" href=i.ico><link rel='apple-touch-icon' href=a.png>",
       {"+i.ico", "+a.png"}},
      {"<link rel=\"alternate stylesheet\" href=alt.css><link rel=preload href=f.woff2>",
       {"+alt.css", "+f.woff2"}},
      // Documents a page only names are no assets and are not followed from a link element.
      {"<link rel=next href=n.html><link rel=canonical href=c.html><link href=norel.css>", {}},
      {"<link rel=\"a>b\" href=x.css><link title='rel=stylesheet' href=y.css>", {}},
      {"<img src=i.gif><a href=p.html><script src=j.js><iframe src=f.html>",
       {"+i.gif", "p.html", "+j.js", "f.html"}},
      {"<body background=b.gif><table background=t.gif><input src=btn.gif>",
       {"+b.gif", "+t.gif", "+btn.gif"}},
      {"<video src=v.mp4 poster=p.jpg><source src=s.webm><track src=t.vtt></video>"
       "<audio src=a.ogg><object data=o.svg>",
       {"+v.mp4", "+p.jpg", "+s.webm", "+t.vtt", "+a.ogg", "+o.svg"}},
      // Two hrefs in one link element: the rel is read once for the tag.
      {"<link href=one.css rel=stylesheet href=two.css>", {"+one.css", "+two.css"}},
      // Style attributes and elements are handed out whole, as CSS.
      {"<div style=\"background:url(a.png)\" class=x><p STYLE='color:red'>",
       {"css:background:url(a.png)", "css:color:red"}},
      {"<style>i{b:url(s.png)}</style><a href=after.html>", {"css:i{b:url(s.png)}", "after.html"}},
      {"<STYLE type=text/css>x{}<a href=no.html></Style><img src=yes.gif>",
       {"css:x{}<a href=no.html>", "+yes.gif"}},
      {"<style></style><style>unclosed", {"css:unclosed"}},
      {"<style/><a href=x>", {"x"}},
      // srcset lists of images and picture sources are handed out whole, beside their src.
      {"<img src=a.png srcset=\"a.png 1x, b%20c.png 2x\" alt=x>",
       {"+a.png", "srcset:a.png 1x, b%20c.png 2x"}},
      {"<picture><SOURCE SRCSET='s.webp 100w,t.webp 200w'><img srcset=u.png></picture>",
       {"srcset:s.webp 100w,t.webp 200w", "srcset:u.png"}},
      {"<a srcset=no.png><img srcset=\"\"><img srcset=\"#only\">", {"srcset:#only"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.doc, true).links, c.links) << c.doc;
  // Without page assets the scan is as before: no link element, nothing marked.
  EXPECT_EQ(scan("<link rel=stylesheet href=s.css><img src=i.gif><style>a{}</style>"
                 "<img srcset=\"j.gif 2x\">")
                .links,
            std::vector<std::string>{"i.gif"});
}

// The URLs of a srcset list: each candidate's URL, whatever its descriptors, blanks and commas.
TEST(Srcset, FindsEachCandidateUrl) {
  const struct {
    const char* value;
    std::vector<std::string> urls;
  } cases[] = {
      {"a.png", {"a.png"}},
      {"a.png 1x, b.png 2x", {"a.png", "b.png"}},
      {"a.png 100w,b.png 200w", {"a.png", "b.png"}},
      {"\t a.png\n1.5x ,\r\nb.png\t2x\n", {"a.png", "b.png"}},
      {"a.png, b.png,", {"a.png", "b.png"}},  // a URL that ends in a comma has no descriptor
      {" ,, a.png ,, , b.png 2x ,  ", {"a.png", "b.png"}},
      {"i.png?w=1,2 1x, j.png 2x", {"i.png?w=1,2", "j.png"}},  // a comma inside a URL
      {"data:image/png;base64,AAA= 1x, c.png 2x", {"c.png"}},  // nothing to fetch
      {"javascript:x 1x, HTTP://h/d.png 2x", {"HTTP://h/d.png"}},
      {"a.png f(1, 2) 1x, b.png", {"a.png", "b.png"}},  // a comma inside parentheses
      {"a.png (1x, b.png", {"a.png"}},                  // unclosed: the list ends there
      {"a.png#f 1x, #only 2x, c.png", {"a.png", "c.png"}},
      {"a#b#c 1x, -#x#y", {"a", "-"}},     // the fragment starts at the first "#" (fuzzing)
      {"x,,#f, y.png", {"x,,", "y.png"}},  // commas before a fragment belong to the URL
      {"", {}},
      {" , ", {}},
  };
  for (const auto& c : cases) {
    const std::string_view value = c.value;
    std::vector<std::string> found;
    for (const srcset_url& u : srcset_urls(value)) {
      ASSERT_LE(u.offset + u.length, value.size()) << c.value;
      found.emplace_back(value.substr(u.offset, u.length));
    }
    EXPECT_EQ(found, c.urls) << c.value;
  }
  // Many candidates are one pass, and a URL longer than a link is passed over.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "x.png 1x,";
  EXPECT_EQ(srcset_urls(many).size(), 20000u);
  const std::string too_long(max_link_length + 1, 'w');
  EXPECT_EQ(srcset_urls(too_long + " 1x, ok.png 2x").size(), 1u);
}

TEST(Idmatch, MatchesPairsIgnoringCase) {
  EXPECT_EQ(idmatch(html_allow, "IMG", "LowSrc"), 1);
  EXPECT_EQ(idmatch(html_allow, "img", "href"), 1);
  EXPECT_EQ(idmatch(html_allow, "a", "src"), 0);
  EXPECT_EQ(idmatch(html_allow, std::nullopt, "href"), 0);
  EXPECT_EQ(idmatch(html_allow, "a", std::nullopt), 0);
}

}  // namespace
