// The Unix directory-listing parser: turns the server's LIST output (the "ls -l" long format,
// stored in a local file) into listing entries with name, size, time, permissions and link
// target. Used by the FTP retrieval loop and the HTML index page.
#pragma once

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

enum entry_type { PLAINFILE = 0, DIRECTORY = 1, SYMLINK = 2, UNKNOWN = 3 };

struct listing_entry {
  entry_type type = UNKNOWN;
  std::string name;
  long long size = 0;  // 0 when the column before the month is not a number right before it
  std::time_t timestamp = -1;  // local time as listed; -1 when it could not be formed
  int mode = 0;                // nine permission bits; 0 when the column is too short
  std::optional<std::string> link_target;  // SYMLINK only
};

using listing = std::vector<listing_entry>;

// Parses the listing file `file`; an unreadable file gives an empty list after one message.
listing ftp_parse_ls(const std::string& file);
listing ftp_parse_unix_ls(const std::string& file);

// Parses an open listing; `now` decides the year of entries listed with a time of day.
listing ftp_parse_unix_ls_stream(FILE* stream, std::time_t now);

// "rwxr-xr-x" -> 0755; a string shorter than nine characters gives 0.
int symperms(const std::string& s);
