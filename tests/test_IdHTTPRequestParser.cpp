#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IdHTTPRequestParser.h"

namespace {

// Offers the pieces one after another, each until the parser takes no more of it; answers
// how many bytes were taken in all.
size_t Drive(TIdHTTPRequestParser& parser, const std::vector<std::string_view>& pieces) {
  size_t taken = 0;
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      size_t n = parser.Put(piece);
      taken += n;
      piece.remove_prefix(n);
      if (n == 0 || parser.State() == hpsError) return taken;
    }
  }
  return taken;
}

std::string BodyOf(TIdHTTPRequestParser& parser) {
  parser.Body().SetPosition(0);
  TBytes all = parser.Body().ReadRemaining();
  return std::string(all.begin(), all.end());
}

std::vector<std::string> Lines(const TStringList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

const std::string kPost =
    "POST /upload/a%20b?x=1 HTTP/1.1\r\n"
    "Host: example.com\r\n"
    "Content-Type:  text/plain \r\n"
    "Content-Length: 11\r\n"
    "\r\n"
    "hello world";
const std::string kChunked =
    "PUT /c HTTP/1.1\r\n"
    "Host: h\r\n"
    "Transfer-Encoding: chunked\r\n"
    "\r\n"
    "5;ext=1\r\nhello\r\n"
    "6\r\n world\r\n"
    "0\r\n"
    "\r\n";
const std::string kNext = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";

}  // namespace

TEST(TIdHTTPRequestParser, ReadsRequestLineHeadersAndBody) {
  TIdHTTPRequestParser parser;
  EXPECT_EQ(Drive(parser, {kPost}), kPost.size());
  ASSERT_TRUE(parser.Done());
  EXPECT_EQ(parser.Method(), "POST");
  EXPECT_EQ(parser.Target(), "/upload/a%20b?x=1");
  EXPECT_EQ(parser.VersionMajor(), 1);
  EXPECT_EQ(parser.VersionMinor(), 1);
  EXPECT_EQ(Lines(parser.RawHeaders()),
            (std::vector<std::string>{"Host: example.com", "Content-Type: text/plain",
                                      "Content-Length: 11"}));
  EXPECT_EQ(parser.ContentLength(), 11);
  EXPECT_TRUE(parser.HasBody());
  EXPECT_FALSE(parser.Chunked());
  EXPECT_TRUE(parser.KeepAlive());
  EXPECT_EQ(BodyOf(parser), "hello world");
}

TEST(TIdHTTPRequestParser, StopsAtTheEndOfTheHeaderSoTheBodyCanBeDirected) {
  TIdHTTPRequestParser parser;
  size_t headerSize = kPost.find("\r\n\r\n") + 4;
  EXPECT_EQ(parser.Put(kPost), headerSize);
  EXPECT_EQ(parser.State(), hpsBody);
  TStringStream target;
  parser.SetBodyStream(&target);
  EXPECT_EQ(parser.Put(std::string_view(kPost).substr(headerSize)), 11u);
  EXPECT_TRUE(parser.Done());
  EXPECT_EQ(target.DataString(), "hello world");
}

// Split at every byte offset, and fed one byte at a time, the parser sees the same request and
// takes exactly its bytes, leaving the next request alone.
TEST(TIdHTTPRequestParser, AnySplitGivesTheSameRequest) {
  for (const std::string& request : {kPost, kChunked}) {
    const std::string input = request + kNext;
    for (size_t split = 0; split <= input.size(); ++split) {
      TIdHTTPRequestParser parser;
      std::string_view all = input;
      size_t taken = Drive(parser, {all.substr(0, split), all.substr(split)});
      ASSERT_TRUE(parser.Done()) << "split " << split;
      EXPECT_EQ(taken, request.size()) << "split " << split;
      EXPECT_EQ(BodyOf(parser), "hello world");
    }
    TIdHTTPRequestParser parser;
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < input.size(); ++i) bytes.push_back(std::string_view(input).substr(i, 1));
    EXPECT_EQ(Drive(parser, bytes), request.size());
    EXPECT_TRUE(parser.Done());
    EXPECT_EQ(BodyOf(parser), "hello world");
  }
}

TEST(TIdHTTPRequestParser, ResetParsesTheNextRequest) {
  const std::string input = kChunked + kNext;
  TIdHTTPRequestParser parser;
  size_t taken = Drive(parser, {input});
  ASSERT_TRUE(parser.Chunked());
  parser.Reset();
  EXPECT_EQ(Drive(parser, {std::string_view(input).substr(taken)}), kNext.size());
  EXPECT_TRUE(parser.Done());
  EXPECT_EQ(parser.Target(), "/next");
  EXPECT_FALSE(parser.HasBody());
  EXPECT_EQ(parser.ContentLength(), -1);
}

TEST(TIdHTTPRequestParser, KeepAliveFollowsTheVersionRules) {
  struct Case {
    const char* request;
    bool keepAlive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    TIdHTTPRequestParser parser;
    Drive(parser, {c.request});
    ASSERT_TRUE(parser.Done()) << c.request;
    EXPECT_EQ(parser.KeepAlive(), c.keepAlive) << c.request;
  }
}

TEST(TIdHTTPRequestParser, RefusesMalformedAndOversizedRequests) {
  struct Case {
    std::string request;
    size_t maxHeader;
    uint64_t maxBody;
    int code;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 65536, 0, 431},
      {"GET /" + std::string(200, 'p') + " HTTP/1.1\r\n", 100, 0, 431},
      {"POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij", 65536, 10, 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n0123456789a\r\n0\r\n\r\n", 65536,
       10, 413},
      {"GET / HTTP/1.1\r\nX-Endless: " + std::string(70000, 'a'), 65536, 0, 431},
      {"GET / HTTP/1.1\r\n" + std::string(100, ' '), 65536, 0, 400},
      {"GARBAGE\r\n\r\n", 65536, 0, 400},
      {"GET / HTTP/x.1\r\n\r\n", 65536, 0, 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 65536, 0, 400},
      {"GET / HTTP/1.1\r\nName : v\r\n\r\n", 65536, 0, 400},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 65536, 0, 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 65536, 0, 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 65536, 0, 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(70000, 'e'), 65536,
       0, 400},
  };
  for (const auto& c : cases) {
    TIdHTTPRequestParser parser(c.maxHeader, c.maxBody);
    Drive(parser, {c.request});
    EXPECT_EQ(parser.State(), hpsError) << c.request.substr(0, 60);
    EXPECT_EQ(parser.ErrorCode(), c.code) << c.request.substr(0, 60);
    EXPECT_EQ(parser.Put("more"), 0u);  // a refused request takes nothing more
  }
}

TEST(TIdHTTPRequestParser, HeaderLinesReadElsewhereParseTheSame) {
  TStringList lines;
  lines.Add("POST /p HTTP/1.1");
  lines.Add("Host: h");
  lines.Add("Content-Length: 3");
  TIdHTTPRequestParser parser;
  parser.PutHeaderLines(lines);
  EXPECT_EQ(parser.State(), hpsBody);
  EXPECT_EQ(parser.Put("abcXYZ"), 3u);
  EXPECT_TRUE(parser.Done());
  EXPECT_EQ(BodyOf(parser), "abc");
}

TEST(TIdHTTPRequestParser, AFailingBodyStreamRefusesTheRequest) {
  class TFullDisk : public TMemoryStream {
   public:
    int64_t Write(const void*, int64_t) override { return 0; }
  } full;
  TIdHTTPRequestParser parser;
  parser.Put(kPost);
  parser.SetBodyStream(&full);
  Drive(parser, {std::string_view(kPost).substr(kPost.find("hello"))});
  EXPECT_EQ(parser.State(), hpsError);
  EXPECT_EQ(parser.ErrorCode(), 500);
  EXPECT_EQ(parser.ErrorText(), "Stream write error");
}
