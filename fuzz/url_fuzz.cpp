// Fuzz target of the URL parser: parseurl (loose and strict), str_url, url_equal, urlproto, the
// local file name built from a parsed URL under a few directory settings, and the resolution of
// a redirection's location against the requested URL (resolve_reference).
// Invariants: the canonical text parses again to itself; a URL equals itself; the local name
// never starts with "/" under the prefix ".", never has a ".." segment nor a control byte; a
// resolved location keeps its own scheme or takes the base's, and resolves to itself again.
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "url/links.h"
#include "url/local_names.h"
#include "url/url.h"

namespace {

bool has_dotdot_segment(const std::string& name) {
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    size_t end = slash == std::string::npos ? name.size() : slash;
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

void check_local_name(const url_record& u, uint8_t shape) {
  opt.dirstruct = shape & 1;
  opt.addhostdir = (shape >> 1) & 1;
  opt.cutdirs = (shape >> 2) & 3;
  opt.dirprefix = ".";
  opt.noclobber = 1;  // no numbering: no file-system look-up decides the name
  std::string name = url_filename(u);
  fuzz::check(!name.empty(), "url_filename: empty name");
  fuzz::check(name[0] != '/', "url_filename: absolute name under the prefix \".\"");
  fuzz::check(!has_dotdot_segment(name), "url_filename: \"..\" segment");
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    fuzz::check(byte >= 0x20 && byte != 0x7f, "url_filename: control byte in the name");
  }
}

void check_resolution(std::string_view location) {
  const std::string base = "http://h:80/a/b/c.html?q";
  std::string resolved = resolve_reference(base, location);
  fuzz::check(resolved == location || resolved.compare(0, 5, "http:") == 0,
              "resolve_reference: neither the location nor the base's scheme");
  if (resolved.compare(0, 5, "http:") == 0)
    fuzz::check(resolve_reference(base, resolved) == resolved,
                "resolve_reference: a resolved location moves again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  if (size < 1) return 0;
  uint8_t shape = data[0];
  std::string_view text = fuzz::as_view(data + 1, size - 1);

  (void)urlproto(text);
  (void)has_proto(text);
  (void)mask_url_text(text);
  check_resolution(text);

  for (bool strict : {false, true}) {
    url_record u;
    if (parseurl(text, u, strict) != URLOK) continue;
    fuzz::check(u.proto == URLHTTP || u.proto == URLFTP, "parseurl: URLOK without a protocol");
    fuzz::check(!u.path.empty() && (u.path[0] == '/' || u.path.compare(0, 3, "%2F") == 0),
                "parseurl: path does not begin with \"/\"");
    std::optional<std::string> canonical = str_url(u, false);
    fuzz::check(canonical.has_value(), "str_url: no text for a parsed URL");
    fuzz::check(*canonical == u.url, "str_url differs from the record's canonical text");

    url_record again;
    fuzz::check(parseurl(*canonical, again, true) == URLOK, "canonical text does not parse");
    fuzz::check(again.url == *canonical, "canonical text is not stable");
    fuzz::check(url_equal(text, *canonical), "url_equal: URL differs from its canonical text");

    std::optional<std::string> masked = str_url(u, true);
    fuzz::check(masked.has_value() && masked->size() == canonical->size(),
                "str_url: masked text of another length");
    if (!strict) check_local_name(u, shape);
  }
  return 0;
}
