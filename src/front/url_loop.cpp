#include "front/url_loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/options.h"
#include "base/paths.h"
#include "log/log.h"
#include "recursive/recur.h"
#include "retrieval/retr.h"
#include "url/links.h"
#include "url/saved.h"

xfer_status retrieve_user_url(const std::string& url, std::optional<std::string>* file) {
  std::optional<std::string> local, newloc;
  int dt = 0;
  xfer_status status = retrieve_url(url, &local, &newloc, std::nullopt, &dt, true);
  if (opt.recursive && status == RETRIEVED && (dt & DOC_HTML) && local)
    status = recursive_retrieve(*local, newloc ? *newloc : url);
  if (file) *file = std::move(local);
  return status;
}

xfer_status retrieve_from_file(const std::string& file, bool html, int* count) {
  bool unreadable = false;
  urlpos_list list = html ? get_urls_html(file, std::nullopt, opt.spider != 0, &unreadable)
                          : get_urls_file(file, &unreadable);

  // A list that could not be read is a failure, unlike a readable list without URLs.
  xfer_status status = unreadable ? FILEOPENFAIL : RETRIEVED;
  int n = 0;
  recursive_reset();
  for (const urlpos& link : list) {
    if (opt.quota != 0 && opt.downloaded > opt.quota) {
      status = QUOTAEXCEEDED;
      break;
    }
    std::optional<std::string> filename;
    status = retrieve_user_url(link.url, &filename);
    if (filename && opt.deleteafter && file_exists_p(*filename)) {
      logprintf(LV_VERBOSE, "Removing %s.\n", filename->c_str());
      if (unlink(filename->c_str()) != 0)
        logprintf(LV_NOTQUIET, "unlink: %s\n", std::strerror(errno));
      forget_downloaded(*filename);
    }
    ++n;
  }
  if (count) *count = n;
  return status;
}
