// HTTP/2 streams and flow control on plain frames: the stream states as a table of frame
// sequences, content-length, the stream limit, the send scheduler against the windows, the
// receive windows and their WINDOW_UPDATEs, and pushes. The engine's tests take the same rules
// through a whole exchange with python3-h2.
#include <gtest/gtest.h>
#include <functional>

#include <string>
#include <vector>

#include "kezHTTP2_Classes.h"

namespace {

// Builds the parsed form of a frame header that the stream table receives. The payload starts
// empty, so FFrameLength alone is what the flow-control counts see unless a caller also sets
// FPayload.
TkezHTTP2FrameInfo MakeFrame(Th2FrameType aType, uint32_t aStream, uint8_t aFlags = 0,
                             uint32_t aLength = 0) {
  TkezHTTP2FrameInfo f;
  f.FFrameType = aType;
  f.FStreamIdentifier = aStream;
  f.FFlags = aFlags;
  f.FFrameLength = aLength;
  return f;
}

// Always sets END_HEADERS, so each HEADERS frame carries a complete header block. END_STREAM
// depends on aEndStream: true is a request without a body, and false leaves room for DATA or
// trailers.
TkezHTTP2FrameInfo Headers(uint32_t aStream, bool aEndStream) {
  return MakeFrame(h2ftHEADERS, aStream,
                   kezH2FlagEndHeaders | (aEndStream ? kezH2FlagEndStream : 0));
}

// DATA with aBody bytes of payload and aPadding more bytes of frame (pad length byte included).
struct DataFrame {
  TBytes FBody;
  TkezHTTP2FrameInfo FFrame;
  // The frame length counts the body plus the padding, but FPayload holds only the body bytes. For
  // example, DataFrame(1, 16000, false, 800) gives FFrameLength 16800 with 16000 payload bytes,
  // and the receive windows are charged 16800.
  DataFrame(uint32_t aStream, size_t aBody, bool aEndStream, uint32_t aPadding = 0)
      : FBody(aBody, 'b'),
        FFrame(MakeFrame(h2ftDATA, aStream, aEndStream ? kezH2FlagEndStream : 0,
                         static_cast<uint32_t>(aBody) + aPadding)) {
    FFrame.FPayload = FBody;
  }
};

// The frame length is 4, the fixed payload size of WINDOW_UPDATE. The increment travels in the
// parsed field, not in payload bytes.
TkezHTTP2FrameInfo WindowUpdate(uint32_t aStream, uint32_t aIncrement) {
  TkezHTTP2FrameInfo f = MakeFrame(h2ftWINDOW_UPDATE, aStream, 0, 4);
  f.FWindowSizeIncrement = aIncrement;
  return f;
}

// One frame of our output.
struct Sent {
  uint8_t FType;
  uint8_t FFlags;
  uint32_t FStream;
  uint32_t FLength;
  // Filled only for frames whose length is 4. Both WINDOW_UPDATE and RST_STREAM have that size;
  // any other 4-byte frame also gets a value here, and the tests never read it.
  uint32_t FValue;  // WINDOW_UPDATE increment, RST_STREAM code
};

// Walks the output frame by frame. Each header holds a 24-bit big-endian length, then the type,
// the flags and a 32-bit stream identifier. The walk then jumps over the header plus the payload
// to the next frame.
std::vector<Sent> Parse(const TBytes& aOut) {
  std::vector<Sent> frames;
  // Stops once fewer bytes than a full frame header remain, so a trailing fragment of a header is
  // never read as a frame.
  for (size_t at = 0; at + kezH2FrameHeaderSize <= aOut.size();) {
    const uint8_t* p = aOut.data() + at;
    Sent s{p[3], p[4], (uint32_t{p[5]} << 24 | uint32_t{p[6]} << 16 | p[7] << 8 | p[8]),
           (uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]), 0};
    if (s.FLength == 4) {
      const uint8_t* v = p + kezH2FrameHeaderSize;
      // Clears the top bit because a WINDOW_UPDATE increment is a 31-bit value behind a reserved
      // bit. The RST_STREAM codes used here are small enough to pass through unchanged.
      s.FValue = (uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | v[2] << 8 | v[3]) & 0x7FFFFFFF;
    }
    frames.push_back(s);
    at += kezH2FrameHeaderSize + s.FLength;
  }
  return frames;
}

// DATA frames sent as "stream:length" ("!" after the length for END_STREAM).
std::vector<std::string> DataFrames(const TBytes& aOut) {
  // Other frame types, such as HEADERS, WINDOW_UPDATE and RST_STREAM, are skipped, so comparisons
  // cover only body bytes and END_STREAM. For example, a last 1697-byte frame on stream 1 reads
  // "1:1697!".
  std::vector<std::string> text;
  for (const Sent& s : Parse(aOut)) {
    if (s.FType != h2ftDATA) continue;
    text.push_back(std::to_string(s.FStream) + ":" + std::to_string(s.FLength) +
                   ((s.FFlags & kezH2FlagEndStream) != 0 ? "!" : ""));
  }
  return text;
}

// Wraps aSize bytes of 'x' in a bytes source. The stream table reads from it only when Flush finds
// window room.
std::unique_ptr<TkezHTTP2_DataSource> Body(size_t aSize) {
  return std::make_unique<TkezHTTP2_BytesSource>(TBytes(aSize, 'x'));
}

// A server's table whose client has sent a whole request on each of aStreams.
struct Server {
  // FOut collects every frame the table writes: WINDOW_UPDATEs while receiving, and HEADERS, DATA
  // and RST_STREAM when sending. FError is meaningful only after an h2svError verdict.
  TkezHTTP2_StreamResponses FStreams;
  TBytes FOut;
  TkezHTTP2FrameError FError;

  Th2StreamVerdict Receive(const TkezHTTP2FrameInfo& aFrame,
                           const TkezHTTP2_HeaderList* aHeaders = nullptr) {
    return FStreams.ReceiveFrame(aFrame, aHeaders, FOut, FError);
  }
  // A HEADERS frame with END_STREAM must end the client's side at once. This leaves the stream
  // half closed (remote) until the response ends our side.
  void Request(uint32_t aStream) { ASSERT_EQ(Receive(Headers(aStream, true)), h2svEndOfStream); }
  // The body is queued with its end flag set, so the last DATA frame of the response carries
  // END_STREAM. Nothing is written until Flush.
  void Respond(uint32_t aStream, size_t aBody) {
    ASSERT_TRUE(FStreams.SendHeaders(aStream, false));
    ASSERT_TRUE(FStreams.QueueData(aStream, Body(aBody), true));
  }
  // Clears FOut first so the result holds only the DATA frames this call wrote, not bytes left by
  // earlier receives.
  std::vector<std::string> Flush() {
    FOut.clear();
    FStreams.Flush(FOut);
    return DataFrames(FOut);
  }
};

using Strings = std::vector<std::string>;

}  // namespace

// The reading roles count even identifiers from 2 and the writing roles count odd ones from 1, as
// the table of cases lists.
TEST(HTTP2Streams, IdentifierCounterParityByRole) {
  const std::pair<Th2FrameRole, std::vector<uint32_t>> cases[] = {
      {h2frServerRead, {2, 4, 6}},
      {h2frClientRead, {2, 4, 6}},
      {h2frServerWrite, {1, 3, 5}},
      {h2frClientWrite, {1, 3, 5}},
  };
  for (const auto& [role, expected] : cases) {
    TkezHTTP2_StreamIdentifierCounter counter(role);
    for (uint32_t id : expected) EXPECT_EQ(counter.GetNewIdentifier(), id) << role;
  }
  TkezHTTP2_StreamIdentifierCounter counter(h2frServerWrite);
  uint32_t last = 0;
  // Draws every odd identifier in turn. The last nonzero one must equal kezH2StreamIdMask, and 0
  // marks the counter as exhausted.
  for (uint32_t id = counter.GetNewIdentifier(); id != 0; id = counter.GetNewIdentifier()) {
    last = id;
  }
  EXPECT_EQ(last, kezH2StreamIdMask);
  EXPECT_EQ(counter.GetNewIdentifier(), 0u);  // stays used up
}

// Each case: frames received in order; all but the last are accepted or end a stream, the last
// gives the expected verdict (and error).
TEST(HTTP2Streams, StateTransitionsOfReceivedFrames) {
  // The defaults matter only for accepted cases. Error cases override the code, and also the
  // response when the error is for a stream rather than the connection.
  struct Case {
    const char* FName;
    std::vector<TkezHTTP2FrameInfo> FFrames;
    Th2StreamVerdict FVerdict;
    Th2ErrorCodes FCode = h2erNO_ERROR;
    Th2ErrorResponse FResponse = h2errGO_AWAY;
    const char* FMessage = "";
  };
  const DataFrame dataEnd(1, 3, true);
  // An RST_STREAM of the proper length whose error code is left unset. Only its arrival moves the
  // stream's state.
  const TkezHTTP2FrameInfo rst = MakeFrame(h2ftRST_STREAM, 1, 0, 4);
  const Case cases[] = {
      {"request without body", {Headers(1, true)}, h2svEndOfStream},
      {"request with body", {Headers(1, false), dataEnd.FFrame}, h2svEndOfStream},
      {"trailers end the request", {Headers(1, false), Headers(1, true)}, h2svEndOfStream},
      {"DATA after END_STREAM",
       {Headers(1, true), dataEnd.FFrame},
       h2svError,
       h2erSTREAM_CLOSED,
       h2errRST_STREAM,
       "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames."},
      {"second HEADERS without END_STREAM",
       {Headers(1, false), Headers(1, false)},
       h2svError,
       h2erPROTOCOL_ERROR,
       h2errRST_STREAM,
       "HEADER Frame cannot be received after receive EndHeaders = True."},
      {"window and priority while half closed",
       {Headers(1, true), WindowUpdate(1, 10), MakeFrame(h2ftPRIORITY, 1, 0, 5)},
       h2svAccepted},
      {"RST_STREAM closes", {Headers(1, false), rst}, h2svAccepted},
      {"WINDOW_UPDATE after RST_STREAM", {Headers(1, false), rst, WindowUpdate(1, 5)}, h2svIgnored},
      {"HEADERS after RST_STREAM",
       {Headers(1, false), rst, Headers(1, true)},
       h2svError,
       h2erSTREAM_CLOSED,
       h2errRST_STREAM,
       "Half Closed Remote Stream only accepts PRIORITY Frames."},
      {"HEADERS on an even stream",
       {Headers(2, true)},
       h2svError,
       h2erPROTOCOL_ERROR,
       h2errGO_AWAY,
       "Received Stream Identifier is Even."},
      {"DATA on an idle stream",
       {DataFrame(3, 1, false).FFrame},
       h2svError,
       h2erPROTOCOL_ERROR,
       h2errGO_AWAY,
       "Idle Stream only accepts HEADERS or PUSHPROMISE frames."},
      {"RST_STREAM on an idle stream",
       {MakeFrame(h2ftRST_STREAM, 5, 0, 4)},
       h2svError,
       h2erPROTOCOL_ERROR,
       h2errGO_AWAY,
       "Idle Stream only accepts HEADERS or PUSHPROMISE frames."},
      {"WINDOW_UPDATE on an idle stream",
       {WindowUpdate(9, 1)},
       h2svError,
       h2erPROTOCOL_ERROR,
       h2errGO_AWAY,
       "Idle Stream only accepts HEADERS or PUSHPROMISE frames."},
      {"PRIORITY on an idle stream", {MakeFrame(h2ftPRIORITY, 7, 0, 5)}, h2svAccepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.FName);
    Server server;
    // Every frame before the last sets up a state and must be accepted or end the stream.
    // Otherwise the case would be testing a different transition than it names.
    for (size_t i = 0; i + 1 < c.FFrames.size(); ++i) {
      const Th2StreamVerdict verdict = server.Receive(c.FFrames[i]);
      ASSERT_TRUE(verdict == h2svAccepted || verdict == h2svEndOfStream) << i;
    }
    // Prints the error message on failure, which names the state that rejected the frame.
    ASSERT_EQ(server.Receive(c.FFrames.back()), c.FVerdict) << server.FError.FMessage;
    if (c.FVerdict != h2svError) continue;
    EXPECT_EQ(server.FError.FErrorCode, c.FCode);
    EXPECT_EQ(server.FError.FErrorResponse, c.FResponse);
    EXPECT_EQ(server.FError.FMessage, c.FMessage);
    // Stream errors must name the stream to reset. Every such case in the table uses stream 1.
    if (c.FResponse == h2errRST_STREAM) {
      EXPECT_EQ(server.FError.FStreamIdentifier, 1u);
    }
  }
}

// A frame on a stream that has closed gets the answer its way of closing calls for: after both
// ends the connection ends, after the client's reset the stream answers, and an identifier the
// client skipped over was never opened (a HEADERS naming it is not the next stream).
TEST(HTTP2Streams, FramesAfterCloseAreAnsweredByHowTheStreamClosed) {
  struct Case {
    const char* FName;
    std::function<void(Server&)> FSetup;
    TkezHTTP2FrameInfo FLate;
    Th2ErrorCodes FCode;
    Th2ErrorResponse FResponse;
  };
  // The client's END_STREAM and then our HEADERS with END_STREAM close both directions. The stream
  // is then freed, so late frames on it can only be answered for the whole connection.
  const auto bothEnded = [](Server& s) {
    s.Request(1);
    ASSERT_TRUE(s.FStreams.SendHeaders(1, true));
  };
  // A reset by the client is remembered, so later frames on that stream are answered with
  // RST_STREAM instead of ending the connection.
  const auto clientReset = [](Server& s) {
    ASSERT_EQ(s.Receive(Headers(1, false)), h2svAccepted);
    ASSERT_EQ(s.Receive(MakeFrame(h2ftRST_STREAM, 1, 0, 4)), h2svAccepted);
  };
  // Opening 7 after 1 skips 3 and 5. HEADERS on 5 is then below the highest opened identifier,
  // which is a protocol error for the connection, while stream 1 still answers as reset.
  const auto skipped = [&](Server& s) {
    clientReset(s);
    s.Request(7);  // 3 and 5 never opened
  };
  const DataFrame data(1, 3, true);
  const Case cases[] = {
      {"HEADERS after both ends", bothEnded, Headers(1, true), h2erSTREAM_CLOSED, h2errGO_AWAY},
      {"DATA after both ends", bothEnded, data.FFrame, h2erSTREAM_CLOSED, h2errGO_AWAY},
      {"HEADERS after the client's reset", clientReset, Headers(1, true), h2erSTREAM_CLOSED,
       h2errRST_STREAM},
      {"DATA after the client's reset", clientReset, data.FFrame, h2erSTREAM_CLOSED,
       h2errRST_STREAM},
      {"HEADERS on a skipped identifier", skipped, Headers(5, true), h2erPROTOCOL_ERROR,
       h2errGO_AWAY},
      {"HEADERS on a reset stream below a skip", skipped, Headers(1, true), h2erSTREAM_CLOSED,
       h2errRST_STREAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.FName);
    Server server;
    c.FSetup(server);
    ASSERT_EQ(server.Receive(c.FLate), h2svError);
    EXPECT_EQ(server.FError.FErrorCode, c.FCode);
    EXPECT_EQ(server.FError.FErrorResponse, c.FResponse);
  }
  // WINDOW_UPDATE and RST_STREAM may cross our end of a stream: never an error.
  Server server;
  // After both ends close, a WINDOW_UPDATE or RST_STREAM from the peer can cross our END_STREAM in
  // flight, so both are ignored rather than treated as errors.
  bothEnded(server);
  EXPECT_EQ(server.Receive(WindowUpdate(1, 5)), h2svIgnored);
  EXPECT_EQ(server.Receive(MakeFrame(h2ftRST_STREAM, 1, 0, 4)), h2svIgnored);
}

TEST(HTTP2Streams, ContentLengthIsCheckedWhole) {
  struct Case {
    std::vector<std::string> FLengths;
    std::vector<size_t> FBody;  // DATA frames; the last ends the stream
    Th2StreamVerdict FVerdict;
    const char* FMessage;
  };
  const char* kNotEqual = "CONTENT-LENGTH is not equal the DATA frame payload length";
  const char* kInvalid = "CONTENT-LENGTH is not a valid length.";
  // Content-length is checked against the sum of all DATA payloads. For example, {2, 3} sums to 5
  // and ends cleanly, while {3, 3} reaches 6 on its second frame. Repeated equal headers are
  // accepted; differing or malformed values are invalid.
  const Case cases[] = {
      {{"5"}, {2, 3}, h2svEndOfStream, ""},
      {{}, {7}, h2svEndOfStream, ""},
      {{"5", "5"}, {5}, h2svEndOfStream, ""},
      {{"5"}, {4}, h2svError, kNotEqual},     // short: found at END_STREAM
      {{"5"}, {3, 3}, h2svError, kNotEqual},  // long: found at the frame that passes it
      {{"0"}, {1}, h2svError, kNotEqual},
      {{"5a"}, {5}, h2svError, kInvalid},
      {{"-1"}, {5}, h2svError, kInvalid},
      {{" 5"}, {5}, h2svError, kInvalid},
      {{""}, {5}, h2svError, kInvalid},
      {{"99999999999999999999"}, {5}, h2svError, kInvalid},
      {{"5", "6"}, {5}, h2svError, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.FLengths.empty() ? "none" : c.FLengths[0]);
    Server server;
    // Each content-length value is added as a separate header entry, which is how the duplicate
    // and conflicting cases are built.
    TkezHTTP2_HeaderList headers{{":method", "POST"}, {":path", "/"}};
    for (const std::string& length : c.FLengths) headers.emplace_back("content-length", length);
    Th2StreamVerdict verdict = server.Receive(Headers(1, false), &headers);
    // Feeding stops at the first verdict other than accepted, so an error is reported on the frame
    // that caused it. Only the last planned frame sets END_STREAM.
    for (size_t i = 0; i < c.FBody.size() && verdict == h2svAccepted; ++i) {
      verdict = server.Receive(DataFrame(1, c.FBody[i], i + 1 == c.FBody.size()).FFrame);
    }
    ASSERT_EQ(verdict, c.FVerdict);
    if (verdict != h2svError) continue;
    EXPECT_EQ(server.FError.FMessage, c.FMessage);
    // Every content-length fault is a stream-level PROTOCOL_ERROR, answered with RST_STREAM, not
    // GOAWAY.
    EXPECT_EQ(server.FError.FErrorCode, h2erPROTOCOL_ERROR);
    EXPECT_EQ(server.FError.FErrorResponse, h2errRST_STREAM);
  }
}

// With a local limit of 1, stream 1 is still open while it waits for our response. Stream 3 is
// therefore refused with REFUSED_STREAM, and stream 1's response then frees its slot.
TEST(HTTP2Streams, LimitCountsOnlyOpenStreamsAndClosedStreamsAreFreed) {
  Server server;
  TkezHTTP2Settings local;
  local.FMaxConcurrentStreams = 1;
  server.FStreams.SetLocalSettings(local);
  ASSERT_EQ(server.Receive(Headers(1, true)), h2svEndOfStream);  // half closed: still counts
  ASSERT_EQ(server.Receive(Headers(3, true)), h2svError);
  EXPECT_EQ(server.FError.FErrorCode, h2erREFUSED_STREAM);
  EXPECT_EQ(server.FError.FErrorResponse, h2errRST_STREAM);
  EXPECT_EQ(server.FError.FMessage, "CONCURRENT STREAM limit has been exceeded.");
  ASSERT_TRUE(server.FStreams.SendHeaders(1, true));  // the response closes stream 1
  EXPECT_EQ(server.FStreams.StreamCount(), 0u);

  // Thousands of requests leave nothing behind.
  ASSERT_EQ(server.Receive(WindowUpdate(0, 1 << 30)), h2svAccepted);
  // Runs 9998 request/response pairs on identifiers 5 to 19999. Their 99,980 body bytes would pass
  // the default 65,535 connection send window, which is why the window is widened by 2^30 first.
  for (uint32_t id = 5; id < 20000; id += 2) {
    ASSERT_EQ(server.Receive(Headers(id, false)), h2svAccepted) << id;
    ASSERT_EQ(server.Receive(DataFrame(id, 10, true).FFrame), h2svEndOfStream);
    server.Respond(id, 10);
    server.Flush();
  }
  // StreamCount counts the entries still kept and ConcurrentStreams counts the open ones. Both
  // must return to zero once every exchange closes.
  EXPECT_EQ(server.FStreams.StreamCount(), 0u);
  EXPECT_EQ(server.FStreams.ConcurrentStreams(), 0u);
}

TEST(HTTP2Streams, BodyWaitsForBothWindows) {
  Server server;
  server.Request(1);
  server.Respond(1, 100000);
  // The default frame size limit of 16384 and both default windows of 65535 allow 3 × 16384 +
  // 16383 = 65535 bytes, after which the connection window reads zero.
  EXPECT_EQ(server.Flush(), (Strings{"1:16384", "1:16384", "1:16384", "1:16383"}));
  EXPECT_EQ(server.FStreams.ConnectionSendWindow(), 0);
  // The connection's window alone does not widen the stream's.
  ASSERT_EQ(server.Receive(WindowUpdate(0, 65535)), h2svAccepted);
  // Stream 1's own window is still zero, so widening only the connection's window sends nothing.
  EXPECT_EQ(server.Flush(), Strings{});
  ASSERT_EQ(server.Receive(WindowUpdate(1, 65535)), h2svAccepted);
  // The remaining 100000 − 65535 = 34465 bytes split into 16384 + 16384 + 1697. The last frame
  // carries END_STREAM.
  EXPECT_EQ(server.Flush(), (Strings{"1:16384", "1:16384", "1:1697!"}));
  EXPECT_FALSE(server.FStreams.GetStream(1).has_value());  // closed both ways: freed
  EXPECT_FALSE(server.FStreams.HasPendingData());
}

TEST(HTTP2Streams, WindowUpdateBeforeTheResponseIsKept) {
  Server server;
  server.Request(1);
  ASSERT_EQ(server.Receive(WindowUpdate(1, 1000)), h2svAccepted);
  ASSERT_EQ(server.Receive(WindowUpdate(0, 1000)), h2svAccepted);
  // The two early increments raise both windows to 65535 + 1000 = 66535, exactly the body size.
  // The whole body therefore leaves in a single Flush.
  server.Respond(1, 66535);
  const Strings frames = server.Flush();
  ASSERT_EQ(frames.back(), "1:999!");  // 66535 = 4 * 16384 + 999
  EXPECT_EQ(frames.size(), 5u);
}

TEST(HTTP2Streams, InitialWindowSizeChangeMovesOpenStreams) {
  Server server;
  server.Request(1);
  server.Respond(1, 70000);
  // Stream 3 opens after stream 1 has used its whole window, so the settings change below applies
  // to one drained stream and one fresh stream.
  ASSERT_EQ(server.Flush().size(), 4u);  // 65535 sent, stream window 0
  server.Request(3);
  TkezHTTP2Settings peer;
  peer.FInitialWindowSize = 1000;
  ASSERT_TRUE(server.FStreams.ApplyPeerSettings(peer, server.FError));
  // The new initial window moves each open stream by the difference 1000 − 65535 = −64535. This
  // leaves stream 1 at −64535, since 0 − 64535 = −64535.
  EXPECT_EQ(server.FStreams.GetStream(1)->FSendWindow, 1000 - 65535);  // may go negative
  EXPECT_EQ(server.FStreams.GetStream(3)->FSendWindow, 1000);
  ASSERT_EQ(server.Receive(WindowUpdate(0, 100000)), h2svAccepted);
  ASSERT_EQ(server.Receive(WindowUpdate(1, 65535)), h2svAccepted);
  // The 65535 increment brings stream 1 from −64535 to 1000, and exactly that much is sent. The
  // 100000 connection increment keeps the connection window out of the way.
  EXPECT_EQ(server.Flush(), (Strings{"1:1000"}));
  peer.FInitialWindowSize = 5000;
  ASSERT_TRUE(server.FStreams.ApplyPeerSettings(peer, server.FError));
  // Going from 1000 to 5000 adds 4000 to stream 1's window. The remaining 70000 − 65535 − 1000 =
  // 3465 bytes fit, so the body ends.
  EXPECT_EQ(server.Flush(), (Strings{"1:3465!"}));
  // A stream window pushed past 2^31-1 is a connection error.
  ASSERT_EQ(server.Receive(WindowUpdate(3, kezH2MaxWindowSize - 5000)), h2svAccepted);
  peer.FInitialWindowSize = 5001;
  // Stream 3 stands at 5000 + (kezH2MaxWindowSize − 5000), the maximum. Raising the initial size
  // by one more would push it one past the maximum, so the whole settings update is refused.
  EXPECT_FALSE(server.FStreams.ApplyPeerSettings(peer, server.FError));
  EXPECT_EQ(server.FError.FErrorCode, h2erFLOW_CONTROL_ERROR);
  EXPECT_EQ(server.FError.FErrorResponse, h2errGO_AWAY);
}

TEST(HTTP2Streams, WindowOverflowIsAnError) {
  Server server;
  // 65535 + 2147418113 = 2^31, one past the largest legal window, so the connection is ended.
  ASSERT_EQ(server.Receive(WindowUpdate(0, 2147418113)), h2svError);
  EXPECT_EQ(server.FError.FErrorCode, h2erFLOW_CONTROL_ERROR);
  EXPECT_EQ(server.FError.FErrorResponse, h2errGO_AWAY);
  EXPECT_EQ(server.FError.FMessage, "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.");
  ASSERT_EQ(server.Receive(WindowUpdate(0, 2147418112)), h2svAccepted);  // exactly 2^31-1
  server.Request(1);
  // Stream 1 also starts at 65535, so the same increment overflows it. Here the error resets only
  // that stream.
  ASSERT_EQ(server.Receive(WindowUpdate(1, 2147418113)), h2svError);
  EXPECT_EQ(server.FError.FErrorResponse, h2errRST_STREAM);
  EXPECT_EQ(server.FError.FStreamIdentifier, 1u);
}

TEST(HTTP2Streams, StreamsTakeTurnsAndABlockedStreamHoldsNoOneBack) {
  Server server;
  TkezHTTP2Settings peer;
  peer.FMaxFrameSize = 32768;
  ASSERT_TRUE(server.FStreams.ApplyPeerSettings(peer, server.FError));
  ASSERT_EQ(server.Receive(WindowUpdate(0, 1000000)), h2svAccepted);
  server.Request(1);
  server.Request(3);
  server.Request(5);
  server.Respond(1, 40000);
  server.Respond(3, 40000);
  server.Respond(5, 100);
  // Streams take turns one frame at a time with 32768-byte frames. Stream 5's short body finishes
  // in the first pass, and streams 1 and 3 then send their last 40000 − 32768 = 7232 bytes.
  EXPECT_EQ(server.Flush(), (Strings{"1:32768", "3:32768", "5:100!", "1:7232!", "3:7232!"}));

  server.Request(7);
  server.Request(9);
  server.Respond(7, 70000);  // stops at its window
  // Stream 7 sends 32768 + 32767 = 65535 bytes and then waits on its own window.
  ASSERT_EQ(server.Flush().size(), 2u);
  server.Respond(9, 10);
  // Stream 7's unsent body must not block stream 9, whose 10 bytes still go out in the next Flush.
  EXPECT_EQ(server.Flush(), (Strings{"9:10!"}));
}

TEST(HTTP2Streams, NothingIsSentAfterThePeerResetsTheStream) {
  Server server;
  server.Request(1);
  server.Respond(1, 100000);
  server.Flush();
  ASSERT_EQ(server.Receive(MakeFrame(h2ftRST_STREAM, 1, 0, 4)), h2svAccepted);
  ASSERT_EQ(server.Receive(WindowUpdate(0, 100000)), h2svAccepted);
  // The queued remainder of the body is dropped on reset, so the widened connection window
  // releases nothing.
  EXPECT_EQ(server.Flush(), Strings{});
  EXPECT_FALSE(server.FStreams.SendHeaders(1, true));
  EXPECT_FALSE(server.FStreams.QueueData(1, Body(1), true));
}

TEST(HTTP2Streams, ReceiveWindowsAreEnforcedAndGivenBack) {
  Server server;
  ASSERT_EQ(server.Receive(Headers(1, false)), h2svAccepted);
  // 16000 + 16000 + padding crosses half of both windows: one update each, padding included.
  ASSERT_EQ(server.Receive(DataFrame(1, 16000, false).FFrame), h2svAccepted);
  // 16000 bytes is below half of either 65535 window, so no WINDOW_UPDATE is written yet.
  EXPECT_TRUE(server.FOut.empty());
  ASSERT_EQ(server.Receive(DataFrame(1, 16000, false, 800).FFrame), h2svAccepted);
  std::vector<Sent> sent = Parse(server.FOut);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].FStream, 0u);
  // Both updates give back everything consumed so far, 16000 + 16800 = 32800 bytes, padding
  // included. The connection window therefore returns to 65535.
  EXPECT_EQ(sent[0].FValue, 32800u);
  EXPECT_EQ(sent[1].FStream, 1u);
  EXPECT_EQ(sent[1].FValue, 32800u);
  EXPECT_EQ(server.FStreams.ConnectionReceiveWindow(), 65535);

  // Past the stream's window: that stream is reset; past the connection's: the connection ends.
  server.FStreams.SetConnectionReceiveWindow(1 << 20, server.FOut);
  ASSERT_EQ(server.Receive(Headers(3, false)), h2svAccepted);
  ASSERT_EQ(server.Receive(DataFrame(3, 30000, false).FFrame), h2svAccepted);
  // 30000 + 35536 = 65536 is one byte past the stream window, which is a stream error.
  ASSERT_EQ(server.Receive(DataFrame(3, 35536, false).FFrame), h2svError);
  EXPECT_EQ(server.FError.FErrorCode, h2erFLOW_CONTROL_ERROR);
  EXPECT_EQ(server.FError.FErrorResponse, h2errRST_STREAM);

  Server small;
  ASSERT_EQ(small.Receive(Headers(1, false)), h2svAccepted);
  TkezHTTP2Settings local;
  local.FInitialWindowSize = 1 << 20;
  small.FStreams.SetLocalSettings(local);
  // The larger local initial window leaves the connection's receive window at 65535. A 65536-byte
  // frame passes it, which is a connection error.
  ASSERT_EQ(small.Receive(DataFrame(1, 65536, false).FFrame), h2svError);
  EXPECT_EQ(small.FError.FErrorCode, h2erFLOW_CONTROL_ERROR);
  EXPECT_EQ(small.FError.FErrorResponse, h2errGO_AWAY);
}

TEST(HTTP2Streams, LargeConnectionWindowIsAnnouncedOnce) {
  Server server;
  server.FStreams.SetConnectionReceiveWindow(1 << 24, server.FOut);
  server.FStreams.SetConnectionReceiveWindow(1 << 20, server.FOut);  // never lowers
  const std::vector<Sent> sent = Parse(server.FOut);
  ASSERT_EQ(sent.size(), 1u);
  // A single WINDOW_UPDATE announces the difference 2^24 − 65535. The later, smaller target writes
  // nothing.
  EXPECT_EQ(sent[0].FValue, (1u << 24) - 65535);
  EXPECT_EQ(server.FStreams.ConnectionReceiveWindow(), 1 << 24);
}

TEST(HTTP2Streams, OversizedBodyIsRefusedAndItsLateDataDropped) {
  Server server;
  server.FStreams.SetMaxRequestBodySize(10);
  ASSERT_EQ(server.Receive(Headers(1, false)), h2svAccepted);
  ASSERT_EQ(server.Receive(DataFrame(1, 10, false).FFrame), h2svAccepted);
  // Ten bytes fill the limit exactly. The eleventh byte yields a verdict of its own, and resetting
  // the stream is left to the caller.
  ASSERT_EQ(server.Receive(DataFrame(1, 1, false).FFrame), h2svBodyTooLarge);
  server.FOut.clear();
  server.FStreams.ResetStream(1, h2erNO_ERROR, server.FOut);
  ASSERT_EQ(Parse(server.FOut).size(), 1u);
  EXPECT_EQ(Parse(server.FOut)[0].FType, h2ftRST_STREAM);
  // DATA already in flight is dropped, and still counted for the connection's window.
  const int64_t before = server.FStreams.ConnectionReceiveWindow();
  ASSERT_EQ(server.Receive(DataFrame(1, 100, true).FFrame), h2svIgnored);
  // The dropped 100 bytes still count against the connection's receive window, which shrinks by
  // exactly 100.
  EXPECT_EQ(server.FStreams.ConnectionReceiveWindow(), before - 100);
}

TEST(HTTP2Streams, PushedStreams) {
  Server server;
  ASSERT_EQ(server.Receive(Headers(1, true)), h2svEndOfStream);
  const uint32_t first = server.FStreams.ReservePush(1);
  const uint32_t second = server.FStreams.ReservePush(1);
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(second, 4u);
  // Pushes take the next even identifiers, 2 then 4, and start in the reserved (local) state.
  EXPECT_EQ(server.FStreams.GetStream(2)->FStreamState, h2ssReservedLocal);
  // The client may widen a pushed stream's window before its response starts.
  ASSERT_EQ(server.Receive(WindowUpdate(2, 100)), h2svAccepted);
  // 65535 + 100 = 65635. The early increment is kept for when the pushed response starts.
  EXPECT_EQ(server.FStreams.GetStream(2)->FSendWindow, 65635);
  ASSERT_EQ(server.Receive(DataFrame(2, 1, false).FFrame), h2svError);
  EXPECT_EQ(server.FError.FMessage,
            "Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
  ASSERT_TRUE(server.FStreams.SendHeaders(4, false));
  // Sending HEADERS on a reserved push leaves only our side open, which is recorded as half closed
  // (remote).
  EXPECT_EQ(server.FStreams.GetStream(4)->FStreamState, h2ssHalfClosedRemote);
  ASSERT_TRUE(server.FStreams.QueueData(4, Body(5), true));
  EXPECT_EQ(server.Flush(), (Strings{"4:5!"}));
  EXPECT_FALSE(server.FStreams.GetStream(4).has_value());

  ASSERT_TRUE(server.FStreams.SendHeaders(1, true));
  // A closed request stream can no longer anchor a push, and 0 signals the refusal.
  EXPECT_EQ(server.FStreams.ReservePush(1), 0u);  // its request stream has closed
  server.Request(3);
  TkezHTTP2Settings peer;
  peer.FEnablePush = false;
  ASSERT_TRUE(server.FStreams.ApplyPeerSettings(peer, server.FError));
  EXPECT_EQ(server.FStreams.ReservePush(3), 0u);
  peer.FEnablePush = true;
  peer.FMaxConcurrentStreams = 1;  // stream 2 is still reserved
  ASSERT_TRUE(server.FStreams.ApplyPeerSettings(peer, server.FError));
  // The peer's limit of 1 is already taken by reserved stream 2, so no further push is reserved.
  EXPECT_EQ(server.FStreams.ReservePush(3), 0u);
}

TEST(HTTP2Streams, FailingSourceResetsItsStream) {
  class Failing final : public TkezHTTP2_DataSource {
   public:
    // The first call returns up to 100 bytes; every later call returns 0 and marks the source
    // failed. AtEnd never turns true, so only Failed can stop the scheduler's reads.
    size_t Read(std::span<uint8_t> aInto) override {
      FFailed = FCalls++ > 0;
      return FFailed ? 0 : std::min<size_t>(aInto.size(), 100);
    }
    bool AtEnd() const override { return false; }
    bool Failed() const override { return FFailed; }

   private:
    int FCalls = 0;
    bool FFailed = false;
  };
  Server server;
  server.Request(1);
  ASSERT_TRUE(server.FStreams.SendHeaders(1, false));
  ASSERT_TRUE(server.FStreams.QueueData(1, std::make_unique<Failing>(), true));
  server.FOut.clear();
  server.FStreams.Flush(server.FOut);
  const std::vector<Sent> sent = Parse(server.FOut);
  // The 100 bytes read before the failure go out as DATA, then RST_STREAM with INTERNAL_ERROR, and
  // the stream is freed.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].FLength, 100u);
  EXPECT_EQ(sent[1].FType, h2ftRST_STREAM);
  EXPECT_EQ(sent[1].FValue, uint32_t{h2erINTERNAL_ERROR});
  EXPECT_FALSE(server.FStreams.GetStream(1).has_value());
}
