#include "url/saved.h"

#include <cstdint>
#include <functional>
#include <utility>

#include "base/text_store.h"

namespace {

// One saved file: its canonical URL and its local name, views into the block store below.
struct saved_pair {
  std::string_view url;
  std::string_view file;
  bool url_leads_here = true;  // false once the file was deleted
  bool named_by_server = false;
};

// An open-addressing table of pair numbers (counted from 1; 0 is an empty slot), hashed on the
// URL or on the name of the pair: four bytes a slot where a node-based map costs some seventy.
class pair_index {
 public:
  explicit pair_index(std::string_view saved_pair::*key) : key_(key) {}

  std::string_view key_of(const saved_pair& pair) const { return pair.*key_; }
  // The number of the newest pair whose key is `text`, or 0.
  uint32_t find(const std::vector<saved_pair>& pairs, std::string_view text) const {
    return slots_.empty() ? 0 : slots_[place(pairs, text)];
  }
  // Makes pair `number` (the last one added) the one found for its key.
  void set(const std::vector<saved_pair>& pairs, uint32_t number) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow(pairs);
    uint32_t& slot = slots_[place(pairs, pairs[number - 1].*key_)];
    if (slot == 0) ++used_;
    slot = number;
  }

 private:
  size_t place(const std::vector<saved_pair>& pairs, std::string_view text) const {
    const size_t mask = slots_.size() - 1;
    size_t i = std::hash<std::string_view>{}(text)&mask;
    while (slots_[i] != 0 && pairs[slots_[i] - 1].*key_ != text) i = (i + 1) & mask;
    return i;
  }
  void grow(const std::vector<saved_pair>& pairs) {
    std::vector<uint32_t> old(slots_.empty() ? 16 : slots_.size() * 2, 0);
    std::swap(old, slots_);
    for (uint32_t number : old)
      if (number != 0) slots_[place(pairs, pairs[number - 1].*key_)] = number;
  }

  std::string_view saved_pair::*key_;
  std::vector<uint32_t> slots_;  // a power of two long, at most 3/4 full
  size_t used_ = 0;
};

// Each lookup costs constant time however large the site. A run with link conversion keeps a
// pair for every file it saves, so each URL and name is kept once in a block store.
struct saved_lists {
  text_store names;
  std::vector<saved_pair> pairs;  // urls_downloaded, in the order recorded
  pair_index by_url{&saved_pair::url};
  pair_index by_file{&saved_pair::file};
  std::vector<std::string_view> urls_html;
  std::vector<std::string_view> urls_css;

  // `text` kept once: the key of a pair found by `index`, or a new copy.
  std::string_view kept(const pair_index& index, std::string_view text) {
    const uint32_t number = index.find(pairs, text);
    return number == 0 ? names.keep(text) : index.key_of(pairs[number - 1]);
  }
};

saved_lists saved;

}  // namespace

void add_downloaded(const std::string& url, const std::string& file, bool named_by_server) {
  saved_pair pair{saved.kept(saved.by_url, url), saved.kept(saved.by_file, file), true,
                  named_by_server};
  saved.pairs.push_back(pair);
  const auto number = static_cast<uint32_t>(saved.pairs.size());
  saved.by_url.set(saved.pairs, number);
  saved.by_file.set(saved.pairs, number);
}

void forget_downloaded(const std::string& file) {
  const uint32_t by_file = saved.by_file.find(saved.pairs, file);
  if (by_file == 0) return;
  // The file keeps its URL, which the final pass names when it finds the file gone.
  const uint32_t by_url = saved.by_url.find(saved.pairs, saved.pairs[by_file - 1].url);
  if (by_url != 0 && saved.pairs[by_url - 1].file == file)
    saved.pairs[by_url - 1].url_leads_here = false;
}

void add_saved_html(const std::string& file) {
  saved.urls_html.push_back(saved.kept(saved.by_file, file));
}

void add_saved_css(const std::string& file) {
  saved.urls_css.push_back(saved.kept(saved.by_file, file));
}

void clear_saved_lists() { saved = saved_lists{}; }

const std::vector<std::string_view>& recursive_saved_html() { return saved.urls_html; }

const std::vector<std::string_view>& recursive_saved_css() { return saved.urls_css; }

std::optional<std::string> recursive_url_of_file(std::string_view file) {
  const uint32_t number = saved.by_file.find(saved.pairs, file);
  if (number == 0) return std::nullopt;
  return std::string(saved.pairs[number - 1].url);
}

bool recursive_file_named_by_server(std::string_view file) {
  const uint32_t number = saved.by_file.find(saved.pairs, file);
  return number != 0 && saved.pairs[number - 1].named_by_server;
}

std::optional<std::string> recursive_file_of_url(std::string_view url) {
  const uint32_t number = saved.by_url.find(saved.pairs, url);
  if (number == 0 || !saved.pairs[number - 1].url_leads_here) return std::nullopt;
  return std::string(saved.pairs[number - 1].file);
}
