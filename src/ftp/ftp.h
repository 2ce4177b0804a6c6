// The FTP client's retrieval loop: retries, listings, globbing, recursion and time-stamps.
// Called by the dispatcher only.
#pragma once

#include "base/xfer_status.h"
#include "url/url.h"

// What an FTP retrieval may do beyond its one URL: the settings' recursion and globbing, unless
// the caller turns them off for this retrieval.
struct ftp_walk {
  bool recursive = false;
  bool glob = true;
};

xfer_status ftp_loop(url_record& u, int* dt, ftp_walk walk);
