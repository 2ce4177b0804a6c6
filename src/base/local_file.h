// The one way the program opens a local file for writing: document bodies, FTP files and
// listings, index pages, link conversion's temporary files and kept originals, the log and the
// output document all go through here. A file is never written through a symbolic link standing at
// its name unless the user typed that name, and tests can make the open or any write fail through
// the seam.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/unique_file.h"

enum class open_mode {
  truncate,    // create, or empty an existing file
  append,      // create, or write after the existing bytes
  create_new,  // create; fails with EEXIST when anything (a dangling link too) has the name
};

enum class link_policy {
  refuse,  // a symbolic link at the name makes the open fail (ELOOP); it is never followed
  follow,  // a name the user typed (-O, -o, -a) keeps the shell's meaning
};

// Opens `name` for writing with permissions `perms` (before the umask). An empty holder with
// errno set on failure.
unique_file open_local_file(const std::string& name, open_mode mode,
                            link_policy links = link_policy::refuse, mode_t perms = 0666);

// Creates a new file beside `name` under a free name "<name>.zubo-XXXXXX" (stored in *tmp) and
// opens it for writing. An empty holder with errno set on failure.
unique_file open_temporary_file(const std::string& name, std::string* tmp);

// Writes `content` to `file` through a temporary file in the same directory and a rename, so
// that `file` is either as it was or wholly new; a file that existed keeps its permissions.
// 0 on success; -1 with errno set when anything failed (then `file` is unchanged).
int replace_file_contents(const std::string& file, std::string_view content);

// The system calls behind the functions above. Tests replace them to make an open or the N-th
// write fail; the program never changes them.
struct local_file_seam {
  int (*open)(const char* path, int flags, mode_t perms);
  FILE* (*stream)(int fd, const char* mode);  // makes the stream that all writes go through
};
extern local_file_seam local_file_io;
// The seam as the program uses it: open(2) and fdopen(3).
local_file_seam system_local_file_io();
