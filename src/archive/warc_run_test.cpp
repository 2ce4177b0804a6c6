#include "archive/warc_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(WarcArguments, PasswordsNeverReachTheRecord) {
  struct row {
    std::vector<std::string> args;
    std::string want;
  };
  const row rows[] = {
      {{"-r", "-l", "2", "http://h/"}, "-r -l 2 http://h/"},
      {{"--http-passwd=s3cret", "http://h/"}, "--http-passwd=*password* http://h/"},
      {{"--proxy-passwd", "s3cret", "-q"}, "--proxy-passwd *password* -q"},
      {{"--http-pass=s3cret"}, "--http-pass=*password*"},
      {{"-e", "http_passwd=s3cret"}, "-e http_passwd=*password*"},
      {{"-epasswd = s3cret"}, "-epasswd =*password*"},
      {{"ftp://u:s3cret@h/f"}, "ftp://u:*password*@h/f"},
      {{"http://u:p@ss@h/a@b"}, "http://u:*password*@h/a@b"},
      {{"http://u@h/:x@"}, "http://u@h/:x@"},
      {{"--passive-ftp", "ftp://h/"}, "--passive-ftp ftp://h/"},
  };
  for (const row& r : rows) EXPECT_EQ(warc_arguments(r.args), r.want) << r.args[0];
}

TEST(WarcResponseFacts, StatusAndMediaTypeForTheIndex) {
  struct row {
    std::string head, status, mime;
  };
  const row rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/HTML; charset=utf-8\r\n\r\n<p>", "200", "text/html"},
      {"HTTP/1.0 404 Not Found\nServer: x\ncontent-type:text/plain\n\nbody", "404", "text/plain"},
      {"HTTP/2 301 \r\nLocation: /a\r\n\r\nContent-Type: text/x\r\n", "301", ""},
      {"garbage\r\n\r\n", "", ""},
      {"HTTP/1.1 2", "", ""},
  };
  for (const row& r : rows) {
    std::string status, mime;
    warc_response_facts(r.head, &status, &mime);
    EXPECT_EQ(status, r.status) << r.head;
    EXPECT_EQ(mime, r.mime) << r.head;
  }
}

TEST(WarcMaskedRequest, CredentialsNeverReachTheRecord) {
  struct row {
    std::string request, want;
  };
  const row rows[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpwYXNz\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic *password*\r\n\r\n"},
      {"GET http://h/ HTTP/1.0\r\nproxy-authorization:  Basic eDp5\r\nAccept: */*\r\n\r\n",
       "GET http://h/ HTTP/1.0\r\nproxy-authorization:  Basic *password*\r\nAccept: */*\r\n\r\n"},
      {"GET / HTTP/1.1\r\nAuthorization: Digest username=\"u\", response=\"abc\"\r\n\r\n",
       "GET / HTTP/1.1\r\nAuthorization: Digest *password*\r\n\r\n"},
      {"GET / HTTP/1.1\r\nAuthorization:\r\n\r\n", "GET / HTTP/1.1\r\nAuthorization: *password*\r\n\r\n"},
      // Only the header's name counts: a path or another header that mentions it stays.
      {"GET /Authorization:x HTTP/1.1\r\nX-Authorization-Hint: a\r\n\r\n",
       "GET /Authorization:x HTTP/1.1\r\nX-Authorization-Hint: a\r\n\r\n"},
  };
  for (const row& r : rows) EXPECT_EQ(warc_masked_request(r.request), r.want) << r.request;
}
