// The loop over the URLs a user gave: each is retrieved through the dispatcher and, in a
// recursive run, followed into the documents its HTML leads to. main runs it over the command
// line's URLs; retrieve_from_file over the URLs of an input file.
#pragma once

#include <optional>
#include <string>

#include "base/xfer_status.h"

// Retrieves one URL given by the user, then (with -r) everything its HTML document leads to.
// `file` receives the local name of the document itself when it was saved.
xfer_status retrieve_user_url(const std::string& url, std::optional<std::string>* file);

// Retrieves every URL of an input file ("-" for standard input), plain text or HTML. `count`
// receives the number of URLs tried. A file that cannot be read gives FILEOPENFAIL.
xfer_status retrieve_from_file(const std::string& file, bool html, int* count);
