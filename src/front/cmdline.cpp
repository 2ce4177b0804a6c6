/*
 * Turns the command line into settings by translating options into the named commands that startup
 * files use as well. getopt_long reduces each option, short or long, to one integer; find_command
 * looks that integer up in a table, and the row's command goes to setval, which writes the shared
 * opt. Options that print and exit, the -n letters, -e and the append flag of -a have cases of
 * their own. Options act as they are met, so a later one replaces or adds to what an earlier one
 * set. check_conflicts reads the finished opt and therefore has to run last.
 */
#include "front/cmdline.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "base/options.h"
#include "base/version.h"
#include "front/init.h"
#include "net/host.h"

namespace {

// A colon after a letter means that it takes an argument, and this has to agree with the long
// option that returns the same letter, since both end in the same case. Because 'n' takes one,
// getopt reads -nv as option n with the argument "v", which is how the two-letter forms work
// without entries of their own. A letter takes effect only through a case in apply_options or a
// row in option_commands.
const char short_options[] = "46hVqvdksxmNWrHSLcFbEY:g:T:U:O:l:n:i:o:a:t:D:A:R:P:B:e:Q:X:I:w:";

// Values returned for the long options that have no short letter.
enum long_only : int {
  // Starting at 256 keeps these values above every single-character code, so letters and long-only
  // options can share one switch and one table without a clash. The order is free, since nothing
  // depends on a particular number.
  OPT_BACKUPS = 256,
  OPT_CACERTIFICATE,
  OPT_CADIRECTORY,
  OPT_NOCHECKCERTIFICATE,
  OPT_CACHE,
  OPT_CONNECTIONS,
  OPT_CUTDIRS,
  OPT_CONTENTDISPOSITION,
  OPT_DEADLINE,
  OPT_DELETEAFTER,
  OPT_DONTREMOVELISTING,
  OPT_DOTSTYLE,
  OPT_EXCLUDEDOMAINS,
  OPT_FOLLOWFTP,
  OPT_HEADER,
  OPT_HOSTCONNECTIONS,
  OPT_HTMLIFY,
  OPT_HTTP11,
  OPT_NOHTTP11,
  OPT_COMPRESSION,
  OPT_NOCOMPRESSION,
  OPT_HTTP2,
  OPT_HTTPPASSWD,
  OPT_HTTPUSER,
  OPT_IGNORELENGTH,
  OPT_KEEPALIVE,
  OPT_KEEPORIGINALS,
  OPT_KEEPSESSIONCOOKIES,
  OPT_LIMITRATE,
  OPT_LOADCOOKIES,
  OPT_LOCALLINKS,
  OPT_NOCOOKIES,
  OPT_NOKEEPALIVE,
  OPT_NOHTTP2,
  OPT_NOCLOBBER,
  OPT_NODIRECTORIES,
  OPT_NOHOSTDIRECTORIES,
  OPT_NOHOSTLOOKUP,
  OPT_NOPARENT,
  OPT_NONVERBOSE,
  OPT_PAGEASSETS,
  OPT_PASSIVEFTP,
  OPT_PROXYPASSWD,
  OPT_PROXYUSER,
  OPT_RETRSYMLINKS,
  OPT_SAVECOOKIES,
  OPT_SPIDER,
  OPT_WARCFILE,
};

// With a null flag pointer, getopt_long returns the last column, so two names with the same value
// are synonyms, as force-directories and force-hier are. It also accepts an unambiguous beginning
// of a name: --recur works as --recursive, but --http fits several rows and is refused, so a new
// name can take away an abbreviation that worked before. "no" is an exact name with an argument,
// which makes --no=v the same as -nv. The all-zero row marks the end and has to stay last.
const struct option long_options[] = {
    {"accept", required_argument, nullptr, 'A'},
    {"append-output", required_argument, nullptr, 'a'},
    {"background", no_argument, nullptr, 'b'},
    {"backups", required_argument, nullptr, OPT_BACKUPS},
    {"base", required_argument, nullptr, 'B'},
    {"ca-certificate", required_argument, nullptr, OPT_CACERTIFICATE},
    {"ca-directory", required_argument, nullptr, OPT_CADIRECTORY},
    {"cache", required_argument, nullptr, OPT_CACHE},
    {"compression", no_argument, nullptr, OPT_COMPRESSION},
    {"connections", required_argument, nullptr, OPT_CONNECTIONS},
    {"content-disposition", no_argument, nullptr, OPT_CONTENTDISPOSITION},
    {"continue", no_argument, nullptr, 'c'},
    {"convert-links", no_argument, nullptr, 'k'},
    {"cut-dirs", required_argument, nullptr, OPT_CUTDIRS},
    {"deadline", required_argument, nullptr, OPT_DEADLINE},
    {"debug", no_argument, nullptr, 'd'},
    {"delete-after", no_argument, nullptr, OPT_DELETEAFTER},
    {"directory-prefix", required_argument, nullptr, 'P'},
    {"domains", required_argument, nullptr, 'D'},
    {"dont-remove-listing", no_argument, nullptr, OPT_DONTREMOVELISTING},
    {"dot-style", required_argument, nullptr, OPT_DOTSTYLE},
    {"email-address", no_argument, nullptr, 'E'},
    {"exclude-directories", required_argument, nullptr, 'X'},
    {"exclude-domains", required_argument, nullptr, OPT_EXCLUDEDOMAINS},
    {"execute", required_argument, nullptr, 'e'},
    {"follow-ftp", no_argument, nullptr, OPT_FOLLOWFTP},
    {"force-directories", no_argument, nullptr, 'x'},
    {"force-hier", no_argument, nullptr, 'x'},
    {"force-html", no_argument, nullptr, 'F'},
    {"glob", required_argument, nullptr, 'g'},
    {"header", required_argument, nullptr, OPT_HEADER},
    {"host-connections", required_argument, nullptr, OPT_HOSTCONNECTIONS},
    {"help", no_argument, nullptr, 'h'},
    {"htmlify", required_argument, nullptr, OPT_HTMLIFY},
    {"http11", no_argument, nullptr, OPT_HTTP11},
    {"http-passwd", required_argument, nullptr, OPT_HTTPPASSWD},
    {"http-user", required_argument, nullptr, OPT_HTTPUSER},
    {"http2", no_argument, nullptr, OPT_HTTP2},
    {"ignore-length", no_argument, nullptr, OPT_IGNORELENGTH},
    {"include-directories", required_argument, nullptr, 'I'},
    {"inet4-only", no_argument, nullptr, '4'},
    {"inet6-only", no_argument, nullptr, '6'},
    {"input-file", required_argument, nullptr, 'i'},
    {"keep-alive", no_argument, nullptr, OPT_KEEPALIVE},
    {"keep-originals", no_argument, nullptr, OPT_KEEPORIGINALS},
    {"keep-session-cookies", no_argument, nullptr, OPT_KEEPSESSIONCOOKIES},
    {"level", required_argument, nullptr, 'l'},
    {"limit-rate", required_argument, nullptr, OPT_LIMITRATE},
    {"load-cookies", required_argument, nullptr, OPT_LOADCOOKIES},
    {"local-links", no_argument, nullptr, OPT_LOCALLINKS},
    {"mirror", no_argument, nullptr, 'm'},
    {"no", required_argument, nullptr, 'n'},
    {"no-check-certificate", no_argument, nullptr, OPT_NOCHECKCERTIFICATE},
    {"no-clobber", no_argument, nullptr, OPT_NOCLOBBER},
    {"no-cookies", no_argument, nullptr, OPT_NOCOOKIES},
    {"no-directories", no_argument, nullptr, OPT_NODIRECTORIES},
    {"no-host-directories", no_argument, nullptr, OPT_NOHOSTDIRECTORIES},
    {"no-host-lookup", no_argument, nullptr, OPT_NOHOSTLOOKUP},
    {"no-http2", no_argument, nullptr, OPT_NOHTTP2},
    {"no-keep-alive", no_argument, nullptr, OPT_NOKEEPALIVE},
    {"no-http11", no_argument, nullptr, OPT_NOHTTP11},
    {"no-compression", no_argument, nullptr, OPT_NOCOMPRESSION},
    {"no-parent", no_argument, nullptr, OPT_NOPARENT},
    {"non-verbose", no_argument, nullptr, OPT_NONVERBOSE},
    {"output-document", required_argument, nullptr, 'O'},
    {"output-file", required_argument, nullptr, 'o'},
    {"page-assets", no_argument, nullptr, OPT_PAGEASSETS},
    {"passive-ftp", no_argument, nullptr, OPT_PASSIVEFTP},
    {"proxy", required_argument, nullptr, 'Y'},
    {"proxy-passwd", required_argument, nullptr, OPT_PROXYPASSWD},
    {"proxy-user", required_argument, nullptr, OPT_PROXYUSER},
    {"quiet", no_argument, nullptr, 'q'},
    {"quota", required_argument, nullptr, 'Q'},
    {"recursive", no_argument, nullptr, 'r'},
    {"reject", required_argument, nullptr, 'R'},
    {"relative", no_argument, nullptr, 'L'},
    {"retr-symlinks", no_argument, nullptr, OPT_RETRSYMLINKS},
    {"save-cookies", required_argument, nullptr, OPT_SAVECOOKIES},
    {"save-headers", no_argument, nullptr, 's'},
    {"server-response", no_argument, nullptr, 'S'},
    {"span-hosts", no_argument, nullptr, 'H'},
    {"spider", no_argument, nullptr, OPT_SPIDER},
    {"timeout", required_argument, nullptr, 'T'},
    {"timestamping", no_argument, nullptr, 'N'},
    {"tries", required_argument, nullptr, 't'},
    {"use-proxy", required_argument, nullptr, 'Y'},
    {"user-agent", required_argument, nullptr, 'U'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"wait", required_argument, nullptr, 'w'},
    {"warc-file", required_argument, nullptr, OPT_WARCFILE},
    {nullptr, 0, nullptr, 0},
};

// An option that is a plain front for one command: the command takes `value`, or the option's
// argument when `value` is null.
struct option_command {
  // A letter or a long_only value as getopt_long returns it; in no_letters, one character of the
  // -n argument.
  int option;
  // Spelled as in the table that setval searches, without dashes. Case does not matter there, but
  // '-' and '_' are dropped only by parse_line, which this path does not go through.
  const char* command;
  // Null is allowed only where the option takes an argument. For an option without one optarg is
  // null too, and setval would then build a string_view from a null pointer.
  const char* value;
};

// The order of rows is free because find_command scans from the front. The value depends on the
// sense of the command and not on that of the option: --no-cookies switches "cookies" off, while
// --no-clobber switches "noclobber" on. Opposite options such as --http2 and --no-http2 write the
// same setting, so the last one given wins. An option that does more than set one command, like
// -a, has its own case in apply_options and no row here.
const option_command option_commands[] = {
    {'A', "accept", nullptr},
    {'b', "background", "on"},
    {OPT_BACKUPS, "backups", nullptr},
    {'B', "base", nullptr},
    {OPT_CACHE, "cache", nullptr},
    {OPT_CACERTIFICATE, "cacertificate", nullptr},
    {OPT_CADIRECTORY, "cadirectory", nullptr},
    {OPT_NOCHECKCERTIFICATE, "checkcertificate", "off"},
    {'4', "inetfamily", "ipv4"},
    {'6', "inetfamily", "ipv6"},
    {'c', "continue", "on"},
    {OPT_CONNECTIONS, "connections", nullptr},
    {OPT_CONTENTDISPOSITION, "contentdisposition", "on"},
    {'k', "convertlinks", "on"},
    {OPT_CUTDIRS, "cutdirs", nullptr},
    {OPT_DEADLINE, "deadline", nullptr},
    {'d', "debug", "on"},
    {OPT_DELETEAFTER, "deleteafter", "on"},
    {'P', "dirprefix", nullptr},
    {'D', "domains", nullptr},
    {OPT_DONTREMOVELISTING, "removelisting", "off"},
    {OPT_DOTSTYLE, "dotstyle", nullptr},
    {'X', "excludedirectories", nullptr},
    {OPT_EXCLUDEDOMAINS, "excludedomains", nullptr},
    {OPT_FOLLOWFTP, "followftp", "on"},
    {'x', "dirstruct", "on"},
    {'F', "forcehtml", "on"},
    {'g', "glob", nullptr},
    {OPT_HEADER, "header", nullptr},
    {OPT_HOSTCONNECTIONS, "hostconnections", nullptr},
    {OPT_HTMLIFY, "htmlify", nullptr},
    {OPT_HTTP11, "http11", "on"},
    {OPT_NOHTTP11, "http11", "off"},
    {OPT_COMPRESSION, "compression", "on"},
    {OPT_NOCOMPRESSION, "compression", "off"},
    {OPT_HTTP2, "http2", "on"},
    {OPT_NOHTTP2, "http2", "off"},
    {OPT_HTTPPASSWD, "httppasswd", nullptr},
    {OPT_HTTPUSER, "httpuser", nullptr},
    {OPT_IGNORELENGTH, "ignorelength", "on"},
    {'I', "includedirectories", nullptr},
    {'i', "input", nullptr},
    {OPT_KEEPALIVE, "keepalive", "on"},
    {OPT_NOKEEPALIVE, "keepalive", "off"},
    {OPT_KEEPORIGINALS, "keeporiginals", "on"},
    {OPT_KEEPSESSIONCOOKIES, "keepsessioncookies", "on"},
    {OPT_LOADCOOKIES, "loadcookies", nullptr},
    {'l', "reclevel", nullptr},
    {OPT_LIMITRATE, "limitrate", nullptr},
    {OPT_LOCALLINKS, "locallinks", "on"},
    {'m', "mirror", "on"},
    {OPT_NOCLOBBER, "noclobber", "on"},
    {OPT_NOCOOKIES, "cookies", "off"},
    {OPT_NODIRECTORIES, "dirstruct", "off"},
    {OPT_NOHOSTDIRECTORIES, "addhostdir", "off"},
    {OPT_NOHOSTLOOKUP, "simplehostcheck", "on"},
    {OPT_NOPARENT, "noparent", "on"},
    {OPT_NONVERBOSE, "verbose", "off"},
    {'O', "outputdocument", nullptr},
    {'o', "logfile", nullptr},
    {OPT_PAGEASSETS, "pageassets", "on"},
    {OPT_PASSIVEFTP, "passiveftp", "on"},
    {'Y', "useproxy", nullptr},
    {OPT_PROXYPASSWD, "proxypasswd", nullptr},
    {OPT_PROXYUSER, "proxyuser", nullptr},
    {'q', "quiet", "on"},
    {'Q', "quota", nullptr},
    {'r', "recursive", "on"},
    {'R', "reject", nullptr},
    {'L', "relativeonly", "on"},
    {OPT_RETRSYMLINKS, "retrsymlinks", "on"},
    {OPT_SAVECOOKIES, "savecookies", nullptr},
    {'s', "saveheaders", "on"},
    {'S', "serverresponse", "on"},
    {'H', "spanhosts", "on"},
    {OPT_SPIDER, "spider", "on"},
    {'T', "timeout", nullptr},
    {'N', "timestamping", "on"},
    {'t', "tries", nullptr},
    {'U', "useragent", nullptr},
    {'v', "verbose", "on"},
    {'w', "wait", nullptr},
    {OPT_WARCFILE, "warcfile", nullptr},
};

// The letters of -n and the command each one stands for.
const option_command no_letters[] = {
    {'v', "verbose", "off"},   {'h', "simplehostcheck", "on"}, {'H', "addhostdir", "off"},
    {'d', "dirstruct", "off"}, {'c', "noclobber", "on"},       {'r', "removelisting", "off"},
    {'p', "noparent", "on"},
};

// Linear search over the half-open range from begin to end, which lets both tables share it
// whatever their length. The result points into the table and is null when no row matches, so
// callers have to test it unless a row is certain to exist.
const option_command* find_command(const option_command* begin, const option_command* end,
                                   int option) {
  for (const option_command* row = begin; row != end; ++row)
    if (row->option == option) return row;
  return nullptr;
}

// Ends with its own newline and goes to standard output, so the callers add only what follows it.
void print_usage() { std::printf("Usage: %s [OPTION]... [URL]...\n", exec_name.c_str()); }

// One literal made of adjacent pieces. Nothing ties it to the option tables, so a new or renamed
// option has to be entered here by hand. The two-letter forms such as -nv appear as if they were
// options, though they are read as -n with a letter.
const char help_sections[] =
    "Startup:\n"
    "  -V,  --version           display the version of Zubo and exit.\n"
    "  -h,  --help              print this help.\n"
    "  -b,  --background        go to background after startup.\n"
    "  -e,  --execute=COMMAND   execute a `.zuborc' command.\n"
    "\n"
    "Logging and input file:\n"
    "  -o,  --output-file=FILE     log messages to FILE.\n"
    "  -a,  --append-output=FILE   append messages to FILE.\n"
    "  -d,  --debug                print debug output.\n"
    "  -q,  --quiet                quiet (no output).\n"
    "  -v,  --verbose              be verbose (this is the default).\n"
    "  -nv, --non-verbose          turn off verboseness, without being quiet.\n"
    "  -i,  --input-file=FILE      read URL-s from file.\n"
    "  -F,  --force-html           treat input file as HTML.\n"
    "\n"
    "Download:\n"
    "  -t,  --tries=NUMBER           set number of retries to NUMBER (0 unlimits).\n"
    "  -O   --output-document=FILE   write documents to FILE.\n"
    "  -nc, --no-clobber             don't clobber existing files.\n"
    "  -c,  --continue               restart getting an existing file.\n"
    "       --dot-style=STYLE        set retrieval display style.\n"
    "  -N,  --timestamping           don't retrieve files if older than local.\n"
    "  -S,  --server-response        print server response.\n"
    "       --spider                 don't download anything.\n"
    "  -T,  --timeout=SECONDS        set the read timeout to SECONDS.\n"
    "  -w,  --wait=SECONDS           wait SECONDS between retrievals.\n"
    "  -Y,  --proxy=on/off           turn proxy on or off.\n"
    "  -Q,  --quota=NUMBER           set retrieval quota to NUMBER.\n"
    "       --limit-rate=RATE        limit the download rate to RATE bytes per second.\n"
    "       --deadline=SECONDS       end each try of a document after SECONDS.\n"
    "       --connections=N          retrieve up to N documents at once.\n"
    "       --host-connections=N     at most N of them from one host (6).\n"
    "       --warc-file=FILE         also keep every exchange in the WARC archive FILE.\n"
    "  -4,  --inet4-only             connect to IPv4 addresses only.\n"
    "  -6,  --inet6-only             connect to IPv6 addresses only.\n"
    "\n"
    "Directories:\n"
    "  -nd  --no-directories            don't create directories.\n"
    "  -x,  --force-directories         force creation of directories.\n"
    "  -nH, --no-host-directories       don't create host directories.\n"
    "  -P,  --directory-prefix=PREFIX   save files to PREFIX/...\n"
    "       --cut-dirs=NUMBER           ignore NUMBER remote directory components.\n"
    "\n"
    "HTTP options:\n"
    "       --http-user=USER      set http user to USER.\n"
    "       --http-passwd=PASS    set http password to PASS.\n"
    "  -C,  --cache=on/off        (dis)allow server-cached data (normally allowed).\n"
    "       --ignore-length       ignore `Content-Length' header field.\n"
    "       --keep-alive          keep connections open (default for https only).\n"
    "       --no-keep-alive       one connection per request, also for https.\n"
    "       --http11              speak HTTP/1.1 (default for https only).\n"
    "       --no-http11           speak HTTP/1.0, also for https.\n"
    "       --compression         ask for compressed bodies and decode them\n"
    "                             (default where HTTP/1.1 is spoken).\n"
    "       --no-compression      ask for bodies as they are.\n"
    "       --http2               HTTP/2 with https servers that offer it (default).\n"
    "       --no-http2            HTTP/1 only.\n"
    "       --header=STRING       insert STRING among the headers.\n"
    "       --proxy-user=USER     set USER as proxy username.\n"
    "       --proxy-passwd=PASS   set PASS as proxy password.\n"
    "  -s,  --save-headers        save the HTTP headers to file.\n"
    "  -U,  --user-agent=AGENT    identify as AGENT instead of Zubo/VERSION.\n"
    "       --no-cookies          don't keep or send cookies.\n"
    "       --load-cookies=FILE   load cookies from FILE before the first request.\n"
    "       --save-cookies=FILE   save cookies to FILE at the end.\n"
    "       --keep-session-cookies  save session cookies too.\n"
    "       --content-disposition  save under the file name the server suggests.\n"
    "\n"
    "HTTPS options:\n"
    "       --ca-certificate=FILE   trust the CA certificates in FILE.\n"
    "       --ca-directory=DIR      trust the CA certificates in DIR (hashed names).\n"
    "       --no-check-certificate  don't check the server's certificate (unsafe).\n"
    "\n"
    "FTP options:\n"
    "       --retr-symlinks   retrieve FTP symbolic links.\n"
    "  -g,  --glob=on/off     turn file name globbing on or off.\n"
    "       --passive-ftp     use the \"passive\" transfer mode.\n"
    "\n"
    "Recursive retrieval:\n"
    "  -r,  --recursive             recursive web-suck -- use with care!.\n"
    "  -l,  --level=NUMBER          maximum recursion depth (0 to unlimit).\n"
    "       --delete-after          delete downloaded files.\n"
    "  -k,  --convert-links         convert non-relative links to relative.\n"
    "       --local-links           make every link to a downloaded file lead to\n"
    "                               its local copy, relative ones too (implies -k).\n"
    "       --keep-originals        keep each converted file as FILE.orig; -N\n"
    "                               compares against it.\n"
    "       --page-assets           also get the stylesheets, icons and images\n"
    "                               that pages and their CSS need to display.\n"
    "  -m,  --mirror                turn on options suitable for mirroring.\n"
    "  -nr, --dont-remove-listing   don't remove `.listing' files.\n"
    "\n"
    "Recursive accept/reject:\n"
    "  -A,  --accept=LIST                list of accepted extensions.\n"
    "  -R,  --reject=LIST                list of rejected extensions.\n"
    "  -D,  --domains=LIST               list of accepted domains.\n"
    "       --exclude-domains=LIST       comma-separated list of rejected domains.\n"
    "  -L,  --relative                   follow relative links only.\n"
    "       --follow-ftp                 follow FTP links from HTML documents.\n"
    "  -H,  --span-hosts                 go to foreign hosts when recursive.\n"
    "  -I,  --include-directories=LIST   list of allowed directories.\n"
    "  -X,  --exclude-directories=LIST   list of excluded directories.\n"
    "  -nh, --no-host-lookup             don't DNS-lookup hosts.\n"
    "  -np, --no-parent                  don't ascend to the parent directory.\n"
    "\n";

// Only prints; the case for -h ends the program with status 0 afterwards.
void print_help() {
  std::printf("Pel Zubo %s, a non-interactive network retriever.\n", version_string);
  print_usage();
  std::fputs("\nMandatory arguments to long options are mandatory for short options too.\n\n",
             stdout);
  // fputs and not printf, so a percent sign in the help text would be printed as it stands and not
  // taken for a conversion.
  std::fputs(help_sections, stdout);
  std::fputs("Mail bug reports and suggestions to <bugs@zubo.invalid>.\n", stdout);
}

// Like print_help it leaves the exit to its caller. The version comes from the build-time string,
// so it reads "unknown" when the build did not define one.
void print_version() {
  std::printf("Pel Zubo %s\n\n", version_string);
  std::fputs(
      "Copyright (C) 2026 the Zubo developers.\n"
      "Zubo is free software: you may copy, share and change it under the terms of its\n"
      "licence. It comes with NO WARRANTY of any kind, not even that it is fit for a\n"
      "particular purpose, to the extent the law allows.\n",
      stdout);
}

// Applies one -e command; ends the program with status 1 when it is not accepted.
void execute_command(const char* line) {
  // Filled by parse_line only when it returns 1, so they are used in the default branch alone.
  std::string com, val;
  switch (parse_line(line, com, val)) {
    // An empty command or one that is just a comment, such as -e "# note", is accepted and changes
    // nothing, as the same line in a startup file would.
    case -1:
      return;
    // Covers both a line without the NAME = VALUE form and a well-formed line whose name is not in
    // the table; parse_line does not tell them apart.
    case 0:
      std::fprintf(stderr, "%s: %s: invalid command\n", exec_name.c_str(), line);
      std::exit(1);
    default:
      // The name is known here, so a refusal comes from the handler, which has printed its own
      // message for a bad value. Nothing more is printed before the exit.
      if (!setval(com, val)) std::exit(1);
  }
}

// Applies each letter of a -n argument; ends the program with status 1 on an unknown letter.
void apply_no_letters(const char* letters) {
  // Letters may be run together: -nvH arrives as "vH" and switches verbose off, then addhostdir
  // off. Letters before an unknown one have been applied by then, which has no effect since the
  // program ends. An empty argument, as in --no=, does nothing.
  for (const char* p = letters; *p; ++p) {
    // Case counts here: 'h' sets simplehostcheck, while 'H' clears addhostdir.
    const option_command* row = find_command(std::begin(no_letters), std::end(no_letters), *p);
    if (!row) {
      std::printf("%s: illegal option -- `-n%c'\n", exec_name.c_str(), *p);
      print_usage_and_hint();
      std::exit(1);
    }
    // Each row of no_letters carries a fixed "on" or "off", so there is no null to replace by
    // optarg and no user text that the handler could refuse.
    setval(row->command, row->value);
  }
}

}  // namespace

// Usage, an empty line and the hint to ask for help, on standard output.
void print_usage_and_hint() {
  print_usage();
  std::printf("\nTry `%s --help' for more options.\n", exec_name.c_str());
}

// Walks the options left to right; returns the append flag of the log.
bool apply_options(int argc, char** argv) {
  // Kept outside opt and handed back as the result, because the log file name has a command but
  // the append mode has none. Once -a has set it, nothing clears it: with -a x -o y the log is y
  // and the flag is still true.
  bool append = false;
  int c;
  // optarg points to the argument of the option just returned and is null when it takes none. The
  // GNU getopt_long moves arguments that are not options behind the options, so after the loop the
  // URLs start at optind. The last parameter is null because the returned value alone identifies
  // the option.
  while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    switch (c) {
      // -h, -V and -E act at the moment they are met: options to their left have been applied
      // already, and those to their right are never looked at, not even for mistakes.
      case 'h':
        print_help();
        std::exit(0);
      case 'V':
        print_version();
        std::exit(0);
      // Prints the address that ftp_getaddress returns and stops, without retrieving anything.
      case 'E':
        std::printf("%s\n", ftp_getaddress().c_str());
        std::exit(0);
      // The argument is a set of letters and not a value for one command, so it goes through
      // no_letters.
      case 'n':
        apply_no_letters(optarg);
        break;
      case 'e':
        execute_command(optarg);
        break;
      // Sets the same command as -o. The case exists only to raise the append flag as well, which
      // a table row could not do.
      case 'a':
        setval("logfile", optarg);
        append = true;
        break;
      case 'W':
        break;
      // getopt_long has already named the bad option on standard error. A missing argument comes
      // back as '?' too, since short_options does not begin with a colon.
      case '?':
      case ':':
        // A mistyped option in a script must not look like success.
        print_usage_and_hint();
        std::exit(1);
      // For example, --limit-rate=0 is refused by its handler, which leaves the setting as it was
      // and prints a message, and the program then ends with status 1. The row is used without a
      // null test because each of these four has one in option_commands; an option added to this
      // group needs one as well.
      case OPT_CONNECTIONS:
      case OPT_DEADLINE:
      case OPT_HOSTCONNECTIONS:
      case OPT_LIMITRATE:
        // Unlike the older options, a bad limit must not let the run go ahead without it.
        if (const option_command* row =
                find_command(std::begin(option_commands), std::end(option_commands), c);
            !setval(row->command, optarg))
          std::exit(1);
        break;
      // A refused value does not stop the run here: --tries=abc prints the handler's message, the
      // earlier number of tries stays in force and the walk continues. A fixed value in the row
      // takes precedence over optarg, so -r becomes recursive "on" and -l 3 becomes reclevel "3".
      default:
        if (const option_command* row =
                find_command(std::begin(option_commands), std::end(option_commands), c))
          setval(row->command, row->value ? row->value : optarg);
        break;
    }
  }
  // Reached only when no option asked for an early exit and none was refused in a way that ends
  // the program.
  return append;
}

// Looks at the resulting settings and not at the options, so it also catches a clash between a
// startup file and the command line, such as timestamping from one and noclobber from the other.
// It has to be called after both have been applied, because either side could still change before
// that.
void check_conflicts() {
  const char* conflict = nullptr;
  // Only the first clash found is reported, even when both pairs are set.
  if (opt.verbose && opt.quiet)
    conflict = "Can't be verbose and quiet at the same time.\n";
  else if (opt.timestamping && opt.noclobber)
    conflict = "Can't timestamp and not clobber old files at the same time.\n";
  // The usual way out: no message and no change to opt.
  if (!conflict) return;
  // The message goes to standard output together with the usage, but the exit status still tells a
  // script that nothing was retrieved.
  std::fputs(conflict, stdout);
  print_usage();
  std::exit(1);
}
