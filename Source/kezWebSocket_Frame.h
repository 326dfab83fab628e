// The WebSocket frame codec without sockets: the incremental frame reader, the frame header
// encoder, masking and the UTF-8 check. The connection (kezWebSocket_Classes_Indy) feeds the
// reader from its input buffer and writes what the encoder builds; tests and fuzzers drive the
// reader with plain byte arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Classes.h"
#include "Codecs.h"
#include "kezWebSocket_Extension_Base.h"
#include "kezWebSocket_OpCode.h"

// Which length form the current frame uses: the 7-bit length alone, or 126 and a 16-bit
// extended length, or 127 and a 64-bit one.
enum TkezWSLengthForm { lf7Bits, lf16Bits, lf64Bits };

// Where the frame reader stands in the current frame (the values are the order of RFC 6455
// section 5.2's fields).
enum TkezWSFrameState {
  wfsFirstByte = 0,       // FIN, RSV1-3 and the opcode
  wfsSecondByte = 1,      // MASK and the 7-bit length
  wfsExtendedLength = 2,  // the 16- or 64-bit extended length
  wfsMaskKey = 3,         // the 4-byte masking key
  wfsPayload = 4          // the payload
};

// Close codes of RFC 6455 section 7.4.
inline constexpr uint16_t kezWSCloseNormal = 1000;
inline constexpr uint16_t kezWSCloseGoingAway = 1001;
inline constexpr uint16_t kezWSCloseProtocolError = 1002;
inline constexpr uint16_t kezWSCloseInvalidData = 1007;
inline constexpr uint16_t kezWSClosePolicyViolation = 1008;
inline constexpr uint16_t kezWSCloseMessageTooBig = 1009;

// Largest payload of a control frame.
inline constexpr size_t kezWSMaxControlPayload = 125;
// Largest frame header: 2 bytes, 8 of extended length, 4 of masking key.
inline constexpr size_t kezWSMaxFrameHeader = 14;
// Bit 6 of the first byte: RSV1, which marks a compressed message.
inline constexpr uint8_t kezWSRSV1 = 0x40;

// The opcode's value on the wire (opNone has none and gives 0xFF).
uint8_t kezWSWireOpCode(TOpcode aOpCode) noexcept;
// Close, ping and pong.
bool IsControlOpCode(TOpcode aOpCode) noexcept;
// Text and binary: the opcodes that start a data message.
bool IsDataOpCode(TOpcode aOpCode) noexcept;
// "continuation", "text", "binary", "close", "ping", "pong", or "none".
const char* kezWSOpCodeName(TOpcode aOpCode) noexcept;

// The codes a peer may close with: 1000 to 1003, 1007 to 1011, 3000 to 4999.
bool kezWSIsAllowedCloseCode(uint32_t aCode) noexcept;

// XORs aSize bytes with the masking key, the first with key byte aPhase mod 4 (the byte's offset
// in its frame). Works a word at a time between byte-wise head and tail, never touching a byte
// outside the range.
void kezWSMask(uint8_t* aData, size_t aSize, const uint8_t (&aKey)[4], size_t aPhase) noexcept;

// Well-formed UTF-8 by the table of RFC 3629 (TUTF8Validator in Codecs.h), except that an F4
// standing alone as the very last byte is accepted. ASCII runs are checked a word at a time.
inline bool kezWSIsValidUTF8(std::span<const uint8_t> aBytes) noexcept {
  bool cut = false;
  const size_t whole = UTF8WellFormedPrefix(aBytes, cut);
  return whole == aBytes.size() || (cut && whole + 1 == aBytes.size() && aBytes[whole] == 0xF4);
}
// The end of a text checked piece by piece, by the same rule: nothing left open, or just an F4.
bool kezWSUTF8EndsWell(const TUTF8Validator& aValidator) noexcept;
// Length of a UTF-8 text in UTF-16 code units: characters beyond U+FFFF count twice.
size_t kezUTF16Length(std::string_view aText) noexcept;

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-------+-+-------------+-------------------------------+
// |F|R|R|R| opcode|M| Payload len |    Extended payload length    |
// |I|S|S|S|  (4)  |A|     (7)     |             (16/64)           |
// |N|V|V|V|       |S|             |   (if payload len==126/127)   |
// | |1|2|3|       |K|             |                               |
// +-+-+-+-+-------+-+-------------+ - - - - - - - - - - - - - - - +
// |     Extended payload length continued, if payload len == 127  |
// + - - - - - - - - - - - - - - - +-------------------------------+
// |                               |Masking-key, if MASK set to 1  |
// +-------------------------------+-------------------------------+
// | Masking-key (continued)       |          Payload Data         |
// +-------------------------------- - - - - - - - - - - - - - - - +
//
// Writes the header of a frame with the given first byte (FIN, RSV, opcode) and payload length
// in the shortest length form, most significant byte first, with the masking key when aMaskKey
// is not null. Returns the header's size (2 to 14 bytes).
size_t kezWSEncodeFrameHeader(uint8_t (&aHeader)[kezWSMaxFrameHeader], uint8_t aFirstByte,
                              uint64_t aLength, const uint8_t* aMaskKey) noexcept;
// Replaces aFrame by one whole frame: the header and the payload, masked when aMaskKey is set.
void kezWSBuildFrame(TBytes& aFrame, uint8_t aFirstByte, std::span<const uint8_t> aPayload,
                     const uint8_t* aMaskKey);

// The payload of a message being received. Text collects in a string and anything else in
// bytes, so that either reaches its handler without another copy.
class TkezWSPayload {
 public:
  // Empties the payload and picks the container. Memory stays for the next message unless the
  // last one made it large.
  void Reset(bool aText);
  bool IsText() const noexcept { return FIsText; }
  size_t Size() const noexcept { return FIsText ? FText.size() : FBytes.size(); }
  bool Empty() const noexcept { return Size() == 0; }
  std::span<const uint8_t> View() const noexcept;
  // Room for aCount more bytes, so that appending them never moves what is there.
  void Reserve(size_t aCount);
  // Appends aCount bytes and returns where they now are.
  uint8_t* Append(const uint8_t* aBytes, size_t aCount);
  // The containers themselves: Text while IsText, Bytes otherwise.
  std::string& Text() noexcept { return FText; }
  TBytes& Bytes() noexcept { return FBytes; }
  // Replaces the contents (the container stays as picked).
  void Assign(std::span<const uint8_t> aBytes);

 private:
  bool FIsText = false;
  std::string FText;
  TBytes FBytes;
};

// One message being received: the state of the frame now being read and the payload gathered
// so far. All reset by Clear.
class TkezWSMsg {
 public:
  // The frame now being read is a continuation frame.
  bool FContinuation = false;
  // The FIN bit of the frame now being read was clear: more frames follow.
  bool FFragmented = false;
  // Next masking-key byte to fill, 0 to 3.
  int32_t FMaskIndex = 0;
  // Opcode of the message; opNone while no message is in progress.
  TOpcode FOpCode = opNone;
  // Length form of the current frame.
  TkezWSLengthForm FLengthForm = lf7Bits;
  // Payload bytes of the current frame still to read.
  int64_t FPayloadRemaining = 0;
  // Payload length of the current frame.
  int64_t FFrameLength = 0;
  // Index of the next extended-length byte.
  int32_t FLengthIndex = 0;
  // The current frame is masked.
  bool FReadMasked = false;
  // Where the reader stands in the current frame.
  TkezWSFrameState FState = wfsFirstByte;
  // First byte of the message's first frame; its RSV1 says whether the message is compressed.
  uint8_t FFirstByte = 0;
  // A text message whose UTF-8 the reader checks as its bytes arrive (the check is on and the
  // message is not compressed): once complete it is known to be well formed.
  bool FUTF8Checked = false;
  // The current frame's masking key (kept by Clear).
  uint8_t Mask[4] = {0, 0, 0, 0};

  TkezWSPayload& Payload() noexcept { return FPayload; }
  const TkezWSPayload& Payload() const noexcept { return FPayload; }
  // The message has ended or waits for its next frame.
  bool Final() const noexcept { return !FFragmented; }

  void Clear();
  // Drops the payload only.
  void ClearStream() { FPayload.Reset(FPayload.IsText()); }

 private:
  TkezWSPayload FPayload;
};

// What one Read did.
enum TkezWSReadStatus {
  rsIncomplete,  // consumed bytes; the frame is not complete yet
  rsFrame,       // a frame is complete: Current() holds it
  rsError        // a protocol violation: ErrorMessage, ErrorCode; the reader stays failed
};

// The incremental frame reader of RFC 6455. It consumes the bytes it is given and never waits:
// header bytes as far as they go, then one chunk of payload. The current frame's payload goes
// straight into its message, unmasked on the way; a data message keeps its frames' payloads
// until its owner delivers it, and control frames between its fragments leave it untouched.
//
// Every rule a frame header breaks is found before a byte of its payload is read, and a length
// over the limits never reaches an allocation. With the UTF-8 check on, an uncompressed text
// message fails at the chunk that brings its first ill-formed byte, across fragments and however
// its frames are split; a compressed one is left to its owner, who checks it once inflated.
class TkezWSFrameReader {
 public:
  TkezWSFrameReader();
  TkezWSFrameReader(const TkezWSFrameReader&) = delete;
  TkezWSFrameReader& operator=(const TkezWSFrameReader&) = delete;

  // Frames from the peer must be masked.
  void SetRequireMask(bool value) noexcept { FRequireMask = value; }
  // Masked frames are a protocol error (a client reading its server).
  void SetForbidMask(bool value) noexcept { FForbidMask = value; }
  // Some extension was negotiated: RSV bits are allowed on a message's first frame (never on a
  // continuation frame: RFC 7692 section 6).
  void SetExtensionNegotiated(bool value) noexcept { FExtensionNegotiated = value; }
  // Text messages must be well-formed UTF-8 (1007 otherwise); taken at each message's start.
  void SetValidateUTF8(bool value) noexcept { FValidateUTF8 = value; }
  // Largest data message in bytes, all frames together (64 MiB unless set); 0 = no limit.
  // Frames whose length does not fit 31 bits are refused anyway.
  void SetMaxMessageSize(int64_t value) noexcept { FMaxMessageSize = value < 0 ? 0 : value; }
  int64_t MaxMessageSize() const noexcept { return FMaxMessageSize; }
  // Largest chunk of payload one Read consumes (16384 unless set).
  void SetReadBufferSize(size_t value) noexcept { FReadBufferSize = value ? value : 1; }

  // Consumes bytes from aInput (aConsumed says how many) up to the end of one chunk of payload
  // or of the current frame.
  TkezWSReadStatus Read(std::span<const uint8_t> aInput, size_t& aConsumed);

  // The message of the frame last read: the data message or the control message.
  TkezWSMsg& Current() noexcept { return *FWSMSG; }
  TkezWSMsg& DataMessage() noexcept { return FWSMessage; }
  TkezWSMsg& ControlMessage();
  // Payload bytes of the current frame still to come.
  int64_t PayloadLength() const noexcept { return FWSMSG->FPayloadRemaining; }
  // Between frames.
  bool AtFrameStart() const noexcept { return FWSMSG->FState == wfsFirstByte; }

  bool Failed() const noexcept { return FErrorCode != 0; }
  const std::string& ErrorMessage() const noexcept { return FErrorMessage; }
  uint16_t ErrorCode() const noexcept { return FErrorCode; }

  // Back to the state of a new connection.
  void Reset();

 private:
  // One handler per state; each returns false after Fail.
  bool DoReadFirstByte(uint8_t aByte);
  bool DoReadSecondByte(uint8_t aByte);
  bool DoReadExtendedLength(uint8_t aByte);
  bool DoReadMaskKey(uint8_t aByte);
  size_t DoReadPayload(std::span<const uint8_t> aInput);
  // The frame's length is known: the limits, then the state that follows.
  bool DoLengthKnown();
  // The current frame is complete: back to the first byte; a checked text that ends here may not
  // leave a character open.
  bool DoFrameEnd();
  bool Fail(std::string aMessage, uint16_t aCode);

  TkezWSMsg FWSMessage;
  // Made with the first control frame: many connections never see one.
  std::unique_ptr<TkezWSMsg> FWSControlCode;
  TkezWSMsg* FWSMSG;
  bool FRequireMask = true;
  bool FForbidMask = false;
  bool FExtensionNegotiated = false;
  bool FValidateUTF8 = false;
  // The UTF-8 check of the data message in progress, when it is FUTF8Checked.
  TUTF8Validator FUTF8;
  int64_t FMaxMessageSize = kezWSDefaultMaxMessageSize;
  size_t FReadBufferSize = 16384;
  uint64_t FExtendedLength = 0;
  bool FFrameDone = false;
  std::string FErrorMessage;
  uint16_t FErrorCode = 0;
};
