// Link conversion: rewrites the links of saved HTML documents to the relative names of the local
// copies of their targets, so that a mirror can be browsed from disk. Used by the recursion
// engine (one document as soon as its links are fetched) and by main (the final pass).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "url/links.h"


// Rewrites the HTML file `file` in place: each link of `links` (the list built from this very
// file, in document order) with LINK_TO_LOCAL and without LINK_RELATIVE gets the relative name
// of its local_file. The new content goes to a temporary file beside the page and replaces it
// only when every byte was written; on failure the page stays as it was and that is reported.
void convert_links(const std::string& file, const urlpos_list& links);

// The final pass: converts every HTML document saved by the recursion against everything saved
// in the run.
void convert_all_links();

// The name that leads from the directory of the local file `document` to the local file
// `target`; an absolute target stays absolute.
std::string construct_relative(const std::string& document, const std::string& target);

// Writes `content` to `file` through a temporary file in the same directory and a rename.
// 0 on success; -1 with errno set when anything failed (then `file` is unchanged).
int replace_file_contents(const std::string& file, std::string_view content);
