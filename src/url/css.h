// The CSS reference scanner: finds, in the bytes of a stylesheet (a CSS file, a <style> element
// or a style attribute), the url(...) values and the @import strings that name other documents.
// Used by the link-list builder (url/links) for page assets.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// One reference: where its URL text stands in the scanned bytes, without quotes, surrounding
// blanks or fragment.
struct css_ref {
  size_t offset;
  size_t length;
  bool import;  // named by @import (a stylesheet), not by url() elsewhere
};

// Every reference of `css`, in order, in one pass over the bytes: comments and strings that are
// no reference are passed over, an unterminated comment, string or url( ends the scan. Values
// that are empty or only a fragment ("#id"), that carry a scheme other than http, https and ftp
// ("data:", "javascript:"), that hold a CSS escape ("\"), or that are longer than
// max_link_length are not returned.
std::vector<css_ref> css_find_urls(std::string_view css);
