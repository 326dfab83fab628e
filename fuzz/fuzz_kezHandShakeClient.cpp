// A server's answer to the client's opening request, arriving in pieces the fuzzer chooses: the
// piecewise parser must end exactly as a parser fed everything at once (same state, same bytes
// taken, same fields), never take bytes past the header block, and the checks that follow must
// fail only with the engine's exception.
//
// Input: byte 0 is the size of the pieces (0: one byte), the rest what the server sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kezWebSocket_Client.h"

namespace {

struct TResult {
  TkezWSHandShakeClient Parser;
  size_t Taken = 0;
  bool Failed = false;
};

void FeedAll(TResult& aResult, std::span<const uint8_t> aBytes, size_t aPiece) {
  for (size_t start = 0; start < aBytes.size() && !aResult.Failed;) {
    const size_t size = std::min(aPiece, aBytes.size() - start);
    try {
      const size_t taken = aResult.Parser.Feed(aBytes.subspan(start, size));
      aResult.Taken += taken;
      if (taken < size) return;
    } catch (const TkezWSException&) {
      aResult.Failed = true;
    }
    start += size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] == 0 ? 1 : data[0];
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  TResult pieces;
  FeedAll(pieces, bytes, piece);
  TResult whole;
  FeedAll(whole, bytes, bytes.size() + 1);
  if (pieces.Failed != whole.Failed || pieces.Parser.State() != whole.Parser.State()) std::abort();
  if (pieces.Failed) return 0;
  if (pieces.Taken != whole.Taken || pieces.Taken > bytes.size()) std::abort();
  if (pieces.Taken > TkezWSHandShakeClient::MaxHeaderBlock) std::abort();
  if (!pieces.Parser.Done()) return 0;
  if (pieces.Parser.Accept() != whole.Parser.Accept() ||
      pieces.Parser.Protocols() != whole.Parser.Protocols() ||
      pieces.Parser.Extensions() != whole.Parser.Extensions() ||
      pieces.Parser.Location() != whole.Parser.Location()) {
    std::abort();
  }
  TkezWSExtensions extensions;
  extensions.SetMode(appClient);
  extensions.PerMessage_Deflate().SetEnabled(true);
  try {
    kezWSCheckClientHandshake(pieces.Parser, "dGhlIHNhbXBsZSBub25jZQ==", "chat,superchat",
                              extensions);
    extensions.DecodeExtensions(pieces.Parser.Extensions());
  } catch (const Exception&) {
  }
  return 0;
}
