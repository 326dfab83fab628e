/*
 * Turns a byte stream into HTTP/2 frames and builds outgoing frames and header-block checks. The
 * reader's Read moves between a header state and a payload state. DoReadHeader fills the fixed
 * frame header, which may arrive split over calls, and DoHeaderChecks judges it before any payload
 * is buffered. DoReadPayload then gathers the payload and DoPayload hands it to one handler per
 * type. HEADERS and PUSH_PROMISE open a header block kept in FBlockFrame and FHeaderBlock, and
 * CONTINUATION frames extend it until END_HEADERS. Fail marks the reader failed for good with a
 * GOAWAY error, while FailStream reports a RST_STREAM error and leaves reading possible. The
 * writers append whole frames to a TBytes buffer, and the header-list functions validate decoded
 * fields.
 */
#include "kezHTTP2_Frame.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Big-endian 32-bit read with no length check: callers pass at least 4 bytes. For example, bytes
// 00 00 01 02 give 258.
uint32_t Read32(const uint8_t* p) noexcept {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Appends aValue big-endian, most significant byte first.
void Put32(TBytes& aOut, uint32_t aValue) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(aValue >> 24), static_cast<uint8_t>(aValue >> 16),
                            static_cast<uint8_t>(aValue >> 8), static_cast<uint8_t>(aValue)};
  aOut.insert(aOut.end(), bytes, bytes + 4);
}

// Six bytes per entry, a 16-bit identifier and then a 32-bit value, which is the unit the reader's
// multiple-of-6 SETTINGS check expects.
void PutSetting(TBytes& aOut, Th2SettingsId aId, uint32_t aValue) {
  aOut.push_back(static_cast<uint8_t>(aId >> 8));
  aOut.push_back(static_cast<uint8_t>(aId));
  Put32(aOut, aValue);
}

void PutPriority(TBytes& aOut, const TkezHTTP2Priority& aPriority) {
  // The dependency is masked to 31 bits before the exclusive flag is put in the top bit, so a
  // dependency with its top bit set cannot pose as exclusive.
  Put32(aOut, (aPriority.FStreamDependency & kezH2StreamIdMask) |
                  (aPriority.FExclusive ? 0x80000000u : 0u));
  aOut.push_back(aPriority.FWeight);
}

// Reads five bytes: the callers check the length first (HEADERS needs at least 5, PRIORITY exactly
// 5).
TkezHTTP2Priority ReadPriority(const uint8_t* p) noexcept {
  TkezHTTP2Priority priority;
  const uint32_t word = Read32(p);
  priority.FStreamDependency = word & kezH2StreamIdMask;
  priority.FExclusive = (word & 0x80000000u) != 0;
  priority.FWeight = p[4];
  return priority;
}

// A header block after the fields that precede it in the first frame (aPrefix): split into the
// first frame and CONTINUATION frames of at most aMaxFrameSize bytes each.
void WriteHeaderBlock(TBytes& aOut, Th2FrameType aType, uint8_t aFlags, uint32_t aStreamIdentifier,
                      std::span<const uint8_t> aPrefix, std::span<const uint8_t> aBlock,
                      uint32_t aMaxFrameSize) {
  // Raising the limit to at least the prefix plus one keeps maxFrame - aPrefix.size() from
  // wrapping and makes every frame carry at least one block byte. For example, aMaxFrameSize 0
  // with a 5-byte prefix gives maxFrame 6, so one block byte goes per frame.
  const size_t maxFrame = std::max<size_t>(aMaxFrameSize, aPrefix.size() + 1);
  size_t take = std::min(aBlock.size(), maxFrame - aPrefix.size());
  // An empty block gives take 0 and last true, so a single frame with END_HEADERS is written.
  bool last = take == aBlock.size();
  // Only the first frame carries the caller's flags (END_STREAM, PRIORITY); END_HEADERS goes on
  // whichever frame holds the block's last byte.
  kezHTTP2WriteFrameHeader(aOut, static_cast<uint32_t>(aPrefix.size() + take), aType,
                           aFlags | (last ? kezH2FlagEndHeaders : 0), aStreamIdentifier);
  aOut.insert(aOut.end(), aPrefix.begin(), aPrefix.end());
  aOut.insert(aOut.end(), aBlock.begin(), aBlock.begin() + static_cast<ptrdiff_t>(take));
  size_t at = take;
  while (!last) {
    // For a 40000-byte block, no prefix and maxFrame 16384, this writes 16384, then 16384, then
    // 7232 bytes, with END_HEADERS on the third frame.
    take = std::min(aBlock.size() - at, maxFrame);
    last = at + take == aBlock.size();
    kezHTTP2WriteFrameHeader(aOut, static_cast<uint32_t>(take), h2ftCONTINUATION,
                             last ? kezH2FlagEndHeaders : 0, aStreamIdentifier);
    aOut.insert(aOut.end(), aBlock.begin() + static_cast<ptrdiff_t>(at),
                aBlock.begin() + static_cast<ptrdiff_t>(at + take));
    at += take;
  }
}

// RFC 9113 section 8.2.1: no control characters, no space, no upper case, nothing above 7E.
bool IsValidFieldName(std::string_view aName) noexcept {
  // An empty name is refused outright, because all_of would accept it.
  if (aName.empty()) return false;
  return std::all_of(aName.begin(), aName.end(), [](char c) {
    const auto b = static_cast<uint8_t>(c);
    // Only printable ASCII above space passes, less upper case and ':'. Pseudo-header names
    // therefore never pass here, and the caller handles them before calling this.
    return b > 0x20 && b < 0x7F && !(b >= 'A' && b <= 'Z') && b != ':';
  });
}

// No NUL, CR or LF, and no white space at either end.
bool IsValidFieldValue(std::string_view aValue) noexcept {
  // The NUL, CR and LF test runs first, so an empty value is accepted only once it is known clean.
  if (kezHTTP2HasLineBreakOrNul(aValue)) return false;
  if (aValue.empty()) return true;
  const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  // Only the two ends are tested: spaces and tabs inside the value are allowed.
  return !isSpace(aValue.front()) && !isSpace(aValue.back());
}

bool IsToken(std::string_view aText) noexcept {
  // Digits, ASCII letters of either case and these specials make a token; "GET" passes, while an
  // empty or spaced value fails.
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !aText.empty() && std::all_of(aText.begin(), aText.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

}  // namespace

// --- Reader ---

TkezHTTP2FrameReader::TkezHTTP2FrameReader(Th2FrameRole aRole) : FFrameRole(aRole) {}

void TkezHTTP2FrameReader::SetMaxFrameSize(uint32_t aValue) noexcept {
  // Values outside the protocol's range are pulled to its nearest end rather than refused.
  FMaxFrameSize = std::clamp(aValue, kezH2DefaultMaxFrameSize, kezH2LargestMaxFrameSize);
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::Read(std::span<const uint8_t> aInput, size_t& aConsumed) {
  // aConsumed counts the bytes of aInput used during this call only; the caller passes the unused
  // rest next time.
  aConsumed = 0;
  // After a connection error every call fails without reading. FailStream does not set FFailed, so
  // a stream error leaves the reader usable.
  if (FFailed) return h2rdError;
  // Cleared on each call, so it is true only when a header block completed during this call.
  FHeaderBlockDone = false;
  while (true) {
    TkezHTTP2ReadStatus status;
    switch (FReadState) {
      case h2rsHeader:
        status = DoReadHeader(aInput, aConsumed);
        break;
      case h2rsPayload:
        status = DoReadPayload(aInput, aConsumed);
        break;
    }
    // h2rdNeedMore from a state step means "no frame yet, keep going"; a frame or an error returns
    // at once, with the rest of the input left unread.
    if (status != h2rdNeedMore) return status;
    // The loop also continues with no input left when a header has just announced an empty
    // payload, so that the payload step can still deliver that frame. For example, a SETTINGS ACK
    // whose 9 header bytes end the input is returned in the same call.
    if (aConsumed == aInput.size() && !(FReadState == h2rsPayload && FPayloadLeft == 0))
      return h2rdNeedMore;
  }
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoReadHeader(std::span<const uint8_t> aInput,
                                                       size_t& aPos) {
  // Takes only what the header still lacks, so a header split across calls is assembled in
  // FHeaderBytes.
  const size_t take = std::min(kezH2FrameHeaderSize - FHeaderFill, aInput.size() - aPos);
  std::copy_n(aInput.begin() + static_cast<ptrdiff_t>(aPos), take, FHeaderBytes + FHeaderFill);
  FHeaderFill += take;
  aPos += take;
  // FHeaderFill keeps the partial count for the next call.
  if (FHeaderFill < kezH2FrameHeaderSize) return h2rdNeedMore;
  FHeaderFill = 0;
  FFrame = TkezHTTP2FrameInfo();
  // The length is 24 bits, big-endian.
  FFrame.FFrameLength =
      (uint32_t{FHeaderBytes[0]} << 16) | (uint32_t{FHeaderBytes[1]} << 8) | FHeaderBytes[2];
  FWireType = FHeaderBytes[3];
  // Every wire type at or above h2ftUNKNOWN maps to h2ftUNKNOWN; FWireType keeps the raw byte.
  FFrame.FFrameType = FWireType < h2ftUNKNOWN ? static_cast<Th2FrameType>(FWireType) : h2ftUNKNOWN;
  FFrame.FFlags = FHeaderBytes[4];
  // The reserved bit is ignored on receipt.
  FFrame.FStreamIdentifier = Read32(FHeaderBytes + 5) & kezH2StreamIdMask;
  FPayload.clear();
  // From here the reader is in the payload state even if the checks below fail, but every one of
  // those failures is a Fail that stops later reads.
  FPayloadLeft = FFrame.FFrameLength;
  FReadState = h2rsPayload;
  return DoHeaderChecks();
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoHeaderChecks() {
  const TkezHTTP2FrameInfo& f = FFrame;
  // The size test comes first, so an oversized frame is refused before any of its payload is
  // reserved or copied.
  if (f.FFrameLength > FMaxFrameSize)
    return Fail(h2erFRAME_SIZE_ERROR,
                "Frame size greater than MaxFrameSize: " + std::to_string(FMaxFrameSize));
  // The block sequence is judged before the stream rules, so any frame that breaks into an open
  // header block is a connection error whatever its type.
  if (const TkezHTTP2ReadStatus status = DoHeaderBlockSequence(); status != h2rdNeedMore)
    return status;
  const bool zero = f.FStreamIdentifier == 0;
  switch (f.FFrameType) {
    case h2ftDATA:
    case h2ftHEADERS:
    case h2ftPRIORITY:
    case h2ftRST_STREAM:
    case h2ftPUSH_PROMISE:
    case h2ftCONTINUATION:
      if (zero) return Fail(h2erPROTOCOL_ERROR, "Stream Identifier can not be zero.");
      break;
    case h2ftSETTINGS:
    case h2ftPING:
    case h2ftGOAWAY:
      if (!zero) return Fail(h2erPROTOCOL_ERROR, "Stream Identifier can not be greater than zero.");
      break;
    // WINDOW_UPDATE is valid for the connection (stream 0) and for streams; unknown types are not
    // judged.
    case h2ftWINDOW_UPDATE:
    case h2ftUNKNOWN:
      break;
  }
  // Lengths known from the header alone; a PING or SETTINGS ACK of the wrong size is refused
  // before its payload is read.
  if (f.FFrameType == h2ftPING && f.FFrameLength != 8)
    return Fail(h2erFRAME_SIZE_ERROR, "PING FRAME: Frame size must be 8 octets.");
  // Only an ACK must be empty; a non-ACK SETTINGS falls to the multiple-of-6 test below.
  if (f.FFrameType == h2ftSETTINGS && f.Ack() && f.FFrameLength != 0)
    return Fail(h2erFRAME_SIZE_ERROR,
                "When Settings FRAME has ACK enabled, payload must be empty.");
  if (f.FFrameType == h2ftSETTINGS && f.FFrameLength % 6 != 0)
    return Fail(h2erFRAME_SIZE_ERROR, "SETTINGS FRAME: Payload must be multiple of 6 octets.");
  // Both carry exactly one 32-bit field, which their payload handlers read without checking again.
  if ((f.FFrameType == h2ftRST_STREAM || f.FFrameType == h2ftWINDOW_UPDATE) && f.FFrameLength != 4)
    return Fail(h2erFRAME_SIZE_ERROR, "Frame Size Error.");
  // GOAWAY needs the last stream and the error code; any further bytes are debug data.
  if (f.FFrameType == h2ftGOAWAY && f.FFrameLength < 8)
    return Fail(h2erFRAME_SIZE_ERROR, "Frame Size Error.");
  // The rules below apply only when reading a client's frames.
  if (!PeerIsClient()) return h2rdNeedMore;
  if (f.FFrameType == h2ftPUSH_PROMISE)
    return Fail(h2erPROTOCOL_ERROR, "PUSH_PROMISE frame sent by a client.");
  // A stream the client has not opened yet is idle: only HEADERS and PRIORITY may name it
  // (RFC 9113 section 5.1). Even streams are ours and left to the stream layer.
  const bool idle = f.FStreamIdentifier % 2 == 1 && f.FStreamIdentifier > FLastStreamIdentifierRecv;
  // HEADERS and PRIORITY may name an idle stream; these three types may not. For example, with
  // stream 5 the highest opened, DATA on stream 7 fails here.
  if (idle && (f.FFrameType == h2ftDATA || f.FFrameType == h2ftRST_STREAM ||
               f.FFrameType == h2ftWINDOW_UPDATE))
    return Fail(h2erPROTOCOL_ERROR, "Frame on an idle stream.");
  return h2rdNeedMore;
}

// While a header block is open nothing but its CONTINUATION frames may come (RFC 9113 6.10).
TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoHeaderBlockSequence() {
  const TkezHTTP2FrameInfo& f = FFrame;
  // While a block is open, only a CONTINUATION on the same stream may follow.
  if (FBlockOpen) {
    if (f.FFrameType != h2ftCONTINUATION || f.FStreamIdentifier != FBlockFrame.FStreamIdentifier)
      return Fail(h2erPROTOCOL_ERROR,
                  "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.");
  } else if (f.FFrameType == h2ftCONTINUATION) {
    return Fail(h2erPROTOCOL_ERROR,
                "CONTINUATION frame must be preceded by Frame with no EndHeaders.");
  }
  return h2rdNeedMore;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoReadPayload(std::span<const uint8_t> aInput,
                                                        size_t& aPos) {
  // Bounded by both the payload still due and the input left, so a payload may arrive over many
  // calls.
  const size_t take = std::min(FPayloadLeft, aInput.size() - aPos);
  // An unknown frame's bytes are skipped without being stored.
  if (FFrame.FFrameType != h2ftUNKNOWN) {
    // Reserved once at the first chunk; the length has already passed the FMaxFrameSize test.
    if (FPayload.empty()) FPayload.reserve(FFrame.FFrameLength);
    FPayload.insert(FPayload.end(), aInput.begin() + static_cast<ptrdiff_t>(aPos),
                    aInput.begin() + static_cast<ptrdiff_t>(aPos + take));
  }
  aPos += take;
  FPayloadLeft -= take;
  // The partial payload stays in FPayload until the next call.
  if (FPayloadLeft > 0) return h2rdNeedMore;
  FReadState = h2rsHeader;
  // Unknown types are dropped (RFC 9113 section 5.5).
  if (FFrame.FFrameType == h2ftUNKNOWN) return h2rdNeedMore;
  // The frame's payload is a span over the reader's own buffer, which the next frame's header
  // clears, so the caller must use it before reading on.
  FFrame.FPayload = FPayload;
  return DoPayload();
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoPayload() {
  switch (FFrame.FFrameType) {
    case h2ftDATA:
      return DoPayloadData();
    case h2ftHEADERS:
      return DoPayloadHeaders();
    case h2ftPRIORITY:
      return DoPayloadPriority();
    case h2ftRST_STREAM:
      return DoPayloadRSTStream();
    case h2ftSETTINGS:
      return DoPayloadSettings();
    case h2ftPUSH_PROMISE:
      return DoPayloadPushPromise();
    case h2ftPING:
      return DoPayloadPing();
    case h2ftGOAWAY:
      return DoPayloadGoAway();
    case h2ftWINDOW_UPDATE:
      return DoPayloadWindowUpdate();
    case h2ftCONTINUATION:
      return DoPayloadContinuation();
    case h2ftUNKNOWN:
      break;
  }
  // Reached only for h2ftUNKNOWN, which DoReadPayload has already returned on.
  return h2rdNeedMore;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::StripPadding() {
  // Without PADDED the payload is left as it is.
  if (!FFrame.HasFlag(kezH2FlagPadded)) return h2rdNeedMore;
  std::span<const uint8_t>& payload = FFrame.FPayload;
  if (payload.empty()) return Fail(h2erFRAME_SIZE_ERROR, "Frame too short for its Pad Length.");
  FFrame.FPadLength = payload[0];
  // The pad length must leave room for itself. For example, a 10-byte payload allows a pad length
  // of up to 9, which leaves 0 data bytes; 10 is refused.
  if (FFrame.FPadLength >= payload.size())
    return Fail(h2erPROTOCOL_ERROR, "Padding Length is invalid.");
  // Drops the pad-length byte and the trailing padding: 10 bytes with pad length 3 leave the 6
  // bytes from offset 1.
  payload = payload.subspan(1, payload.size() - 1 - FFrame.FPadLength);
  return h2rdNeedMore;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoPayloadData() {
  // DATA needs only its padding removed here; flow control and stream state are the stream
  // layer's.
  if (const TkezHTTP2ReadStatus status = StripPadding(); status != h2rdNeedMore) return status;
  return h2rdFrame;
}

bool TkezHTTP2FrameReader::PeerIsClient() const noexcept {
  // Both server roles read frames that a client sent.
  return FFrameRole == h2frServerRead || FFrameRole == h2frServerWrite;
}

bool TkezHTTP2FrameReader::IsStreamOpen(uint32_t aStreamIdentifier) const {
  // Without a stream-layer callback, only the most recently opened stream counts as open.
  if (FIsStreamOpen) return FIsStreamOpen(aStreamIdentifier);
  return aStreamIdentifier == FLastStreamIdentifierRecv;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoPayloadHeaders() {
  if (const TkezHTTP2ReadStatus status = StripPadding(); status != h2rdNeedMore) return status;
  const uint32_t stream = FFrame.FStreamIdentifier;
  // The priority fields are read after the padding is removed, since they come right after the
  // pad-length byte.
  if (FFrame.HasFlag(kezH2FlagPriority)) {
    if (FFrame.FPayload.size() < 5)
      return Fail(h2erFRAME_SIZE_ERROR, "HEADERS frame too short for its priority.");
    FFrame.FHasPriority = true;
    FFrame.FPriority = ReadPriority(FFrame.FPayload.data());
    FFrame.FPayload = FFrame.FPayload.subspan(5);
  }
  // Only a HEADERS frame that opens a stream must be above every stream opened so far; on an
  // open stream it carries trailers. A server opens none with HEADERS: its responses go on the
  // client's streams, which the stream layer knows. Below the highest, a stream layer tells a
  // closed stream (an error on that stream, or of the connection) from one never opened.
  if (PeerIsClient() && stream > FLastStreamIdentifierRecv) {
    if (stream % 2 == 0)
      return Fail(h2erPROTOCOL_ERROR, "A client cannot open an even-numbered stream.");
    FLastStreamIdentifierRecv = stream;
  } else if (PeerIsClient() && !FIsStreamOpen && !IsStreamOpen(stream)) {
    return Fail(h2erPROTOCOL_ERROR, "StreamIdentifier is lower than LAST Stream Received.");
  }
  // The opening frame is kept with its stream and flags, because the CONTINUATION frames that
  // follow carry only fragments.
  FBlockFrame = FFrame;
  FHeaderBlock.clear();
  // The empty-CONTINUATION allowance starts again with each block.
  FEmptyContinuations = 0;
  if (const TkezHTTP2ReadStatus status = AddFragment(); status != h2rdNeedMore) return status;
  // The block is still gathered and handed on, so that the decoder's table stays in step.
  if (FFrame.FHasPriority && FFrame.FPriority.FStreamDependency == stream)
    return FailStream(h2erPROTOCOL_ERROR, "Stream cannot depends on itself.");
  return h2rdFrame;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::AddFragment() {
  // The limit counts the bytes gathered so far plus this fragment, so a block is refused before it
  // grows past FMaxHeaderBlockSize.
  if (FHeaderBlock.size() + FFrame.FPayload.size() > FMaxHeaderBlockSize)
    return Fail(h2erENHANCE_YOUR_CALM, "Header block is too large.");
  FHeaderBlock.insert(FHeaderBlock.end(), FFrame.FPayload.begin(), FFrame.FPayload.end());
  // The block stays open until a frame carries END_HEADERS, and FHeaderBlockDone then tells the
  // caller that it is complete.
  FBlockOpen = !FFrame.EndHeaders();
  FHeaderBlockDone = !FBlockOpen;
  return h2rdNeedMore;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoPayloadPriority() {
  // A wrong length is only a stream error here; this also keeps ReadPriority from reading a
  // payload shorter than 5 bytes.
  if (FFrame.FFrameLength != 5) return FailStream(h2erFRAME_SIZE_ERROR, "Frame Size Error.");
  FFrame.FHasPriority = true;
  FFrame.FPriority = ReadPriority(FFrame.FPayload.data());
  if (FFrame.FPriority.FStreamDependency == FFrame.FStreamIdentifier)
    return FailStream(h2erPROTOCOL_ERROR, "Stream cannot depends on itself.");
  return h2rdFrame;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoPayloadRSTStream() {
  // The 4-byte length was checked with the header.
  FFrame.FErrorCode = Read32(FFrame.FPayload.data());
  return h2rdFrame;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoPayloadSettings() {
  // Values are checked all before any is applied, so that a refused frame changes nothing.
  TkezHTTP2Settings settings = FPeerSettings;
  const std::span<const uint8_t> payload = FFrame.FPayload;
  // Steps 6 bytes at a time; the length is already known to be a multiple of 6.
  for (size_t at = 0; at + 6 <= payload.size(); at += 6) {
    const auto id = static_cast<uint16_t>((payload[at] << 8) | payload[at + 1]);
    const uint32_t value = Read32(payload.data() + at + 2);
    switch (id) {
      case h2siHeaderTableSize:
        settings.FHeaderTableSize = value;
        break;
      case h2siEnablePush:
        // A server never enables push on its side (RFC 9113 section 6.5.2).
        if (value > 1 || (value == 1 && FFrameRole == h2frClientRead))
          return Fail(h2erPROTOCOL_ERROR, "Invalid value Enable Push");
        settings.FEnablePush = value == 1;
        break;
      case h2siMaxConcurrentStreams:
        settings.FMaxConcurrentStreams = value;
        break;
      case h2siInitialWindowSize:
        // An initial window above the largest window size is a flow-control error, not a protocol
        // error.
        if (value > kezH2MaxWindowSize)
          return Fail(h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
        settings.FInitialWindowSize = value;
        break;
      case h2siMaxFrameSize:
        if (value < kezH2DefaultMaxFrameSize || value > kezH2LargestMaxFrameSize)
          return Fail(h2erPROTOCOL_ERROR, "Invalid Max Frame Size");
        settings.FMaxFrameSize = value;
        break;
      case h2siMaxHeaderListSize:
        settings.FMaxHeaderListSize = value;
        break;
      case h2siEnableConnectProtocol:
        if (value > 1) return Fail(h2erPROTOCOL_ERROR, "Invalid value Enable Connect Protocol");
        settings.FEnableConnectProtocol = value == 1;
        break;
      default:
        // Unknown settings are ignored (RFC 9113 section 6.5.2).
        break;
    }
  }
  // Stored only once every entry has passed, so a refused frame leaves FPeerSettings unchanged.
  FPeerSettings = settings;
  return h2rdFrame;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoPayloadPushPromise() {
  if (const TkezHTTP2ReadStatus status = StripPadding(); status != h2rdNeedMore) return status;
  if (FFrame.FPayload.size() < 4)
    return Fail(h2erFRAME_SIZE_ERROR, "PUSH_PROMISE frame too short for its promised stream.");
  // The reserved top bit is dropped before the identifier is judged.
  FFrame.FPromisedStreamId = Read32(FFrame.FPayload.data()) & kezH2StreamIdMask;
  FFrame.FPayload = FFrame.FPayload.subspan(4);
  // A promised stream is a server's stream, so it must be nonzero and even.
  if (FFrame.FPromisedStreamId == 0 || FFrame.FPromisedStreamId % 2 != 0)
    return Fail(h2erPROTOCOL_ERROR, "Invalid promised stream identifier.");
  // Like HEADERS, it opens a header block whose fragments are gathered in FHeaderBlock.
  FBlockFrame = FFrame;
  FHeaderBlock.clear();
  FEmptyContinuations = 0;
  if (const TkezHTTP2ReadStatus status = AddFragment(); status != h2rdNeedMore) return status;
  return h2rdFrame;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoPayloadPing() {
  // The 8-byte length was checked with the header; kezHTTP2AnswerPing echoes the payload.
  return h2rdFrame;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoPayloadGoAway() {
  // Safe after the header check for at least 8 bytes.
  FFrame.FLastStreamId = Read32(FFrame.FPayload.data()) & kezH2StreamIdMask;
  FFrame.FErrorCode = Read32(FFrame.FPayload.data() + 4);
  // Whatever follows the two fields is kept as debug data.
  FFrame.FPayload = FFrame.FPayload.subspan(8);
  return h2rdFrame;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoPayloadWindowUpdate() {
  // The reserved bit is dropped before the value is judged.
  FFrame.FWindowSizeIncrement = Read32(FFrame.FPayload.data()) & kezH2StreamIdMask;
  // A zero increment ends the connection when it names the connection, and only resets the stream
  // when it names a stream.
  if (FFrame.FWindowSizeIncrement == 0) {
    static constexpr const char* kMessage =
        "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^31-1";
    if (FFrame.FStreamIdentifier == 0) return Fail(h2erPROTOCOL_ERROR, kMessage);
    return FailStream(h2erPROTOCOL_ERROR, kMessage);
  }
  return h2rdFrame;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::DoPayloadContinuation() {
  // Empty fragments cost a frame each and carry nothing: a few are tolerated.
  if (FFrame.FPayload.empty() && !FFrame.EndHeaders() &&
      ++FEmptyContinuations > FMaxEmptyContinuations)
    return Fail(h2erENHANCE_YOUR_CALM, "Too many empty CONTINUATION frames.");
  if (const TkezHTTP2ReadStatus status = AddFragment(); status != h2rdNeedMore) return status;
  return h2rdFrame;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::Fail(Th2ErrorCodes aCode, std::string aMessage) {
  // FFailed makes every later Read return h2rdError at once.
  FFailed = true;
  FError.FErrorCode = aCode;
  FError.FErrorResponse = h2errGO_AWAY;
  FError.FStreamIdentifier = 0;
  FError.FMessage = std::move(aMessage);
  return h2rdError;
}

TkezHTTP2ReadStatus TkezHTTP2FrameReader::FailStream(Th2ErrorCodes aCode, std::string aMessage) {
  // FFailed stays unset, so reading continues; the error names the frame's stream for the
  // RST_STREAM.
  FError.FErrorCode = aCode;
  FError.FErrorResponse = h2errRST_STREAM;
  FError.FStreamIdentifier = FFrame.FStreamIdentifier;
  FError.FMessage = std::move(aMessage);
  return h2rdError;
}

// --- Writers ---

bool kezHTTP2HasLineBreakOrNul(std::string_view aText) noexcept {
  // A word has a zero byte when this is not zero (exact for "any", not for "which").
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  // Subtracting one from each byte borrows into the high bit only where the byte was zero (and not
  // already high), which ~aWord then confirms.
  const auto hasZero = [](uint64_t aWord) { return ((aWord - kOnes) & ~aWord & kHighs) != 0; };
  size_t at = 0;
  // Eight bytes are tested per step. XOR with a byte repeated across the word turns every byte
  // equal to it into zero, so one zero test finds CR and one finds LF; memcpy avoids unaligned
  // reads.
  for (; at + 8 <= aText.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, aText.data() + at, sizeof word);
    if (hasZero(word) || hasZero(word ^ (kOnes * '\r')) || hasZero(word ^ (kOnes * '\n')))
      return true;
  }
  // The last 0 to 7 bytes are tested one by one.
  for (; at < aText.size(); ++at) {
    const char c = aText[at];
    if (c == '\0' || c == '\r' || c == '\n') return true;
  }
  return false;
}

bool kezHTTP2IsConnectionSpecific(std::string_view aName) noexcept {
  // The names are compared as they are; kezHTTP2ValidateHeaderList has already refused upper-case
  // names before it asks.
  return aName == "connection" || aName == "keep-alive" || aName == "proxy-connection" ||
         aName == "transfer-encoding" || aName == "upgrade";
}

void kezHTTP2PutFrameHeader(std::span<uint8_t, kezH2FrameHeaderSize> aAt, uint32_t aLength,
                            uint8_t aType, uint8_t aFlags, uint32_t aStreamIdentifier) noexcept {
  // Only the low 24 bits of aLength are written; the callers keep lengths within that range.
  aAt[0] = static_cast<uint8_t>(aLength >> 16);
  aAt[1] = static_cast<uint8_t>(aLength >> 8);
  aAt[2] = static_cast<uint8_t>(aLength);
  aAt[3] = aType;
  aAt[4] = aFlags;
  // The reserved top bit of the stream identifier is always written as 0.
  aAt[5] = static_cast<uint8_t>((aStreamIdentifier >> 24) & 0x7F);
  aAt[6] = static_cast<uint8_t>(aStreamIdentifier >> 16);
  aAt[7] = static_cast<uint8_t>(aStreamIdentifier >> 8);
  aAt[8] = static_cast<uint8_t>(aStreamIdentifier);
}

void kezHTTP2WriteFrameHeader(TBytes& aOut, uint32_t aLength, uint8_t aType, uint8_t aFlags,
                              uint32_t aStreamIdentifier) {
  const size_t at = aOut.size();
  // The buffer grows by a header's size, and the header is then filled in place.
  aOut.resize(at + kezH2FrameHeaderSize);
  kezHTTP2PutFrameHeader(
      std::span<uint8_t, kezH2FrameHeaderSize>(aOut.data() + at, kezH2FrameHeaderSize), aLength,
      aType, aFlags, aStreamIdentifier);
}

void kezHTTP2WriteData(TBytes& aOut, uint32_t aStreamIdentifier, std::span<const uint8_t> aData,
                       bool aEndStream, uint32_t aMaxFrameSize, uint8_t aPadLength) {
  // Padding costs the pad-length byte plus aPadLength zero bytes: pad length 10 adds 11 bytes per
  // frame.
  const size_t overhead = aPadLength > 0 ? size_t{1} + aPadLength : 0;
  // The data per frame is the frame limit (never below the default) less the padding, and at least
  // 1. For example, 16384 with pad length 10 leaves 16373.
  const size_t room =
      std::max<size_t>(std::max(aMaxFrameSize, kezH2DefaultMaxFrameSize) - overhead, 1);
  size_t at = 0;
  // do/while writes one frame even for empty aData, so a bare END_STREAM can be sent.
  do {
    const size_t take = std::min(room, aData.size() - at);
    const bool last = at + take == aData.size();
    // END_STREAM goes only on the frame that holds the last byte.
    uint8_t flags = last && aEndStream ? kezH2FlagEndStream : 0;
    if (aPadLength > 0) flags |= kezH2FlagPadded;
    kezHTTP2WriteFrameHeader(aOut, static_cast<uint32_t>(take + overhead), h2ftDATA, flags,
                             aStreamIdentifier);
    if (aPadLength > 0) aOut.push_back(aPadLength);
    aOut.insert(aOut.end(), aData.begin() + static_cast<ptrdiff_t>(at),
                aData.begin() + static_cast<ptrdiff_t>(at + take));
    // The padding bytes are zeros.
    aOut.insert(aOut.end(), aPadLength, 0);
    at += take;
  } while (at < aData.size());
}

void kezHTTP2WriteHeaders(TBytes& aOut, uint32_t aStreamIdentifier,
                          std::span<const uint8_t> aHeaderBlock, bool aEndStream,
                          uint32_t aMaxFrameSize, const TkezHTTP2Priority* aPriority) {
  TBytes prefix;
  // With a priority, the 5-byte priority fields become the first frame's prefix.
  uint8_t flags = aEndStream ? kezH2FlagEndStream : 0;
  if (aPriority != nullptr) {
    PutPriority(prefix, *aPriority);
    flags |= kezH2FlagPriority;
  }
  WriteHeaderBlock(aOut, h2ftHEADERS, flags, aStreamIdentifier, prefix, aHeaderBlock,
                   aMaxFrameSize);
}

void kezHTTP2WritePushPromise(TBytes& aOut, uint32_t aStreamIdentifier, uint32_t aPromisedStreamId,
                              std::span<const uint8_t> aHeaderBlock, uint32_t aMaxFrameSize) {
  TBytes prefix;
  // The promised stream is a 4-byte prefix ahead of the block's first fragment.
  Put32(prefix, aPromisedStreamId & kezH2StreamIdMask);
  WriteHeaderBlock(aOut, h2ftPUSH_PROMISE, 0, aStreamIdentifier, prefix, aHeaderBlock,
                   aMaxFrameSize);
}

void kezHTTP2WritePriority(TBytes& aOut, uint32_t aStreamIdentifier,
                           const TkezHTTP2Priority& aPriority) {
  kezHTTP2WriteFrameHeader(aOut, 5, h2ftPRIORITY, 0, aStreamIdentifier);
  PutPriority(aOut, aPriority);
}

void kezHTTP2WriteRSTStream(TBytes& aOut, uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode) {
  kezHTTP2WriteFrameHeader(aOut, 4, h2ftRST_STREAM, 0, aStreamIdentifier);
  Put32(aOut, aErrorCode);
}

void kezHTTP2WriteSettings(TBytes& aOut, const TkezHTTP2Settings& aSettings) {
  // A default-built settings object serves as the reference: only values that differ from it are
  // sent, and a frame with an empty payload is still valid.
  const TkezHTTP2Settings defaults;
  TBytes payload;
  if (aSettings.FHeaderTableSize != defaults.FHeaderTableSize)
    PutSetting(payload, h2siHeaderTableSize, aSettings.FHeaderTableSize);
  if (aSettings.FEnablePush != defaults.FEnablePush)
    PutSetting(payload, h2siEnablePush, aSettings.FEnablePush ? 1 : 0);
  if (aSettings.FMaxConcurrentStreams != defaults.FMaxConcurrentStreams)
    PutSetting(payload, h2siMaxConcurrentStreams, aSettings.FMaxConcurrentStreams);
  if (aSettings.FInitialWindowSize != defaults.FInitialWindowSize)
    PutSetting(payload, h2siInitialWindowSize, aSettings.FInitialWindowSize);
  if (aSettings.FMaxFrameSize != defaults.FMaxFrameSize)
    PutSetting(payload, h2siMaxFrameSize, aSettings.FMaxFrameSize);
  if (aSettings.FMaxHeaderListSize != defaults.FMaxHeaderListSize)
    PutSetting(payload, h2siMaxHeaderListSize, aSettings.FMaxHeaderListSize);
  // ENABLE_CONNECT_PROTOCOL is sent only when true, whatever its default.
  if (aSettings.FEnableConnectProtocol) PutSetting(payload, h2siEnableConnectProtocol, 1);
  kezHTTP2WriteFrameHeader(aOut, static_cast<uint32_t>(payload.size()), h2ftSETTINGS, 0, 0);
  aOut.insert(aOut.end(), payload.begin(), payload.end());
}

void kezHTTP2WriteSettingsAck(TBytes& aOut) {
  kezHTTP2WriteFrameHeader(aOut, 0, h2ftSETTINGS, kezH2FlagAck, 0);
}

void kezHTTP2WritePing(TBytes& aOut, std::span<const uint8_t, 8> aPayload, bool aAck) {
  kezHTTP2WriteFrameHeader(aOut, 8, h2ftPING, aAck ? kezH2FlagAck : 0, 0);
  aOut.insert(aOut.end(), aPayload.begin(), aPayload.end());
}

void kezHTTP2WriteGoAway(TBytes& aOut, uint32_t aLastStreamId, Th2ErrorCodes aErrorCode,
                         std::string_view aDebugData) {
  kezHTTP2WriteFrameHeader(aOut, static_cast<uint32_t>(8 + aDebugData.size()), h2ftGOAWAY, 0, 0);
  Put32(aOut, aLastStreamId & kezH2StreamIdMask);
  Put32(aOut, aErrorCode);
  aOut.insert(aOut.end(), aDebugData.begin(), aDebugData.end());
}

void kezHTTP2WriteWindowUpdate(TBytes& aOut, uint32_t aStreamIdentifier, uint32_t aIncrement) {
  kezHTTP2WriteFrameHeader(aOut, 4, h2ftWINDOW_UPDATE, 0, aStreamIdentifier);
  Put32(aOut, aIncrement & kezH2StreamIdMask);
}

bool kezHTTP2AnswerPing(TBytes& aOut, const TkezHTTP2FrameInfo& aFrame) {
  // Only a PING without ACK and with an 8-byte payload is answered, so ACKs are never echoed back.
  if (aFrame.FFrameType != h2ftPING || aFrame.Ack() || aFrame.FPayload.size() != 8) return false;
  kezHTTP2WritePing(aOut, aFrame.FPayload.first<8>(), true);
  return true;
}

// --- Header blocks ---

bool kezHTTP2ValidateHeaderList(const TkezHTTP2_HeaderList& aHeaders, Th2HeaderBlockKind aKind,
                                std::string& aMessage) {
  // Once a regular field is seen, any pseudo-header after it is refused.
  bool regularSeen = false;
  // Index i of seen matches kPseudo[i], and the checks below depend on that order.
  std::array<bool, 6> seen{};  // :method :scheme :path :authority :protocol :status
  static constexpr std::array<std::string_view, 6> kPseudo = {":method",    ":scheme",   ":path",
                                                              ":authority", ":protocol", ":status"};
  std::string_view methodValue;
  for (const TkezHTTP2_TableEntry& field : aHeaders) {
    const std::string_view name = field.FName;
    const std::string_view value = field.FValue;
    // Every value is checked, pseudo-headers included.
    if (!IsValidFieldValue(value)) {
      aMessage = "HEADER value of \"" + field.FName + "\" is invalid.";
      return false;
    }
    if (!name.empty() && name.front() == ':') {
      if (regularSeen) {
        aMessage = "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.";
        return false;
      }
      const auto it = std::find(kPseudo.begin(), kPseudo.end(), name);
      // An unknown name gives index 6 (the end), which is never allowed.
      const size_t index = static_cast<size_t>(it - kPseudo.begin());
      // A request may carry the first five pseudo-headers and a response only :status. For any
      // other kind, no pseudo-header passes and none is required below.
      const bool allowed = it != kPseudo.end() && ((aKind == h2hbRequest && index < 5) ||
                                                   (aKind == h2hbResponse && index == 5));
      if (!allowed) {
        aMessage = "PSEUDO-HEADER field is Unknown.";
        return false;
      }
      if (seen[index]) {
        aMessage = "PSEUDO-HEADER field cannot be duplicated.";
        return false;
      }
      seen[index] = true;
      // :scheme, :path, :authority and :protocol only need to be non-empty.
      bool valid = !value.empty();
      if (index == 0) {
        valid = IsToken(value);
        methodValue = value;
      } else if (index == 5) {
        // :status must be exactly three digits: "200" passes, "20" and "2x0" fail.
        valid = value.size() == 3 && std::all_of(value.begin(), value.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; });
      }
      if (!valid) {
        aMessage = "PSEUDO-HEADER " + field.FName + " value \"" + field.FValue + "\" is invalid.";
        return false;
      }
      continue;
    }
    regularSeen = true;
    if (!IsValidFieldName(name)) {
      aMessage = "HEADER name \"" + field.FName + "\" is invalid.";
      return false;
    }
    if (kezHTTP2IsConnectionSpecific(name)) {
      aMessage = "CONNECTION HEADER fields are not allowed.";
      return false;
    }
    // te is allowed only with the exact value "trailers".
    if (name == "te" && value != "trailers") {
      aMessage = "TE HEADER must not contain any value other than \"trailers\".";
      return false;
    }
  }
  const auto missing = [&aMessage](std::string_view aName) {
    aMessage = "PSEUDO-HEADER " + std::string(aName) + " not found.";
    return false;
  };
  if (aKind == h2hbResponse && !seen[5]) return missing(":status");
  if (aKind == h2hbRequest) {
    if (!seen[0]) return missing(":method");
    // The method is compared exactly, so "connect" in lower case is an ordinary request.
    const bool connect = methodValue == "CONNECT";
    // A plain CONNECT names only the authority (RFC 9113 section 8.5); the extended CONNECT of
    // RFC 8441 is a normal request with :protocol.
    if (connect && !seen[4]) {
      if (!seen[3]) return missing(":authority");
      if (seen[1] || seen[2]) {
        aMessage = "CONNECT request cannot carry :scheme or :path.";
        return false;
      }
      return true;
    }
    // :protocol without CONNECT is refused; with it, the request falls through to the normal
    // :scheme and :path checks.
    if (seen[4] && !connect) {
      aMessage = "PSEUDO-HEADER :protocol is only allowed on CONNECT.";
      return false;
    }
    // An ordinary request needs :scheme and :path; :authority is optional.
    if (!seen[1]) return missing(":scheme");
    if (!seen[2]) return missing(":path");
  }
  return true;
}

bool kezHTTP2DecodeHeaderBlock(TkezHTTP2_HPACK& aHPACK, std::span<const uint8_t> aBlock,
                               Th2HeaderBlockKind aKind, uint32_t aStreamIdentifier,
                               TkezHTTP2_HeaderList& aHeaders, TkezHTTP2FrameError& aError) {
  // A decoding failure ends the whole connection, because the HPACK table is shared by all its
  // streams.
  if (!aHPACK.Decode(aBlock, aHeaders)) {
    aError = {h2erCOMPRESSION_ERROR, h2errGO_AWAY, 0, aHPACK.ErrorMessage()};
    return false;
  }
  // A list that is too large, though decoded, refuses only its stream.
  if (aHPACK.HeaderListTooLarge()) {
    aError = {h2erREFUSED_STREAM, h2errRST_STREAM, aStreamIdentifier, "Header list is too large."};
    return false;
  }
  std::string message;
  // A malformed list resets only its stream, with PROTOCOL_ERROR.
  if (!kezHTTP2ValidateHeaderList(aHeaders, aKind, message)) {
    aError = {h2erPROTOCOL_ERROR, h2errRST_STREAM, aStreamIdentifier, std::move(message)};
    return false;
  }
  return true;
}
