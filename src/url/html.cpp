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

const tag_attr page_asset_allow[7] = {
    {"link", "href"},  {"video", "src"}, {"video", "poster"}, {"audio", "src"},
    {"source", "src"}, {"track", "src"}, {"object", "data"},
};

namespace {

// The pairs of html_allow whose values a page shows inline rather than links to.
const tag_attr inline_allow[13] = {
    {"img", "src"},     {"img", "lowsrc"},       {"body", "background"}, {"fig", "src"},
    {"overlay", "src"}, {"script", "src"},       {"embed", "src"},       {"bgsound", "src"},
    {"input", "src"},   {"table", "background"}, {"th", "background"},   {"td", "background"},
    {"layer", "src"},
};

// The rel values of a link element that name something the page needs to display.
constexpr const char* asset_rels[] = {
    "stylesheet", "icon",    "apple-touch-icon", "apple-touch-icon-precomposed",
    "mask-icon",  "preload", "modulepreload",
};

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
  bool asset = false;                   // the link returned last is a page asset
  html_value value = html_value::link;  // what the value returned last holds
  // The link element whose rel was read last (by the end of its name), and whether it names
  // an asset: read once per tag, however many href attributes it has.
  const char* rel_tag = nullptr;
  bool rel_asset = false;
};

thread_local html_scan_state global_state;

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

bool html_link_is_asset() { return global_state.asset; }

html_value html_value_kind() { return global_state.value; }

namespace {

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool foreign_scheme_p(std::string_view v) {
  size_t colon = v.find_first_of(":/?#");
  if (colon == std::string_view::npos || colon == 0 || v[colon] != ':' ||
      !std::isalpha(static_cast<unsigned char>(v[0])))
    return false;
  for (size_t i = 0; i < colon; ++i)
    if (!scheme_char(v[i])) return false;
  std::string_view scheme = v.substr(0, colon);
  return !iequals(scheme, "http") && !iequals(scheme, "https") && !iequals(scheme, "ftp");
}

std::vector<srcset_url> srcset_urls(std::string_view v) {
  std::vector<srcset_url> out;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (is_space(v[i]) || v[i] == ',')) ++i;
    const size_t start = i;
    while (i < v.size() && !is_space(v[i])) ++i;
    size_t end = i;
    if (end > start && v[end - 1] == ',') {  // a URL that ends in commas has no descriptors
      while (end > start && v[end - 1] == ',') --end;
    } else {
      bool in_parens = false;
      for (; i < v.size() && (in_parens || v[i] != ','); ++i) {
        if (v[i] == '(') in_parens = true;
        if (v[i] == ')') in_parens = false;
      }
    }
    const size_t hash = v.substr(start, end - start).find('#');
    if (hash != std::string_view::npos) end = start + hash;
    const std::string_view url = v.substr(start, end - start);
    if (!url.empty() && url.size() <= max_link_length && !foreign_scheme_p(url))
      out.push_back({start, url.size()});
  }
  return out;
}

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

// The value of the attribute `name` among the attributes that start at `p` and end at the
// tag's ">", or nullopt.
std::optional<std::string_view> tag_attribute(const char* p, const char* end,
                                              std::string_view name) {
  for (;;) {
    while (p < end && (is_space(*p) || *p == '=')) ++p;
    if (p >= end || *p == '>') return std::nullopt;
    const char* n = p;
    while (p < end && !ends_name(*p)) ++p;
    std::string_view attr(n, static_cast<size_t>(p - n));
    while (p < end && is_space(*p)) ++p;
    if (p >= end || *p != '=') continue;
    ++p;
    while (p < end && is_space(*p)) ++p;
    if (p >= end) return std::nullopt;
    const char* v = p;
    if (*p == '"' || *p == '\'') {
      const char quote = *p++;
      v = p;
      while (p < end && *p != quote) ++p;
    } else {
      while (p < end && !is_space(*p) && *p != '>') ++p;
    }
    std::string_view value(v, static_cast<size_t>(p - v));
    if (p < end && (*p == '"' || *p == '\'')) ++p;
    if (iequals(attr, name)) return value;
  }
}

bool asset_rel(std::string_view rel) {
  size_t i = 0;
  while (i < rel.size()) {
    while (i < rel.size() && is_space(rel[i])) ++i;
    size_t start = i;
    while (i < rel.size() && !is_space(rel[i])) ++i;
    std::string_view token = rel.substr(start, i - start);
    for (const char* r : asset_rels)
      if (iequals(token, r)) return true;
  }
  return false;
}

// Whether the link element being scanned has a rel that names an asset.
bool link_names_asset(html_scan_state& s, const char* end) {
  const char* tag_end = s.tag_name->data() + s.tag_name->size();
  if (s.rel_tag != tag_end) {
    s.rel_tag = tag_end;
    std::optional<std::string_view> rel = tag_attribute(tag_end, end, "rel");
    s.rel_asset = rel && asset_rel(*rel);
  }
  return s.rel_asset;
}

// Whether the value of the current pair is a link: 0 no, 1 a link, 2 a page asset.
int link_kind(html_scan_state& s, const char* end, bool page_assets) {
  if (idmatch(html_allow, s.tag_name, s.attr_name))
    return page_assets && idmatch(inline_allow, s.tag_name, s.attr_name) ? 2 : 1;
  if (!page_assets || !idmatch(page_asset_allow, s.tag_name, s.attr_name)) return 0;
  if (iequals(*s.tag_name, "link") && !link_names_asset(s, end)) return 0;
  return 2;
}

// Where the content of a style element that starts at `p` ends: at its closing tag, or at the
// end of the buffer.
const char* style_content_end(const char* p, const char* end) {
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
    if (!p) return end;
    if (end - p >= 7 && p[1] == '/' && istarts_with(std::string_view(p + 2, 5), "style")) return p;
    ++p;
  }
  return end;
}

// A value handed out whole, as CSS (style attribute or element) or as a srcset list, to be
// scanned for its references.
const char* return_whole(html_scan_state& s, html_value kind, const char* value,
                         const char* value_end, size_t* length) {
  s.asset = true;
  s.value = kind;
  *length = static_cast<size_t>(value_end - value);
  return value;
}

// Whether the current pair is the srcset of an img or source element.
bool srcset_pair(const html_scan_state& s) {
  return iequals(*s.attr_name, "srcset") &&
         (iequals(*s.tag_name, "img") || iequals(*s.tag_name, "source"));
}

}  // namespace

const char* htmlfindurl(const char* buf, size_t remaining, size_t* length, bool first_call,
                        bool page_assets) {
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
        if (page_assets &&
            iequals(std::string_view(name, static_cast<size_t>(p - 1 - name)), "style")) {
          const char* close = style_content_end(p, end);
          if (close > p) return return_whole(s, html_value::css, p, close, length);
        }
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

      if (page_assets && value_end > value &&
          static_cast<size_t>(value_end - value) <= max_link_length) {
        const bool css = iequals(*s.attr_name, "style");
        if (css || srcset_pair(s)) {
          s.mid_tag = true;
          return return_whole(s, css ? html_value::css : html_value::srcset, value, value_end,
                              length);
        }
      }
      int kind = 0;
      if (text_end > value && static_cast<size_t>(value_end - value) <= max_link_length &&
          (kind = link_kind(s, end, page_assets)) != 0) {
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
          s.asset = kind == 2;
          s.value = html_value::link;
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
    if (page_assets && p < end && *p == '>' && s.tag_name && iequals(*s.tag_name, "style")) {
      s.tag_name.reset();
      s.attr_name.reset();
      const char* close = style_content_end(p + 1, end);
      if (close > p + 1) return return_whole(s, html_value::css, p + 1, close, length);
      continue;
    }
    s.tag_name.reset();
    s.attr_name.reset();
  }

finish:
  s = html_scan_state{};
  debug_logprintf("HTML parser ends here (state destroyed).\n");
  return nullptr;
}
