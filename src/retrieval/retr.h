// The retrieval dispatcher: one URL text to one retrieval (parse, proxy choice, HTTP or FTP,
// redirections), input files of URLs, and the retry verdict shared by the protocol loops.
#pragma once

#include <optional>
#include <string>

#include "base/options.h"
#include "base/xfer_status.h"
#include "url/url.h"

// Retrieves one URL. `file` receives the local file name, `newloc` the final URL after
// redirections, `dt` the document flags (the caller clears it first); each may be null. A
// `user_url` (one the user gave) is the one whose host gets --http-user and --http-passwd, and
// outside recursion it is saved under its own name whatever a redirection says. Without
// `ftp_trees`, an FTP URL is fetched without recursion whatever the settings say (a link to FTP
// met in HTML).
xfer_status retrieve_url(const std::string& url, std::optional<std::string>* file,
                         std::optional<std::string>* newloc,
                         const std::optional<std::string>& refurl, int* dt, bool user_url = false,
                         bool ftp_trees = true);

// The proxy URL for a protocol (settings first, then the environment), or nullopt.
std::optional<std::string> getproxy(xfer_status proto);
// 1 when the proxy may be used for `host` (no no_proxy entry matches it).
int no_proxy_match(const std::string& host, const string_vector& no_proxy);
// Canonicalises a parsed URL for the recursion engine (real host name, fresh canonical text).
void opt_url(url_record& u);
