#include "http/auth.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/text.h"

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// True when `word` (case ignored) starts `text` and is followed by white space or the end.
bool scheme_is(std::string_view text, std::string_view word) {
  if (!istarts_with(text, word)) return false;
  return text.size() == word.size() || is_space(text[word.size()]);
}

// Bytes below 0x20 and DEL would let a value split or bend the request.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

struct md_ctx_free {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// MD5 over the concatenation of `parts`, as 32 hex digits; nullopt if the library fails.
template <size_t N>
std::optional<std::string> md5_hex(const std::array<std::string_view, N>& parts) {
  std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  for (std::string_view p : parts)
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return std::nullopt;
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), hash, &len) != 1 || len != 16) return std::nullopt;
  return dump_hash(hash);
}

}  // namespace

int known_authentication_scheme_p(std::string_view challenge) {
  return scheme_is(challenge, "Basic") || scheme_is(challenge, "Digest") ? 1 : 0;
}

std::optional<std::string> create_authorization_line(std::string_view challenge,
                                                     std::string_view user,
                                                     std::string_view password,
                                                     std::string_view method,
                                                     std::string_view path) {
  if (istarts_with(challenge, "Basic"))
    return basic_authentication_encode(user, password, "Authorization");
  if (istarts_with(challenge, "Digest"))
    return digest_authentication_encode(challenge, user, password, method, path);
  return std::nullopt;
}

std::string basic_authentication_encode(std::string_view user, std::string_view password,
                                        std::string_view header) {
  std::string joined;
  joined.reserve(user.size() + 1 + password.size());
  joined.append(user).append(":").append(password);
  std::string line(header);
  line += ": Basic ";
  line += base64_encode(joined);
  line += "\r\n";
  return line;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

int extract_header_attr(std::string_view text, std::string_view name,
                        std::optional<std::string>& slot) {
  if (text.substr(0, name.size()) != name) return 0;
  size_t i = name.size();
  auto skip_ws = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  if (i >= text.size()) return -1;
  skip_ws();
  if (i >= text.size() || text[i] != '=') return -1;
  ++i;
  if (i >= text.size()) return -1;
  skip_ws();
  if (i >= text.size() || text[i] != '"') return -1;
  ++i;
  if (i >= text.size()) return -1;
  size_t end = text.find('"', i);
  if (end == std::string_view::npos) return -1;
  slot = std::string(text.substr(i, end - i));
  return static_cast<int>(end + 1);
}

std::optional<std::string> digest_authentication_encode(std::string_view challenge,
                                                        std::string_view user,
                                                        std::string_view password,
                                                        std::string_view method,
                                                        std::string_view path) {
  std::optional<std::string> realm, opaque, nonce;
  struct attr {
    std::string_view name;
    std::optional<std::string>* slot;
  };
  const attr attrs[] = {{"realm", &realm}, {"opaque", &opaque}, {"nonce", &nonce}};

  std::string_view au = challenge.size() > 6 ? challenge.substr(6) : std::string_view{};
  while (!au.empty()) {
    size_t k = 0;
    while (k < au.size() && is_space(au[k])) ++k;
    au.remove_prefix(k);
    if (au.empty()) break;
    bool matched = false;
    for (const attr& a : attrs) {
      int r = extract_header_attr(au, a.name, *a.slot);
      if (r < 0) return std::nullopt;
      if (r > 0) {
        au.remove_prefix(static_cast<size_t>(r));
        matched = true;
        break;
      }
    }
    if (!matched) {
      // Skip an attribute we do not use: name=value or name="value".
      size_t eq = au.find('=');
      size_t j = eq == std::string_view::npos ? au.size() : eq + 1;
      while (j < au.size() && is_space(au[j])) ++j;
      if (j < au.size() && au[j] == '"') {
        size_t close = au.find('"', j + 1);
        j = close == std::string_view::npos ? au.size() : close + 1;
      }
      au.remove_prefix(j);
    }
    size_t comma = au.find(',');
    if (comma == std::string_view::npos) break;
    au.remove_prefix(comma + 1);
  }
  if (!realm || !nonce) return std::nullopt;
  // Every value below is copied into the request as it is.
  if (has_control(user) || has_control(*realm) || has_control(*nonce) || has_control(path) ||
      (opaque && has_control(*opaque)))
    return std::nullopt;

  auto a1 = md5_hex(std::array<std::string_view, 5>{user, ":", *realm, ":", password});
  auto a2 = md5_hex(std::array<std::string_view, 3>{method, ":", path});
  if (!a1 || !a2) return std::nullopt;
  auto response = md5_hex(std::array<std::string_view, 5>{*a1, ":", *nonce, ":", *a2});
  if (!response) return std::nullopt;

  std::string line = "Authorization: Digest username=\"";
  line.append(user).append("\", realm=\"").append(*realm);
  line.append("\", nonce=\"").append(*nonce);
  line.append("\", uri=\"").append(path);
  line.append("\", response=\"").append(*response).append("\"");
  if (opaque) line.append(", opaque=\"").append(*opaque).append("\"");
  line += "\r\n";
  return line;
}

std::string dump_hash(const unsigned char hash[16]) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    out += hex[hash[i] >> 4];
    out += hex[hash[i] & 0xf];
  }
  return out;
}
