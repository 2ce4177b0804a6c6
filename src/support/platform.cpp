#include "support/platform.h"

#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/options.h"
#include "base/text.h"
#include "log/log.h"

void spawn_process(int argc, char** argv) {
  (void)argc;
  (void)argv;
  bool chose_log_name = false;
  if (!opt.logfile) {
    // Made here, before the copy starts, so that the name printed is the file written; a name
    // that a link holds is passed over.
    opt.logfile = log_init_fresh();
    if (!opt.logfile) {
      std::perror("zubo-log");
      std::exit(1);
    }
    chose_log_name = true;
  }
  // Whatever sits in the stdio buffers now must be written once, not by both copies.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("spawn");
    std::exit(1);
  }
  if (pid > 0) {
    std::printf("Continuing in background. pid=%d\n", static_cast<int>(pid));
    if (chose_log_name) std::printf("Output will be written to `%s'.\n", opt.logfile->c_str());
    std::exit(0);
  }
  // The background copy leaves the terminal's session, so a hang-up of the terminal does not
  // reach it, and carries on with the work.
  setsid();
}

// The switch entry of the reference platform: `visible` stays false on a system without a
// window list, which turns every title operation into nothing.
namespace {
struct switch_entry {
  bool visible = false;
  std::string title;
};
thread_local switch_entry entry;
thread_local std::string remembered_title;
}  // namespace

void os2title(int mode, std::string_view text) {
  constexpr size_t kTitleText = 51;
  switch (mode) {
    case 1:
      if (entry.visible) remembered_title = entry.title;
      break;
    case 0:
      if (entry.visible && !text.empty())
        entry.title = "Zubo [" + std::string(text.substr(0, kTitleText)) + "]";
      break;
    case -1:
      if (entry.visible) entry.title = remembered_title;
      break;
    default:
      break;
  }
}

namespace {
std::atomic<void (*)()> break_hook{nullptr};
}  // namespace

void set_break_hook(void (*hook)()) { break_hook = hook; }

void os2break(int sig) {
  (void)sig;
  os2title(-1);  // does nothing here; touches no heap memory when the entry is not visible
  static const char message[] = "\nTerminated by signal.\n";
  ssize_t written = write(STDOUT_FILENO, message, sizeof message - 1);
  (void)written;
  if (void (*hook)() = break_hook.load()) hook();
  _exit(3);
}

std::string replace_question(std::string_view name) { return replace_char(name, '?', "%3F"); }

void replace_percent(std::string& name) {
  for (char& c : name)
    if (c == '%') c = '_';
}

std::string home_dir() {
  if (const char* home = std::getenv("HOME")) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

void install_signal(int sig, signal_handler handler) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

void ignore_signal(int sig) { install_signal(sig, SIG_IGN); }

bool signal_ignored_p(int sig) {
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) != 0) return false;
  return current.sa_handler == SIG_IGN;
}

void wait_seconds(unsigned seconds) {
  // The log signals stay blocked except inside the wait itself, so one that arrives just before
  // the wait begins still interrupts it instead of waiting for the pause to end.
  sigset_t log_signals, old;
  sigemptyset(&log_signals);
  sigaddset(&log_signals, SIGHUP);
  sigaddset(&log_signals, SIGUSR1);
  sigprocmask(SIG_BLOCK, &log_signals, &old);
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += seconds;
  for (;;) {
    log_handle_signals();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left_ns = (end.tv_sec - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
    if (left_ns <= 0) break;
    timespec left{static_cast<time_t>(left_ns / 1000000000LL),
                  static_cast<long>(left_ns % 1000000000LL)};
    if (ppoll(nullptr, 0, &left, &old) == 0) break;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

std::optional<std::string> pwd_cuserid() {
  struct passwd* pw = getpwuid(getuid());
  if (!pw || !pw->pw_name || !*pw->pw_name) return std::nullopt;
  return std::string(pw->pw_name);
}

namespace {
volatile std::sig_atomic_t terminal_resized = 0;

void note_resize(int) { terminal_resized = 1; }
}  // namespace

int terminal_columns(int fd) {
  struct winsize size {};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

int terminal_rows(int fd) {
  struct winsize size {};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_row;
}

void watch_terminal_size() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // SA_RESTART (install_signal) keeps a resize from failing a read in progress.
  install_signal(SIGWINCH, note_resize);
}

bool terminal_resized_p() {
  if (!terminal_resized) return false;
  terminal_resized = 0;
  return true;
}
