// The HTTP client: one request/response exchange (gethttp) and the retrieval loop with retries,
// time-stamping and resumption (http_loop). Called by the dispatcher only.
#pragma once

#include <optional>
#include <string>

#include "support/xfer_status.h"
#include "url/url.h"

// Retrieves the URL of `u` (through the proxy when u.proxied is set). On NEWLOC, `newloc`
// holds the redirection target. `dt` is the document-flag word.
xfer_status http_loop(url_record& u, std::optional<std::string>& newloc, int* dt);
