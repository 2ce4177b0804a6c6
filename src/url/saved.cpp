#include "url/saved.h"

#include <unordered_map>

namespace {

// Hashed on the canonical URL and the local name, so that each lookup costs constant time
// however large the site.
struct saved_lists {
  std::unordered_map<std::string, std::string> file_by_url;  // urls_downloaded, by URL
  std::unordered_map<std::string, std::string> url_by_file;  // urls_downloaded, by file
  std::vector<std::string> urls_html;
  std::vector<std::string> urls_css;
};

saved_lists saved;

}  // namespace

void add_downloaded(const std::string& url, const std::string& file) {
  saved.file_by_url[url] = file;
  saved.url_by_file[file] = url;
}

void forget_downloaded(const std::string& file) {
  auto by_file = saved.url_by_file.find(file);
  if (by_file == saved.url_by_file.end()) return;
  // The file keeps its URL, which the final pass names when it finds the file gone.
  auto by_url = saved.file_by_url.find(by_file->second);
  if (by_url != saved.file_by_url.end() && by_url->second == file) saved.file_by_url.erase(by_url);
}

void add_saved_html(const std::string& file) { saved.urls_html.push_back(file); }

void add_saved_css(const std::string& file) { saved.urls_css.push_back(file); }

void clear_saved_lists() { saved = saved_lists{}; }

const std::vector<std::string>& recursive_saved_html() { return saved.urls_html; }

const std::vector<std::string>& recursive_saved_css() { return saved.urls_css; }

std::optional<std::string> recursive_url_of_file(const std::string& file) {
  auto it = saved.url_by_file.find(file);
  if (it == saved.url_by_file.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> recursive_file_of_url(const std::string& url) {
  auto it = saved.file_by_url.find(url);
  if (it == saved.file_by_url.end()) return std::nullopt;
  return it->second;
}
