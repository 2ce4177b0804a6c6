// The process-wide settings record `opt`, filled by the defaults, the startup files and the
// command line (see init.h), and read by every other module under the startup-command names.
// Also the program name `exec_name`, the prefix of messages printed before the log is open.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/shared_count.h"

using string_vector = std::vector<std::string>;

struct option_set {
  int verbose = -1;  // -1: not set; resolved by main from `quiet`
  int quiet = 0;
  int tries = 20;  // 0: unlimited
  int background = 0;
  int killlonger = 0;
  int ignorelength = 0;
  int recursive = 0;
  int spanhosts = 0;
  int relativeonly = 0;
  int noparent = 0;
  int simplehostcheck = 0;
  int reclevel = 5;  // 0: unlimited
  int dirstruct = 0;
  int nodirstruct = 0;
  int cutdirs = 0;
  int addhostdir = 1;
  int noclobber = 0;
  std::string dirprefix = ".";
  std::optional<std::string> logfile;
  std::optional<std::string> warcfile;  // the WARC archive of the run (--warc-file)
  int no_flush = 0;
  std::optional<std::string> input;
  int forcehtml = 0;
  int spider = 0;
  string_vector accept;  // empty: absent
  string_vector reject;
  string_vector excludedirectories;
  string_vector includedirectories;
  string_vector domains;
  string_vector excludedomains;
  int followftp = 0;
  int retrsymlinks = 0;
  std::optional<std::string> outputdocument;
  FILE* output_stream = nullptr;
  int alwaysrest = 0;
  std::string login = "anonymous";
  std::optional<std::string> passwd;
  int netrc = 1;
  int glob = 1;
  int passiveftp = 0;
  std::optional<std::string> httpuser;
  std::optional<std::string> httppasswd;
  std::string header;  // extra request header lines, each ended by CR LF
  int useproxy = 1;
  int cache = 1;
  std::optional<std::string> httpproxy;
  std::optional<std::string> ftpproxy;
  std::optional<std::string> httpsproxy;  // for "https://" URLs, through a CONNECT tunnel
  string_vector noproxy;
  std::optional<std::string> base;
  std::optional<std::string> proxyuser;
  std::optional<std::string> proxypasswd;
  int timeout = 900;  // seconds
  int wait = 0;       // seconds
  int robots = 1;
  long long quota = 0;  // bytes; 0: none
  // The most bytes per second that the whole run reads, all transfers together; 0: no limit.
  long long limitrate = 0;
  // Seconds that one try of a document may take, connecting included; 0: no deadline.
  int deadline = 0;
  // Transfers at once: at most `connections` in all (1: one after another, as designed), and at
  // most `hostconnections` of them to one host.
  int connections = 1;
  int hostconnections = 6;
  // The run's totals, added to by every transfer (several at once with more connections).
  shared_count<long long> downloaded = 0;
  shared_count<int> numfiles = 0;
  int serverresponse = 0;
  int saveheaders = 0;
  int debug = 0;
  int timestamping = 0;
  int backups = 0;
  std::optional<std::string> useragent;
  int convertlinks = 0;
  // Offline mirrors: fetch what pages need to display (stylesheets, icons, and what CSS
  // references); convert every link to a downloaded document, relative ones too, to the escaped
  // relative URL of its local copy; keep the original of each converted file beside it as
  // "NAME.orig" and compare time-stamps against it.
  int pageassets = 0;
  int locallinks = 0;
  // HTTP: the file name of a Content-Disposition header names the local file (its last element).
  int contentdisposition = 0;
  int keeporiginals = 0;
  int removelisting = 1;
  int htmlify = 1;
  int dotbytes = 1024;
  int dotsinline = 50;
  int dotspacing = 10;
  // The display of a transfer: -1 when no style was chosen (the bar when the log goes to a
  // terminal, dots elsewhere), 0 dots, 1 the bar (still dots where the log is no terminal).
  int progressbar = -1;
  int deleteafter = 0;
  // HTTPS: certificates are checked against the system store, or the CA file and directory.
  int checkcertificate = 1;
  std::optional<std::string> cacertificate;
  std::optional<std::string> cadirectory;
  // Address family of connections: 0 both (IPv4 addresses first), 4 IPv4 only, 6 IPv6 only.
  int inetfamily = 0;
  // Persistent connections (HTTP/1.0 keep-alive): -1 when not set (on for https:// only),
  // 0 off, 1 on for http:// too.
  int keepalive = -1;
  // HTTP/1.1 requests (chunked bodies, interim responses): -1 when not set (on for https://
  // only), 0 off, 1 on for http:// too.
  int http11 = -1;
  // Compressed bodies (Accept-Encoding, decoded as they arrive): -1 when not set (on wherever
  // HTTP/1.1 is on for the request), 0 off, 1 on.
  int compression = -1;
  // HTTP/2 with "https://" servers that choose it (ALPN), for requests that keep their
  // connection: one connection per server carries every request to it.
  int http2 = 1;
  // Cookies: kept for the run and sent back (unless off), loaded from and saved to a cookie
  // file in the Netscape format; session cookies are saved only with keepsessioncookies.
  int cookies = 1;
  std::optional<std::string> loadcookies;
  std::optional<std::string> savecookies;
  int keepsessioncookies = 0;
};

extern option_set opt;

// The program name as invoked (argv[0] after its last "/").
extern std::string exec_name;

// Resets `opt` to the built-in defaults (no_proxy taken from the environment).
void defaults();
