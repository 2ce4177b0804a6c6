// The FTP client's retrieval loop: retries, listings, globbing, recursion and time-stamps.
// Called by the dispatcher only.
#pragma once

#include "base/xfer_status.h"
#include "url/url.h"

xfer_status ftp_loop(url_record& u, int* dt);
