#include "base/local_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/test_support.h"

namespace {

std::string read(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

size_t entries() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(".")) ++n;
  return n;
}

bool is_link(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class LocalFile : public ::testing::Test {
 protected:
  ScratchDir dir_{"zubo-local-file"};
};

TEST_F(LocalFile, ModesTruncateAppendAndCreateNew) {
  write("f", "old");
  {
    unique_file fp = open_local_file("f", open_mode::append);
    ASSERT_TRUE(fp);
    std::fputs("+more", fp.get());
  }
  EXPECT_EQ(read("f"), "old+more");
  {
    unique_file fp = open_local_file("f", open_mode::truncate);
    ASSERT_TRUE(fp);
    std::fputs("new", fp.get());
  }
  EXPECT_EQ(read("f"), "new");
  errno = 0;
  EXPECT_FALSE(open_local_file("f", open_mode::create_new));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(open_local_file("g", open_mode::create_new));
}

// A link at the name, to an existing file or to nowhere, is never written through, whatever
// the mode; the name the user typed is the exception.
TEST_F(LocalFile, SymbolicLinksAreNotFollowed) {
  write("outside", "precious");
  ASSERT_EQ(symlink("outside", "link"), 0);
  ASSERT_EQ(symlink("missing", "dangling"), 0);
  for (open_mode mode : {open_mode::truncate, open_mode::append, open_mode::create_new}) {
    EXPECT_FALSE(open_local_file("link", mode));
    EXPECT_FALSE(open_local_file("dangling", mode));
  }
  EXPECT_EQ(read("outside"), "precious");
  EXPECT_FALSE(file_exists_p("missing"));
  EXPECT_TRUE(is_link("link"));

  {
    unique_file fp = open_local_file("link", open_mode::append, link_policy::follow);
    ASSERT_TRUE(fp);
    std::fputs("!", fp.get());
  }
  EXPECT_EQ(read("outside"), "precious!");
}

TEST_F(LocalFile, TemporaryFilesAreFreshAndPrivate) {
  std::string a, b;
  unique_file fa = open_temporary_file("page.html", &a);
  unique_file fb = open_temporary_file("page.html", &b);
  ASSERT_TRUE(fa);
  ASSERT_TRUE(fb);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("page.html.zubo-", 0), 0u) << a;
  struct stat st;
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(LocalFile, TheSeamFailsOpensAndWrites) {
  {
    LocalFileFaults faults(EACCES, 0);
    errno = 0;
    EXPECT_FALSE(open_local_file("f", open_mode::truncate));
    EXPECT_EQ(errno, EACCES);
  }
  {
    LocalFileFaults faults(0, 2);
    unique_file fp = open_local_file("f", open_mode::truncate);
    ASSERT_TRUE(fp);
    std::string block(1 << 16, 'x');
    EXPECT_EQ(std::fwrite(block.data(), 1, block.size(), fp.get()), block.size());
    EXPECT_LT(std::fwrite(block.data(), 1, block.size(), fp.get()), block.size());
    EXPECT_EQ(faults.writes(), 2);
  }
  EXPECT_EQ(read("f").size(), size_t{1} << 16);
  // Restored: files work again.
  unique_file fp = open_local_file("f", open_mode::append);
  ASSERT_TRUE(fp);
  EXPECT_EQ(std::fputs("y", fp.get()), 1);
}

// The whole new content or nothing: a replaced file keeps its permissions, and a write that
// fails leaves the old content and no temporary file.
TEST_F(LocalFile, ReplacesContentsWhollyOrNotAtAll) {
  write("page.html", "original");
  ASSERT_EQ(chmod("page.html", 0640), 0);
  ASSERT_EQ(replace_file_contents("page.html", "new content"), 0);
  EXPECT_EQ(read("page.html"), "new content");
  struct stat st;
  ASSERT_EQ(stat("page.html", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind

  // A file-size limit makes the write fail the way a full disk does.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int rc = replace_file_contents("page.html", std::string(4096, 'x'));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(read("page.html"), "new content");
  EXPECT_EQ(entries(), 1u);
}

// The write(2) calls of write_block_through, played by a script: each call takes at most
// `chunk` bytes, the calls listed in `interrupted` fail with EINTR, and once `room` bytes are
// in the file every call fails with ENOSPC (or, with `silent_end`, takes nothing and says
// nothing).
struct ScriptedWrites {
  static inline size_t chunk = 0;
  static inline std::vector<int> interrupted;
  static inline size_t room = 0;
  static inline bool silent_end = false;
  static inline int calls = 0;
  static inline size_t written = 0;
  static ssize_t write(int fd, const void* data, size_t size) {
    ++calls;
    if (std::find(interrupted.begin(), interrupted.end(), calls) != interrupted.end()) {
      errno = EINTR;
      return -1;
    }
    size = std::min({size, chunk, room - written});
    if (size == 0) {
      if (silent_end) return 0;
      errno = ENOSPC;
      return -1;
    }
    ssize_t n = ::write(fd, data, size);
    if (n > 0) written += static_cast<size_t>(n);
    return n;
  }
};

class BlockWrites : public LocalFile {
 protected:
  BlockWrites() : saved_(local_file_io) {
    ScriptedWrites::chunk = SIZE_MAX;
    ScriptedWrites::interrupted.clear();
    ScriptedWrites::room = SIZE_MAX;
    ScriptedWrites::silent_end = false;
    ScriptedWrites::calls = 0;
    ScriptedWrites::written = 0;
    local_file_io.write = &ScriptedWrites::write;
  }
  ~BlockWrites() override { local_file_io = saved_; }
  local_file_seam saved_;
};

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + (i >> 12));
  return s;
}

// A block reaches the file whole and in one write, after what the stream still held, however
// the system cuts the writes up or interrupts them.
TEST_F(BlockWrites, WholeBlockAfterTheStreamsBytesInOneCallWhenTheSystemAllows) {
  const std::string block = pattern(300000);
  struct {
    const char* what;
    size_t chunk;
    std::vector<int> interrupted;
    int calls;
  } cases[] = {
      {"one call", SIZE_MAX, {}, 1},
      {"short writes", 70000, {}, 5},
      {"interruptions", SIZE_MAX, {1, 2}, 3},
      {"both", 100000, {2, 4}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedWrites::chunk = c.chunk;
    ScriptedWrites::interrupted = c.interrupted;
    ScriptedWrites::calls = 0;
    unique_file fp = open_local_file("f", open_mode::truncate);
    ASSERT_TRUE(fp);
    ASSERT_EQ(std::fputs("head:", fp.get()), 1);  // still in the stream's buffer
    EXPECT_TRUE(write_block_through(fp.get(), block.data(), block.size()));
    EXPECT_EQ(std::fputs(":tail", fp.get()), 1);
    ASSERT_EQ(close_checked(fp), 0);
    EXPECT_EQ(ScriptedWrites::calls, c.calls);
    EXPECT_TRUE(read("f") == "head:" + block + ":tail");
  }
}

// A full disk stops the block with the error; the bytes that went in stay, so that the file
// can be continued from its size.
TEST_F(BlockWrites, FullDiskIsReportedAndKeepsTheBytesWritten) {
  const std::string block = pattern(200000);
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "a write that takes nothing" : "ENOSPC");
    ScriptedWrites::chunk = 50000;
    ScriptedWrites::room = 120000;
    ScriptedWrites::silent_end = silent;
    ScriptedWrites::written = 0;
    unique_file fp = open_local_file("f", open_mode::truncate);
    ASSERT_TRUE(fp);
    errno = 0;
    EXPECT_FALSE(write_block_through(fp.get(), block.data(), block.size()));
    EXPECT_EQ(errno, ENOSPC);
    fp.reset();
    EXPECT_TRUE(read("f") == block.substr(0, 120000));
  }
}

// Streams without a descriptor (a memory stream here) take the block through the stream.
TEST_F(BlockWrites, StreamWithoutADescriptorTakesTheBlock) {
  const std::string block = pattern(100000);
  char* mem = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&mem, &size);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(write_block_through(f, block.data(), block.size()));
  std::fclose(f);
  std::unique_ptr<char, decltype(&std::free)> owned(mem, &std::free);
  EXPECT_EQ(ScriptedWrites::calls, 0);
  EXPECT_TRUE(std::string(mem, size) == block);
}

}  // namespace
