#include "archive/warc_record.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace {

std::string sha1_of(const std::string& s) {
  sha1_stream d;
  d.update(s.data(), s.size());
  return d.finish();
}

TEST(Base32, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base32_encode(in), out) << in;
}

TEST(Sha1Stream, KnownDigestsAndPiecesMatchTheWhole) {
  EXPECT_EQ(sha1_of(""), "sha1:3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ");
  EXPECT_EQ(sha1_of("abc"), "sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5");
  std::string big(100000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  sha1_stream pieces;
  for (size_t at = 0; at < big.size(); at += 999)
    pieces.update(big.data() + at, std::min<size_t>(999, big.size() - at));
  EXPECT_EQ(pieces.finish(), sha1_of(big));
}

TEST(WarcRecordId, IsARandomVersion4Urn) {
  const std::regex form("<urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}>");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = warc_record_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  const unsigned char ones[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(warc_record_id_of(ones), "<urn:uuid:ffffffff-ffff-4fff-bfff-ffffffffffff>");
}

TEST(WarcDate, IsUtcToTheSecond) {
  EXPECT_EQ(warc_date(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(warc_date(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(warc_date(951782400), "2000-02-29T00:00:00Z");
}

// The block and payload digests of an HTTP message must not depend on how its bytes were cut
// into pieces, least of all when a piece ends inside the empty line that ends the head.
TEST(WarcDigests, PayloadStartsAfterTheHeadWhereverThePiecesEnd) {
  struct message_case {
    const char* what;
    std::string head;
    std::string body;
  };
  const message_case cases[] = {
      {"CRLF head", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "hello world"},
      {"bare LF head", "HTTP/1.0 200 OK\nServer: x\n\n", "hello world"},
      // The chunk framing is part of the payload, as warcio digests it.
      {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"body holding an empty line", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "a\r\n\r\nb"},
      {"empty body", "HTTP/1.1 204 No Content\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    const std::string all = c.head + c.body;
    for (size_t cut = 0; cut <= all.size(); ++cut) {
      warc_digests d(warc_block_kind::http_message);
      d.update(all.data(), cut);
      d.update(all.data() + cut, all.size() - cut);
      EXPECT_EQ(d.block_digest(), sha1_of(all)) << c.what << " cut " << cut;
      EXPECT_EQ(d.payload_digest(), sha1_of(c.body)) << c.what << " cut " << cut;
    }
  }
}

TEST(WarcDigests, PayloadOfOtherBlocks) {
  warc_digests cut_short(warc_block_kind::http_message);
  cut_short.update("HTTP/1.1 200 OK\r\nContent-Le", 27);
  EXPECT_EQ(cut_short.payload_digest(), std::nullopt);
  EXPECT_EQ(cut_short.block_digest(), sha1_of("HTTP/1.1 200 OK\r\nContent-Le"));

  warc_digests resource(warc_block_kind::whole);
  resource.update("a\r\n\r\nb", 6);
  EXPECT_EQ(resource.payload_digest(), sha1_of("a\r\n\r\nb"));

  warc_digests info(warc_block_kind::no_payload);
  info.update("software: zubo\r\n", 16);
  EXPECT_EQ(info.payload_digest(), std::nullopt);
}

TEST(RenderWarcHead, FieldsInFixedOrderAndNoneSplitByAValue) {
  warc_head h;
  h.payload_digest = "sha1:P";
  h.block_digest = "sha1:B";
  h.truncated = warc_truncated::disconnect;
  h.content_type = "application/http; msgtype=response";
  h.ip_address = "127.0.0.1";
  h.concurrent_to = "<urn:uuid:2>";
  h.target_uri = "http://h/a\r\nWARC-Type: evil";
  h.date = "2023-11-14T22:13:20Z";
  h.record_id = "<urn:uuid:1>";
  h.type = "response";
  EXPECT_EQ(render_warc_head(h, 42),
            "WARC/1.1\r\n"
            "WARC-Type: response\r\n"
            "WARC-Record-ID: <urn:uuid:1>\r\n"
            "WARC-Date: 2023-11-14T22:13:20Z\r\n"
            "WARC-Target-URI: http://h/a  WARC-Type: evil\r\n"
            "WARC-Concurrent-To: <urn:uuid:2>\r\n"
            "WARC-IP-Address: 127.0.0.1\r\n"
            "Content-Type: application/http; msgtype=response\r\n"
            "WARC-Truncated: disconnect\r\n"
            "WARC-Block-Digest: sha1:B\r\n"
            "WARC-Payload-Digest: sha1:P\r\n"
            "Content-Length: 42\r\n"
            "\r\n");
}

}  // namespace
