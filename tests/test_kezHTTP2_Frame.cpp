// The HTTP/2 frame layer on plain bytes: the reader fed whole and in pieces, every violation's
// error code and answer, the writers read back by our reader and by python3-h2, and header field
// validation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestProcess.h"
#include "kezHTTP2_Frame.h"

namespace {

TBytes Hex(std::string_view hex) {
  TBytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TBytes Bytes(std::string_view text) {
  return TBytes(text.begin(), text.end());
}

// One raw frame.
TBytes Frame(uint8_t type, uint8_t flags, uint32_t stream, const TBytes& payload) {
  // Frame returns the bytes it builds and does not check them against any frame size limit.
  TBytes out;
  // The length field is taken from the payload, so the length always agrees with the bytes that
  // follow. Type, flags and stream are left free, which lets tests build frames the reader must
  // refuse, including unknown types and flag bits the payload does not match.
  kezHTTP2WriteFrameHeader(out, static_cast<uint32_t>(payload.size()), type, flags, stream);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TBytes Join(std::initializer_list<TBytes> parts) {
  TBytes all;
  // Parts are appended in the order given, which is the order in which the reader sees the frames.
  for (const TBytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Describe indexes this array by FFrameType, so the first ten names must stay in the order of the
// RFC 9113 type codes, DATA 0 through CONTINUATION 9.
const char* kTypeNames[] = {"DATA",          "HEADERS",      "PRIORITY", "RST_STREAM",
                            "SETTINGS",      "PUSH_PROMISE", "PING",     "GOAWAY",
                            "WINDOW_UPDATE", "CONTINUATION", "UNKNOWN"};

// A frame as "<type> <stream> <flags> <payload hex>", a completed header block as
// "block <stream> <hex>", an error as "error <code> <GOAWAY|RST> <stream>".
std::string Describe(const TkezHTTP2FrameInfo& f) {
  // FPayload is what remains after the reader strips padding and priority fields. A HEADERS
  // payload "02 80000000 0f 8286 0000" is therefore shown as "8286".
  std::string text = std::string(kTypeNames[f.FFrameType]) + " " +
                     std::to_string(f.FStreamIdentifier) + " " + std::to_string(f.FFlags) + " " +
                     ToHex(f.FPayload);
  // Only fields the reader parses out of a payload are appended here. A HEADERS frame's priority
  // is not shown even when its PRIORITY flag is set.
  switch (f.FFrameType) {
    case h2ftPRIORITY:
      // The exclusive bit shows as an "x" after the dependency. FWeight is printed as carried, so
      // a weight byte 0x10 reads "w=16".
      text += " dep=" + std::to_string(f.FPriority.FStreamDependency) +
              (f.FPriority.FExclusive ? "x" : "") + " w=" + std::to_string(f.FPriority.FWeight);
      break;
    case h2ftRST_STREAM:
      text += " code=" + std::to_string(f.FErrorCode);
      break;
    case h2ftGOAWAY:
      text += " last=" + std::to_string(f.FLastStreamId) + " code=" + std::to_string(f.FErrorCode);
      break;
    case h2ftWINDOW_UPDATE:
      text += " inc=" + std::to_string(f.FWindowSizeIncrement);
      break;
    case h2ftPUSH_PROMISE:
      text += " promised=" + std::to_string(f.FPromisedStreamId);
      break;
    default:
      break;
  }
  return text;
}

std::string DescribeError(const TkezHTTP2FrameError& e) {
  // A connection error prints GOAWAY with the error's stream, which the tests expect to be 0. A
  // stream error prints RST with the stream to reset.
  return "error " + std::to_string(e.FErrorCode) +
         (e.FErrorResponse == h2errGO_AWAY ? " GOAWAY " : " RST ") +
         std::to_string(e.FStreamIdentifier);
}

// Feeds the bytes in pieces of aPiece bytes and lists what came out. Reading stops at a
// connection error and goes on after a stream error.
std::vector<std::string> Drive(TkezHTTP2FrameReader& reader, std::span<const uint8_t> bytes,
                               size_t aPiece) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < bytes.size()) {
    // The last piece is shorter when the input length is not a multiple of aPiece.
    const size_t end = std::min(bytes.size(), at + aPiece);
    std::span<const uint8_t> piece = bytes.subspan(at, end - at);
    // One piece can hold several frames or end in the middle of one, so Read is called on what is
    // left of it until the reader asks for more.
    while (true) {
      size_t consumed = 0;
      const TkezHTTP2ReadStatus status = reader.Read(piece, consumed);
      // The span advances even when Read returns an error, so the frame behind a stream error is
      // not read a second time.
      piece = piece.subspan(consumed);
      if (status == h2rdFrame) out.push_back(Describe(reader.Frame()));
      if (status == h2rdError) out.push_back(DescribeError(reader.Error()));
      // The block line comes right after the frame that completed the block. So "block 1 828684"
      // follows its CONTINUATION, not its HEADERS.
      if (status != h2rdNeedMore && reader.HeaderBlockDone())
        out.push_back("block " + std::to_string(reader.BlockFrame().FStreamIdentifier) + " " +
                      ToHex(reader.HeaderBlock()));
      // Failed is checked only after the error has been recorded, so the GOAWAY line still appears
      // in the output.
      if (reader.Failed()) return out;
      // Moving to the next piece relies on the reader having taken every byte it was given
      // whenever it returns NeedMore. Any bytes left in the piece would otherwise be skipped.
      if (status == h2rdNeedMore) break;
    }
    at = end;
  }
  return out;
}

std::vector<std::string> ReadAll(std::span<const uint8_t> bytes,
                                 Th2FrameRole role = h2frServerRead) {
  // The piece is one byte longer than the input, so the whole input goes through in a single pass.
  // Empty input produces no output.
  TkezHTTP2FrameReader reader(role);
  return Drive(reader, bytes, bytes.size() + 1);
}

// The first error, or else the last item.
std::string LastOutcome(const TBytes& bytes, Th2FrameRole role = h2frServerRead) {
  // The first error wins because the reader keeps going after a stream error, and later frames
  // would otherwise hide it. With no output at all, the result is "nothing".
  const auto out = ReadAll(bytes, role);
  for (const std::string& item : out)
    if (item.starts_with("error")) return item;
  return out.empty() ? "nothing" : out.back();
}

// This opens stream 1 with END_HEADERS and a one-byte block. Cases that begin with it can then
// test their DATA or CONTINUATION frame on an open stream instead of tripping the idle-stream
// check.
const TBytes kHeaders1 = Frame(h2ftHEADERS, kezH2FlagEndHeaders, 1, Hex("82"));

// --- Reader: frames and pieces ---

TEST(HTTP2Frame, ReadsEveryTypeWholeAndInAnyPieces) {
  const uint8_t ping[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  TBytes bytes;
  // The setting goes out as one six-byte entry, id 4 with value 100 (0x64), as the first expected
  // line shows.
  kezHTTP2WriteSettings(bytes, TkezHTTP2Settings{.FInitialWindowSize = 100});
  // The padded HEADERS frame has pad length 2, an exclusive dependency on stream 0, weight 0x0f,
  // fragment 8286 and two pad bytes. It lacks END_HEADERS, so the CONTINUATION completes the
  // block. The padded DATA frame carries "abc" between a pad length of 3 and three pad bytes. Type
  // 0xEE produces no line at all, and the WINDOW_UPDATE's top bit is masked off, leaving 1024.
  bytes = Join(
      {bytes,
       Frame(h2ftHEADERS, kezH2FlagPadded | kezH2FlagPriority, 1, Hex("02 80000000 0f 8286 0000")),
       Frame(h2ftCONTINUATION, kezH2FlagEndHeaders, 1, Hex("84")),
       Frame(h2ftDATA, kezH2FlagPadded | kezH2FlagEndStream, 1, Hex("03 616263 000000")),
       Frame(0xEE, 0xFF, 7, Hex("0102030405")),  // unknown: skipped
       Frame(h2ftPRIORITY, 0, 3, Hex("80000001 10")), Frame(h2ftRST_STREAM, 0, 1, Hex("00000008")),
       Frame(h2ftPING, 0, 0, TBytes(ping, ping + 8)),
       Frame(h2ftWINDOW_UPDATE, 0, 0, Hex("80000400")),  // reserved bit set
       Frame(h2ftGOAWAY, 0, 0, Hex("00000001 00000000 6279")),
       Frame(h2ftSETTINGS, kezH2FlagAck, 0, {})});
  // Flags are printed in decimal: 40 is PADDED|PRIORITY (0x28) and 9 is PADDED|END_STREAM. The
  // GOAWAY's two debug bytes stay as its payload once the last stream and code have been taken
  // out.
  const std::vector<std::string> expected = {"SETTINGS 0 0 000400000064",
                                             "HEADERS 1 40 8286",
                                             "CONTINUATION 1 4 84",
                                             "block 1 828684",
                                             "DATA 1 9 616263",
                                             "PRIORITY 3 0 8000000110 dep=1x w=16",
                                             "RST_STREAM 1 0 00000008 code=8",
                                             "PING 0 0 0102030405060708",
                                             "WINDOW_UPDATE 0 0 80000400 inc=1024",
                                             "GOAWAY 0 0 6279 last=1 code=0",
                                             "SETTINGS 0 1 "};
  // Pieces of 1, 2, 5, 9 and 10 bytes cut frame headers and payloads at many different offsets,
  // and the whole-input pass is the baseline. The same list must come out every time.
  for (size_t piece : {bytes.size(), size_t{1}, size_t{2}, size_t{5}, size_t{9}, size_t{10}}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    // Each pass gets a fresh reader, because a reader keeps stream and block state between calls.
    TkezHTTP2FrameReader reader;
    EXPECT_EQ(Drive(reader, bytes, piece), expected);
    // The SETTINGS frame reaches PeerSettings as it is read, whatever the piece size.
    EXPECT_EQ(reader.PeerSettings().FInitialWindowSize, 100u);
  }
}

// --- Reader: violations ---

TEST(HTTP2Frame, ViolationsGetTheirErrorCodeAndAnswer) {
  // Connection errors are reported against stream 0, hence the shared suffix.
  const std::string goaway = " GOAWAY 0";
  // Each case runs on its own reader through LastOutcome. A fault confined to one stream gives RST
  // on that stream, for example a 4-byte PRIORITY, a self-dependency, or a zero increment on
  // stream 5. Framing faults and faults on stream 0 give GOAWAY.
  struct Case {
    const char* what;
    TBytes bytes;
    std::string expected;
  } cases[] = {
      {"frame over the max frame size",
       [] {
         TBytes b;
         // This header announces 16385 bytes, one above the default limit of 16384. It is refused
         // from its nine header bytes alone, with no payload following.
         kezHTTP2WriteFrameHeader(b, 16385, h2ftDATA, 0, 1);
         return b;
       }(),
       "error 6" + goaway},
      {"DATA on stream 0", Frame(h2ftDATA, 0, 0, Hex("00")), "error 1" + goaway},
      {"HEADERS on stream 0", Frame(h2ftHEADERS, 4, 0, Hex("82")), "error 1" + goaway},
      {"PRIORITY on stream 0", Frame(h2ftPRIORITY, 0, 0, Hex("0000000010")), "error 1" + goaway},
      {"RST_STREAM on stream 0", Frame(h2ftRST_STREAM, 0, 0, Hex("00000000")), "error 1" + goaway},
      {"SETTINGS on a stream", Frame(h2ftSETTINGS, 0, 1, {}), "error 1" + goaway},
      {"PING on a stream", Frame(h2ftPING, 0, 1, Hex("0000000000000000")), "error 1" + goaway},
      {"GOAWAY on a stream", Frame(h2ftGOAWAY, 0, 1, Hex("0000000000000000")), "error 1" + goaway},
      {"padded DATA without pad length", Join({kHeaders1, Frame(h2ftDATA, kezH2FlagPadded, 1, {})}),
       "error 6" + goaway},
      {"padding as long as the payload",
       Join({kHeaders1, Frame(h2ftDATA, kezH2FlagPadded, 1, Hex("03 0000"))}), "error 1" + goaway},
      {"HEADERS too short for priority", Frame(h2ftHEADERS, 0x24, 1, Hex("00000000")),
       "error 6" + goaway},
      {"HEADERS padding too long", Frame(h2ftHEADERS, 0x0C, 1, Hex("05 82")), "error 1" + goaway},
      {"PRIORITY of 4 bytes", Frame(h2ftPRIORITY, 0, 3, Hex("00000000")), "error 6 RST 3"},
      {"PRIORITY on itself", Frame(h2ftPRIORITY, 0, 3, Hex("0000000310")), "error 1 RST 3"},
      {"RST_STREAM of 5 bytes", Frame(h2ftRST_STREAM, 0, 1, Hex("0000000000")), "error 6" + goaway},
      {"PING of 7 bytes", Frame(h2ftPING, 0, 0, Hex("00000000000000")), "error 6" + goaway},
      {"SETTINGS ACK with payload", Frame(h2ftSETTINGS, 1, 0, Hex("000100001000")),
       "error 6" + goaway},
      {"SETTINGS of 5 bytes", Frame(h2ftSETTINGS, 0, 0, Hex("0001000010")), "error 6" + goaway},
      {"ENABLE_PUSH 2", Frame(h2ftSETTINGS, 0, 0, Hex("000200000002")), "error 1" + goaway},
      {"INITIAL_WINDOW_SIZE 2^31", Frame(h2ftSETTINGS, 0, 0, Hex("000480000000")),
       "error 3" + goaway},
      {"MAX_FRAME_SIZE 16383", Frame(h2ftSETTINGS, 0, 0, Hex("000500003fff")), "error 1" + goaway},
      {"MAX_FRAME_SIZE 2^24", Frame(h2ftSETTINGS, 0, 0, Hex("000501000000")), "error 1" + goaway},
      {"ENABLE_CONNECT_PROTOCOL 2", Frame(h2ftSETTINGS, 0, 0, Hex("000800000002")),
       "error 1" + goaway},
      {"GOAWAY of 7 bytes", Frame(h2ftGOAWAY, 0, 0, Hex("00000000000000")), "error 6" + goaway},
      {"WINDOW_UPDATE of 3 bytes", Frame(h2ftWINDOW_UPDATE, 0, 1, Hex("000001")),
       "error 6" + goaway},
      {"WINDOW_UPDATE of 0 on the connection", Frame(h2ftWINDOW_UPDATE, 0, 0, Hex("00000000")),
       "error 1" + goaway},
      {"WINDOW_UPDATE of 0 behind the reserved bit",
       Join({Frame(h2ftHEADERS, 4, 5, Hex("82")), Frame(h2ftWINDOW_UPDATE, 0, 5, Hex("80000000"))}),
       "error 1 RST 5"},
      {"PUSH_PROMISE from a client", Frame(h2ftPUSH_PROMISE, 4, 1, Hex("00000002 82")),
       "error 1" + goaway},
      {"HEADERS opening an even stream", Frame(h2ftHEADERS, 4, 2, Hex("82")), "error 1" + goaway},
      {"HEADERS depending on itself", Frame(h2ftHEADERS, 0x24, 1, Hex("00000001 10 82")),
       "error 1 RST 1"},
      {"CONTINUATION without a block", Join({kHeaders1, Frame(h2ftCONTINUATION, 4, 1, Hex("84"))}),
       "error 1" + goaway},
      {"DATA inside a header block",
       Join({Frame(h2ftHEADERS, 0, 1, Hex("82")), Frame(h2ftDATA, 0, 1, Hex("00"))}),
       "error 1" + goaway},
      {"unknown frame inside a header block",
       Join({Frame(h2ftHEADERS, 0, 1, Hex("82")), Frame(0x20, 0, 1, Hex("00"))}),
       "error 1" + goaway},
      {"CONTINUATION on another stream",
       Join({Frame(h2ftHEADERS, 0, 1, Hex("82")), Frame(h2ftCONTINUATION, 4, 3, Hex("84"))}),
       "error 1" + goaway},
      {"DATA on an idle stream", Join({kHeaders1, Frame(h2ftDATA, 0, 3, Hex("00"))}),
       "error 1" + goaway},
      {"WINDOW_UPDATE on an idle stream", Frame(h2ftWINDOW_UPDATE, 0, 1, Hex("00000001")),
       "error 1" + goaway},
      {"RST_STREAM on an idle stream", Frame(h2ftRST_STREAM, 0, 1, Hex("00000000")),
       "error 1" + goaway},
      {"HEADERS reopening a closed lower stream",
       Join({Frame(h2ftHEADERS, 5, 3, Hex("82")), Frame(h2ftHEADERS, 5, 1, Hex("82"))}),
       "error 1" + goaway},
  };
  for (const Case& c : cases) {
    // The case name is printed on a mismatch, since all cases share this one line.
    EXPECT_EQ(LastOutcome(c.bytes), c.expected) << c.what;
  }
}

TEST(HTTP2Frame, ConnectionErrorIsStickyStreamErrorIsNot) {
  TkezHTTP2FrameReader reader;
  // The first WINDOW_UPDATE has increment 0 on an open stream, which is a stream error. The second
  // is valid and must still be read. The PING on stream 1 is a connection error, after which the
  // trailing HEADERS produces nothing.
  const TBytes bytes = Join({kHeaders1, Frame(h2ftWINDOW_UPDATE, 0, 1, Hex("00000000")),
                             Frame(h2ftWINDOW_UPDATE, 0, 1, Hex("00000001")),
                             Frame(h2ftPING, 0, 1, Hex("0000000000000000")), kHeaders1});
  // Three-byte pieces show that both kinds of error behave the same when read piecewise.
  EXPECT_EQ(Drive(reader, bytes, 3),
            (std::vector<std::string>{"HEADERS 1 4 82", "block 1 82", "error 1 RST 1",
                                      "WINDOW_UPDATE 1 0 00000001 inc=1", "error 1 GOAWAY 0"}));
  // Set to a non-zero value to show that Read resets it to 0 when it refuses input.
  size_t consumed = 99;
  // Once a connection error has occurred, every further Read returns that error without taking any
  // bytes.
  EXPECT_EQ(reader.Read(kHeaders1, consumed), h2rdError);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(reader.Error().FErrorCode, h2erPROTOCOL_ERROR);
}

TEST(HTTP2Frame, OnlyHeadersThatOpenAStreamMustBeAboveTheLast) {
  // DATA on an earlier stream that is still open, and trailers on it, are legal.
  const TBytes bytes =
      Join({Frame(h2ftHEADERS, 4, 1, Hex("82")), Frame(h2ftHEADERS, 4, 3, Hex("82")),
            Frame(h2ftDATA, 0, 1, Hex("61")), Frame(h2ftHEADERS, 5, 1, Hex("40 01 78 01 79")),
            Frame(h2ftHEADERS, 5, 1, Hex("82"))});
  // Stream 3 opens above stream 1 before stream 1's DATA and its two trailer HEADERS, whose flags
  // 5 are END_STREAM|END_HEADERS.
  TkezHTTP2FrameReader reader;
  std::vector<uint32_t> open = {1, 3};
  // The reader asks this callback whether a stream is open. The test changes `open` between drives
  // to act as the stream table.
  reader.SetIsStreamOpen(
      [&open](uint32_t id) { return std::find(open.begin(), open.end(), id) != open.end(); });
  // The last 10 bytes are the final HEADERS frame, a 9-byte header plus one payload byte. They are
  // held back until stream 1 is marked closed.
  auto out = Drive(reader, TBytes(bytes.begin(), bytes.end() - 10), 1000);
  EXPECT_EQ(out.back(), "block 1 4001780179");
  // Opening stream 3 raised the highest received id; the trailers on stream 1 did not lower it.
  EXPECT_EQ(reader.LastStreamIdentifierRecv(), 3u);
  // Stream 1 has ended: a HEADERS on it again goes to the stream table, which tells a closed
  // stream from one never opened. Without a stream table the reader refuses it itself.
  open = {3};
  // The same reader continues, so its state from the first drive carries over.
  out = Drive(reader, TBytes(bytes.end() - 10, bytes.end()), 1000);
  EXPECT_EQ(out.back(), "block 1 82");
  // A HEADERS frame on a lower stream leaves the highest received id at 3.
  EXPECT_EQ(reader.LastStreamIdentifierRecv(), 3u);
}

TEST(HTTP2Frame, HeaderBlockCaps) {
  // Size: all fragments together.
  {
    TkezHTTP2FrameReader reader;
    // The cap of 10 bytes covers all fragments together. Fragments of 6 and 4 bytes fit; the third
    // fragment's one byte makes 11, and it is refused as a connection error with code 11
    // (ENHANCE_YOUR_CALM).
    reader.SetMaxHeaderBlockSize(10);
    const TBytes bytes = Join({Frame(h2ftHEADERS, 0, 1, TBytes(6, 0x82)),
                               Frame(h2ftCONTINUATION, 0, 1, TBytes(4, 0x82)),
                               Frame(h2ftCONTINUATION, 4, 1, TBytes(1, 0x82))});
    EXPECT_EQ(Drive(reader, bytes, 1000).back(), "error 11 GOAWAY 0");
  }
  // Empty CONTINUATION frames: a few pass, the next one is refused.
  TBytes bytes = Frame(h2ftHEADERS, 0, 1, Hex("82"));
  // A HEADERS frame without END_HEADERS is followed by four empty CONTINUATION frames that add
  // nothing to the block.
  for (int i = 0; i < 4; ++i) bytes = Join({bytes, Frame(h2ftCONTINUATION, 0, 1, {})});
  // A fifth empty CONTINUATION that ends the block is accepted, and the block holds just the
  // HEADERS byte.
  TBytes last = Join({bytes, Frame(h2ftCONTINUATION, 4, 1, {})});
  EXPECT_EQ(LastOutcome(last), "block 1 82");
  // A fifth empty CONTINUATION that leaves the block open is refused with code 11 instead.
  bytes = Join({bytes, Frame(h2ftCONTINUATION, 0, 1, {})});
  EXPECT_EQ(LastOutcome(bytes), "error 11 GOAWAY 0");
}

TEST(HTTP2Frame, MaxFrameSizeIsOurs) {
  TBytes big;
  // With a 20000-byte frame limit, the body fits one DATA frame of 20000 bytes. That is above the
  // reader's default limit of 16384, so it is refused with code 6.
  kezHTTP2WriteData(big, 1, TBytes(20000, 'a'), true, 20000);
  EXPECT_EQ(LastOutcome(Join({kHeaders1, big})), "error 6 GOAWAY 0");
  TkezHTTP2FrameReader reader;
  // The limit the reader enforces is set on the reader itself.
  reader.SetMaxFrameSize(20000);
  const auto out = Drive(reader, Join({kHeaders1, big}), 777);
  // Flags 1 is END_STREAM alone: one unpadded frame carries the whole body.
  EXPECT_EQ(out.back().substr(0, 9), "DATA 1 1 ");
}

TEST(HTTP2Frame, ClientSideRules) {
  // A server may not enable push; a client accepts PUSH_PROMISE with an even promised stream.
  EXPECT_EQ(LastOutcome(Frame(h2ftSETTINGS, 0, 0, Hex("000200000001")), h2frClientRead),
            "error 1 GOAWAY 0");
  // A PUSH_PROMISE on stream 1 promising stream 2, with END_HEADERS. A client-role reader reports
  // its block.
  EXPECT_EQ(LastOutcome(Frame(h2ftPUSH_PROMISE, 4, 1, Hex("00000002 82")), h2frClientRead),
            "block 1 82");
  // An odd promised id is refused as a connection error.
  EXPECT_EQ(LastOutcome(Frame(h2ftPUSH_PROMISE, 4, 1, Hex("00000003 82")), h2frClientRead),
            "error 1 GOAWAY 0");
  // Responses come on the client's own streams in any order, trailers included.
  const TBytes responses =
      Join({Frame(h2ftHEADERS, 4, 3, Hex("88")), Frame(h2ftHEADERS, 4, 1, Hex("88")),
            Frame(h2ftHEADERS, 5, 3, Hex("4001780179"))});
  // The streams arrive as 3, then 1, then trailers on 3 with END_STREAM (flags 5), and none of
  // them is refused.
  EXPECT_EQ(LastOutcome(responses, h2frClientRead), "block 3 4001780179");
}

// --- Writers ---

TEST(HTTP2Frame, WritersReadBack) {
  const uint8_t ping[8] = {'p', 'i', 'n', 'g', 'p', 'o', 'n', 'g'};
  const TkezHTTP2Priority priority{.FStreamDependency = 0, .FExclusive = true, .FWeight = 200};
  TBytes out;
  // Each field set here becomes one six-byte entry, in the order of the expected line: id 2 value
  // 0, id 3 value 100, id 8 value 1.
  kezHTTP2WriteSettings(
      out, TkezHTTP2Settings{
               .FEnablePush = false, .FMaxConcurrentStreams = 100, .FEnableConnectProtocol = true});
  // The ACK reads back with flags 1 and an empty payload.
  kezHTTP2WriteSettingsAck(out);
  // END_HEADERS|PRIORITY gives flags 36 (0x24). The reader consumes the priority fields, leaving
  // 8286 as the payload.
  kezHTTP2WriteHeaders(out, 1, Hex("8286"), false, kezH2DefaultMaxFrameSize, &priority);
  // Padding of 2 bytes plus END_STREAM gives flags 9, and the padding is stripped on reading.
  kezHTTP2WriteData(out, 1, Bytes("abc"), true, kezH2DefaultMaxFrameSize, 2);
  // The weight 7 is written as the byte 07 and the dependency 1 has no exclusive bit, giving
  // 0000000107.
  kezHTTP2WritePriority(out, 3, TkezHTTP2Priority{.FStreamDependency = 1, .FWeight = 7});
  kezHTTP2WriteRSTStream(out, 1, h2erCANCEL);
  kezHTTP2WritePing(out, ping, false);
  // 0xFFFFFFFF goes out as 7fffffff: the top bit is cleared, which reads back as 2147483647.
  kezHTTP2WriteWindowUpdate(out, 1, 0xFFFFFFFF);
  // The debug text "calm" stays in the payload as 63616c6d.
  kezHTTP2WriteGoAway(out, 1, h2erENHANCE_YOUR_CALM, "calm");
  EXPECT_EQ(ReadAll(out), (std::vector<std::string>{
                              "SETTINGS 0 0 000200000000000300000064000800000001",
                              "SETTINGS 0 1 ",
                              "HEADERS 1 36 8286",
                              "block 1 8286",
                              "DATA 1 9 616263",
                              "PRIORITY 3 0 0000000107 dep=1 w=7",
                              "RST_STREAM 1 0 00000008 code=8",
                              "PING 0 0 70696e67706f6e67",
                              "WINDOW_UPDATE 1 0 7fffffff inc=2147483647",
                              "GOAWAY 0 0 63616c6d last=1 code=11",
                          }));
  // The exact bytes of a few, against RFC 9113's layouts.
  TBytes rst;
  kezHTTP2WriteRSTStream(rst, 0x80000003, h2erCANCEL);  // the reserved bit is never sent
  // The bytes are length 4, type 3, flags 0, and stream 3 with its top bit cleared, followed by
  // code 8.
  EXPECT_EQ(ToHex(rst),
            "000004030000000003"
            "00000008");
  TBytes settings;
  kezHTTP2WriteSettings(settings, TkezHTTP2Settings{});
  // A default-built settings value writes no entries: the result is a zero-length SETTINGS frame
  // on stream 0.
  EXPECT_EQ(ToHex(settings), "000000040000000000");
}

TEST(HTTP2Frame, HeaderBlocksAreSplitNeverCut) {
  TBytes block(40000);
  // The byte value changes with position, so a dropped, repeated or reordered fragment changes the
  // hex.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  for (const bool push : {false, true}) {
    SCOPED_TRACE(push ? "PUSH_PROMISE" : "HEADERS");
    TBytes out;
    if (push)
      kezHTTP2WritePushPromise(out, 1, 2, block);
    else
      kezHTTP2WriteHeaders(out, 1, block, true);
    // Three frames: 16384 (with the promised stream for PUSH_PROMISE), 16384, the rest.
    EXPECT_EQ(out.size(), block.size() + 3 * kezH2FrameHeaderSize + (push ? 4 : 0));
    // A server-role reader refuses PUSH_PROMISE, so the push variant is read with a client-role
    // reader.
    TkezHTTP2FrameReader reader(push ? h2frClientRead : h2frServerRead);
    // 4096-byte pieces split every frame across several Read calls.
    const auto read = Drive(reader, out, 4096);
    // The four lines are the first frame, two CONTINUATION frames and the completed block. Any
    // extra frame or error would make more.
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(read[0].substr(0, 8), push ? "PUSH_PRO" : "HEADERS ");
    EXPECT_EQ(read[1].substr(0, 15), "CONTINUATION 1 ");
    EXPECT_EQ(read[3], "block 1 " + ToHex(block));
    // BlockFrame is the frame that opened the block, so END_STREAM from the writer's argument
    // shows on it. The PUSH_PROMISE carries none.
    EXPECT_EQ(reader.BlockFrame().EndStream(), !push);
    EXPECT_EQ(reader.BlockFrame().FPromisedStreamId, push ? 2u : 0u);
    // Its length is that first frame's, filled to 16384. For PUSH_PROMISE this includes the four
    // promised-stream bytes, so only 16380 bytes of the block go into that frame.
    EXPECT_EQ(reader.BlockFrame().FFrameLength, kezH2DefaultMaxFrameSize);
  }
  // An empty block is one frame with END_HEADERS.
  TBytes empty;
  kezHTTP2WriteHeaders(empty, 1, {}, true);
  // The bytes are length 0, type 1, flags 5 (END_STREAM|END_HEADERS) and stream 1.
  EXPECT_EQ(ToHex(empty), "000000010500000001");
}

TEST(HTTP2Frame, DataIsSplitAtTheFrameSize) {
  TBytes out;
  // At the default limit, 40000 bytes split into frames of 16384, 16384 and 7232.
  kezHTTP2WriteData(out, 1, TBytes(40000, 'x'), true);
  const auto read = ReadAll(Join({kHeaders1, out}));
  // The five lines are the HEADERS frame, its block and three DATA frames.
  ASSERT_EQ(read.size(), 5u);
  // Only the last DATA frame carries END_STREAM; the earlier ones have flags 0.
  EXPECT_EQ(read[2].substr(0, 9), "DATA 1 0 ");
  EXPECT_EQ(read[4].substr(0, 9), "DATA 1 1 ");
  // The line is nine characters of prefix plus two hex digits for each of the 7232 bytes.
  EXPECT_EQ(read[4].size(), 9 + 2 * (40000 - 2 * 16384));
}

TEST(HTTP2Frame, PingIsAnswered) {
  TkezHTTP2FrameReader reader;
  const TBytes ping = Frame(h2ftPING, 0, 0, Bytes("01234567"));
  size_t consumed = 0;
  ASSERT_EQ(reader.Read(ping, consumed), h2rdFrame);
  TBytes answer;
  // The answer copies the eight opaque bytes and sets ACK.
  ASSERT_TRUE(kezHTTP2AnswerPing(answer, reader.Frame()));
  EXPECT_EQ(answer, Frame(h2ftPING, kezH2FlagAck, 0, Bytes("01234567")));
  // The answer is read back on the same reader, so Frame() now describes the ACK.
  ASSERT_EQ(reader.Read(answer, consumed), h2rdFrame);
  TBytes none;
  EXPECT_FALSE(kezHTTP2AnswerPing(none, reader.Frame()));  // an ACK is not answered
  EXPECT_TRUE(none.empty());
}

// --- Independent peer: python3-h2 ---

bool HaveH2() {
  // Both the interpreter and the h2 module must be present. std::system returns 0 only when the
  // import succeeds.
  return ::access("/usr/bin/python3", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") == 0;
}

std::string RunPeer(const std::string& mode, const std::string& input) {
  // The peer script is found under KEZ_TEST_DATA and takes its mode as its only argument.
  TestProcess python({"/usr/bin/python3", KEZ_TEST_DATA "/http2/h2_peer.py", mode});
  python.Write(input);
  // Closing input lets the peer see the end of its input and finish.
  python.CloseInput();
  // A non-zero exit, or no exit within 60 s, fails the test and shows the first 2000 characters of
  // output. The output is returned either way.
  EXPECT_EQ(python.WaitForExit(60000), 0) << python.Output().substr(0, 2000);
  return python.Output();
}

TEST(HTTP2Frame, ReadsWhatPythonH2Sends) {
  if (!HaveH2()) GTEST_SKIP() << "python3-h2 is not installed";
  // In this mode the peer prints, as hex, the bytes a client sends.
  const TBytes bytes = Hex(RunPeer("client-bytes", ""));
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  ASSERT_GT(bytes.size(), kPreface.size());
  // The connection preface is checked and then skipped, because the reader takes frames only.
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + kPreface.size()), kPreface);
  TkezHTTP2FrameReader reader;
  // One decoder handles every block in arrival order, because an HPACK block may refer to table
  // entries added by earlier blocks.
  TkezHTTP2_HPACK hpack;
  std::span<const uint8_t> rest(bytes.begin() + kPreface.size(), bytes.end());
  std::vector<std::string> seen;
  std::vector<TkezHTTP2_HeaderList> requests;
  while (!rest.empty()) {
    size_t consumed = 0;
    const TkezHTTP2ReadStatus status = reader.Read(rest, consumed);
    rest = rest.subspan(consumed);
    ASSERT_NE(status, h2rdError) << reader.Error().FMessage;
    // Only completed frames are examined; a NeedMore status with nothing left ends the loop.
    if (status != h2rdFrame) continue;
    const TkezHTTP2FrameInfo& f = reader.Frame();
    seen.push_back(std::string(kTypeNames[f.FFrameType]) + " " +
                   std::to_string(f.FStreamIdentifier));
    // Each completed block is decoded as request headers on the stream of the frame that completed
    // it.
    if (reader.HeaderBlockDone()) {
      TkezHTTP2_HeaderList list;
      TkezHTTP2FrameError error;
      ASSERT_TRUE(kezHTTP2DecodeHeaderBlock(hpack, reader.HeaderBlock(), h2hbRequest,
                                            f.FStreamIdentifier, list, error))
          << error.FMessage;
      requests.push_back(list);
    }
    if (f.FFrameType == h2ftDATA) {
      EXPECT_EQ(std::string(f.FPayload.begin(), f.FPayload.end()), "hello body");
    }
    if (f.FFrameType == h2ftPRIORITY) {
      EXPECT_EQ(f.FPriority.FStreamDependency, 3u);
      EXPECT_TRUE(f.FPriority.FExclusive);
      EXPECT_EQ(f.FPriority.FWeight, 31);
    }
  }
  // The type and stream of each frame must match the peer's sequence exactly. HEADERS 1 followed
  // by CONTINUATION 1 shows that the first request's block was split.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"SETTINGS 0", "SETTINGS 0", "HEADERS 1", "CONTINUATION 1",
                                      "HEADERS 3", "DATA 3", "PING 0", "WINDOW_UPDATE 0",
                                      "PRIORITY 5", "HEADERS 5", "RST_STREAM 5"}));
  // 1u << 20 is 1048576.
  EXPECT_EQ(reader.PeerSettings().FInitialWindowSize, 1u << 20);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].size(), 124u);
  EXPECT_EQ(requests[1][2].FValue, "/post");
}

TEST(HTTP2Frame, PythonH2ReadsWhatWeWrite) {
  if (!HaveH2()) GTEST_SKIP() << "python3-h2 is not installed";
  TkezHTTP2_HPACK hpack;
  TkezHTTP2_HeaderList response = {{":status", "200"}};
  // The response has 120 fields of 300 repeated letters each, plus :status.
  for (int i = 0; i < 120; ++i)
    response.emplace_back("x-big-" + std::to_string(i), std::string(300, 'a' + i % 26));
  TBytes block;
  // With Huffman coding off, the block stays near its raw size. It must exceed two full frames, so
  // the writer has to send HEADERS and at least two CONTINUATION frames.
  hpack.SetHuffmanStrategy(h2huNever);
  hpack.Encode(response, block);
  ASSERT_GT(block.size(), 2 * kezH2DefaultMaxFrameSize);
  const uint8_t ping[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  TBytes out;
  kezHTTP2WriteSettings(out, TkezHTTP2Settings{.FMaxConcurrentStreams = 50});
  kezHTTP2WriteHeaders(out, 1, block, false);
  kezHTTP2WriteWindowUpdate(out, 0, 1000);
  // The data is padded with 3 bytes. The peer reports pad=4, counting the pad-length byte along
  // with the three padding bytes.
  kezHTTP2WriteData(out, 1, Bytes("body"), true, kezH2DefaultMaxFrameSize, 3);
  kezHTTP2WritePing(out, ping, true);
  kezHTTP2WriteGoAway(out, 1, h2erNO_ERROR, "bye");
  // The peer prints one line for each event it parsed from our bytes.
  const std::string events = RunPeer("read-server", ToHex(out));
  // Values are reported by their length: ":status=3" for "200", and "=300" for each large field.
  std::string expected = "settings 3=50\nresponse 1 :status=3";
  for (int i = 0; i < 120; ++i) expected += ",x-big-" + std::to_string(i) + "=300";
  expected += "\nwindow 0 1000\ndata 1 body pad=4\nended 1\npingack abcdefgh\ngoaway 0 1 bye\n";
  EXPECT_EQ(events, expected);
}

// --- Header blocks ---

TEST(HTTP2Frame, HeaderFieldValidation) {
  using L = TkezHTTP2_HeaderList;
  // A request with all four pseudo-fields. Most cases add one field to it through `with`.
  const L get = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}};
  // `with` copies get and appends to it, so extra fields always come after the pseudo-fields.
  const auto with = [&get](L extra) {
    L list = get;
    list.insert(list.end(), extra.begin(), extra.end());
    return list;
  };
  struct Case {
    const char* what;
    L list;
    Th2HeaderBlockKind kind;
    const char* error;  // empty: valid
  } cases[] = {
      {"plain GET", with({{"accept", "*/*"}, {"te", "trailers"}}), h2hbRequest, ""},
      {"no authority", {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}}, h2hbRequest, ""},
      {"CONNECT", {{":method", "CONNECT"}, {":authority", "a:443"}}, h2hbRequest, ""},
      {"extended CONNECT",
       {{":method", "CONNECT"},
        {":protocol", "websocket"},
        {":scheme", "https"},
        {":path", "/c"},
        {":authority", "a"}},
       h2hbRequest,
       ""},
      {"response", {{":status", "204"}, {"server", "x"}}, h2hbResponse, ""},
      {"trailers", {{"grpc-status", "0"}}, h2hbTrailers, ""},
      {"upper case name", with({{"Accept", "x"}}), h2hbRequest,
       "HEADER name \"Accept\" is invalid."},
      {"space in name", with({{"a b", "x"}}), h2hbRequest, "HEADER name \"a b\" is invalid."},
      {"CR in value", with({{"a", "x\ry"}}), h2hbRequest, "HEADER value of \"a\" is invalid."},
      {"LF in value", with({{"a", "x\ny"}}), h2hbRequest, "HEADER value of \"a\" is invalid."},
      {"NUL in value", with({{"a", std::string("x\0y", 3)}}), h2hbRequest,
       "HEADER value of \"a\" is invalid."},
      {"leading space in value", with({{"a", " x"}}), h2hbRequest,
       "HEADER value of \"a\" is invalid."},
      {"connection header", with({{"connection", "close"}}), h2hbRequest,
       "CONNECTION HEADER fields are not allowed."},
      {"transfer-encoding", with({{"transfer-encoding", "chunked"}}), h2hbRequest,
       "CONNECTION HEADER fields are not allowed."},
      {"te gzip", with({{"te", "gzip"}}), h2hbRequest,
       "TE HEADER must not contain any value other than \"trailers\"."},
      {"pseudo after regular", with({{"a", "b"}, {":path", "/x"}}), h2hbRequest,
       "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field."},
      {"duplicate pseudo", with({{":path", "/x"}}), h2hbRequest,
       "PSEUDO-HEADER field cannot be duplicated."},
      {"status in a request", with({{":status", "200"}}), h2hbRequest,
       "PSEUDO-HEADER field is Unknown."},
      {"pseudo in trailers", {{":path", "/"}}, h2hbTrailers, "PSEUDO-HEADER field is Unknown."},
      {"no method",
       {{":scheme", "http"}, {":path", "/"}},
       h2hbRequest,
       "PSEUDO-HEADER :method not found."},
      {"no path",
       {{":method", "GET"}, {":scheme", "http"}},
       h2hbRequest,
       "PSEUDO-HEADER :path not found."},
      {"empty path",
       {{":method", "GET"}, {":scheme", "http"}, {":path", ""}},
       h2hbRequest,
       "PSEUDO-HEADER :path value \"\" is invalid."},
      {"method not a token",
       {{":method", "G T"}, {":scheme", "http"}, {":path", "/"}},
       h2hbRequest,
       "PSEUDO-HEADER :method value \"G T\" is invalid."},
      {"CONNECT with a path",
       {{":method", "CONNECT"}, {":authority", "a"}, {":path", "/"}},
       h2hbRequest,
       "CONNECT request cannot carry :scheme or :path."},
      {":protocol on GET", with({{":protocol", "websocket"}}), h2hbRequest,
       "PSEUDO-HEADER :protocol is only allowed on CONNECT."},
      {"status not 3 digits",
       {{":status", "20x"}},
       h2hbResponse,
       "PSEUDO-HEADER :status value \"20x\" is invalid."},
      {"no status", {{"server", "x"}}, h2hbResponse, "PSEUDO-HEADER :status not found."},
  };
  for (const Case& c : cases) {
    std::string message;
    // The result must be true exactly when the case expects no message, and a valid list must
    // leave the message empty.
    EXPECT_EQ(kezHTTP2ValidateHeaderList(c.list, c.kind, message), *c.error == 0) << c.what;
    EXPECT_EQ(message, c.error) << c.what;
  }
}

// The search goes a word at a time: each forbidden byte at every place of texts around the word
// size is found, among bytes that look like it (0x80 and up, its neighbours).
TEST(HTTP2Frame, LineBreakOrNulFoundAtEveryPlace) {
  // The fillers sit next to the forbidden bytes (0x01, 0x09, 0x0b, 0x0c, 0x0e), or are high bytes
  // (0x8d, 0xff), or a plain letter. A search that tests only some bits of each byte would report
  // a false match on one of them.
  for (const char filler : {'a', '\x0b', '\x0c', '\x0e', '\x8d', '\xff', '\x01', '\x09'}) {
    // Lengths 0 through 25 cover the empty text and lengths just under, at and past several
    // multiples of a machine word.
    for (size_t size = 0; size <= 25; ++size) {
      const std::string clean(size, filler);
      EXPECT_FALSE(kezHTTP2HasLineBreakOrNul(clean)) << size << " " << int(filler);
      // Each position gets NUL, CR and LF in turn, one at a time, so every place is checked once
      // for each forbidden byte.
      for (size_t at = 0; at < size; ++at) {
        for (const char bad : {'\0', '\r', '\n'}) {
          std::string text = clean;
          text[at] = bad;
          EXPECT_TRUE(kezHTTP2HasLineBreakOrNul(text))
              << size << " " << at << " " << int(bad) << " " << int(filler);
        }
      }
    }
  }
}

TEST(HTTP2Frame, DecodeHeaderBlockMapsErrors) {
  TkezHTTP2_HPACK encoder;
  TkezHTTP2_HPACK decoder;
  TkezHTTP2_HeaderList list;
  TkezHTTP2FrameError error;
  TBytes block;
  // "Bad" contains an upper-case letter, which makes the request malformed once decoded.
  encoder.Encode(
      TkezHTTP2_HeaderList{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"Bad", "x"}},
      block);
  // Malformed request: the stream is reset, the connection goes on and the table kept step.
  EXPECT_FALSE(kezHTTP2DecodeHeaderBlock(decoder, block, h2hbRequest, 7, list, error));
  // A malformed list is a stream error: code 1 (PROTOCOL_ERROR) with RST on stream 7.
  EXPECT_EQ(DescribeError(error), "error 1 RST 7");
  // The decoder's table ends up the same length as the encoder's, so the refused block was still
  // applied and later blocks stay in step.
  EXPECT_EQ(decoder.DynamicTableLength(), encoder.DynamicTableLength());
  block.clear();
  encoder.Encode(
      TkezHTTP2_HeaderList{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"bad", "x"}},
      block);
  // This block was encoded after the first one, against the same table, and it decodes on stream
  // 9.
  EXPECT_TRUE(kezHTTP2DecodeHeaderBlock(decoder, block, h2hbRequest, 9, list, error));
  EXPECT_EQ(list.back().FValue, "x");
  // A list over the decoder's limit is refused on its stream.
  decoder.SetMaxHeaderListSize(50);
  EXPECT_FALSE(kezHTTP2DecodeHeaderBlock(decoder, block, h2hbRequest, 11, list, error));
  EXPECT_EQ(DescribeError(error), "error 7 RST 11");
  // Broken HPACK: the connection ends.
  EXPECT_FALSE(kezHTTP2DecodeHeaderBlock(decoder, Hex("80"), h2hbRequest, 13, list, error));
  EXPECT_EQ(DescribeError(error), "error 9 GOAWAY 0");
}

}  // namespace
