// A move-only owner of one stdio stream: closes it when it goes out of scope. Writers that must
// know whether the last bytes reached the file close it themselves with close_checked.
#pragma once

#include <cstdio>
#include <memory>

struct file_closer {
  void operator()(FILE* f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// Closes the stream held by `file` (if any) and empties the holder: 0 when every byte reached
// the file, EOF (errno set) when the final flush or the close failed.
inline int close_checked(unique_file& file) {
  FILE* f = file.release();
  return f ? std::fclose(f) : 0;
}
