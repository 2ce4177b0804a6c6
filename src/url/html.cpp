#include "url/html.h"

#include <cctype>
#include <cstring>

#include "base/text.h"
#include "log/log.h"

const tag_attr html_allow[21] = {
    {"a", "href"},           {"img", "src"},       {"img", "href"},      {"body", "background"},
    {"frame", "src"},        {"iframe", "src"},    {"fig", "src"},       {"overlay", "src"},
    {"applet", "code"},      {"script", "src"},    {"embed", "src"},     {"bgsound", "src"},
    {"area", "href"},        {"img", "lowsrc"},    {"input", "src"},     {"layer", "src"},
    {"table", "background"}, {"th", "background"}, {"td", "background"}, {"base", "href"},
    {"meta", "content"},
};

namespace {

// The scanner's state between calls. Tag and attribute names are views into the document
// being scanned (the calling contract keeps it alive), so a name of any length costs nothing;
// so is the base handed out to the caller.
struct html_scan_state {
  bool mid_tag = false;
  bool quoted = false;
  char quote = 0;
  std::optional<std::string_view> tag_name;
  std::optional<std::string_view> attr_name;
  std::optional<std::string_view> base_href;
};

html_scan_state global_state;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool ends_name(char c) { return is_space(c) || c == '=' || c == '>'; }

}  // namespace

int idmatch_n(const tag_attr* table, size_t n, std::optional<std::string_view> tag,
              std::optional<std::string_view> attr) {
  if (!tag || !attr) return 0;
  for (size_t i = 0; i < n; ++i) {
    if (iequals(*tag, table[i].tag) && iequals(*attr, table[i].attr)) return 1;
  }
  return 0;
}

std::optional<std::string_view> html_base() { return global_state.base_href; }

namespace {

// Where a meta refresh value "N; URL=target" puts its target, or nullptr when the link text
// [p, end) does not have that form.
const char* refresh_target(const char* p, const char* end) {
  while (p < end && std::isdigit(static_cast<unsigned char>(*p))) ++p;
  if (p >= end || *p != ';') return nullptr;
  ++p;
  while (p < end && is_space(*p)) ++p;
  if (end - p < 4 || !istarts_with(std::string_view(p, 4), "url=")) return nullptr;
  return p + 4;
}

}  // namespace

const char* htmlfindurl(const char* buf, size_t remaining, size_t* length, bool first_call) {
  html_scan_state& s = global_state;
  const char* p = buf;
  const char* const end = buf + remaining;

  if (first_call) {
    debug_logprintf("Resetting a parser state.\n");
    s = html_scan_state{};
  }

  // Each "goto" target below is one of the named steps of the scan: reaching the end of the
  // buffer anywhere finishes, the end of a tag goes back to looking for the next one.
  while (p < end) {
    if (s.mid_tag) {
      s.mid_tag = false;
      if (s.quoted) {
        s.quoted = false;
        p = static_cast<const char*>(std::memchr(p, s.quote, static_cast<size_t>(end - p)));
        if (!p) goto finish;
        ++p;
      }
      if (p >= end) goto finish;
      if (*p == '>') goto end_of_tag;
    } else {
      p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
      if (!p) goto finish;
      ++p;
      while (p < end && is_space(*p)) ++p;
      const char* name = p;
      while (p < end && !ends_name(*p)) ++p;
      if (p >= end) goto finish;
      if (*p == '=') {
        ++p;
        continue;
      }
      if (p == name || *p == '>') {  // "<>" or a tag without attributes
        ++p;
        continue;
      }
      s.tag_name = std::string_view(name, static_cast<size_t>(p - name));
    }

    // Attributes of the current tag.
    for (;;) {
      s.attr_name.reset();
      while (p < end && is_space(*p)) ++p;
      if (p >= end) goto finish;
      if (*p == '>') goto end_of_tag;
      if (*p == '=') {
        ++p;
        if (p >= end) goto finish;
        if (*p == '>') goto end_of_tag;
        continue;
      }
      const char* name = p;
      while (p < end && !ends_name(*p)) ++p;
      if (p >= end) goto finish;
      if (*p == '>') goto end_of_tag;
      s.attr_name = std::string_view(name, static_cast<size_t>(p - name));
      if (is_space(*p)) {
        while (p < end && is_space(*p)) ++p;
        if (p >= end) goto finish;
        if (*p == '>') goto end_of_tag;
        if (*p != '=') continue;  // an attribute without a value
      }
      ++p;  // past "="
      while (p < end && is_space(*p)) ++p;
      if (p >= end) goto finish;
      if (*p == '>') goto end_of_tag;

      const char* value = p;
      if (*p == '"' || *p == '\'') {
        s.quoted = true;
        s.quote = *p;
        ++p;
        value = p;
        while (p < end && *p != s.quote && *p != '\n') ++p;
        if (p >= end) goto finish;
        if (*p == '\n') {  // a broken quoted value is dropped
          s.quoted = false;
          continue;
        }
      } else {
        while (p < end && !is_space(*p) && *p != '>') ++p;
        if (p >= end) goto finish;
      }
      const char* value_end = p;
      const char* hash = nullptr;
      for (const char* q = value; q < value_end; ++q) {
        if (*q == '#') hash = q;
      }
      const char* text_end = hash ? hash : value_end;

      if (text_end > value && static_cast<size_t>(value_end - value) <= max_link_length &&
          idmatch(html_allow, s.tag_name, s.attr_name)) {
        const char* text = value;
        bool returned = true;
        if (iequals(*s.tag_name, "base") && iequals(*s.attr_name, "href")) {
          s.base_href = std::string_view(value, static_cast<size_t>(value_end - value));
          returned = false;
        } else if (iequals(*s.tag_name, "meta") && iequals(*s.attr_name, "content")) {
          text = refresh_target(value, text_end);
          returned = text != nullptr;
        }
        if (returned) {
          s.mid_tag = true;
          *length = static_cast<size_t>(text_end - text);
          return text;
        }
      }
      // The value is not returned.
      if (s.quoted && *p == s.quote) {
        s.quoted = false;
        ++p;
      }
      if (p >= end) goto finish;
      if (*p == '>') goto end_of_tag;
    }

  end_of_tag:
    s.tag_name.reset();
    s.attr_name.reset();
  }

finish:
  s = html_scan_state{};
  debug_logprintf("HTML parser ends here (state destroyed).\n");
  return nullptr;
}
