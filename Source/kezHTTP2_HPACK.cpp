/*
 * Implements HPACK header compression: a static table and a size-bounded dynamic table with
 * hash-assisted lookups, Huffman coding and prefix integers, an encoder that writes header blocks,
 * and a resumable decoder. The encoder calls WriteField for each field, which picks the best table
 * match and a representation; the field enters the dynamic table only after its bytes are
 * committed. The decoder is a state machine driven by DecodeField. DoFieldStart reads the integer
 * prefix, DoContReadInt continues it, and DoIntegerDone dispatches on the representation.
 * DoReadString reads the name and value across any number of input pieces, and DoFieldDone updates
 * the table. Each block must be bracketed by BeginBlock and EndBlock, and the first error sticks
 * in FErrorMessage.
 */
#include "kezHTTP2_HPACK.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

namespace {

// One row of the static table, as views into the included table data.
struct TkezHPackStaticEntry {
  std::string_view Name;
  std::string_view Value;
};

// The Huffman code of one byte value: the code sits in the low Bits bits of Code, as
// kezHPackHuffmanEncode shifts it in.
struct TkezHPackHuffmanCode {
  uint32_t Code;
  uint8_t Bits;
};

// One nibble transition of the Huffman decoder: the state after the nibble, the kHuffman flags,
// and the symbol emitted when the symbol flag is set.
struct TkezHPackHuffmanStep {
  uint8_t Next;
  uint8_t Flags;
  uint8_t Symbol;
};

#include "kezHTTP2_HPACK_Tables.inc"

// Bits of TkezHPackHuffmanStep::Flags: a symbol completes on this nibble, or the path reaches EOS.
constexpr uint8_t kHuffmanSymbol = 1;
constexpr uint8_t kHuffmanEOS = 2;
// Values of kezHPackHuffmanStateEnd for the state a string ends in; HuffmanEndError treats any
// other value as invalid padding.
constexpr uint8_t kEndAccept = 0;
constexpr uint8_t kEndPaddingTooLong = 1;

// Integers past this are refused: no table index, size or length of ours comes near it.
constexpr uint64_t kMaxInteger = std::numeric_limits<int32_t>::max();
// Continuation bytes of an integer carry 7 bits each; a shift past this cannot stay in range.
constexpr uint32_t kMaxIntegerShift = 28;
// Raw strings up to this size are reserved in one go.
constexpr uint64_t kReserveString = 4096;

const char* const kTextNotFound = "Table Header item not found.";
const char* const kTextUpdateNotAllowed = "Table update is not allowed.";
const char* const kTextSizeLimit = "Table size limit exceeded";
const char* const kTextStringLength = "Maximum string length exceeded";
const char* const kTextEOS = "Encountered EOS in huffman code";
const char* const kTextPaddingTooLong = "Padding exceeds 7 bits";
const char* const kTextInvalidPadding = "Invalid padding";
const char* const kTextEmptyName = "HPACK: field name cannot be empty.";
const char* const kTextIntegerLimit = "HPACK: integer exceeds its limit.";
const char* const kTextBlockEnd = "HPACK: header block ends inside a field.";

// The name hash of each static row, in row order, built once on first use and shared by
// StaticNames.
const std::vector<size_t>& StaticNameHashes() {
  static const std::vector<size_t> hashes = [] {
    std::vector<size_t> list;
    for (const auto& row : kezHPackStaticTable) list.push_back(kezHPackNameHash(row.Name));
    return list;
  }();
  return hashes;
}

// Each name of the static table once, found by its hash: its first row and how many rows
// carry it (the rows of one name are adjacent in the table).
struct TStaticName {
  // The row name's kezHPackNameHash, compared before the name itself.
  size_t Hash;
  // Zero-based row of the first entry with this name; a uint8_t, so rows must number below 256.
  uint8_t First;
  uint8_t Count;  // 0: an empty slot
};
// Open addressing with linear probing; lookups stop at the first empty slot, which exists while
// the table has fewer distinct names than slots.
constexpr size_t kStaticNameSlots = 128;

const std::array<TStaticName, kStaticNameSlots>& StaticNames() {
  static const std::array<TStaticName, kStaticNameSlots> slots = [] {
    std::array<TStaticName, kStaticNameSlots> list{};
    const std::vector<size_t>& hashes = StaticNameHashes();
    size_t last = 0;
    for (size_t i = 0; i < std::size(kezHPackStaticTable); ++i) {
      // A row repeating the previous row's name only widens the slot of that name, so each name
      // takes one slot with First at its earliest row.
      if (i > 0 && kezHPackStaticTable[i].Name == kezHPackStaticTable[i - 1].Name) {
        ++list[last].Count;
        continue;
      }
      // Linear probing: the home slot is hash modulo 128, and an occupied slot moves the search to
      // the next one, wrapping around.
      size_t slot = hashes[i] % kStaticNameSlots;
      while (list[slot].Count != 0) slot = (slot + 1) % kStaticNameSlots;
      list[slot] = {hashes[i], static_cast<uint8_t>(i), 1};
      last = slot;
    }
    return list;
  }();
  return slots;
}

// The static rows as owned entries, so that GetItem can hand out TkezHTTP2_TableEntry pointers;
// the vector is never changed after it is built, so those pointers stay valid.
const std::vector<TkezHTTP2_TableEntry>& StaticEntries() {
  static const std::vector<TkezHTTP2_TableEntry> entries = [] {
    std::vector<TkezHTTP2_TableEntry> list;
    list.reserve(std::size(kezHPackStaticTable));
    for (const auto& row : kezHPackStaticTable)
      list.emplace_back(std::string(row.Name), std::string(row.Value));
    return list;
  }();
  return entries;
}

// Runs aCode through the nibble decoder from aState; false on EOS.
bool HuffmanDecodeBytes(std::span<const uint8_t> aCode, uint8_t& aState, std::string& aOut) {
  // The state goes in and out through aState, so a Huffman string split over several input chunks
  // resumes at the node where the last chunk stopped.
  uint8_t state = aState;
  for (const uint8_t byte : aCode) {
    // Each byte is two nibble steps: the high nibble from the current state, then the low nibble
    // from the state it leads to.
    const TkezHPackHuffmanStep& high = kezHPackHuffmanDecode[state][byte >> 4];
    const TkezHPackHuffmanStep& low = kezHPackHuffmanDecode[high.Next][byte & 0x0F];
    // EOS on either nibble rejects the byte before any of its symbols is appended.
    if (((high.Flags | low.Flags) & kHuffmanEOS) != 0) return false;
    if ((high.Flags & kHuffmanSymbol) != 0) aOut.push_back(static_cast<char>(high.Symbol));
    if ((low.Flags & kHuffmanSymbol) != 0) aOut.push_back(static_cast<char>(low.Symbol));
    state = low.Next;
  }
  aState = state;
  return true;
}

// The error for a string that ends in aState, or nullptr when the ending is valid.
const char* HuffmanEndError(uint8_t aState) {
  // The final state tells whether the leftover bits are a valid all-ones padding of at most 7
  // bits.
  switch (kezHPackHuffmanStateEnd[aState]) {
    case kEndAccept:
      return nullptr;
    case kEndPaddingTooLong:
      return kTextPaddingTooLong;
    default:
      return kTextInvalidPadding;
  }
}

}  // namespace

// The static name hashes and every lookup use this one function, so their hashes agree.
size_t kezHPackNameHash(std::string_view aName) noexcept {
  return std::hash<std::string_view>{}(aName);
}

size_t kezHPackFieldHash(size_t aNameHash, std::string_view aValue) noexcept {
  // The value hash is multiplied before the xor, so the result is not the plain xor of two string
  // hashes, which a swapped name and value would share.
  return aNameHash ^ (std::hash<std::string_view>{}(aValue)*0x9E3779B97F4A7C15ull);
}

// --- Huffman and integers ---

size_t kezHPackHuffmanLength(std::string_view aText) noexcept {
  // Sums the code lengths and rounds up to whole bytes; for example, codes totalling 13 bits take
  // (13 + 7) / 8 = 2 bytes.
  size_t bits = 0;
  for (const char c : aText) bits += kezHPackHuffmanCodes[static_cast<uint8_t>(c)].Bits;
  return (bits + 7) / 8;
}

// Grows aOut by exactly kezHPackHuffmanLength bytes and writes into that space through a raw
// pointer.
void kezHPackHuffmanEncode(std::string_view aText, TBytes& aOut) {
  const size_t start = aOut.size();
  aOut.resize(start + kezHPackHuffmanLength(aText));
  uint8_t* out = aOut.data() + start;
  // Bits not yet written; fewer than 8 are left over after each character, and the new code is
  // shifted in below them.
  uint64_t pending = 0;
  uint32_t count = 0;
  for (const char c : aText) {
    const TkezHPackHuffmanCode& code = kezHPackHuffmanCodes[static_cast<uint8_t>(c)];
    pending = (pending << code.Bits) | code.Code;
    count += code.Bits;
    // Emits the top complete byte while 8 or more bits are pending; with 3 bits left and a 13-bit
    // code, count reaches 16 and two bytes are written.
    while (count >= 8) {
      count -= 8;
      *out++ = static_cast<uint8_t>(pending >> count);
    }
  }
  // The last byte is padded with the high bits of EOS, which are ones.
  if (count > 0) *out = static_cast<uint8_t>((pending << (8 - count)) | (0xFFu >> count));
}

bool kezHPackHuffmanDecode(std::span<const uint8_t> aCode, std::string& aOut, std::string& aError) {
  // State 0 is the root of the code tree, where every string starts.
  uint8_t state = 0;
  if (!HuffmanDecodeBytes(aCode, state, aOut)) {
    aError = kTextEOS;
    return false;
  }
  if (const char* error = HuffmanEndError(state)) {
    aError = error;
    return false;
  }
  return true;
}

// Values below the all-ones prefix fit in the first byte; otherwise the prefix is all ones and the
// rest follows in 7-bit groups, low group first. For 1337 with 5 prefix bits: 31, then 1306
// becomes 0x9A (26 with the continuation bit), then 10.
void kezHPackEncodeInteger(uint32_t aValue, int aPrefixBits, uint8_t aFirstByteFlags,
                           TBytes& aOut) {
  const uint32_t limit = (1u << aPrefixBits) - 1;
  if (aValue < limit) {
    aOut.push_back(static_cast<uint8_t>(aFirstByteFlags | aValue));
    return;
  }
  aOut.push_back(static_cast<uint8_t>(aFirstByteFlags | limit));
  aValue -= limit;
  while (aValue >= 0x80) {
    aOut.push_back(static_cast<uint8_t>((aValue & 0x7F) | 0x80));
    aValue >>= 7;
  }
  aOut.push_back(static_cast<uint8_t>(aValue));
}

// --- Tables ---

void TkezHTTP2_DynamicTable::EvictTo(size_t aSize) {
  // Removes from the back, the oldest end, popping FItems and FHashes together so that their
  // indices stay aligned.
  while (FUsedSize > aSize && !FItems.empty()) {
    FUsedSize -= FItems.back().Size();
    FItems.pop_back();
    FHashes.pop_back();
  }
}

void TkezHTTP2_DynamicTable::SetMaxTableSize(size_t aValue) {
  FMaxTableSize = aValue;
  EvictTo(aValue);
}

void TkezHTTP2_DynamicTable::AddItem(std::string_view aName, std::string_view aValue) {
  const size_t nameHash = kezHPackNameHash(aName);
  AddItem(aName, aValue, nameHash, kezHPackFieldHash(nameHash, aValue));
}

void TkezHTTP2_DynamicTable::AddItem(std::string_view aName, std::string_view aValue,
                                     size_t aNameHash, size_t aFieldHash) {
  // An entry counts its name and value lengths plus 32 bytes of overhead, as in
  // TkezHTTP2_TableEntry::Size.
  const size_t size = aName.size() + aValue.size() + kezHPackEntryOverhead;
  if (size > FMaxTableSize) {
    EvictTo(0);
    return;
  }
  // Cannot underflow, because size is at most FMaxTableSize here; the table is left with room for
  // exactly the new entry.
  EvictTo(FMaxTableSize - size);
  FItems.emplace_front(std::string(aName), std::string(aValue));
  FHashes.push_front({aNameHash, aFieldHash});
  FUsedSize += size;
}

void TkezHTTP2_DynamicTable::DeleteItem(size_t aIndex) {
  // Out-of-range indices are ignored.
  if (aIndex >= FItems.size()) return;
  FUsedSize -= FItems[aIndex].Size();
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(aIndex));
  FHashes.erase(FHashes.begin() + static_cast<std::ptrdiff_t>(aIndex));
  // Resets the used size once no entries remain, so the count cannot drift while the table is
  // empty.
  if (FItems.empty()) FUsedSize = 0;
}

int32_t TkezHTTP2_DynamicTable::GetBestMatchingIndex(const TkezHTTP2_TableEntry& aField,
                                                     bool& aIsFullMatch) const {
  const size_t nameHash = kezHPackNameHash(aField.FName);
  return GetBestMatchingIndex(aField, nameHash, kezHPackFieldHash(nameHash, aField.FValue),
                              aIsFullMatch);
}

int32_t TkezHTTP2_DynamicTable::GetBestMatchingIndex(const TkezHTTP2_TableEntry& aField,
                                                     size_t aNameHash, size_t aFieldHash,
                                                     bool& aIsFullMatch) const {
  // The walk goes from the newest entry; a full match returns at once, while the first name match
  // is remembered, so both results are the newest such entry.
  aIsFullMatch = false;
  int32_t nameMatch = -1;
  int32_t index = 0;
  for (const THashes& hashes : FHashes) {
    // The hash comparison filters first; operator== then compares name and value but not
    // FSensitive.
    if (hashes.Field == aFieldHash && FItems[index] == aField) {
      aIsFullMatch = true;
      return index;
    }
    if (nameMatch < 0 && hashes.Name == aNameHash && FItems[index].FName == aField.FName)
      nameMatch = index;
    ++index;
  }
  return nameMatch;
}

const TkezHTTP2_TableEntry* TkezHTTP2_HeaderTable::GetItem(size_t aIndex) const {
  // Indices are 1-based: 1 to 61 are static, and 62 maps to dynamic index 0 (the newest entry); 0
  // and anything past the dynamic table yield nullptr.
  if (aIndex == 0) return nullptr;
  if (aIndex <= kStaticCount) return &StaticEntries()[aIndex - 1];
  const size_t dynamicIndex = aIndex - kStaticCount - 1;
  if (dynamicIndex >= FDynamicTable.Count()) return nullptr;
  return &FDynamicTable.Item(dynamicIndex);
}

int32_t TkezHTTP2_HeaderTable::GetBestMatchingIndex(const TkezHTTP2_TableEntry& aField,
                                                    bool& aIsFullMatch) const {
  const size_t nameHash = kezHPackNameHash(aField.FName);
  return GetBestMatchingIndex(aField, nameHash, kezHPackFieldHash(nameHash, aField.FValue),
                              aIsFullMatch);
}

int32_t TkezHTTP2_HeaderTable::GetBestMatchingIndex(const TkezHTTP2_TableEntry& aField,
                                                    size_t aNameHash, size_t aFieldHash,
                                                    bool& aIsFullMatch) const {
  aIsFullMatch = false;
  // The static table is probed first: the first slot with the same hash and the same name gives
  // the run of rows carrying that name.
  const std::array<TStaticName, kStaticNameSlots>& names = StaticNames();
  int32_t staticName = -1;
  for (size_t slot = aNameHash % kStaticNameSlots; names[slot].Count != 0;
       slot = (slot + 1) % kStaticNameSlots) {
    const TStaticName& name = names[slot];
    if (name.Hash != aNameHash || kezHPackStaticTable[name.First].Name != aField.FName) continue;
    // Any row of the run with the same value is a full match, returned as a 1-based index.
    for (size_t i = name.First; i < size_t{name.First} + name.Count; ++i) {
      if (kezHPackStaticTable[i].Value == aField.FValue) {
        aIsFullMatch = true;
        return static_cast<int32_t>(i + 1);
      }
    }
    // Only the name matched, so the name's first row is remembered, and the probe stops because
    // each name has one slot.
    staticName = name.First + 1;
    break;
  }
  bool dynamicFull = false;
  const int32_t dynamic =
      FDynamicTable.GetBestMatchingIndex(aField, aNameHash, aFieldHash, dynamicFull);
  // Converts the dynamic position to a table index; it is only used when dynamic is at least 0.
  const auto dynamicIndex = static_cast<int32_t>(dynamic + kStaticCount + 1);
  if (dynamicFull) {
    aIsFullMatch = true;
    return dynamicIndex;
  }
  // A static name match is preferred over a dynamic one; with neither, the result is -1.
  if (staticName > 0) return staticName;
  return dynamic >= 0 ? dynamicIndex : -1;
}

// --- Context ---

TkezHTTP2_HPACK::TkezHTTP2_HPACK() = default;

void TkezHTTP2_HPACK::SetDynamicTableSizeLimit(size_t aValue) {
  // The limit applies to later calls; the current table maximum is not changed here.
  FDynamicTableSizeLimit = aValue;
}

// --- Encoding ---

void TkezHTTP2_HPACK::SetDynamicTableSize(size_t aValue) {
  // Clamped to our own limit and to the peer's maximum. A value equal to the current maximum
  // records no update.
  aValue = std::min({aValue, FDynamicTableSizeLimit, FPeerMaxTableSize});
  if (aValue == DynamicTableSize()) return;
  FHeaderTable.DynamicTable().SetMaxTableSize(aValue);
  const auto value = static_cast<int64_t>(aValue);
  // Tracks the smallest size set since the last block as well as the latest one. For example,
  // setting 0 and then 4096 announces 0 and then 4096, so the peer also empties its table.
  FTableSizeUpdateMinValue =
      FTableSizeUpdateMinValue < 0 ? value : std::min(FTableSizeUpdateMinValue, value);
  FTableSizeUpdateFinalValue = value;
}

void TkezHTTP2_HPACK::ApplyTableSizePolicy() {
  const size_t maximum = DynamicTableSize();
  // Integer form of "used above 90%". For example, with a 4096 maximum, 3700 used gives 37000 >
  // 36864, so the policy acts.
  if (DynamicTableUsedSize() * 10 <= maximum * 9) return;
  const size_t limit = std::min(FDynamicTableSizeLimit, FPeerMaxTableSize);
  // Below the limit, the maximum rises to the limit; at the limit it is halved, for example 4096
  // to 2048.
  SetDynamicTableSize(maximum < limit ? limit : maximum / 2);
}

void TkezHTTP2_HPACK::SetPeerMaxTableSize(uint32_t aValue) {
  FPeerMaxTableSize = aValue;
  // Shrinks only when the current maximum exceeds what is now allowed; SetDynamicTableSize clamps
  // aValue again against our own limit.
  if (DynamicTableSize() > std::min<size_t>(aValue, FDynamicTableSizeLimit))
    SetDynamicTableSize(aValue);
}

void TkezHTTP2_HPACK::WritePendingSizeUpdates(TBytes& aOut) {
  // The minimum is written only when it differs from the final value. Both use the 001 pattern
  // with a 5-bit prefix.
  if (FTableSizeUpdateMinValue >= 0 && FTableSizeUpdateMinValue != FTableSizeUpdateFinalValue)
    kezHPackEncodeInteger(static_cast<uint32_t>(FTableSizeUpdateMinValue), 5, 0x20, aOut);
  if (FTableSizeUpdateFinalValue >= 0)
    kezHPackEncodeInteger(static_cast<uint32_t>(FTableSizeUpdateFinalValue), 5, 0x20, aOut);
}

void TkezHTTP2_HPACK::WriteString(std::string_view aText, TBytes& aOut) const {
  // h2huIfSmaller uses Huffman only when it is strictly shorter, so a tie is sent raw. h2huNever
  // skips computing the Huffman length.
  bool huffman = FHuffmanStrategy == h2huAlways;
  size_t huffmanLength = 0;
  if (FHuffmanStrategy != h2huNever) {
    huffmanLength = kezHPackHuffmanLength(aText);
    if (FHuffmanStrategy == h2huIfSmaller) huffman = huffmanLength < aText.size();
  }
  if (huffman) {
    // The high bit of the length byte marks a Huffman string, and the length counts the coded
    // bytes.
    kezHPackEncodeInteger(static_cast<uint32_t>(huffmanLength), 7, 0x80, aOut);
    kezHPackHuffmanEncode(aText, aOut);
  } else {
    kezHPackEncodeInteger(static_cast<uint32_t>(aText.size()), 7, 0x00, aOut);
    aOut.insert(aOut.end(), aText.begin(), aText.end());
  }
}

void TkezHTTP2_HPACK::IndexWrittenField(const TkezHTTP2_TableEntry& aField) {
  // Relies on WriteField having just stored this field's hashes in FWrittenNameHash and
  // FWrittenFieldHash; any lookup or write in between would change them.
  FHeaderTable.DynamicTable().AddItem(aField.FName, aField.FValue, FWrittenNameHash,
                                      FWrittenFieldHash);
}

bool TkezHTTP2_HPACK::WriteField(const TkezHTTP2_TableEntry& aField, TBytes& aOut) {
  // The hashes are kept in members so that IndexWrittenField can reuse them without hashing again.
  FWrittenNameHash = kezHPackNameHash(aField.FName);
  FWrittenFieldHash = kezHPackFieldHash(FWrittenNameHash, aField.FValue);
  bool fullMatch = false;
  const int32_t index =
      FHeaderTable.GetBestMatchingIndex(aField, FWrittenNameHash, FWrittenFieldHash, fullMatch);
  // A sensitive field stays a never-indexed literal even when the table holds it, so that the
  // peer and every intermediary keep it out of their tables (RFC 7541 section 7.1.3).
  if (fullMatch && !aField.FSensitive) {
    // Indexed field: the 1 pattern with a 7-bit prefix; nothing is added to the table.
    kezHPackEncodeInteger(static_cast<uint32_t>(index), 7, 0x80, aOut);
    return false;
  }
  // RFC 7541 section 6.2: the prefix and the name-index width of each literal form.
  int prefixBits = 4;
  // Default literal without indexing: the 0000 pattern with a 4-bit prefix. A sensitive field uses
  // 0001, and a field that fits within the table maximum uses 01 with a 6-bit prefix and is
  // indexed.
  uint8_t flags = 0x00;
  bool addToTable = false;
  if (aField.FSensitive) {
    flags = 0x10;
  } else if (DynamicTableSize() >= aField.Size()) {
    prefixBits = 6;
    flags = 0x40;
    addToTable = true;
  }
  // A positive index reuses the table name. Otherwise a zero name index (the bare flags byte) is
  // followed by the literal name.
  if (index > 0) {
    kezHPackEncodeInteger(static_cast<uint32_t>(index), prefixBits, flags, aOut);
  } else {
    aOut.push_back(flags);
    WriteString(aField.FName, aOut);
  }
  WriteString(aField.FValue, aOut);
  return addToTable;
}

void TkezHTTP2_HPACK::Encode(std::span<const TkezHTTP2_TableEntry> aHeaders, TBytes& aBlock) {
  // Pending updates go first in the block and are then cleared, so each update is announced once.
  WritePendingSizeUpdates(aBlock);
  FTableSizeUpdateMinValue = FTableSizeUpdateFinalValue = -1;
  for (const TkezHTTP2_TableEntry& field : aHeaders) {
    if (WriteField(field, aBlock)) IndexWrittenField(field);
  }
}

void TkezHTTP2_HPACK::Encode(std::span<uint8_t> aBuffer, size_t aOffset,
                             std::span<const TkezHTTP2_TableEntry> aHeaders, size_t& UsedBytes,
                             size_t& FieldCount) {
  UsedBytes = 0;
  FieldCount = 0;
  // With aOffset at or past the end there is no room at all, so nothing can be committed.
  size_t room = aOffset < aBuffer.size() ? aBuffer.size() - aOffset : 0;
  uint8_t* out = aBuffer.data() + aOffset;
  // Commits the scratch bytes when they fit.
  auto commit = [&]() {
    // Bytes that do not fit are not copied, and the caller sees only the fields counted so far.
    if (FScratch.size() > room) return false;
    std::copy(FScratch.begin(), FScratch.end(), out + UsedBytes);
    UsedBytes += FScratch.size();
    room -= FScratch.size();
    return true;
  };
  FScratch.clear();
  WritePendingSizeUpdates(FScratch);
  // If the size updates do not fit, they stay pending for the next call and no field is written.
  if (!commit()) return;
  FTableSizeUpdateMinValue = FTableSizeUpdateFinalValue = -1;
  for (const TkezHTTP2_TableEntry& field : aHeaders) {
    FScratch.clear();
    const bool addToTable = WriteField(field, FScratch);
    if (!commit()) return;
    // The table is updated only after the field's bytes are committed, so a field that did not fit
    // leaves the table as the peer will see it.
    if (addToTable) IndexWrittenField(field);
    ++FieldCount;
  }
}

// --- Decoding ---

TkezHPackStatus TkezHTTP2_HPACK::Fail(std::string aMessage) {
  // Only the first message is kept. Failed() depends on the message being non-empty, so the
  // decoder stays failed until FErrorMessage is cleared.
  if (FErrorMessage.empty()) FErrorMessage = std::move(aMessage);
  return hpdError;
}

void TkezHTTP2_HPACK::BeginBlock() {
  // The error message is not reset, so a failed context also fails every later block.
  FDecoderCurTask = hpttNone;
  FDecodeStrState = hpstStartDecode;
  FDecoderAllowTableSizeUpdates = true;
  FHeaderListSize = 0;
  FHeaderListTooLarge = false;
}

bool TkezHTTP2_HPACK::EndBlock() {
  if (Failed()) return false;
  // Bytes left inside a field (an integer, name or value) when the block ends are a decoding
  // error.
  if (FDecoderCurTask != hpttNone) {
    Fail(kTextBlockEnd);
    return false;
  }
  return true;
}

TkezHPackStatus TkezHTTP2_HPACK::DecodeField(std::span<const uint8_t> aInput, size_t& aConsumed) {
  size_t pos = 0;
  // A failed context consumes nothing and reports the error again.
  TkezHPackStatus status = Failed() ? hpdError : hpdNeedMore;
  // Returns after each completed field, with aConsumed pointing just past it, so the caller can
  // collect the field and call again with the rest.
  while (status == hpdNeedMore && pos < aInput.size()) {
    switch (FDecoderCurTask) {
      case hpttNone:
        status = DoFieldStart(aInput[pos++]);
        break;
      case hpttContReadInt:
        status = DoContReadInt(aInput, pos);
        break;
      case hpttReadName:
        status = DoReadString(aInput, pos, FDecoderHeaderField.FName);
        if (status == hpdField) {
          // The name is done, so the value string starts; needMore keeps the loop going on the
          // same input.
          FDecoderCurTask = hpttReadValue;
          StartString();
          status = hpdNeedMore;
        }
        break;
      case hpttReadValue:
        status = DoReadString(aInput, pos, FDecoderHeaderField.FValue);
        if (status == hpdField) status = DoFieldDone();
        break;
    }
  }
  aConsumed = pos;
  return status;
}

bool TkezHTTP2_HPACK::DecodeFragment(std::span<const uint8_t> aFragment,
                                     TkezHTTP2_HeaderList& aHeaders) {
  // Loops until the fragment is used up (needMore) or an error occurs, taking one field per pass.
  while (true) {
    size_t consumed = 0;
    const TkezHPackStatus status = DecodeField(aFragment, consumed);
    aFragment = aFragment.subspan(consumed);
    if (status == hpdError) return false;
    if (status == hpdNeedMore) return true;
    // Every field counts toward the list size, even after the limit is passed, and the flag stays
    // set for the rest of the block.
    FHeaderListSize += FDecoderHeaderSize;
    if (FHeaderListSize > FMaxHeaderListSize) FHeaderListTooLarge = true;
    if (!FHeaderListTooLarge) aHeaders.push_back(std::move(FDecoderHeaderField));
  }
}

bool TkezHTTP2_HPACK::Decode(std::span<const uint8_t> aBlock, TkezHTTP2_HeaderList& aHeaders) {
  aHeaders.clear();
  BeginBlock();
  // EndBlock runs only when the fragment decoded without error.
  return DecodeFragment(aBlock, aHeaders) && EndBlock();
}

TkezHPackStatus TkezHTTP2_HPACK::DoFieldStart(uint8_t aByte) {
  // RFC 7541 section 6: the high bits of the first byte choose the representation.
  int prefixBits;
  // The first set bit among the top four selects the form: 1 indexed, 01 incremental, 001 size
  // update, 0001 never indexed, 0000 without indexing.
  if ((aByte & 0x80) != 0) {
    FDecoderRepresentation = rpIndexed;
    prefixBits = 7;
  } else if ((aByte & 0x40) != 0) {
    FDecoderRepresentation = rpIncremental;
    prefixBits = 6;
  } else if ((aByte & 0x20) != 0) {
    // RFC 7541 section 4.2: size updates only before the block's first field.
    if (!FDecoderAllowTableSizeUpdates) return Fail(kTextUpdateNotAllowed);
    FDecoderRepresentation = rpSizeUpdate;
    prefixBits = 5;
  } else {
    FDecoderRepresentation = (aByte & 0x10) != 0 ? rpNeverIndexed : rpWithoutIndexing;
    prefixBits = 4;
  }
  // A prefix below the mask is the whole integer. The all-ones prefix (for example 0x0F with 4
  // bits) means continuation bytes follow.
  const uint8_t mask = static_cast<uint8_t>((1u << prefixBits) - 1);
  FDecodeIntResult = aByte & mask;
  if (FDecodeIntResult < mask) return DoIntegerDone();
  FDecodeIntShift = 0;
  FDecoderCurTask = hpttContReadInt;
  return hpdNeedMore;
}

TkezHPackStatus TkezHTTP2_HPACK::DoContReadInt(std::span<const uint8_t> aInput, size_t& aPos) {
  while (aPos < aInput.size()) {
    const uint8_t byte = aInput[aPos++];
    // Each 7-bit group is added above the previous ones. For example, a 31 prefix with 0x9A and
    // 0x0A gives 31 + 26 + 10 × 128 = 1337.
    FDecodeIntResult += uint64_t{byte & 0x7Fu} << FDecodeIntShift;
    if (FDecodeIntResult > kMaxInteger) return Fail(kTextIntegerLimit);
    if ((byte & 0x80) == 0) return DoIntegerDone();
    FDecodeIntShift += 7;
    // Stops before a shift could push a group past the 32-bit range; the value limit above is
    // checked on every byte.
    if (FDecodeIntShift > kMaxIntegerShift) return Fail(kTextIntegerLimit);
  }
  return hpdNeedMore;
}

TkezHPackStatus TkezHTTP2_HPACK::DoIntegerDone() {
  // The integer sub-decoder is finished; each branch below sets the next task.
  FDecoderCurTask = hpttNone;
  switch (FDecoderRepresentation) {
    case rpIndexed:
      return DoHandleFullyIndexed();
    case rpSizeUpdate:
      return DoHandleTableUpdate();
    case rpIncremental:
    case rpWithoutIndexing:
    case rpNeverIndexed:
      break;
  }
  // A non-zero value is the index of the field's name; zero means a literal name string follows.
  if (FDecodeIntResult != 0) return DoHandleNameIndexed();
  FDecoderCurTask = hpttReadName;
  StartString();
  return hpdNeedMore;
}

TkezHPackStatus TkezHTTP2_HPACK::DoHandleFullyIndexed() {
  // An index of 0, or one past the dynamic table, yields nullptr and fails.
  const TkezHTTP2_TableEntry* entry = FHeaderTable.GetItem(FDecodeIntResult);
  if (entry == nullptr) return Fail(kTextNotFound);
  FDecoderHeaderField.FName = entry->FName;
  FDecoderHeaderField.FValue = entry->FValue;
  return DoFieldDone();
}

TkezHPackStatus TkezHTTP2_HPACK::DoHandleNameIndexed() {
  const TkezHTTP2_TableEntry* entry = FHeaderTable.GetItem(FDecodeIntResult);
  if (entry == nullptr) return Fail(kTextNotFound);
  FDecoderHeaderField.FName = entry->FName;
  FDecoderCurTask = hpttReadValue;
  StartString();
  return hpdNeedMore;
}

TkezHPackStatus TkezHTTP2_HPACK::DoHandleTableUpdate() {
  if (FDecodeIntResult > FDynamicTableSizeLimit) return Fail(kTextSizeLimit);
  FHeaderTable.DynamicTable().SetMaxTableSize(FDecodeIntResult);
  // A size update produces no field, so DecodeField goes straight on to the next one. Updates stay
  // allowed until the first field completes.
  return hpdNeedMore;
}

void TkezHTTP2_HPACK::StartString() {
  FDecodeStrState = hpstStartDecode;
}

TkezHPackStatus TkezHTTP2_HPACK::DoReadString(std::span<const uint8_t> aInput, size_t& aPos,
                                              std::string& aTarget) {
  if (FDecodeStrState == hpstStartDecode) {
    // RFC 7541 section 5.2: Huffman flag, then the length with a 7-bit prefix.
    const uint8_t byte = aInput[aPos++];
    FDecodeStrHuffman = (byte & 0x80) != 0;
    FDecodeStrLength = byte & 0x7Fu;
    FDecodeStrShift = 0;
    // A length of 127 in the prefix continues in further bytes. Any smaller length is final, and
    // the data count is set from it.
    FDecodeStrState = FDecodeStrLength == 0x7F ? hpstDecodeLength : hpstDecodeData;
    if (FDecodeStrState == hpstDecodeData) FDecodeStrRemaining = FDecodeStrLength;
  }
  while (FDecodeStrState == hpstDecodeLength && aPos < aInput.size()) {
    const uint8_t byte = aInput[aPos++];
    FDecodeStrLength += uint64_t{byte & 0x7Fu} << FDecodeStrShift;
    // The running length is checked on every byte, so an oversized string fails before its data
    // arrives.
    if (FDecodeStrLength > FMaxStringLength) return Fail(kTextStringLength);
    if ((byte & 0x80) == 0) {
      FDecodeStrState = hpstDecodeData;
      FDecodeStrRemaining = FDecodeStrLength;
    } else if ((FDecodeStrShift += 7) > kMaxIntegerShift) {
      return Fail(kTextIntegerLimit);
    }
  }
  if (FDecodeStrState != hpstDecodeData) return hpdNeedMore;
  // Remaining equals the length only before any data was taken, so this reset runs once per
  // string, including an empty one.
  if (FDecodeStrRemaining == FDecodeStrLength) {
    // The data's first byte (or an empty string): a fresh target.
    aTarget.clear();
    FDecodeHuffmanState = 0;
    // Reserves up front only for raw strings of at most 4096 bytes; larger and Huffman strings
    // grow as their data arrives.
    if (!FDecodeStrHuffman && FDecodeStrLength <= kReserveString) aTarget.reserve(FDecodeStrLength);
  }
  // Takes as much of the string as this input holds; the rest comes in later calls.
  const size_t count =
      static_cast<size_t>(std::min<uint64_t>(FDecodeStrRemaining, aInput.size() - aPos));
  const std::span<const uint8_t> chunk = aInput.subspan(aPos, count);
  aPos += count;
  FDecodeStrRemaining -= count;
  if (!FDecodeStrHuffman) {
    aTarget.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  } else if (!HuffmanDecodeBytes(chunk, FDecodeHuffmanState, aTarget)) {
    return Fail(kTextEOS);
  }
  if (FDecodeStrRemaining > 0) return hpdNeedMore;
  FDecodeStrState = hpstStartDecode;
  // The Huffman padding is checked only after the last byte, when the final state is known.
  if (FDecodeStrHuffman) {
    if (const char* error = HuffmanEndError(FDecodeHuffmanState)) return Fail(error);
  }
  return hpdField;
}

TkezHPackStatus TkezHTTP2_HPACK::DoFieldDone() {
  FDecoderCurTask = hpttNone;
  // An empty name is rejected whether it came from a literal or from a table entry.
  if (FDecoderHeaderField.FName.empty()) return Fail(kTextEmptyName);
  FDecoderHeaderField.FSensitive = FDecoderRepresentation == rpNeverIndexed;
  // Only the incremental form adds to the table, and this happens before the size and the update
  // permission are set for the next field.
  if (FDecoderRepresentation == rpIncremental)
    FHeaderTable.DynamicTable().AddItem(FDecoderHeaderField.FName, FDecoderHeaderField.FValue);
  FDecoderHeaderSize = FDecoderHeaderField.Size();
  FDecoderAllowTableSizeUpdates = false;
  return hpdField;
}
