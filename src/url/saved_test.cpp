#include "url/saved.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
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
  EXPECT_EQ(recursive_saved_html(),
            (std::vector<std::string_view>{"h/a.html", "h/a.1.html", "h/c.html"}));

  add_downloaded("http://h:80/c.html", "h/c.html");  // saved once more: leads there again
  EXPECT_EQ(recursive_file_of_url("http://h:80/c.html"), "h/c.html");
  clear_saved_lists();
  EXPECT_TRUE(recursive_saved_html().empty());
  EXPECT_EQ(recursive_url_of_file("h/a.html"), std::nullopt);
}

// The walk holds a page's name and URL by the number of its pair, not by a copy: each number
// gives back its own texts however many pairs come after it (some saving the same URL or name
// again, which the lists keep once), and a file listed as HTML before any URL was recorded for it
// is listed without one.
TEST(SavedLists, PairNumbersGiveBackTheirTextsAsTheListsGrow) {
  clear_saved_lists();
  add_saved_html("h/listed-first.html");
  const uint32_t first = add_downloaded("http://h:80/p0.html", "h/p0.html");
  const std::string_view first_url = saved_pair_url(first);
  std::vector<uint32_t> numbers;
  for (int i = 1; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    numbers.push_back(add_downloaded("http://h:80/p" + n + ".html", "h/p" + n + ".html"));
    if (i % 7 == 0) add_downloaded("http://h:80/p0.html", "h/p0." + n + ".html");
  }
  const uint32_t again = add_downloaded("http://h:80/p1.html", "h/p0.html", true);

  EXPECT_EQ(first_url, "http://h:80/p0.html");
  EXPECT_EQ(saved_pair_file(first), "h/p0.html");
  EXPECT_EQ(saved_pair_url(numbers[4998]), "http://h:80/p4999.html");
  EXPECT_EQ(saved_pair_file(numbers[4998]), "h/p4999.html");
  EXPECT_EQ(saved_pair_url(again), "http://h:80/p1.html");
  EXPECT_EQ(saved_pair_file(again).data(), saved_pair_file(first).data());  // kept once
  EXPECT_EQ(saved_pair_url(again).data(), saved_pair_url(numbers[0]).data());
  EXPECT_EQ(recursive_file_of_url("http://h:80/p0.html"), "h/p0.4998.html");
  EXPECT_EQ(recursive_url_of_file("h/p0.html"), "http://h:80/p1.html");
  EXPECT_TRUE(recursive_file_named_by_server("h/p0.html"));

  EXPECT_EQ(recursive_url_of_file("h/listed-first.html"), std::nullopt);
  forget_downloaded("h/listed-first.html");
  add_downloaded("http://h:80/late.html", "h/listed-first.html");
  EXPECT_EQ(recursive_url_of_file("h/listed-first.html"), "http://h:80/late.html");
  EXPECT_EQ(recursive_saved_html(), (std::vector<std::string_view>{"h/listed-first.html"}));
  clear_saved_lists();
}

}  // namespace
