// The HTML index page of an FTP directory: one line per listing entry with its date, kind, a
// link back to the entry on the server and its size or link target. Written by the FTP
// retrieval loop for a directory URL when no recursion is asked for.
#pragma once

#include <string>
#include <string_view>

#include "base/xfer_status.h"
#include "ftp/ftp_ls.h"
#include "url/url.h"

// Writes the index of listing `f` of URL `u` into `file` (or into the -O stream when one is
// open): FTPOKAY, or FILEOPENFAIL after a message. The page never holds a password.
xfer_status ftp_index(const std::string& file, const url_record& u, const listing& f);

// `s` with &, <, > and the double quote replaced by entities.
std::string html_quote_string(std::string_view s);
