#include "url/css.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/html.h"

namespace {

// The references as text, "@" marking those of @import. The bytes are a heap copy of exactly
// the stylesheet, so that a read past its end shows up under the sanitizers.
std::vector<std::string> refs(const std::string& css) {
  std::vector<char> bytes(css.begin(), css.end());
  std::string_view view(bytes.data(), bytes.size());
  std::vector<std::string> out;
  for (const css_ref& r : css_find_urls(view)) {
    EXPECT_LE(r.offset + r.length, css.size());
    out.push_back((r.import ? "@" : "") + std::string(view.substr(r.offset, r.length)));
  }
  return out;
}

struct css_case {
  const char* css;
  std::vector<std::string> expected;
};

TEST(CssScanner, FindsTheReferencesAStylesheetMakes) {
  const css_case cases[] = {
      {"body { background: url(img/bg.png) }", {"img/bg.png"}},
      {"a{b:url('q.gif')} c{d:URL( \"r s.gif\" )}", {"q.gif", "r s.gif"}},
      {"x{y:url(  spaced.png  )}", {"spaced.png"}},
      {"x{y:url(\"\v\tvt.png\f \")}", {"vt.png"}},
      {"@import 'base.css';\n@import url(print.css) print;", {"@base.css", "@print.css"}},
      {"@IMPORT \"up.css\";", {"@up.css"}},
      {"@font-face{src:url(f.woff2) format('woff2'),url(f.woff)}", {"f.woff2", "f.woff"}},
      {"i{b:url(sprite.svg#icon)}", {"sprite.svg"}},  // the fragment is not fetched
      {"i{b:url(p.png?v=2)}", {"p.png?v=2"}},         // the query is
      {"i{b:url(http://h/x.png)} j{b:url(//h/y.png)}", {"http://h/x.png", "//h/y.png"}},
      // Nothing to fetch: another scheme, only a fragment, empty, an escape.
      {"i{b:url(data:image/png;base64,AAAA)} j{b:url(\"DATA:x\")} k{b:url(javascript:x)}", {}},
      {"i{fill:url(#grad)} j{b:url()} k{b:url('')} l{b:url(a\\)b.png)}", {}},
      // Only real url( and @import tokens count.
      {"/* url(commented.png) @import 'c.css'; */ i{b:url(real.png)}", {"real.png"}},
      {"i{content:\"url(in-string.png)\"} j{b:myurl(no.png)} k{b:url(yes.png)}", {"yes.png"}},
      {"@importx 'no.css'; i{b:url(yes.png)}", {"yes.png"}},
      {"i{content:'it\\'s url(no.png)'} j{b:url(yes.png)}", {"yes.png"}},
      // A bad url (a quote or a blank inside) is passed over up to its ")".
      {"i{b:url(a b.png)} j{b:url(c\"d.png)} k{b:url(ok.png)}", {"ok.png"}},
  };
  for (const auto& c : cases) EXPECT_EQ(refs(c.css), c.expected) << c.css;
}

TEST(CssScanner, EndsAtTruncatedInput) {
  const css_case cases[] = {
      {"i{b:url(ok.png)} j{b:url(never", {"ok.png"}},
      {"i{b:url(ok.png)} j{b:url('never", {"ok.png"}},
      {"i{b:url(ok.png)} /* url(never.png)", {"ok.png"}},
      {"i{b:url(ok.png)} @import 'never", {"ok.png"}},
      {"url(", {}},
      {"@import", {}},
      {"u", {}},
      {"\\", {}},
      {"'", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(refs(c.css), c.expected) << c.css;
}

// Hostile stylesheets cost one pass: many url( without an end, and one reference longer than
// any link is skipped.
TEST(CssScanner, HostileInputIsBounded) {
  std::string endless;
  for (int i = 0; i < 100000; ++i) endless += "url(";
  EXPECT_TRUE(refs(endless).empty());

  std::string many;
  for (int i = 0; i < 20000; ++i) many += "i{b:url(x" + std::to_string(i) + ".png)}";
  EXPECT_EQ(refs(many).size(), 20000u);

  std::string huge = "i{b:url(" + std::string(max_link_length + 1, 'a') + ")} j{b:url(ok.png)}";
  EXPECT_EQ(refs(huge), std::vector<std::string>{"ok.png"});
}

}  // namespace
