// The first-request scan: when a connection's first bytes are complete, can still become an
// HTTP request, or cannot; fed whole and one byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kezWebSocket_FirstRequest.h"

namespace {

constexpr size_t npos = std::string_view::npos;

struct Case {
  const char* Name;
  std::string Bytes;
  TkezFirstRequestStatus Status;
  size_t HeaderEnd;
  bool Hixie76;
};

const std::string kHixie76Head =
    "GET /demo HTTP/1.1\r\nHost: example.com\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
    "sec-websocket-key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n\r\n";

const Case kCases[] = {
    {"Get", "GET /kezWebSockets.js HTTP/1.1\r\nHost: x\r\n\r\n", frsComplete, 43, false},
    {"LineFeedsOnly", "GET / HTTP/1.0\nHost: x\n\n", frsComplete, 24, false},
    {"BodyFollows", "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", frsComplete, 39, false},
    {"MethodOnly", "GET", frsIncomplete, npos, false},
    {"RequestLineCut", "GET /kezWebSockets.js HTT", frsIncomplete, npos, false},
    {"HeadersWithoutEnd", "GET /kezWebSockets.js HTTP/1.1\r\nHost: x", frsIncomplete, npos, false},
    {"UnknownMethodToken", "M-SEARCH * HTTP/1.1\r\n", frsIncomplete, npos, false},
    {"Hixie76WaitsForItsKey", kHixie76Head + "^n:d", frsIncomplete, 143, true},
    {"Hixie76WithItsKey", kHixie76Head + "^n:ds[4U", frsComplete, 143, true},
    {"KeyNameInAValueIsNoKey", "GET / HTTP/1.1\r\nX: sec-websocket-key1: 1\r\n\r\n", frsComplete,
     44, false},
    {"PrefaceWaitsForSM", "PRI * HTTP/2.0\r\n\r\nSM\r\n", frsIncomplete, 18, false},
    {"Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", frsComplete, 18, false},
    {"PolicyWithoutItsZero", "<policy-file-request/>", frsNotHTTP, npos, false},
    {"Policy", std::string("<policy-file-request/>\0", 23), frsComplete, npos, false},
    {"PolicyStaysCompleteAfterItsZero", std::string("<policy-file-request/>\0more", 27),
     frsComplete, npos, false},
    {"Json", "{\"message\":\"help\"}", frsNotHTTP, npos, false},
    {"WordsThenLineEnd", "hello world\n", frsNotHTTP, npos, false},
    {"TwoBlanksInRequestLine", "GET  / HTTP/1.1\r\n", frsNotHTTP, npos, false},
    {"BlankAfterVersion", "GET / HTTP/1.1 \r\n", frsNotHTTP, npos, false},
    {"NoVersion", "GET /\r\n", frsNotHTTP, npos, false},
    {"TLSRecordOnAPlainPort", std::string("\x16\x03\x01\x02\x00", 5), frsNotHTTP, npos, false},
    {"EmptyLineEndsRawBytesToo", "hello\n\nrest", frsComplete, 7, false},
};

class FirstRequestScan : public testing::TestWithParam<Case> {};

TEST_P(FirstRequestScan, Whole) {
  const Case& c = GetParam();
  TkezFirstRequestScan scan;
  EXPECT_EQ(scan.Scan(c.Bytes), c.Status);
  EXPECT_EQ(scan.HeaderEnd(), c.HeaderEnd);
  EXPECT_EQ(scan.Hixie76(), c.Hixie76);
}

// Byte by byte, every prefix gets the answer a fresh scan of that prefix gives.
TEST_P(FirstRequestScan, OneByteAtATime) {
  const Case& c = GetParam();
  TkezFirstRequestScan scan;
  for (size_t size = 1; size <= c.Bytes.size(); ++size) {
    const std::string_view prefix(c.Bytes.data(), size);
    TkezFirstRequestScan fresh;
    ASSERT_EQ(scan.Scan(prefix), fresh.Scan(prefix)) << "after " << size << " bytes";
    ASSERT_EQ(scan.HeaderEnd(), fresh.HeaderEnd()) << "after " << size << " bytes";
  }
  EXPECT_EQ(scan.LastStatus(), c.Status);
  EXPECT_EQ(scan.Hixie76(), c.Hixie76);
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstRequestScan, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.Name; });

TEST(FirstRequestScanReset, StartsOver) {
  TkezFirstRequestScan scan;
  ASSERT_EQ(scan.Scan(std::string("<policy-file-request/>\0", 23)), frsComplete);
  scan.Reset();
  EXPECT_EQ(scan.Scan("GET / HTTP/1.1\r\n"), frsIncomplete);
}

}  // namespace

TEST(FirstRequestScanBody, OnlyAValidLengthThatNoOneWaitsOnIsWaitedFor) {
  const struct {
    const char* Head;
    int64_t Body;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n", 12},
      {"PUT /x HTTP/1.1\r\ncontent-length:0\r\n\r\n", 0},
      {"POST /x HTTP/1.1\r\nCONTENT-LENGTH: \t7 \r\n\r\n", 7},
      {"POST /x HTTP/1.1\r\nHost: a\r\n\r\n", -1},
      {"GET /x HTTP/1.1\r\nContent-Length: 12\r\n\r\n", -1},
      {"head /x HTTP/1.1\r\nContent-Length: 12\r\n\r\n", -1},
      {"POST /x HTTP/1.1\r\nContent-Length: 12\r\nExpect: 100-continue\r\n\r\n", -1},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 12\r\n\r\n", -1},
      {"POST /x HTTP/1.1\r\nContent-Length: 12\r\nContent-Length: 12\r\n\r\n", -1},
      {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", -1},
      {"POST /x HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", -1},
      {"POST /x HTTP/1.1\r\nContent-Length: 9999999999999999\r\n\r\n", -1},
      {"POST /x HTTP/1.1\r\nContent-Length:\r\n\r\n", -1},
      {"POST /x HTTP/1.1\r\nX-Content-Length: 5\r\n\r\n", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TkezFirstRequestScan::AnnouncedBody(c.Head), c.Body) << c.Head;
}
