// Local file names of downloads and the directory trees that hold them: the name a URL is saved
// under (url_filename, mkstruct), the directories created before writing (mkalldirs) and the
// numbered older copies (rotate_backups). Used by the HTTP and FTP clients and the recursion.
#pragma once

#include <string>

#include "url/url.h"

// The local file name for the parsed URL `u`, under the settings that shape the local tree
// (dirstruct, addhostdir, cutdirs, dirprefix) and the numbering of existing files. The name
// never leaves the directory prefix (or the current directory): no part of it climbs with "..".
// One rule for every protocol: the tree or flat name with each "?" written "%3F" and then each
// "%" written "_" ("a b/p?x" over HTTP or FTP is "h/a_20b/p_3Fx"); with opt.locallinks a name
// with a query ends in its file's suffix again.
std::string url_filename(const url_record& u);

// The name that mirrors the URL's directory tree: [prefix/][host/]dir/file.
std::string mkstruct(const url_record& u);

// Makes sure every directory leading to the file `path` exists; an ordinary file standing where
// the holding directory belongs is removed. 0 on success, nonzero (errno set) on failure.
int mkalldirs(const std::string& path);

// Moves `name` to "name.1", "name.1" to "name.2", ... keeping opt.backups copies.
void rotate_backups(const std::string& name);

int count_slashes(const std::string& s);
