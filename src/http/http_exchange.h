// One HTTP/1.0 or HTTP/1.1 exchange: connect, send one GET or HEAD, read the response head (past
// any interim heads), answer one authentication challenge, and copy the body into the local
// file, undoing its chunked framing and content coding on the way. The retrieval loop
// (http.cpp) calls gethttp once per try and reads the outcome from http_result and the
// document flags.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/xfer_status.h"
#include "url/url.h"

class warc_http_capture;

// The outcome of one exchange; the caller sets resume_from before gethttp.
struct http_result {
  long long received = 0;     // bytes in the local file after the body transfer
  long long expected = -1;    // whole document length; -1 when not announced or decoded
  long long resume_from = 0;  // in: offset to resume at; out: 0 without a Content-Range
  int transfer_result = -1;   // 0 closed normally, -1 read error, -2 write error
  std::optional<std::string> location;
  std::optional<std::string> last_modified;
  std::optional<std::string> retry_after;  // Retry-After, as sent
  std::optional<std::string> status_text;
  int status_code = -1;
  long long range_total = -1;  // the document length a Content-Range gave; -1 when none
  long elapsed_ms = 0;
  // In: the local name was made from the URL (not given by the caller), so that with local
  // links an HTML document may take an html suffix (html_local_name) before it is written.
  bool name_from_url = false;
  // In: the file name of a Content-Disposition header in a 2xx response may name the local
  // file (server_local_name), changing u.local before the body is written.
  bool server_may_name = false;
  // Out: the server named the local file in this exchange.
  bool server_named = false;
  // Out: it named a file whose checks (no-clobber, time-stamps, resumption) the caller must make
  // before the body is fetched; the body was not read.
  bool name_to_check = false;
  // Out, with --warc-file: a time-stamping HEAD's capture, whose response record waits for the
  // caller's verdict (a revisit record when the local file is current). Dropping it writes the
  // records as they came; the next exchange drops it.
  std::shared_ptr<warc_http_capture> held_capture;
};

// One try of `u` (through the proxy when u.proxied is set): XFERDONE, NEWLOC, or a failure
// status. Unless `*dt` holds DOC_HEAD_REQUEST, u.local names the file the body goes to.
xfer_status gethttp(url_record& u, http_result& hs, int* dt);
