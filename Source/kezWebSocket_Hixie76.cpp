#include "kezWebSocket_Hixie76.h"

#include <cstring>

#include "Format.h"
#include "kezWebSocket_Frame.h"

std::string kezWSHixie76Frame(TkezWSHixie76Frame aFrame, std::string_view aText) {
  switch (aFrame) {
    case h76Text: {
      std::string frame;
      frame.reserve(aText.size() + 2);
      frame += '\x00';
      frame += aText;
      frame += '\xFF';
      return frame;
    }
    case h76ClosingHandshake:
      return std::string("\xFF\x00", 2);
  }
  return std::string();
}

void TkezWSHixie76Reader::Reset() {
  FState = h76BetweenFrames;
  FFrame = h76Text;
  FText.clear();
  FErrorMessage.clear();
  FErrorCode = 0;
}

TkezWSHixie76Status TkezWSHixie76Reader::Read(std::span<const uint8_t> aInput, size_t& aConsumed) {
  aConsumed = 0;
  if (Failed()) {
    aConsumed = aInput.size();
    return h76Error;
  }
  size_t pos = 0;
  while (pos < aInput.size()) {
    bool done = false;
    switch (FState) {
      case h76BetweenFrames:
        done = DoBetweenFrames(aInput[pos++]);
        break;
      case h76AfterFF:
        done = DoAfterFF(aInput[pos++]);
        break;
      case h76InText:
        pos += DoInText(aInput.subspan(pos), done);
        if (Failed()) {
          aConsumed = aInput.size();
          return h76Error;
        }
        break;
    }
    if (done) {
      aConsumed = pos;
      return h76Done;
    }
  }
  aConsumed = pos;
  return h76Incomplete;
}

bool TkezWSHixie76Reader::DoBetweenFrames(uint8_t aByte) {
  if (aByte == 0x00) {
    FText.clear();
    FState = h76InText;
  } else if (aByte == 0xFF) {
    FState = h76AfterFF;
  }
  return false;
}

bool TkezWSHixie76Reader::DoAfterFF(uint8_t aByte) {
  // Whatever the byte, it is not looked at again.
  FState = h76BetweenFrames;
  if (aByte != 0x00) return false;
  FFrame = h76ClosingHandshake;
  return true;
}

size_t TkezWSHixie76Reader::DoInText(std::span<const uint8_t> aInput, bool& aDone) {
  const auto* found = static_cast<const uint8_t*>(std::memchr(aInput.data(), 0xFF, aInput.size()));
  const size_t count =
      found != nullptr ? static_cast<size_t>(found - aInput.data()) : aInput.size();
  if (FMaxMessageSize > 0 && FText.size() + count > static_cast<uint64_t>(FMaxMessageSize)) {
    Fail(Format("Message exceeds the size limit of %d bytes", {FMaxMessageSize}),
         kezWSCloseMessageTooBig);
    return count;
  }
  FText.append(reinterpret_cast<const char*>(aInput.data()), count);
  if (found == nullptr) return count;
  FFrame = h76Text;
  FState = h76BetweenFrames;
  aDone = true;
  return count + 1;
}

void TkezWSHixie76Reader::Fail(std::string aMessage, uint16_t aCode) {
  FErrorMessage = std::move(aMessage);
  FErrorCode = aCode;
}
