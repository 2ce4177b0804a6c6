// File-system operations that report their failures in the log: file times, and the removal of
// a symbolic link standing where a file is about to be written. Used by the protocol clients.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

// Sets the access and modification times; reports "utime: %s" on failure.
void touch(const std::string& name, std::time_t time);

// Removes a symbolic link found at the name of a file about to be written, so that the write
// cannot go through it. 0 when nothing is in the way any more, -1 when the link stayed.
int remove_link(const std::string& name);

// The process's file mode creation mask (umask), left as it was.
mode_t file_creation_mask();
