// The loop over the URLs a user gave: each is retrieved through the dispatcher and, in a
// recursive run, followed into the documents its HTML leads to. main runs it over the command
// line's URLs; retrieve_from_file over the URLs of an input file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/xfer_status.h"

// Retrieves one URL given by the user, then (with -r) everything its HTML document leads to.
// `file` receives the local name of the document itself when it was saved.
xfer_status retrieve_user_url(const std::string& url, std::optional<std::string>* file);

// Where a list of the user's URLs comes from: the command line's are all tried; an input file's
// stop at the quota, and each document goes at once with --delete-after.
enum class user_list { command_line, input_file };

// Retrieves the user's URLs in turn (several at once with more than one connection, unless
// each starts a walk); the status is the last URL's, QUOTAEXCEEDED when the quota stopped the
// list. `count` receives the number of URLs tried.
xfer_status retrieve_user_urls(const std::vector<std::string>& urls, user_list kind, int* count);

// Retrieves every URL of an input file ("-" for standard input), plain text or HTML. `count`
// receives the number of URLs tried. A file that cannot be read gives FILEOPENFAIL.
xfer_status retrieve_from_file(const std::string& file, bool html, int* count);
