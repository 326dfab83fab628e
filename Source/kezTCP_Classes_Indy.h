// The byte formats of the transports that share the connection class with WebSocket: plain TCP
// messages ended by a delimiter, server-sent events, and the plain HTTP responses a connection
// writes before or instead of an upgrade. Pure functions and a scanner; the connection writes
// what they build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Classes.h"

// Plain TCP

// True when aBytes ends with the whole delimiter; never for an empty delimiter.
bool kezEndsWithDelimiter(std::span<const uint8_t> aBytes,
                          std::span<const uint8_t> aDelimiter) noexcept;

// Gathers plain TCP input and finds the messages in it, each ended by a delimiter. Remembers how
// far it has searched, so that each byte is compared about once however the input is split.
class TkezTCPEndOfFrameScanner {
 public:
  void Append(std::span<const uint8_t> aBytes);
  // The length of the first message, its delimiter included, or 0 while none is complete. An
  // empty delimiter never matches.
  size_t FindMessage(std::span<const uint8_t> aDelimiter);
  // Drops the first aCount bytes (a message found by FindMessage).
  void Consume(size_t aCount);
  std::span<const uint8_t> Bytes() const noexcept { return FBuffer; }
  size_t Size() const noexcept { return FBuffer.size(); }
  void Clear() noexcept;

 private:
  TBytes FBuffer;
  size_t FScanned = 0;  // no delimiter starts before this offset
};

// Server-sent events

// The response header that opens an event stream, its empty line included.
std::string kezSSEHeaderBlock();
// One event: aText as it is when it starts with a field name ("data:", "retry:", "event:" or
// "id:", letter case ignored), otherwise each of its lines as a "data: " field; then the empty
// line that dispatches it.
std::string kezSSEEvent(std::string_view aText);

// Plain HTTP responses (no Content-Length; the connection closes after them)

// "HTTP/1.1 <code> <text>" and an empty line.
std::string kezHTTPStatusText(int aCode, std::string_view aText);
// A 302 to aURL with the extra header lines, if any.
std::string kezHTTPRedirectText(std::string_view aURL, const TStringList* aHeaders);
// The head of a 200 response: content type, the Alt-Svc line when given (a whole header line),
// the extra header lines, the server name and the empty line.
std::string kezHTTPResponseHeader(std::string_view aContentType, std::string_view aAltSvc,
                                  const TStringList* aHeaders);
