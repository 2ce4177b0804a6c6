/*
 * Makes, finds and removes the ".orig" file beside a local file: keep_original creates it whatever
 * opt.keeporiginals says, while server_copy and drop_original touch it only when that option is
 * set.
 */
#include "url/originals.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>

#include "base/local_file.h"
#include "base/options.h"
#include "base/text.h"
#include "base/unique_file.h"

std::string original_name(const std::string& file) { return file + ".orig"; }

std::string server_copy(const std::string& file) {
  if (!opt.keeporiginals) return file;
  std::string orig = original_name(file);
  struct stat st;
  // lstat does not follow a symbolic link, so only a regular file counts as an original.
  if (::lstat(orig.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return orig;
  return file;
}

void drop_original(const std::string& file) {
  if (opt.keeporiginals) ::unlink(original_name(file).c_str());
}

int keep_original(const std::string& file) {
  // An older original is unlinked first, since link() fails with EEXIST on a name already taken.
  const std::string orig = original_name(file);
  ::unlink(orig.c_str());
  if (::link(file.c_str(), orig.c_str()) == 0) return 0;
  // No hard links here: a copy, written through a temporary file and given the page's time.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return -1;
  std::string content;
  {
    unique_file in(std::fopen(file.c_str(), "rb"));
    if (!in) return -1;
    content = load_file(in.get());
  }
  if (replace_file_contents(orig, content) != 0) return -1;
  struct utimbuf times {
    st.st_atime, st.st_mtime
  };
  ::utime(orig.c_str(), &times);
  return 0;
}
