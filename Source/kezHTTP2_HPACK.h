// HPACK header compression (RFC 7541) without sockets: the header tables, an encoder that writes
// header blocks into bytes, and a decoder that takes a block in pieces of any size and can stop
// and resume inside an integer or a string. Each HTTP/2 connection has one context that encodes
// its own blocks and another that decodes the peer's. Names and values are bytes both ways.
//
// Every decoding failure is a COMPRESSION_ERROR of the connection (RFC 9113 section 4.3): the
// decoder reports it once and stays failed, and the connection answers with GOAWAY.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"

// Overhead counted for every entry of a table and every field of a header list
// (RFC 7541 section 4.1, RFC 9113 section 6.5.2).
inline constexpr size_t kezHPackEntryOverhead = 32;
// Largest decoded string.
inline constexpr size_t kezHPackMaxStringLength = 1048576;
// Default size of a dynamic table (SETTINGS_HEADER_TABLE_SIZE).
inline constexpr uint32_t kezHPackDefaultTableSize = 4096;
// Default limit of a decoded header list, counted as name + value + 32 per field.
inline constexpr size_t kezHPackDefaultMaxHeaderListSize = 65536;

// One header field, or one entry of a header table.
class TkezHTTP2_TableEntry {
 public:
  TkezHTTP2_TableEntry() = default;
  TkezHTTP2_TableEntry(std::string aName, std::string aValue, bool aSensitive = false)
      : FName(std::move(aName)), FValue(std::move(aValue)), FSensitive(aSensitive) {}

  std::string FName;
  std::string FValue;
  // Never indexed, by us or by any intermediary (RFC 7541 section 7.1.3).
  bool FSensitive = false;

  size_t NameLength() const noexcept { return FName.size(); }
  size_t ValueLength() const noexcept { return FValue.size(); }
  // What the entry counts in a table or a header list.
  size_t Size() const noexcept { return FName.size() + FValue.size() + kezHPackEntryOverhead; }

  bool operator==(const TkezHTTP2_TableEntry& aOther) const {
    return FName == aOther.FName && FValue == aOther.FValue;
  }
};

using TkezHTTP2_HeaderList = std::vector<TkezHTTP2_TableEntry>;

// The hashes that table lookups compare before names and values.
size_t kezHPackNameHash(std::string_view aName) noexcept;
size_t kezHPackFieldHash(size_t aNameHash, std::string_view aValue) noexcept;

// The dynamic table: newest entry at index 0.
class TkezHTTP2_DynamicTable {
 public:
  size_t Count() const noexcept { return FItems.size(); }
  const TkezHTTP2_TableEntry& Item(size_t aIndex) const { return FItems[aIndex]; }
  size_t MaxTableSize() const noexcept { return FMaxTableSize; }
  size_t UsedSize() const noexcept { return FUsedSize; }

  // A lower maximum evicts the oldest entries until the rest fit.
  void SetMaxTableSize(size_t aValue);
  // Evicts from the oldest end until the new entry fits, then inserts it at index 0. An entry
  // larger than the whole table leaves the table empty (RFC 7541 section 4.4).
  void AddItem(std::string_view aName, std::string_view aValue);
  // The same, with the entry's hashes already known.
  void AddItem(std::string_view aName, std::string_view aValue, size_t aNameHash,
               size_t aFieldHash);
  void DeleteItem(size_t aIndex);
  // The newest entry equal in name and value (aIsFullMatch), else the newest with the same
  // name; -1 when no name matches.
  int32_t GetBestMatchingIndex(const TkezHTTP2_TableEntry& aField, bool& aIsFullMatch) const;
  // The same, with the field's hashes already known.
  int32_t GetBestMatchingIndex(const TkezHTTP2_TableEntry& aField, size_t aNameHash,
                               size_t aFieldHash, bool& aIsFullMatch) const;

 private:
  void EvictTo(size_t aSize);

  std::deque<TkezHTTP2_TableEntry> FItems;
  // Hashes of each entry's name and of name and value, so that a lookup compares few strings.
  struct THashes {
    size_t Name;
    size_t Field;
  };
  std::deque<THashes> FHashes;
  size_t FMaxTableSize = kezHPackDefaultTableSize;
  size_t FUsedSize = 0;
};

// The static table (indices 1 to 61) followed by the dynamic table (62 and above).
class TkezHTTP2_HeaderTable {
 public:
  static constexpr size_t kStaticCount = 61;

  // The entry at a table index, or nullptr for 0 and for an index past the end.
  const TkezHTTP2_TableEntry* GetItem(size_t aIndex) const;
  // Static full match first, then a dynamic full match, then a static name match, then a
  // dynamic name match; -1 when nothing matches.
  int32_t GetBestMatchingIndex(const TkezHTTP2_TableEntry& aField, bool& aIsFullMatch) const;
  // The same, with the field's hashes already known.
  int32_t GetBestMatchingIndex(const TkezHTTP2_TableEntry& aField, size_t aNameHash,
                               size_t aFieldHash, bool& aIsFullMatch) const;

  TkezHTTP2_DynamicTable& DynamicTable() noexcept { return FDynamicTable; }
  const TkezHTTP2_DynamicTable& DynamicTable() const noexcept { return FDynamicTable; }
  size_t MaxDynamicTableSize() const noexcept { return FDynamicTable.MaxTableSize(); }
  size_t UsedDynamicTableSize() const noexcept { return FDynamicTable.UsedSize(); }
  size_t DynamicTableLength() const noexcept { return FDynamicTable.Count(); }

 private:
  TkezHTTP2_DynamicTable FDynamicTable;
};

// When string literals are Huffman-coded.
enum TkezHPackHuffmanStrategy { h2huNever, h2huAlways, h2huIfSmaller };

// The string sub-decoder: before the first byte, inside the length, inside the data.
enum TkezHPackState { hpstStartDecode, hpstDecodeLength, hpstDecodeData };

// Where the field decoder is: before a field's first byte, inside its integer (index or table
// size), inside its name string, inside its value string.
enum TkezHPackDecoderTaskType { hpttNone, hpttContReadInt, hpttReadName, hpttReadValue };

// What one call of the decoder did.
enum TkezHPackStatus {
  hpdNeedMore,  // every byte given was consumed; the field is not complete yet
  hpdField,     // a field is complete: DecoderHeaderField()
  hpdError      // COMPRESSION_ERROR: ErrorMessage(); the decoder stays failed
};

// Huffman coding of RFC 7541 Appendix B.
// Bytes of the Huffman form of aText.
size_t kezHPackHuffmanLength(std::string_view aText) noexcept;
// Appends the Huffman form of aText, padded with one bits to a whole byte.
void kezHPackHuffmanEncode(std::string_view aText, TBytes& aOut);
// Appends the decoded text to aOut; false with aError set when the code is not valid.
bool kezHPackHuffmanDecode(std::span<const uint8_t> aCode, std::string& aOut, std::string& aError);

// Integers of RFC 7541 section 5.1: appends aValue with an aPrefixBits-bit prefix whose high
// bits are aFirstByteFlags.
void kezHPackEncodeInteger(uint32_t aValue, int aPrefixBits, uint8_t aFirstByteFlags, TBytes& aOut);

// One compression context: the header table of one direction of a connection, the encoder's
// choices and the resumable decoder.
class TkezHTTP2_HPACK {
 public:
  TkezHTTP2_HPACK();
  TkezHTTP2_HPACK(const TkezHTTP2_HPACK&) = delete;
  TkezHTTP2_HPACK& operator=(const TkezHTTP2_HPACK&) = delete;

  // --- Encoding ---

  // Encodes aHeaders into aBuffer from aOffset, announcing pending table-size updates first.
  // Stops at the first field that does not fit; UsedBytes and FieldCount say what was written.
  // A field is added to the dynamic table only once it has been written.
  void Encode(std::span<uint8_t> aBuffer, size_t aOffset,
              std::span<const TkezHTTP2_TableEntry> aHeaders, size_t& UsedBytes,
              size_t& FieldCount);
  // Appends the whole block for aHeaders to aBlock.
  void Encode(std::span<const TkezHTTP2_TableEntry> aHeaders, TBytes& aBlock);

  // The encoder's table maximum. Setting it (clamped to DynamicTableSizeLimit) evicts at once
  // and announces the change at the start of the next block; the smallest value set since the
  // last block is announced too, so that the peer evicts as far as we did.
  size_t DynamicTableSize() const noexcept { return FHeaderTable.MaxDynamicTableSize(); }
  void SetDynamicTableSize(size_t aValue);
  // Before each block: above 90% use, the maximum rises to the limit, or is halved at the limit.
  void ApplyTableSizePolicy();
  // The peer's SETTINGS_HEADER_TABLE_SIZE: the encoder never uses more, and shrinks now when
  // its table is larger. The limit is also clamped to our own DynamicTableSizeLimit.
  void SetPeerMaxTableSize(uint32_t aValue);

  TkezHPackHuffmanStrategy HuffmanStrategy() const noexcept { return FHuffmanStrategy; }
  void SetHuffmanStrategy(TkezHPackHuffmanStrategy aValue) noexcept { FHuffmanStrategy = aValue; }

  // --- Decoding ---

  // Starts a header block: no state of the previous block carries over, table-size updates are
  // allowed again and the header list count restarts.
  void BeginBlock();
  // Consumes bytes of the current block up to the end of one field (a table-size update is
  // handled on the way and yields no field).
  TkezHPackStatus DecodeField(std::span<const uint8_t> aInput, size_t& aConsumed);
  // Decodes a whole fragment of the current block, appending its complete fields to aHeaders
  // while the header list stays within MaxHeaderListSize. False on error.
  bool DecodeFragment(std::span<const uint8_t> aFragment, TkezHTTP2_HeaderList& aHeaders);
  // Ends the current block; false (an error) when it ends inside a field.
  bool EndBlock();
  // One whole block into aHeaders (cleared first). False on error.
  bool Decode(std::span<const uint8_t> aBlock, TkezHTTP2_HeaderList& aHeaders);

  // The field last completed by DecodeField.
  const TkezHTTP2_TableEntry& DecoderHeaderField() const noexcept { return FDecoderHeaderField; }
  TkezHTTP2_TableEntry& DecoderHeaderField() noexcept { return FDecoderHeaderField; }
  // Its size: name + value + 32.
  size_t DecoderHeaderSize() const noexcept { return FDecoderHeaderSize; }

  // Largest header list kept, counted as name + value + 32 per field. A block over it is still
  // decoded to its end, so that the tables stay in step, but its fields are not kept past the
  // limit and HeaderListTooLarge() says so; the stream is refused, not the connection.
  size_t MaxHeaderListSize() const noexcept { return FMaxHeaderListSize; }
  void SetMaxHeaderListSize(size_t aValue) noexcept { FMaxHeaderListSize = aValue; }
  bool HeaderListTooLarge() const noexcept { return FHeaderListTooLarge; }
  size_t HeaderListSize() const noexcept { return FHeaderListSize; }

  bool Failed() const noexcept { return !FErrorMessage.empty(); }
  const std::string& ErrorMessage() const noexcept { return FErrorMessage; }

  // --- Both ---

  // The largest table size this context accepts from the peer's updates (decoding) or uses
  // (encoding): our SETTINGS_HEADER_TABLE_SIZE for a decoder.
  size_t DynamicTableSizeLimit() const noexcept { return FDynamicTableSizeLimit; }
  void SetDynamicTableSizeLimit(size_t aValue);
  size_t DynamicTableLength() const noexcept { return FHeaderTable.DynamicTableLength(); }
  size_t DynamicTableUsedSize() const noexcept { return FHeaderTable.UsedDynamicTableSize(); }
  size_t MaxStringLength() const noexcept { return FMaxStringLength; }
  TkezHTTP2_HeaderTable& HeaderTable() noexcept { return FHeaderTable; }

 private:
  // Encoding steps.
  void WritePendingSizeUpdates(TBytes& aOut);
  // Writes one field; true when it is to be added to the dynamic table once written.
  bool WriteField(const TkezHTTP2_TableEntry& aField, TBytes& aOut);
  // Adds the field just written, whose hashes WriteField computed.
  void IndexWrittenField(const TkezHTTP2_TableEntry& aField);
  void WriteString(std::string_view aText, TBytes& aOut) const;

  // Decoding: one handler per state, each consuming from aInput at aPos.
  TkezHPackStatus DoFieldStart(uint8_t aByte);
  TkezHPackStatus DoContReadInt(std::span<const uint8_t> aInput, size_t& aPos);
  TkezHPackStatus DoReadString(std::span<const uint8_t> aInput, size_t& aPos, std::string& aTarget);
  // The integer is complete: act on it by representation.
  TkezHPackStatus DoIntegerDone();
  TkezHPackStatus DoHandleFullyIndexed();
  TkezHPackStatus DoHandleNameIndexed();
  TkezHPackStatus DoHandleTableUpdate();
  // Name and value are complete.
  TkezHPackStatus DoFieldDone();
  // Starts the string sub-decoder on the field's name or value.
  void StartString();
  TkezHPackStatus Fail(std::string aMessage);

  // How the field now being decoded is represented (RFC 7541 section 6).
  enum TRepresentation {
    rpIndexed,
    rpIncremental,
    rpWithoutIndexing,
    rpNeverIndexed,
    rpSizeUpdate
  };

  TkezHTTP2_HeaderTable FHeaderTable;
  TkezHPackHuffmanStrategy FHuffmanStrategy = h2huIfSmaller;
  size_t FDynamicTableSizeLimit = kezHPackDefaultTableSize;
  size_t FMaxStringLength = kezHPackMaxStringLength;
  size_t FMaxHeaderListSize = kezHPackDefaultMaxHeaderListSize;
  // Encoder: the peer's table size (SETTINGS_HEADER_TABLE_SIZE).
  size_t FPeerMaxTableSize = kezHPackDefaultTableSize;
  // Encoder: pending table-size updates; -1 when none.
  int64_t FTableSizeUpdateMinValue = -1;
  int64_t FTableSizeUpdateFinalValue = -1;
  // Encoder: one field's bytes before they are known to fit, and the hashes of its name and of
  // the whole field.
  TBytes FScratch;
  size_t FWrittenNameHash = 0;
  size_t FWrittenFieldHash = 0;

  // Decoder state.
  TkezHPackDecoderTaskType FDecoderCurTask = hpttNone;
  TRepresentation FDecoderRepresentation = rpIndexed;
  bool FDecoderAllowTableSizeUpdates = true;
  TkezHTTP2_TableEntry FDecoderHeaderField;
  size_t FDecoderHeaderSize = 0;
  // Integer sub-decoder.
  uint64_t FDecodeIntResult = 0;
  uint32_t FDecodeIntShift = 0;
  // String sub-decoder.
  TkezHPackState FDecodeStrState = hpstStartDecode;
  bool FDecodeStrHuffman = false;
  uint64_t FDecodeStrLength = 0;
  uint32_t FDecodeStrShift = 0;
  // Bytes of the string still to come.
  uint64_t FDecodeStrRemaining = 0;
  // Huffman decoder state (an inner node of the code tree).
  uint8_t FDecodeHuffmanState = 0;
  // Header list of the current block.
  size_t FHeaderListSize = 0;
  bool FHeaderListTooLarge = false;
  std::string FErrorMessage;
};
