// The plain-TCP message reader without sockets: raw input cut into messages by the scan mode of
// the connection (kezTCP_Classes.h) and its end-of-message delimiter.
//   eofScanNone         whatever one Read is given is one message
//   eofScanLatestBytes  the bytes gather until the bytes of one Read end with the delimiter;
//                       then everything gathered is one message
//   eofScanAllBytes     the bytes gather and every delimiter anywhere in them ends a message,
//                       however the input was split
// Bytes gathered without a delimiter are held up to the size limit; past it the reader fails.
//
// The connection (kezWebSocket_Classes_Indy) feeds the reader from its input buffer and delivers
// the messages; tests and fuzzers feed it plain byte arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "Classes.h"
#include "kezTCP_Classes.h"

// True when aBytes ends with the whole delimiter; never for an empty delimiter.
bool kezEndsWithDelimiter(std::span<const uint8_t> aBytes,
                          std::span<const uint8_t> aDelimiter) noexcept;

// What one Read did.
enum TkezTCPReadStatus {
  tcpIncomplete,  // consumed all the input; no message is complete
  tcpMessage,     // a message is complete: TakeMessage(); call Read again, with no new input if
                  // there is none, for the next one
  tcpError        // the bytes held passed the size limit: ErrorMessage, ErrorCode; stays failed
};

// Every Read consumes all of its input; complete messages come out one per Read.
class TkezTCPDelimiterReader {
 public:
  // The connection's settings, given before each Read; they stay the same while it reads.
  void SetScanBuffer(TtcpEOFScanBuffer value) noexcept { FScanBuffer = value; }
  void SetDelimiter(std::span<const uint8_t> value) {
    FDelimiter.assign(value.begin(), value.end());
  }
  // Largest number of bytes held without a delimiter; 0 or below = no limit (the default).
  void SetMaxMessageSize(int64_t value) noexcept { FMaxMessageSize = value < 0 ? 0 : value; }

  TkezTCPReadStatus Read(std::span<const uint8_t> aInput, size_t& aConsumed);

  // The message that the last Read completed, its delimiter included, moved out.
  TBytes TakeMessage() noexcept { return std::move(FMessage); }
  // Bytes held that end no message yet.
  size_t Held() const noexcept { return FBuffer.size(); }

  bool Failed() const noexcept { return FErrorCode != 0; }
  const std::string& ErrorMessage() const noexcept { return FErrorMessage; }
  uint16_t ErrorCode() const noexcept { return FErrorCode; }

  // Back to the state of a new connection.
  void Reset();

 private:
  // One handler per scan mode.
  TkezTCPReadStatus DoReadWhole(std::span<const uint8_t> aInput);
  TkezTCPReadStatus DoReadLatestBytes(std::span<const uint8_t> aInput);
  TkezTCPReadStatus DoReadAllBytes(std::span<const uint8_t> aInput);
  // The length of the first message held, its delimiter included, or 0 while none is complete.
  size_t FindMessage();
  // Moves the first aCount bytes held into the message.
  void TakeHeld(size_t aCount);
  // Incomplete, or the error when the bytes held pass the limit.
  TkezTCPReadStatus CheckHeld();

  TtcpEOFScanBuffer FScanBuffer = eofScanNone;
  TBytes FDelimiter;
  int64_t FMaxMessageSize = 0;
  TBytes FBuffer;
  size_t FScanned = 0;  // no delimiter starts in FBuffer before this offset
  TBytes FMessage;
  std::string FErrorMessage;
  uint16_t FErrorCode = 0;
};
