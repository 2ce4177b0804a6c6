// The one way the program opens a local file for writing: document bodies, FTP files and
// listings, index pages, link conversion's temporary files and kept originals, the log and the
// output document all go through here. A file is never written through a symbolic link standing at
// its name unless the user typed that name, and tests can make the open or any write fail through
// the seam.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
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

// Writes a large block (the transfer loop's) to `stream` in as few system calls as the system
// allows: bytes the stream still buffers go out first, then the block is written straight to the
// stream's descriptor, continued after a partial write or an interruption. Going through the
// stream's buffer would split every block in two. A stream without a descriptor (a memory or
// cookie stream) takes the block through fwrite. True when every byte was written; false with
// errno set otherwise, the bytes written before the failure staying in the file.
bool write_block_through(FILE* stream, const char* data, size_t size);

// Writes `content` to `file` through a temporary file in the same directory and a rename, so
// that `file` is either as it was or wholly new; a file that existed keeps its permissions.
// 0 on success; -1 with errno set when anything failed (then `file` is unchanged).
int replace_file_contents(const std::string& file, std::string_view content);
// The same with the new contents written by `fill` into the temporary file's stream (false with
// errno set when it could not write them), for contents too large to hold in memory.
int replace_file_with(const std::string& file, const std::function<bool(FILE*)>& fill);

// The system calls behind the functions above. Tests replace them to make an open or the N-th
// write fail; the program never changes them.
struct local_file_seam {
  int (*open)(const char* path, int flags, mode_t perms);
  FILE* (*stream)(int fd, const char* mode);  // makes the stream that small writes go through
  ssize_t (*write)(int fd, const void* data, size_t size);  // write_block_through's writes
};
extern local_file_seam local_file_io;
// The seam as the program uses it: open(2), fdopen(3) and write(2).
local_file_seam system_local_file_io();
