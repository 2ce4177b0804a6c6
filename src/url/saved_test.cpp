#include "url/saved.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The lists keep each URL and name once and hand out views of them: the newest pair wins in
// each direction, a forgotten file keeps its URL but no URL leads to it, and what the callers
// passed can go away without the lists noticing.
TEST(SavedLists, NewestPairWinsAndForgottenFilesKeepTheirUrl) {
  clear_saved_lists();
  {
    std::string url = "http://h:80/a.html";
    std::string file = "h/a.html";
    add_downloaded(url, file);
    add_saved_html(file);
    url.assign(url.size(), 'x');  // the caller's strings are reused: the lists hold copies
    file.assign(file.size(), 'y');
  }
  add_downloaded("http://h:80/a.html", "h/a.1.html");  // saved again under a new name
  add_saved_html("h/a.1.html");
  add_downloaded("http://h:80/b.html", "h/a.1.html");  // the same name now holds another URL
  add_downloaded("http://h:80/c.html", "h/c.html");
  add_saved_html("h/c.html");
  forget_downloaded("h/c.html");
  forget_downloaded("h/never-saved.html");

  EXPECT_EQ(recursive_file_of_url("http://h:80/a.html"), "h/a.1.html");
  EXPECT_EQ(recursive_file_of_url("http://h:80/b.html"), "h/a.1.html");
  EXPECT_EQ(recursive_url_of_file("h/a.html"), "http://h:80/a.html");
  EXPECT_EQ(recursive_url_of_file("h/a.1.html"), "http://h:80/b.html");
  EXPECT_EQ(recursive_url_of_file("h/c.html"), "http://h:80/c.html");
  EXPECT_EQ(recursive_file_of_url("http://h:80/c.html"), std::nullopt);
  EXPECT_EQ(recursive_file_of_url("http://h:80/none"), std::nullopt);
  EXPECT_EQ(recursive_saved_html(), (std::vector<std::string_view>{"h/a.html", "h/a.1.html", "h/c.html"}));

  add_downloaded("http://h:80/c.html", "h/c.html");  // saved once more: leads there again
  EXPECT_EQ(recursive_file_of_url("http://h:80/c.html"), "h/c.html");
  clear_saved_lists();
  EXPECT_TRUE(recursive_saved_html().empty());
  EXPECT_EQ(recursive_url_of_file("h/a.html"), std::nullopt);
}

}  // namespace
