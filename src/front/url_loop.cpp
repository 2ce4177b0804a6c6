#include "front/url_loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "base/options.h"
#include "base/paths.h"
#include "log/log.h"
#include "recursive/recur.h"
#include "retrieval/retr.h"
#include "transfer/pool.h"
#include "url/links.h"
#include "url/local_names.h"
#include "url/saved.h"
#include "url/url.h"

namespace {

// One user URL's retrieval: what retrieve_url gave back.
struct user_fetch {
  std::string url;
  job_ticket job;
  xfer_status status = RETRIEVED;
  std::optional<std::string> local;
  std::optional<std::string> newloc;
  int dt = 0;
};

// The pool's name for the server of `url` (any text for one that does not parse: the job
// then fails at once, in the dispatcher, with the designed message).
std::string host_key_of(const std::string& url) {
  url_record u;
  if (parseurl(url, u, false) != URLOK) return url;
  return pool_host_key(u);
}

// Starts retrieving a user's URL on the pool: the `position`-th of its list, or `urgent` when
// the caller waits for it now.
std::shared_ptr<user_fetch> start_user_fetch(const std::string& url, uint32_t position, bool urgent,
                                             bool quota_stops) {
  auto fetch = std::make_shared<user_fetch>();
  fetch->url = url;
  fetch->job = run_pool()->submit(
      host_key_of(url), place_under(nullptr, position),
      [fetch, quota_stops] {
        if (quota_stops && opt.quota != 0 && opt.downloaded > opt.quota) {
          fetch->status = QUOTAEXCEEDED;
          return;
        }
        fetch->status =
            retrieve_url(fetch->url, &fetch->local, &fetch->newloc, std::nullopt, &fetch->dt, true);
      },
      urgent);
  return fetch;
}

// The retrieval of the user's URL `url`, on the pool when there is one; waits for its end.
xfer_status fetch_user_url(const std::string& url, std::optional<std::string>& local,
                           std::optional<std::string>& newloc, int& dt) {
  if (!run_pool()) return retrieve_url(url, &local, &newloc, std::nullopt, &dt, true);
  std::shared_ptr<user_fetch> fetch = start_user_fetch(url, 0, true, false);
  run_pool()->wait(fetch->job);
  local = std::move(fetch->local);
  newloc = std::move(fetch->newloc);
  dt = fetch->dt;
  return fetch->status;
}

// After a user's document: removed at once with --delete-after.
void delete_after(const std::optional<std::string>& filename) {
  if (!filename || !opt.deleteafter || !file_exists_p(*filename)) return;
  logprintf(LV_VERBOSE, "Removing %s.\n", filename->c_str());
  if (unlink(filename->c_str()) != 0) logprintf(LV_NOTQUIET, "unlink: %s\n", std::strerror(errno));
  forget_downloaded(*filename);
}

// Several connections and no recursion: the URLs of a list run at once, each under the name it
// would have had in the list's order (given out before any starts). A URL met again waits for
// its earlier retrieval, which decides what the later one finds on disk. The status is the last
// URL's, as when they run one after another.
xfer_status retrieve_list_at_once(const std::vector<std::string>& urls, user_list kind,
                                  int* count) {
  const bool input_file = kind == user_list::input_file;
  std::vector<std::shared_ptr<user_fetch>> fetches;
  std::set<std::string> started;
  uint32_t position = 0;
  for (const std::string& url : urls) {
    if (!started.insert(url).second) {
      for (const auto& f : fetches)
        if (f->url == url) run_pool()->wait(f->job);
    }
    // The name is claimed here, in the list's order (a repeated URL's after its first
    // retrieval, which it may find on disk); the retrieval finds it claimed for it.
    url_record u;
    if (parseurl(url, u, false) == URLOK && u.proto == URLHTTP) claim_url_filename(u);
    fetches.push_back(start_user_fetch(url, position++, false, input_file));
  }
  xfer_status status = RETRIEVED;
  for (const auto& f : fetches) {
    run_pool()->wait(f->job);
    if (input_file) delete_after(f->local);
    status = f->status;
  }
  if (count) *count = static_cast<int>(fetches.size());
  return status;
}

}  // namespace

xfer_status retrieve_user_url(const std::string& url, std::optional<std::string>* file) {
  std::optional<std::string> local, newloc;
  int dt = 0;
  xfer_status status = fetch_user_url(url, local, newloc, dt);
  if (opt.recursive && status == RETRIEVED && (dt & DOC_HTML) && local)
    status = recursive_retrieve(*local, newloc ? *newloc : url);
  if (file) *file = std::move(local);
  return status;
}

xfer_status retrieve_user_urls(const std::vector<std::string>& urls, user_list kind, int* count) {
  if (run_pool() && !opt.recursive) return retrieve_list_at_once(urls, kind, count);
  const bool input_file = kind == user_list::input_file;
  xfer_status status = RETRIEVED;
  int n = 0;
  for (const std::string& url : urls) {
    if (input_file && opt.quota != 0 && opt.downloaded > opt.quota) {
      status = QUOTAEXCEEDED;
      break;
    }
    std::optional<std::string> filename;
    status = retrieve_user_url(url, &filename);
    if (input_file) delete_after(filename);
    ++n;
  }
  if (count) *count = n;
  return status;
}

xfer_status retrieve_from_file(const std::string& file, bool html, int* count) {
  bool unreadable = false;
  urlpos_list list = html ? get_urls_html(file, std::nullopt, opt.spider != 0, &unreadable)
                          : get_urls_file(file, &unreadable);

  recursive_reset();
  std::vector<std::string> urls;
  urls.reserve(list.size());
  for (const urlpos& link : list) urls.push_back(link.url);
  xfer_status status = retrieve_user_urls(urls, user_list::input_file, count);
  // A list that could not be read is a failure, unlike a readable list without URLs.
  if (unreadable && urls.empty()) status = FILEOPENFAIL;
  return status;
}
