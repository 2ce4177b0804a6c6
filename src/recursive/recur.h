// The recursion engine: walks the links of retrieved HTML documents depth-first in document
// order, filters each link once, fetches the accepted ones through the dispatcher and keeps the
// lists of saved files for link conversion. Used by main, the input-file loop and the final
// conversion pass.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/xfer_status.h"

// Processes the saved HTML document `file`, retrieved from `this_url` (after redirections):
// RETRIEVED, QUOTAEXCEEDED or DEPTHEXCEEDED.
xfer_status recursive_retrieve(const std::string& file, const std::string& this_url);

// The next recursive_retrieve starts a run (the lists are kept).
void recursive_reset();

// Releases every list of the run and starts afresh.
void recursive_cleanup();
