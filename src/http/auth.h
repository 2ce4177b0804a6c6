// HTTP authentication: the Authorization and Proxy-Authorization lines of a request, built with
// Basic or Digest (RFC 2069: no qop, no client nonce) from a user, a password and the server's
// WWW-Authenticate challenge. Used by the HTTP exchange (http.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// 1 when the challenge's scheme word is Basic or Digest (case ignored), else 0.
int known_authentication_scheme_p(std::string_view challenge);

// The header line (with its CR LF) that answers `challenge`, or nullopt when none can be built.
std::optional<std::string> create_authorization_line(std::string_view challenge,
                                                     std::string_view user,
                                                     std::string_view password,
                                                     std::string_view method,
                                                     std::string_view path);

// "<header>: Basic <base64 of user:password>\r\n".
std::string basic_authentication_encode(std::string_view user, std::string_view password,
                                        std::string_view header);

// The Digest Authorization line, or nullopt when the challenge lacks realm or nonce, an
// attribute is malformed, or a value would put a control character into the request.
std::optional<std::string> digest_authentication_encode(std::string_view challenge,
                                                        std::string_view user,
                                                        std::string_view password,
                                                        std::string_view method,
                                                        std::string_view path);

// Standard Base64 (RFC 2045 alphabet, '=' padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// Reads `name="value"` at the start of `text`: 0 when `text` does not begin with `name`, -1 when
// the attribute is malformed, else the count of characters consumed (through the closing quote)
// with the value stored in `slot`.
int extract_header_attr(std::string_view text, std::string_view name,
                        std::optional<std::string>& slot);

// 32 lower-case hexadecimal digits of a 16-byte hash.
std::string dump_hash(const unsigned char hash[16]);
