/*
 * Builds the pieces of a WARC record: its id, its date, its SHA-1 digests in base32 and the text
 * of its head. A block's bytes pass through warc_digests in pieces as they come, which feeds one
 * hash for the block and another for the payload within it. The digests are taken after the last
 * piece and go, as strings, into the head that render_warc_head writes. An empty string stands for
 * a value that could not be made, and the head leaves such a field out.
 */
#include "archive/warc_record.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

std::string warc_record_id_of(const unsigned char (&bytes)[16]) {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = bytes[i];
  // The top bits are overwritten and the rest stay random: 0xff becomes 0x4f here, and 0xbf in
  // byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  static const char hex[] = "0123456789abcdef";
  std::string id = "<urn:uuid:";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += hex[b[i] >> 4];
    id += hex[b[i] & 0x0f];
  }
  id += '>';
  return id;
}

std::string warc_record_id() {
  // Random bytes are drawn for 64 ids at a time: each draw costs the generator's checks (a
  // system call among them), more than making the id.
  thread_local unsigned char batch[64 * 16];
  // Starting at the full size makes a thread's first call draw a batch. After a failed draw it
  // stays there, so the next call tries again instead of using stale bytes.
  thread_local size_t used = sizeof batch;
  if (used == sizeof batch) {
    if (RAND_bytes(batch, sizeof batch) != 1) return {};
    used = 0;
  }
  unsigned char bytes[16];
  std::memcpy(bytes, batch + used, sizeof bytes);
  used += sizeof bytes;
  return warc_record_id_of(bytes);
}

std::string warc_date(time_t t) {
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string base32_encode(std::string_view bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t bits = 0;
  int nbits = 0;
  for (unsigned char c : bytes) {
    // Old bits fall off the top harmlessly: at most 4 are pending when a byte arrives, so 12
    // matter.
    bits = (bits << 8) | c;
    nbits += 8;
    while (nbits >= 5) {
      out += alphabet[(bits >> (nbits - 5)) & 31];
      nbits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right: the single byte 0xff gives "7", then 111
  // becomes 11100, "4", and the result is "74======".
  if (nbits > 0) out += alphabet[(bits << (5 - nbits)) & 31];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

sha1_stream::sha1_stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr);
}

void sha1_stream::update(const void* data, size_t size) {
  if (ctx_ && size > 0) EVP_DigestUpdate(ctx_.get(), data, size);
}

std::string sha1_stream::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return {};
  return "sha1:" + base32_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

void warc_digests::update(const char* data, size_t size) {
  block_.update(data, size);
  if (kind_ == warc_block_kind::whole) {
    payload_.update(data, size);
    return;
  }
  if (kind_ != warc_block_kind::http_message || in_payload_) {
    if (in_payload_) payload_.update(data, size);
    return;
  }
  // Still in the head: look for its end one byte at a time (heads are small; bodies are not).
  for (size_t i = 0; i < size; ++i) {
    // tail_ outlives the call, so an empty line split between two pieces is still found.
    tail_ = (tail_ << 8) | static_cast<unsigned char>(data[i]);
    if (tail_ == 0x0d0a0d0a || (tail_ & 0xffff) == 0x0a0a) {
      in_payload_ = true;
      // The rest of this piece is already payload; it may be empty, which sha1_stream::update
      // ignores.
      payload_.update(data + i + 1, size - i - 1);
      return;
    }
  }
}

std::string warc_digests::block_digest() {
  // The result is kept because finishing ends the hash: a second finish could not give the digest
  // again.
  if (!block_result_) block_result_ = block_.finish();
  return *block_result_;
}

std::optional<std::string> warc_digests::payload_digest() {
  if (kind_ == warc_block_kind::no_payload) return std::nullopt;
  // A message whose head never ended has no payload, whereas an ended head with no body gives the
  // digest of zero bytes.
  if (kind_ == warc_block_kind::http_message && !in_payload_) return std::nullopt;
  if (!payload_result_) payload_result_ = payload_.finish();
  return payload_result_;
}

namespace {

void add_field(std::string& out, const char* name, const std::string& value) {
  if (!value.empty()) out += warc_field_line(name, value);
}

const char* truncated_name(warc_truncated t) {
  switch (t) {
    case warc_truncated::length:
      return "length";
    case warc_truncated::time:
      return "time";
    case warc_truncated::disconnect:
      return "disconnect";
    case warc_truncated::unspecified:
      return "unspecified";
    case warc_truncated::none:
      break;
  }
  return "";
}

}  // namespace

std::string warc_field_line(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ": ";
  // A line break inside a value would end the field early, so CR and LF each become a space.
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\r\n";
  return out;
}

std::string render_warc_head(const warc_head& h, uint64_t content_length) {
  std::string out = "WARC/1.1\r\n";
  add_field(out, "WARC-Type", h.type);
  add_field(out, "WARC-Record-ID", h.record_id);
  add_field(out, "WARC-Date", h.date);
  add_field(out, "WARC-Target-URI", h.target_uri);
  add_field(out, "WARC-Concurrent-To", h.concurrent_to);
  add_field(out, "WARC-Refers-To", h.refers_to);
  add_field(out, "WARC-Refers-To-Target-URI", h.refers_to_target_uri);
  add_field(out, "WARC-IP-Address", h.ip_address);
  add_field(out, "WARC-Warcinfo-ID", h.warcinfo_id);
  add_field(out, "WARC-Filename", h.filename);
  add_field(out, "WARC-Profile", h.profile);
  add_field(out, "Content-Type", h.content_type);
  add_field(out, "WARC-Truncated", truncated_name(h.truncated));
  add_field(out, "WARC-Block-Digest", h.block_digest);
  add_field(out, "WARC-Payload-Digest", h.payload_digest);
  // Written even when zero; the empty line after it ends the head.
  out += "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
  return out;
}
