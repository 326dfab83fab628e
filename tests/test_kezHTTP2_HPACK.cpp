/*
 * Checks an HPACK header compression context against the RFC 7541 Appendix C examples, the
 * hpack-test-case story corpus, a Python decoder and hand-built cases for errors, tables, encoder
 * choices, table-size policy and Huffman coding. Small helpers turn header lists and dynamic
 * tables into plain name/value pairs and bytes into lowercase hex, so comparisons show readable
 * values and ignore the sensitive flag. A context keeps its dynamic table from one block to the
 * next, so the blocks of one sequence or story must go, in order, through one context. A fresh
 * context starts each sequence or story. Incremental decoding is driven as BeginBlock, then any
 * number of DecodeFragment calls, then EndBlock.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestProcess.h"
#include "kezHPackStories.h"
#include "kezHTTP2_HPACK.h"

namespace {

using kezHPackStories::FromHex;

// Writes each byte as two lowercase digits, high nibble first, so the byte 0xC3 becomes "c3". The
// cast to uint8_t keeps bytes of 0x80 and above from giving negative indexes when char is signed.
std::string ToHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += digits[static_cast<uint8_t>(c) >> 4];
    hex += digits[static_cast<uint8_t>(c) & 15];
  }
  return hex;
}

// Views the byte vector as characters so both overloads give the same text for the same bytes.
std::string ToHex(const TBytes& bytes) {
  return ToHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

using kezHPackStories::Fields;

// Only name and value are copied, so a comparison against expected Fields ignores the sensitive
// flag.
Fields ToFields(const TkezHTTP2_HeaderList& list) {
  Fields fields;
  for (const auto& field : list) fields.emplace_back(field.FName, field.FValue);
  return fields;
}

TkezHTTP2_HeaderList ToList(const Fields& fields) {
  TkezHTTP2_HeaderList list;
  for (const auto& [name, value] : fields) list.emplace_back(name, value);
  return list;
}

// Reads the table through HeaderTable(), so an encoder and a decoder can be compared the same way.
// Item(0) comes first, which gives the newest-first order used by Block::table.
Fields DynamicTable(TkezHTTP2_HPACK& context) {
  Fields fields;
  const TkezHTTP2_DynamicTable& table = context.HeaderTable().DynamicTable();
  for (size_t i = 0; i < table.Count(); ++i)
    fields.emplace_back(table.Item(i).FName, table.Item(i).FValue);
  return fields;
}

// --- RFC 7541 Appendix C ---

struct Block {
  const char* name;
  const char* wire;
  // The list that decoding the wire must give, and the list the encoder is given.
  Fields headers;
  Fields table;  // newest first
  size_t tableSize;
};

// The request lists are shared by C.3 and C.4, which send the same fields without and with Huffman
// coding and so leave the same tables.
const Fields kRequest1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields kRequest2 = {{":method", "GET"},
                          {":scheme", "http"},
                          {":path", "/"},
                          {":authority", "www.example.com"},
                          {"cache-control", "no-cache"}};
const Fields kRequest3 = {{":method", "GET"},
                          {":scheme", "https"},
                          {":path", "/index.html"},
                          {":authority", "www.example.com"},
                          {"custom-key", "custom-value"}};
const Fields kRequestTable1 = {{":authority", "www.example.com"}};
// 57 for :authority plus 13 + 8 + 32 = 53 for cache-control gives the 110 expected after the
// second request.
const Fields kRequestTable2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Fields kRequestTable3 = {{"custom-key", "custom-value"},
                               {"cache-control", "no-cache"},
                               {":authority", "www.example.com"}};

const char* const kDate1 = "Mon, 21 Oct 2013 20:13:21 GMT";
const char* const kDate2 = "Mon, 21 Oct 2013 20:13:22 GMT";
const char* const kLocation = "https://www.example.com";
const char* const kCookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
const Fields kResponse1 = {
    {":status", "302"}, {"cache-control", "private"}, {"date", kDate1}, {"location", kLocation}};
const Fields kResponse2 = {
    {":status", "307"}, {"cache-control", "private"}, {"date", kDate1}, {"location", kLocation}};
const Fields kResponse3 = {
    {":status", "200"},      {"cache-control", "private"}, {"date", kDate2},
    {"location", kLocation}, {"content-encoding", "gzip"}, {"set-cookie", kCookie}};
// 63 + 65 + 52 + 42 = 222 bytes, which fits the 256-byte table used by C.5 and C.6.
const Fields kResponseTable1 = {
    {"location", kLocation}, {"date", kDate1}, {"cache-control", "private"}, {":status", "302"}};
// Adding ":status" "307" (42 bytes) to 222 would reach 264, over 256, so the oldest entry,
// ":status" "302", is evicted and the size stays 222.
const Fields kResponseTable2 = {
    {":status", "307"}, {"location", kLocation}, {"date", kDate1}, {"cache-control", "private"}};
// The cookie value is 56 bytes, so set-cookie takes 10 + 56 + 32 = 98. Adding 52 for
// content-encoding and 65 for date gives the 215 expected after C.5.3 and C.6.3.
const Fields kResponseTable3 = {
    {"set-cookie", kCookie}, {"content-encoding", "gzip"}, {"date", kDate2}};

struct Sequence {
  const char* name;
  // Set directly on the context's dynamic table before the first block, without a size update on
  // the wire.
  size_t tableSize;
  // Only used when encoding. The decoder reads Huffman or raw strings from the wire as they come.
  TkezHPackHuffmanStrategy strategy;
  bool encoderMatches;  // our encoder's choices give these exact bytes
  std::vector<Block> blocks;
};

// Built once on first use and returned by reference, so each test walks the same vectors.
const std::vector<Sequence>& AppendixC() {
  static const std::vector<Sequence> sequences = {
      {"C.2",
       4096,
       h2huNever,
       false,
       {{"C.2.1",
         "400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572",
         {{"custom-key", "custom-header"}},
         {{"custom-key", "custom-header"}},
         55},
        {"C.2.2",
         "040c 2f73 616d 706c 652f 7061 7468",
         {{":path", "/sample/path"}},
         {{"custom-key", "custom-header"}},
         55},
        {"C.2.3",
         "1008 7061 7373 776f 7264 0673 6563 7265 74",
         {{"password", "secret"}},
         {{"custom-key", "custom-header"}},
         55},
        {"C.2.4", "82", {{":method", "GET"}}, {{"custom-key", "custom-header"}}, 55}}},
      {"C.3",
       4096,
       h2huNever,
       true,
       {{"C.3.1", "8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", kRequest1, kRequestTable1,
         57},
        {"C.3.2", "8286 84be 5808 6e6f 2d63 6163 6865", kRequest2, kRequestTable2, 110},
        {"C.3.3", "8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65",
         kRequest3, kRequestTable3, 164}}},
      {"C.4",
       4096,
       h2huIfSmaller,
       true,
       {{"C.4.1", "8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", kRequest1, kRequestTable1, 57},
        {"C.4.2", "8286 84be 5886 a8eb 1064 9cbf", kRequest2, kRequestTable2, 110},
        {"C.4.3", "8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", kRequest3,
         kRequestTable3, 164}}},
      {"C.5",
       256,
       h2huNever,
       true,
       {{"C.5.1",
         "4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 "
         "303a 3133 3a32 3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 "
         "6f6d",
         kResponse1, kResponseTable1, 222},
        {"C.5.2", "4803 3330 37c1 c0bf", kResponse2, kResponseTable2, 222},
        {"C.5.3",
         "88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 "
         "5a04 677a 6970 7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 "
         "5745 4f49 553b 206d 6178 2d61 6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31",
         kResponse3, kResponseTable3, 215}}},
      // "307" codes to 3 bytes either way; the RFC's encoder chose Huffman.
      {"C.6",
       256,
       h2huAlways,
       true,
       {{"C.6.1",
         "4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b "
         "ff6e 919d 29ad 1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
         kResponse1, kResponseTable1, 222},
        {"C.6.2", "4883 640e ffc1 c0bf", kResponse2, kResponseTable2, 222},
        {"C.6.3",
         "88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad "
         "94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 "
         "65c0 03ed 4ee5 b106 3d50 07",
         kResponse3, kResponseTable3, 215}}},
  };
  // The C.2 blocks leave the 55-byte custom-key entry as the only entry, since the later C.2
  // blocks add nothing to the table.
  return sequences;
}

// Each sequence gets its own decoder, and its blocks share that decoder's table. Every block
// therefore depends on the table the previous block left.
TEST(HPACK, AppendixCDecodesToTheListsAndTables) {
  for (const Sequence& sequence : AppendixC()) {
    TkezHTTP2_HPACK decoder;
    decoder.HeaderTable().DynamicTable().SetMaxTableSize(sequence.tableSize);
    for (const Block& block : sequence.blocks) {
      SCOPED_TRACE(block.name);
      TkezHTTP2_HeaderList list;
      ASSERT_TRUE(decoder.Decode(FromHex(block.wire), list)) << decoder.ErrorMessage();
      EXPECT_EQ(ToFields(list), block.headers);
      EXPECT_EQ(DynamicTable(decoder), block.table);
      EXPECT_EQ(decoder.DynamicTableUsedSize(), block.tableSize);
    }
  }
}

// Uses the same bytes as C.2.3. The field decodes from a never-indexed literal and must keep that
// as the sensitive flag.
TEST(HPACK, AppendixCNeverIndexedFieldIsMarkedSensitive) {
  TkezHTTP2_HPACK decoder;
  TkezHTTP2_HeaderList list;
  ASSERT_TRUE(decoder.Decode(FromHex("1008 7061 7373 776f 7264 0673 6563 7265 74"), list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].FSensitive);
}

// C.2 is skipped because its blocks use representations this encoder does not choose. Both sides
// go through ToHex(FromHex(...)), so the spacing in the vectors does not matter and a mismatch
// prints as hex.
TEST(HPACK, EncoderWritesTheAppendixCBytes) {
  for (const Sequence& sequence : AppendixC()) {
    if (!sequence.encoderMatches) continue;
    TkezHTTP2_HPACK encoder;
    encoder.SetHuffmanStrategy(sequence.strategy);
    encoder.HeaderTable().DynamicTable().SetMaxTableSize(sequence.tableSize);
    for (const Block& block : sequence.blocks) {
      SCOPED_TRACE(block.name);
      TBytes wire;
      encoder.Encode(ToList(block.headers), wire);
      EXPECT_EQ(ToHex(wire), ToHex(FromHex(block.wire)));
      EXPECT_EQ(DynamicTable(encoder), block.table);
    }
  }
}

// Every block of Appendix C, split at every offset and fed a byte at a time, decodes the same.
TEST(HPACK, DecoderResumesAtEveryByteOffset) {
  // For each split value, a block longer than the split is cut in two there, and a shorter block
  // is fed one byte at a time. The loop ends at the first split that no block is long enough to
  // use. For example, C.5.2 has 8 bytes, so from split 8 on it is fed byte by byte while C.5.1 is
  // still cut.
  for (const Sequence& sequence : AppendixC()) {
    for (size_t split = 0;; ++split) {
      // A new decoder for every split, so each pass starts from an empty table and replays the
      // whole sequence.
      TkezHTTP2_HPACK decoder;
      decoder.HeaderTable().DynamicTable().SetMaxTableSize(sequence.tableSize);
      bool splitUsed = false;
      for (const Block& block : sequence.blocks) {
        const TBytes wire = FromHex(block.wire);
        SCOPED_TRACE(std::string(block.name) + " split " + std::to_string(split));
        TkezHTTP2_HeaderList list;
        decoder.BeginBlock();
        const std::span<const uint8_t> bytes(wire);
        if (split < wire.size()) {
          splitUsed = true;
          // With split 0 the first fragment is empty, which must also be accepted.
          ASSERT_TRUE(decoder.DecodeFragment(bytes.first(split), list));
          ASSERT_TRUE(decoder.DecodeFragment(bytes.subspan(split), list));
        } else {
          for (size_t i = 0; i < wire.size(); ++i)
            ASSERT_TRUE(decoder.DecodeFragment(bytes.subspan(i, 1), list));
        }
        // EndBlock is where a block that stops inside a field is caught, so it is checked on every
        // path.
        ASSERT_TRUE(decoder.EndBlock());
        EXPECT_EQ(ToFields(list), block.headers);
      }
      if (!splitUsed) break;
    }
  }
}

// --- hpack-test-case stories ---

std::vector<kezHPackStories::Story> Stories(const std::string& directory) {
  // KEZ_HPACK_TEST_CASES is pasted into a string literal on the next line, so it must be a string
  // literal. Each story is a vector of cases.
  auto stories = kezHPackStories::ReadStories(KEZ_HPACK_TEST_CASES, directory);
  EXPECT_FALSE(stories.empty()) << "no stories in " KEZ_HPACK_TEST_CASES "/" << directory;
  return stories;
}

// Each encoder's stories, decoded case by case in one context per story. Each block goes in as
// three pieces cut at offsets that change from case to case, so that fields resume everywhere.
TEST(HPACK, DecodesEveryHpackTestCaseStory) {
  // Counts decoded blocks across all directories. The count shifts the cut points and, at the end,
  // shows that the corpus was actually read.
  size_t blocks = 0;
  for (const char* directory :
       {"nghttp2", "nghttp2-change-table-size", "haskell-http2-linear", "go-hpack"}) {
    const auto stories = Stories(directory);
    for (size_t s = 0; s < stories.size(); ++s) {
      TkezHTTP2_HPACK decoder;
      for (size_t c = 0; c < stories[s].size(); ++c) {
        SCOPED_TRACE(std::string(directory) + " story " + std::to_string(s) + " case " +
                     std::to_string(c));
        const kezHPackStories::Case& testCase = stories[s][c];
        // Only cases that carry a table size change the decoder's limit. The others keep the last
        // one set.
        if (testCase.tableSize) decoder.SetDynamicTableSizeLimit(*testCase.tableSize);
        const std::span<const uint8_t> bytes(testCase.wire);
        // For example, with blocks = 3 and a 10-byte wire, cut1 = 21 % 10 = 1 and cut2 = 1 + 9 / 2
        // = 5, giving pieces [0,1), [1,5) and [5,10). An empty wire gives three empty pieces.
        const size_t cut1 = bytes.empty() ? 0 : (blocks * 7) % bytes.size();
        const size_t cut2 = cut1 + (bytes.size() - cut1) / 2;
        TkezHTTP2_HeaderList list;
        decoder.BeginBlock();
        ASSERT_TRUE(decoder.DecodeFragment(bytes.first(cut1), list)) << decoder.ErrorMessage();
        ASSERT_TRUE(decoder.DecodeFragment(bytes.subspan(cut1, cut2 - cut1), list))
            << decoder.ErrorMessage();
        ASSERT_TRUE(decoder.DecodeFragment(bytes.subspan(cut2), list)) << decoder.ErrorMessage();
        ASSERT_TRUE(decoder.EndBlock()) << decoder.ErrorMessage();
        // ASSERT stops the story at the first mismatch, since later cases depend on the table the
        // earlier ones left.
        ASSERT_EQ(ToFields(list), testCase.headers);
        ++blocks;
      }
    }
  }
  EXPECT_GT(blocks, 10000u);
}

// The raw-data stories through our encoder, the table-size policy applied before each block as
// the frame layer does. Returns one vector of blocks per story.
std::vector<std::vector<TBytes>> EncodeRawStories(std::vector<std::vector<Fields>>& lists) {
  std::vector<std::vector<TBytes>> encoded;
  for (const auto& story : Stories("raw-data")) {
    TkezHTTP2_HPACK encoder;
    encoded.emplace_back();
    lists.emplace_back();
    for (const kezHPackStories::Case& testCase : story) {
      lists.back().push_back(testCase.headers);
      // Called before every block, so the encoder may change its table size and announce it at the
      // start of the block.
      encoder.ApplyTableSizePolicy();
      TBytes block;
      encoder.Encode(ToList(testCase.headers), block);
      encoded.back().push_back(std::move(block));
    }
  }
  return encoded;
}

// A fresh decoder per story with its default limits must follow every table-size update the policy
// made.
TEST(HPACK, RawDataStoriesRoundTripThroughOurEncoder) {
  std::vector<std::vector<Fields>> lists;
  const auto encoded = EncodeRawStories(lists);
  ASSERT_FALSE(encoded.empty());
  for (size_t s = 0; s < encoded.size(); ++s) {
    TkezHTTP2_HPACK decoder;
    for (size_t c = 0; c < encoded[s].size(); ++c) {
      SCOPED_TRACE("story " + std::to_string(s) + " case " + std::to_string(c));
      TkezHTTP2_HeaderList list;
      ASSERT_TRUE(decoder.Decode(encoded[s][c], list)) << decoder.ErrorMessage();
      ASSERT_EQ(ToFields(list), lists[s][c]);
    }
  }
}

TEST(HPACK, PythonHpackDecodesOurEncoderOutput) {
  // Skipped rather than failed when no interpreter is installed at that path.
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  std::vector<std::vector<Fields>> lists;
  const auto encoded = EncodeRawStories(lists);
  ASSERT_FALSE(encoded.empty());
  std::string input;
  std::string expected;
  for (size_t s = 0; s < encoded.size(); ++s) {
    // The script's input is a "story" line before each story and then one hex line per block, with
    // "-" for an empty block so that no block line is blank.
    input += "story\n";
    for (size_t c = 0; c < encoded[s].size(); ++c) {
      input += (encoded[s][c].empty() ? "-" : ToHex(encoded[s][c])) + "\n";
      for (const auto& [name, value] : lists[s][c])
        expected += ToHex(name) + " " + ToHex(value) + "\n";
      expected += "\n";
    }
  }
  TestProcess python({"/usr/bin/python3", KEZ_TEST_DATA "/hpack/decode_blocks.py"});
  python.Write(input);
  python.CloseInput();
  // The exit status must be 0, and on failure only the first 2000 characters of the output are
  // shown.
  ASSERT_EQ(python.WaitForExit(120000), 0) << python.Output().substr(0, 2000);
  // Compared with == so a mismatch does not print both large strings in full.
  EXPECT_TRUE(python.Output() == expected) << "python3-hpack decoded something else";
}

// --- Decoder errors ---

TEST(HPACK, MalformedBlocksAreCompressionErrors) {
  // Each malformed wire is paired with the exact ErrorMessage text it must produce.
  struct Case {
    const char* wire;
    const char* message;
  } cases[] = {
      {"80", "Table Header item not found."},        // index 0
      {"be", "Table Header item not found."},        // past the empty dynamic table
      {"7e 01 61", "Table Header item not found."},  // name index past the table
      {"40 00 01 61", "HPACK: field name cannot be empty."},
      {"82 3f e1 1f", "Table update is not allowed."},  // after the first field
      {"3f e2 1f", "Table size limit exceeded"},        // 4097
      {"ff ff ff ff ff 0f", "HPACK: integer exceeds its limit."},
      {"ff 80 80 80 80 80 01", "HPACK: integer exceeds its limit."},  // zeros past 28 bits
      {"00 7f 82 ff 3f", "Maximum string length exceeded"},           // 1048577
      {"00 84 ff ff ff ff", "Encountered EOS in huffman code"},
      {"00 82 1f ff 00", "Padding exceeds 7 bits"},  // "a" and 11 one bits
      {"00 81 18 00", "Invalid padding"},            // "a" padded with zeros
      {"40 0a 63", "HPACK: header block ends inside a field."},
      {"ff", "HPACK: header block ends inside a field."},
  };
  // Every case gets a new decoder, since an error leaves the context unusable, as the last check
  // of the loop shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    TkezHTTP2_HPACK decoder;
    TkezHTTP2_HeaderList list;
    EXPECT_FALSE(decoder.Decode(FromHex(c.wire), list));
    EXPECT_EQ(decoder.ErrorMessage(), c.message);
    // A failed context stays failed.
    EXPECT_FALSE(decoder.Decode(FromHex("82"), list));
  }
}

TEST(HPACK, SizeUpdatesAtTheStartOfABlockAreApplied) {
  TkezHTTP2_HPACK decoder;
  TkezHTTP2_HeaderList list;
  // Puts one entry in the table so the following updates have something to clear.
  ASSERT_TRUE(decoder.Decode(
      FromHex("400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572"), list));
  // Two updates (0, then 4096) before the first field: the table is emptied and regrown.
  ASSERT_TRUE(decoder.Decode(FromHex("20 3f e1 1f 82"), list)) << decoder.ErrorMessage();
  // The update to 0 evicted the entry, and regrowing does not bring it back.
  EXPECT_EQ(decoder.DynamicTableLength(), 0u);
  EXPECT_EQ(decoder.HeaderTable().MaxDynamicTableSize(), 4096u);
  // A block that is only an update is a block (the next block may update again).
  ASSERT_TRUE(decoder.Decode(FromHex("3f 45"), list));
  EXPECT_EQ(decoder.HeaderTable().MaxDynamicTableSize(), 100u);
}

// A list over the limit is decoded to its end, so the table stays in step; its fields past the
// limit are dropped, and the next block starts a fresh count.
TEST(HPACK, HeaderListLimitRefusesTheListButKeepsTheTables) {
  TkezHTTP2_HPACK encoder;
  TkezHTTP2_HPACK decoder;
  decoder.SetMaxHeaderListSize(100);
  const TkezHTTP2_HeaderList big = {{"x-one", std::string(40, 'a')},
                                    {"x-two", std::string(40, 'b')}};
  TBytes block;
  encoder.Encode(big, block);
  TkezHTTP2_HeaderList list;
  ASSERT_TRUE(decoder.Decode(block, list));
  EXPECT_TRUE(decoder.HeaderListTooLarge());
  EXPECT_EQ(list.size(), 1u);
  // The reported size is the full 154, counting the dropped field.
  EXPECT_EQ(decoder.HeaderListSize(), 2 * (5 + 40 + 32u));
  // The tables match, so later blocks that index these entries still decode.
  EXPECT_EQ(DynamicTable(decoder), DynamicTable(encoder));

  block.clear();
  encoder.Encode(TkezHTTP2_HeaderList{big[1]}, block);
  // The encoder's table already holds this exact field, so one index byte suffices.
  EXPECT_EQ(block.size(), 1u);  // indexed from the dynamic table
  ASSERT_TRUE(decoder.Decode(block, list));
  EXPECT_FALSE(decoder.HeaderListTooLarge());
  EXPECT_EQ(ToFields(list), (Fields{{"x-two", std::string(40, 'b')}}));
}

// --- Tables ---

TEST(HPACK, DynamicTableEvictsOldestAndEmptiesForAnOversizedEntry) {
  TkezHTTP2_DynamicTable table;
  table.SetMaxTableSize(100);
  table.AddItem("a", std::string(20, 'x'));  // 53
  table.AddItem("b", std::string(10, 'y'));  // 43
  // 53 + 43 = 96 of 100.
  EXPECT_EQ(table.UsedSize(), 96u);
  // 96 + 33 = 129 is over 100, so the oldest entry goes, leaving 43 + 33 = 76.
  table.AddItem("c", "");  // 33: evicts "a"
  ASSERT_EQ(table.Count(), 2u);
  EXPECT_EQ(table.Item(0).FName, "c");
  EXPECT_EQ(table.Item(1).FName, "b");
  EXPECT_EQ(table.UsedSize(), 76u);
  table.SetMaxTableSize(40);  // evicts "b"
  EXPECT_EQ(table.Count(), 1u);
  EXPECT_EQ(table.UsedSize(), 33u);
  // RFC 7541 section 4.4: an entry larger than the table empties it, without an error.
  table.AddItem("d", std::string(100, 'z'));
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.UsedSize(), 0u);
}

// The static table fills indexes 1 to 61, and dynamic entries follow from 62, newest first. Here
// "x-custom" is 62 and "cache-control" is 63. A full name-and-value match sets full, and a match
// on the name alone gives the index with full false.
TEST(HPACK, HeaderTableMatchOrder) {
  TkezHTTP2_HeaderTable table;
  table.DynamicTable().AddItem("cache-control", "private");
  table.DynamicTable().AddItem("x-custom", "1");
  bool full = false;
  EXPECT_EQ(table.GetBestMatchingIndex({":method", "GET"}, full), 2);
  EXPECT_TRUE(full);
  EXPECT_EQ(table.GetBestMatchingIndex({"cache-control", "private"}, full), 63);
  EXPECT_TRUE(full);
  EXPECT_EQ(table.GetBestMatchingIndex({"cache-control", "no-store"}, full), 24);
  EXPECT_FALSE(full);
  EXPECT_EQ(table.GetBestMatchingIndex({"x-custom", "2"}, full), 62);
  EXPECT_FALSE(full);
  EXPECT_EQ(table.GetBestMatchingIndex({"x-other", "2"}, full), -1);
  EXPECT_EQ(table.GetItem(0), nullptr);
  // 64 is past 61 static entries plus 2 dynamic ones, just as 0 is before the first.
  EXPECT_EQ(table.GetItem(64), nullptr);
  EXPECT_EQ(table.GetItem(61)->FName, "www-authenticate");
}

// --- Encoder choices ---

TEST(HPACK, EncoderRepresentations) {
  struct Case {
    const char* name;
    TkezHTTP2_TableEntry field;
    size_t tableSize;
    const char* wire;
    size_t tableLength;
  } cases[] = {
      {"static full match", {":method", "GET"}, 4096, "82", 0},
      {"static name, new value, indexed", {":path", "/x"}, 4096, "44 02 2f 78", 1},
      {"sensitive: never indexed", {"authorization", "k", true}, 4096, "1f 08 01 6b", 0},
      {"sensitive new name", {"x-k", "v", true}, 4096, "10 03 782d6b 01 76", 0},
      {"sensitive in the static table: still a literal",
       {"authorization", "", true},
       4096,
       "1f 08 00",
       0},
      {"too large for the table: not indexed", {"x-k", "v"}, 20, "00 03 782d6b 01 76", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TkezHTTP2_HPACK encoder;
    // Huffman coding is turned off so the expected wires carry the strings as plain bytes.
    encoder.SetHuffmanStrategy(h2huNever);
    encoder.HeaderTable().DynamicTable().SetMaxTableSize(c.tableSize);
    TBytes wire;
    encoder.Encode(TkezHTTP2_HeaderList{c.field}, wire);
    EXPECT_EQ(ToHex(wire), ToHex(FromHex(c.wire)));
    // Only literals with incremental indexing add an entry. Sensitive fields, static full matches
    // and fields too large for the table leave it empty.
    EXPECT_EQ(encoder.DynamicTableLength(), c.tableLength);
  }
}

TEST(HPACK, EncoderIntoABufferStopsAtTheFirstFieldThatDoesNotFitAndDoesNotIndexIt) {
  TkezHTTP2_HPACK encoder;
  encoder.SetHuffmanStrategy(h2huNever);
  const TkezHTTP2_HeaderList fields = {{":method", "GET"}, {"x-long", std::string(20, 'v')}};
  uint8_t buffer[16] = {};
  size_t used = 0;
  size_t count = 0;
  // Writing starts at buffer[2], as the last check shows. The 20-byte value of the second field
  // does not fit in what is left of the 16 bytes, so only the first field is counted.
  encoder.Encode(buffer, 2, fields, used, count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(buffer[2], 0x82);
  // The skipped field must not enter the table, or the encoder's table would differ from the one
  // the peer builds.
  EXPECT_EQ(encoder.DynamicTableLength(), 0u);
}

TEST(HPACK, TableSizeChangesAreAnnouncedAtTheNextBlock) {
  TkezHTTP2_HPACK encoder;
  TkezHTTP2_HPACK decoder;
  // After each block the decoder's table must equal the encoder's, which also checks that every
  // announced size update was decoded.
  auto roundTrip = [&](const TkezHTTP2_HeaderList& fields) {
    TBytes block;
    encoder.Encode(fields, block);
    TkezHTTP2_HeaderList list;
    EXPECT_TRUE(decoder.Decode(block, list)) << decoder.ErrorMessage();
    EXPECT_EQ(DynamicTable(decoder), DynamicTable(encoder));
    return block;
  };
  roundTrip({{"x-a", "1"}});
  // Shrunk and regrown before the next block: both values are announced, smallest first.
  encoder.SetDynamicTableSize(100);
  encoder.SetDynamicTableSize(4096);
  EXPECT_EQ(ToHex(roundTrip({})), "3f453fe11f");
  // The pending updates were consumed by the previous block, so an empty list now yields an empty
  // block.
  EXPECT_EQ(roundTrip({}).size(), 0u);  // nothing pending any more
  // Above our own limit it is clamped.
  encoder.SetDynamicTableSize(10000);
  EXPECT_EQ(encoder.DynamicTableSize(), 4096u);
  // The peer's SETTINGS_HEADER_TABLE_SIZE of 0: announced, and nothing is indexed after it.
  roundTrip({{"x-b", "2"}});
  encoder.SetPeerMaxTableSize(0);
  const TBytes block = roundTrip({{"x-c", "3"}});
  // The block opens with a size update to 0 before its field.
  EXPECT_EQ(block[0], 0x20);
  EXPECT_EQ(encoder.DynamicTableLength(), 0u);
  encoder.ApplyTableSizePolicy();
  // The policy may grow the table, but only up to the peer's limit, which is now 0.
  EXPECT_EQ(encoder.DynamicTableSize(), 0u);  // the policy stays within the peer's limit
}

TEST(HPACK, TableSizePolicyGrowsToTheLimitThenHalves) {
  TkezHTTP2_HPACK encoder;
  encoder.SetDynamicTableSize(1000);
  TBytes block;
  // The entry takes 6 + 900 + 32 = 938 bytes.
  encoder.Encode(TkezHTTP2_HeaderList{{"x-fill", std::string(900, 'f')}}, block);
  encoder.ApplyTableSizePolicy();  // 938 of 1000 used: up to the limit
  EXPECT_EQ(encoder.DynamicTableSize(), 4096u);
  // Each entry is 7 + 900 + 32 = 939 bytes. With the limit now 4096, the total of 938 + 4 × 939 =
  // 4694 evicts the first entry, leaving 3756, which is above 90% of 4096.
  for (int i = 0; i < 4; ++i)
    encoder.Encode(TkezHTTP2_HeaderList{{"x-fill" + std::to_string(i), std::string(900, 'g')}},
                   block);
  encoder.ApplyTableSizePolicy();  // over 90% of the limit: halved
  EXPECT_EQ(encoder.DynamicTableSize(), 2048u);
  // Halving to 2048 evicts down to two entries, 1878 bytes.
  EXPECT_LE(encoder.DynamicTableUsedSize(), 2048u);
}

TEST(HPACK, HuffmanCodesEveryByteValue) {
  std::string all;
  // Includes byte 0 and bytes of 0x80 and above, so every code in the Huffman table is used.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  TBytes code;
  kezHPackHuffmanEncode(all, code);
  // kezHPackHuffmanLength must predict exactly the bytes kezHPackHuffmanEncode writes.
  EXPECT_EQ(code.size(), kezHPackHuffmanLength(all));
  std::string decoded;
  std::string error;
  ASSERT_TRUE(kezHPackHuffmanDecode(code, decoded, error)) << error;
  EXPECT_EQ(decoded, all);
  // RFC 7541 C.4.1: "www.example.com".
  code.clear();
  kezHPackHuffmanEncode("www.example.com", code);
  EXPECT_EQ(ToHex(code), "f1e3c2e5f23a6ba0ab90f4ff");
}

// Bytes outside ASCII go through both ways unchanged.
TEST(HPACK, NamesAndValuesAreBytes) {
  TkezHTTP2_HPACK encoder;
  TkezHTTP2_HPACK decoder;
  const TkezHTTP2_HeaderList fields = {
      {"x-bin", std::string("\x00\xff\xc3\x28 gr\xc3\xbc\xc3\x9f", 11)}};
  TBytes block;
  encoder.Encode(fields, block);
  TkezHTTP2_HeaderList list;
  ASSERT_TRUE(decoder.Decode(block, list));
  // Compared through ToFields, so only names and values have to survive the round trip.
  EXPECT_EQ(ToFields(list), ToFields(fields));
}

}  // namespace
