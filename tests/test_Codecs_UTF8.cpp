// The rules of well-formed UTF-8 in their one home (Codecs): the lead-byte table against
// Unicode's Table 3-7, the decoder's sequences and maximal ill-formed parts, and the incremental
// validator fed a table of byte sequences whole, split at every offset and one byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Codecs.h"

namespace {

using TBytesList = std::vector<uint8_t>;

// Unicode's Table 3-7, row by row: lead bytes, then the range of the second byte.
struct TRow {
  uint8_t From, To;  // lead bytes
  uint8_t Length;
  uint8_t Low, High;  // second byte
};

const TRow kTable37[] = {
    {0x00, 0x7F, 1, 0x80, 0xBF}, {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

TEST(CodecsUTF8, LeadBytesFollowTable37) {
  for (int b = 0; b < 256; ++b) {
    const TUTF8Lead lead = UTF8Lead(static_cast<uint8_t>(b));
    const TRow* row = nullptr;
    for (const TRow& r : kTable37) {
      if (b >= r.From && b <= r.To) row = &r;
    }
    if (row == nullptr) {
      EXPECT_EQ(lead.Length, 0) << b;  // 80 to C1, F5 to FF start nothing
      continue;
    }
    EXPECT_EQ(lead.Length, row->Length) << b;
    if (row->Length > 1) {
      EXPECT_EQ(lead.Low, row->Low) << b;
      EXPECT_EQ(lead.High, row->High) << b;
    }
  }
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(IsUTF8Continuation(static_cast<uint8_t>(b)), b >= 0x80 && b <= 0xBF) << b;
  }
}

struct TDecodeCase {
  TBytesList Bytes;
  size_t Length;  // 0: ill formed
  size_t Bad;
  char32_t CodePoint;
};

TEST(CodecsUTF8, DecodesOneSequenceOrItsMaximalIllFormedPart) {
  const TDecodeCase cases[] = {
      {{'A'}, 1, 0, U'A'},
      {{0x00}, 1, 0, 0},
      {{0xC2, 0x80}, 2, 0, 0x80},
      {{0xDF, 0xBF, 'x'}, 2, 0, 0x7FF},
      {{0xE0, 0xA0, 0x80}, 3, 0, 0x800},
      {{0xE2, 0x98, 0x83}, 3, 0, 0x2603},
      {{0xED, 0x9F, 0xBF}, 3, 0, 0xD7FF},
      {{0xEF, 0xBF, 0xBF}, 3, 0, 0xFFFF},
      {{0xF0, 0x90, 0x80, 0x80}, 4, 0, 0x10000},
      {{0xF0, 0x9F, 0x98, 0x80}, 4, 0, 0x1F600},
      {{0xF4, 0x8F, 0xBF, 0xBF}, 4, 0, 0x10FFFF},
      {{0x80}, 0, 1, 0xFFFD},                    // a stray continuation byte
      {{0xC0, 0x80}, 0, 1, 0xFFFD},              // an overlong lead starts nothing
      {{0xC2}, 0, 1, 0xFFFD},                    // cut
      {{0xC2, 'a'}, 0, 1, 0xFFFD},               // not continued
      {{0xE0, 0x9F, 0x80}, 0, 1, 0xFFFD},        // overlong: the second byte is out of range
      {{0xE2, 0x98}, 0, 2, 0xFFFD},              // cut after two bytes
      {{0xE2, 0x98, 'a'}, 0, 2, 0xFFFD},         // broken after two bytes
      {{0xED, 0xA0, 0x80}, 0, 1, 0xFFFD},        // a surrogate
      {{0xF0, 0x8F, 0xBF, 0xBF}, 0, 1, 0xFFFD},  // overlong
      {{0xF0, 0x9F, 0x98}, 0, 3, 0xFFFD},        // cut after three bytes
      {{0xF4, 0x90, 0x80, 0x80}, 0, 1, 0xFFFD},  // above U+10FFFF
      {{0xF5, 0x80}, 0, 1, 0xFFFD},
      {{0xFF}, 0, 1, 0xFFFD},
  };
  for (const TDecodeCase& c : cases) {
    const TUTF8Sequence sequence = UTF8DecodeAt(c.Bytes);
    EXPECT_EQ(sequence.Length, c.Length) << ::testing::PrintToString(c.Bytes);
    EXPECT_EQ(sequence.Bad, c.Bad) << ::testing::PrintToString(c.Bytes);
    EXPECT_EQ(sequence.CodePoint, c.CodePoint) << ::testing::PrintToString(c.Bytes);
  }
}

struct TValidateCase {
  const char* Name;
  TBytesList Bytes;
  bool Valid;     // well formed and complete
  int FirstBad;   // offset of the first ill-formed byte, -1: none (the end may still be open)
  uint8_t Lead;   // the open sequence's lead byte at the end
  uint8_t Count;  // and how many of its bytes came
};

const TValidateCase kValidateCases[] = {
    {"Empty", {}, true, -1, 0, 0},
    {"Ascii", {'p', 'l', 'a', 'i', 'n'}, true, -1, 0, 0},
    {"TwoBytes", {0xC2, 0x80, 0xDF, 0xBF}, true, -1, 0, 0},
    {"ThreeBytes", {0xE0, 0xA0, 0x80, 0xED, 0x9F, 0xBF, 0xEF, 0xBF, 0xBF}, true, -1, 0, 0},
    {"FourBytes",
     {0xF0, 0x90, 0x80, 0x80, 0xF3, 0xBF, 0xBF, 0xBF, 0xF4, 0x8F, 0xBF, 0xBF},
     true,
     -1,
     0,
     0},
    {"OverlongTwo", {0xC0, 0x80}, false, 0, 0, 0},
    {"OverlongTwoC1", {0xC1, 0xBF}, false, 0, 0, 0},
    {"OverlongThree", {0xE0, 0x9F, 0x80}, false, 1, 0, 0},
    {"OverlongFour", {0xF0, 0x8F, 0x80, 0x80}, false, 1, 0, 0},
    {"Surrogate", {0xED, 0xA0, 0x80}, false, 1, 0, 0},
    {"AboveUnicode", {0xF4, 0x90, 0x80, 0x80}, false, 1, 0, 0},
    {"StrayContinuation", {'a', 0x80}, false, 1, 0, 0},
    {"ImpossibleBytes", {0xFE}, false, 0, 0, 0},
    {"FiveByteForm", {0xF8, 0x88, 0x80, 0x80, 0x80}, false, 0, 0, 0},
    {"NotContinued", {0xC2, 'a'}, false, 1, 0, 0},
    {"BrokenThird", {0xE2, 0x82, 'a'}, false, 2, 0, 0},
    {"OpenAfterLead", {'a', 0xC2}, false, -1, 0xC2, 1},
    {"OpenAfterTwo", {0xE2, 0x82}, false, -1, 0xE2, 2},
    {"OpenAfterThree", {0xF0, 0x9F, 0x98}, false, -1, 0xF0, 3},
    {"LoneF4", {'a', 0xF4}, false, -1, 0xF4, 1},
    {"BadAfterAGoodText", {'o', 'k', 0xE2, 0x82, 0xAC, 0xFF, 'x'}, false, 5, 0, 0},
};

// Feeds the bytes in pieces of `piece` bytes (0: whole).
TUTF8Validator Validate(const TBytesList& bytes, size_t piece) {
  TUTF8Validator validator;
  std::span<const uint8_t> rest(bytes);
  do {
    const size_t size = piece == 0 ? rest.size() : std::min(piece, rest.size());
    validator.Feed(rest.first(size));
    rest = rest.subspan(size);
  } while (!rest.empty());
  return validator;
}

class UTF8Validator : public testing::TestWithParam<TValidateCase> {};

TEST_P(UTF8Validator, WholeAndInEverySplit) {
  const TValidateCase& c = GetParam();
  for (size_t piece = 0; piece <= c.Bytes.size(); ++piece) {
    const TUTF8Validator validator = Validate(c.Bytes, piece);
    EXPECT_EQ(validator.Complete(), c.Valid) << "pieces of " << piece;
    EXPECT_EQ(validator.Failed(), c.FirstBad >= 0) << "pieces of " << piece;
    EXPECT_EQ(validator.OpenLead(), c.Lead) << "pieces of " << piece;
    EXPECT_EQ(validator.OpenCount(), c.Count) << "pieces of " << piece;
  }
  EXPECT_EQ(IsValidUTF8(c.Bytes), c.Valid);
  // The whole sequences before the fault, or before the sequence the end cuts.
  bool cut = true;
  const size_t whole = UTF8WellFormedPrefix(c.Bytes, cut);
  if (c.Valid) {
    EXPECT_EQ(whole, c.Bytes.size());
    EXPECT_FALSE(cut);
  } else if (c.FirstBad >= 0) {
    EXPECT_LE(whole, static_cast<size_t>(c.FirstBad));
    EXPECT_FALSE(cut);
  } else {
    EXPECT_EQ(whole, c.Bytes.size() - c.Count);
    EXPECT_TRUE(cut);
  }
}

// Feed fails on the very piece that brings the first ill-formed byte, and stays failed.
TEST_P(UTF8Validator, FailsAtTheFirstIllFormedByte) {
  const TValidateCase& c = GetParam();
  if (c.FirstBad < 0) return;
  const auto firstBad = static_cast<size_t>(c.FirstBad);
  TUTF8Validator validator;
  for (size_t i = 0; i < c.Bytes.size(); ++i) {
    EXPECT_EQ(validator.Feed(std::span(c.Bytes).subspan(i, 1)), i < firstBad) << i;
  }
  EXPECT_FALSE(validator.Feed(std::span<const uint8_t>()));
  // Whole, it fails too.
  TUTF8Validator whole;
  EXPECT_FALSE(whole.Feed(c.Bytes));
}

INSTANTIATE_TEST_SUITE_P(Cases, UTF8Validator, testing::ValuesIn(kValidateCases),
                         [](const testing::TestParamInfo<TValidateCase>& info) {
                           return info.param.Name;
                         });

TEST(CodecsUTF8, WordAtATimePathFindsAFaultAtEveryPositionAndAlignment) {
  std::vector<uint8_t> buffer(200 + 8, 'x');
  for (size_t offset = 0; offset < 8; ++offset) {
    std::span<const uint8_t> text(buffer.data() + offset, 200);
    ASSERT_TRUE(IsValidUTF8(text));
    for (size_t at = 0; at < 200; ++at) {
      buffer[offset + at] = 0x80;
      ASSERT_FALSE(IsValidUTF8(text)) << offset << " " << at;
      // Cut into two pieces right there, the fault is still found.
      TUTF8Validator validator;
      validator.Feed(text.first(at));
      ASSERT_FALSE(validator.Feed(text.subspan(at))) << offset << " " << at;
      buffer[offset + at] = 'x';
    }
  }
}

TEST(CodecsUTF8, ResetStartsANewText) {
  TUTF8Validator validator;
  const uint8_t bad[] = {0xFF};
  EXPECT_FALSE(validator.Feed(bad));
  validator.Reset();
  EXPECT_FALSE(validator.Failed());
  EXPECT_TRUE(validator.Complete());
  const uint8_t open[] = {0xE2};
  EXPECT_TRUE(validator.Feed(open));
  EXPECT_FALSE(validator.Complete());
  validator.Reset();
  EXPECT_TRUE(validator.Complete());
}

}  // namespace
