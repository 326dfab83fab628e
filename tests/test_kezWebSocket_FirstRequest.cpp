// The first-request scan: when a connection's first bytes are complete, can still become an
// HTTP request, or cannot; fed whole and one byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kezWebSocket_FirstRequest.h"

namespace {

// Expected HeaderEnd for cases where no end of a head is known, whether the bytes are still
// incomplete or are not HTTP at all.
constexpr size_t npos = std::string_view::npos;

// One scan case: the bytes fed, the status they must end in, where the head ends, and whether the
// scan must have flagged the request as Hixie76.
struct Case {
  const char* Name;
  std::string Bytes;
  TkezFirstRequestStatus Status;
  // Offset just past the blank line that ends the head. For "Get", the request line (32 bytes)
  // plus "Host: x\r\n" (9) plus "\r\n" (2) gives 43, the whole input.
  size_t HeaderEnd;
  bool Hixie76;
};

// Head of a request carrying both key headers, one in lower case, ending at offset 143. The two
// Hixie76 cases below append 4 and then 8 bytes after it: with 4 the scan still waits, with 8 it
// is complete, and HeaderEnd stays 143 in both.
const std::string kHixie76Head =
    "GET /demo HTTP/1.1\r\nHost: example.com\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
    "sec-websocket-key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n\r\n";

// Only "EmptyLineEndsRawBytesToo" and the two PRI cases have a HeaderEnd with a status other than
// the plain request ones. Raw bytes still end at their blank line (7 = "hello\n\n"), and the
// preface is Incomplete with HeaderEnd 18 until "SM\r\n\r\n" follows.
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

// Feeds the whole input to one Scan call and checks all three results.
TEST_P(FirstRequestScan, Whole) {
  const Case& c = GetParam();
  TkezFirstRequestScan scan;
  EXPECT_EQ(scan.Scan(c.Bytes), c.Status);
  EXPECT_EQ(scan.HeaderEnd(), c.HeaderEnd);
  EXPECT_EQ(scan.Hixie76(), c.Hixie76);
}

// Byte by byte, every prefix gets the answer a fresh scan of that prefix gives.
TEST_P(FirstRequestScan, OneByteAtATime) {
  // The same scan object is handed each growing prefix in full, not only the new byte. Its
  // carried-over state must then never change an answer from what a fresh scan of that prefix
  // gives.
  const Case& c = GetParam();
  TkezFirstRequestScan scan;
  for (size_t size = 1; size <= c.Bytes.size(); ++size) {
    const std::string_view prefix(c.Bytes.data(), size);
    TkezFirstRequestScan fresh;
    // Status and HeaderEnd are compared at every prefix, so a scan that reported Complete or
    // NotHTTP too early fails here with the byte count. Hixie76 is checked only once all bytes are
    // in.
    ASSERT_EQ(scan.Scan(prefix), fresh.Scan(prefix)) << "after " << size << " bytes";
    ASSERT_EQ(scan.HeaderEnd(), fresh.HeaderEnd()) << "after " << size << " bytes";
  }
  EXPECT_EQ(scan.LastStatus(), c.Status);
  EXPECT_EQ(scan.Hixie76(), c.Hixie76);
}

// The generator's name lambda turns each case's Name into its test name, so every Name must be
// unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Cases, FirstRequestScan, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.Name; });

TEST(FirstRequestScanReset, StartsOver) {
  TkezFirstRequestScan scan;
  ASSERT_EQ(scan.Scan(std::string("<policy-file-request/>\0", 23)), frsComplete);
  // Reset drops the Complete verdict for the policy request, so the next bytes are judged as a new
  // connection's first request and a cut-off GET is again only Incomplete.
  scan.Reset();
  EXPECT_EQ(scan.Scan("GET / HTTP/1.1\r\n"), frsIncomplete);
}

}  // namespace

// AnnouncedBody is called on the type with the head alone. A case marked bkNone expects no body to
// wait for: there is no length header, the method is GET or HEAD, or the headers disagree, repeat
// or are malformed.
TEST(FirstRequestScanBody, OnlyABodyWhoseEndTheHeadMakesKnownIsWaitedFor) {
  using TBody = TkezFirstRequestScan::TBody;
  const struct {
    const char* Head;
    TBody::TKind Kind;
    int64_t Length;
    // Expected ExpectsContinue, true only with HTTP/1.1, a Host header, "100-continue" in any
    // letter case and a body that is not empty.
    bool Continue;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n", TBody::bkLength, 12, false},
      {"PUT /x HTTP/1.1\r\ncontent-length:0\r\n\r\n", TBody::bkLength, 0, false},
      {"POST /x HTTP/1.1\r\nCONTENT-LENGTH: \t7 \r\n\r\n", TBody::bkLength, 7, false},
      {"POST /x HTTP/1.1\r\nHost: a\r\n\r\n", TBody::bkNone, 0, false},
      {"GET /x HTTP/1.1\r\nContent-Length: 12\r\n\r\n", TBody::bkNone, 0, false},
      {"head /x HTTP/1.1\r\nContent-Length: 12\r\n\r\n", TBody::bkNone, 0, false},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\nExpect: 100-Continue\r\n\r\n",
       TBody::bkLength, 12, true},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
       TBody::bkChunked, 0, true},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n", TBody::bkChunked, 0, false},
      // Who waits for the interim answer: an HTTP/1.1 client with a Host and a body to send.
      {"POST /x HTTP/1.1\r\nContent-Length: 12\r\nExpect: 100-continue\r\n\r\n", TBody::bkLength,
       12, false},
      {"POST /x HTTP/1.0\r\nHost: a\r\nContent-Length: 12\r\nExpect: 100-continue\r\n\r\n",
       TBody::bkLength, 12, false},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n",
       TBody::bkLength, 0, false},
      // Left to the request's reader, which refuses or answers them.
      {"POST /x HTTP/1.1\r\nContent-Length: 12\r\nExpect: something\r\n\r\n", TBody::bkNone, 0,
       false},
      {"POST /x HTTP/1.1\r\nExpect: 100-continue\r\nExpect: 100-continue\r\n\r\n", TBody::bkNone, 0,
       false},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 12\r\n\r\n",
       TBody::bkNone, 0, false},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", TBody::bkNone, 0, false},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       TBody::bkNone, 0, false},
      {"POST /x HTTP/1.1\r\nContent-Length: 12\r\nContent-Length: 12\r\n\r\n", TBody::bkNone, 0,
       false},
      {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", TBody::bkNone, 0, false},
      {"POST /x HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", TBody::bkNone, 0, false},
      {"POST /x HTTP/1.1\r\nContent-Length: 9999999999999999\r\n\r\n", TBody::bkNone, 0, false},
      {"POST /x HTTP/1.1\r\nContent-Length:\r\n\r\n", TBody::bkNone, 0, false},
      {"POST /x HTTP/1.1\r\nX-Content-Length: 5\r\n\r\n", TBody::bkNone, 0, false},
  };
  for (const auto& c : cases) {
    const TBody body = TkezFirstRequestScan::AnnouncedBody(c.Head);
    EXPECT_EQ(body.Kind, c.Kind) << c.Head;
    EXPECT_EQ(body.Length, c.Length) << c.Head;
    EXPECT_EQ(body.ExpectsContinue, c.Continue) << c.Head;
  }
}

// Bodies arriving a byte at a time: complete exactly when their last byte is in, or at the first
// byte that cannot belong to a chunked body.
TEST(FirstRequestScanBody, ChunkedBodiesAreFollowedToTheirEnd) {
  const std::string head = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* Name;
    std::string Body;
    // The count of body bytes appended when BodyComplete first turns true. For "no size digits"
    // this is 1: the ';' can never start a chunk size.
    size_t CompleteAt;  // body bytes in when complete
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", 15},
      {"several, hex sizes, extensions", "A;x=y\r\n0123456789\r\n1 ; z\r\n!\r\n00\r\n\r\n", 35},
      {"trailers", "1\r\na\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", 27},
      {"data holding CR LF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", 14},
      {"no size digits", ";x\r\n", 1},
      {"data longer than its size", "1\r\nab\r\n", 5},
      {"too many size digits", "0000000000000001\r\n", 16},
      {"bare LF after the size", "1\nab", 2},
  };
  for (const auto& c : cases) {
    TkezFirstRequestScan scan;
    std::string bytes = head;
    // The head must scan Complete on its own before body bytes are offered. BodyComplete is then
    // asked about the whole buffer, head included.
    ASSERT_EQ(scan.Scan(bytes), frsComplete) << c.Name;
    size_t completeAt = 0;
    // BodyComplete is checked before each byte is appended, so completeAt stops at the first
    // length that completes. If the body never completes, every byte is appended and the
    // EXPECT_TRUE after the loop fails.
    for (const char byte : c.Body) {
      if (scan.BodyComplete(bytes)) break;
      bytes += byte;
      ++completeAt;
    }
    EXPECT_TRUE(scan.BodyComplete(bytes)) << c.Name;
    EXPECT_EQ(completeAt, c.CompleteAt) << c.Name;
  }
}

// ContinueDue reports true at most once per scan, and only while none of the announced body has
// arrived.
TEST(FirstRequestScanBody, ContinueIsDueOnceAndOnlyBeforeTheBody) {
  const std::string head =
      "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n";
  TkezFirstRequestScan waiting;
  ASSERT_EQ(waiting.Scan(head), frsComplete);
  EXPECT_TRUE(waiting.ContinueDue(head));
  EXPECT_FALSE(waiting.ContinueDue(head));
  TkezFirstRequestScan sentAlready;
  // One body byte is already past the head here, so the client has started sending and no interim
  // answer is due, even on the first call.
  ASSERT_EQ(sentAlready.Scan(head + "a"), frsComplete);
  EXPECT_FALSE(sentAlready.ContinueDue(head + "a"));
}
