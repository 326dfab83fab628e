#include "kezTCP_DelimiterReader.h"

#include <algorithm>

#include "Format.h"

namespace {

// RFC 6455's "message too big", which the connection closes with.
constexpr uint16_t kCloseMessageTooBig = 1009;

}  // namespace

bool kezEndsWithDelimiter(std::span<const uint8_t> aBytes,
                          std::span<const uint8_t> aDelimiter) noexcept {
  if (aDelimiter.empty() || aBytes.size() < aDelimiter.size()) return false;
  return std::equal(aDelimiter.begin(), aDelimiter.end(), aBytes.end() - aDelimiter.size());
}

void TkezTCPDelimiterReader::Reset() {
  FBuffer.clear();
  FScanned = 0;
  FMessage.clear();
  FErrorMessage.clear();
  FErrorCode = 0;
}

TkezTCPReadStatus TkezTCPDelimiterReader::Read(std::span<const uint8_t> aInput, size_t& aConsumed) {
  aConsumed = aInput.size();
  if (Failed()) return tcpError;
  switch (FScanBuffer) {
    case eofScanNone:
      return DoReadWhole(aInput);
    case eofScanLatestBytes:
      return DoReadLatestBytes(aInput);
    case eofScanAllBytes:
      return DoReadAllBytes(aInput);
  }
  return tcpIncomplete;
}

TkezTCPReadStatus TkezTCPDelimiterReader::DoReadWhole(std::span<const uint8_t> aInput) {
  if (aInput.empty()) return tcpIncomplete;
  FMessage.assign(aInput.begin(), aInput.end());
  return tcpMessage;
}

TkezTCPReadStatus TkezTCPDelimiterReader::DoReadLatestBytes(std::span<const uint8_t> aInput) {
  if (aInput.empty()) return tcpIncomplete;
  FBuffer.insert(FBuffer.end(), aInput.begin(), aInput.end());
  // Only the bytes just given are looked at: a delimiter split between two Reads ends nothing.
  if (!kezEndsWithDelimiter(aInput, FDelimiter)) return CheckHeld();
  TakeHeld(FBuffer.size());
  return tcpMessage;
}

TkezTCPReadStatus TkezTCPDelimiterReader::DoReadAllBytes(std::span<const uint8_t> aInput) {
  FBuffer.insert(FBuffer.end(), aInput.begin(), aInput.end());
  const size_t length = FindMessage();
  if (length == 0) return CheckHeld();
  TakeHeld(length);
  return tcpMessage;
}

size_t TkezTCPDelimiterReader::FindMessage() {
  if (FDelimiter.empty()) return 0;
  const auto from = FBuffer.begin() + static_cast<std::ptrdiff_t>(FScanned);
  const auto found = std::search(from, FBuffer.end(), FDelimiter.begin(), FDelimiter.end());
  if (found == FBuffer.end()) {
    // A delimiter may still start in the last bytes, completed by the next input.
    const size_t tail = FDelimiter.size() - 1;
    FScanned = std::max(FScanned, FBuffer.size() > tail ? FBuffer.size() - tail : 0);
    return 0;
  }
  return static_cast<size_t>(found - FBuffer.begin()) + FDelimiter.size();
}

void TkezTCPDelimiterReader::TakeHeld(size_t aCount) {
  if (aCount == FBuffer.size()) {
    FMessage.swap(FBuffer);
    FBuffer.clear();
  } else {
    FMessage.assign(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(aCount));
    FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(aCount));
  }
  FScanned = 0;
}

TkezTCPReadStatus TkezTCPDelimiterReader::CheckHeld() {
  if (FMaxMessageSize == 0 || FBuffer.size() <= static_cast<uint64_t>(FMaxMessageSize)) {
    return tcpIncomplete;
  }
  FErrorMessage = Format("Message exceeds the size limit of %d bytes", {FMaxMessageSize});
  FErrorCode = kCloseMessageTooBig;
  return tcpError;
}
