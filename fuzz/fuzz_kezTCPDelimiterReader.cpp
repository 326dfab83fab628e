// Arbitrary plain-TCP input through the socket-free delimiter reader, in each scan mode. Nothing
// may crash or hang, the messages and the error are those of a simple model of the three modes,
// and the messages and the bytes held add up to the input.
//
// Input: byte 0 picks the mode (bits 0-1, modulo 3) and the limit (bits 2-7: that many bytes
// times 4, 0: none), byte 1 the size of the pieces the bytes arrive in (0: all at once), byte 2
// the delimiter's length (modulo 4), then the delimiter, then what the peer sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "kezTCP_DelimiterReader.h"

namespace {

// Each message, or "!" for the error, which ends the list.
using TEvents = std::vector<std::string>;

std::string Text(std::span<const uint8_t> aBytes) {
  return std::string(aBytes.begin(), aBytes.end());
}

TEvents Model(TtcpEOFScanBuffer aMode, const std::string& aDelimiter,
              const std::vector<std::string>& aPieces, size_t aLimit) {
  TEvents events;
  std::string held;
  for (const std::string& piece : aPieces) {
    if (piece.empty()) continue;
    if (aMode == eofScanNone) {
      events.push_back(piece);
      continue;
    }
    held += piece;
    if (aMode == eofScanLatestBytes) {
      if (!aDelimiter.empty() && piece.ends_with(aDelimiter)) {
        events.push_back(held);
        held.clear();
      }
    } else if (!aDelimiter.empty()) {
      for (size_t end = held.find(aDelimiter); end != std::string::npos;
           end = held.find(aDelimiter)) {
        events.push_back(held.substr(0, end + aDelimiter.size()));
        held.erase(0, end + aDelimiter.size());
      }
    }
    if (aLimit > 0 && held.size() > aLimit) {
      events.emplace_back("!");
      return events;
    }
  }
  return events;
}

TEvents Read(TtcpEOFScanBuffer aMode, const std::string& aDelimiter,
             const std::vector<std::string>& aPieces, size_t aLimit) {
  TkezTCPDelimiterReader reader;
  reader.SetScanBuffer(aMode);
  reader.SetDelimiter({reinterpret_cast<const uint8_t*>(aDelimiter.data()), aDelimiter.size()});
  reader.SetMaxMessageSize(static_cast<int64_t>(aLimit));
  TEvents events;
  size_t fed = 0;
  size_t out = 0;
  for (const std::string& piece : aPieces) {
    size_t consumed = 0;
    TkezTCPReadStatus status =
        reader.Read({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()}, consumed);
    if (consumed != piece.size()) abort();
    fed += consumed;
    while (status == tcpMessage) {
      const TBytes message = reader.TakeMessage();
      if (message.empty()) abort();
      out += message.size();
      events.push_back(Text(message));
      status = reader.Read({}, consumed);
    }
    if (status == tcpError) {
      if (!reader.Failed() || reader.ErrorCode() != 1009) abort();
      events.emplace_back("!");
      return events;
    }
    // Nothing is lost or made up: what went in is out or held (whole mode holds nothing).
    if (out + reader.Held() != fed) abort();
    if (aLimit > 0 && reader.Held() > aLimit) abort();
  }
  return events;
}

std::vector<std::string> Pieces(std::span<const uint8_t> aBytes, size_t aPiece) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < aBytes.size(); at += aPiece) {
    pieces.push_back(Text(aBytes.subspan(at, std::min(aPiece, aBytes.size() - at))));
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const auto mode = static_cast<TtcpEOFScanBuffer>((data[0] & 3) % 3);
  const size_t limit = static_cast<size_t>(data[0] >> 2) * 4;
  const size_t delimiterSize = std::min<size_t>(data[2] & 3, size - 3);
  const std::string delimiter(reinterpret_cast<const char*>(data + 3), delimiterSize);
  const std::span<const uint8_t> bytes(data + 3 + delimiterSize, size - 3 - delimiterSize);
  const size_t piece = data[1] == 0 ? bytes.size() + 1 : data[1];
  const std::vector<std::string> pieces = Pieces(bytes, piece);
  if (Read(mode, delimiter, pieces, limit) != Model(mode, delimiter, pieces, limit)) abort();
  if (mode == eofScanAllBytes && limit == 0) {
    // Every delimiter is found however the bytes are split.
    if (Read(mode, delimiter, Pieces(bytes, 1), 0) != Model(mode, delimiter, pieces, 0)) abort();
  }
  return 0;
}
