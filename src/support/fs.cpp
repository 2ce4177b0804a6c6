/*
 * Wraps a few system calls for the code that writes files; touch and remove_link log their
 * failures, and only remove_link also returns them.
 */
#include "support/fs.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"

void touch(const std::string& name, std::time_t time) {
  struct utimbuf times;
  times.actime = time;
  times.modtime = time;
  if (utime(name.c_str(), &times) != 0) logprintf(LV_NOTQUIET, "utime: %s\n", std::strerror(errno));
}

int remove_link(const std::string& name) {
  struct stat st;
  // lstat looks at the link itself; stat would follow it and S_ISLNK would never hold. A failed
  // lstat counts as nothing to remove.
  if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
  debug_logprintf("Unlinking %s (symlink).\n", name.c_str());
  if (unlink(name.c_str()) != 0) {
    logprintf(LV_VERBOSE, "Failed to unlink symlink `%s': %s\n", name.c_str(),
              std::strerror(errno));
    return -1;
  }
  return 0;
}

mode_t file_creation_mask() {
  // umask() only reads by setting: put the value straight back (the program is single-threaded).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}
