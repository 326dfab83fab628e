// The first request of a connection, seen as its bytes arrive: whether it is complete, whether it
// can still become an HTTP request, where its header block ends and whether it is a hixie-76
// handshake (which carries 8 key bytes after its header block). Socket-free: the front-end feeds
// it the buffered bytes and decides when to classify them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum TkezFirstRequestStatus {
  // An HTTP request so far, not yet complete: wait for the rest (up to the header deadline).
  frsIncomplete,
  // Cannot become an HTTP request (raw TCP, a policy request still arriving): classify once the
  // input pauses.
  frsNotHTTP,
  // Complete: classify now.
  frsComplete,
};

class TkezFirstRequestScan {
 public:
  // aBytes is everything buffered so far: the bytes of the previous call and what arrived since.
  // Each byte is examined once.
  TkezFirstRequestStatus Scan(std::string_view aBytes);
  // Forgets everything, for the next request on the same connection.
  void Reset() { *this = TkezFirstRequestScan(); }

  // Offset just past the empty line that ends the header block, or npos.
  size_t HeaderEnd() const noexcept { return FHeaderEnd; }
  // A header line starts with "Sec-WebSocket-Key1:" (any letter case).
  bool Hixie76() const noexcept { return FHixie76; }
  // The body a complete request's header block (aHead, up to HeaderEnd) announces with a valid
  // Content-Length, so that the front-end can wait for it without a thread; -1 where it must
  // not wait: a GET or HEAD, a chunked body, a client that waits for "100 Continue" first, a
  // missing, repeated or malformed length.
  static int64_t AnnouncedBody(std::string_view aHead);
  // How many bytes have been examined, and what the last Scan answered.
  size_t Scanned() const noexcept { return FScanned; }
  TkezFirstRequestStatus LastStatus() const noexcept { return FStatus; }

 private:
  // Where the bytes stand against "method SP target SP HTTP/d.d CRLF headers".
  enum TLineState : uint8_t {
    lsStart,
    lsMethod,
    lsTarget,
    lsVersion,
    lsRequestLineCR,
    lsHeaders,
    lsNotHTTP,
  };

  void ScanRequestLine(uint8_t aByte);
  // One byte of the line structure; true when it ends the header block.
  bool ScanLines(std::string_view aBytes, size_t aOffset);
  TkezFirstRequestStatus Status(std::string_view aBytes) const;

  size_t FScanned = 0;
  TkezFirstRequestStatus FStatus = frsIncomplete;
  TLineState FLineState = lsStart;
  uint8_t FPartLength = 0;  // bytes of the target (up to 1), or of "HTTP/d.d", seen
  size_t FHeaderEnd = std::string_view::npos;
  int32_t FKeyAt = -1;  // bytes of "sec-websocket-key1:" matched on this line, -1: none
  bool FHixie76 = false;
  bool FPolicy = false;  // starts with the Flash policy request
};
