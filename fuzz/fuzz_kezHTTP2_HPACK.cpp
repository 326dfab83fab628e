// Header blocks from a peer through the HPACK decoder. Two decoding contexts read the same
// blocks, one whole and one in pieces, and must agree on every result, list and table; every list
// that decodes must survive a round trip through our encoder. Nothing may crash, hang or leak.
//
// Input: byte 0 picks the settings, the rest is a series of blocks, each one length byte and
// then that many bytes (the last block takes what is left).
//   bits 0-2 piece size for the second context (1 to 8 bytes)
//   bit 3    a 200-byte header list limit
//   bits 4-7 the table size limit, in steps of 256 (0 to 3840)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kezHTTP2_HPACK.h"

namespace {

bool Same(const TkezHTTP2_HeaderList& a, const TkezHTTP2_HeaderList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i]) || a[i].FSensitive != b[i].FSensitive) return false;
  return true;
}

bool SameTables(TkezHTTP2_HPACK& a, TkezHTTP2_HPACK& b) {
  const TkezHTTP2_DynamicTable& x = a.HeaderTable().DynamicTable();
  const TkezHTTP2_DynamicTable& y = b.HeaderTable().DynamicTable();
  if (x.Count() != y.Count() || x.UsedSize() != y.UsedSize() ||
      x.MaxTableSize() != y.MaxTableSize())
    return false;
  for (size_t i = 0; i < x.Count(); ++i)
    if (!(x.Item(i) == y.Item(i))) return false;
  return true;
}

void CheckRoundTrip(const TkezHTTP2_HeaderList& aList) {
  TkezHTTP2_HPACK encoder;
  TkezHTTP2_HPACK decoder;
  decoder.SetMaxHeaderListSize(SIZE_MAX);
  TBytes block;
  encoder.Encode(aList, block);
  TkezHTTP2_HeaderList decoded;
  if (!decoder.Decode(block, decoded) || !Same(decoded, aList)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t settings = data[0];
  const size_t piece = (settings & 7u) + 1;
  TkezHTTP2_HPACK whole;
  TkezHTTP2_HPACK pieces;
  for (TkezHTTP2_HPACK* context : {&whole, &pieces}) {
    context->SetDynamicTableSizeLimit(size_t{(settings >> 4) & 15u} * 256);
    if ((settings & 8u) != 0) context->SetMaxHeaderListSize(200);
  }
  std::span<const uint8_t> input(data + 1, size - 1);
  while (!input.empty()) {
    const size_t length = std::min<size_t>(input[0], input.size() - 1);
    const std::span<const uint8_t> block = input.subspan(1, length);
    input = input.subspan(1 + length);

    TkezHTTP2_HeaderList wholeList;
    const bool wholeOk = whole.Decode(block, wholeList);
    TkezHTTP2_HeaderList pieceList;
    pieces.BeginBlock();
    bool pieceOk = true;
    for (size_t at = 0; pieceOk && at < block.size(); at += piece)
      pieceOk =
          pieces.DecodeFragment(block.subspan(at, std::min(piece, block.size() - at)), pieceList);
    pieceOk = pieceOk && pieces.EndBlock();

    if (wholeOk != pieceOk || whole.ErrorMessage() != pieces.ErrorMessage()) std::abort();
    if (!wholeOk) break;
    if (!Same(wholeList, pieceList) || !SameTables(whole, pieces) ||
        whole.HeaderListTooLarge() != pieces.HeaderListTooLarge())
      std::abort();
    CheckRoundTrip(wholeList);
  }
  return 0;
}
