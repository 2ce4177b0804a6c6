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
// With opt.locallinks, a relative link is rewritten too when it does not lead to local_file on
// disk, and every new link is written by local_link_url. With opt.keeporiginals, the links are
// those of the kept original (server_copy), which is made before the first rewrite; the page
// is then always written from it. Stylesheets are converted the same way.
void convert_links(const std::string& file, const urlpos_list& links);

// The final pass: converts every HTML document saved by the recursion against everything saved
// in the run.
void convert_all_links();

// The name that leads from the directory of the local file `document` to the local file
// `target`; an absolute target stays absolute.
std::string construct_relative(const std::string& document, const std::string& target);

// construct_relative as a relative URL that a browser reading the page from disk follows to
// `target`: each byte of the name other than letters, digits, "/" and -._~!$*+,;=@ is written
// as "%XX", so that a space, "%", "?", "#", a quote, a bracket or a non-ASCII byte in a local
// name stays part of the name, in HTML and in CSS alike.
std::string local_link_url(const std::string& document, const std::string& target);

// True when the relative link text `link` (its query and fragment aside, escapes decoded) leads
// from the local file `document` to the local file `target` on disk.
bool link_reaches_p(const std::string& document, std::string_view link, const std::string& target);
