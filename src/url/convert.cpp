#include "url/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "support/utils.h"

std::string construct_relative(const std::string& document, const std::string& target) {
  if (!target.empty() && target[0] == '/') return target;
  size_t common = 0;
  size_t i = 0;
  for (; i < document.size() && i < target.size() && document[i] == target[i]; ++i) {
    if (document[i] == '/') common = i + 1;
  }
  std::string out;
  for (size_t j = i; j < document.size(); ++j) {
    if (document[j] == '/') out += "../";
  }
  out.append(target, common, std::string::npos);
  return out;
}

namespace {

// Closes a descriptor on every path out of a function.
struct fd_guard {
  int fd;
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int replace_file_contents(const std::string& file, std::string_view content) {
  std::string tmp = file + ".zubo-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return -1;
  fd_guard guard{fd};
  // The new page keeps the permissions of the old one.
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  bool ok = write_all(fd, content);
  int saved = errno;
  guard.fd = -1;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  return 0;
}
