// The run's WARC archive (--warc-file): one writer that every transfer of the run shares, and
// the index of its captures, written beside the archive ("FILE.cdxj", sorted) when the run ends.
// With no archive asked for, run_warc() is null and the clients capture nothing.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/cdxj.h"
#include "archive/warc_writer.h"
#include "net/rbuf.h"

using warc_fields = std::vector<std::pair<std::string, std::string>>;

// Opens the archive (a numbered name when `name` exists) and writes its warcinfo record with
// `info`. False with *err set ("`name': reason") when the archive cannot be written.
bool warc_run_open(const std::string& name, const warc_fields& info, std::string* err);
// The run's writer; nullptr when no archive is written.
warc_writer* run_warc();
// The run's index of captures; nullptr when no archive is written.
cdxj_index* run_warc_index();
// Writes the index beside the archive (listing the records the archive holds) and closes both.
// False when the archive is incomplete: with *err set when the index cannot be written, with
// *err empty when a record could not be written (reported then, and the archive stopped there).
// Nothing happens when no archive is open.
bool warc_run_close(std::string* err);

// From a signal handler just before the process ends: cuts the archive back to its last
// complete record (a record being written is dropped). Async-signal-safe; nothing happens when
// no archive is open. The index is not written: a killed run has none.
void warc_run_cut_back_at_exit();

// The arguments of the run as the warcinfo record lists them: joined by spaces, with every
// password (the values of the password options and commands, and of user:password@ in URLs)
// replaced by "*password*", since a password must never be written where others read it.
std::string warc_arguments(const std::vector<std::string>& args);

// A request as its record keeps it: the credentials of Authorization and Proxy-Authorization
// lines replaced by "*password*" after their scheme ("Authorization: Basic *password*"), since
// an archive is read by others; every other byte as sent.
std::string warc_masked_request(const std::string& request);

// One HTTP(S) exchange kept in the run's archive: the request as sent, and the response as it
// comes off the connection (as a read buffer's tap), head and body before any chunk or content
// decoding. finish() appends the request record and the response record, linked by
// WARC-Concurrent-To, and indexes the response. The response is spooled (bounded memory).
class warc_http_capture final : public rbuf_tap {
 public:
  warc_http_capture(warc_writer& writer, std::string target_uri, const std::string& request,
                    std::string peer_ip);
  // Writes the records as finish() does if nothing was written yet.
  ~warc_http_capture();
  void take(const char* data, int size) override;
  // Appends the records: `truncated` says why the response holds less than the whole message.
  // A response of which no byte came is left out (the request record alone is written). The
  // first failed write is logged and stops the archive (nothing is appended after it); the run
  // goes on.
  void finish(warc_truncated truncated);
  // Ends the reading: the records wait for finish() or finish_unchanged(), or are written as
  // finish(truncated) would write them when the capture is dropped.
  void hold(warc_truncated truncated);
  // The answer to a time-stamping HEAD that showed the local copy current: the request record
  // and a revisit record (profile server-not-modified) holding the server's head, in place of a
  // response record. Needs a held capture.
  void finish_unchanged();

  warc_http_capture(const warc_http_capture&) = delete;
  warc_http_capture& operator=(const warc_http_capture&) = delete;

 private:
  warc_writer& writer_;
  std::string uri_;
  std::string ip_;
  time_t date_;
  warc_block request_;
  warc_block response_;
  std::string head_;  // the response's first bytes, up to its head's end, for the index
  int failed_errno_ = 0;
  bool failed_ = false;
  bool done_ = false;
  warc_truncated held_ = warc_truncated::none;
  void write(warc_truncated truncated, bool unchanged);
};

// One FTP retrieval (a file or a listing) kept in the run's archive as a resource record: the
// data connection's bytes as they came (a read buffer's tap). finish() appends the record and
// indexes it; a capture dropped unfinished is written as cut short ("unspecified").
class warc_resource_capture final : public rbuf_tap {
 public:
  warc_resource_capture(warc_writer& writer, std::string target_uri, std::string peer_ip,
                        std::string content_type);
  ~warc_resource_capture();
  void take(const char* data, int size) override;
  // `truncated` says why the record holds less than the whole resource.
  void finish(warc_truncated truncated);

  warc_resource_capture(const warc_resource_capture&) = delete;
  warc_resource_capture& operator=(const warc_resource_capture&) = delete;

 private:
  warc_writer& writer_;
  std::string uri_;
  std::string ip_;
  std::string type_;
  time_t date_;
  warc_block block_;
  int failed_errno_ = 0;
  bool failed_ = false;
  bool done_ = false;
};

// The status code and the media type (lower-case, without parameters) of an HTTP response head.
void warc_response_facts(const std::string& head, std::string* status, std::string* mime);
