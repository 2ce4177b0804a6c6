// Accept/reject and directory rules: whether a file name passes opt.accept/opt.reject and a
// directory passes opt.includedirectories/opt.excludedirectories, plus the small pattern and
// string tests they are built from; the host and domain tests of recursive retrieval. Used by the
// recursion, the FTP loop, robots and the clients.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/options.h"
#include "url/url.h"

// accdir/proclist flag: a leading "/" of the directory and of plain entries is not compared.
enum : int { IGNORE_LEADING_SLASH = 1 };

// True when the last component of `name` passes the accept and reject lists.
bool acceptable(std::string_view name);

// True when `directory` passes the include and exclude lists.
bool accdir(std::string_view directory, int flags);

// True when some entry of the file-name list matches `name` (pattern, or plain suffix).
bool in_acclist(const string_vector& list, std::string_view name);

// The first entry of the directory list that matches `directory` (pattern with FNM_PATHNAME,
// or plain prefix), or nullopt.
std::optional<std::string> proclist(const string_vector& list, std::string_view directory,
                                    int flags);

bool match_backwards(std::string_view name, std::string_view tail);  // name ends with tail
bool frontcmp(std::string_view head, std::string_view name);         // name begins with head
bool has_wildcards_p(std::string_view s);                            // any of * ? [ ]

// The text after the last "." of `name` when no "/" follows it; nullopt otherwise.
std::optional<std::string> suffix(std::string_view name);

// 1 when the host of `u` passes opt.domains and opt.excludedomains, else 0.
int accept_domain(const url_record& u);

// 1 when the two URL texts name the same host (by letter-case-blind comparison, then, unless
// opt.simplehostcheck, by canonical name), else 0.
int same_host(const std::string& u1, const std::string& u2);
