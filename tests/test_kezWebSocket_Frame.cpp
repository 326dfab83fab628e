// The frame codec on plain bytes: header encoding, masking, the UTF-8 check and the incremental
// reader, fed whole, split at every offset and one byte at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kezWebSocket_Frame.h"

namespace {

TBytes Bytes(std::string_view text) {
  return TBytes(text.begin(), text.end());
}

std::string Text(std::span<const uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

constexpr uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// One frame as a client sends it (masked with kKey) or as a server sends it.
TBytes Frame(uint8_t firstByte, std::string_view payload, bool masked = true) {
  TBytes frame;
  kezWSBuildFrame(frame, firstByte,
                  {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()},
                  masked ? kKey : nullptr);
  return frame;
}

TBytes Join(std::initializer_list<TBytes> parts) {
  TBytes all;
  for (const TBytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What a reader made of a byte sequence: each complete frame as "<opcode>:<fin>:<payload of its
// message so far>", and the error if one came.
struct TOutcome {
  std::vector<std::string> Frames;
  std::string Error;
  uint16_t Code = 0;
  bool operator==(const TOutcome&) const = default;
};

[[maybe_unused]] std::ostream& operator<<(std::ostream& os, const TOutcome& o) {
  for (const auto& f : o.Frames) os << "[" << f << "]";
  return os << " error=" << o.Error << " code=" << o.Code;
}

// Feeds the bytes in pieces of the given sizes (the last size repeats); after each frame the
// data message is handled as a buffering owner does: cleared once it is final.
TOutcome Drive(TkezWSFrameReader& reader, const TBytes& bytes, std::vector<size_t> pieces) {
  TOutcome outcome;
  size_t at = 0;
  size_t piece = 0;
  while (at < bytes.size()) {
    size_t size = std::min(pieces[std::min(piece, pieces.size() - 1)], bytes.size() - at);
    ++piece;
    std::span<const uint8_t> input(bytes.data() + at, size);
    while (!input.empty()) {
      size_t consumed = 0;
      TkezWSReadStatus status = reader.Read(input, consumed);
      EXPECT_LE(consumed, input.size());
      input = input.subspan(consumed);
      at += consumed;
      if (status == rsError) {
        outcome.Error = reader.ErrorMessage();
        outcome.Code = reader.ErrorCode();
        return outcome;
      }
      if (status == rsFrame) {
        TkezWSMsg& msg = reader.Current();
        outcome.Frames.push_back(std::string(kezWSOpCodeName(msg.FOpCode)) + ":" +
                                 (msg.Final() ? "1" : "0") + ":" + Text(msg.Payload().View()));
        if (msg.Final()) msg.Clear();
      }
      if (consumed == 0) break;
    }
  }
  return outcome;
}

TOutcome Drive(const TBytes& bytes, std::vector<size_t> pieces = {1u << 30},
               bool requireMask = true) {
  TkezWSFrameReader reader;
  reader.SetRequireMask(requireMask);
  return Drive(reader, bytes, std::move(pieces));
}

TEST(kezWSFrame, HeadersUseTheShortestLengthForm) {
  struct Case {
    uint64_t length;
    bool masked;
    TBytes expected;
  };
  const Case cases[] = {
      {0, false, {0x81, 0x00}},
      {125, false, {0x81, 0x7D}},
      {126, false, {0x81, 0x7E, 0x00, 0x7E}},
      {65535, false, {0x81, 0x7E, 0xFF, 0xFF}},
      {65536, false, {0x81, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
      {5, true, {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d}},
      {0x123456789A,
       true,
       {0x81, 0xFF, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0x37, 0xfa, 0x21, 0x3d}},
  };
  for (const Case& c : cases) {
    uint8_t header[kezWSMaxFrameHeader];
    size_t size = kezWSEncodeFrameHeader(header, 0x81, c.length, c.masked ? kKey : nullptr);
    EXPECT_EQ(TBytes(header, header + size), c.expected) << c.length;
  }
}

TEST(kezWSFrame, RFC6455MaskedHelloExample) {
  // RFC 6455 5.7: a single-frame masked text message "Hello".
  const TBytes rfc = {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
  EXPECT_EQ(Frame(0x81, "Hello"), rfc);
  EXPECT_EQ(Drive(rfc).Frames, std::vector<std::string>{"text:1:Hello"});
}

TEST(kezWSFrame, MaskingMatchesBytewiseXorAtEveryAlignmentPhaseAndLength) {
  std::mt19937 random(7);
  std::vector<uint8_t> buffer(128 + 16);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length <= 128; ++length) {
      for (size_t phase = 0; phase < 4; ++phase) {
        for (auto& b : buffer) b = static_cast<uint8_t>(random());
        std::vector<uint8_t> expected = buffer;
        for (size_t i = 0; i < length; ++i) expected[offset + i] ^= kKey[(phase + i) % 4];
        kezWSMask(buffer.data() + offset, length, kKey, phase);
        ASSERT_EQ(buffer, expected) << offset << " " << length << " " << phase;
      }
    }
  }
}

TEST(kezWSFrame, UTF8CheckFollowsTheTable) {
  struct Case {
    TBytes bytes;
    bool valid;
  };
  const Case cases[] = {
      {{}, true},
      {Bytes("plain ascii"), true},
      {{0xC2, 0x80}, true},
      {{0xDF, 0xBF}, true},
      {{0xC0, 0x80}, false},  // overlong
      {{0xC1, 0xBF}, false},
      {{0x80}, false},  // follow byte without lead
      {{0xC2}, false},  // cut off
      {{0xC2, 0x41}, false},
      {{0xE0, 0xA0, 0x80}, true},
      {{0xE0, 0x9F, 0x80}, false},  // overlong
      {{0xED, 0x9F, 0xBF}, true},
      {{0xED, 0xA0, 0x80}, false},  // surrogate
      {{0xEF, 0xBF, 0xBF}, true},
      {{0xE1, 0x80}, false},
      {{0xF0, 0x90, 0x80, 0x80}, true},
      {{0xF0, 0x8F, 0x80, 0x80}, false},
      {{0xF3, 0xBF, 0xBF, 0xBF}, true},
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},
      {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0xF5}, false},
      {{0xFF}, false},
      {{'a', 0xF4}, true},         // a lone F4 as the very last byte is accepted
      {{0xF4, 'a'}, false},        // but nowhere else
      {{'a', 0xF4, 0x8F}, false},  // nor cut after its second byte
      {{'a', 0xF0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kezWSIsValidUTF8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
  }
}

TEST(kezWSFrame, UTF8CheckFindsAFaultAnywhereInALongText) {
  // The word-at-a-time path must see a bad byte at every position and alignment.
  std::vector<uint8_t> buffer(200 + 8, 'x');
  for (size_t offset = 0; offset < 8; ++offset) {
    std::span<const uint8_t> text(buffer.data() + offset, 200);
    EXPECT_TRUE(kezWSIsValidUTF8(text));
    for (size_t at = 0; at < 200; ++at) {
      buffer[offset + at] = 0xC0;
      ASSERT_FALSE(kezWSIsValidUTF8(text)) << offset << " " << at;
      buffer[offset + at] = 0xE2;  // a three-byte character split by the text's end or not
      if (at + 2 < 200) {
        buffer[offset + at + 1] = 0x82;
        buffer[offset + at + 2] = 0xAC;
        ASSERT_TRUE(kezWSIsValidUTF8(text)) << offset << " " << at;
        buffer[offset + at + 1] = buffer[offset + at + 2] = 'x';
      } else {
        ASSERT_FALSE(kezWSIsValidUTF8(text)) << offset << " " << at;
      }
      buffer[offset + at] = 'x';
    }
  }
}

TEST(kezWSFrame, UTF16LengthCountsCharactersBeyondTheBasicPlaneTwice) {
  EXPECT_EQ(kezUTF16Length(""), 0u);
  EXPECT_EQ(kezUTF16Length("abc"), 3u);
  EXPECT_EQ(kezUTF16Length("Grüße"), 5u);
  EXPECT_EQ(kezUTF16Length("☃"), 1u);
  EXPECT_EQ(kezUTF16Length("a😀"), 3u);
}

// A conversation: fragments with control frames between them, lengths of every form.
TBytes Conversation() {
  std::string mid(300, 'm');
  std::string big(70000, 'b');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  return Join({Frame(0x01, "Hel"), Frame(0x89, "p1"), Frame(0x00, "lo "), Frame(0x8A, ""),
               Frame(0x80, "world"), Frame(0x82, mid), Frame(0x82, ""), Frame(0x82, big),
               Frame(0x88, "\x03\xe8")});
}

std::vector<std::string> ConversationFrames() {
  std::string big(70000, 'b');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  return {"text:0:Hel", "ping:1:p1",          "text:0:Hello ",
          "pong:1:",    "text:1:Hello world", "binary:1:" + std::string(300, 'm'),
          "binary:1:",  "binary:1:" + big,    "close:1:\x03\xe8"};
}

TEST(kezWSFrame, ReaderGivesTheSameFramesHoweverTheBytesAreSplit) {
  const TBytes bytes = Conversation();
  const std::vector<std::string> expected = ConversationFrames();
  EXPECT_EQ(Drive(bytes).Frames, expected);
  EXPECT_EQ(Drive(bytes, {1}).Frames, expected);
  EXPECT_EQ(Drive(bytes, {7, 3, 1000, 1, 16385}).Frames, expected);
  // Two pieces, split at every offset of the frames before the large one.
  for (size_t split = 1; split < 400; ++split) {
    ASSERT_EQ(Drive(bytes, {split, 1u << 30}).Frames, expected) << split;
  }
}

TEST(kezWSFrame, ReaderTakesAtMostOneChunkOfPayloadPerRead) {
  TkezWSFrameReader reader;
  reader.SetReadBufferSize(100);
  const TBytes frame = Frame(0x82, std::string(250, 'z'));
  size_t consumed = 0;
  EXPECT_EQ(reader.Read(frame, consumed), rsIncomplete);
  EXPECT_EQ(consumed, 8u + 100u);  // header, then one chunk
  EXPECT_EQ(reader.PayloadLength(), 150);
  std::span<const uint8_t> rest(frame.data() + consumed, frame.size() - consumed);
  EXPECT_EQ(reader.Read(rest, consumed), rsIncomplete);
  EXPECT_EQ(reader.Read(rest.subspan(100), consumed), rsFrame);
  EXPECT_EQ(reader.Current().Payload().Size(), 250u);
}

TEST(kezWSFrame, ProtocolViolationsEndWithTheirMessageAndCode) {
  struct Case {
    const char* name;
    TBytes bytes;
    std::string error;
    uint16_t code;
  };
  const std::string textAfterContinuation =
      "OpCode error, received opText after Continuation not finished";
  const Case cases[] = {
      {"continuation without message", Frame(0x80, "x"),
       "Unfragmented message after continuation frame with FIN", 1002},
      {"continuation after a final frame", Join({Frame(0x81, "a"), Frame(0x80, "x")}),
       "Unfragmented message after continuation frame with FIN", 1002},
      {"text inside a fragmented message", Join({Frame(0x01, "a"), Frame(0x81, "b")}),
       textAfterContinuation, 1002},
      {"text inside a fragmented message after a ping",
       Join({Frame(0x01, "a"), Frame(0x89, ""), Frame(0x81, "b")}), textAfterContinuation, 1002},
      {"binary inside a fragmented message", Join({Frame(0x02, "a"), Frame(0x82, "b")}),
       "OpCode error, received opBinary after Continuation not finished", 1002},
      {"opcode 3", Frame(0x83, ""), "Invalid Control OptCode", 1002},
      {"opcode 11", Frame(0x8B, ""), "Invalid Control OptCode", 1002},
      {"RSV1 without extension", Frame(0xC1, "x"),
       "Invalid value of RSV while no Extension Negotiated", 1002},
      {"RSV3 without extension", Frame(0x91, "x"),
       "Invalid value of RSV while no Extension Negotiated", 1002},
      {"fragmented ping", Frame(0x09, ""), "Control Message must not be fragmented", 1002},
      {"unmasked frame", Frame(0x81, "Hello", false), "Message is not masked", 1002},
      {"ping of 126 bytes", Frame(0x89, std::string(126, 'p')),
       "Control frames are only allowed to have payload up to and including 125 octets", 1002},
      {"64-bit length beyond 31 bits",
       {0x82, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4},
       "Frame payload length does not fit 31 bits",
       1009},
      {"64-bit length of 2^31",
       {0x82, 0xFF, 0, 0, 0, 0, 0x80, 0, 0, 0},
       "Frame payload length does not fit 31 bits",
       1009},
  };
  for (const Case& c : cases) {
    TOutcome outcome = Drive(c.bytes);
    EXPECT_EQ(outcome.Error, c.error) << c.name;
    EXPECT_EQ(outcome.Code, c.code) << c.name;
  }
}

TEST(kezWSFrame, AFailedReaderStaysFailed) {
  TkezWSFrameReader reader;
  const TBytes bad = Frame(0x83, "");
  size_t consumed = 0;
  EXPECT_EQ(reader.Read(bad, consumed), rsError);
  EXPECT_EQ(consumed, 1u);  // the header byte that broke the rule, nothing after it
  const TBytes good = Frame(0x81, "ok");
  EXPECT_EQ(reader.Read(good, consumed), rsError);
  EXPECT_EQ(consumed, 0u);
  reader.Reset();
  EXPECT_EQ(reader.Read(good, consumed), rsFrame);
}

TEST(kezWSFrame, RSVBitsPassOnceAnExtensionIsNegotiated) {
  TkezWSFrameReader reader;
  reader.SetExtensionNegotiated(true);
  TOutcome outcome = Drive(reader, Join({Frame(0x41, "a"), Frame(0x80, "b")}), {1u << 30});
  EXPECT_EQ(outcome.Frames, (std::vector<std::string>{"text:0:a", "text:1:ab"}));
  EXPECT_EQ(reader.DataMessage().FFirstByte, 0);  // cleared with the message
}

TEST(kezWSFrame, TheFirstByteOfAMessageSurvivesControlFramesBetweenItsFragments) {
  TkezWSFrameReader reader;
  reader.SetExtensionNegotiated(true);
  size_t consumed = 0;
  TBytes bytes = Join({Frame(0x42, "a"), Frame(0x89, "")});
  ASSERT_EQ(reader.Read(bytes, consumed), rsFrame);
  ASSERT_EQ(reader.Read(std::span(bytes).subspan(consumed), consumed), rsFrame);
  EXPECT_EQ(reader.Current().FOpCode, opPing);
  EXPECT_EQ(reader.DataMessage().FFirstByte, 0x42);
  EXPECT_EQ(Text(reader.DataMessage().Payload().View()), "a");
}

TEST(kezWSFrame, RSVBitsOnAContinuationFrameAreAProtocolError) {
  // No extension gives RSV bits a meaning on a continuation frame (RFC 6455 section 5.2); a
  // compressed message has RSV1 on its first frame only (RFC 7692 section 6).
  struct Case {
    const char* name;
    bool negotiated;
    TBytes bytes;
  };
  const Case cases[] = {
      {"RSV1 on a continuation of a compressed message", true,
       Join({Frame(0x41, "a"), Frame(0xC0, "X")})},
      {"RSV1 on a middle continuation", true,
       Join({Frame(0x41, "a"), Frame(0x00, "b"), Frame(0xC0, "X")})},
      {"RSV1 on a continuation of an uncompressed message", true,
       Join({Frame(0x01, "a"), Frame(0xC0, "X")})},
      {"RSV2 on a continuation", true, Join({Frame(0x41, "a"), Frame(0xA0, "X")})},
      {"RSV3 on a continuation", true, Join({Frame(0x42, "a"), Frame(0x90, "X")})},
      {"RSV1 on a continuation without extension", false,
       Join({Frame(0x01, "a"), Frame(0xC0, "X")})},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1} << 30, size_t{1}}) {
      TkezWSFrameReader reader;
      reader.SetExtensionNegotiated(c.negotiated);
      const TOutcome outcome = Drive(reader, c.bytes, {piece});
      EXPECT_EQ(outcome.Error, "Invalid value of RSV on a continuation frame") << c.name;
      EXPECT_EQ(outcome.Code, 1002) << c.name;
      // Refused on its first byte: none of its payload joins the message.
      EXPECT_EQ(Text(reader.DataMessage().Payload().View()).find('X'), std::string::npos) << c.name;
    }
  }
}

// Where in a byte stream a reader fails, fed in pieces of the given size: the count of bytes
// given to it up to and including the Read that failed, or npos.
size_t FailsAfter(TkezWSFrameReader& reader, const TBytes& bytes, size_t piece) {
  size_t given = 0;
  while (given < bytes.size()) {
    const size_t size = std::min(piece, bytes.size() - given);
    std::span<const uint8_t> input(bytes.data() + given, size);
    given += size;
    while (!input.empty()) {
      size_t consumed = 0;
      const TkezWSReadStatus status = reader.Read(input, consumed);
      if (status == rsError) return given;
      if (status == rsFrame && reader.Current().Final()) reader.Current().Clear();
      input = input.subspan(consumed);
    }
  }
  return std::string::npos;
}

// With the check on, a text fails with 1007 at the first byte that makes it ill formed, however
// its frames and their bytes are split (the Autobahn suite's cases 6.4.1 to 6.4.4).
TEST(kezWSFrame, TextIsCheckedAsItsBytesArrive) {
  constexpr size_t kValid = std::string::npos;
  const TBytes part1 = Bytes("\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5");  // valid
  const TBytes first = Frame(0x01, Text(part1));
  // Where a byte sits in a masked frame after `before` bytes of stream: 6 bytes of header.
  auto at = [](size_t before, size_t payloadOffset) { return before + 6 + payloadOffset; };
  struct Case {
    const char* name;
    TBytes bytes;
    size_t bad;  // offset of the byte that makes the text ill formed, or kValid
  };
  const Case cases[] = {
      {"valid across fragments", Join({Frame(0x01, "\xce"), Frame(0x80, "\xba")}), kValid},
      // 6.4.1/6.4.2: the second of three fragments brings a code point above U+10FFFF; the
      // third never needs to come.
      {"bad middle fragment", Join({first, Frame(0x00, "\xf4\x90\x80\x80"), Frame(0x80, "ok")}),
       at(first.size(), 1)},
      // 6.4.3/6.4.4: one frame, its bad byte in the middle of its payload.
      {"bad byte inside one frame",
       Frame(0x81, Text(part1) + "\xf4\x90\x80\x80"
                                 "edited"),
       at(0, part1.size() + 1)},
      {"bad lead byte", Frame(0x81, "ab\xff"), at(0, 2)},
      {"stray continuation byte", Frame(0x81, "ab\x80"), at(0, 2)},
      {"overlong", Frame(0x81, "\xc0\x80"), at(0, 0)},
      {"surrogate", Frame(0x81, "\xed\xa0\x80"), at(0, 1)},
      {"bad byte after a ping between fragments",
       Join({Frame(0x01, "ok"), Frame(0x89, "p"), Frame(0x80, "\xce\x41")}),
       at(Frame(0x01, "ok").size() + Frame(0x89, "p").size(), 1)},
      // A character left open fails where the message ends: on the last byte of its last frame.
      {"open at the end", Frame(0x81, "a\xce"), at(0, 1)},
      {"open at an empty last frame", Join({Frame(0x01, "\xe2\x82"), Frame(0x80, "")}),
       Frame(0x01, "\xe2\x82").size() + 5},
      {"a lone F4 ending the text passes", Frame(0x81, "a\xf4"), kValid},
      {"a lone F4 in a middle fragment does not end it",
       Join({Frame(0x01, "a\xf4"), Frame(0x80, "b")}), at(Frame(0x01, "a\xf4").size(), 0)},
      {"binary is not checked", Frame(0x82, "\xff\xfe"), kValid},
      {"the next message starts afresh", Join({Frame(0x81, "a"), Frame(0x81, "\xba")}),
       at(Frame(0x81, "a").size(), 0)},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 30}) {
      TkezWSFrameReader reader;
      reader.SetValidateUTF8(true);
      const size_t failed = FailsAfter(reader, c.bytes, piece);
      if (c.bad == kValid) {
        EXPECT_EQ(failed, kValid) << c.name << ", pieces of " << piece;
        continue;
      }
      // The Read that failed is the one that brought the bad byte.
      EXPECT_GE(failed, c.bad + 1) << c.name << ", pieces of " << piece;
      EXPECT_LT(failed, c.bad + 1 + piece) << c.name << ", pieces of " << piece;
      EXPECT_EQ(reader.ErrorMessage(), "Invalid UTF8 message") << c.name;
      EXPECT_EQ(reader.ErrorCode(), 1007) << c.name;
    }
  }
}

TEST(kezWSFrame, TextCheckAgreesWithTheWholeTextCheck) {
  // Every text of the table, in one frame and cut into fragments anywhere, split anywhere.
  const TBytes texts[] = {
      Bytes("Gr\xc3\xbc\xc3\x9f\x65 \xe2\x98\x83 \xf0\x9f\x98\x80"),
      {0xF4, 0x8F, 0xBF, 0xBF},
      {0xF4, 0x90, 0x80, 0x80},
      {0xE0, 0x9F, 0x80},
      {0xEF, 0xBF, 0xBF},
      {'a', 0xF4},
      {'a', 0xF4, 0x8F},
      {0xF0, 0x8F, 0x80, 0x80},
      {0xC2},
      {0xC1, 0xBF},
  };
  for (const TBytes& text : texts) {
    const bool valid = kezWSIsValidUTF8(text);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      const TBytes bytes = Join({Frame(0x01, Text(std::span(text).first(cut))),
                                 Frame(0x80, Text(std::span(text).subspan(cut)))});
      for (size_t piece : {size_t{1}, size_t{1} << 30}) {
        TkezWSFrameReader reader;
        reader.SetValidateUTF8(true);
        EXPECT_EQ(FailsAfter(reader, bytes, piece) == std::string::npos, valid)
            << ::testing::PrintToString(text) << " cut at " << cut;
      }
    }
  }
}

TEST(kezWSFrame, TextIsLeftUncheckedWhenCompressedOrNotAsked) {
  // A compressed message's bytes are deflate data: its owner checks the inflated text.
  TkezWSFrameReader compressed;
  compressed.SetExtensionNegotiated(true);
  compressed.SetValidateUTF8(true);
  const TOutcome outcome = Drive(compressed, Frame(0xC1, "\xff\xfe"), {1u << 30});
  EXPECT_EQ(outcome.Frames, std::vector<std::string>{"text:1:\xff\xfe"});
  // Checked: a text message, the check on, not compressed.
  TkezWSFrameReader reader;
  reader.SetValidateUTF8(true);
  size_t consumed = 0;
  const TBytes plain = Frame(0x81, "ok");
  ASSERT_EQ(reader.Read(plain, consumed), rsFrame);
  EXPECT_TRUE(reader.Current().FUTF8Checked);
  reader.Current().Clear();
  EXPECT_FALSE(reader.Current().FUTF8Checked);
  reader.SetValidateUTF8(false);
  EXPECT_EQ(Drive(reader, Frame(0x81, "\xff"), {1u << 30}).Frames,
            std::vector<std::string>{"text:1:\xff"});
}

TEST(kezWSFrame, UnmaskedFramesPassWhereMaskingIsNotRequired) {
  const TBytes bytes =
      Join({Frame(0x81, "Hello", false), Frame(0x82, "", false),
            // empty frames in the 16- and 64-bit forms are empty frames
            TBytes{0x82, 0x7E, 0x00, 0x00}, TBytes{0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0},
            Frame(0x81, "masked too")});
  EXPECT_EQ(Drive(bytes, {1}, false).Frames,
            (std::vector<std::string>{"text:1:Hello",
                                      "binary:1:", "binary:1:", "binary:1:", "text:1:masked too"}));
}

TEST(kezWSFrame, MessageSizeLimitIsCheckedBeforeThePayloadIsRead) {
  TkezWSFrameReader reader;
  reader.SetMaxMessageSize(1000);
  // A header announcing more than the limit fails on its last length byte.
  const TBytes header = {0x82, 0xFE, 0x03, 0xE9};
  size_t consumed = 0;
  EXPECT_EQ(reader.Read(header, consumed), rsError);
  EXPECT_EQ(consumed, 4u);
  EXPECT_EQ(reader.ErrorCode(), 1009);
  EXPECT_EQ(reader.ErrorMessage(), "Message exceeds the size limit of 1000 bytes");
  EXPECT_LT(reader.DataMessage().Payload().Bytes().capacity(), 1000u);

  // The limit holds for a message's frames together.
  TkezWSFrameReader fragments;
  fragments.SetMaxMessageSize(1000);
  TOutcome outcome = Drive(fragments,
                           Join({Frame(0x02, std::string(600, 'a')), Frame(0x89, "ping"),
                                 Frame(0x80, std::string(401, 'b'))}),
                           {1u << 30});
  EXPECT_EQ(outcome.Frames.size(), 2u);
  EXPECT_EQ(outcome.Code, 1009);

  // Exactly the limit passes; 0 means no limit.
  TkezWSFrameReader exact;
  exact.SetMaxMessageSize(1000);
  EXPECT_EQ(Drive(exact, Frame(0x82, std::string(1000, 'c')), {1u << 30}).Frames.size(), 1u);
  TkezWSFrameReader unlimited;
  unlimited.SetMaxMessageSize(0);
  EXPECT_EQ(Drive(unlimited, Frame(0x82, std::string(100000, 'c')), {4096}).Frames.size(), 1u);
}

TEST(kezWSFrame, AnnouncedLengthIsNotAllocatedBeforeItsBytesArriveWithoutALimit) {
  TkezWSFrameReader reader;
  reader.SetMaxMessageSize(0);
  const TBytes header = {0x82, 0xFF, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 'x'};
  size_t consumed = 0;
  EXPECT_EQ(reader.Read(header, consumed), rsIncomplete);
  EXPECT_EQ(consumed, header.size());
  EXPECT_LE(reader.DataMessage().Payload().Bytes().capacity(), size_t{16} << 20);
}

// Binary payload storage passes between the messages read on a thread: one connection's message
// still being gathered or not yet delivered keeps its bytes whatever others read and clear.
TEST(kezWSFrame, ReadersOnOneThreadKeepTheirOwnPayloads) {
  const std::string a1(4096, 'a');
  const std::string a2(100, 'A');
  const std::string b(3000, 'b');
  const std::string c(4000, 'c');
  TkezWSFrameReader first;
  TkezWSFrameReader second;
  auto read = [](TkezWSFrameReader& reader, const TBytes& bytes) {
    size_t consumed = 0;
    std::span<const uint8_t> input(bytes);
    TkezWSReadStatus status = rsIncomplete;
    while (!input.empty() && status != rsError) {
      status = reader.Read(input, consumed);
      input = input.subspan(consumed);
    }
    return status;
  };
  // The first reader's message is half in (a non-final frame), the second's is whole.
  ASSERT_EQ(read(first, Frame(0x02, a1)), rsFrame);
  ASSERT_EQ(read(second, Frame(0x82, b)), rsFrame);
  EXPECT_EQ(Text(second.Current().Payload().View()), b);
  second.Current().Clear();
  // The storage the second let go of serves a third message, not the first's.
  TkezWSFrameReader third;
  ASSERT_EQ(read(third, Frame(0x82, c)), rsFrame);
  ASSERT_EQ(read(first, Frame(0x80, a2)), rsFrame);
  EXPECT_EQ(Text(first.Current().Payload().View()), a1 + a2);
  EXPECT_EQ(Text(third.Current().Payload().View()), c);
  first.Current().Clear();
  ASSERT_EQ(read(second, Frame(0x82, b)), rsFrame);
  EXPECT_EQ(Text(second.Current().Payload().View()), b);
  EXPECT_EQ(Text(third.Current().Payload().View()), c);
}

}  // namespace
