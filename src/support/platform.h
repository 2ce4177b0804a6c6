// The platform layer: the background copy, signal routing, the window title (a no-op on this
// system), the home directory, and the two local-name rewrites of the HTTP client. Used by main,
// the startup-file reader, the netrc reader and the protocol loops; nothing else touches fork,
// signals or the password database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Moves the work into a background copy of the process. When no log file was named, first
// creates the log "zubo-log" (or the first free "zubo-log.N", never through a link) and sets
// opt.logfile to its name. The foreground copy
// prints where the work continues and exits with status 0 (status 1 when the copy cannot be
// made); the background copy, detached from the terminal session, returns.
void spawn_process(int argc, char** argv);

// Window-list title: mode 1 remembers the current title, 0 shows `text` (at most 51
// characters of it), -1 restores the remembered title; other modes do nothing. This system
// has no window list, so no mode changes anything.
void os2title(int mode, std::string_view text = {});

// Handler of the interrupt and termination signals: prints "\nTerminated by signal.\n" on
// standard output, calls the break hook when one is set, and ends the process with status 3.
// Async-signal-safe.
void os2break(int sig);
// The function os2break calls before the process ends (nullptr: none): it must be
// async-signal-safe. The web archive uses it to cut off a record it was writing.
void set_break_hook(void (*hook)());

// `name` with every "?" replaced by the three characters "%3F".
std::string replace_question(std::string_view name);
// Every "%" of `name` becomes "_".
void replace_percent(std::string& name);

// The user's home directory: HOME, else the password database entry of the real user, else "/".
std::string home_dir();

// Pauses for `seconds` whole seconds (the wait between retrievals). A signal that interrupts the
// pause gets its log move done at once, and the pause then goes on for the time that is left.
void wait_seconds(unsigned seconds);

// Signal routing (sigaction). The handler stays installed after it runs.
using signal_handler = void (*)(int);
void install_signal(int sig, signal_handler handler);
void ignore_signal(int sig);
// True when `sig` is currently ignored (for instance inherited from a `nohup` start).
bool signal_ignored_p(int sig);

// The login name of the real user (password database), or nullopt.
std::optional<std::string> pwd_cuserid();

// The terminal behind a descriptor, for the progress bar. terminal_columns gives its width in
// columns and terminal_rows its height in rows, or 0 when `fd` is not a terminal or does not
// know its size. watch_terminal_size
// installs a SIGWINCH handler that only records the change; terminal_resized_p tells whether
// the size changed since the last call (and forgets it).
int terminal_columns(int fd);
int terminal_rows(int fd);
void watch_terminal_size();
bool terminal_resized_p();
