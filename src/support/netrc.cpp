/*
 * Reads login accounts from a netrc file and looks them up by host. parse_netrc is a small state
 * machine: a keyword decides what the next token means, and an entry is collected until the next
 * "machine" or "default". search_netrc loads the home directory's file into one process-wide list
 * on first use and tries the entries naming the host before a default one. The list and its loaded
 * flag are guarded by netrc_mutex, which free_netrc takes too.
 */
#include "support/netrc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/options.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unique_file.h"
#include "support/platform.h"

namespace {

std::vector<netrc_entry> netrc_list;
bool processed_netrc = false;
std::mutex netrc_mutex;  // the list is read in by the first transfer that needs it

// The meaning of the next token. It outlives the line, so a value may stand on the line after its
// keyword; only "macdef" at a line's end starts a body instead.
enum class expect { nothing, account, login, macdef, machine, password };

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

}  // namespace

std::vector<netrc_entry> parse_netrc(const std::string& file) {
  std::vector<netrc_entry> list;
  unique_file fp(std::fopen(file.c_str(), "r"));
  if (!fp) {
    std::fprintf(stderr, "%s: Cannot read %s (%s).\n", exec_name.c_str(), file.c_str(),
                 std::strerror(errno));
    return list;
  }
  std::optional<netrc_entry> current;  // nullopt before the first machine/default
  // Closes the current entry and opens an empty one, dropping an entry without a login. Afterwards
  // `current` is engaged, which the machine case relies on when it sets the host.
  auto finish = [&] {
    if (current && !current->login.empty()) list.push_back(std::move(*current));
    current = netrc_entry{};
  };
  auto warn_before_machine = [&](int ln, const char* what) {
    std::fprintf(stderr, "%s: %s:%d: warning: \"%s\" token appears before any machine name\n",
                 exec_name.c_str(), file.c_str(), ln, what);
  };
  expect want = expect::nothing;
  int ln = 0;
  while (auto line = read_whole_line(fp.get())) {
    ++ln;
    const std::string& s = *line;
    bool blank = s.empty() || (s.size() == 1 && s[0] == '\r');
    if (want == expect::macdef) {
      // "macdef" ended its line: the macro body runs to the next empty line.
      if (blank) want = expect::nothing;
      continue;
    }
    if (blank) continue;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && is_space(s[i])) ++i;
      // A "#" opens a comment only at the start of a token, so the password "p#q" stays whole.
      if (i >= s.size() || s[i] == '#') break;
      size_t start = i;
      while (i < s.size() && !is_space(s[i])) ++i;
      std::string tok = s.substr(start, i - start);
      switch (want) {
        case expect::login:
          if (current)
            current->login = tok;
          else
            warn_before_machine(ln, "login");
          break;
        case expect::machine:
          finish();
          current->host = tok;
          break;
        case expect::password:
          if (current)
            current->password = tok;
          else
            warn_before_machine(ln, "password");
          break;
        case expect::account:
          if (!current) warn_before_machine(ln, "account");
          break;
        case expect::macdef:
          if (!current) warn_before_machine(ln, "macdef");
          break;
        case expect::nothing:
          if (tok == "account")
            want = expect::account;
          else if (tok == "login")
            want = expect::login;
          else if (tok == "macdef")
            want = expect::macdef;
          else if (tok == "machine")
            want = expect::machine;
          else if (tok == "password")
            want = expect::password;
          else if (tok == "default") {
            finish();
          } else {
            std::fprintf(stderr, "%s: %s:%d: unknown token \"%s\"\n", exec_name.c_str(),
                         file.c_str(), ln, tok.c_str());
          }
          // Skips the reset below, which would forget the keyword just read.
          continue;
      }
      want = expect::nothing;
    }
  }
  finish();
  return list;
}

void search_netrc(const std::string& host, std::optional<std::string>& login,
                  std::optional<std::string>& password, int slack) {
  if (!opt.netrc) return;
  std::lock_guard<std::mutex> lock(netrc_mutex);
  if (!processed_netrc) {
    // Set before the reading, so that a missing or empty file is not tried again on each search.
    processed_netrc = true;
    std::string file = home_dir() + "/.netrc";
    if (file_exists_p(file)) netrc_list = parse_netrc(file);
  }
  if (netrc_list.empty()) return;
  if (login && password) return;
  if (!login && !slack) return;
  for (const netrc_entry& e : netrc_list) {
    if (!e.host || !iequals(*e.host, host)) continue;
    if (login) {
      // No password was given here, or the search would have ended above. The first entry for the
      // host decides: if its login differs, later entries are not tried.
      password = *login == e.login ? e.password : std::nullopt;
    } else {
      login = e.login;
      if (e.password) password = e.password;
    }
    return;
  }
  // Reached only when no entry names the host. A login the caller already has does not get the
  // default account's password.
  if (!slack || login) return;
  for (const netrc_entry& e : netrc_list) {
    if (e.host) continue;
    login = e.login;
    if (!password) password = e.password;
    return;
  }
}

void free_netrc() {
  std::lock_guard<std::mutex> lock(netrc_mutex);
  netrc_list.clear();
  processed_netrc = false;
}
