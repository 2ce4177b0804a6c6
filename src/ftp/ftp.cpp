#include "ftp/ftp.h"

#include "log/log.h"

// The FTP client is not built yet: say so plainly and fail, never pretend a download.
xfer_status ftp_loop(url_record& u, int* dt) {
  (void)dt;
  logprintf(LV_NOTQUIET, "%s: FTP downloads are not available yet.\n", u.url.c_str());
  return BADSTATUS;
}
