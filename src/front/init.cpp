/*
 * Reads settings as text and stores them in the shared opt. parse_line splits a NAME = VALUE line,
 * comind finds the name in a sorted table, and setval calls that row's handler with the value and
 * a pointer to the field. Handlers return 1 when the value was taken and 0 when it was refused.
 * initialize loads the defaults, then the system file, then the user's, so later values win; the
 * command line enters through the same setval. cleanup closes what the run left open and empties
 * opt.
 */
#include "front/init.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/paths.h"
#include "base/text.h"
#include "base/unique_file.h"
#include "http/cookies.h"
#include "net/h2_connection.h"
#include "net/host.h"
#include "net/keep_alive.h"
#include "recursive/recur.h"
#include "support/netrc.h"

#ifndef ZUBO_SYSCONFDIR
// Has to be a string literal, because system_zuborc joins it to the file name at compile time.
#define ZUBO_SYSCONFDIR "/usr/local/etc"
#endif

namespace {

// A pointer into `opt` for the field alternative T, or null when the row holds another kind.
template <typename T>
T* field_ptr(field_ref field) {
  // get_if yields null unless the row holds exactly this member type, so a handler placed on a
  // field of the wrong kind refuses the value and never writes through a wrong pointer.
  auto* member = std::get_if<T option_set::*>(&field);
  return member ? &(opt.**member) : nullptr;
}

std::string str(std::string_view text) { return std::string(text); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// The cast matters for bytes above 127: where char is signed they would be negative, which isspace
// does not allow.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
// A command name's characters: letters, '_' and '-' (dropped), and digits after the first
// character (as in "http11").
bool is_name_char(char c) {
  // A digit passes at every position here; parse_line itself bars it at the start.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || is_digit(c);
}

// Leading decimal digits of `text` as a 64-bit value; nullopt when there are none or they
// overflow. `rest` receives what follows them.
std::optional<long long> leading_number(std::string_view text, std::string_view& rest) {
  size_t i = 0;
  long long value = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    int digit = text[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. With 922337203685477580 read
    // so far, a next digit 7 just fits LLONG_MAX and an 8 is refused.
    if (value > (LLONG_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (i == 0) return std::nullopt;
  // Set only on success, so callers test the returned number before they look at the rest.
  rest = text.substr(i);
  return value;
}

// Message of the byte and time handlers: on standard output, without program name or full stop.
int bad_unit_value(std::string_view com, std::string_view val) {
  std::printf("%s: Invalid specification `%s'\n", str(com).c_str(), str(val).c_str());
  return 0;
}

// The counterpart for other handlers: standard error, with the program name. Like bad_unit_value
// it returns 0, so a handler can report and refuse in one return statement.
int bad_specification(std::string_view com, std::string_view val) {
  std::fprintf(stderr, "%s: %s: Invalid specification `%s'.\n", exec_name.c_str(), str(com).c_str(),
               str(val).c_str());
  return 0;
}

// "on"/"1" -> 1, "off"/"0" -> 0, else -1 after the message.
int parse_boolean(std::string_view com, std::string_view val) {
  // The words are matched without regard to case; "yes" or "true" is refused.
  if (iequals(val, "on") || val == "1") return 1;
  if (iequals(val, "off") || val == "0") return 0;
  std::fprintf(stderr, "%s: %s: Please specify on or off.\n", exec_name.c_str(), str(com).c_str());
  return -1;
}

// Request lines are ended by CR LF; a bare CR inside a value would end a line just the same at
// many servers, so neither may appear in text that goes into a request header.
bool has_line_break(std::string_view text) {
  return text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

using om = option_set;

// Sorted by name (ASCII); lower-case letters and digits only.
const command_row commands[] = {
    {"accept", &om::accept, cmd_vector},
    {"addhostdir", &om::addhostdir, cmd_boolean},
    {"alwaysrest", &om::alwaysrest, cmd_boolean},
    {"background", &om::background, cmd_boolean},
    {"backups", &om::backups, cmd_number},
    {"base", &om::base, cmd_string},
    {"cacertificate", &om::cacertificate, cmd_string},
    {"cache", &om::cache, cmd_boolean},
    {"cadirectory", &om::cadirectory, cmd_string},
    {"checkcertificate", &om::checkcertificate, cmd_boolean},
    {"compression", &om::compression, cmd_boolean},
    {"connections", &om::connections, cmd_spec_connections},
    {"contentdisposition", &om::contentdisposition, cmd_boolean},
    {"continue", &om::alwaysrest, cmd_boolean},
    {"convertlinks", &om::convertlinks, cmd_boolean},
    {"cookies", &om::cookies, cmd_boolean},
    {"cutdirs", &om::cutdirs, cmd_number},
    {"deadline", &om::deadline, cmd_spec_deadline},
    {"debug", &om::debug, cmd_boolean},
    {"deleteafter", &om::deleteafter, cmd_boolean},
    {"dirprefix", &om::dirprefix, cmd_string},
    {"dirstruct", std::monostate{}, cmd_spec_dirstruct},
    {"domains", &om::domains, cmd_vector},
    {"dotbytes", &om::dotbytes, cmd_spec_dotbytes},
    {"dotsinline", &om::dotsinline, cmd_spec_dotnumber},
    {"dotspacing", &om::dotspacing, cmd_spec_dotnumber},
    {"dotstyle", std::monostate{}, cmd_spec_dotstyle},
    {"excludedirectories", &om::excludedirectories, cmd_directory_vector},
    {"excludedomains", &om::excludedomains, cmd_vector},
    {"followftp", &om::followftp, cmd_boolean},
    {"forcehtml", &om::forcehtml, cmd_boolean},
    {"ftpproxy", &om::ftpproxy, cmd_string},
    {"glob", &om::glob, cmd_boolean},
    {"header", std::monostate{}, cmd_spec_header},
    {"hostconnections", &om::hostconnections, cmd_spec_connections},
    {"htmlify", std::monostate{}, cmd_spec_htmlify},
    {"http11", &om::http11, cmd_boolean},
    {"http2", &om::http2, cmd_boolean},
    {"httppasswd", &om::httppasswd, cmd_string},
    {"httpproxy", &om::httpproxy, cmd_string},
    {"httpsproxy", &om::httpsproxy, cmd_string},
    {"httpuser", &om::httpuser, cmd_string},
    {"ignorelength", &om::ignorelength, cmd_boolean},
    {"includedirectories", &om::includedirectories, cmd_directory_vector},
    {"inetfamily", std::monostate{}, cmd_spec_inetfamily},
    {"input", &om::input, cmd_string},
    {"keepalive", &om::keepalive, cmd_boolean},
    {"keeporiginals", &om::keeporiginals, cmd_boolean},
    {"keepsessioncookies", &om::keepsessioncookies, cmd_boolean},
    {"killlonger", &om::killlonger, cmd_boolean},
    {"limitrate", &om::limitrate, cmd_spec_limitrate},
    {"loadcookies", &om::loadcookies, cmd_string},
    {"locallinks", std::monostate{}, cmd_spec_locallinks},
    {"logfile", &om::logfile, cmd_string},
    {"login", &om::login, cmd_string},
    {"mirror", std::monostate{}, cmd_spec_mirror},
    {"netrc", &om::netrc, cmd_boolean},
    {"noclobber", &om::noclobber, cmd_boolean},
    {"noparent", &om::noparent, cmd_boolean},
    {"noproxy", &om::noproxy, cmd_vector},
    {"numtries", &om::tries, cmd_number_inf},
    {"outputdocument", std::monostate{}, cmd_spec_outputdocument},
    {"pageassets", &om::pageassets, cmd_boolean},
    {"passiveftp", &om::passiveftp, cmd_boolean},
    {"passwd", &om::passwd, cmd_string},
    {"proxypasswd", &om::proxypasswd, cmd_string},
    {"proxyuser", &om::proxyuser, cmd_string},
    {"quiet", &om::quiet, cmd_boolean},
    {"quota", &om::quota, cmd_bytes},
    {"reclevel", &om::reclevel, cmd_number_inf},
    {"recursive", std::monostate{}, cmd_spec_recursive},
    {"reject", &om::reject, cmd_vector},
    {"relativeonly", &om::relativeonly, cmd_boolean},
    {"removelisting", &om::removelisting, cmd_boolean},
    {"retrsymlinks", &om::retrsymlinks, cmd_boolean},
    {"robots", &om::robots, cmd_boolean},
    {"savecookies", &om::savecookies, cmd_string},
    {"saveheaders", &om::saveheaders, cmd_boolean},
    {"serverresponse", &om::serverresponse, cmd_boolean},
    {"simplehostcheck", &om::simplehostcheck, cmd_boolean},
    {"spanhosts", &om::spanhosts, cmd_boolean},
    {"spider", &om::spider, cmd_boolean},
    {"timeout", &om::timeout, cmd_time},
    {"timestamping", &om::timestamping, cmd_boolean},
    {"tries", &om::tries, cmd_number_inf},
    {"useproxy", &om::useproxy, cmd_boolean},
    {"useragent", std::monostate{}, cmd_spec_useragent},
    {"verbose", &om::verbose, cmd_boolean},
    {"wait", &om::wait, cmd_time},
    {"warcfile", &om::warcfile, cmd_string},
};

// Follows the table by itself when a row is added.
constexpr int kCommandCount = static_cast<int>(sizeof commands / sizeof commands[0]);

}  // namespace

// With the default directory this is "/usr/local/etc/zuborc".
std::string system_zuborc = ZUBO_SYSCONFDIR "/zuborc";

// The index is not checked; it has to come from comind, or lie from 0 to command_table_size() - 1.
const command_row& command_at(int index) { return commands[index]; }
int command_table_size() { return kCommandCount; }

// Binary search without regard to case, returning the row's index or -1. It relies on the table
// being sorted: a row out of place can make itself or others impossible to find.
int comind(std::string_view com) {
  int lo = 0, hi = kCommandCount - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    std::string_view name = commands[mid].name;
    size_t n = std::min(name.size(), com.size());
    int cmp = strncasecmp(com.data(), name.data(), n);
    // Only the common length was compared, so on a tie the shorter name sorts first. "http" ties
    // with "http11" over four characters, counts as smaller and sends the search to the left;
    // without this step it would pass for a match.
    if (cmp == 0) cmp = com.size() < name.size() ? -1 : (com.size() > name.size() ? 1 : 0);
    if (cmp == 0) return mid;
    if (cmp < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return -1;
}

// Returns -1 for a blank or comment line, 0 for a malformed line or an unknown name, and 1 with
// com and val filled. Both stay untouched unless it returns 1. For example, "no_parent = on" gives
// "noparent" and "on".
int parse_line(std::string_view line, std::string& com, std::string& val) {
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i == line.size() || line[i] == '\n' || line[i] == '#') return -1;

  size_t name_start = i;
  while (i < line.size() && is_name_char(line[i]) && (i > name_start || !is_digit(line[i]))) ++i;
  // A name that ends the line has no value, so "tries" alone is refused, as is a name broken by
  // some other character.
  if (i == line.size() || !(is_space(line[i]) || line[i] == '=')) return 0;
  std::string name;
  // Dropping '_' and '-' lets dot-style, dot_style and dotstyle name the same command. The table
  // therefore must not contain either character.
  for (char c : line.substr(name_start, i - name_start))
    if (c != '_' && c != '-') name += c;
  // An empty name, as in "= 5", also ends here because no row matches it.
  if (comind(name) == -1) return 0;

  while (i < line.size() && is_space(line[i])) ++i;
  // The equals sign is required: "tries 5" is refused.
  if (i == line.size() || line[i] != '=') return 0;
  ++i;
  while (i < line.size() && is_space(line[i])) ++i;

  // The value runs to the end of the line. A '#' inside it is kept, and so are blanks at its end.
  size_t end = line.find('\n', i);
  if (end == std::string_view::npos) end = line.size();
  com = std::move(name);
  val = str(line.substr(i, end - i));
  return 1;
}

// An unknown name returns 0 without a message, so reporting it is up to the caller. com is passed
// on only for the handlers' messages.
int setval(std::string_view com, std::string_view val) {
  int index = comind(com);
  if (index == -1) return 0;
  const command_row& row = commands[index];
  return row.handler(com, val, row.field);
}

// Whole numbers from 0 to INT_MAX only. Everything else, such as "", "12a" or "-3", gives -1,
// which cannot be mistaken for a result because no accepted text is negative.
int myatoi(std::string_view text) {
  std::string_view rest;
  auto value = leading_number(text, rest);
  if (!value || !rest.empty() || *value > INT_MAX) return -1;
  return static_cast<int>(*value);
}

// Accepts "X-Test: 1" and also "X-Test:" with nothing after the colon. ": 1" has no name, and "X
// Test: 1" has a space before the colon; both are refused.
int check_user_specified_header(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] != ':' && !is_space(text[i])) ++i;
  if (i == 0 || i == text.size() || text[i] != ':') return 0;
  return has_line_break(text) ? 0 : 1;
}

// The field is written only after the value has been understood, so a refused one leaves the
// earlier setting in place.
int cmd_boolean(std::string_view com, std::string_view val, field_ref field) {
  int* place = field_ptr<int>(field);
  if (!place) return 0;
  int value = parse_boolean(com, val);
  if (value < 0) return 0;
  *place = value;
  return 1;
}

int cmd_number(std::string_view com, std::string_view val, field_ref field) {
  int* place = field_ptr<int>(field);
  if (!place) return 0;
  int value = myatoi(val);
  if (value == -1) return bad_specification(com, val);
  *place = value;
  return 1;
}

// "inf" is stored as 0, which makes it the same as giving 0.
int cmd_number_inf(std::string_view com, std::string_view val, field_ref field) {
  if (iequals(val, "inf")) {
    int* place = field_ptr<int>(field);
    if (!place) return 0;
    *place = 0;
    return 1;
  }
  return cmd_number(com, val, field);
}

int cmd_string(std::string_view com, std::string_view val, field_ref field) {
  (void)com;
  if (auto* place = field_ptr<std::string>(field)) {
    *place = str(val);
    return 1;
  }
  // An optional field becomes set even by an empty value, which stays distinct from never having
  // been given.
  if (auto* place = field_ptr<std::optional<std::string>>(field)) {
    *place = str(val);
    return 1;
  }
  return 0;
}

namespace {
int add_to_vector(std::string_view val, field_ref field, bool directories) {
  string_vector* place = field_ptr<string_vector>(field);
  if (!place) return 0;
  // An empty value is the way to drop entries collected so far, for example from a startup file;
  // other values add to the list.
  if (val.empty()) {
    place->clear();
    return 1;
  }
  // For directories one trailing slash goes, so "/pub/" is kept as "/pub". A lone "/" stays, as it
  // would otherwise become empty.
  string_vector pieces = sepstring(val);
  if (directories)
    for (auto& piece : pieces)
      if (piece.size() > 1 && piece.back() == '/') piece.pop_back();
  merge_vecs(*place, std::move(pieces));
  return 1;
}
}  // namespace

int cmd_vector(std::string_view com, std::string_view val, field_ref field) {
  (void)com;
  return add_to_vector(val, field, false);
}

int cmd_directory_vector(std::string_view com, std::string_view val, field_ref field) {
  (void)com;
  return add_to_vector(val, field, true);
}

// Takes a number with at most one unit letter in either case, and serves both long long and int
// fields. "2k" gives 2048, and "inf" gives 0.
int cmd_bytes(std::string_view com, std::string_view val, field_ref field) {
  long long* wide = field_ptr<long long>(field);
  int* narrow = field_ptr<int>(field);
  if (!wide && !narrow) return 0;
  long long value = 0;
  if (val != "inf") {
    std::string_view rest;
    auto number = leading_number(val, rest);
    if (!number || rest.size() > 1) return bad_unit_value(com, val);
    int shift = 0;
    if (rest.size() == 1) {
      switch (std::tolower(static_cast<unsigned char>(rest[0]))) {
        case 'k':
          shift = 10;
          break;
        case 'm':
          shift = 20;
          break;
        case 'g':
          shift = 30;
          break;
        default:
          return bad_unit_value(com, val);
      }
    }
    // The limit is shifted down so that the number is never shifted past the field's range. For an
    // int field, INT_MAX >> 30 is 1: "1g" fits and "2g" is refused.
    long long limit = wide ? LLONG_MAX : INT_MAX;
    if (*number > (limit >> shift)) return bad_unit_value(com, val);
    value = *number << shift;
  }
  if (wide)
    *wide = value;
  else
    *narrow = static_cast<int>(value);
  return 1;
}

// Seconds, or a number with m, h, d or w: "2h" gives 7200. There is no "inf" here.
int cmd_time(std::string_view com, std::string_view val, field_ref field) {
  int* place = field_ptr<int>(field);
  if (!place) return 0;
  std::string_view rest;
  auto number = leading_number(val, rest);
  if (!number || rest.size() > 1) return bad_unit_value(com, val);
  long long multiplier = 1;
  if (rest.size() == 1) {
    switch (std::tolower(static_cast<unsigned char>(rest[0]))) {
      case 'm':
        multiplier = 60;
        break;
      case 'h':
        multiplier = 3600;
        break;
      case 'd':
        multiplier = 86400;
        break;
      case 'w':
        multiplier = 604800;
        break;
      default:
        return bad_unit_value(com, val);
    }
  }
  // Dividing first avoids an overflowing product: up to 3550 weeks fit an int, and 3551 are
  // refused.
  if (*number > INT_MAX / multiplier) return bad_unit_value(com, val);
  *place = static_cast<int>(*number * multiplier);
  return 1;
}

// A limit, unlike a quota, cannot be 0: "inf" lifts it, and anything else must be a rate.
int cmd_spec_limitrate(std::string_view com, std::string_view val, field_ref field) {
  long long* place = field_ptr<long long>(field);
  if (!place) return 0;
  // cmd_bytes stores its result before the zero test below can run, so the old limit is saved to
  // be put back for a value such as "0k".
  long long before = *place;
  if (!cmd_bytes(com, val, field)) return 0;
  if (*place == 0 && val != "inf") {
    *place = before;
    return bad_unit_value(com, val);
  }
  return 1;
}

// A count of connections: a whole number from 1 to max_connections. More would cost the system
// more descriptors and threads than any site is served faster by.
constexpr int max_connections = 64;

int cmd_spec_connections(std::string_view com, std::string_view val, field_ref field) {
  int* place = field_ptr<int>(field);
  if (!place) return 0;
  int value = myatoi(val);
  // One test refuses both 0 and the -1 that myatoi returns for text that is no number.
  if (value < 1) return bad_specification(com, val);
  if (value > max_connections) {
    std::fprintf(stderr, "%s: %s: `%s' is more than the %d connections allowed.\n",
                 exec_name.c_str(), str(com).c_str(), str(val).c_str(), max_connections);
    return 0;
  }
  *place = value;
  return 1;
}

// A deadline is a positive time; "inf" means none.
int cmd_spec_deadline(std::string_view com, std::string_view val, field_ref field) {
  int* place = field_ptr<int>(field);
  if (!place) return 0;
  // Handled before cmd_time, which would refuse "inf" for having no digits.
  if (val == "inf") {
    *place = 0;
    return 1;
  }
  int before = *place;
  if (!cmd_time(com, val, field)) return 0;
  if (*place == 0) {
    *place = before;
    return bad_unit_value(com, val);
  }
  return 1;
}

int cmd_spec_dirstruct(std::string_view com, std::string_view val, field_ref) {
  int value = parse_boolean(com, val);
  if (value < 0) return 0;
  opt.dirstruct = value;
  // Remembers an explicit "off". The recursive and mirror commands check it before switching
  // directories on, so -nd -r and -r -nd both end without them.
  opt.nodirstruct = !value;
  return 1;
}

// Shaping the dots (dotbytes, dotsinline, dotspacing) chooses them: no bar by default then.
int cmd_spec_dotbytes(std::string_view com, std::string_view val, field_ref field) {
  // The bar is given up only when the value was accepted; a refused one changes neither setting.
  int ok = cmd_bytes(com, val, field);
  if (ok) opt.progressbar = 0;
  return ok;
}

int cmd_spec_dotnumber(std::string_view com, std::string_view val, field_ref field) {
  int ok = cmd_number(com, val, field);
  if (ok) opt.progressbar = 0;
  return ok;
}

int cmd_spec_dotstyle(std::string_view com, std::string_view val, field_ref) {
  struct style {
    const char* name;
    int bytes, spacing, inline_dots;
  };
  static const style styles[] = {
      {"default", 1024, 10, 50}, {"binary", 8192, 16, 48}, {"mega", 65536, 8, 48},
      {"giga", 1048576, 8, 32},  {"micro", 128, 8, 48},
  };
  // "bar" keeps the dot settings: they still serve where the log is not a terminal.
  if (iequals(val, "bar")) {
    opt.progressbar = 1;
    return 1;
  }
  // A style sets all three numbers at once: "binary" gives 8192, 16 and 48. A single dot command
  // given later can still change one of them.
  for (const style& s : styles) {
    if (!iequals(val, s.name)) continue;
    opt.dotbytes = s.bytes;
    opt.dotspacing = s.spacing;
    opt.dotsinline = s.inline_dots;
    opt.progressbar = 0;
    return 1;
  }
  return bad_specification(com, val);
}

// Headers add up, each ended by CR LF: "A: 1" and then "B: 2" leave two complete lines in
// opt.header. An empty value discards them all.
int cmd_spec_header(std::string_view com, std::string_view val, field_ref) {
  if (val.empty()) {
    opt.header.clear();
    return 1;
  }
  if (!check_user_specified_header(val)) return bad_specification(com, val);
  opt.header += val;
  opt.header += "\r\n";
  return 1;
}

// -4 and -6 write the same field, so the last one given wins; "any" stores 0 and lifts the
// restriction.
int cmd_spec_inetfamily(std::string_view com, std::string_view val, field_ref) {
  if (iequals(val, "any")) {
    opt.inetfamily = 0;
  } else if (iequals(val, "ipv4")) {
    opt.inetfamily = 4;
  } else if (iequals(val, "ipv6")) {
    opt.inetfamily = 6;
  } else {
    return bad_specification(com, val);
  }
  return 1;
}

int cmd_spec_htmlify(std::string_view com, std::string_view val, field_ref) {
  int value = parse_boolean(com, val);
  if (value < 0) return 0;
  opt.htmlify = value;
  // Switching htmlify on again does not bring removelisting back.
  if (!value) opt.removelisting = 0;
  return 1;
}

// Only "on" does anything; "off" does not undo an earlier mirror. The settings are ordinary ones,
// so a later command can change each of them, for example a -l after -m.
int cmd_spec_mirror(std::string_view com, std::string_view val, field_ref) {
  int value = parse_boolean(com, val);
  if (value < 0) return 0;
  if (value) {
    opt.recursive = 1;
    if (!opt.nodirstruct) opt.dirstruct = 1;
    opt.timestamping = 1;
    opt.reclevel = 0;
    opt.removelisting = 0;
  }
  return 1;
}

int cmd_spec_outputdocument(std::string_view com, std::string_view val, field_ref) {
  (void)com;
  opt.outputdocument = str(val);
  // Order counts: -t 5 -O f ends with one try, -O f -t 5 with five.
  opt.tries = 1;
  return 1;
}

// Local links are a way of converting links: switching them on converts links too.
int cmd_spec_locallinks(std::string_view com, std::string_view val, field_ref) {
  int value = parse_boolean(com, val);
  if (value < 0) return 0;
  opt.locallinks = value;
  // Switching local links off leaves convertlinks as it is, since that may have been asked for
  // separately.
  if (value) opt.convertlinks = 1;
  return 1;
}

int cmd_spec_recursive(std::string_view com, std::string_view val, field_ref) {
  int value = parse_boolean(com, val);
  if (value < 0) return 0;
  opt.recursive = value;
  if (value && !opt.nodirstruct) opt.dirstruct = 1;
  return 1;
}

// An empty name is refused, so an accepted useragent has at least one character.
int cmd_spec_useragent(std::string_view com, std::string_view val, field_ref) {
  if (val.empty() || has_line_break(val)) return bad_specification(com, val);
  opt.useragent = str(val);
  return 1;
}

// A bad line is reported and skipped, and the rest of the file still applies. A file that cannot
// be opened gives a message but does not end the program.
void run_zuborc(const std::string& file) {
  unique_file fp(std::fopen(file.c_str(), "rb"));
  if (!fp) {
    std::fprintf(stderr, "%s: Cannot read %s (%s).\n", exec_name.c_str(), file.c_str(),
                 std::strerror(errno));
    return;
  }
  int ln = 0;
  while (auto line = read_whole_line(fp.get())) {
    // Counted before parsing, so blank and comment lines are included and the number matches an
    // editor's.
    ++ln;
    // For files with CR LF line ends: a CR left in place would become part of the value, and an
    // otherwise empty line would count as an error.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    std::string com, val;
    int status = parse_line(*line, com, val);
    if (status == -1) continue;
    if (status == 0 || !setval(com, val))
      std::fprintf(stderr, "%s: Error in %s at line %d.\n", exec_name.c_str(), file.c_str(), ln);
  }
  // A name that opens but cannot be read (a directory) must not pass for an empty file.
  if (std::ferror(fp.get()))
    std::fprintf(stderr, "%s: Cannot read %s (%s).\n", exec_name.c_str(), file.c_str(),
                 std::strerror(errno));
}

// A ZUBORC that is set but empty counts as unset. One that names a missing file ends the program,
// because it was asked for explicitly, while a missing .zuborc in the home directory just means
// there is no user file.
std::optional<std::string> zuborc_file_name() {
  const char* env = std::getenv("ZUBORC");
  if (env && *env) {
    if (!file_exists_p(env)) {
      int saved = errno;
      std::fprintf(stderr, "%s: %s: %s.\n", exec_name.c_str(), env, std::strerror(saved));
      std::exit(1);
    }
    return std::string(env);
  }
  std::string name = home_dir() + "/.zuborc";
  if (!file_exists_p(name)) return std::nullopt;
  return name;
}

// Has to run before the command line is applied, so that options override both files.
void initialize() {
  defaults();
  if (file_exists_p(system_zuborc)) run_zuborc(system_zuborc);
  auto user = zuborc_file_name();
  if (!user) return;
  // Running the same file twice would add its headers a second time, since cmd_spec_header
  // appends.
  if (*user == system_zuborc) {
    std::fprintf(stderr, "%s: Warning: Both system and user zuborc point to `%s'.\n",
                 exec_name.c_str(), user->c_str());
    return;
  }
  run_zuborc(*user);
}

void cleanup() {
  close_kept_connection();
  h2_close_connections();
  recursive_cleanup();
  clean_hosts();
  run_cookies().clear();
  free_netrc();
  // Has to come before opt is reset, because the stream's only pointer here is in opt.
  if (opt.output_stream) {
    std::fclose(opt.output_stream);
    opt.output_stream = nullptr;
  }
  opt = option_set{};
}
