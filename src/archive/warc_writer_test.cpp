#include "archive/warc_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/cdxj.h"
#include "base/local_file.h"
#include "base/test_support.h"

namespace {

std::string slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put_file(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

// Inflates one gzip member that fills `member` exactly; "" (and a failure) otherwise.
std::string gunzip_member(const std::string& member) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the member's end";
  inflateEnd(&z);
  return out;
}

// The whole of a .warc.gz file, its members one after the other, as gzip readers see it.
std::string gunzip_file(const std::string& name) {
  gzFile f = gzopen(name.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

struct parsed_record {
  std::string head;  // up to and with the empty line
  std::string block;
};

// Splits a plain WARC file into its records; fails the test on any incomplete one.
std::vector<parsed_record> parse_warc(const std::string& data) {
  std::vector<parsed_record> out;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find("\r\n\r\n", at);
    if (end == std::string::npos || data.compare(at, 10, "WARC/1.1\r\n") != 0) {
      ADD_FAILURE() << "no record head at " << at;
      return out;
    }
    parsed_record r;
    r.head = data.substr(at, end + 4 - at);
    size_t cl = r.head.find("\r\nContent-Length: ");
    if (cl == std::string::npos) {
      ADD_FAILURE() << "no Content-Length at " << at;
      return out;
    }
    size_t length = std::strtoull(r.head.c_str() + cl + 18, nullptr, 10);
    if (end + 4 + length + 4 > data.size() ||
        data.compare(end + 4 + length, 4, "\r\n\r\n") != 0) {
      ADD_FAILURE() << "record at " << at << " is cut short";
      return out;
    }
    r.block = data.substr(end + 4, length);
    out.push_back(r);
    at = end + 4 + length + 4;
  }
  return out;
}

std::string field(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

warc_block block_of(warc_block_kind kind, const std::string& bytes, const std::string& beside,
                    size_t bound = kWarcSpoolBound) {
  warc_block b(kind, beside, bound);
  EXPECT_TRUE(b.append(bytes.data(), bytes.size()));
  return b;
}

warc_head response_head(const std::string& uri) {
  warc_head h;
  h.type = "response";
  h.record_id = warc_record_id();
  h.date = warc_date(1700000000);
  h.target_uri = uri;
  h.content_type = "application/http; msgtype=response";
  return h;
}

const std::string kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello world";

TEST(WarcWriter, PlainFileHoldsWarcinfoThenWholeRecordsWhereAppendSaysTheyAre) {
  ScratchDir dir("warc");
  std::string err;
  auto w = warc_writer::open("a.warc", &err);
  ASSERT_TRUE(w) << err;
  EXPECT_FALSE(w->compressed());
  // A line break in a value (a user agent set so) stays within its line.
  ASSERT_TRUE(w->write_warcinfo({{"software", "Zubo/1.0"},
                                 {"format", "WARC File Format 1.1"},
                                 {"http-header-user-agent", "A\r\nrobots: ignore"}},
                                1700000000, &err))
      << err;
  warc_block b = block_of(warc_block_kind::http_message, kResponse, "a.warc");
  warc_head h = response_head("http://127.0.0.1/x");
  auto at = w->append(h, b, &err);
  ASSERT_TRUE(at) << err;

  const std::string data = slurp("a.warc");
  auto records = parse_warc(data);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(field(records[0].head, "WARC-Type"), "warcinfo");
  EXPECT_EQ(field(records[0].head, "WARC-Filename"), "a.warc");
  EXPECT_EQ(records[0].block,
            "software: Zubo/1.0\r\nformat: WARC File Format 1.1\r\n"
            "http-header-user-agent: A  robots: ignore\r\n");
  EXPECT_EQ(field(records[0].head, "WARC-Record-ID"), w->warcinfo_id());

  // The response record, byte for byte, at the place append() reported.
  h.block_digest = "sha1:AGGJBASKR5DRTPYWHRDZLXTS5WAI77JY";    // the whole message
  h.payload_digest = "sha1:FKXGYNOJJ7H3IFO35FPUBC445EPOQRXN";  // "hello world"
  const std::string expected = render_warc_head(h, kResponse.size()) + kResponse + "\r\n\r\n";
  EXPECT_EQ(data.substr(at->offset, at->length), expected);
  EXPECT_EQ(at->offset + at->length, data.size());
}

TEST(WarcWriter, GzipFileIsOneMemberPerRecord) {
  ScratchDir dir("warc");
  std::string err;
  auto gz = warc_writer::open("a.warc.gz", &err);
  auto plain = warc_writer::open("a.warc", &err);
  ASSERT_TRUE(gz && plain) << err;
  EXPECT_TRUE(gz->compressed());
  std::vector<warc_location> places;
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 3);
  const std::string messages[] = {kResponse, "HTTP/1.1 200 OK\r\n\r\n" + body, ""};
  for (const auto& m : messages) {
    warc_head h = response_head("http://h/");
    warc_block b1 = block_of(warc_block_kind::http_message, m, "a.warc.gz", 4096);
    warc_block b2 = block_of(warc_block_kind::http_message, m, "a.warc");
    auto at = gz->append(h, b1, &err);
    ASSERT_TRUE(at) << err;
    places.push_back(*at);
    ASSERT_TRUE(plain->append(h, b2, &err)) << err;
  }
  const std::string packed = slurp("a.warc.gz");
  const std::string unpacked = slurp("a.warc");
  // Each record alone inflates to the same bytes as its plain twin, and the members together
  // are the plain file.
  auto records = parse_warc(unpacked);
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < places.size(); ++i) {
    EXPECT_EQ(gunzip_member(packed.substr(places[i].offset, places[i].length)),
              records[i].head + records[i].block + "\r\n\r\n")
        << "record " << i;
  }
  EXPECT_EQ(places.back().offset + places.back().length, packed.size());
  EXPECT_EQ(gunzip_file("a.warc.gz"), unpacked);
}

// Random bytes (a compressed body) are stored once they prove incompressible and text is
// deflated throughout: every member inflates to its record, also past the memory spool and when
// the level changes within a record, and none grows past its record's size.
TEST(WarcWriter, IncompressibleRecordsAreStoredAndTextDeflated) {
  ScratchDir dir("warc");
  std::string err;
  auto gz = warc_writer::open("m.warc.gz", &err);
  ASSERT_TRUE(gz) << err;
  std::mt19937 rng(7);
  auto random_bytes = [&rng](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  std::string text;
  while (text.size() < (3u << 20)) text += "<p>line " + std::to_string(text.size() % 977) + "</p>\n";
  struct {
    const char* name;
    std::string body;
    double most;  // the member's largest size, as a share of the record
  } cases[] = {
      {"random, in memory", random_bytes(200000), 1.01},
      {"random, spooled", random_bytes(3u << 20), 1.01},
      {"text, in memory", text.substr(0, 200000), 0.25},
      {"text, spooled", text, 0.25},
      // Past the probe the bytes turn random: the member must still inflate to the record.
      {"text then random", text.substr(0, 100000) + random_bytes(300000), 1.01},
  };
  for (const auto& c : cases) {
    const std::string message = "HTTP/1.1 200 OK\r\n\r\n" + c.body;
    warc_block b = block_of(warc_block_kind::http_message, message, "m.warc.gz");
    auto at = gz->append(response_head("http://h/"), b, &err);
    ASSERT_TRUE(at) << c.name << ": " << err;
    const std::string member = slurp("m.warc.gz").substr(at->offset, at->length);
    const std::string record = gunzip_member(member);
    EXPECT_NE(record.find(message), std::string::npos) << c.name;
    EXPECT_LE(static_cast<double>(member.size()), c.most * static_cast<double>(record.size()))
        << c.name;
  }
}

TEST(WarcWriter, BigBlockIsSpooledOutOfMemoryAndReadBackWhole) {
  ScratchDir dir("warc");
  std::string err;
  auto w = warc_writer::open("big.warc", &err);
  ASSERT_TRUE(w) << err;
  std::string message = "HTTP/1.1 200 OK\r\n\r\n";
  for (int i = 0; i < 5000; ++i) message += "line " + std::to_string(i) + " of a long body\n";
  warc_block whole(warc_block_kind::http_message, "big.warc", 64 * 1024);
  for (size_t at = 0; at < message.size(); at += 1000) {
    std::string piece = message.substr(at, 1000);
    ASSERT_TRUE(whole.append(piece.data(), piece.size()));
  }
  EXPECT_FALSE(whole.in_memory());
  ASSERT_TRUE(w->append(response_head("http://h/big"), whole, &err)) << err;
  auto records = parse_warc(slurp("big.warc"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].block, message);
  sha1_stream digest;
  digest.update(message.data(), message.size());
  EXPECT_EQ(field(records[0].head, "WARC-Block-Digest"), digest.finish());
  // No spool file is left beside the archive.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(WarcWriter, ExistingNamesAreNeverOverwritten) {
  ScratchDir dir("warc");
  put_file("a.warc.gz", "old archive");
  put_file("a.warc.gz.1", "older archive");
  std::string err;
  auto w = warc_writer::open("a.warc.gz", &err);
  ASSERT_TRUE(w) << err;
  EXPECT_EQ(w->file_name(), "a.warc.gz.2");
  EXPECT_TRUE(w->compressed());  // decided by the name asked for
  ASSERT_TRUE(w->write_warcinfo({{"software", "Zubo"}}, 0, &err)) << err;
  EXPECT_EQ(slurp("a.warc.gz"), "old archive");
  EXPECT_EQ(slurp("a.warc.gz.1"), "older archive");
  // A symbolic link at the name is a taken name too, never written through.
  ASSERT_EQ(symlink("a.warc.gz", "l.warc"), 0);
  auto l = warc_writer::open("l.warc", &err);
  ASSERT_TRUE(l) << err;
  EXPECT_EQ(l->file_name(), "l.warc.1");
}

TEST(WarcWriter, UnwritableNameIsAClearErrorAtOpen) {
  ScratchDir dir("warc");
  std::string err;
  EXPECT_FALSE(warc_writer::open("no/such/dir/a.warc", &err));
  EXPECT_EQ(err, "`no/such/dir/a.warc': No such file or directory");
  LocalFileFaults faults(EACCES, 0);
  EXPECT_FALSE(warc_writer::open("a.warc", &err));
  EXPECT_EQ(err, "`a.warc': Permission denied");
}

// A write seam that takes `budget` bytes in all, then writes part of a call and fails the next
// with ENOSPC, as a disk that fills up does.
struct filling_disk {
  static inline size_t budget = 0;
  static ssize_t write(int fd, const void* data, size_t size) {
    if (budget == 0) {
      errno = ENOSPC;
      return -1;
    }
    size_t n = std::min(size, budget);
    budget -= n;
    return ::write(fd, data, n);
  }
};

TEST(WarcWriter, FailedWriteIsCutBackToTheLastCompleteRecordAndStopsTheArchive) {
  // Bytes that do not compress, so the record is long in either form.
  std::mt19937 random(7);
  std::string body(200000, '\0');
  for (char& c : body) c = static_cast<char>(random());
  const std::string message = "HTTP/1.1 200 OK\r\n\r\n" + body;
  for (const char* name : {"a.warc", "a.warc.gz"}) {
    for (size_t budget : {size_t{0}, size_t{10}, size_t{70000}}) {
      ScratchDir dir("warc");
      std::string err;
      auto w = warc_writer::open(name, &err);
      ASSERT_TRUE(w) << err;
      ASSERT_TRUE(w->write_warcinfo({{"software", "Zubo"}}, 0, &err)) << err;
      const auto before = std::filesystem::file_size(name);

      const local_file_seam saved = local_file_io;
      filling_disk::budget = budget;
      local_file_io.write = &filling_disk::write;
      warc_block b = block_of(warc_block_kind::http_message, message, name);
      EXPECT_FALSE(w->append(response_head("http://h/full"), b, &err)) << name << " " << budget;
      local_file_io = saved;
      EXPECT_EQ(err, std::string("`") + name + "': No space left on device");
      EXPECT_EQ(std::filesystem::file_size(name), before) << name << " budget " << budget;
      EXPECT_TRUE(w->stopped());

      // Space again, but the archive stays as it was: a later record is refused without a
      // second report, and stop() says it was stopped already.
      warc_block small = block_of(warc_block_kind::http_message, kResponse, name);
      EXPECT_FALSE(w->append(response_head("http://h/ok"), small, &err));
      EXPECT_EQ(err, "");
      EXPECT_FALSE(w->stop());
      EXPECT_EQ(std::filesystem::file_size(name), before);
      std::string data = w->compressed() ? gunzip_file(name) : slurp(name);
      EXPECT_EQ(parse_warc(data).size(), 1u) << name;
    }
  }
}

// The same with a real failing write: a child whose files may not grow past a limit writes
// records until one fails (EFBIG); the archive it leaves reads back whole.
TEST(WarcWriter, FileSizeLimitLeavesOnlyCompleteRecords) {
  for (const char* name : {"a.warc", "a.warc.gz"}) {
    ScratchDir dir("warc");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {20000, 20000};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
      std::string err;
      auto w = warc_writer::open(name, &err);
      if (!w || !w->write_warcinfo({{"software", "Zubo"}}, 0, &err)) _exit(11);
      std::mt19937 random(3);
      for (int i = 0; i < 100; ++i) {
        std::string message = "HTTP/1.1 200 OK\r\n\r\n";
        for (int k = 0; k < 3000; ++k) message += static_cast<char>(random());
        warc_block b = block_of(warc_block_kind::http_message, message, name);
        if (!w->append(response_head("http://h/" + std::to_string(i)), b, &err))
          _exit(err == std::string("`") + name + "': File too large" ? 0 : 12);
      }
      _exit(13);  // the limit never stopped a write
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << name;
    const std::string data = std::string(name).ends_with(".gz") ? gunzip_file(name) : slurp(name);
    auto records = parse_warc(data);
    EXPECT_GE(records.size(), 5u) << name;
    for (size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].block.size(), 3019u);
  }
}

TEST(WarcWriter, RecordsOfSeveralThreadsNeverInterleave) {
  ScratchDir dir("warc");
  std::string err;
  auto w = warc_writer::open("t.warc", &err);
  ASSERT_TRUE(w) << err;
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  std::vector<std::vector<warc_location>> places(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body(1000 + 977 * i, static_cast<char>('a' + t));
        std::string m = "HTTP/1.1 200 OK\r\n\r\n" + body;
        warc_block b = block_of(warc_block_kind::http_message, m, "t.warc", 8192);
        std::string e;
        auto at = w->append(response_head("http://h/" + std::to_string(t)), b, &e);
        if (at) places[t].push_back(*at);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string data = slurp("t.warc");
  auto records = parse_warc(data);
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(places[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      const auto& at = places[t][i];
      auto one = parse_warc(data.substr(at.offset, at.length));
      ASSERT_EQ(one.size(), 1u);
      EXPECT_EQ(one[0].block, "HTTP/1.1 200 OK\r\n\r\n" +
                                  std::string(1000 + 977 * i, static_cast<char>('a' + t)));
    }
  }
}

// Writes a small archive and its CDXJ index ("<file>.cdxj") for an independent reader: the
// end-to-end test of the archive runs this with ZUBO_WARC_SAMPLE set to the file to write, then
// reads the archive with warcio and compares warcio's index with ours. Without it the archive is
// written in a scratch directory and read back here.
TEST(WarcSample, WritesAnArchiveForAnOutsideReader) {
  const char* named = std::getenv("ZUBO_WARC_SAMPLE");
  std::optional<ScratchDir> dir;
  if (!named) dir.emplace("warc");
  const std::string out_name = named ? named : "sample.warc.gz";
  const char* out = out_name.c_str();
  std::string err;
  auto w = warc_writer::open(out, &err);
  ASSERT_TRUE(w) << err;
  ASSERT_EQ(w->file_name(), out);
  ASSERT_TRUE(w->write_warcinfo({{"software", "Zubo"}, {"format", "WARC File Format 1.1"}},
                                1700000000, &err));
  cdxj_index index(out);
  const std::string base_name = std::filesystem::path(out).filename();
  struct exchange {
    std::string uri, request, response;
    warc_truncated truncated;
    std::string mime;
  };
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
  const exchange exchanges[] = {
      {"http://127.0.0.1:8080/plain.txt", "GET /plain.txt HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
       kResponse, warc_truncated::none, "text/plain"},
      {"http://127.0.0.1:8080/chunked", "GET /chunked HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       warc_truncated::none, "text/html"},
      {"http://www.Example.com/Page?b=2&a=1", "GET /Page?b=2&a=1 HTTP/1.1\r\nHost: www.Example.com\r\n\r\n",
       "HTTP/1.0 200 OK\nContent-Type: text/html; charset=utf-8\n\n<p>bare line feeds</p>",
       warc_truncated::none, "text/html"},
      {"http://127.0.0.1:8080/big.bin", "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + big,
       warc_truncated::none, "application/octet-stream"},
      {"http://127.0.0.1:8080/cut", "GET /cut HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", warc_truncated::disconnect,
       ""},
  };
  for (const auto& x : exchanges) {
    warc_head req;
    req.type = "request";
    req.record_id = warc_record_id();
    req.date = warc_date(1700000000);
    req.target_uri = x.uri;
    req.ip_address = "127.0.0.1";
    req.warcinfo_id = w->warcinfo_id();
    req.content_type = "application/http; msgtype=request";
    warc_head resp = req;
    resp.type = "response";
    resp.record_id = warc_record_id();
    resp.concurrent_to = req.record_id;
    resp.content_type = "application/http; msgtype=response";
    resp.truncated = x.truncated;
    warc_block rb = block_of(warc_block_kind::http_message, x.request, out);
    warc_block sb = block_of(warc_block_kind::http_message, x.response, out);
    ASSERT_TRUE(w->append(req, rb, &err)) << err;
    auto at = w->append(resp, sb, &err);
    ASSERT_TRUE(at) << err;
    index.add({x.uri, 1700000000, x.mime, "200", *sb.digests().payload_digest(), at->length,
               at->offset, base_name});
  }
  warc_head res;
  res.type = "resource";
  res.record_id = warc_record_id();
  res.date = warc_date(1700000000);
  res.target_uri = "ftp://127.0.0.1:2121/pub/file.txt";
  res.content_type = "application/octet-stream";
  warc_block fb = block_of(warc_block_kind::whole, "ftp file\n", out);
  auto at = w->append(res, fb, &err);
  ASSERT_TRUE(at) << err;
  index.add({res.target_uri, 1700000000, res.content_type, "", *fb.digests().payload_digest(),
             at->length, at->offset, base_name});
  ASSERT_EQ(index.write(std::string(out) + ".cdxj"), 0);
  if (!named) {
    // warcinfo, a request and a response per exchange, the resource
    EXPECT_EQ(parse_warc(gunzip_file(out)).size(), 2 + 2 * std::size(exchanges));
    const std::string lines = slurp(std::string(out) + ".cdxj");
    EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')),
              1 + std::size(exchanges));
  }
}

}  // namespace
