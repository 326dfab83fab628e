// The plain-TCP message reader on plain bytes: a table of inputs, each a list of the pieces the
// bytes arrive in, for the three scan modes; in the mode that finds every delimiter the outcome
// never depends on the split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kezTCP_DelimiterReader.h"

namespace {

using TEvents = std::vector<std::string>;

std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Each Read gets one piece; every message it completes is taken, and with Read calls without
// input the messages it holds besides. Each event is "<message>" or "error:<code>:<message>",
// which ends the run.
TEvents Drive(TtcpEOFScanBuffer mode, std::string_view delimiter,
              const std::vector<std::string>& pieces, int64_t limit) {
  TkezTCPDelimiterReader reader;
  reader.SetScanBuffer(mode);
  reader.SetDelimiter(AsBytes(delimiter));
  reader.SetMaxMessageSize(limit);
  TEvents events;
  for (const std::string& piece : pieces) {
    size_t consumed = 0;
    TkezTCPReadStatus status = reader.Read(AsBytes(piece), consumed);
    EXPECT_EQ(consumed, piece.size());
    while (status == tcpMessage) {
      const TBytes message = reader.TakeMessage();
      events.emplace_back(message.begin(), message.end());
      status = reader.Read({}, consumed);
      EXPECT_EQ(consumed, 0u);
    }
    if (status == tcpError) {
      EXPECT_TRUE(reader.Failed());
      events.push_back("error:" + std::to_string(reader.ErrorCode()) + ":" + reader.ErrorMessage());
      EXPECT_EQ(reader.Read(AsBytes("more"), consumed), tcpError);  // the error stays
      return events;
    }
  }
  return events;
}

struct Case {
  const char* Name;
  TtcpEOFScanBuffer Mode;
  std::string Delimiter;
  std::vector<std::string> Pieces;
  int64_t Limit;
  TEvents Events;
};

const std::string kTooBig = "error:1009:Message exceeds the size limit of 4 bytes";

const Case kCases[] = {
    // Each piece is a message, whatever it holds; no limit applies.
    {"WholeEachPiece", eofScanNone, "\r\n", {"ab", "c\r\nd"}, 0, {"ab", "c\r\nd"}},
    {"WholeIgnoresTheLimit", eofScanNone, "", {"abcdefgh"}, 4, {"abcdefgh"}},
    {"WholeNothing", eofScanNone, "", {""}, 0, {}},
    // The bytes gather until a piece ends with the delimiter.
    {"LatestOneMessage", eofScanLatestBytes, "\r\n", {"ab", "c\r\n"}, 0, {"abc\r\n"}},
    {"LatestKeepsInnerDelimiters", eofScanLatestBytes, "\r\n", {"a\r\nb\r\n"}, 0, {"a\r\nb\r\n"}},
    {"LatestDelimiterSplitBetweenPiecesEndsNothing",
     eofScanLatestBytes,
     "\r\n",
     {"a\r", "\n", "b\r\n"},
     0,
     {"a\r\nb\r\n"}},
    {"LatestEmptyDelimiterNeverEnds", eofScanLatestBytes, "", {"ab", "cd"}, 0, {}},
    {"LatestOverTheLimit", eofScanLatestBytes, "\n", {"abc", "de"}, 4, {kTooBig}},
    {"LatestAtTheLimit", eofScanLatestBytes, "\n", {"abcd"}, 4, {}},
    // A piece that ends the message is not held against the limit.
    {"LatestEndingPieceIsNotLimited", eofScanLatestBytes, "\n", {"abcdefg\n"}, 4, {"abcdefg\n"}},
    // Every delimiter ends a message, however the bytes were split.
    {"AllSplitsEveryMessage", eofScanAllBytes, "\r\n", {"a\r\nb\r\nc"}, 0, {"a\r\n", "b\r\n"}},
    {"AllDelimiterSplitBetweenPieces", eofScanAllBytes, "\r\n", {"a\r", "\n"}, 0, {"a\r\n"}},
    {"AllEmptyMessages", eofScanAllBytes, "\n", {"\n\n"}, 0, {"\n", "\n"}},
    {"AllOverlappingDelimiter", eofScanAllBytes, "aa", {"aaa"}, 0, {"aa"}},
    {"AllEmptyDelimiterNeverEnds", eofScanAllBytes, "", {"a\r\n"}, 0, {}},
    {"AllMessagesBeforeTheLimit", eofScanAllBytes, "\n", {"a\nbcdef"}, 4, {"a\n", kTooBig}},
    // Only what is held without a delimiter counts against the limit.
    {"AllLongMessagesPass", eofScanAllBytes, "\n", {"abcdefg\nhi"}, 4, {"abcdefg\n"}},
};

class TCPDelimiterReader : public testing::TestWithParam<Case> {};

TEST_P(TCPDelimiterReader, AsSplit) {
  const Case& c = GetParam();
  EXPECT_EQ(Drive(c.Mode, c.Delimiter, c.Pieces, c.Limit), c.Events);
}

INSTANTIATE_TEST_SUITE_P(Cases, TCPDelimiterReader, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.Name; });

// With every delimiter found, one piece or one byte at a time gives the same messages (without a
// limit: the limit holds for what is held once the messages of a piece are out).
TEST(TCPDelimiterReaderAllBytes, DoesNotDependOnTheSplit) {
  for (const Case& c : kCases) {
    if (c.Mode != eofScanAllBytes || c.Limit != 0) continue;
    std::string all;
    for (const std::string& piece : c.Pieces) all += piece;
    EXPECT_EQ(Drive(c.Mode, c.Delimiter, {all}, c.Limit), c.Events) << c.Name;
    std::vector<std::string> bytes;
    for (char byte : all) bytes.emplace_back(1, byte);
    EXPECT_EQ(Drive(c.Mode, c.Delimiter, bytes, c.Limit), c.Events) << c.Name;
  }
}

TEST(TCPDelimiterReaderHeld, CountsWhatEndsNoMessage) {
  TkezTCPDelimiterReader reader;
  reader.SetScanBuffer(eofScanAllBytes);
  reader.SetDelimiter(AsBytes("\n"));
  size_t consumed = 0;
  ASSERT_EQ(reader.Read(AsBytes("ab\ncd"), consumed), tcpMessage);
  EXPECT_EQ(reader.Held(), 2u);
  EXPECT_EQ(reader.Read({}, consumed), tcpIncomplete);
  reader.Reset();
  EXPECT_EQ(reader.Held(), 0u);
}

TEST(TCPDelimiterReaderEnds, WithTheWholeDelimiter) {
  EXPECT_TRUE(kezEndsWithDelimiter(AsBytes("ab\r\n"), AsBytes("\r\n")));
  EXPECT_FALSE(kezEndsWithDelimiter(AsBytes("ab\r"), AsBytes("\r\n")));
  EXPECT_FALSE(kezEndsWithDelimiter(AsBytes("\n"), AsBytes("\r\n")));
  EXPECT_FALSE(kezEndsWithDelimiter(AsBytes("ab"), AsBytes("")));
}

}  // namespace
