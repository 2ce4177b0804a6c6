#include "http/http.h"

#include "log/log.h"

// The HTTP client is not built yet: say so plainly and fail, never pretend a download.
xfer_status http_loop(url_record& u, std::optional<std::string>& newloc, int* dt) {
  (void)newloc;
  (void)dt;
  logprintf(LV_NOTQUIET, "%s: HTTP downloads are not available yet.\n", u.url.c_str());
  return BADSTATUS;
}
