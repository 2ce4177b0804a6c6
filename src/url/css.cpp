#include "url/css.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "url/html.h"

namespace {

constexpr size_t npos = std::string_view::npos;

bool css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A byte that continues an identifier, so that "myurl(" is no url( and "@imports" no @import.
bool ident_char(char c) {
  auto b = static_cast<unsigned char>(c);
  return std::isalnum(b) || c == '-' || c == '_' || c == '\\' || b >= 0x80;
}

bool word_at(std::string_view s, size_t i, std::string_view word) {
  return i <= s.size() && istarts_with(s.substr(i), word);
}

size_t skip_spaces(std::string_view s, size_t i) {
  while (i < s.size() && css_space(s[i])) ++i;
  return i;
}

// The end of the string whose quote stands at `i`: past its closing quote, or at the line break
// that ends a broken string; npos when the bytes end first.
size_t skip_string(std::string_view s, size_t i) {
  const char quote = s[i++];
  while (i < s.size()) {
    if (s[i] == quote) return i + 1;
    if (s[i] == '\n') return i;
    i += s[i] == '\\' ? 2 : 1;
  }
  return npos;
}

// Adds the value [begin, end) as a reference when it names a document.
void take(std::string_view s, size_t begin, size_t end, bool import, std::vector<css_ref>& out) {
  // Trimmed as a page's links are (a vertical tab too, which CSS does not count as a blank).
  // The fragment goes first, so that a blank before it goes too.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  end = std::min(end, s.substr(0, end).find('#', begin));
  while (begin < end && blank(s[begin])) ++begin;
  while (end > begin && blank(s[end - 1])) --end;
  std::string_view v = s.substr(begin, end - begin);
  if (v.empty() || v.size() > max_link_length || v.find('\\') != npos || foreign_scheme_p(v))
    return;
  out.push_back(css_ref{begin, v.size(), import});
}

// A url( whose "(" is at `open`. Returns where the scan goes on, or npos when the bytes end
// inside it.
size_t scan_url(std::string_view s, size_t open, bool import, std::vector<css_ref>& out) {
  size_t i = skip_spaces(s, open + 1);
  if (i >= s.size()) return npos;
  if (s[i] == '"' || s[i] == '\'') {
    size_t e = skip_string(s, i);
    if (e == npos) return npos;
    if (s[e - 1] == s[i] && e - 1 > i) take(s, i + 1, e - 1, import, out);
    return e;
  }
  // Unquoted: up to ")" with only blanks before it; a quote, "(" or control byte inside makes a
  // bad url, passed over up to its ")".
  const size_t begin = i;
  bool bad = false;
  size_t end = npos;
  while (i < s.size() && s[i] != ')') {
    char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (css_space(c)) {
      if (end == npos) end = i;
    } else if (end != npos || c == '"' || c == '\'' || c == '(' ||
               static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      bad = true;
    }
    ++i;
  }
  if (i >= s.size()) return npos;
  if (!bad) take(s, begin, end == npos ? i : end, import, out);
  return i + 1;
}

}  // namespace

std::vector<css_ref> css_find_urls(std::string_view s) {
  std::vector<css_ref> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      if (e == npos) break;
      i = e + 2;
    } else if (c == '"' || c == '\'') {
      i = skip_string(s, i);
    } else if (c == '\\') {
      i += 2;  // an escaped byte belongs to the identifier around it
    } else if (c == '@' && word_at(s, i + 1, "import") &&
               (i + 7 >= s.size() || !ident_char(s[i + 7]))) {
      size_t j = skip_spaces(s, i + 7);
      if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
        i = skip_string(s, j);
        if (i != npos && s[i - 1] == s[j] && i - 1 > j) take(s, j + 1, i - 1, true, out);
      } else if (word_at(s, j, "url(")) {
        i = scan_url(s, j + 3, true, out);
      } else {
        i = j;
      }
    } else if ((c == 'u' || c == 'U') && (i == 0 || !ident_char(s[i - 1])) &&
               word_at(s, i, "url(")) {
      i = scan_url(s, i + 3, false, out);
    } else {
      ++i;
    }
    if (i == npos) break;
  }
  return out;
}
