// Path helpers with no state and no messages: lexical path simplification, existence tests,
// free numbered names and directory chains. Used by the log, local names, the writers and the
// link conversion.
#pragma once

#include <optional>
#include <string>

// Lexically simplifies a directory path ("a/./b/../c" -> "a/c"); never longer than the input.
void path_simplify(std::string& path);

bool file_exists_p(const std::string& name);
// True when the object exists and is not a directory.
bool file_non_directory_p(const std::string& name);

// The numbered form of a name: "name" (number 0) or "name.N".
std::string numbered_name(const std::string& name, int number);
// The candidate numbered_name(name, number), or nullopt when it is taken.
std::optional<std::string> unique_name_1(const std::string& name, int number);
// The first free name of "name", "name.1", "name.2", ...
std::string unique_name(const std::string& name);

// Creates the directory and every missing parent; 0 on success, -1 on failure (errno set).
int make_directory(const std::string& path);
