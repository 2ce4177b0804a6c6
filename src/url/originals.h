// Kept originals of converted files (--keep-originals): link conversion keeps the bytes the
// server sent for a page or stylesheet as "NAME.orig" beside it, time-stamping compares against
// that copy, and a refreshed mirror scans and converts it again. Used by link conversion, the
// recursion and the HTTP and FTP retrieval loops.
#pragma once

#include <string>

// "NAME.orig".
std::string original_name(const std::string& file);

// The file that holds what the server sent for the local file `file`: its kept original when
// opt.keeporiginals is set and one exists, else `file` itself.
std::string server_copy(const std::string& file);

// A new copy of `file` was saved: with opt.keeporiginals, its kept original is out of date and
// is removed.
void drop_original(const std::string& file);

// Keeps the present content of `file`, with its modification time, as its original (a hard link,
// or a copy where links are not possible). 0, or -1 with errno set.
int keep_original(const std::string& file);
