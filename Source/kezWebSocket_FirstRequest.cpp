/*
 * Follows the first request on a connection as its bytes arrive and tells whether it is complete,
 * still incomplete, or cannot become an HTTP request. Scan resumes at FScanned on each call, so
 * aBytes must always hold every byte passed before. Per byte, ScanRequestLine checks the request
 * line's shape while ScanLines looks for the empty line and a leading "Sec-WebSocket-Key1:"
 * header, and Status then weighs the header end against the extra bytes a hixie-76 key or an
 * HTTP/2 preface needs. Once the header block has ended, Body caches what AnnouncedBody reads from
 * it. BodyComplete and ContinueDue build on that cached result, and a chunked body is followed by
 * ScanChunked from its own saved offset.
 */
#include "kezWebSocket_FirstRequest.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "SysUtils.h"
#include "kezBase_Helpers.h"

namespace {

// Recognised only at the very start of the buffer, and only while fewer bytes than its length have
// been scanned.
constexpr std::string_view kPolicyRequest = "<policy-file-request/>";
constexpr std::string_view kHixie76Key = "sec-websocket-key1:";
// HTTP/2's connection preface: its request line and empty header block, then "SM" and another
// empty line.
constexpr std::string_view kPrefaceStart = "PRI * HTTP/2.0\r\n";
// The whole preface's length: Status waits for "SM" and its empty line after the header block that
// ends at byte 18.
constexpr size_t kPrefaceSize = 24;
// Hixie-76 key bytes that follow the header block.
constexpr size_t kHixie76KeyBytes = 8;

// RFC 9110 tchar: the characters of a method token.
bool IsTokenChar(uint8_t aByte) {
  if ((aByte >= 'a' && aByte <= 'z') || (aByte >= 'A' && aByte <= 'Z') ||
      (aByte >= '0' && aByte <= '9')) {
    return true;
  }
  // The 0 check is needed because strchr also finds the string's terminating null.
  return aByte != 0 && std::strchr("!#$%&'*+-.^_`|~", aByte) != nullptr;
}

// -1 marks a non-hex byte, which ends a chunk size's digits in ScanChunked.
int HexDigitValue(char aByte) {
  if (aByte >= '0' && aByte <= '9') return aByte - '0';
  if (aByte >= 'a' && aByte <= 'f') return aByte - 'a' + 10;
  if (aByte >= 'A' && aByte <= 'F') return aByte - 'A' + 10;
  return -1;
}

uint8_t LowerAscii(uint8_t aByte) {
  return aByte >= 'A' && aByte <= 'Z' ? static_cast<uint8_t>(aByte + ('a' - 'A')) : aByte;
}

}  // namespace

TkezFirstRequestStatus TkezFirstRequestScan::Scan(std::string_view aBytes) {
  if (!FPolicy && FScanned < kPolicyRequest.size() && aBytes.starts_with(kPolicyRequest)) {
    FPolicy = true;
  }
  if (FPolicy) {
    // The policy request ends with a 0 byte, and stays complete whatever follows it. The bytes
    // before FScanned are a prefix of the request, which holds no 0.
    if (FStatus != frsComplete) {
      // The search starts at FScanned because earlier bytes are known to hold no 0; until a 0
      // arrives the answer is frsNotHTTP.
      const bool ended = aBytes.find('\0', FScanned) != std::string_view::npos;
      FStatus = ended ? frsComplete : frsNotHTTP;
    }
    FScanned = aBytes.size();
    return FStatus;
  }
  // Stops at the header end, so body bytes and a hixie-76 key are never examined here.
  for (size_t at = FScanned; at < aBytes.size() && FHeaderEnd == std::string_view::npos; ++at) {
    const auto byte = static_cast<uint8_t>(aBytes[at]);
    // ScanLines runs on every byte whatever the line state, and a found header end decides Status
    // even after lsNotHTTP.
    if (FLineState < lsHeaders) ScanRequestLine(byte);
    // One past the LF that ends the empty line.
    if (ScanLines(aBytes, at)) FHeaderEnd = at + 1;
  }
  FScanned = aBytes.size();
  FStatus = Status(aBytes);
  return FStatus;
}

void TkezFirstRequestScan::ScanRequestLine(uint8_t aByte) {
  switch (FLineState) {
    case lsStart:
      // The first byte must be a token character, so input starting with '<' or a binary byte is
      // not HTTP.
      FLineState = IsTokenChar(aByte) ? lsMethod : lsNotHTTP;
      return;
    case lsMethod:
      if (aByte == ' ') {
        FLineState = lsTarget;
        FPartLength = 0;
      } else if (!IsTokenChar(aByte)) {
        FLineState = lsNotHTTP;
      }
      return;
    case lsTarget:
      if (aByte == ' ') {
        FLineState = FPartLength > 0 ? lsVersion : lsNotHTTP;
        FPartLength = 0;
      } else if (aByte > 0x20 && aByte != 0x7F) {
        // Only whether the target is non-empty matters, so the count stops at 1 and never
        // overflows.
        FPartLength = 1;
      } else {
        FLineState = lsNotHTTP;
      }
      return;
    case lsVersion: {
      // "HTTP/" DIGIT "." DIGIT, then the line's end.
      constexpr std::string_view kVersion = "HTTP/0.0";
      // After the 8 version bytes the line must end with CR LF or a bare LF.
      if (FPartLength == kVersion.size()) {
        FLineState = aByte == '\r' ? lsRequestLineCR : aByte == '\n' ? lsHeaders : lsNotHTTP;
        return;
      }
      const auto want = static_cast<uint8_t>(kVersion[FPartLength]);
      const bool matches = want == '0' ? (aByte >= '0' && aByte <= '9') : aByte == want;
      if (!matches) {
        FLineState = lsNotHTTP;
        return;
      }
      ++FPartLength;
      return;
    }
    case lsRequestLineCR:
      FLineState = aByte == '\n' ? lsHeaders : lsNotHTTP;
      return;
    case lsHeaders:
    case lsNotHTTP:
      return;
  }
}

bool TkezFirstRequestScan::ScanLines(std::string_view aBytes, size_t aOffset) {
  const char byte = aBytes[aOffset];
  if (byte == '\n') {
    // The first empty line, ended by CR LF CR LF or by LF LF.
    if (aOffset >= 1 && aBytes[aOffset - 1] == '\n') return true;
    if (aOffset >= 3 && aBytes.substr(aOffset - 3, 4) == "\r\n\r\n") return true;
    // Every LF starts a line, so the key match restarts there.
    FKeyAt = 0;
    return false;
  }
  // -1 means this line already failed, so the key counts only at a line's start; FKeyAt starts at
  // -1, which also excludes the request line.
  if (FKeyAt < 0) return false;
  // kHixie76Key is lower case, so lowering the input byte makes the match case-insensitive.
  if (LowerAscii(static_cast<uint8_t>(byte)) != static_cast<uint8_t>(kHixie76Key[FKeyAt])) {
    FKeyAt = -1;
  } else if (static_cast<size_t>(++FKeyAt) == kHixie76Key.size()) {
    FHixie76 = true;
    FKeyAt = -1;
  }
  return false;
}

TkezFirstRequestStatus TkezFirstRequestScan::Status(std::string_view aBytes) const {
  if (FHeaderEnd != std::string_view::npos) {
    // Example: a header end at 150 with a hixie-76 key needs 158 bytes.
    size_t needed = FHeaderEnd + (FHixie76 ? kHixie76KeyBytes : 0);
    if (aBytes.starts_with(kPrefaceStart) && needed < kPrefaceSize) needed = kPrefaceSize;
    return aBytes.size() >= needed ? frsComplete : frsIncomplete;
  }
  return FLineState == lsNotHTTP ? frsNotHTTP : frsIncomplete;
}

TkezFirstRequestScan::TBody TkezFirstRequestScan::AnnouncedBody(std::string_view aHead) {
  const TBody none;
  // GET and HEAD are never waited for, whatever headers they carry.
  if (kezStartsText(aHead, "get ") || kezStartsText(aHead, "head ")) return none;
  std::string_view requestLine = aHead.substr(0, aHead.find('\n'));
  if (requestLine.ends_with('\r')) requestLine.remove_suffix(1);
  int64_t length = -1;
  int encodings = 0;
  bool chunked = false;
  int expectations = 0;
  bool continueExpected = false;
  bool host = false;
  size_t lineStart = aHead.find('\n');
  // The loop ends when no LF is left or the last LF is the head's final byte.
  while (lineStart != std::string_view::npos && lineStart + 1 < aHead.size()) {
    const size_t next = aHead.find('\n', lineStart + 1);
    const std::string_view line = aHead.substr(
        lineStart + 1, (next == std::string_view::npos ? aHead.size() : next) - lineStart - 1);
    lineStart = next;
    if (kezStartsText(line, "transfer-encoding:")) {
      ++encodings;
      // The last Transfer-Encoding decides chunked, while the count lets any repeat be refused
      // below.
      chunked = SameText(Trim(line.substr(18)), "chunked");
    } else if (kezStartsText(line, "expect:")) {
      ++expectations;
      continueExpected = SameText(Trim(line.substr(7)), "100-continue");
    } else if (kezStartsText(line, "host:")) {
      host = true;
    } else if (kezStartsText(line, "content-length:")) {
      // A second Content-Length is refused even when its value is the same.
      if (length >= 0) return none;
      const std::string value = Trim(line.substr(15));
      // At most 15 digits keeps the value below 10^15, well inside int64_t.
      if (value.empty() || value.size() > 15) return none;
      length = 0;
      for (const char c : value) {
        if (c < '0' || c > '9') return none;
        length = length * 10 + (c - '0');
      }
    }
  }
  // At most one Expect, and it must be "100-continue".
  if (expectations > 1 || (expectations == 1 && !continueExpected)) return none;
  TBody body;
  if (encodings > 0) {
    // Chunked must be the only coding and must not come with a Content-Length.
    if (encodings > 1 || !chunked || length >= 0) return none;
    body.Kind = TBody::bkChunked;
  } else if (length >= 0) {
    body.Kind = TBody::bkLength;
    body.Length = length;
  } else {
    return none;
  }
  // As the request's reader has it: only HTTP/1.1 knows the interim answer, and a request
  // without its Host is refused before any.
  body.ExpectsContinue = continueExpected && host && requestLine.ends_with(" HTTP/1.1") &&
                         (body.Kind == TBody::bkChunked || body.Length > 0);
  return body;
}

const TkezFirstRequestScan::TBody& TkezFirstRequestScan::Body(std::string_view aBytes) {
  // Until the head has ended and lies within aBytes, FBody stays the default bkNone.
  if (!FBodyKnown && FHeaderEnd != std::string_view::npos && FHeaderEnd <= aBytes.size()) {
    FBody = AnnouncedBody(aBytes.substr(0, FHeaderEnd));
    FBodyKnown = true;
  }
  return FBody;
}

bool TkezFirstRequestScan::BodyComplete(std::string_view aBytes) {
  const TBody& body = Body(aBytes);
  // Without a finished head there is no announced body to wait for.
  if (!FBodyKnown) return true;
  switch (body.Kind) {
    case TBody::bkNone:
      return true;
    case TBody::bkLength:
      // Example: a head ending at 200 with Length 50 is complete from 250 bytes on.
      return static_cast<int64_t>(aBytes.size() - FHeaderEnd) >= body.Length;
    case TBody::bkChunked:
      // ScanChunked's offsets are relative to the body's start, and it resumes at FBodyScanned.
      return ScanChunked(aBytes.substr(FHeaderEnd));
  }
  return true;
}

bool TkezFirstRequestScan::ContinueDue(std::string_view aBytes) {
  // Only when the buffer ends exactly at the head, so no body byte has arrived yet.
  if (FContinueAnswered || !Body(aBytes).ExpectsContinue || aBytes.size() != FHeaderEnd)
    return false;
  FContinueAnswered = true;
  return true;
}

bool TkezFirstRequestScan::ScanChunked(std::string_view aBody) {
  // 15 hex digits stay below 2^60: no overflow, and far beyond any body waited for here.
  constexpr uint8_t kMaxSizeDigits = 15;
  size_t at = FBodyScanned;
  while (at < aBody.size() && FChunkState != csDone) {
    if (FChunkState == csData) {
      // Data bytes are skipped in bulk, up to what the chunk still owes.
      const uint64_t taken = std::min<uint64_t>(FChunkLeft, aBody.size() - at);
      at += static_cast<size_t>(taken);
      FChunkLeft -= taken;
      if (FChunkLeft == 0) FChunkState = csDataCR;
      continue;
    }
    const char byte = aBody[at++];
    bool malformed = false;
    switch (FChunkState) {
      case csSize: {
        const int digit = HexDigitValue(byte);
        if (digit >= 0) {
          // A 16th digit counts as malformed.
          malformed = FSizeDigits == kMaxSizeDigits;
          if (!malformed) {
            ++FSizeDigits;
            FChunkLeft = FChunkLeft * 16 + static_cast<uint64_t>(digit);
          }
        } else if (FSizeDigits > 0 && (byte == ';' || byte == ' ' || byte == '\t')) {
          FChunkState = csExtension;
        } else if (FSizeDigits > 0 && byte == '\r') {
          FChunkState = csSizeLF;
        } else {
          malformed = true;
        }
        break;
      }
      case csExtension:
        if (byte == '\r') FChunkState = csSizeLF;
        malformed = byte == '\n';
        break;
      case csSizeLF:
        malformed = byte != '\n';
        FSizeDigits = 0;
        // A zero-size chunk leads to the trailers, and the digit count is cleared for the next
        // size.
        FChunkState = FChunkLeft == 0 ? csTrailerStart : csData;
        break;
      case csDataCR:
        malformed = byte != '\r';
        FChunkState = csDataLF;
        break;
      case csDataLF:
        malformed = byte != '\n';
        FChunkState = csSize;
        break;
      case csTrailerStart:
        // CR opens the final CRLF, a bare LF is malformed, and any other byte begins a trailer
        // line read up to its LF.
        malformed = byte == '\n';
        FChunkState = byte == '\r' ? csEndLF : csTrailer;
        break;
      case csTrailer:
        if (byte == '\n') FChunkState = csTrailerStart;
        break;
      case csEndLF:
        malformed = byte != '\n';
        FChunkState = csDone;
        break;
      case csData:
      case csDone:
        break;
    }
    // Malformed input ends in csDone, so BodyComplete answers true.
    if (malformed) FChunkState = csDone;
  }
  FBodyScanned = at;
  return FChunkState == csDone;
}
