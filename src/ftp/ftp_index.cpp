/*
 * Turns a listing into an HTML page, entry by entry in the order given. ftp_index picks the
 * destination, the shared output stream or a truncated local file, and write_page fills either one
 * in the same way. Directory, host, entry names and link targets pass through html_quote_string
 * first, so that they cannot end a tag or an attribute. The date and kind columns have fixed
 * widths, which keeps the links aligned inside the pre block.
 */
#include "ftp/ftp_index.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "support/fs.h"
#include "base/local_file.h"
#include "base/options.h"
#include "base/text.h"
#include "log/log.h"

namespace {

const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Every text is padded to twelve characters; a new one needs the same width or its row shifts.
const char* kind_text(entry_type type) {
  switch (type) {
    case PLAINFILE:
      return "File        ";
    case DIRECTORY:
      return "Directory   ";
    case SYMLINK:
      return "Link        ";
    default:
      return "Not sure    ";
  }
}

void write_date(FILE* fp, std::time_t timestamp) {
  std::tm t{};
  // -1 is the listing's mark for a time that could not be formed. Both this text and a written
  // date take 19 columns.
  if (timestamp == -1 || !localtime_r(&timestamp, &t)) {
    std::fputs("time unknown       ", fp);
    return;
  }
  std::fprintf(fp, "%d %s %02d ", t.tm_year + 1900, months[t.tm_mon], t.tm_mday);
  // An hour of 0 leaves the time blank: entries listed with a year carry no time of day and end up
  // here, and so does 00:40.
  if (t.tm_hour)
    std::fprintf(fp, "%02d:%02d  ", t.tm_hour, t.tm_min);
  else
    std::fputs("       ", fp);
}

void write_page(FILE* fp, const url_record& u, const listing& f) {
  // The user name may go into the links; the password never does.
  std::string upwd;
  if (u.user) upwd = (contains_unsafe(*u.user) ? encode_string(*u.user) : *u.user) + "@";
  // The directory and host come from a URL that may itself come from a page or a listing:
  // escape them like every other text put into the page.
  const std::string dir = html_quote_string(u.dir);
  // An IPv6 address goes in brackets, as a URL writes it before its port.
  const std::string host = html_quote_string(shown_host(u.host));

  std::fputs("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n", fp);
  std::fputs("<html>\n<head>\n<title>", fp);
  std::fprintf(fp, "Index of /%s on %s:%d", dir.c_str(), host.c_str(), u.port);
  std::fputs("</title>\n</head>\n<body>\n<h1>", fp);
  std::fprintf(fp, "Index of /%s on %s:%d", dir.c_str(), host.c_str(), u.port);
  std::fputs("</h1>\n<hr>\n<pre>\n", fp);

  for (const listing_entry& e : f) {
    std::fputs("  ", fp);
    write_date(fp, e.timestamp);
    std::fputs(kind_text(e.type), fp);
    const std::string name = html_quote_string(e.name);
    const char* slash = e.type == DIRECTORY ? "/" : "";
    std::fprintf(fp, "<a href=\"ftp://%s%s:%hu", upwd.c_str(), host.c_str(), u.port);
    // Exactly one slash must follow the port: "docs" gives /docs/, "/abs/d" gives /abs/d/ and an
    // empty directory gives a single slash.
    if (u.dir.empty() || u.dir[0] != '/') std::fputc('/', fp);
    std::fputs(dir.c_str(), fp);
    if (!u.dir.empty()) std::fputc('/', fp);
    std::fprintf(fp, "%s%s\">%s%s</a> ", name.c_str(), slash, name.c_str(), slash);
    if (e.type == PLAINFILE)
      std::fprintf(fp, " (%s bytes)", legible(e.size).c_str());
    else if (e.type == SYMLINK && e.link_target)
      std::fprintf(fp, "-> %s", html_quote_string(*e.link_target).c_str());
    std::fputc('\n', fp);
  }
  std::fputs("</pre>\n</body>\n</html>\n", fp);
}

}  // namespace

std::string html_quote_string(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the & of an entity just added is not escaped again. A single quote
  // stays as it is, so attributes holding this text need double quotes.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

xfer_status ftp_index(const std::string& file, const url_record& u, const listing& f) {
  if (opt.output_stream) {
    write_page(opt.output_stream, u, f);
    // The stream is shared and stays open, so it is flushed here instead of closed; `file` is not
    // touched.
    std::fflush(opt.output_stream);
    return FTPOKAY;
  }
  // A link standing at the page's name is removed, never written through.
  remove_link(file);
  unique_file fp = open_local_file(file, open_mode::truncate);
  if (!fp) {
    logprintf(LV_NOTQUIET, "%s: %s\n", file.c_str(), std::strerror(errno));
    return FILEOPENFAIL;
  }
  write_page(fp.get(), u, f);
  return FTPOKAY;
}
