/*
 * Exercises the HTTP/2 helpers that need no server: turning HTTP/1 request bytes into a header
 * list, rendering a response head, and passing a negotiation between transfers. The request and
 * response cases are plain calls on literals. The registry case works on state that outlives a
 * single call, so each negotiation it is given is settled, and h2_close_connections clears what
 * was remembered.
 */
#include "net/h2_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using headers = std::vector<h2_header>;

TEST(H2Request, PseudoHeadersFirstAndHopByHopLinesDropped) {
  const std::string request =
      "GET /d/f%20x.html?q=1 HTTP/1.0\r\n"
      "User-Agent: Zubo/1.0\r\n"
      "Host: example.org:8443\r\n"
      "Accept: */*\r\n"
      "Connection: Keep-Alive\r\n"
      "Keep-Alive: 300\r\n"
      "Proxy-Connection: close\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Upgrade: h2c\r\n"
      "Range: bytes=100-\r\n"
      "X-Mixed-Case:  spaced value \r\n"
      "\r\n";
  // The whole list is compared, so order counts too: Host, the second header line, moves up into
  // :authority with its port, the path keeps its %20 undecoded, and the blanks on both sides of
  // "spaced value" are gone.
  EXPECT_EQ(h2_request_headers(request), (headers{{":method", "GET"},
                                                  {":scheme", "https"},
                                                  {":authority", "example.org:8443"},
                                                  {":path", "/d/f%20x.html?q=1"},
                                                  {"user-agent", "Zubo/1.0"},
                                                  {"accept", "*/*"},
                                                  {"range", "bytes=100-"},
                                                  {"x-mixed-case", "spaced value"}}));
}

TEST(H2Request, HeadMethodAndBytesThatAreNoRequest) {
  headers head = h2_request_headers("HEAD / HTTP/1.0\r\nHost: [::1]:443\r\n\r\n");
  // Host is used up by :authority, so only the four pseudo-headers remain; the assertion stops the
  // test before the indexes below could run past a shorter list.
  ASSERT_EQ(head.size(), 4U);
  EXPECT_EQ(head[0], h2_header(":method", "HEAD"));
  EXPECT_EQ(head[2], h2_header(":authority", "[::1]:443"));
  EXPECT_EQ(head[3], h2_header(":path", "/"));
  // Nothing after the empty line counts, and lines without a name are no headers.
  head = h2_request_headers("GET / HTTP/1.0\r\n: nameless\r\nA: 1\r\n\r\nB: 2\r\n");
  EXPECT_EQ(head.back(), h2_header("a", "1"));
  EXPECT_TRUE(h2_request_headers("").empty());
  EXPECT_TRUE(h2_request_headers("GET\r\n\r\n").empty());
  // A complete request line is not enough: without its line end and the empty line the bytes count
  // as no request.
  EXPECT_TRUE(h2_request_headers("GET / HTTP/1.0").empty());
}

TEST(H2Response, RenderedInHttp1Form) {
  EXPECT_EQ(h2_render_head(200, {{"content-type", "text/html"}, {"content-length", "5"}}),
            "HTTP/2 200 OK\r\ncontent-type: text/html\r\ncontent-length: 5\r\n\r\n");
  EXPECT_EQ(h2_render_head(206, {}), "HTTP/2 206 Partial Content\r\n\r\n");
  // CR LF follows the code directly, with no blank for the missing phrase, while an empty value
  // keeps its ": ".
  EXPECT_EQ(h2_render_head(299, {{"a", ""}}), "HTTP/2 299\r\na: \r\n\r\n");  // no phrase known
}

TEST(H2Response, ReasonPhrases) {
  struct {
    int code;
    const char* phrase;
  } cases[] = {{200, "OK"},
               {204, "No Content"},
               {301, "Moved Permanently"},
               {302, "Found"},
               {304, "Not Modified"},
               {307, "Temporary Redirect"},
               {401, "Unauthorized"},
               {404, "Not Found"},
               {416, "Range Not Satisfiable"},
               {429, "Too Many Requests"},
               {503, "Service Unavailable"},
               {199, ""},
               {600, ""},
               {-1, ""}};
  for (const auto& c : cases) EXPECT_EQ(http_reason_phrase(c.code), c.phrase) << c.code;
}

// A second transfer's claim, run on a thread of its own.
std::future<h2_route> claim_aside(const connection_key& key) {
  // The key is copied into the task, so the task does not depend on the caller's reference. The
  // future from std::async blocks in its destructor until the task ends, so a claim left waiting
  // would hang the test.
  return std::async(std::launch::async, [key] {
    std::shared_ptr<h2_connection> conn;
    return h2_claim(key, conn);
  });
}

TEST(H2Registry, OneTransferNegotiatesWhileTheOthersToTheServerWait) {
  using namespace std::chrono_literals;
  const connection_key key{"example.org", 443, "", true};
  const connection_key other_server{"example.net", 443, "", true};
  std::shared_ptr<h2_connection> conn;
  ASSERT_EQ(h2_claim(key, conn), h2_route::negotiate);
  std::future<h2_route> second = claim_aside(key);
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);  // it waits for the outcome
  EXPECT_EQ(h2_claim(other_server, conn), h2_route::negotiate);    // another server does not
  h2_settle(other_server, nullptr, false);
  h2_settle(key, nullptr, true);  // the server chose HTTP/1.1
  EXPECT_EQ(second.get(), h2_route::http1);
  EXPECT_EQ(h2_claim(key, conn), h2_route::http1);  // remembered for the run
  EXPECT_EQ(conn, nullptr);
  h2_close_connections();  // the run's end forgets it
  EXPECT_EQ(h2_claim(key, conn), h2_route::negotiate);
  // A negotiation that failed before the server was asked hands it to the next transfer.
  std::future<h2_route> third = claim_aside(key);
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  h2_settle(key, nullptr, false);
  EXPECT_EQ(third.get(), h2_route::negotiate);
  // The third claim now holds the negotiation and its task has returned, so the outcome is
  // reported here on its behalf.
  h2_settle(key, nullptr, false);
  h2_close_connections();
}

}  // namespace
