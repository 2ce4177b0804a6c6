// The startup-command layer: line syntax, every kind of handler with the values it accepts and
// the exact messages of those it rejects, the interplay of the special commands, the table
// lookup, startup files with line numbers, and the final clean-up.
#include "front/init.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// What a call printed on each stream.
struct printed {
  // Both streams are kept apart because the handlers differ in where they complain: the number and
  // switch commands write to standard error, the time and byte-count commands to standard output.
  std::string out, err;
};

// Redirects both streams around `call` and returns the text it wrote. Google Test allows one
// capture per stream at a time, so calls to this must not nest. An EXPECT that fails inside `call`
// prints its report into the captured output, not onto the terminal.
printed capture(const std::function<void()>& call) {
  CaptureStdout();
  CaptureStderr();
  call();
  // Pushes out whatever stdio still holds in its buffers, so that it is counted as output of
  // `call`.
  std::fflush(nullptr);
  printed p;
  p.out = GetCapturedStdout();
  p.err = GetCapturedStderr();
  return p;
}

// The settings live in the global `opt`, so every test here starts from defaults and ends with a
// reset; without that, one test's commands would change what the next one reads.
class InitTest : public testing::Test {
 protected:
  void SetUp() override {
    // The expected messages on standard error begin with this name, as in "zubo: tries: ...", so
    // it must be set before a handler complains.
    exec_name = "zubo";
    defaults();
  }
  void TearDown() override { cleanup(); }
};

// Spoils a few fields first, so that the checks on them prove defaults() writes these fields and
// does not merely find them untouched since start-up.
TEST_F(InitTest, DefaultsMatchTheSettingsTable) {
  opt.tries = 1;
  opt.verbose = 1;
  opt.accept = {"x"};
  defaults();
  // -1 is neither on (1) nor off (0): it marks a switch that no command has set yet.
  EXPECT_EQ(opt.verbose, -1);
  EXPECT_EQ(opt.tries, 20);
  EXPECT_EQ(opt.reclevel, 5);
  EXPECT_EQ(opt.timeout, 900);
  EXPECT_EQ(opt.dirprefix, ".");
  EXPECT_EQ(opt.login, "anonymous");
  EXPECT_TRUE(opt.accept.empty());
  // Goes through the switches that start as on by pointer to member, the same kind of reference
  // the command table uses for its int fields.
  for (int option_set::*on :
       {&option_set::addhostdir, &option_set::netrc, &option_set::glob, &option_set::htmlify,
        &option_set::useproxy, &option_set::cache, &option_set::robots, &option_set::removelisting})
    EXPECT_EQ(opt.*on, 1);
  EXPECT_EQ(opt.dotbytes, 1024);
  EXPECT_EQ(opt.dotspacing, 10);
  EXPECT_EQ(opt.dotsinline, 50);
  // Each of these is an optional, so the test asks for absent values; an optional holding an empty
  // string would count as present and fail.
  EXPECT_FALSE(opt.logfile || opt.outputdocument || opt.useragent || opt.passwd);
}

TEST_F(InitTest, NoProxyDefaultComesFromTheEnvironment) {
  std::optional<std::string> saved;
  // Copies the text at once, since the pointer from getenv may no longer be valid after setenv or
  // unsetenv touches the same variable.
  if (const char* v = std::getenv("no_proxy")) saved = v;
  setenv("no_proxy", "a.com,b.org", 1);
  defaults();
  EXPECT_EQ(opt.noproxy, (string_vector{"a.com", "b.org"}));
  unsetenv("no_proxy");
  // The second reset has to empty the list filled by the first one, not leave the old entries when
  // the variable is gone.
  defaults();
  EXPECT_TRUE(opt.noproxy.empty());
  // Needs no else branch: when the variable was unset to begin with, the unsetenv above has
  // already put that state back.
  if (saved) setenv("no_proxy", saved->c_str(), 1);
}

TEST_F(InitTest, ParseLineSplitsNameAndValue) {
  struct row {
    const char* line;
    int status;
    const char* com;
    const char* val;
  };
  // The rows show how the name is normalised: "_" and "-" are dropped but letter case is kept, so
  // "Dir_Pre-fix" comes out as "DirPrefix" and the table lookup ignores the case. The value starts
  // after the first "=" and the blanks that follow it, and ends at a newline, so "header = A: b=c"
  // gives "A: b=c" and "tries = 3\nwait = 4" gives "3".
  const row rows[] = {
      {"tries = 3", 1, "tries", "3"},
      {"TRIES=3", 1, "TRIES", "3"},
      {" \t dir_prefix = /tmp", 1, "dirprefix", "/tmp"},
      {"dir-prefix\t=\t/tmp", 1, "dirprefix", "/tmp"},
      {"Dir_Pre-fix = /tmp", 1, "DirPrefix", "/tmp"},
      {"tries = 3 ", 1, "tries", "3 "},                // trailing blanks belong to the value
      {"tries = 3 # three", 1, "tries", "3 # three"},  // "#" later in a line is no comment
      {"accept =", 1, "accept", ""},
      {"tries = 3\nwait = 4", 1, "tries", "3"},
      {"header = A: b=c", 1, "header", "A: b=c"},
      {"", -1, "", ""},
      {" \t ", -1, "", ""},
      {"\n", -1, "", ""},
      {"# comment", -1, "", ""},
      {"   # indented comment", -1, "", ""},
      {"dir1 = x", 0, "", ""},    // not in the table either
      {"http11 = on", 1, "http11", "on"},  // digits after the first character belong to it
      {"HTTP_11=off", 1, "HTTP11", "off"},
      {"11http = on", 0, "", ""},  // a name starts with a letter
      {"http2 = off", 1, "http2", "off"},
      {"HTTP_2 = on", 1, "HTTP2", "on"},
      {"nosuch = 1", 0, "", ""},  // not in the table
      {"tries 3", 0, "", ""},     // no "="
      {"tries", 0, "", ""},       // nothing after the name
      {"tries:3", 0, "", ""},     // the name must end at white space or "="
      {"= 3", 0, "", ""},         // no name at all
      {"tri es = 3", 0, "", ""},
  };
  for (const row& r : rows) {
    // Marker texts show that the outputs are written for status 1 and left alone for 0 and -1, so
    // a caller can't mistake a half-parsed name for a command.
    std::string com = "unchanged", val = "unchanged";
    EXPECT_EQ(parse_line(r.line, com, val), r.status) << r.line;
    if (r.status == 1) {
      EXPECT_EQ(com, r.com) << r.line;
      EXPECT_EQ(val, r.val) << r.line;
    } else {
      EXPECT_EQ(com, "unchanged") << r.line;
      EXPECT_EQ(val, "unchanged") << r.line;
    }
  }
}

// One command applied after an optional earlier value of the same command; then the field is
// read back and the two streams compared byte for byte.
struct value_row {
  const char* com;
  // Gives a refused value something to leave in place: with a prior "5" and a bad value, the field
  // must still read 5. With null, the default plays that part.
  const char* prior;  // applied first (must be accepted), or null
  const char* val;
  int accepted;
  // Wide enough for the int fields and for the 64-bit quota alike, so one table type serves both.
  long long expected;
  // Reads the setting back after the command. It is a plain function and not a pointer to member
  // because the fields differ in type.
  long long (*read)();
  const char* out;
  const char* err;
};

// Runs the rows in [begin, end), each from fresh defaults, so their order does not matter. The
// ASSERT on the prior value returns from this function, which leaves the remaining rows unchecked;
// the EXPECTs let the loop go on.
void check_rows(const value_row* begin, const value_row* end) {
  for (const value_row* r = begin; r != end; ++r) {
    defaults();
    if (r->prior) {
      ASSERT_EQ(setval(r->com, r->prior), 1) << r->com << " " << r->prior;
    }
    // Starts at a value setval does not return, so a call that was not made can't pass for a
    // refusal.
    int accepted = -1;
    printed p = capture([&] { accepted = setval(r->com, r->val); });
    // Adds the command and value to the failure messages for the rest of this pass of the loop;
    // the brackets make empty values and trailing blanks visible.
    SCOPED_TRACE(std::string(r->com) + " = [" + r->val + "]");
    EXPECT_EQ(accepted, r->accepted);
    EXPECT_EQ(r->read(), r->expected);
    EXPECT_EQ(p.out, r->out);
    EXPECT_EQ(p.err, r->err);
  }
}

// Readers for the rows below; the int settings widen to long long without loss.
long long verbose() { return opt.verbose; }
long long cutdirs() { return opt.cutdirs; }
long long tries() { return opt.tries; }
long long reclevel() { return opt.reclevel; }
long long wait_s() { return opt.wait; }
long long timeout() { return opt.timeout; }
long long dotbytes() { return opt.dotbytes; }
long long quota() { return opt.quota; }

// Pins down the two message styles. Switches and plain numbers report on standard error with the
// program name and a final full stop; times and byte counts report on standard output with
// neither. Scripts or users comparing output would notice a change, so the texts are matched
// exactly.
TEST_F(InitTest, NumericHandlersAcceptTheirSyntaxAndReportTheRest) {
  // Several rows sit at a limit. "2147483648" is one more than an int holds. "9999999w" is 9999999
  // * 604800 = 6047999395200 seconds, also too large for an int. "4g" is 4294967296, refused for
  // the int dotbytes but accepted for quota. "8589934592g" is 2^33 * 2^30 = 2^63, one past the
  // largest 64-bit value, so the multiplication must be checked before it overflows. "inf" is
  // stored as 0; its case is ignored for tries but not for quota.
  const value_row rows[] = {
      // cmd_boolean
      {"verbose", nullptr, "on", 1, 1, verbose, "", ""},
      {"verbose", nullptr, "ON", 1, 1, verbose, "", ""},
      {"verbose", nullptr, "1", 1, 1, verbose, "", ""},
      {"verbose", nullptr, "Off", 1, 0, verbose, "", ""},
      {"verbose", nullptr, "0", 1, 0, verbose, "", ""},
      {"verbose", "off", "yes", 0, 0, verbose, "", "zubo: verbose: Please specify on or off.\n"},
      {"verbose", "on", "2", 0, 1, verbose, "", "zubo: verbose: Please specify on or off.\n"},
      {"verbose", "on", "on ", 0, 1, verbose, "", "zubo: verbose: Please specify on or off.\n"},
      {"verbose", "on", "", 0, 1, verbose, "", "zubo: verbose: Please specify on or off.\n"},
      // cmd_number
      {"cutdirs", nullptr, "3", 1, 3, cutdirs, "", ""},
      {"cutdirs", "5", "0", 1, 0, cutdirs, "", ""},
      {"cutdirs", nullptr, "2147483647", 1, 2147483647, cutdirs, "", ""},
      {"cutdirs", "5", "2147483648", 0, 5, cutdirs, "",
       "zubo: cutdirs: Invalid specification `2147483648'.\n"},
      {"cutdirs", "5", "-1", 0, 5, cutdirs, "", "zubo: cutdirs: Invalid specification `-1'.\n"},
      {"cutdirs", "5", "+3", 0, 5, cutdirs, "", "zubo: cutdirs: Invalid specification `+3'.\n"},
      {"cutdirs", "5", "3 ", 0, 5, cutdirs, "", "zubo: cutdirs: Invalid specification `3 '.\n"},
      {"cutdirs", "5", "", 0, 5, cutdirs, "", "zubo: cutdirs: Invalid specification `'.\n"},
      {"cutdirs", "5", "inf", 0, 5, cutdirs, "", "zubo: cutdirs: Invalid specification `inf'.\n"},
      // cmd_number_inf
      {"tries", nullptr, "inf", 1, 0, tries, "", ""},
      {"tries", nullptr, "INF", 1, 0, tries, "", ""},
      {"tries", nullptr, "3", 1, 3, tries, "", ""},
      {"numtries", nullptr, "4", 1, 4, tries, "", ""},
      {"reclevel", nullptr, "inf", 1, 0, reclevel, "", ""},
      {"tries", "7", "abc", 0, 7, tries, "", "zubo: tries: Invalid specification `abc'.\n"},
      {"tries", "7", "3 # three", 0, 7, tries, "",
       "zubo: tries: Invalid specification `3 # three'.\n"},
      // cmd_time: seconds with an optional m, h, d or w; no "s", no "inf"
      {"wait", nullptr, "5", 1, 5, wait_s, "", ""},
      {"wait", nullptr, "2m", 1, 120, wait_s, "", ""},
      {"wait", nullptr, "1H", 1, 3600, wait_s, "", ""},
      {"wait", nullptr, "2d", 1, 172800, wait_s, "", ""},
      {"wait", nullptr, "1W", 1, 604800, wait_s, "", ""},
      {"timeout", nullptr, "30s", 0, 900, timeout, "timeout: Invalid specification `30s'\n", ""},
      {"wait", "9", "inf", 0, 9, wait_s, "wait: Invalid specification `inf'\n", ""},
      {"wait", "9", "", 0, 9, wait_s, "wait: Invalid specification `'\n", ""},
      {"wait", "9", "1mm", 0, 9, wait_s, "wait: Invalid specification `1mm'\n", ""},
      {"wait", "9", "m", 0, 9, wait_s, "wait: Invalid specification `m'\n", ""},
      {"wait", "9", "9999999w", 0, 9, wait_s, "wait: Invalid specification `9999999w'\n", ""},
      // cmd_bytes into an int field
      {"dotbytes", nullptr, "2K", 1, 2048, dotbytes, "", ""},
      {"dotbytes", nullptr, "1m", 1, 1048576, dotbytes, "", ""},
      {"dotbytes", nullptr, "1G", 1, 1073741824, dotbytes, "", ""},
      {"dotbytes", nullptr, "inf", 1, 0, dotbytes, "", ""},
      {"dotbytes", nullptr, "2kb", 0, 1024, dotbytes, "dotbytes: Invalid specification `2kb'\n",
       ""},
      {"dotbytes", nullptr, "4g", 0, 1024, dotbytes, "dotbytes: Invalid specification `4g'\n", ""},
      // cmd_bytes into the 64-bit quota
      {"quota", nullptr, "2K", 1, 2048, quota, "", ""},
      {"quota", nullptr, "4g", 1, 4294967296LL, quota, "", ""},
      {"quota", "5", "inf", 1, 0, quota, "", ""},
      {"quota", nullptr, "9223372036854775807", 1, 9223372036854775807LL, quota, "", ""},
      {"quota", "5", "INF", 0, 5, quota, "quota: Invalid specification `INF'\n", ""},
      {"quota", "5", "2kb", 0, 5, quota, "quota: Invalid specification `2kb'\n", ""},
      {"quota", "5", "2x", 0, 5, quota, "quota: Invalid specification `2x'\n", ""},
      {"quota", "5", "k", 0, 5, quota, "quota: Invalid specification `k'\n", ""},
      {"quota", "5", "9223372036854775808", 0, 5, quota,
       "quota: Invalid specification `9223372036854775808'\n", ""},
      {"quota", "5", "8589934592g", 0, 5, quota, "quota: Invalid specification `8589934592g'\n",
       ""},
  };
  check_rows(std::begin(rows), std::end(rows));
}

long long limitrate() { return opt.limitrate; }
long long deadline() { return opt.deadline; }

// A rate limit or a deadline of nothing would stall every transfer or end every try at once:
// 0 is refused however it is written, and the earlier value stays.
TEST_F(InitTest, RateLimitAndDeadlineTakePositiveValuesOnly) {
  // "inf" is stored as 0, which is why a written 0 has to be refused: accepted, it would silently
  // mean no limit. The check applies to the computed value, so "0k" and "0h" fail as "0" does. The
  // refusals carry a prior value of 5 or 7, which must survive.
  const value_row rows[] = {
      {"limitrate", nullptr, "100k", 1, 102400, limitrate, "", ""},
      {"limitrate", nullptr, "1M", 1, 1048576, limitrate, "", ""},
      {"limitrate", nullptr, "1", 1, 1, limitrate, "", ""},
      {"limitrate", "5", "inf", 1, 0, limitrate, "", ""},
      {"limitrate", "5", "0", 0, 5, limitrate, "limitrate: Invalid specification `0'\n", ""},
      {"limitrate", "5", "0k", 0, 5, limitrate, "limitrate: Invalid specification `0k'\n", ""},
      {"limitrate", "5", "-1", 0, 5, limitrate, "limitrate: Invalid specification `-1'\n", ""},
      {"limitrate", "5", "k", 0, 5, limitrate, "limitrate: Invalid specification `k'\n", ""},
      {"limitrate", "5", "", 0, 5, limitrate, "limitrate: Invalid specification `'\n", ""},
      {"limitrate", "5", "99999999999999999999", 0, 5, limitrate,
       "limitrate: Invalid specification `99999999999999999999'\n", ""},
      {"deadline", nullptr, "30", 1, 30, deadline, "", ""},
      {"deadline", nullptr, "2m", 1, 120, deadline, "", ""},
      {"deadline", "7", "inf", 1, 0, deadline, "", ""},
      {"deadline", "7", "0", 0, 7, deadline, "deadline: Invalid specification `0'\n", ""},
      {"deadline", "7", "0h", 0, 7, deadline, "deadline: Invalid specification `0h'\n", ""},
      {"deadline", "7", "-3", 0, 7, deadline, "deadline: Invalid specification `-3'\n", ""},
      {"deadline", "7", "1.5", 0, 7, deadline, "deadline: Invalid specification `1.5'\n", ""},
      {"deadline", "7", "s", 0, 7, deadline, "deadline: Invalid specification `s'\n", ""},
      {"deadline", "7", "99999999999999999999", 0, 7, deadline,
       "deadline: Invalid specification `99999999999999999999'\n", ""},
  };
  check_rows(std::begin(rows), std::end(rows));
}

TEST_F(InitTest, EveryBooleanCommandSetsItsOwnField) {
  struct row {
    const char* com;
    int option_set::*field;
  };
  // "continue" and "alwaysrest" are two names for one field. A new on/off command that goes
  // through cmd_boolean needs a row here to have its field checked.
  const row rows[] = {
      {"addhostdir", &option_set::addhostdir},
      {"alwaysrest", &option_set::alwaysrest},
      {"background", &option_set::background},
      {"cache", &option_set::cache},
      {"continue", &option_set::alwaysrest},
      {"convertlinks", &option_set::convertlinks},
      {"cookies", &option_set::cookies},
      {"debug", &option_set::debug},
      {"deleteafter", &option_set::deleteafter},
      {"followftp", &option_set::followftp},
      {"forcehtml", &option_set::forcehtml},
      {"glob", &option_set::glob},
      {"ignorelength", &option_set::ignorelength},
      {"keepsessioncookies", &option_set::keepsessioncookies},
      {"killlonger", &option_set::killlonger},
      {"netrc", &option_set::netrc},
      {"noclobber", &option_set::noclobber},
      {"noparent", &option_set::noparent},
      {"passiveftp", &option_set::passiveftp},
      {"quiet", &option_set::quiet},
      {"relativeonly", &option_set::relativeonly},
      {"removelisting", &option_set::removelisting},
      {"retrsymlinks", &option_set::retrsymlinks},
      {"robots", &option_set::robots},
      {"saveheaders", &option_set::saveheaders},
      {"serverresponse", &option_set::serverresponse},
      {"simplehostcheck", &option_set::simplehostcheck},
      {"spanhosts", &option_set::spanhosts},
      {"spider", &option_set::spider},
      {"timestamping", &option_set::timestamping},
      {"useproxy", &option_set::useproxy},
      {"verbose", &option_set::verbose},
  };
  for (const row& r : rows) {
    for (const char* value : {"on", "off"}) {
      defaults();
      // The second letter tells the two words apart: "on" gives 1, "off" gives 0.
      const int want = value[1] == 'n';
      // Puts the opposite value in first. Otherwise a command wired to the wrong field could pass
      // whenever the default happened to equal the wanted value.
      opt.*r.field = 1 - want;
      EXPECT_EQ(setval(r.com, value), 1) << r.com;
      EXPECT_EQ(opt.*r.field, want) << r.com << " = " << value;
    }
  }
}

TEST_F(InitTest, StringCommandsStoreTheirValueInTheirOwnField) {
  struct row {
    const char* com;
    // Returns an optional for every row so that they compare alike; dirprefix and login are plain
    // strings and are wrapped, the others are optional already.
    std::function<std::optional<std::string>()> read;
  };
  const row rows[] = {
      {"base", [] { return opt.base; }},
      {"dirprefix", [] { return std::optional<std::string>(opt.dirprefix); }},
      {"ftpproxy", [] { return opt.ftpproxy; }},
      {"httppasswd", [] { return opt.httppasswd; }},
      {"httpproxy", [] { return opt.httpproxy; }},
      {"httpuser", [] { return opt.httpuser; }},
      {"input", [] { return opt.input; }},
      {"logfile", [] { return opt.logfile; }},
      {"login", [] { return std::optional<std::string>(opt.login); }},
      {"outputdocument", [] { return opt.outputdocument; }},
      {"passwd", [] { return opt.passwd; }},
      {"proxypasswd", [] { return opt.proxypasswd; }},
      {"proxyuser", [] { return opt.proxyuser; }},
      {"useragent", [] { return opt.useragent; }},
  };
  for (const row& r : rows) {
    // The first value is there to be replaced: a string command overwrites, unlike the list
    // commands, which append. The second value has inner blanks to show that it is stored whole.
    EXPECT_EQ(setval(r.com, "first value"), 1) << r.com;
    EXPECT_EQ(setval(r.com, "a b c"), 1) << r.com;
    EXPECT_EQ(r.read(), std::optional<std::string>("a b c")) << r.com;
  }
  // An empty value stores an empty text, not "absent".
  EXPECT_EQ(setval("httpuser", ""), 1);
  // The two states differ for the code that reads the setting: an empty user name was given, an
  // absent one was not.
  EXPECT_EQ(opt.httpuser, std::optional<std::string>(""));
}

TEST_F(InitTest, VectorCommandsAccumulateSplitAndClear) {
  // The blank after the comma is dropped, so the pieces are "gif" and "jpg"; the next command
  // appends "png" to them.
  ASSERT_EQ(setval("accept", "gif, jpg"), 1);
  ASSERT_EQ(setval("accept", "png"), 1);
  EXPECT_EQ(opt.accept, (string_vector{"gif", "jpg", "png"}));
  // An empty value is the way to discard entries, for example those an earlier startup file added.
  ASSERT_EQ(setval("accept", ""), 1);
  EXPECT_TRUE(opt.accept.empty());

  // A directory list drops one trailing slash from each entry and leaves a lone "/" alone, since
  // stripping that would turn the root into an empty name. "/a//" loses just the last slash and
  // becomes "/a/".
  ASSERT_EQ(setval("excludedirectories", "/pub/, /, /a//"), 1);
  EXPECT_EQ(opt.excludedirectories, (string_vector{"/pub", "/", "/a/"}));
  ASSERT_EQ(setval("includedirectories", "x/"), 1);
  EXPECT_EQ(opt.includedirectories, (string_vector{"x"}));
  // Plain vectors keep their slashes.
  ASSERT_EQ(setval("domains", "a.com/,b.org"), 1);
  EXPECT_EQ(opt.domains, (string_vector{"a.com/", "b.org"}));
  ASSERT_EQ(setval("excludedomains", "c.net"), 1);
  ASSERT_EQ(setval("reject", "*.gz"), 1);
  ASSERT_EQ(setval("noproxy", "local"), 1);
  EXPECT_EQ(opt.excludedomains, (string_vector{"c.net"}));
  EXPECT_EQ(opt.reject, (string_vector{"*.gz"}));
  EXPECT_EQ(opt.noproxy, (string_vector{"local"}));
}

// Two fields carry the state: dirstruct says whether the tree is built, nodirstruct remembers that
// the user refused it. The second is what lets recursive and mirror respect an earlier "dirstruct
// = off".
TEST_F(InitTest, DirectoryTreeSwitchesInteract) {
  // recursive turns the tree on unless it was switched off explicitly.
  ASSERT_EQ(setval("recursive", "on"), 1);
  EXPECT_EQ(opt.recursive, 1);
  EXPECT_EQ(opt.dirstruct, 1);

  defaults();
  ASSERT_EQ(setval("dirstruct", "off"), 1);
  EXPECT_EQ(opt.nodirstruct, 1);
  ASSERT_EQ(setval("recursive", "on"), 1);
  EXPECT_EQ(opt.dirstruct, 0);
  // mirror turns recursion on as well, and must honour the refusal in the same way.
  ASSERT_EQ(setval("mirror", "on"), 1);
  EXPECT_EQ(opt.dirstruct, 0);
  // An explicit "on" withdraws the refusal, so it clears nodirstruct as well as setting dirstruct.
  ASSERT_EQ(setval("dirstruct", "on"), 1);
  EXPECT_EQ(opt.nodirstruct, 0);
  EXPECT_EQ(opt.dirstruct, 1);

  defaults();
  ASSERT_EQ(setval("recursive", "off"), 1);
  EXPECT_EQ(opt.dirstruct, 0);
  // The value is refused before anything is changed, so recursive keeps the 0 set just above.
  printed p = capture([] { EXPECT_EQ(setval("recursive", "maybe"), 0); });
  EXPECT_EQ(p.err, "zubo: recursive: Please specify on or off.\n");
  EXPECT_EQ(opt.recursive, 0);
}

TEST_F(InitTest, MirrorTurnsOnTheMirroringSettingsAndOffChangesNothing) {
  // "off" does not undo a mirror: it leaves the default depth of 5 and the removal of listings as
  // they were.
  ASSERT_EQ(setval("mirror", "off"), 1);
  EXPECT_EQ(opt.recursive, 0);
  EXPECT_EQ(opt.reclevel, 5);
  EXPECT_EQ(opt.removelisting, 1);

  ASSERT_EQ(setval("mirror", "on"), 1);
  EXPECT_EQ(opt.recursive, 1);
  EXPECT_EQ(opt.dirstruct, 1);
  EXPECT_EQ(opt.timestamping, 1);
  // 0 is the same value that "reclevel = inf" stores, so mirroring runs without a depth limit.
  EXPECT_EQ(opt.reclevel, 0);
  EXPECT_EQ(opt.removelisting, 0);

  printed p = capture([] { EXPECT_EQ(setval("mirror", "x"), 0); });
  EXPECT_EQ(p.err, "zubo: mirror: Please specify on or off.\n");
}

TEST_F(InitTest, LocalLinksConvertLinksAndOffLeavesConversionAlone) {
  ASSERT_EQ(setval("locallinks", "on"), 1);
  EXPECT_EQ(opt.locallinks, 1);
  EXPECT_EQ(opt.convertlinks, 1);
  // Turning locallinks off clears its own field and leaves convertlinks at 1, because that may
  // have been asked for separately.
  ASSERT_EQ(setval("locallinks", "off"), 1);
  EXPECT_EQ(opt.locallinks, 0);
  EXPECT_EQ(opt.convertlinks, 1);
  printed p = capture([] { EXPECT_EQ(setval("locallinks", "x"), 0); });
  EXPECT_EQ(p.err, "zubo: locallinks: Please specify on or off.\n");
}

TEST_F(InitTest, HtmlifyOffAlsoKeepsListings) {
  ASSERT_EQ(setval("htmlify", "on"), 1);
  EXPECT_EQ(opt.removelisting, 1);
  // This command writes two fields when it is turned off but one when it is turned on, so off
  // followed by on does not restore the starting state: removelisting stays 0.
  ASSERT_EQ(setval("htmlify", "off"), 1);
  EXPECT_EQ(opt.htmlify, 0);
  EXPECT_EQ(opt.removelisting, 0);
  ASSERT_EQ(setval("htmlify", "on"), 1);
  EXPECT_EQ(opt.htmlify, 1);
  EXPECT_EQ(opt.removelisting, 0);
}

// The order of commands decides: tries goes from 5 to 1 when the output document is named, then to
// 4. Naming the document last would leave it at 1.
TEST_F(InitTest, OutputDocumentSetsOneTryThatALaterTriesOverrides) {
  ASSERT_EQ(setval("tries", "5"), 1);
  ASSERT_EQ(setval("outputdocument", "out.html"), 1);
  EXPECT_EQ(opt.outputdocument, std::optional<std::string>("out.html"));
  EXPECT_EQ(opt.tries, 1);
  ASSERT_EQ(setval("tries", "4"), 1);
  EXPECT_EQ(opt.tries, 4);
}

TEST_F(InitTest, DotStyleSetsTheThreeDisplayFields) {
  struct row {
    const char* style;
    int bytes, spacing, inline_dots;
  };
  // Columns are bytes per dot, dots per group and dots per line. The mixed-case names show that
  // case is ignored.
  const row rows[] = {{"binary", 8192, 16, 48},
                      {"MEGA", 65536, 8, 48},
                      {"giga", 1048576, 8, 32},
                      {"Micro", 128, 8, 48},
                      {"default", 1024, 10, 50}};
  for (const row& r : rows) {
    ASSERT_EQ(setval("dotstyle", r.style), 1) << r.style;
    EXPECT_EQ(opt.dotbytes, r.bytes) << r.style;
    EXPECT_EQ(opt.dotspacing, r.spacing) << r.style;
    EXPECT_EQ(opt.dotsinline, r.inline_dots) << r.style;
  }
  // Sets known values that differ from the defaults, so the check after the refused "tera" can
  // tell kept fields from reset ones.
  ASSERT_EQ(setval("dotstyle", "mega"), 1);
  printed p = capture([] { EXPECT_EQ(setval("dotstyle", "tera"), 0); });
  EXPECT_EQ(p.err, "zubo: dotstyle: Invalid specification `tera'.\n");
  EXPECT_EQ(opt.dotbytes, 65536);
}

// Which display a run gets: the bar by default, dots once any dot setting was made, the bar
// again when named last; "bar" leaves the dot fields for the runs that are not on a terminal.
TEST_F(InitTest, DotStyleBarAndDotSettingsChooseTheDisplay) {
  struct row {
    // Applied in order, from defaults; the last command that concerns the display decides it.
    std::vector<std::pair<const char*, const char*>> commands;
    // -1 means that no command chose a display, 1 asks for the bar and 0 for dots.
    int progressbar;
  };
  const row rows[] = {
      {{}, -1},
      {{{"dotstyle", "bar"}}, 1},
      {{{"dotstyle", "BAR"}}, 1},
      {{{"dotstyle", "default"}}, 0},
      {{{"dotstyle", "giga"}, {"dotstyle", "bar"}}, 1},
      {{{"dotstyle", "bar"}, {"dotstyle", "micro"}}, 0},
      {{{"dotbytes", "8k"}}, 0},
      {{{"dotsinline", "20"}}, 0},
      {{{"dotspacing", "5"}}, 0},
      {{{"dotspacing", "5"}, {"dotstyle", "bar"}}, 1},
  };
  for (const row& r : rows) {
    defaults();
    for (const auto& [com, val] : r.commands) ASSERT_EQ(setval(com, val), 1) << com << val;
    EXPECT_EQ(opt.progressbar, r.progressbar) << r.commands.size();
  }
  defaults();
  // The dot size chosen by "mega" must outlive the switch to the bar.
  ASSERT_EQ(setval("dotstyle", "mega"), 1);
  ASSERT_EQ(setval("dotstyle", "bar"), 1);
  EXPECT_EQ(opt.dotbytes, 65536);
  // A refused value chooses nothing.
  defaults();
  (void)capture([] { EXPECT_EQ(setval("dotsinline", "x"), 0); });
  // dotsinline parses its number before it chooses dots; the other order would leave 0 here after
  // a bad value.
  EXPECT_EQ(opt.progressbar, -1);
}

TEST_F(InitTest, HeaderLinesAccumulateAndBadOnesAreRefused) {
  ASSERT_EQ(setval("header", "Accept-Language: hr"), 1);
  ASSERT_EQ(setval("header", "X-Empty:"), 1);
  // Each accepted line is stored with its own CR LF, so the field can hold several header lines in
  // one string. A name with nothing after the colon is accepted.
  EXPECT_EQ(opt.header, "Accept-Language: hr\r\nX-Empty:\r\n");

  // Covers a missing colon, blanks or a tab in or before the name, an empty name, and line breaks
  // in the value. Since CR LF ends each stored line, a break inside a value could start a further
  // header line.
  const char* bad[] = {"NoColon", "Bad Name: x", ": x", " X: y", "X: a\nb", "X: a\rb", "X\tY: z"};
  for (const char* value : bad) {
    printed p = capture([&] { EXPECT_EQ(setval("header", value), 0) << value; });
    EXPECT_EQ(p.err, std::string("zubo: header: Invalid specification `") + value + "'.\n");
    EXPECT_EQ(opt.header, "Accept-Language: hr\r\nX-Empty:\r\n") << value;
  }
  // As with the lists, an empty value throws away the lines gathered so far.
  ASSERT_EQ(setval("header", ""), 1);
  EXPECT_EQ(opt.header, "");
}

TEST_F(InitTest, UserAgentMustBeOneNonEmptyLine) {
  ASSERT_EQ(setval("useragent", "Probe/2 (test)"), 1);
  // A line break would end the header early, and an empty text is refused here although the plain
  // string commands accept one.
  for (const char* value : {"", "a\nb", "a\rb"}) {
    printed p = capture([&] { EXPECT_EQ(setval("useragent", value), 0); });
    EXPECT_EQ(p.err, std::string("zubo: useragent: Invalid specification `") + value + "'.\n");
  }
  EXPECT_EQ(opt.useragent, std::optional<std::string>("Probe/2 (test)"));
}

TEST_F(InitTest, TableIsSortedLowerCaseAndFoundByComind) {
  // Adding or removing a command means changing this number too.
  ASSERT_EQ(command_table_size(), 90);
  std::string previous;
  for (int i = 0; i < command_table_size(); ++i) {
    std::string name = command_at(i).name;
    for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << name;
    // Strictly less, so the loop rules out duplicate names as well as wrong order. `previous`
    // starts empty, which sorts before any non-empty name.
    EXPECT_LT(previous, name);
    previous = name;
    EXPECT_EQ(comind(name), i) << name;
    std::string upper = name;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may have.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(comind(upper), i) << upper;
  }
  // The misses fall before the first name, after the last, and beside real ones: a cut-off name, a
  // longer one, and "dir_prefix", since removing "_" is the job of parse_line and not of comind.
  for (const char* missing : {"", "a", "zzz", "trie", "triesx", "dir_prefix", "accep"})
    EXPECT_EQ(comind(missing), -1) << missing;
  EXPECT_EQ(setval("nosuch", "1"), 0);
}

// Each row's handler must find a field of the kind it parses (a row wired to the wrong kind
// of field would refuse every value).
TEST_F(InitTest, EveryCommandAcceptsAWellFormedValue) {
  // Values are looked up by handler rather than by command name, so a new command with an existing
  // handler is covered without a new entry.
  struct sample {
    command_handler handler;
    const char* value;
  };
  const sample samples[] = {
      {cmd_boolean, "on"},
      {cmd_number, "2"},
      {cmd_number_inf, "2"},
      {cmd_string, "x"},
      {cmd_vector, "x"},
      {cmd_directory_vector, "x/"},
      {cmd_bytes, "1k"},
      {cmd_time, "1m"},
      {cmd_spec_dirstruct, "on"},
      {cmd_spec_dotstyle, "binary"},
      {cmd_spec_header, "A: b"},
      {cmd_spec_htmlify, "on"},
      {cmd_spec_mirror, "on"},
      {cmd_spec_locallinks, "on"},
      {cmd_spec_outputdocument, "x"},
      {cmd_spec_recursive, "on"},
      {cmd_spec_useragent, "x"},
      {cmd_spec_dotbytes, "8k"},
      {cmd_spec_dotnumber, "16"},
      {cmd_spec_inetfamily, "ipv6"},
      {cmd_spec_limitrate, "100k"},
      {cmd_spec_deadline, "30"},
      {cmd_spec_connections, "8"},
  };
  for (int i = 0; i < command_table_size(); ++i) {
    const command_row& row = command_at(i);
    const sample* s = nullptr;
    for (const sample& candidate : samples)
      if (candidate.handler == row.handler) s = &candidate;
    // Fails when a handler has no sample; whoever adds a handler to the table must add one above.
    // The ASSERT also keeps the null pointer from being used below.
    ASSERT_NE(s, nullptr) << row.name;
    defaults();
    // Checks acceptance alone; which field was written is the business of the tests above.
    EXPECT_EQ(setval(row.name, s->value), 1) << row.name;
  }
}

TEST_F(InitTest, ConnectionCountsAreWholeNumbersUpToTheCap) {
  struct row {
    const char* value;
    int ok;
    int stored;  // the setting afterwards (the default stays after a refusal)
  };
  // 64 is the highest count accepted, so 65 is refused rather than lowered to 64. The default is
  // 1, which is what every refusal leaves behind.
  const row rows[] = {{"1", 1, 1},  {"8", 1, 8},          {"64", 1, 64}, {"0", 0, 1},
                      {"-3", 0, 1}, {"65", 0, 1},         {"x", 0, 1},   {"", 0, 1},
                      {"4k", 0, 1}, {"99999999999", 0, 1}};
  for (const row& r : rows) {
    defaults();
    EXPECT_EQ(setval("connections", r.value), r.ok) << r.value;
    EXPECT_EQ(opt.connections, r.stored) << r.value;
  }
  defaults();
  // hostconnections has a default of its own, 6, and a refused 0 must keep the 2 set before it,
  // not fall back to that default.
  EXPECT_EQ(opt.hostconnections, 6);
  EXPECT_EQ(setval("hostconnections", "2"), 1);
  EXPECT_EQ(opt.hostconnections, 2);
  EXPECT_EQ(setval("hostconnections", "0"), 0);
  EXPECT_EQ(opt.hostconnections, 2);
}

TEST_F(InitTest, MyatoiTakesOnlyPlainDigitsThatFit) {
  struct row {
    const char* text;
    int value;
  };
  // -1 can signal failure because a sign is not accepted, so no valid text yields a negative
  // number. Leading zeros do not mean octal: "007" is 7. The last row is too large even for 64
  // bits, so it must not wrap round to something that looks valid.
  const row rows[] = {{"0", 0},
                      {"42", 42},
                      {"007", 7},
                      {"2147483647", 2147483647},
                      {"", -1},
                      {"4a", -1},
                      {" 4", -1},
                      {"-4", -1},
                      {"4 ", -1},
                      {"2147483648", -1},
                      {"99999999999999999999", -1}};
  for (const row& r : rows) EXPECT_EQ(myatoi(r.text), r.value) << r.text;
}

// Adds a private directory for each test, so that startup files can be written without touching
// the user's own.
class StartupFileTest : public InitTest {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    InitTest::SetUp();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zubo-init-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    InitTest::TearDown();
  }
  // Writes one file into the test directory and returns its full path. Binary mode keeps "\r\n"
  // exactly as given, and the temporary stream closes at the end of its statement, so the file is
  // complete on return.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST_F(StartupFileTest, ReportsEachBadLineWithItsNumberAndGoesOn) {
  std::string file = write("rc",
                           "# settings\n"
                           "tries = 3\n"
                           "tries = 4 \n"
                           "dir1 = x\n"
                           "\n"
                           "wait = 2m\r\n"
                           "quota = 2kb\n"
                           "header = X-A: b\n"
                           "accept = gif");
  printed p = capture([&] { run_zuborc(file); });
  EXPECT_EQ(p.err,
            "zubo: tries: Invalid specification `4 '.\n"
            "zubo: Error in " +
                file +
                " at line 3.\n"
                "zubo: Error in " +
                file +
                " at line 4.\n"
                "zubo: Error in " +
                file + " at line 7.\n");
  EXPECT_EQ(p.out, "quota: Invalid specification `2kb'\n");
  EXPECT_EQ(opt.tries, 3);
  EXPECT_EQ(opt.wait, 120);
  EXPECT_EQ(opt.quota, 0);
  EXPECT_EQ(opt.header, "X-A: b\r\n");
  EXPECT_EQ(opt.accept, (string_vector{"gif"}));
}

TEST_F(StartupFileTest, UnreadableFileIsReportedAndSkipped) {
  std::string missing = (dir / "none").string();
  printed p = capture([&] { run_zuborc(missing); });
  EXPECT_EQ(p.err, "zubo: Cannot read " + missing + " (No such file or directory).\n");
  // A directory must be reported with the system's own reason instead of passing for an empty
  // startup file.
  std::string directory = dir.string();
  p = capture([&] { run_zuborc(directory); });
  EXPECT_EQ(p.err, "zubo: Cannot read " + directory + " (Is a directory).\n");
  EXPECT_EQ(opt.tries, 20);
}

// Sets an environment variable for the life of the object, then restores it.
class scoped_env {
 public:
  // A null value removes the variable and an empty string sets it to empty, a difference the tests
  // for ZUBORC rely on. The old text is copied before the change because the pointer from getenv
  // may not survive it.
  scoped_env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Tells a variable that was unset from one that was empty, and brings back whichever it was.
  ~scoped_env() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Kept as a pointer, not a copy, so the name must outlive the object; the string literals used
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(StartupFileTest, UserFileComesFromZuborcOrTheHomeDirectory) {
  write(".zuborc", "tries = 7\n");
  std::string named = write("named", "tries = 9\n");
  // Makes the test directory the home directory, so the .zuborc written above is found and not the
  // one of whoever runs the test.
  scoped_env home("HOME", dir.c_str());
  {
    scoped_env rc("ZUBORC", nullptr);
    initialize();
    EXPECT_EQ(opt.tries, 7);
  }
  {
    scoped_env rc("ZUBORC", "");  // empty counts as unset
    initialize();
    EXPECT_EQ(opt.tries, 7);
  }
  {
    // ZUBORC replaces the home file: the result is 9 although a .zuborc with 7 is still there.
    scoped_env rc("ZUBORC", named.c_str());
    initialize();
    EXPECT_EQ(opt.tries, 9);
  }
  // With the home file gone and ZUBORC unset there is no user file left. The 9 from the previous
  // block must also disappear, which shows that initialize() starts from defaults.
  std::filesystem::remove(dir / ".zuborc");
  {
    scoped_env rc("ZUBORC", nullptr);
    EXPECT_EQ(zuborc_file_name(), std::nullopt);
    initialize();
    EXPECT_EQ(opt.tries, 20);
  }
}

// Points the system startup file at a file of the test for the life of the object.
class scoped_system_file {
 public:
  // Saves the old path in the initialiser list, before the body overwrites it; the destructor puts
  // it back, so these objects can be nested.
  explicit scoped_system_file(std::string name) : old_(system_zuborc) {
    system_zuborc = std::move(name);
  }
  ~scoped_system_file() { system_zuborc = old_; }

 private:
  std::string old_;
};

TEST_F(StartupFileTest, SystemFileRunsFirstAndOnlyOnce) {
  // accept is the line that would give away a second run: lists append, so running the file twice
  // would leave "gif" in it twice. bogus adds one error message per run for the same purpose.
  std::string system = write("system", "tries = 4\nwait = 1\naccept = gif\nbogus = 1\n");
  write(".zuborc", "tries = 7\n");
  scoped_system_file sys(system);
  scoped_env home("HOME", dir.c_str());
  {
    scoped_env rc("ZUBORC", nullptr);
    printed p = capture([] { initialize(); });
    EXPECT_EQ(p.err, "zubo: Error in " + system + " at line 4.\n");
    EXPECT_EQ(opt.tries, 7);  // the user's file comes after the system file
    // wait appears in the system file alone, so its value shows that the user's file adds to the
    // earlier settings and does not replace them all.
    EXPECT_EQ(opt.wait, 1);
    EXPECT_EQ(opt.accept, (string_vector{"gif"}));
  }
  {
    // The user's file names the system file: warned about and not run a second time.
    scoped_env rc("ZUBORC", system.c_str());
    printed p = capture([] { initialize(); });
    EXPECT_EQ(p.err, "zubo: Error in " + system +
                         " at line 4.\n"
                         "zubo: Warning: Both system and user zuborc point to `" +
                         system + "'.\n");
    EXPECT_EQ(opt.tries, 4);
    EXPECT_EQ(opt.accept, (string_vector{"gif"}));
  }
  {
    // A system file that does not exist is passed over in silence.
    scoped_system_file absent((dir / "absent").string());
    scoped_env rc("ZUBORC", nullptr);
    printed p = capture([] { initialize(); });
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(opt.tries, 7);
    // Back at the default, since the file that set wait to 1 is no longer the system file.
    EXPECT_EQ(opt.wait, 0);
  }
}

TEST_F(StartupFileTest, MissingFileNamedByZuborcEndsTheProgram) {
  std::string missing = (dir / "absent").string();
  scoped_env rc("ZUBORC", missing.c_str());
  // Google Test runs the statement in a child process, so the exit ends that child and not the
  // test program. The pattern is matched against the child's standard error, and its anchors rule
  // out further output before or after the message.
  EXPECT_EXIT(initialize(), testing::ExitedWithCode(1),
              "^zubo: " + missing + ": No such file or directory\\.\n$");
}

// Uses a pipe as the output document, because its reading end shows both what was flushed and
// whether the writing end was closed.
TEST_F(InitTest, CleanupClosesTheOutputDocumentAndResetsSettings) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Without this, a cleanup() that left the stream open would make the second read wait for ever;
  // now it returns -1 and the test fails.
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  // The stream takes over fds[1], so closing the stream closes the descriptor, and the test must
  // not close it a second time.
  opt.output_stream = fdopen(fds[1], "wb");
  ASSERT_NE(opt.output_stream, nullptr);
  std::fputs("body", opt.output_stream);
  opt.tries = 3;
  // TearDown calls cleanup() again, so it also has to cope with the null stream it leaves behind
  // here.
  cleanup();
  EXPECT_EQ(opt.output_stream, nullptr);
  EXPECT_EQ(opt.tries, 20);
  char buf[16];
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 4);  // flushed on close
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 0);  // writer closed: end of file, not EAGAIN
  close(fds[0]);
}

}  // namespace
