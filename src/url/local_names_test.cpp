#include "url/local_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/options.h"
#include "base/test_support.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "net/host.h"
#include "url/run_names.h"

namespace {

url_record parsed(const char* text) {
  url_record u;
  EXPECT_EQ(parseurl(text, u, false), URLOK) << text;
  return u;
}

// Runs each test in a fresh scratch directory with default settings.
class LocalNames : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults();
    forget_local_names();  // each test is a run of its own
    opt.simplehostcheck = 1;
    ASSERT_FALSE(scratch_.path().empty());
  }
  void TearDown() override {
    set_host_resolver(nullptr);
    clean_hosts();
    defaults();
  }
  static void write_file(const std::string& name, const char* text = "") {
    FILE* f = std::fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  static std::string read_file(const std::string& name) {
    FILE* f = std::fopen(name.c_str(), "r");
    if (!f) return "<missing>";
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return std::string(buf, n);
  }
  static bool is_dir(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  ScratchDir scratch_{"zubo-names"};
};

TEST_F(LocalNames, TreeNamesUnderTheSettings) {
  const struct {
    const char* url;
    int addhostdir;
    int cutdirs;
    const char* prefix;
    const char* name;             // the tree name
    const char* local = nullptr;  // the name on disk, when it differs: "%" is written "_"
  } cases[] = {
      {"http://Host:8080/a/b/c.html", 1, 0, ".", "Host/a/b/c.html"},
      {"http://Host:8080/a/b/c.html", 1, 1, ".", "Host/b/c.html"},
      {"http://Host:8080/a/b/c.html", 1, 2, ".", "Host/c.html"},
      {"http://Host:8080/a/b/c.html", 1, 9, ".", "Host/c.html"},
      {"http://Host:8080/a/b/c.html", 0, 9, ".", "c.html"},
      {"http://Host:8080/a/b/c.html", 0, 9, "dl", "dl/c.html"},
      {"http://Host:8080/a/b/c.html", 1, 0, "dl", "dl/Host/a/b/c.html"},
      {"http://Host:8080/a/b/c.html", 0, 0, ".", "a/b/c.html"},
      {"http://Host:8080/a/b/c.html", 0, 0, "dl/x", "dl/x/a/b/c.html"},
      {"http://Host/a/", 1, 0, ".", "Host/a/index.html"},
      {"http://Host/", 1, 0, ".", "Host/index.html"},
      {"http://Host/", 0, 0, ".", "index.html"},
      {"http://h/a%20b/c%20d", 1, 0, ".", "h/a%20b/c d", "h/a_20b/c d"},
      {"http://h/a:b/c", 1, 0, ".", "h/a%3Ab/c", "h/a_3Ab/c"},
      {"ftp://h//pub/x", 1, 0, ".", "h/pub/x"},
      {"ftp://h/%2Fpub/sub/x", 1, 1, ".", "h/sub/x"},
      {"h:pub/x", 0, 0, "/abs", "/abs/pub/x"},
      // An IPv6 host directory is the host as the URL writes it; the port takes no part, and
      // the rest of the name is encoded as for any host.
      {"http://[::1]:8080/a/b/c.html", 1, 0, ".", "[::1]/a/b/c.html"},
      {"https://[2001:DB8::1]/a/b/c.html", 1, 1, ".", "[2001:db8::1]/b/c.html"},
      {"ftp://[::1]:2121/pub/x", 1, 0, "dl", "dl/[::1]/pub/x"},
      {"http://[::1]/a:b/c", 1, 0, ".", "[::1]/a%3Ab/c", "[::1]/a_3Ab/c"},
      {"http://[::1]/a/c", 0, 0, ".", "a/c"},
      {"http://[::1]/a/c", 0, 0, "C:dl", "C:dl/a/c"},
      {"http://[::1]/a:b/c", 1, 0, "C:d l", "C:d%20l/[::1]/a%3Ab/c", "C:d_20l/[::1]/a_3Ab/c"},
      {"http://a%3Ab/c", 1, 0, ".", "a%3Ab/c", "a_3Ab/c"},  // a colon: no address
  };
  opt.dirstruct = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " cut " + std::to_string(c.cutdirs) + " prefix " + c.prefix);
    opt.addhostdir = c.addhostdir;
    opt.cutdirs = c.cutdirs;
    opt.dirprefix = c.prefix;
    url_record u = parsed(c.url);
    EXPECT_EQ(mkstruct(u), c.name);
    EXPECT_EQ(url_filename(u), c.local ? c.local : c.name);
  }
}

TEST_F(LocalNames, PortsShareOneTree) {
  opt.dirstruct = 1;
  const std::string on_81 = url_filename(parsed("http://h:81/a/x"));
  forget_local_names();  // in one run the second URL would be numbered, as another document
  EXPECT_EQ(on_81, url_filename(parsed("http://h/a/x")));
}

TEST_F(LocalNames, HostDirectoryUsesTheCanonicalName) {
  set_host_resolver([](const std::string& name) -> std::optional<std::string> {
    if (name == "Host" || name == "alias") return std::string("10.0.0.1");
    return std::nullopt;
  });
  opt.simplehostcheck = 0;
  opt.dirstruct = 1;
  EXPECT_EQ(mkstruct(parsed("http://Host/x")), "Host/x");
  EXPECT_EQ(mkstruct(parsed("http://alias/x")), "Host/x");
  // An address needs no canonical name: the resolver is not asked.
  set_host_resolver([](const std::string&) -> std::optional<std::string> {
    ADD_FAILURE() << "resolver asked";
    return std::nullopt;
  });
  EXPECT_EQ(mkstruct(parsed("http://[::1]/x")), "[::1]/x");
  opt.simplehostcheck = 1;
  EXPECT_EQ(mkstruct(parsed("http://alias/x")), "alias/x");
}

TEST_F(LocalNames, FlatNames) {
  const struct {
    const char* url;
    const char* prefix;
    const char* name;
  } cases[] = {
      {"http://Host:8080/a/b/c.html", ".", "c.html"},
      {"http://Host:8080/a/b/c.html", "dl", "dl/c.html"},
      {"http://Host/a/", ".", "index.html"},
      {"http://h/a%20b/c%20d", ".", "c d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    opt.dirprefix = c.prefix;
    EXPECT_EQ(url_filename(parsed(c.url)), c.name);
  }
}

TEST_F(LocalNames, ExistingFilesGetNumberedUnlessTheSettingsKeepTheName) {
  url_record u = parsed("http://h/c.html");
  EXPECT_EQ(url_filename(u), "c.html");
  write_file("c.html");
  EXPECT_EQ(url_filename(u), "c.html.1");
  write_file("c.html.1");
  EXPECT_EQ(url_filename(u), "c.html.2");

  int option_set::*keep[] = {&option_set::noclobber, &option_set::alwaysrest,
                             &option_set::timestamping, &option_set::dirstruct};
  for (auto field : keep) {
    defaults();
    opt.addhostdir = 0;
    opt.*field = 1;
    EXPECT_EQ(url_filename(u), "c.html");
  }
  // A directory in the way is never reused as a file name.
  defaults();
  opt.noclobber = 1;
  ASSERT_EQ(mkdir("d.html", 0777), 0);
  EXPECT_EQ(url_filename(parsed("http://h/d.html")), "d.html.1");
}

// One remote path is one local path, whichever protocol fetched it: a directory that needs
// escaping, a "%", a "?", non-ASCII and control bytes are named alike over HTTP and FTP.
TEST_F(LocalNames, HttpAndFtpNameOnePathAlike) {
  const struct {
    const char* path;
    int dirstruct;
    int locallinks;
    const char* name;
  } cases[] = {
      {"dir%20with%20space/inner.txt", 1, 0, "h/dir_20with_20space/inner.txt"},
      {"dir%20with%20space/a%20b.txt", 0, 0, "a b.txt"},
      {"50%25off/a%25b.txt", 1, 0, "h/50_25off/a_b.txt"},
      {"50%25off/a%25b.txt", 0, 0, "a_b.txt"},
      {"d/page?id=1", 1, 0, "h/d/page_3Fid=1"},
      {"d/page%3Fid=1", 0, 0, "page_3Fid=1"},
      {"caf%C3%A9/%C3%A9t%C3%A9.txt", 1, 0, "h/caf\xC3\xA9/\xC3\xA9t\xC3\xA9.txt"},
      {"d%0A/f%01", 1, 0, "h/d_0A/f_01"},
      {"a%23b/c%23d", 1, 0, "h/a#b/c#d"},
      {"s/style.css?v=2", 1, 1, "h/s/style.css_3Fv=2.css"},
      {"s/style.css?v=2", 1, 0, "h/s/style.css_3Fv=2"},
  };
  for (const auto& c : cases) {
    opt.dirstruct = c.dirstruct;
    opt.addhostdir = c.dirstruct;
    opt.locallinks = c.locallinks;
    for (const char* scheme : {"http://h/", "ftp://h/"}) {
      const std::string url = std::string(scheme) + c.path;
      SCOPED_TRACE(url);
      forget_local_names();  // each URL named in a run of its own
      EXPECT_EQ(url_filename(parsed(url.c_str())), c.name);
    }
  }
}

// An existing copy is numbered by the name it has on disk, so that it is not overwritten.
TEST_F(LocalNames, NumberingLooksAtTheNameOnDisk) {
  write_file("a_3Fb");
  EXPECT_EQ(url_filename(parsed("http://h/a?b")), "a_3Fb.1");
  forget_local_names();  // another run
  EXPECT_EQ(url_filename(parsed("ftp://h/a?b")), "a_3Fb.1");
}

// With local links, an HTML document's name ends in an html suffix, numbered like any name;
// without them, and for names that have one, nothing changes.
TEST_F(LocalNames, HtmlDocumentsTakeAnHtmlSuffixWithLocalLinks) {
  const struct {
    const char* name;
    const char* html;
  } cases[] = {
      {"h/about", "h/about.html"},
      {"h/page.php_3Fid=1.php", "h/page.php_3Fid=1.php.html"},
      {"h/v1.2/notes", "h/v1.2/notes.html"},  // a dot in a directory is no suffix
      {"h/index.html", "h/index.html"},
      {"h/OLD.HTM", "h/OLD.HTM"},
      {"h/x.html.1", "h/x.html.1.html"},
  };
  const url_record page = parsed("http://h/about");
  opt.dirstruct = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(html_local_name(c.name, page), c.name) << "without local links";
    opt.locallinks = 1;
    EXPECT_EQ(html_local_name(c.name, page), c.html);
    opt.locallinks = 0;
  }
  // Where names are numbered, the new name is too.
  opt.dirstruct = 0;
  opt.locallinks = 1;
  write_file("about.html");
  EXPECT_EQ(html_local_name("about", page), "about.html.1");
}

// A later run finds a page that an earlier one saved with the html suffix, where names are kept
// (time-stamping, no-clobber, a directory tree), and only there.
TEST_F(LocalNames, SavedHtmlNamesAreFoundAgain) {
  write_file("about.html");
  write_file("both");
  write_file("both.html");
  opt.locallinks = 1;
  opt.timestamping = 1;
  EXPECT_EQ(saved_local_name("about"), "about.html");
  EXPECT_EQ(saved_local_name("both"), "both");  // the name itself exists
  EXPECT_EQ(saved_local_name("other"), "other");
  opt.timestamping = 0;
  EXPECT_EQ(saved_local_name("about"), "about");  // numbered names: a new download
  opt.noclobber = 1;
  EXPECT_EQ(saved_local_name("about"), "about.html");
  opt.locallinks = 0;
  EXPECT_EQ(saved_local_name("about"), "about");
}

// However a URL is written, its local name stays under the prefix and under the host
// directory: no component of the name is "..", and it starts with the head.
TEST_F(LocalNames, NamesNeverLeaveTheDownloadTree) {
  const char* urls[] = {
      "http://h/../../etc/passwd",
      "http://h/%2E%2E/%2E%2E/etc/passwd",
      "http://h/%2e%2e%2f%2e%2e%2fetc/passwd",
      "http://h/..%2F..%2Fx",
      "http://h/a/..%2F..%2F..%2Fx",
      "http://h/a/../../..",
      "http://h/a/%2E%2E",
      "http://h/..",
      "http://h/.%2E/",
      "http://h/a\\..\\..\\x",
      "http://../x",
      "http://%2E%2E/x",
      "http://./x",
      "ftp://h/../../x",
      "ftp://h/%2F..%2F..%2Fetc/x",
      "ftp://h//../x",
      "h:../../x",
      "h:%2F..%2F..%2Fx",
  };
  opt.dirprefix = "dl";
  for (int dirstruct = 0; dirstruct < 2; ++dirstruct) {
    for (int addhostdir = 0; addhostdir < 2; ++addhostdir) {
      opt.dirstruct = dirstruct;
      opt.addhostdir = addhostdir;
      for (const char* text : urls) {
        url_record u;
        if (parseurl(text, u, false) != URLOK) continue;
        std::string name = url_filename(u);
        SCOPED_TRACE(std::string(text) + " -> " + name);
        EXPECT_EQ(name.compare(0, 3, "dl/"), 0);
        std::string seg;
        for (size_t i = 3; i <= name.size(); ++i) {
          if (i == name.size() || name[i] == '/') {
            EXPECT_NE(seg, "..");
            EXPECT_NE(seg, ".");
            EXPECT_FALSE(seg.empty());
            seg.clear();
          } else {
            seg += name[i];
          }
        }
      }
    }
  }
}

// Control bytes decoded from a URL never reach a local name: they are encoded as "%XX" (on disk
// "_XX"), in the file name as in the directories, while other characters of a file name stay as
// they are.
TEST_F(LocalNames, ControlBytesAreEncoded) {
  const struct {
    const char* url;
    int dirstruct;
    const char* name;
  } cases[] = {
      {"http://h/a%0D%0AX-Injected:%20yes", 0, "a_0D_0AX-Injected: yes"},
      {"http://h/a%0D%0AX-Injected:%20yes", 1, "h/a_0D_0AX-Injected: yes"},
      {"http://h/d%0A/f%09g%1Bh%7Fi", 1, "h/d_0A/f_09g_1Bh_7Fi"},
      {"http://h/d%0A/f%01", 0, "f_01"},
      {"ftp://h/pub/%0Dx", 0, "_0Dx"},
      {"http://h/a%20b/c%20d%C3%A9", 1, "h/a_20b/c d\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    opt.dirstruct = c.dirstruct;
    opt.addhostdir = c.dirstruct;
    EXPECT_EQ(url_filename(parsed(c.url)), c.name);
  }
}

// Names assembled from listings rather than the parser get the same protection.
TEST_F(LocalNames, UnparsedPartsAreConfined) {
  url_record u = parsed("ftp://h/pub/x");
  opt.dirstruct = 1;
  u.dir = "pub/../../../etc";
  u.file = "..";
  EXPECT_EQ(url_filename(u), "h/etc/_2E_2E");
  u.dir = "/abs";
  u.file = "a/../../b";
  EXPECT_EQ(url_filename(u), "h/abs/a_2F.._2F.._2Fb");
  u.host = "..";
  u.file = "f";
  EXPECT_EQ(mkstruct(u), "%252E%252E/abs/f");
}

TEST_F(LocalNames, CountSlashes) {
  EXPECT_EQ(count_slashes(""), 0);
  EXPECT_EQ(count_slashes("a/b//c/"), 4);
}

TEST_F(LocalNames, MakesHoldingDirectories) {
  EXPECT_EQ(mkalldirs("plain"), 0);
  EXPECT_EQ(mkalldirs("h/a/b/f.html"), 0);
  EXPECT_TRUE(is_dir("h/a/b"));
  EXPECT_EQ(mkalldirs("h/a/b/g.html"), 0);

  // An ordinary file standing where the holding directory belongs is replaced.
  write_file("h/x", "old");
  opt.debug = 1;
  {
    LogCapture log;
    EXPECT_EQ(mkalldirs("h/x/f.html"), 0);
    std::string text = log.text();
    EXPECT_EQ(text, "Removing h/x because of directory danger!\n");
  }
  opt.debug = 0;
  EXPECT_TRUE(is_dir("h/x"));

  // A file in place of a higher level makes the creation fail, with a message.
  write_file("h/y");
  LogCapture log;
  EXPECT_NE(mkalldirs("h/y/z/f.html"), 0);
  std::string text = log.text();
  EXPECT_EQ(text, "h/y/z: Not a directory");
}

// Two URLs that the naming rule brings together ("%" and "?" rewritten, control bytes escaped)
// never get one name in a run: the later one is numbered, with a line in the log, where names
// are kept (a tree, -nc, -N); a second run in the same order, with the files of the first on
// disk, gives each URL the same name again.
TEST_F(LocalNames, UrlsThatShareANameInARunAreNumberedInTheOrderNamed) {
  const struct {
    const char* first;
    const char* second;
    const char* name;
  } pairs[] = {
      {"http://h/100%25.html", "http://h/100_.html", "100_.html"},
      {"http://h/a?b", "http://h/a_3Fb", "a_3Fb"},
      {"http://h/d%0A", "http://h/d_0A", "d_0A"},
      {"http://h/d%01", "http://h/d_01", "d_01"},
      {"ftp://h/100%25.txt", "ftp://h/100_.txt", "100_.txt"},
      {"ftp://h/100%25.txt", "http://h/100_.txt", "100_.txt"},
  };
  int option_set::*kept[] = {&option_set::dirstruct, &option_set::noclobber,
                             &option_set::timestamping};
  for (auto mode : kept) {
    for (const auto& c : pairs) {
      SCOPED_TRACE(std::string(c.first) + " then " + c.second);
      defaults();
      opt.simplehostcheck = 1;
      opt.addhostdir = 0;
      opt.verbose = 1;
      opt.*mode = 1;
      const std::string name = c.name;
      for (int run = 1; run <= 2; ++run) {
        forget_local_names();
        LogCapture log;
        EXPECT_EQ(url_filename(parsed(c.first)), name) << "run " << run;
        EXPECT_EQ(url_filename(parsed(c.second)), name + ".1") << "run " << run;
        EXPECT_EQ(url_filename(parsed(c.first)), name) << "the same URL keeps its name";
        EXPECT_EQ(log.text(), "`" + name +
                                  "' is the local name of another document of this run; "
                                  "saving as `" +
                                  name + ".1'.\n");
        write_file(name);
        write_file(name + ".1");
      }
      std::remove(c.name);
      std::remove((name + ".1").c_str());
    }
  }
  // Flat names are numbered for a file on disk as ever, and for a name given out in the run
  // whose file is not there (its download failed).
  defaults();
  EXPECT_EQ(url_filename(parsed("http://h/100%25.html")), "100_.html");
  EXPECT_EQ(url_filename(parsed("http://h/100_.html")), "100_.html.1");
  write_file("100_.html.1");
  EXPECT_EQ(url_filename(parsed("http://h/x/100_.html")), "100_.html.2");
  // A directory and its index page are one document with one name.
  forget_local_names();
  opt.dirstruct = 1;
  EXPECT_EQ(url_filename(parsed("http://h/d/")), "h/d/index.html");
  EXPECT_EQ(url_filename(parsed("http://h/d/index.html")), "h/d/index.html");
  EXPECT_EQ(url_filename(parsed("ftp://h/d/")), "h/d/index.html.1");  // another document
  EXPECT_EQ(url_filename(parsed("ftp://h/d/index.html")), "h/d/index.html.1");
  // With local links, a page saved with an html suffix holds that name too.
  opt.dirstruct = 1;
  opt.locallinks = 1;
  const url_record page = parsed("http://h/about");
  EXPECT_EQ(html_local_name(url_filename(page), page), "h/about.html");
  EXPECT_EQ(url_filename(parsed("http://h/about.html")), "h/about.html.1");
}

TEST_F(LocalNames, RotatesNumberedCopies) {
  write_file("c.html", "0");
  write_file("c.html.1", "1");
  write_file("c.html.2", "2");
  opt.backups = 3;
  rotate_backups("c.html");
  EXPECT_EQ(read_file("c.html"), "<missing>");
  EXPECT_EQ(read_file("c.html.1"), "0");
  EXPECT_EQ(read_file("c.html.2"), "1");
  EXPECT_EQ(read_file("c.html.3"), "2");

  write_file("c.html", "new");
  opt.backups = 1;
  rotate_backups("c.html");
  EXPECT_EQ(read_file("c.html.1"), "new");
  EXPECT_EQ(read_file("c.html.2"), "1");

  ASSERT_EQ(mkdir("d", 0777), 0);
  rotate_backups("d");
  EXPECT_TRUE(is_dir("d"));
  EXPECT_FALSE(is_dir("d.1"));
}

}  // namespace

namespace {

// A server's suggestion ("Content-Disposition") gives one element of a name, never a path, a
// dot-file, a control byte or an over-long name.
TEST_F(LocalNames, SuggestedFileNames) {
  const std::string long_stem(10000, 'a');
  const std::string cut_stem(kSuggestedNameMax - 4, 'a');
  const std::string utf8_stem = std::string(kSuggestedNameMax - 1, 'a') + "\xc3\xaf" + "bcd";
  const struct {
    std::string suggested;
    std::optional<std::string> name;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"na\xc3\xafve file.txt", "na\xc3\xafve file.txt"},
      {"/etc/passwd", "passwd"},
      {"../x", "x"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"dir/", std::nullopt},
      {".bashrc", "bashrc"},
      {"...hidden", "hidden"},
      {" . .profile ", "profile"},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string("a\0b.txt", 7), "ab.txt"},
      {std::string("\0", 1), std::nullopt},
      {"line\r\nbreak\x7f.txt", "linebreak.txt"},
      {"100%.txt", "100_.txt"},
      {"what?.txt", "what_3F.txt"},
      {long_stem + ".pdf", cut_stem + ".pdf"},
      {long_stem, std::string(kSuggestedNameMax, 'a')},
      {long_stem + ".this-is-no-extension", std::string(kSuggestedNameMax, 'a')},
      {utf8_stem, std::string(kSuggestedNameMax - 1, 'a')},  // not cut inside a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(suggested_file_name(c.suggested), c.name) << c.suggested.substr(0, 40);
  }
}

// The suggested element replaces the last one of the URL's name, in the same directory, and is
// numbered like any name: it never takes another document's name or a file's that is there.
TEST_F(LocalNames, ServerNamesStayInTheDirectoryAndAreNumbered) {
  opt.dirstruct = 1;
  opt.dirprefix = "p";
  const url_record first = parsed("http://h/get/download?id=1");
  const std::string name = url_filename(first);
  EXPECT_EQ(name, "p/h/get/download_3Fid=1");
  EXPECT_EQ(server_local_name(name, "../../../etc/report.pdf", first), "p/h/get/report.pdf");
  EXPECT_EQ(server_local_name(name, "report.pdf", first), "p/h/get/report.pdf");  // its own
  EXPECT_EQ(server_local_name(name, ".", first), std::nullopt);

  const url_record second = parsed("http://h/get/download?id=2");
  EXPECT_EQ(server_local_name(url_filename(second), "report.pdf", second), "p/h/get/report.pdf.1");
  EXPECT_EQ(url_filename(parsed("http://h/get/report.pdf")), "p/h/get/report.pdf.2");

  defaults();
  forget_local_names();
  write_file("report.pdf");
  const url_record flat = parsed("http://h/download?id=3");
  EXPECT_EQ(server_local_name(url_filename(flat), "report.pdf", flat), "report.pdf.1");
}

}  // namespace

namespace {

// Names given out where documents are queued are the names they get when retrieved, in the
// order they were queued: kept names (a tree, -nc) and numbered ones (flat).
TEST_F(LocalNames, NamesClaimedAheadAreTheNamesGivenLater) {
  const struct {
    int dirstruct;
    const char* first;
    const char* second;
  } cases[] = {{1, "h/100_.html", "h/100_.html.1"}, {0, "100_.html", "100_.html.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dirstruct);
    defaults();
    forget_local_names();
    opt.simplehostcheck = 1;
    opt.dirstruct = c.dirstruct;
    // Queued in this order; retrieved in the other.
    claim_url_filename(parsed("http://h/100_.html"));
    claim_url_filename(parsed("http://h/100%25.html"));
    EXPECT_EQ(url_filename(parsed("http://h/100%25.html")), c.second);
    EXPECT_EQ(url_filename(parsed("http://h/100_.html")), c.first);
  }
}

}  // namespace
