// Netrc credentials: the accounts of ~/.netrc, read once on the first request, and the search
// that completes a user name and password for a host. Used by the HTTP and FTP clients; the
// front end's clean-up frees the list.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct netrc_entry {
  std::optional<std::string> host;  // nullopt: the default account
  std::string login;
  std::optional<std::string> password;
};

// Completes `login`/`password` for `host` from ~/.netrc (read on the first call when
// opt.netrc is set). With `slack` 0 only a password is filled in, and only for a login equal
// to the entry's; with `slack` 1 a missing login and the default account are used too.
void search_netrc(const std::string& host, std::optional<std::string>& login,
                  std::optional<std::string>& password, int slack);

// The accounts of `file` in file order; warnings about its tokens go to standard error.
// An unreadable file gives "Cannot read" and no accounts.
std::vector<netrc_entry> parse_netrc(const std::string& file);

// Forgets the accounts; the next search reads the file again.
void free_netrc();
