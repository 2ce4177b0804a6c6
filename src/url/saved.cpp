#include "url/saved.h"

#include <unordered_map>

#include "base/text_store.h"

namespace {

// Hashed on the canonical URL and the local name, so that each lookup costs constant time
// however large the site. A run with link conversion keeps a pair for every file it saves, so
// each URL and each name is kept once, in a block store, and the tables hold views of them.
struct saved_lists {
  text_store names;
  std::unordered_map<std::string_view, std::string_view> file_by_url;  // urls_downloaded, by URL
  std::unordered_map<std::string_view, std::string_view> url_by_file;  // urls_downloaded, by file
  std::vector<std::string_view> urls_html;

  // `text` kept once: the key of `table` equal to it, or a new copy.
  std::string_view kept(const std::unordered_map<std::string_view, std::string_view>& table,
                        std::string_view text) {
    auto it = table.find(text);
    return it != table.end() ? it->first : names.keep(text);
  }
};

saved_lists saved;

std::optional<std::string> found(
    const std::unordered_map<std::string_view, std::string_view>& table, std::string_view key) {
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return std::string(it->second);
}

}  // namespace

void add_downloaded(const std::string& url, const std::string& file) {
  const std::string_view u = saved.kept(saved.file_by_url, url);
  const std::string_view f = saved.kept(saved.url_by_file, file);
  saved.file_by_url[u] = f;
  saved.url_by_file[f] = u;
}

void forget_downloaded(const std::string& file) {
  auto by_file = saved.url_by_file.find(file);
  if (by_file == saved.url_by_file.end()) return;
  // The file keeps its URL, which the final pass names when it finds the file gone.
  auto by_url = saved.file_by_url.find(by_file->second);
  if (by_url != saved.file_by_url.end() && by_url->second == file) saved.file_by_url.erase(by_url);
}

void add_saved_html(const std::string& file) {
  saved.urls_html.push_back(saved.kept(saved.url_by_file, file));
}

void clear_saved_lists() { saved = saved_lists{}; }

const std::vector<std::string_view>& recursive_saved_html() { return saved.urls_html; }

std::optional<std::string> recursive_url_of_file(std::string_view file) {
  return found(saved.url_by_file, file);
}

std::optional<std::string> recursive_file_of_url(std::string_view url) {
  return found(saved.file_by_url, url);
}
