// The pieces of one WARC/1.1 record: record ids, WARC dates, SHA-1 digests in base32, the
// streaming digests of a record's block and payload, and the header block of fixed field order.
// Used by warc_writer (which builds whole records) and, later, by the HTTP and FTP clients.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// "<urn:uuid:xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx>": a random (version 4) UUID from OpenSSL's
// generator. Empty when the generator fails.
std::string warc_record_id();
// The id text of 16 given bytes, with the version and variant bits set as version 4 wants.
std::string warc_record_id_of(const unsigned char (&bytes)[16]);

// "YYYY-MM-DDThh:mm:ssZ" in UTC.
std::string warc_date(time_t t);

// RFC 4648 base32 (upper-case alphabet, '=' padding).
std::string base32_encode(std::string_view bytes);

// A SHA-1 digest fed in pieces; finish() gives "sha1:" + base32 of the 20 bytes. Not
// thread-safe: one record's bytes come from one thread.
class sha1_stream {
 public:
  sha1_stream();
  void update(const void* data, size_t size);
  // The digest of everything fed; the stream is then spent.
  std::string finish();

 private:
  struct ctx_free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, ctx_free> ctx_;
};

// What a record's block is, which decides its payload.
enum class warc_block_kind {
  http_message,  // request/response: the payload is what follows the HTTP head
  whole,         // resource: the payload is the whole block
  no_payload,    // warcinfo, metadata
};

// The block digest and the payload digest of one record, computed as the block's bytes are fed,
// so that a large body never sits in memory whole.
//
// The payload of an HTTP message is the bytes after the head exactly as they crossed the wire:
// a chunked body is digested with its chunk framing, and a compressed one compressed. This is
// what warcio does when it writes a record (it hashes the raw stream that follows the HTTP
// head, without undoing the transfer coding), so digests written here verify with its tools.
// The head ends at the first empty line (CRLF CRLF, or LF LF from servers that send bare line
// feeds); a message whose head never ends (cut short, binary junk) has no payload digest.
class warc_digests {
 public:
  explicit warc_digests(warc_block_kind kind) : kind_(kind) {}
  void update(const char* data, size_t size);
  // "sha1:..." of the whole block. Both digests are final once asked for: feed nothing after.
  std::string block_digest();
  // "sha1:..." of the payload; nullopt when the record has none.
  std::optional<std::string> payload_digest();

 private:
  warc_block_kind kind_;
  bool in_payload_ = false;
  uint32_t tail_ = 0;  // the last four bytes of the head seen so far, newest lowest
  sha1_stream block_;
  sha1_stream payload_;
  std::optional<std::string> block_result_;
  std::optional<std::string> payload_result_;
};

// Why a record holds less than the whole message (the WARC-Truncated values).
enum class warc_truncated { none, length, time, disconnect, unspecified };

// The named fields of a record's header, written in this order when present. Content-Length
// is given when the header is rendered. Values come from the network too (a target URI), so
// rendering replaces any CR or LF in them with a space: no value can add a field.
struct warc_head {
  std::string type;  // "warcinfo", "request", "response", "resource", "revisit"
  std::string record_id;
  std::string date;
  std::string target_uri;
  std::string concurrent_to;
  std::string refers_to;
  std::string refers_to_target_uri;  // revisit only
  std::string ip_address;
  std::string warcinfo_id;
  std::string filename;  // warcinfo only
  std::string profile;   // revisit only
  std::string content_type;
  warc_truncated truncated = warc_truncated::none;
  std::string block_digest;
  std::string payload_digest;
};

// "WARC/1.1" CRLF, the fields "Name: value" CRLF, "Content-Length: N" CRLF, then the empty line.
std::string render_warc_head(const warc_head& head, uint64_t content_length);

// "name: value" CRLF, any CR or LF in the value replaced by a space, so that a value from
// outside (a URI, a user agent) stays within its line and cannot add a field.
std::string warc_field_line(std::string_view name, std::string_view value);
