#include "kezWebSocket_Frame.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "Format.h"

namespace {

// Buffers larger than this go back to the system once their message is done, so that one big
// message does not pin memory on an idle connection.
constexpr size_t kKeepPayload = size_t{256} * 1024;
// Binary payload storage up to this size passes between the messages a thread reads instead of
// staying with its connection: warm in the cache at every message, and none held by a
// connection between messages.
constexpr size_t kSparePayload = size_t{64} * 1024;
thread_local TBytes tSparePayload;
// Without a message size limit, memory for a frame is set aside up to this much ahead of its
// bytes; beyond it the payload grows as the bytes arrive.
constexpr size_t kReserveAhead = size_t{16} * 1024 * 1024;

bool Aligned8(const uint8_t* p) noexcept {
  return (reinterpret_cast<uintptr_t>(p) & 7) == 0;
}

uint64_t LoadWord(const uint8_t* p) noexcept {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

void StoreWord(uint8_t* p, uint64_t word) noexcept {
  std::memcpy(p, &word, sizeof word);
}

}  // namespace

uint8_t kezWSWireOpCode(TOpcode aOpCode) noexcept {
  switch (aOpCode) {
    case opContinuation:
      return 0x0;
    case opText:
      return 0x1;
    case opBinary:
      return 0x2;
    case opClose:
      return 0x8;
    case opPing:
      return 0x9;
    case opPong:
      return 0xA;
    case opNone:
      break;
  }
  return 0xFF;
}

bool IsControlOpCode(TOpcode aOpCode) noexcept {
  return aOpCode == opClose || aOpCode == opPing || aOpCode == opPong;
}

bool IsDataOpCode(TOpcode aOpCode) noexcept {
  return aOpCode == opText || aOpCode == opBinary;
}

const char* kezWSOpCodeName(TOpcode aOpCode) noexcept {
  switch (aOpCode) {
    case opContinuation:
      return "continuation";
    case opText:
      return "text";
    case opBinary:
      return "binary";
    case opClose:
      return "close";
    case opPing:
      return "ping";
    case opPong:
      return "pong";
    case opNone:
      break;
  }
  return "none";
}

bool kezWSIsAllowedCloseCode(uint32_t aCode) noexcept {
  return (aCode >= 1000 && aCode <= 1003) || (aCode >= 1007 && aCode <= 1011) ||
         (aCode >= 3000 && aCode <= 4999);
}

void kezWSMask(uint8_t* aData, size_t aSize, const uint8_t (&aKey)[4], size_t aPhase) noexcept {
  size_t i = 0;
  while (i < aSize && !Aligned8(aData + i)) {
    aData[i] ^= aKey[(aPhase + i) & 3];
    ++i;
  }
  if (aSize - i >= 8) {
    // Eight bytes span two whole keys, so one word serves every aligned word that follows: the
    // key turned to start at this byte's phase, twice.
    uint32_t half = 0;
    for (size_t k = 0; k < 4; ++k) {
      const uint32_t byte = aKey[(aPhase + i + k) & 3];
      half |= std::endian::native == std::endian::little ? byte << (8 * k) : byte << (24 - 8 * k);
    }
    const uint64_t mask = (uint64_t{half} << 32) | half;
    // Four independent words per round, which the compiler may pair into vector registers.
    for (; aSize - i >= 32; i += 32) {
      const uint64_t w0 = LoadWord(aData + i) ^ mask;
      const uint64_t w1 = LoadWord(aData + i + 8) ^ mask;
      const uint64_t w2 = LoadWord(aData + i + 16) ^ mask;
      const uint64_t w3 = LoadWord(aData + i + 24) ^ mask;
      StoreWord(aData + i, w0);
      StoreWord(aData + i + 8, w1);
      StoreWord(aData + i + 16, w2);
      StoreWord(aData + i + 24, w3);
    }
    for (; aSize - i >= 8; i += 8) StoreWord(aData + i, LoadWord(aData + i) ^ mask);
  }
  for (; i < aSize; ++i) aData[i] ^= aKey[(aPhase + i) & 3];
}

bool kezWSUTF8EndsWell(const TUTF8Validator& aValidator) noexcept {
  return aValidator.Complete() || (aValidator.OpenLead() == 0xF4 && aValidator.OpenCount() == 1);
}

size_t kezUTF16Length(std::string_view aText) noexcept {
  size_t units = 0;
  for (const char c : aText) {
    const auto b = static_cast<uint8_t>(c);
    if (!IsUTF8Continuation(b)) ++units;
    if (b >= 0xF0) ++units;
  }
  return units;
}

size_t kezWSEncodeFrameHeader(uint8_t (&aHeader)[kezWSMaxFrameHeader], uint8_t aFirstByte,
                              uint64_t aLength, const uint8_t* aMaskKey) noexcept {
  const uint8_t maskBit = aMaskKey != nullptr ? 0x80 : 0x00;
  aHeader[0] = aFirstByte;
  size_t size;
  if (aLength < 126) {
    aHeader[1] = static_cast<uint8_t>(maskBit | aLength);
    size = 2;
  } else if (aLength <= 0xFFFF) {
    aHeader[1] = maskBit | 126;
    aHeader[2] = static_cast<uint8_t>(aLength >> 8);
    aHeader[3] = static_cast<uint8_t>(aLength);
    size = 4;
  } else {
    aHeader[1] = maskBit | 127;
    for (int i = 0; i < 8; ++i) aHeader[2 + i] = static_cast<uint8_t>(aLength >> (56 - 8 * i));
    size = 10;
  }
  if (aMaskKey != nullptr) {
    std::memcpy(aHeader + size, aMaskKey, 4);
    size += 4;
  }
  return size;
}

void kezWSBuildFrame(TBytes& aFrame, uint8_t aFirstByte, std::span<const uint8_t> aPayload,
                     const uint8_t* aMaskKey) {
  uint8_t header[kezWSMaxFrameHeader];
  const size_t headerSize = kezWSEncodeFrameHeader(header, aFirstByte, aPayload.size(), aMaskKey);
  aFrame.clear();
  aFrame.reserve(headerSize + aPayload.size());
  aFrame.insert(aFrame.end(), header, header + headerSize);
  aFrame.insert(aFrame.end(), aPayload.begin(), aPayload.end());
  if (aMaskKey != nullptr) {
    uint8_t key[4];
    std::memcpy(key, aMaskKey, 4);
    kezWSMask(aFrame.data() + headerSize, aPayload.size(), key, 0);
  }
}

// TkezWSPayload

void TkezWSPayload::Reset(bool aText) {
  FIsText = aText;
  FText.clear();
  FBytes.clear();
  if (FText.capacity() > kKeepPayload) std::string().swap(FText);
  if (FBytes.capacity() > kKeepPayload) {
    TBytes().swap(FBytes);
  } else if (FBytes.capacity() > 0 && FBytes.capacity() <= kSparePayload) {
    // The larger of the two stays as the spare.
    if (FBytes.capacity() > tSparePayload.capacity()) tSparePayload.swap(FBytes);
    TBytes().swap(FBytes);
  }
}

std::span<const uint8_t> TkezWSPayload::View() const noexcept {
  if (FIsText) return {reinterpret_cast<const uint8_t*>(FText.data()), FText.size()};
  return {FBytes.data(), FBytes.size()};
}

void TkezWSPayload::Reserve(size_t aCount) {
  if (FIsText) {
    FText.reserve(FText.size() + aCount);
    return;
  }
  if (FBytes.capacity() == 0 && tSparePayload.capacity() >= aCount) FBytes.swap(tSparePayload);
  FBytes.reserve(FBytes.size() + aCount);
}

uint8_t* TkezWSPayload::Append(const uint8_t* aBytes, size_t aCount) {
  if (FIsText) {
    const size_t at = FText.size();
    FText.append(reinterpret_cast<const char*>(aBytes), aCount);
    return reinterpret_cast<uint8_t*>(FText.data()) + at;
  }
  const size_t at = FBytes.size();
  FBytes.insert(FBytes.end(), aBytes, aBytes + aCount);
  return FBytes.data() + at;
}

void TkezWSPayload::Assign(std::span<const uint8_t> aBytes) {
  if (FIsText) {
    FText.assign(reinterpret_cast<const char*>(aBytes.data()), aBytes.size());
  } else {
    FBytes.assign(aBytes.begin(), aBytes.end());
  }
}

// TkezWSMsg

void TkezWSMsg::Clear() {
  FContinuation = false;
  FFragmented = false;
  FMaskIndex = 0;
  FOpCode = opNone;
  FLengthForm = lf7Bits;
  FPayloadRemaining = 0;
  FFrameLength = 0;
  FLengthIndex = 0;
  FReadMasked = false;
  FState = wfsFirstByte;
  FFirstByte = 0;
  FUTF8Checked = false;
  FPayload.Reset(false);
}

// TkezWSFrameReader

TkezWSFrameReader::TkezWSFrameReader() : FWSMSG(&FWSMessage) {}

void TkezWSFrameReader::Reset() {
  FWSMessage.Clear();
  if (FWSControlCode) FWSControlCode->Clear();
  FWSMSG = &FWSMessage;
  FExtendedLength = 0;
  FFrameDone = false;
  FUTF8.Reset();
  FErrorMessage.clear();
  FErrorCode = 0;
}

TkezWSMsg& TkezWSFrameReader::ControlMessage() {
  if (!FWSControlCode) FWSControlCode = std::make_unique<TkezWSMsg>();
  return *FWSControlCode;
}

TkezWSReadStatus TkezWSFrameReader::Read(std::span<const uint8_t> aInput, size_t& aConsumed) {
  aConsumed = 0;
  if (Failed()) return rsError;
  FFrameDone = false;
  size_t pos = 0;
  while (pos < aInput.size()) {
    bool ok = true;
    switch (FWSMSG->FState) {
      case wfsFirstByte:
        ok = DoReadFirstByte(aInput[pos++]);
        break;
      case wfsSecondByte:
        ok = DoReadSecondByte(aInput[pos++]);
        break;
      case wfsExtendedLength:
        ok = DoReadExtendedLength(aInput[pos++]);
        break;
      case wfsMaskKey:
        ok = DoReadMaskKey(aInput[pos++]);
        break;
      case wfsPayload:
        pos += DoReadPayload(aInput.subspan(pos));
        aConsumed = pos;
        if (Failed()) return rsError;
        return FFrameDone ? rsFrame : rsIncomplete;
    }
    if (!ok) {
      aConsumed = pos;
      return rsError;
    }
    if (FFrameDone) break;
  }
  aConsumed = pos;
  return FFrameDone ? rsFrame : rsIncomplete;
}

bool TkezWSFrameReader::DoReadFirstByte(uint8_t aByte) {
  const bool fin = (aByte & 0x80) != 0;
  const uint8_t rsv = aByte & 0x70;
  const uint8_t wire = aByte & 0x0F;
  TkezWSMsg* msg = nullptr;
  switch (wire) {
    case 0x0:
      // A continuation needs a data message whose last frame had FIN clear.
      if (FWSMessage.FOpCode == opNone || !FWSMessage.FFragmented) {
        return Fail("Unfragmented message after continuation frame with FIN",
                    kezWSCloseProtocolError);
      }
      msg = &FWSMessage;
      break;
    case 0x1:
    case 0x2:
      // A new data message may not start inside another, whatever control frames came between.
      if (FWSMessage.FFragmented) {
        return Fail(wire == 0x1 ? "OpCode error, received opText after Continuation not finished"
                                : "OpCode error, received opBinary after Continuation not finished",
                    kezWSCloseProtocolError);
      }
      msg = &FWSMessage;
      msg->FOpCode = wire == 0x1 ? opText : opBinary;
      msg->FFirstByte = aByte;
      msg->Payload().Reset(wire == 0x1);
      // A compressed message's text is checked once inflated, by its owner.
      msg->FUTF8Checked = wire == 0x1 && FValidateUTF8 && (aByte & kezWSRSV1) == 0;
      FUTF8.Reset();
      break;
    case 0x8:
    case 0x9:
    case 0xA:
      msg = &ControlMessage();
      msg->FOpCode = wire == 0x8 ? opClose : (wire == 0x9 ? opPing : opPong);
      msg->FFirstByte = aByte;
      msg->Payload().Reset(false);
      break;
    default:
      return Fail("Invalid Control OptCode", kezWSCloseProtocolError);
  }
  FWSMSG = msg;
  msg->FContinuation = wire == 0x0;
  msg->FFragmented = !fin;
  // RSV bits belong to an extension, and only on a message's first frame: no extension here
  // gives them a meaning on a continuation frame (RFC 6455 section 5.2, RFC 7692 section 6).
  if (rsv != 0 && msg->FContinuation) {
    return Fail("Invalid value of RSV on a continuation frame", kezWSCloseProtocolError);
  }
  if (rsv != 0 && !FExtensionNegotiated) {
    return Fail("Invalid value of RSV while no Extension Negotiated", kezWSCloseProtocolError);
  }
  if (IsControlOpCode(msg->FOpCode) && !fin) {
    return Fail("Control Message must not be fragmented", kezWSCloseProtocolError);
  }
  msg->FState = wfsSecondByte;
  return true;
}

bool TkezWSFrameReader::DoReadSecondByte(uint8_t aByte) {
  TkezWSMsg& msg = *FWSMSG;
  msg.FReadMasked = (aByte & 0x80) != 0;
  // A client masks every frame, a server none (RFC 6455 5.1).
  if (!msg.FReadMasked && FRequireMask) {
    return Fail("Message is not masked", kezWSCloseProtocolError);
  }
  if (msg.FReadMasked && FForbidMask) {
    return Fail("Message is masked", kezWSCloseProtocolError);
  }
  msg.FMaskIndex = 0;
  msg.FLengthIndex = 0;
  const uint8_t l7 = aByte & 0x7F;
  if (l7 >= 126 && IsControlOpCode(msg.FOpCode)) {
    return Fail("Control frames are only allowed to have payload up to and including 125 octets",
                kezWSCloseProtocolError);
  }
  if (l7 >= 126) {
    msg.FLengthForm = l7 == 126 ? lf16Bits : lf64Bits;
    FExtendedLength = 0;
    msg.FState = wfsExtendedLength;
    return true;
  }
  msg.FLengthForm = lf7Bits;
  msg.FFrameLength = l7;
  return DoLengthKnown();
}

bool TkezWSFrameReader::DoReadExtendedLength(uint8_t aByte) {
  TkezWSMsg& msg = *FWSMSG;
  FExtendedLength = (FExtendedLength << 8) | aByte;
  const int32_t last = msg.FLengthForm == lf16Bits ? 1 : 7;
  if (msg.FLengthIndex < last) {
    ++msg.FLengthIndex;
    return true;
  }
  // Payload lengths are signed 32-bit counts here.
  if (FExtendedLength > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return Fail("Frame payload length does not fit 31 bits", kezWSCloseMessageTooBig);
  }
  msg.FFrameLength = static_cast<int64_t>(FExtendedLength);
  return DoLengthKnown();
}

bool TkezWSFrameReader::DoLengthKnown() {
  TkezWSMsg& msg = *FWSMSG;
  const auto length = static_cast<size_t>(msg.FFrameLength);
  msg.FPayloadRemaining = msg.FFrameLength;
  if (&msg == &FWSMessage && length > 0) {
    // The limit holds for the whole message, checked before any of this frame is read.
    const size_t held = msg.Payload().Size();
    if (FMaxMessageSize > 0 && held + length > static_cast<uint64_t>(FMaxMessageSize)) {
      return Fail(Format("Message exceeds the size limit of %d bytes", {FMaxMessageSize}),
                  kezWSCloseMessageTooBig);
    }
    msg.Payload().Reserve(FMaxMessageSize > 0 ? length : std::min(length, kReserveAhead));
  }
  if (msg.FReadMasked) {
    msg.FState = wfsMaskKey;
  } else if (length == 0) {
    // Also an unmasked frame whose extended length is zero: an empty frame.
    return DoFrameEnd();
  } else {
    msg.FState = wfsPayload;
  }
  return true;
}

bool TkezWSFrameReader::DoReadMaskKey(uint8_t aByte) {
  TkezWSMsg& msg = *FWSMSG;
  msg.Mask[msg.FMaskIndex] = aByte;
  if (msg.FMaskIndex < 3) {
    ++msg.FMaskIndex;
    return true;
  }
  if (msg.FPayloadRemaining == 0) return DoFrameEnd();
  msg.FState = wfsPayload;
  return true;
}

size_t TkezWSFrameReader::DoReadPayload(std::span<const uint8_t> aInput) {
  TkezWSMsg& msg = *FWSMSG;
  const size_t count =
      std::min({static_cast<size_t>(msg.FPayloadRemaining), aInput.size(), FReadBufferSize});
  uint8_t* placed = msg.Payload().Append(aInput.data(), count);
  // Unmasked in place while the chunk is still in cache; the key's phase is the chunk's offset
  // in its frame.
  if (msg.FReadMasked) {
    kezWSMask(placed, count, msg.Mask,
              static_cast<size_t>(msg.FFrameLength - msg.FPayloadRemaining));
  }
  msg.FPayloadRemaining -= static_cast<int64_t>(count);
  // Checked as it arrives: the first ill-formed byte fails the message, not its end.
  if (msg.FUTF8Checked && !FUTF8.Feed({placed, count})) {
    Fail("Invalid UTF8 message", kezWSCloseInvalidData);
    return count;
  }
  if (msg.FPayloadRemaining == 0) DoFrameEnd();
  return count;
}

bool TkezWSFrameReader::DoFrameEnd() {
  TkezWSMsg& msg = *FWSMSG;
  msg.FState = wfsFirstByte;
  msg.FLengthIndex = 0;
  FFrameDone = true;
  if (msg.FUTF8Checked && msg.Final() && !kezWSUTF8EndsWell(FUTF8)) {
    return Fail("Invalid UTF8 message", kezWSCloseInvalidData);
  }
  return true;
}

bool TkezWSFrameReader::Fail(std::string aMessage, uint16_t aCode) {
  FErrorMessage = std::move(aMessage);
  FErrorCode = aCode;
  return false;
}
