// The platform layer: the local-name rewrites, the home directory fallback, signal routing, and
// the interrupt handler's exit status.
#include "support/platform.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

TEST(PlatformTest, ReplaceQuestionWritesPercent3F) {
  struct row {
    const char* in;
    const char* out;
  };
  const row rows[] = {{"a?b", "a%3Fb"},
                      {"index.php?x=1&y=2?", "index.php%3Fx=1&y=2%3F"},
                      {"??", "%3F%3F"},
                      {"plain.html", "plain.html"},
                      {"", ""}};
  for (const row& r : rows) EXPECT_EQ(replace_question(r.in), r.out) << r.in;
}

TEST(PlatformTest, ReplacePercentTurnsEveryPercentIntoUnderscore) {
  // Applied after replace_question, so a "?" ends up as "_3F".
  struct row {
    const char* in;
    const char* out;
  };
  const row rows[] = {
      {"a%20b.html", "a_20b.html"}, {"%%", "__"}, {"x%3Fy", "x_3Fy"}, {"none", "none"}};
  for (const row& r : rows) {
    std::string name = r.in;
    replace_percent(name);
    EXPECT_EQ(name, r.out) << r.in;
  }
  // The first rewrite gives "q%3Fa=%41" and the second "q_3Fa=_41": a percent sign that
  // replace_question brought in is rewritten like one that was there before.
  std::string both = replace_question("q?a=%41");
  replace_percent(both);
  EXPECT_EQ(both, "q_3Fa=_41");
}

TEST(PlatformTest, HomeDirFallsBackToThePasswordDatabase) {
  std::optional<std::string> saved;
  // A copy is kept because the pointer from getenv may stop being valid once setenv changes the
  // variable; nullopt records that HOME was not set.
  if (const char* h = std::getenv("HOME")) saved = h;

  setenv("HOME", "/some/where", 1);
  EXPECT_EQ(home_dir(), "/some/where");

  unsetenv("HOME");
  const passwd* pw = getpwuid(getuid());
  EXPECT_EQ(home_dir(), pw && pw->pw_dir ? std::string(pw->pw_dir) : std::string("/"));

  if (saved) setenv("HOME", saved->c_str(), 1);
}

// Written from a signal handler, hence volatile sig_atomic_t, a type the language lets a handler
// and the interrupted code share.
volatile std::sig_atomic_t caught = 0;
void count_signal(int) { caught = caught + 1; }

TEST(PlatformTest, InstalledHandlersStayAndIgnoredSignalsAreSeen) {
  ignore_signal(SIGUSR2);
  EXPECT_TRUE(signal_ignored_p(SIGUSR2));

  install_signal(SIGUSR2, count_signal);
  EXPECT_FALSE(signal_ignored_p(SIGUSR2));
  caught = 0;
  // raise returns only after the handler has run, so the count can be read right after the second
  // call.
  raise(SIGUSR2);
  raise(SIGUSR2);  // still handled: the handler was not reset by the first delivery
  EXPECT_EQ(caught, 2);

  install_signal(SIGUSR2, SIG_DFL);
}

TEST(PlatformTest, BreakHandlerEndsWithStatusThree) {
  // The statement runs in a child process, so the _exit in os2break ends that child and the test
  // program goes on.
  EXPECT_EXIT(os2break(SIGTERM), testing::ExitedWithCode(3), "");
  EXPECT_EXIT(
      {
        install_signal(SIGINT, os2break);
        raise(SIGINT);
      },
      testing::ExitedWithCode(3), "");
}

TEST(PlatformTest, BreakHandlerRunsTheBreakHookBeforeItEnds) {
  // The hook is set in the child alone, which leaves the test process without one. It writes on
  // standard error because that is the stream EXPECT_EXIT matches; the handler's own message goes
  // to standard output.
  EXPECT_EXIT(
      {
        set_break_hook([] {
          static const char said[] = "hook ran";
          (void)!write(STDERR_FILENO, said, sizeof said - 1);
        });
        install_signal(SIGTERM, os2break);
        raise(SIGTERM);
      },
      testing::ExitedWithCode(3), "hook ran");
}

}  // namespace
