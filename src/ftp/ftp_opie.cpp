#include "ftp/ftp_opie.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace {

static const char* const words[] = {
#include "otp_words.inc"
};
static_assert(sizeof(words) / sizeof(words[0]) == 2048, "the dictionary holds 2048 words");

using key64 = std::array<unsigned char, 8>;

// MD5 of `data`, folded to 64 bits (byte i XOR byte i + 8).
key64 md5_fold(const void* data, size_t len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(data, len, digest, &digest_len, EVP_md5(), nullptr);
  key64 key;
  for (int i = 0; i < 8; ++i) key[i] = digest[i] ^ digest[i + 8];
  return key;
}

}  // namespace

unsigned extract(const unsigned char* bytes, int start, int length) {
  const unsigned char* p = bytes + start / 8;
  unsigned x = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | unsigned{p[2]};
  x >>= 24 - (length + start % 8);
  return x & ((1u << length) - 1);
}

std::string btoe(const unsigned char key[8]) {
  // Nine bytes for the key and the checksum, plus one so that every three-byte read stays in.
  unsigned char work[10] = {};
  std::memcpy(work, key, 8);
  unsigned sum = 0;
  for (int i = 0; i < 64; i += 2) sum += extract(work, i, 2);
  work[8] = static_cast<unsigned char>((sum & 3) << 6);

  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (i) out += ' ';
    out += words[extract(work, i * 11, 11)];
  }
  return out;
}

std::string calculate_skey_response(int sequence, std::string_view seed, std::string_view pass) {
  std::string text;
  text.reserve(seed.size() + pass.size());
  text.append(seed);
  text.append(pass);
  key64 key = md5_fold(text.data(), text.size());
  // The concatenation holds the pass phrase: wipe it before it is released.
  std::fill(text.begin(), text.end(), '\0');
  for (int i = 0; i < sequence; ++i) key = md5_fold(key.data(), key.size());
  return btoe(key.data());
}
