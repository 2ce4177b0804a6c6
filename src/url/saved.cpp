#include "url/saved.h"

#include <deque>
#include <functional>
#include <utility>

#include "base/text_store.h"

namespace {

// One saved file: its canonical URL and its local name, kept in the block store below, in 24
// bytes (a run with link conversion keeps one for every file it saves).
struct saved_pair {
  const char* url_text;
  const char* file_text;
  uint32_t url_size;
  uint32_t file_size : 29;
  uint32_t has_url : 1;         // 0: a file listed as HTML or CSS whose URL was never recorded
  uint32_t url_leads_here : 1;  // 0 once the file was deleted
  uint32_t named_by_server : 1;

  std::string_view url() const { return {url_text, url_size}; }
  std::string_view file() const { return {file_text, file_size}; }
};

// Pairs in the order recorded, in blocks that are never moved: the list grows without copying
// itself or keeping unused room of up to its own size, as a vector would.
using pair_list = std::deque<saved_pair>;

// An open-addressing table of pair numbers (counted from 1; 0 is an empty slot), hashed on the
// URL or on the name of the pair: four bytes a slot where a node-based map costs some seventy.
class pair_index {
 public:
  explicit pair_index(std::string_view (saved_pair::*key)() const) : key_(key) {}

  std::string_view key_of(const saved_pair& pair) const { return (pair.*key_)(); }
  // The number of the newest pair whose key is `text`, or 0.
  uint32_t find(const pair_list& pairs, std::string_view text) const {
    return slots_.empty() ? 0 : slots_[place(pairs, text)];
  }
  // Makes pair `number` (the last one added) the one found for its key.
  void set(const pair_list& pairs, uint32_t number) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow(pairs);
    uint32_t& slot = slots_[place(pairs, key_of(pairs[number - 1]))];
    if (slot == 0) ++used_;
    slot = number;
  }

 private:
  size_t place(const pair_list& pairs, std::string_view text) const {
    const size_t mask = slots_.size() - 1;
    size_t i = std::hash<std::string_view>{}(text)&mask;
    while (slots_[i] != 0 && key_of(pairs[slots_[i] - 1]) != text) i = (i + 1) & mask;
    return i;
  }
  void grow(const pair_list& pairs) {
    std::vector<uint32_t> old(slots_.empty() ? 16 : slots_.size() * 2, 0);
    std::swap(old, slots_);
    for (uint32_t number : old)
      if (number != 0) slots_[place(pairs, key_of(pairs[number - 1]))] = number;
  }

  std::string_view (saved_pair::*key_)() const;
  std::vector<uint32_t> slots_;  // a power of two long, at most 3/4 full
  size_t used_ = 0;
};

// Each lookup costs constant time however large the site. A run with link conversion keeps a
// pair for every file it saves, so each URL and name is kept once in a block store, and the
// HTML files and stylesheets are listed by the numbers of their pairs.
struct saved_lists {
  text_store names;
  pair_list pairs;  // urls_downloaded, in the order recorded
  pair_index by_url{&saved_pair::url};
  pair_index by_file{&saved_pair::file};
  std::deque<uint32_t> urls_html;
  std::deque<uint32_t> urls_css;

  // `text` kept once: the key of a pair found by `index`, or a new copy.
  std::string_view kept(const pair_index& index, std::string_view text) {
    const uint32_t number = index.find(pairs, text);
    return number == 0 ? names.keep(text) : index.key_of(pairs[number - 1]);
  }
  uint32_t add(std::string_view url, std::string_view file, bool has_url, bool named_by_server) {
    const std::string_view u = has_url ? kept(by_url, url) : std::string_view();
    const std::string_view f = kept(by_file, file);
    pairs.push_back(saved_pair{u.data(), f.data(), static_cast<uint32_t>(u.size()),
                               static_cast<uint32_t>(f.size()), has_url, true, named_by_server});
    const auto number = static_cast<uint32_t>(pairs.size());
    if (has_url) by_url.set(pairs, number);
    by_file.set(pairs, number);
    return number;
  }
  // The number of the newest pair of `file`; a file never recorded gets a pair without a URL.
  uint32_t number_of_file(std::string_view file) {
    const uint32_t number = by_file.find(pairs, file);
    return number != 0 ? number : add({}, file, false, false);
  }
};

saved_lists saved;

}  // namespace

uint32_t add_downloaded(std::string_view url, std::string_view file, bool named_by_server) {
  return saved.add(url, file, true, named_by_server);
}

void forget_downloaded(std::string_view file) {
  const uint32_t by_file = saved.by_file.find(saved.pairs, file);
  if (by_file == 0 || !saved.pairs[by_file - 1].has_url) return;
  // The file keeps its URL, which the final pass names when it finds the file gone.
  const uint32_t by_url = saved.by_url.find(saved.pairs, saved.pairs[by_file - 1].url());
  if (by_url != 0 && saved.pairs[by_url - 1].file() == file)
    saved.pairs[by_url - 1].url_leads_here = false;
}

void add_saved_html(std::string_view file) {
  saved.urls_html.push_back(saved.number_of_file(file));
}

void add_saved_css(std::string_view file) { saved.urls_css.push_back(saved.number_of_file(file)); }

void clear_saved_lists() { saved = saved_lists{}; }

std::string_view saved_pair_url(uint32_t number) { return saved.pairs[number - 1].url(); }

std::string_view saved_pair_file(uint32_t number) { return saved.pairs[number - 1].file(); }

namespace {

std::vector<std::string_view> files_of(const std::deque<uint32_t>& numbers) {
  std::vector<std::string_view> files;
  files.reserve(numbers.size());
  for (uint32_t number : numbers) files.push_back(saved_pair_file(number));
  return files;
}

}  // namespace

std::vector<std::string_view> recursive_saved_html() { return files_of(saved.urls_html); }

std::vector<std::string_view> recursive_saved_css() { return files_of(saved.urls_css); }

std::optional<std::string> recursive_url_of_file(std::string_view file) {
  const uint32_t number = saved.by_file.find(saved.pairs, file);
  if (number == 0 || !saved.pairs[number - 1].has_url) return std::nullopt;
  return std::string(saved.pairs[number - 1].url());
}

bool recursive_file_named_by_server(std::string_view file) {
  const uint32_t number = saved.by_file.find(saved.pairs, file);
  return number != 0 && saved.pairs[number - 1].named_by_server;
}

std::optional<std::string> recursive_file_of_url(std::string_view url) {
  const uint32_t number = saved.by_url.find(saved.pairs, url);
  if (number == 0 || !saved.pairs[number - 1].url_leads_here) return std::nullopt;
  return std::string(saved.pairs[number - 1].file());
}
