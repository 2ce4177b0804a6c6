#include "archive/cdxj.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "base/local_file.h"
#include "base/test_support.h"

namespace {

TEST(SurtKey, AsReplayToolsKeyUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://example.com/", "com,example)/"},
      {"http://example.com", "com,example)/"},
      {"http://www.Example.COM/Path/Page.HTML", "com,example)/path/page.html"},
      {"https://www2.example.co.uk:443/a", "uk,co,example)/a"},
      {"http://example.com:80/a", "com,example)/a"},
      {"http://example.com:8080/a", "com,example:8080)/a"},
      {"https://example.com:80/a", "com,example:80)/a"},
      {"http://user:pw@example.com/a", "com,example)/a"},
      {"http://example.com/a?b=2&a=1#frag", "com,example)/a?a=1&b=2"},
      {"http://example.com?q=1", "com,example)/?q=1"},
      {"http://example.com./a", "com,example)/a"},
      {"http://www.com/", "com)/"},  // as the SURT library does, even here
      {"http://127.0.0.1:8080/x", "1,0,0,127:8080)/x"},
      {"ftp://ftp.Example.org/pub/f.txt", "ftp://ftp.Example.org/pub/f.txt"},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(surt_key(url), key) << url;
}

TEST(CdxjLine, KeyTimeAndJson) {
  EXPECT_EQ(cdxj_timestamp(1700000000), "20231114221320");
  cdxj_entry e;
  e.url = "http://www.example.com/a \"q\"";
  e.date = 1700000000;
  e.mime = "text/html";
  e.status = "200";
  e.digest = "sha1:FKXGYNOJJ7H3IFO35FPUBC445EPOQRXN";
  e.length = 1043;
  e.offset = 333;
  e.filename = "run.warc.gz";
  EXPECT_EQ(cdxj_line(e),
            "com,example)/a%20%22q%22 20231114221320 {\"url\":\"http://www.example.com/a \\\"q\\\"\","
            "\"mime\":\"text/html\",\"status\":\"200\","
            "\"digest\":\"FKXGYNOJJ7H3IFO35FPUBC445EPOQRXN\",\"length\":\"1043\","
            "\"offset\":\"333\",\"filename\":\"run.warc.gz\"}");
}

std::string slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names in the current directory.
std::vector<std::string> names_here() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("."))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Captures with URLs that sort in no particular order, some of them twice.
std::vector<cdxj_entry> shuffled_captures(size_t count) {
  std::mt19937 random(11);
  std::vector<cdxj_entry> out;
  for (size_t i = 0; i < count; ++i) {
    cdxj_entry e;
    e.url = "http://h" + std::to_string(random() % 50) + ".example/p" +
            std::to_string(random() % (count / 2 + 1));
    e.date = 1700000000 + static_cast<time_t>(random() % 3);
    e.mime = "text/html";
    e.status = "200";
    e.length = random() % 100000;
    e.offset = i * 1000;
    e.filename = "run.warc.gz";
    out.push_back(e);
  }
  return out;
}

// The index as a plain sort in memory makes it.
std::string sorted_in_memory(const std::vector<cdxj_entry>& captures) {
  std::vector<std::string> lines;
  for (const auto& e : captures) lines.push_back(cdxj_line(e));
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

TEST(CdxjIndex, WritesSortedLines) {
  ScratchDir dir("cdxj");
  cdxj_index index("run.warc");
  for (const char* u : {"http://b.example/", "http://a.example/z", "http://a.example/a"}) {
    cdxj_entry e;
    e.url = u;
    e.date = 1700000000;
    EXPECT_TRUE(index.add(e));
  }
  ASSERT_EQ(index.write("run.cdxj"), 0);
  EXPECT_EQ(index.runs_made(), 0u);  // few captures: no temporary file
  EXPECT_EQ(slurp("run.cdxj"),
            "example,a)/a 20231114221320 {\"url\":\"http://a.example/a\",\"length\":\"0\","
            "\"offset\":\"0\"}\n"
            "example,a)/z 20231114221320 {\"url\":\"http://a.example/z\",\"length\":\"0\","
            "\"offset\":\"0\"}\n"
            "example,b)/ 20231114221320 {\"url\":\"http://b.example/\",\"length\":\"0\","
            "\"offset\":\"0\"}\n");
}

// A small memory bound spills many sorted runs, merged as they pile up and in passes at the end;
// the index is byte for byte the plain sort's, and no temporary file is left.
TEST(CdxjIndex, SpilledRunsMergeToTheSameIndexAsASortInMemory) {
  struct shape {
    size_t captures, bound, width;
  };
  for (const shape& c : {shape{2000, 1000, 2}, shape{2000, 3000, 3}, shape{3000, 600, 16},
                         shape{500, 1, 2}, shape{10, 1 << 20, 16}}) {
    ScratchDir dir("cdxj");
    const auto captures = shuffled_captures(c.captures);
    cdxj_index index("run.warc", c.bound, c.width);
    for (const auto& e : captures) ASSERT_TRUE(index.add(e));
    ASSERT_EQ(index.write("run.cdxj"), 0);
    EXPECT_EQ(slurp("run.cdxj"), sorted_in_memory(captures))
        << c.captures << " captures, bound " << c.bound << ", width " << c.width;
    if (c.bound < 4000) {
      EXPECT_GT(index.runs_made(), c.width * c.width) << c.bound;
    }
    EXPECT_EQ(names_here(), std::vector<std::string>{"run.cdxj"});
  }
}

// A write seam that lets `opens` opens through, then fails the rest with ENOSPC.
struct full_directory {
  static inline int opens = 0;
  static int open(const char* path, int flags, mode_t perms) {
    if (opens-- > 0) return ::open(path, flags, perms);
    errno = ENOSPC;
    return -1;
  }
};

TEST(CdxjIndex, SpillThatCannotBeWrittenFailsTheIndexWithItsReason) {
  for (int opens : {0, 3}) {
    ScratchDir dir("cdxj");
    const auto captures = shuffled_captures(400);
    cdxj_index index("run.warc", 1000, 2);
    const local_file_seam saved = local_file_io;
    full_directory::opens = opens;
    local_file_io.open = &full_directory::open;
    size_t taken = 0;
    while (taken < captures.size() && index.add(captures[taken])) ++taken;
    local_file_io = saved;
    EXPECT_LT(taken, captures.size()) << opens;
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(index.add(captures[0]));  // failed for good
    EXPECT_EQ(index.write("run.cdxj"), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(names_here(), std::vector<std::string>{}) << opens;
  }
}

// The same with a real limit on file sizes (as a full disk): a child spills until a write
// fails with EFBIG; the index then fails with that reason and leaves no file behind.
TEST(CdxjIndex, FileSizeLimitFailsTheSpillCleanly) {
  ScratchDir dir("cdxj");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {20000, 20000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    cdxj_index index("run.warc", 4000, 4);
    const auto captures = shuffled_captures(3000);
    size_t taken = 0;
    while (taken < captures.size() && index.add(captures[taken])) ++taken;
    if (taken == captures.size()) _exit(11);  // the limit never stopped a spill
    if (errno != EFBIG) _exit(12);
    _exit(index.write("run.cdxj") == -1 && errno == EFBIG ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(names_here(), std::vector<std::string>{});
}

}  // namespace
