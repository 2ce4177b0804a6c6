// The saved-file lists of a recursive run: which local file holds which URL (both ways, newest
// pair wins) and the HTML files and stylesheets saved, in the order saved. Written by the recursion
// engine, read by link conversion's final pass. Each text is kept once, for the whole run: the
// walk refers to the names of the documents it holds open by their pair number instead of
// keeping copies of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Records that the canonical URL `url` was saved as the local file `file`, a name that its
// server chose (`named_by_server`) or that its URL gave. Returns the number of the new pair (never
// 0), by which saved_pair_url and saved_pair_file give back its texts.
uint32_t add_downloaded(std::string_view url, std::string_view file, bool named_by_server = false);
// Records that the local file `file` holds an HTML document.
void add_saved_html(std::string_view file);
// Records that the local file `file` holds a stylesheet (page assets).
void add_saved_css(std::string_view file);
// Records that the local file `file` was deleted: it is no local copy, so no URL leads to it any
// more and no link is converted to it. It stays among the HTML files (the final pass reports it
// gone) and keeps its URL.
void forget_downloaded(std::string_view file);
// Forgets every pair and every HTML file.
void clear_saved_lists();

// The URL and the local file of pair `number`, as add_downloaded recorded them (valid until the
// lists are cleared).
std::string_view saved_pair_url(uint32_t number);
std::string_view saved_pair_file(uint32_t number);

// The local HTML files saved in the run, in the order saved (valid until the lists are cleared).
std::vector<std::string_view> recursive_saved_html();
// The local stylesheets saved in the run, in the order saved (valid until the lists are cleared).
std::vector<std::string_view> recursive_saved_css();
// The URL most recently saved under the local file `file`, or nullopt.
std::optional<std::string> recursive_url_of_file(std::string_view file);
// True when the local file `file` was named by its server: a relative link to its URL does not
// lead to it.
bool recursive_file_named_by_server(std::string_view file);
// The local file most recently saved for the canonical URL `url`, or nullopt.
std::optional<std::string> recursive_file_of_url(std::string_view url);
