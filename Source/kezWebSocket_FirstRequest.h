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
  // What a complete request's header block (aHead, up to HeaderEnd) announces of its body, so
  // that the front-end can wait for it without a thread. bkNone where it must not wait: a GET or
  // HEAD, no body, a missing, repeated, malformed or conflicting length or coding, an Expect
  // other than "100-continue" (answered by the request's reader).
  struct TBody {
    enum TKind : uint8_t { bkNone, bkLength, bkChunked };
    TKind Kind = bkNone;
    int64_t Length = 0;  // bkLength
    // An HTTP/1.1 client with a Host that waits for "100 Continue" before it sends the body.
    bool ExpectsContinue = false;
  };
  static TBody AnnouncedBody(std::string_view aHead);
  // For a complete request: the body its head announces, worked out on the first call.
  const TBody& Body(std::string_view aBytes);
  // Whether the body the head announces has all come (aBytes as for Scan; each byte of a
  // chunked body is examined once). A malformed chunked body counts as complete: the request's
  // reader refuses it.
  bool BodyComplete(std::string_view aBytes);
  // True once, for a client that waits for "100 Continue" and has sent none of its body yet.
  bool ContinueDue(std::string_view aBytes);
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
  // Follows a chunked body to the empty line after its last chunk; true once there.
  bool ScanChunked(std::string_view aBody);

  // Where the bytes stand against chunk-size [ext] CRLF data CRLF ... 0 CRLF trailers CRLF.
  enum TChunkState : uint8_t {
    csSize,
    csExtension,
    csSizeLF,
    csData,
    csDataCR,
    csDataLF,
    csTrailerStart,
    csTrailer,
    csEndLF,
    csDone,
  };

  size_t FScanned = 0;
  TkezFirstRequestStatus FStatus = frsIncomplete;
  TLineState FLineState = lsStart;
  uint8_t FPartLength = 0;  // bytes of the target (up to 1), or of "HTTP/d.d", seen
  size_t FHeaderEnd = std::string_view::npos;
  int32_t FKeyAt = -1;  // bytes of "sec-websocket-key1:" matched on this line, -1: none
  bool FHixie76 = false;
  bool FPolicy = false;  // starts with the Flash policy request
  bool FBodyKnown = false;
  bool FContinueAnswered = false;
  TBody FBody;
  TChunkState FChunkState = csSize;
  uint8_t FSizeDigits = 0;
  uint64_t FChunkLeft = 0;  // bytes of the current chunk's data, or its size while it is read
  size_t FBodyScanned = 0;  // bytes of the body examined
};
