/*
 * Opens local files for writing and replaces their contents through a temporary file and a rename.
 * Every open passes through the replaceable calls in local_file_io and comes back as an owning
 * stream. Failures travel as an empty holder, false or -1 with the cause in errno, so cleanup
 * steps save and restore it. Large blocks skip the stream's buffer once it has been flushed.
 */
#include "base/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace {

int system_open(const char* path, int flags, mode_t perms) { return ::open(path, flags, perms); }

FILE* system_stream(int fd, const char* mode) { return ::fdopen(fd, mode); }

ssize_t system_write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

// Wraps `fd` in a stream; the descriptor is closed when that fails.
unique_file stream_of(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FILE* fp = local_file_io.stream(fd, mode);
  if (!fp) {
    // close can overwrite errno, and the caller needs the reason the stream failed.
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return unique_file(fp);
}

}  // namespace

local_file_seam system_local_file_io() { return {system_open, system_stream, system_write}; }

local_file_seam local_file_io = system_local_file_io();

bool write_block_through(FILE* stream, const char* data, size_t size) {
  const int fd = ::fileno(stream);
  if (fd < 0) return std::fwrite(data, 1, size, stream) == size;
  // Costs no system call when nothing is buffered, the usual case between two blocks.
  if (std::fflush(stream) != 0) return false;
  while (size > 0) {
    // A partial write just advances the block: 300000 bytes taken at most 70000 at a time need
    // five calls, the last for 20000.
    ssize_t n = local_file_io.write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // nothing taken and no reason given: report it as a full disk would be
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

unique_file open_local_file(const std::string& name, open_mode mode, link_policy links,
                            mode_t perms) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  const char* stdio_mode = "wb";
  switch (mode) {
    case open_mode::truncate:
      flags |= O_TRUNC;
      break;
    case open_mode::append:
      flags |= O_APPEND;
      stdio_mode = "ab";
      break;
    case open_mode::create_new:
      // With O_CREAT this makes the check for the name and the creation one atomic step.
      flags |= O_EXCL;
      break;
  }
  if (links == link_policy::refuse) flags |= O_NOFOLLOW;
  return stream_of(local_file_io.open(name.c_str(), flags, perms), stdio_mode);
}

unique_file open_temporary_file(const std::string& name, std::string* tmp) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::minstd_rand random{std::random_device{}()};
  // The bounds are inclusive: 62 characters and the closing NUL give sizeof 63, so the last index
  // is 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof letters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = name + ".zubo-";
    for (int i = 0; i < 6; ++i) candidate += letters[pick(random)];
    unique_file fp = open_local_file(candidate, open_mode::create_new, link_policy::refuse, 0600);
    if (fp) {
      *tmp = std::move(candidate);
      return fp;
    }
    // Only a name already taken is worth another try; other errors go to the caller with errno
    // intact.
    if (errno != EEXIST) return nullptr;
  }
  errno = EEXIST;
  return nullptr;
}

int replace_file_contents(const std::string& file, std::string_view content) {
  return replace_file_with(file, [content](FILE* fp) {
    return std::fwrite(content.data(), 1, content.size(), fp) == content.size();
  });
}

int replace_file_with(const std::string& file, const std::function<bool(FILE*)>& fill) {
  std::string tmp;
  unique_file fp = open_temporary_file(file, &tmp);
  if (!fp) return -1;
  // The new file keeps the permissions of the old one.
  struct stat st;
  // fchmod is not subject to the umask, so the old mode carries over exactly; the mask drops the
  // file type bits.
  if (::stat(file.c_str(), &st) == 0) ::fchmod(::fileno(fp.get()), st.st_mode & 07777);
  bool ok = fill(fp.get());
  int saved = errno;
  // Buffered bytes may fail to go out until the close, so its result counts before the rename. If
  // fill failed already, its errno is the one kept.
  if (close_checked(fp) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  // Both names share a directory, so the rename swaps the file in atomically.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  return 0;
}
