// Link conversion: rewrites the links of saved HTML documents to the relative names of the local
// copies of their targets, so that a mirror can be browsed from disk. Used by the recursion
// engine (one document as soon as its links are fetched) and by main (the final pass).
#pragma once

#include <string>
#include <string_view>
#include <vector>


// The name that leads from the directory of the local file `document` to the local file
// `target`; an absolute target stays absolute.
std::string construct_relative(const std::string& document, const std::string& target);

// Writes `content` to `file` through a temporary file in the same directory and a rename.
// 0 on success; -1 with errno set when anything failed (then `file` is unchanged).
int replace_file_contents(const std::string& file, std::string_view content);
