#include "http/http.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "archive/warc_run.h"
#include "base/options.h"
#include "base/paths.h"
#include "base/text.h"
#include "http/http_date.h"
#include "http/http_exchange.h"
#include "http/http_request.h"
#include "log/log.h"
#include "support/fs.h"
#include "support/platform.h"
#include "transfer/pool.h"
#include "transfer/progress.h"
#include "transfer/retry.h"
#include "url/local_names.h"
#include "url/originals.h"
#include "url/rules.h"

namespace {

// 1 until the first HTTP try of the run has started; later tries wait opt.wait first.
int first_retrieval = 1;

struct local_stat {
  std::time_t mtime;
  long long size;
};

std::optional<local_stat> stat_local(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return std::nullopt;
  return local_stat{st.st_mtime, static_cast<long long>(st.st_size)};
}

// What the steps of one http_loop call share. The first group lasts for the call; the second
// belongs to the current try.
struct retrieval {
  retrieval(url_record& server, std::optional<std::string>& location, int& flags)
      : u(server), req(server.proxied ? *server.proxied : server), newloc(location), dt(flags) {}
  retrieval(const retrieval&) = delete;
  retrieval& operator=(const retrieval&) = delete;
  const std::string& local() const { return *u.local; }

  url_record& u;    // the server connected to
  url_record& req;  // the document asked for
  std::optional<std::string>& newloc;
  int& dt;
  std::string shown;                 // the name in messages: the output document's, or local()
  std::string url_shown;             // the requested URL, password hidden
  std::optional<local_stat> before;  // the local file before the first try, for time-stamping
  bool ts_pending = false;           // the time-stamping HEAD is still to be made
  bool head_made = false;
  bool name_from_url = false;  // the local name was made here, not given by the caller
  bool server_named = false;   // a response named the local file: the name stays from then on
  int count = 0;               // the try counter
  long long asked_from = 0;    // the offset the current try asked to resume at
  std::time_t tmr = -1;        // the remote time (even seconds), -1 while unknown

  http_result hs;
  std::string tms;  // time of day after the exchange, for its messages
  int saved_errno = 0;
};

// 1-3. The local name, unless the caller set one, and the name shown in messages.
xfer_status name_local_file(retrieval& r) {
  r.newloc.reset();
  if (r.req.url.find('*') != std::string::npos)
    logputs(LV_VERBOSE, "Warning: wildcards not supported in HTTP.\n");
  if (!r.u.local) {
    // An HTML document that an earlier run saved with an html suffix is found under it.
    r.u.local = saved_local_name(url_filename(r.req));
    r.name_from_url = true;
  }
  r.shown = opt.outputdocument ? *opt.outputdocument : r.local();
  return NOERR;
}

// An existing file with the html suffix is taken as HTML, whatever a response said.
void flag_local_html(retrieval& r) {
  auto suf = suffix(r.local());
  if (suf && (*suf == "html" || *suf == "htm")) r.dt |= DOC_HTML;
}

// 4. No-clobber: an existing file is taken as retrieved.
xfer_status check_no_clobber(retrieval& r) {
  if (!opt.noclobber || !file_exists_p(r.local())) return NOERR;
  logprintf(LV_VERBOSE, "File `%s' already there, will not retrieve.\n", r.local().c_str());
  r.dt |= DOC_RETRIEVED;
  flag_local_html(r);
  return RETRIEVED;
}

xfer_status check_request_settings(retrieval&) {
  return request_settings_safe() ? NOERR : BADSTATUS;
}

// 5-6. The local file's time and size for time-stamping; the flags and the counter start.
xfer_status start_tries(retrieval& r) {
  if (opt.timestamping) {
    // A converted page is compared by the original it kept.
    r.before = stat_local(server_copy(r.local()));
    r.ts_pending = r.before.has_value();
  }
  r.dt = DOC_RANGES_OK;
  r.url_shown = str_url(r.req, true).value_or(r.req.url);
  r.count = 0;
  return NOERR;
}

// 7.1-7.4. Count the try, wait between tries, print its banner.
xfer_status begin_try(retrieval& r) {
  ++r.count;
  if (transfer_pool* pool = run_pool()) {
    // Several transfers: --wait spaces the requests to each host, not those of the whole run.
    pool->take_turn(pool_host_key(r.req), std::chrono::seconds(opt.wait));
  } else {
    if (!first_retrieval && opt.wait) wait_seconds(static_cast<unsigned>(opt.wait));
    first_retrieval = 0;
  }
  std::string tms = time_str();
  if (opt.verbose) {
    char tries[24] = "        ";
    if (r.count > 1) std::snprintf(tries, sizeof tries, "(try:%2d)", r.count);
    logprintf(LV_VERBOSE, "--%s--  %s\n  %s => `%s'\n", tms.c_str(), r.url_shown.c_str(), tries,
              r.shown.c_str());
    os2title(0, r.url_shown);
  }
  return NOERR;
}

// 7.5-7.7. HEAD or GET, the resume offset, and Pragma: no-cache through a proxy.
xfer_status set_request_flags(retrieval& r) {
  if (opt.spider || r.ts_pending)
    r.dt |= DOC_HEAD_REQUEST;
  else
    r.dt &= ~DOC_HEAD_REQUEST;
  r.hs = http_result{};
  r.hs.name_from_url = r.name_from_url;
  // A name given by the caller is the URL's too (the first URL's, kept over redirections); only
  // the output document is never renamed.
  r.hs.server_may_name = opt.contentdisposition && !opt.output_stream && !r.server_named;
  if ((r.count > 1 && (r.dt & DOC_RANGES_OK)) || opt.alwaysrest) {
    if (auto st = stat_local(r.local())) r.hs.resume_from = st->size;
  }
  r.asked_from = r.hs.resume_from;
  if (r.u.proxied && (r.count > 1 || !opt.cache))
    r.dt |= DOC_NO_CACHE;
  else
    r.dt &= ~DOC_NO_CACHE;
  return NOERR;
}

// 8. After a failed try: printwhat's verdict, and another try unless opt.tries are used up.
xfer_status another_try(retrieval& r) {
  printwhat(r.count, opt.tries);
  if (opt.tries != 0 && r.count >= opt.tries) return TRIESEXCEEDED;
  return NOERR;
}

// 7.8-7.9. The exchange, and what its status means for the loop.
xfer_status run_exchange(retrieval& r) {
  xfer_status err;
  {
    const try_timer deadline;  // --deadline: connecting, request, head and body
    err = gethttp(r.u, r.hs, &r.dt);
    r.saved_errno = errno;
  }
  if (!opt.outputdocument) r.shown = r.local();  // an HTML document may have taken a suffix
  r.tms = time_str();
  if (r.hs.location) r.newloc = r.hs.location;
  // Several transfers: a server that refuses or resets a connection while others to it are
  // open takes fewer connections than were opened; the document is asked for again over the
  // ones that work.
  if ((err == CONNREFUSED || r.saved_errno == ECONNRESET) && r.hs.status_code == -1) {
    if (transfer_pool* pool = run_pool(); pool && pool->ease_off(pool_host_key(r.req)))
      return another_try(r);
  }
  switch (err) {
    case HOSTFAIL:
    case CONNREFUSED:
    case AUTHREFUSED:
    case TLSFAIL:
    case PROXYFAIL:
    case RESPONSEFAIL:
    case QUOTAEXCEEDED:
      return err;
    case FILEOPENFAIL:
    case FILEWRITEFAIL:
      logputs(LV_VERBOSE, "\n");
      logprintf(LV_NOTQUIET, "Cannot write to `%s' (%s).\n", r.local().c_str(),
                std::strerror(r.saved_errno));
      return err;
    case NEWLOC:
      if (!r.hs.location) {
        logprintf(LV_NOTQUIET, "ERROR: Redirection (%d) without location.\n", r.hs.status_code);
        return BADSTATUS;
      }
      return NEWLOC;
    case XFERDONE:
      return XFERDONE;
    default:  // SOCKFAIL, CONNFAIL, HDREOF, HDRREADFAIL, RANGEMISMATCH, SENDFAIL
      return another_try(r);
  }
}

// After a response that named the local file: its checks are made as they were for the name
// from the URL (steps 4-6), then the loop asks again for the body under the new name. The name
// is kept from now on, so this happens once.
xfer_status check_server_name(retrieval& r) {
  if (!r.hs.server_named) return XFERDONE;
  r.server_named = true;
  if (!r.hs.name_to_check) return XFERDONE;
  r.dt = 0;
  xfer_status st = check_no_clobber(r);
  if (st == NOERR) st = start_tries(r);
  return st;
}

// A resumed request answered 416 has nothing past the end of the local file: it is complete,
// unless the server names a length that is not the local file's.
xfer_status check_already_complete(retrieval& r) {
  if (r.hs.status_code != 416 || r.asked_from == 0) return XFERDONE;
  if (r.hs.range_total != -1 && r.hs.range_total != r.asked_from) return XFERDONE;
  logputs(LV_VERBOSE, "The file is already fully retrieved; nothing to do.\n\n");
  r.dt |= DOC_RETRIEVED;
  r.dt &= ~DOC_HTML;
  flag_local_html(r);
  return RETRIEVED;
}

// The longest pause a Retry-After may ask of the run for one host.
constexpr long long max_server_pause = 600;

// With several transfers, a server that answers 429 or 503 with Retry-After gets no request
// for as long as it asks (at most max_server_pause seconds), and the document is asked for
// again as another try; the transfers to other hosts go on meanwhile. One transfer at a time
// reports the status as an error, as designed.
xfer_status check_busy_server(retrieval& r) {
  transfer_pool* pool = run_pool();
  if (!pool || (r.hs.status_code != 429 && r.hs.status_code != 503) || !r.hs.retry_after)
    return XFERDONE;
  std::optional<long long> pause = retry_after_seconds(*r.hs.retry_after, std::time(nullptr));
  if (!pause) return XFERDONE;
  const long long seconds = std::min(*pause, max_server_pause);
  logprintf(LV_NOTQUIET, "%s ERROR %d: %s.\n", r.tms.c_str(), r.hs.status_code,
            r.hs.status_text ? r.hs.status_text->c_str() : "");
  logprintf(LV_NOTQUIET, "The server asks for a pause of %lld seconds.\n", seconds);
  pool->hold_host(pool_host_key(r.req),
                  std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  return another_try(r);
}

// Outcome 1. A status that is neither success nor a followed redirection.
xfer_status check_status(retrieval& r) {
  if (r.dt & DOC_RETRIEVED) return XFERDONE;
  if (!opt.verbose) logprintf(LV_TERSE, "%s:\n", r.url_shown.c_str());
  logprintf(LV_NOTQUIET, "%s ERROR %d: %s.\n", r.tms.c_str(), r.hs.status_code,
            r.hs.status_text ? r.hs.status_text->c_str() : "");
  logputs(LV_VERBOSE, "\n");
  return BADSTATUS;
}

// Outcome 2. The remote time, from the first response only (the HEAD when time-stamping).
xfer_status take_remote_time(retrieval& r) {
  if (r.head_made) return XFERDONE;
  if (opt.timestamping && !r.hs.last_modified) {
    logputs(LV_NOTQUIET, "Last-modified header missing -- time-stamps turned off.\n");
  } else if (r.hs.last_modified) {
    r.tmr = http_atotm(*r.hs.last_modified);
    if (r.tmr == -1)
      logputs(LV_VERBOSE, "Last-modified header invalid -- time-stamp ignored.\n");
    else
      r.tmr &= ~static_cast<std::time_t>(1);
  }
  return XFERDONE;
}

// Outcome 3. After the time-stamping HEAD: RETRIEVED when the local file is current, else on
// to the GET, which starts the count again (the HEAD is not a try).
xfer_status compare_timestamps(retrieval& r) {
  if (!r.ts_pending) return XFERDONE;
  // --warc-file: the HEAD's records are written on return, as a revisit when nothing is fetched.
  std::shared_ptr<warc_http_capture> held = std::move(r.hs.held_capture);
  r.head_made = true;
  r.ts_pending = false;
  r.dt &= ~DOC_HEAD_REQUEST;
  r.count = 0;
  if (r.tmr == -1) return NOERR;
  if (r.before->mtime < r.tmr) {
    logputs(LV_VERBOSE, "Remote file is newer, retrieving.\n");
    return NOERR;
  }
  if (r.hs.expected == -1 || r.before->size == r.hs.expected) {
    logprintf(LV_VERBOSE, "Local file `%s' is more recent, not retrieving.\n\n", r.local().c_str());
    if (held) held->finish_unchanged();
    return RETRIEVED;
  }
  logprintf(LV_VERBOSE, "The sizes do not match (local %ld), retrieving.\n",
            static_cast<long>(r.before->size));
  return NOERR;
}

// Outcome 4. A complete body gets the remote time.
xfer_status set_local_time(retrieval& r) {
  const http_result& hs = r.hs;
  bool complete = hs.received == hs.expected ||
                  (hs.transfer_result == 0 &&
                   (hs.expected == -1 || (hs.received >= hs.expected && !opt.killlonger)));
  if (!opt.output_stream && r.tmr != -1 && !opt.spider && complete) touch(r.local(), r.tmr);
  return XFERDONE;
}

// Outcome 5. The spider only reports the status.
xfer_status report_spider(retrieval& r) {
  if (!opt.spider) return XFERDONE;
  logprintf(LV_NOTQUIET, "%d %s\n\n", r.hs.status_code,
            r.hs.status_text ? r.hs.status_text->c_str() : "");
  return RETRIEVED;
}

// Outcome 6-7. "saved" for a whole body, counted; otherwise why not, and maybe another try.
xfer_status report_verdict(retrieval& r) {
  const http_result& hs = r.hs;
  const char* tms = r.tms.c_str();
  const char* shown = r.shown.c_str();
  std::string rt = rate(hs.received - hs.resume_from, hs.elapsed_ms);
  long received = static_cast<long>(hs.received);
  long expected = static_cast<long>(hs.expected);
  bool saved_whole =
      hs.transfer_result == 0 && hs.expected != -1 && hs.received > hs.expected && !opt.killlonger;
  if (hs.received == hs.expected || saved_whole) {
    logprintf(LV_VERBOSE, "%s (%s) - `%s' saved [%ld/%ld]\n\n", tms, rt.c_str(), shown, received,
              expected);
    logprintf(LV_TERSE, "%s URL:%s [%ld/%ld] -> \"%s\" [%d]\n", tms, r.url_shown.c_str(), received,
              expected, shown, r.count);
  } else if (hs.transfer_result == 0 && hs.expected == -1) {
    logprintf(LV_VERBOSE, "%s (%s) - `%s' saved [%ld]\n\n", tms, rt.c_str(), shown, received);
    logprintf(LV_TERSE, "%s URL:%s [%ld] -> \"%s\" [%d]\n", tms, r.url_shown.c_str(), received,
              shown, r.count);
  } else {
    if (hs.transfer_result == 0 && hs.received < hs.expected) {
      logprintf(LV_VERBOSE, "%s (%s) - Connection closed at byte %ld. ", tms, rt.c_str(), received);
    } else if (hs.transfer_result == 0) {
      logprintf(LV_VERBOSE, "%s (%s) - Connection closed at byte %ld/%ld. ", tms, rt.c_str(),
                received, expected);
    } else if (r.saved_errno == ETIME && hs.expected == -1) {
      logprintf(LV_VERBOSE, "%s (%s) - %s at byte %ld. ", tms, rt.c_str(),
                deadline_reached().c_str(), received);
    } else if (r.saved_errno == ETIME) {
      logprintf(LV_VERBOSE, "%s (%s) - %s at byte %ld/%ld. ", tms, rt.c_str(),
                deadline_reached().c_str(), received, expected);
    } else if (hs.expected == -1) {
      logprintf(LV_VERBOSE, "%s (%s) - Read error at byte %ld (%s). ", tms, rt.c_str(), received,
                std::strerror(r.saved_errno));
    } else {
      logprintf(LV_VERBOSE, "%s (%s) - Read error at byte %ld/%ld (%s). ", tms, rt.c_str(),
                received, expected, std::strerror(r.saved_errno));
    }
    return another_try(r);
  }
  ++opt.numfiles;
  opt.downloaded += hs.received;
  if (!opt.output_stream) drop_original(r.local());
  return RETRIEVED;
}

// 7. One try. Before the exchange a step hands over with NOERR; after it, with XFERDONE (the
// exchange completed and its outcome is still being judged). The try ends with NOERR when
// another try follows, or with the status http_loop returns.
xfer_status one_try(retrieval& r) {
  xfer_status st = begin_try(r);                       // 7.1-7.4: count, wait, banner
  if (st == NOERR) st = set_request_flags(r);          // 7.5-7.7: HEAD, resume, no-cache
  if (st == NOERR) st = run_exchange(r);               // 7.8-7.9: gethttp, and its status
  if (st == XFERDONE) st = check_server_name(r);       // the server's name: NOERR to check it
  if (st == XFERDONE) st = check_already_complete(r);  // RETRIEVED on a 416
  if (st == XFERDONE) st = check_busy_server(r);       // another try after a pause
  if (st == XFERDONE) st = check_status(r);            // BADSTATUS
  if (st == XFERDONE) st = take_remote_time(r);        // Last-Modified
  if (st == XFERDONE) st = compare_timestamps(r);      // RETRIEVED, or on to the GET
  if (st == XFERDONE) st = set_local_time(r);          // touch
  if (st == XFERDONE) st = report_spider(r);           // RETRIEVED
  if (st == XFERDONE) st = report_verdict(r);          // RETRIEVED, or another try
  return st;
}

}  // namespace

xfer_status http_loop(url_record& u, std::optional<std::string>& newloc, int* dt) {
  retrieval r(u, newloc, *dt);
  xfer_status st = name_local_file(r);              // 1-3
  if (st == NOERR) st = check_no_clobber(r);        // 4: RETRIEVED
  if (st == NOERR) st = check_request_settings(r);  // BADSTATUS
  if (st == NOERR) st = start_tries(r);             // 5-6
  while (st == NOERR) st = one_try(r);              // 7-8
  if (r.server_named) *dt |= DOC_SERVER_NAMED;
  return st;
}
