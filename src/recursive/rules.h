// Accept/reject and directory rules: whether a file name passes opt.accept/opt.reject and a
// directory passes opt.includedirectories/opt.excludedirectories, plus the small pattern and
// string tests they are built from. Used by the recursion, the FTP loop, robots and the clients.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "front/options.h"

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
