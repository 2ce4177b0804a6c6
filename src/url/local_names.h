// Local file names of downloads and the directory trees that hold them: the name a URL is saved
// under (url_filename, mkstruct), the directories created before writing (mkalldirs) and the
// numbered older copies (rotate_backups). Used by the HTTP and FTP clients and the recursion.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

// The local file name for the parsed URL `u`, under the settings that shape the local tree
// (dirstruct, addhostdir, cutdirs, dirprefix) and the numbering of existing files. The name
// never leaves the directory prefix (or the current directory): no part of it climbs with "..".
// One rule for every protocol: the tree or flat name with each "?" written "%3F" and then each
// "%" written "_" ("a b/p?x" over HTTP or FTP is "h/a_20b/p_3Fx"); with opt.locallinks a name
// with a query ends in its file's suffix again. Within one run a name goes to one document: a
// name that another URL was given earlier in the run is numbered like an existing file
// ("100_.html.1" for "/100_.html" after "/100%25.html"), so that neither overwrites the other and
// a second run of the same command gives each URL the same name again.
std::string url_filename(const url_record& u);
// Gives out now, for `u`, the name url_filename will give it when it is retrieved (several
// transfers at once name documents where they are queued, in order). Where names are kept as
// they are, the name is claimed without a look at the disk (a directory standing in the way is
// found when the document is named); otherwise as url_filename.
void claim_url_filename(const url_record& u);
// The name url_filename gives `u` for a file of the run's own that is read and deleted (an FTP
// listing): numbered for files on disk, but given to no document.
std::string scratch_filename(const url_record& u);

// The local file name element that a name suggested by a server (Content-Disposition) gives:
// its last path element (after the last "/" or "\\"), without control bytes (a NUL among them),
// without leading dots or blanks (".bashrc" is "bashrc", never a dot-file, "." or ".."), in the
// escaping of every local name ("?" as "_3F", "%" as "_"), and cut to kSuggestedNameMax bytes,
// keeping a short extension ("x...x.pdf"). nullopt when nothing is left.
constexpr size_t kSuggestedNameMax = 240;  // NAME_MAX (255) less room for ".N" and ".html"
std::optional<std::string> suggested_file_name(std::string_view suggested);

// The local name of the document of `u`, now named `current`, when its server suggests the
// file name `suggested`: the same directory, the element of suggested_file_name, kept or
// numbered and claimed for `u` as url_filename does. nullopt when the suggestion gives no name.
std::optional<std::string> server_local_name(const std::string& current, std::string_view suggested,
                                             const url_record& u);

// With local links, an HTML document is saved under a name with an html suffix, so that a
// browser opening the copy from disk shows it as a page: `name` (from url_filename) when it ends
// in ".html" or ".htm", else name + ".html", kept or numbered as url_filename does (for the
// document of `u`). Without local links, `name`.
std::string html_local_name(const std::string& name, const url_record& u);

// The name under which an earlier run with local links saved the document that url_filename
// names `name`, where names are kept rather than numbered (for no-clobber and time-stamping):
// name + ".html" when only that exists; otherwise `name`.
std::string saved_local_name(const std::string& name);

// The name that mirrors the URL's directory tree: [prefix/][host/]dir/file.
std::string mkstruct(const url_record& u);

// Makes sure every directory leading to the file `path` exists; an ordinary file standing where
// the holding directory belongs is removed. 0 on success, nonzero (errno set) on failure.
int mkalldirs(const std::string& path);

// Moves `name` to "name.1", "name.1" to "name.2", ... keeping opt.backups copies.
void rotate_backups(const std::string& name);

int count_slashes(const std::string& s);
