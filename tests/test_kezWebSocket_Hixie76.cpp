// The hixie-76 codec on plain bytes: the reader fed a table of byte sequences whole, split at
// every offset and one byte at a time (the outcome never depends on the split), and the frames
// the writer builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kezWebSocket_Hixie76.h"

namespace {

using TEvents = std::vector<std::string>;

std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Feeds the bytes in pieces of `piece` bytes (0: whole). Each event is "text:<text>", "close",
// or "error:<code>:<message>", which ends the run. Checks the reader's contract on the way.
TEvents Drive(const std::string& bytes, size_t piece, int64_t limit) {
  TkezWSHixie76Reader reader;
  reader.SetMaxMessageSize(limit);
  TEvents events;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t size = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
    std::span<const uint8_t> input(data + at, size);
    at += size;
    while (!input.empty()) {
      size_t consumed = 0;
      const TkezWSHixie76Status status = reader.Read(input, consumed);
      EXPECT_LE(consumed, input.size());
      if (status == h76Error) {
        EXPECT_EQ(consumed, input.size());
        EXPECT_TRUE(reader.Failed());
        events.push_back("error:" + std::to_string(reader.ErrorCode()) + ":" +
                         reader.ErrorMessage());
        // The error stays.
        size_t again = 0;
        EXPECT_EQ(reader.Read(input, again), h76Error);
        return events;
      }
      if (status == h76Incomplete) {
        EXPECT_EQ(consumed, input.size());
      } else if (reader.Frame() == h76ClosingHandshake) {
        events.push_back("close");
      } else {
        events.push_back("text:" + reader.TakeText());
      }
      input = input.subspan(consumed);
    }
  }
  return events;
}

struct Case {
  const char* Name;
  std::string Bytes;
  int64_t Limit;
  TEvents Events;
  TkezWSHixie76State End;  // where the reader stands after the last byte (without an error)
};

const std::string kTooBig = "error:1009:Message exceeds the size limit of 4 bytes";

const Case kCases[] = {
    {"Empty", "", 0, {}, h76BetweenFrames},
    {"OneText", Bytes({0x00, 'a', 'b', 0xFF}), 0, {"text:ab"}, h76BetweenFrames},
    {"EmptyText", Bytes({0x00, 0xFF}), 0, {"text:"}, h76BetweenFrames},
    {"TwoTexts",
     Bytes({0x00, 'a', 0xFF, 0x00, 'b', 'c', 0xFF}),
     0,
     {"text:a", "text:bc"},
     h76BetweenFrames},
    {"TextWithoutItsEnd", Bytes({0x00, 'a', 'b'}), 0, {}, h76InText},
    {"TextKeepsEveryByteButFF",
     Bytes({0x00, 0x00, 0x01, 0xFE, 0x80, 0xFF}),
     0,
     {"text:" + Bytes({0x00, 0x01, 0xFE, 0x80})},
     h76BetweenFrames},
    {"ClosingHandshake", Bytes({0xFF, 0x00}), 0, {"close"}, h76BetweenFrames},
    {"TextThenClosing",
     Bytes({0x00, 'h', 'i', 0xFF, 0xFF, 0x00}),
     0,
     {"text:hi", "close"},
     h76BetweenFrames},
    {"LoneFF", Bytes({0xFF}), 0, {}, h76AfterFF},
    {"ByteAfterFFIsDropped", Bytes({0xFF, 'x', 0x00, 'a', 0xFF}), 0, {"text:a"}, h76BetweenFrames},
    // The byte after an FF is not looked at again, not even an FF or a 00 that follows it.
    {"FFAfterFFIsDropped", Bytes({0xFF, 0xFF, 0x00}), 0, {}, h76InText},
    {"JunkBetweenFramesIsDropped",
     Bytes({'x', 0x80, 0x7F, 0x00, 'a', 0xFF, 'y'}),
     0,
     {"text:a"},
     h76BetweenFrames},
    {"LengthFrameIsNotRead", Bytes({0x80, 0x02, 'a', 'b'}), 0, {}, h76BetweenFrames},
    {"TextAtTheLimit", Bytes({0x00, 'a', 'b', 'c', 'd', 0xFF}), 4, {"text:abcd"}, h76BetweenFrames},
    {"TextOverTheLimit", Bytes({0x00, 'a', 'b', 'c', 'd', 'e', 0xFF}), 4, {kTooBig}, h76InText},
    {"UnendedTextOverTheLimit", Bytes({0x00, 'a', 'b', 'c', 'd', 'e'}), 4, {kTooBig}, h76InText},
    {"EachTextHasTheLimit",
     Bytes({0x00, 'a', 'b', 'c', 0xFF, 0x00, 'd', 'e', 'f', 0xFF}),
     4,
     {"text:abc", "text:def"},
     h76BetweenFrames},
    {"EventsBeforeTheErrorStay",
     Bytes({0xFF, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'}),
     4,
     {"close", kTooBig},
     h76InText},
};

class Hixie76Reader : public testing::TestWithParam<Case> {};

TEST_P(Hixie76Reader, Whole) {
  const Case& c = GetParam();
  EXPECT_EQ(Drive(c.Bytes, 0, c.Limit), c.Events);
}

TEST_P(Hixie76Reader, SplitAtEveryOffset) {
  const Case& c = GetParam();
  for (size_t piece = 1; piece < c.Bytes.size(); ++piece) {
    EXPECT_EQ(Drive(c.Bytes, piece, c.Limit), c.Events) << "pieces of " << piece;
  }
}

TEST_P(Hixie76Reader, EndsInItsState) {
  const Case& c = GetParam();
  TkezWSHixie76Reader reader;
  reader.SetMaxMessageSize(c.Limit);
  std::span<const uint8_t> input(reinterpret_cast<const uint8_t*>(c.Bytes.data()), c.Bytes.size());
  while (!input.empty()) {
    size_t consumed = 0;
    if (reader.Read(input, consumed) == h76Error) break;
    input = input.subspan(consumed);
  }
  EXPECT_EQ(reader.State(), c.End);
}

INSTANTIATE_TEST_SUITE_P(Cases, Hixie76Reader, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.Name; });

TEST(Hixie76ReaderReset, StartsOverAfterAnError) {
  TkezWSHixie76Reader reader;
  reader.SetMaxMessageSize(1);
  const uint8_t tooBig[] = {0x00, 'a', 'b'};
  size_t consumed = 0;
  ASSERT_EQ(reader.Read(tooBig, consumed), h76Error);
  reader.Reset();
  EXPECT_FALSE(reader.Failed());
  EXPECT_EQ(reader.State(), h76BetweenFrames);
  const uint8_t text[] = {0x00, 'a', 0xFF};
  ASSERT_EQ(reader.Read(text, consumed), h76Done);
  EXPECT_EQ(consumed, 3u);
  EXPECT_EQ(reader.TakeText(), "a");
}

TEST(Hixie76Writer, Frames) {
  EXPECT_EQ(kezWSHixie76Frame(h76Text, "hi"), Bytes({0x00, 'h', 'i', 0xFF}));
  EXPECT_EQ(kezWSHixie76Frame(h76Text, ""), Bytes({0x00, 0xFF}));
  EXPECT_EQ(kezWSHixie76Frame(h76ClosingHandshake, "ignored"), Bytes({0xFF, 0x00}));
  // The writer's kinds keep their former values.
  EXPECT_EQ(static_cast<int>(h76Text), 1);
  EXPECT_EQ(static_cast<int>(h76ClosingHandshake), 3);
}

// What the reader reads back is what the writer wrote, for any text without an FF.
TEST(Hixie76Writer, ReadsBack) {
  for (const std::string& text : {std::string(), std::string("plain"), Bytes({0x00, 0x01, 0xFE})}) {
    const std::string frame = kezWSHixie76Frame(h76Text, text);
    EXPECT_EQ(Drive(frame, 0, 0), TEvents{"text:" + text});
  }
}

}  // namespace
