// One-time password responses (S/KEY and OPIE challenges, RFC 2289 with MD5): the pass phrase,
// the seed and the sequence number become six words of the standard dictionary. Used by the
// FTP login when a 331 reply carries a challenge.
#pragma once

#include <string>
#include <string_view>

// The six-word response to challenge (`sequence`, `seed`) for the pass phrase `pass`. The seed
// is used exactly as received (no change of case). The result is a secret: never log it.
std::string calculate_skey_response(int sequence, std::string_view seed, std::string_view pass);

// The six dictionary words (separated by single spaces) of the 8-byte `key`.
std::string btoe(const unsigned char key[8]);

// The `length`-bit field (at most 16) of `bytes` starting at bit `start`, counted from the most
// significant bit of the first byte. Reads three bytes from start/8 on.
unsigned extract(const unsigned char* bytes, int start, int length);
