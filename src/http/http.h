// The HTTP retrieval loop: one URL into one local file, with the local name, no-clobber,
// time-stamping, resumption, retries and the summary of each try around the exchange of
// http_exchange.h. The dispatcher calls http_loop for every HTTP URL and every proxied one.
#pragma once

#include <optional>
#include <string>

#include "base/xfer_status.h"
#include "url/url.h"

// Retrieves the URL of `u` (through the proxy when u.proxied is set). On NEWLOC, `newloc`
// holds the redirection target. `dt` is the document-flag word.
xfer_status http_loop(url_record& u, std::optional<std::string>& newloc, int* dt);
