// File-system helpers shared by the writers, the log and the URL parser: lexical path
// simplification, existence tests, free numbered names, directory chains, file times, and the
// login name of the current user. No state of their own.
#pragma once

#include <ctime>
#include <optional>
#include <string>

// Lexically simplifies a directory path ("a/./b/../c" -> "a/c"); never longer than the input.
void path_simplify(std::string& path);

bool file_exists_p(const std::string& name);
// True when the object exists and is not a directory.
bool file_non_directory_p(const std::string& name);

// The candidate "name" (number 0) or "name.N", or nullopt when it is taken.
std::optional<std::string> unique_name_1(const std::string& name, int number);
// The first free name of "name", "name.1", "name.2", ...
std::string unique_name(const std::string& name);

// Creates the directory and every missing parent; 0 on success, -1 on failure (errno set).
int make_directory(const std::string& path);

// Sets the access and modification times; reports "utime: %s" on failure.
void touch(const std::string& name, std::time_t time);

// Removes a symbolic link found at the name of a file about to be written, so that the write
// cannot go through it. 0 when nothing is in the way any more, -1 when the link stayed.
int remove_link(const std::string& name);

// The login name of the real user, or nullopt.
std::optional<std::string> pwd_cuserid();
