/*
 * Tracks the HTTP/2 streams of one connection for the side its frame role names. Each received
 * frame is checked against its stream's state, the flow-control windows and any declared content
 * length; queued response bodies are turned into DATA frames by Flush, within the send windows.
 * Public methods take FLock for their whole run, and the private helpers (Find, Add, Free, MoveTo,
 * the Receive methods) are called from them while it is held. A stream stays in FStreams until it
 * closes; it is then freed and the way it closed is kept in a short ring, and the highest
 * identifier used on each side decides whether an unknown identifier is idle or closed. Errors are
 * passed out through TkezHTTP2FrameError as a connection error (GO_AWAY) or a stream error
 * (RST_STREAM), while WINDOW_UPDATE and RST_STREAM frames are appended to aOut for the caller to
 * send.
 */
#include "kezHTTP2_Classes.h"

#include <algorithm>
#include <limits>

namespace {

// The cap every window is checked against. Windows are held in int64_t, so a sum past the cap can
// be computed and compared before it is stored.
constexpr int64_t kMaxWindow = kezH2MaxWindowSize;
// Closed streams whose late frames get the answer their way of closing calls for (RFC 9113
// section 5.1, "closed"), and ranges of stream identifiers a client skipped.
constexpr size_t kRememberedCloses = 128;
// Both are rings: when full, the oldest entry is dropped. A stream closed more than 128 closes ago
// therefore reads as cbUnknown and gets the plain closed-stream answer.
constexpr size_t kRememberedSkips = 16;

// Texts carried in TkezHTTP2FrameError. Several are shared between the receive paths below, so one
// text can answer frames of more than one type.
constexpr const char* kIdleStream = "Idle Stream only accepts HEADERS or PUSHPROMISE frames.";
constexpr const char* kReservedLocal =
    "Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
constexpr const char* kReservedRemote =
    "Reserved Remote Stream only accepts HEADERS, RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
constexpr const char* kHalfClosedRemote =
    "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
constexpr const char* kClosed = "Half Closed Remote Stream only accepts PRIORITY Frames.";
constexpr const char* kBothEnded = "Frame on a stream that both sides have ended.";
constexpr const char* kHeadersAfterHeaders =
    "HEADER Frame cannot be received after receive EndHeaders = True.";
constexpr const char* kContentLength = "CONTENT-LENGTH is not equal the DATA frame payload length";
constexpr const char* kWindowOverflow =
    "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.";

// A connection error: aCode with h2errGO_AWAY and stream 0, because it concerns no single stream.
// It returns h2svError so that a caller can return the result directly.
Th2StreamVerdict Fail(TkezHTTP2FrameError& aError, Th2ErrorCodes aCode, const char* aMessage) {
  aError = {aCode, h2errGO_AWAY, 0, aMessage};
  return h2svError;
}

// A stream error: only aStreamIdentifier is to be reset with aCode.
Th2StreamVerdict FailStream(TkezHTTP2FrameError& aError, uint32_t aStreamIdentifier,
                            Th2ErrorCodes aCode, const char* aMessage) {
  aError = {aCode, h2errRST_STREAM, aStreamIdentifier, aMessage};
  return h2svError;
}

// The peer has not ended its side, so DATA from it is still allowed.
bool ReceivesData(Th2StreamState aState) noexcept {
  return aState == h2ssOpen || aState == h2ssHalfClosedLocal;
}

// We have not ended our side, so we may still send HEADERS or DATA.
bool SendsData(Th2StreamState aState) noexcept {
  return aState == h2ssOpen || aState == h2ssHalfClosedRemote;
}

// The states that count against the concurrent-stream limits. Reserved streams are left out here,
// though ReservePush counts them separately.
bool IsActive(Th2StreamState aState) noexcept {
  return aState == h2ssOpen || aState == h2ssHalfClosedLocal || aState == h2ssHalfClosedRemote;
}

// The state after our END_STREAM, or the peer's.
Th2StreamState AfterLocalEnd(Th2StreamState aState) noexcept {
  // Ending one side of a stream whose other side has already ended closes it. Any other state,
  // such as Open, becomes half closed.
  return aState == h2ssHalfClosedRemote ? h2ssClosed : h2ssHalfClosedLocal;
}

Th2StreamState AfterRemoteEnd(Th2StreamState aState) noexcept {
  return aState == h2ssHalfClosedLocal ? h2ssClosed : h2ssHalfClosedRemote;
}

}  // namespace

// --- TkezHTTP2_StreamIdentifierCounter ---

uint32_t TkezHTTP2_StreamIdentifierCounter::GetNewIdentifier() noexcept {
  // Once the identifiers are used up, this guard keeps returning 0 without adding again.
  if (FNewStreamIdentifier > kezH2StreamIdMask) return 0;
  if (FNewStreamIdentifier == 0) {
    const bool writes = FFrameRole == h2frClientWrite || FFrameRole == h2frServerWrite;
    // With a writing role the sequence is 1, 3, 5, ...; otherwise it is 2, 4, 6, ....
    FNewStreamIdentifier = writes ? 1 : 2;
  } else {
    FNewStreamIdentifier += 2;
  }
  // The step that first passes kezH2StreamIdMask also yields 0, so no identifier above the mask is
  // ever handed out.
  return FNewStreamIdentifier > kezH2StreamIdMask ? 0 : FNewStreamIdentifier;
}

// --- TkezHTTP2_BytesSource ---

namespace {

// The next part of a held body, at most aMax bytes, and the offset moved past it.
std::span<const uint8_t> TakePart(const TBytes& aBytes, size_t& aOffset, size_t aMax) {
  // Requires aOffset <= aBytes.size(). Example: 10 bytes, offset 8, aMax 5: take is 2 and the
  // offset becomes 10. Every later call then returns an empty span and leaves the offset as it is.
  const size_t take = std::min(aMax, aBytes.size() - aOffset);
  const std::span<const uint8_t> part(aBytes.data() + aOffset, take);
  aOffset += take;
  return part;
}

// aInto must hold aPart. Read guarantees this, since TakePart is capped at aInto.size().
size_t CopyPart(std::span<const uint8_t> aPart, std::span<uint8_t> aInto) {
  std::copy(aPart.begin(), aPart.end(), aInto.begin());
  return aPart.size();
}

size_t AppendPart(std::span<const uint8_t> aPart, TBytes& aOut) {
  aOut.insert(aOut.end(), aPart.begin(), aPart.end());
  return aPart.size();
}

}  // namespace

// Grows aOut by aMax, lets Read fill that room, then shrinks aOut to what was read. Example: size
// 9, aMax 100, Read returns 30, so aOut ends at 39 bytes.
size_t TkezHTTP2_DataSource::AppendTo(TBytes& aOut, size_t aMax) {
  const size_t at = aOut.size();
  aOut.resize(at + aMax);
  const size_t count = Read(std::span<uint8_t>(aOut.data() + at, aMax));
  aOut.resize(at + count);
  return count;
}

size_t TkezHTTP2_BytesSource::Read(std::span<uint8_t> aInto) {
  return CopyPart(TakePart(FBytes, FOffset, aInto.size()), aInto);
}

// Appends straight from the held bytes, with no zero-filled room to shrink afterwards.
size_t TkezHTTP2_BytesSource::AppendTo(TBytes& aOut, size_t aMax) {
  return AppendPart(TakePart(FBytes, FOffset, aMax), aOut);
}

size_t TkezHTTP2_SharedBytesSource::Read(std::span<uint8_t> aInto) {
  // Null content reads as an empty body: 0 bytes each time.
  return FBytes ? CopyPart(TakePart(*FBytes, FOffset, aInto.size()), aInto) : 0;
}

size_t TkezHTTP2_SharedBytesSource::AppendTo(TBytes& aOut, size_t aMax) {
  return FBytes ? AppendPart(TakePart(*FBytes, FOffset, aMax), aOut) : 0;
}

// --- kezHTTP2ContentLength ---

bool kezHTTP2ContentLength(const TkezHTTP2_HeaderList& aHeaders, int64_t& aLength) {
  // -1 means no content-length field. The name is matched exactly, in lower case.
  aLength = -1;
  for (const TkezHTTP2_TableEntry& field : aHeaders) {
    if (field.FName != "content-length") continue;
    // An empty value, or any byte that is not a digit (sign, space, comma), makes the whole list
    // invalid.
    if (field.FValue.empty()) return false;
    int64_t value = 0;
    for (const char c : field.FValue) {
      if (c < '0' || c > '9') return false;
      // Keeps value * 10 + digit within int64_t. The largest value that passes is (max - digit) /
      // 10, so a 20-digit number is refused rather than wrapped.
      if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return false;
      value = value * 10 + (c - '0');
    }
    // A repeated field is accepted only with the same value; "5" and "6" make the list invalid.
    if (aLength >= 0 && aLength != value) return false;
    aLength = value;
  }
  return true;
}

// --- TkezHTTP2_StreamResponses ---

TkezHTTP2_StreamResponses::TkezHTTP2_StreamResponses(Th2FrameRole aRole)
    : FFrameRole(aRole), FPushIdentifiers(aRole) {}

void TkezHTTP2_StreamResponses::SetLocalSettings(const TkezHTTP2Settings& aSettings) {
  const std::lock_guard lock(FLock);
  // A change of the initial window shifts every open stream's receive window by the difference,
  // and a window may go negative. Example: 65535 to 1048576 adds 983041 to each stream.
  const int64_t delta = int64_t{aSettings.FInitialWindowSize} - FLocalSettings.FInitialWindowSize;
  for (auto& [id, stream] : FStreams) stream.FReceiveWindow += delta;
  FLocalSettings = aSettings;
}

void TkezHTTP2_StreamResponses::SetMaxRequestBodySize(uint64_t aValue) {
  const std::lock_guard lock(FLock);
  FMaxRequestBodySize = aValue;
}

void TkezHTTP2_StreamResponses::SetConnectionReceiveWindow(int64_t aWindow, TBytes& aOut) {
  const std::lock_guard lock(FLock);
  // The connection window only grows, up to kMaxWindow. A value at or below the current target
  // writes nothing.
  aWindow = std::min(aWindow, kMaxWindow);
  if (aWindow <= FConnectionReceiveTarget) return;
  // Example: target 65535, aWindow 1048576: a WINDOW_UPDATE of 983041 on stream 0, and the target
  // and our view of the window both rise by that amount.
  const int64_t increment = aWindow - FConnectionReceiveTarget;
  FConnectionReceiveTarget = aWindow;
  FConnectionReceiveWindow += increment;
  kezHTTP2WriteWindowUpdate(aOut, 0, static_cast<uint32_t>(increment));
}

bool TkezHTTP2_StreamResponses::ApplyPeerSettings(const TkezHTTP2Settings& aSettings,
                                                  TkezHTTP2FrameError& aError) {
  const std::lock_guard lock(FLock);
  // Every stream's send window is shifted by the change in the peer's initial window, and it may
  // go negative; Flush then counts such a stream as blocked.
  const int64_t delta = int64_t{aSettings.FInitialWindowSize} - FPeerSettings.FInitialWindowSize;
  FPeerSettings = aSettings;
  bool overflow = false;
  for (auto& [id, stream] : FStreams) {
    stream.FSendWindow += delta;
    overflow = overflow || stream.FSendWindow > kMaxWindow;
  }
  // The new settings and windows are kept even when one stream's window overflows. The caller gets
  // a connection FLOW_CONTROL_ERROR to send.
  if (overflow) {
    Fail(aError, h2erFLOW_CONTROL_ERROR,
         "SETTINGS FRAME: Initial Window Size takes a stream window past 2^31-1.");
  }
  return !overflow;
}

bool TkezHTTP2_StreamResponses::PeerInitiated(uint32_t aStreamIdentifier) const noexcept {
  const bool peerIsClient = FFrameRole == h2frServerRead || FFrameRole == h2frServerWrite;
  // Clients open odd identifiers. On the server side, 5 is the peer's and 2 is ours; on the client
  // side, even identifiers (pushes) are the peer's.
  return ((aStreamIdentifier & 1) != 0) == peerIsClient;
}

bool TkezHTTP2_StreamResponses::WasUsed(uint32_t aStreamIdentifier) const noexcept {
  // An identifier at or below the highest one seen for its side was opened or skipped before;
  // anything above that is idle.
  return aStreamIdentifier <=
         (PeerInitiated(aStreamIdentifier) ? FHighestPeerStream : FHighestLocalStream);
}

TkezHTTP2_StreamResponse* TkezHTTP2_StreamResponses::Find(uint32_t aStreamIdentifier) {
  const auto it = FStreams.find(aStreamIdentifier);
  return it == FStreams.end() ? nullptr : &it->second;
}

const TkezHTTP2_StreamResponse* TkezHTTP2_StreamResponses::Find(uint32_t aStreamIdentifier) const {
  const auto it = FStreams.find(aStreamIdentifier);
  return it == FStreams.end() ? nullptr : &it->second;
}

size_t TkezHTTP2_StreamResponses::CountActive(bool aPeerInitiated) const {
  // Walks every held stream on each call.
  return static_cast<size_t>(std::count_if(FStreams.begin(), FStreams.end(), [&](const auto& e) {
    return IsActive(e.second.FStreamState) && PeerInitiated(e.first) == aPeerInitiated;
  }));
}

void TkezHTTP2_StreamResponses::NotePeerStream(uint32_t aStreamIdentifier) {
  // Identifiers that do not rise past the highest seen change nothing.
  if (aStreamIdentifier <= FHighestPeerStream) return;
  const uint32_t expected =
      FHighestPeerStream == 0 ? (aStreamIdentifier & 1) : FHighestPeerStream + 2;
  // Example: highest is 3 and stream 9 arrives, so expected is 5 and the range [5, 7] is kept as
  // never opened. Only the latest 16 ranges are kept.
  if (aStreamIdentifier > expected && expected != 0) {
    if (FSkippedPeerStreams.size() == kRememberedSkips) FSkippedPeerStreams.pop_front();
    FSkippedPeerStreams.emplace_back(expected, aStreamIdentifier - 2);
  }
  FHighestPeerStream = aStreamIdentifier;
}

bool TkezHTTP2_StreamResponses::Skipped(uint32_t aStreamIdentifier) const {
  // Only the remembered ranges count. An older skipped identifier is treated like a closed stream.
  return std::any_of(FSkippedPeerStreams.begin(), FSkippedPeerStreams.end(), [&](const auto& r) {
    return aStreamIdentifier >= r.first && aStreamIdentifier <= r.second;
  });
}

TkezHTTP2_StreamResponse& TkezHTTP2_StreamResponses::Add(uint32_t aStreamIdentifier,
                                                         Th2StreamState aState) {
  // Raising the highest identifier for its side makes later lookups of this stream, once it is
  // freed, read as closed rather than idle.
  if (PeerInitiated(aStreamIdentifier)) {
    NotePeerStream(aStreamIdentifier);
  } else {
    FHighestLocalStream = std::max(FHighestLocalStream, aStreamIdentifier);
  }
  // The entry comes through kezHTTP2FindOrReuse with FSpareStream. Free resets the spare to a
  // default TkezHTTP2_StreamResponse, so a reused one starts empty.
  TkezHTTP2_StreamResponse& stream =
      kezHTTP2FindOrReuse(FStreams, FSpareStream, aStreamIdentifier)->second;
  stream.FStreamIdentifier = aStreamIdentifier;
  stream.FStreamState = aState;
  // Each stream has its windows from its creation: a WINDOW_UPDATE that comes before the
  // response is queued is kept.
  stream.FSendWindow = FPeerSettings.FInitialWindowSize;
  stream.FReceiveWindow = FLocalSettings.FInitialWindowSize;
  return stream;
}

void TkezHTTP2_StreamResponses::Free(uint32_t aStreamIdentifier) {
  // Any pointer or reference to this stream is invalid after this call, and callers must not use
  // it.
  auto node = FStreams.extract(aStreamIdentifier);
  if (node.empty()) return;
  // Kept, emptied, for the next stream: one allocation less per request.
  node.mapped() = TkezHTTP2_StreamResponse{};
  // Only one spare is kept; a later Free replaces it.
  FSpareStream = std::move(node);
}

void TkezHTTP2_StreamResponses::MoveTo(TkezHTTP2_StreamResponse& aStream, Th2StreamState aState) {
  if (aState == h2ssClosed) {
    // A closed stream is not kept: its close is remembered as cbBothEnded, and the stream is
    // freed. aStream must not be used afterwards.
    RememberClose(aStream.FStreamIdentifier, cbBothEnded);
    Free(aStream.FStreamIdentifier);
  } else {
    aStream.FStreamState = aState;
  }
}

void TkezHTTP2_StreamResponses::DropSource(TkezHTTP2_StreamResponse& aStream) {
  aStream.FSource.reset();
  aStream.FEndStreamAfterSource = false;
}

void TkezHTTP2_StreamResponses::RememberClose(uint32_t aStreamIdentifier, TClosedBy aHow) {
  // A repeated identifier is simply added again; ClosedBy reads the latest entry.
  if (FRecentCloses.size() == kRememberedCloses) FRecentCloses.pop_front();
  FRecentCloses.emplace_back(aStreamIdentifier, aHow);
}

TkezHTTP2_StreamResponses::TClosedBy TkezHTTP2_StreamResponses::ClosedBy(
    uint32_t aStreamIdentifier) const {
  // The latest entry counts: a stream reset after it ended is remembered as reset.
  const auto it = std::find_if(FRecentCloses.rbegin(), FRecentCloses.rend(),
                               [&](const auto& e) { return e.first == aStreamIdentifier; });
  return it == FRecentCloses.rend() ? cbUnknown : it->second;
}

// --- Receiving ---

Th2StreamVerdict TkezHTTP2_StreamResponses::ReceiveFrame(const TkezHTTP2FrameInfo& aFrame,
                                                         const TkezHTTP2_HeaderList* aHeaders,
                                                         TBytes& aOut,
                                                         TkezHTTP2FrameError& aError) {
  // The lock is held for the whole frame, including the Add and Free calls below. DATA and
  // WINDOW_UPDATE handle unknown streams inside their own methods.
  const std::lock_guard lock(FLock);
  const uint32_t id = aFrame.FStreamIdentifier;
  switch (aFrame.FFrameType) {
    case h2ftDATA:
      return ReceiveData(aFrame, aOut, aError);
    case h2ftWINDOW_UPDATE:
      return ReceiveWindowUpdate(aFrame, aError);
    case h2ftHEADERS:
      if (TkezHTTP2_StreamResponse* stream = Find(id)) {
        return ReceiveHeaders(*stream, aFrame, aHeaders, aError);
      }
      return ReceiveOnUnknown(aFrame, aHeaders, aError);
    case h2ftRST_STREAM:
      if (TkezHTTP2_StreamResponse* stream = Find(id)) {
        // Nothing more is sent on a stream the peer has reset.
        RememberClose(id, cbPeerReset);
        // Freed at once. Queued data is dropped with it, and Flush skips the identifier when it
        // comes up in FSendOrder.
        Free(stream->FStreamIdentifier);
        return h2svAccepted;
      }
      return ReceiveOnUnknown(aFrame, aHeaders, aError);
    case h2ftPUSH_PROMISE:
      return ReceivePushPromise(aFrame, aError);
    default:
      // Frames of the connection, PRIORITY (which keeps no state, even on an idle stream) and
      // CONTINUATION (its block is passed with the frame that opened it).
      return h2svAccepted;
  }
}

Th2StreamVerdict TkezHTTP2_StreamResponses::ReceiveOnUnknown(const TkezHTTP2FrameInfo& aFrame,
                                                             const TkezHTTP2_HeaderList* aHeaders,
                                                             TkezHTTP2FrameError& aError) {
  const uint32_t id = aFrame.FStreamIdentifier;
  // A used identifier that is not held is a closed stream.
  if (WasUsed(id)) {
    // WINDOW_UPDATE or RST_STREAM on such a stream is dropped without an answer.
    if (aFrame.FFrameType != h2ftHEADERS) return h2svIgnored;  // crossing our end or reset
    // A stream the client skipped was never opened: its identifier is not the next one.
    if (PeerInitiated(id) && Skipped(id)) {
      return Fail(aError, h2erPROTOCOL_ERROR,
                  "StreamIdentifier is lower than LAST Stream Received.");
    }
    // The answer depends on how the stream closed. After both sides ended, a new HEADERS is a
    // connection error; after a reset, or when the close is no longer remembered, only the stream
    // is reset.
    if (ClosedBy(id) == cbBothEnded) return Fail(aError, h2erSTREAM_CLOSED, kBothEnded);
    return FailStream(aError, id, h2erSTREAM_CLOSED, kClosed);
  }
  // From here the identifier is idle: only HEADERS opens it, and only with the peer's parity.
  if (aFrame.FFrameType != h2ftHEADERS) return Fail(aError, h2erPROTOCOL_ERROR, kIdleStream);
  if (!PeerInitiated(id)) {
    return Fail(aError, h2erPROTOCOL_ERROR,
                (id & 1) == 0 ? "Received Stream Identifier is Even."
                              : "Received Stream Identifier is Odd.");
  }
  // When over the limit, the identifier is still noted as used and remembered as cbWeReset.
  // ReceiveData then drops the stream's DATA that is already on its way, instead of failing.
  if (CountActive(true) >= FLocalSettings.FMaxConcurrentStreams) {
    NotePeerStream(id);
    RememberClose(id, cbWeReset);
    return FailStream(aError, id, h2erREFUSED_STREAM, "CONCURRENT STREAM limit has been exceeded.");
  }
  // The stream is opened with our initial windows, and the same HEADERS is then applied to it.
  return ReceiveHeaders(Add(id, h2ssOpen), aFrame, aHeaders, aError);
}

Th2StreamVerdict TkezHTTP2_StreamResponses::ReceiveHeaders(TkezHTTP2_StreamResponse& aStream,
                                                           const TkezHTTP2FrameInfo& aFrame,
                                                           const TkezHTTP2_HeaderList* aHeaders,
                                                           TkezHTTP2FrameError& aError) {
  const uint32_t id = aStream.FStreamIdentifier;
  // HEADERS on our own reservation is a connection error. On the peer's reservation it starts the
  // pushed response, leaving only the peer able to send.
  switch (aStream.FStreamState) {
    case h2ssReservedLocal:
      return Fail(aError, h2erPROTOCOL_ERROR, kReservedLocal);
    case h2ssHalfClosedRemote:
      return FailStream(aError, id, h2erSTREAM_CLOSED, kHalfClosedRemote);
    case h2ssReservedRemote:
      aStream.FStreamState = h2ssHalfClosedLocal;
      break;
    default:
      break;
  }
  // A second block is allowed only if it carries END_STREAM; Content-Length is read from the first
  // block only.
  if (aStream.FHeadersReceived) {
    // A second block can only be trailers, and trailers end the stream.
    if (!aFrame.EndStream())
      return FailStream(aError, id, h2erPROTOCOL_ERROR, kHeadersAfterHeaders);
  } else {
    aStream.FHeadersReceived = true;
    // With no header list, FContentLength keeps the value the entry already held.
    if (aHeaders != nullptr && !kezHTTP2ContentLength(*aHeaders, aStream.FContentLength)) {
      return FailStream(aError, id, h2erPROTOCOL_ERROR, "CONTENT-LENGTH is not a valid length.");
    }
  }
  return aFrame.EndStream() ? ReceiveEndStream(aStream, aError) : h2svAccepted;
}

Th2StreamVerdict TkezHTTP2_StreamResponses::ReceiveEndStream(TkezHTTP2_StreamResponse& aStream,
                                                             TkezHTTP2FrameError& aError) {
  const uint32_t id = aStream.FStreamIdentifier;
  // Example: Content-Length 10 and 8 bytes received at END_STREAM: the stream is reset with
  // PROTOCOL_ERROR and stays held.
  if (aStream.FContentLength >= 0 &&
      aStream.FBodyReceived != static_cast<uint64_t>(aStream.FContentLength)) {
    return FailStream(aError, id, h2erPROTOCOL_ERROR, kContentLength);
  }
  // A body refused for its size has had its answer already.
  const bool refused = aStream.FBodyTooLarge;
  MoveTo(aStream, AfterRemoteEnd(aStream.FStreamState));
  // h2svEndOfStream tells the caller the request body is complete. A refused body has already been
  // answered, so its end is only accepted.
  return refused ? h2svAccepted : h2svEndOfStream;
}

Th2StreamVerdict TkezHTTP2_StreamResponses::ReceiveData(const TkezHTTP2FrameInfo& aFrame,
                                                        TBytes& aOut, TkezHTTP2FrameError& aError) {
  const uint32_t id = aFrame.FStreamIdentifier;
  // The windows are charged the whole frame length, but the body count (and Content-Length) uses
  // the payload size only.
  const int64_t length = aFrame.FFrameLength;  // padding counts too
  // The connection window is charged first, for every DATA frame, even when the frame is then
  // dropped or refused. The paths below that do not consume the bytes return them through
  // Acknowledge(nullptr, ...).
  if (length > FConnectionReceiveWindow) {
    return Fail(aError, h2erFLOW_CONTROL_ERROR,
                "DATA FRAME: the connection's receive window is exceeded.");
  }
  FConnectionReceiveWindow -= length;
  TkezHTTP2_StreamResponse* stream = Find(id);
  if (stream == nullptr) {
    // An idle identifier is a connection error, so its charge is not returned.
    if (!WasUsed(id)) return Fail(aError, h2erPROTOCOL_ERROR, kIdleStream);
    // The connection's share of the window is given back whatever becomes of the frame.
    Acknowledge(nullptr, length, aOut);
    switch (ClosedBy(id)) {
      // DATA after our reset, including a refusal over the concurrency limit, is expected and
      // silently dropped.
      case cbWeReset:
        return h2svIgnored;
      case cbBothEnded:
        return Fail(aError, h2erSTREAM_CLOSED, kBothEnded);
      default:
        return FailStream(aError, id, h2erSTREAM_CLOSED, kClosed);
    }
  }
  switch (stream->FStreamState) {
    case h2ssReservedLocal:
      return Fail(aError, h2erPROTOCOL_ERROR, kReservedLocal);
    case h2ssReservedRemote:
      return Fail(aError, h2erPROTOCOL_ERROR, kReservedRemote);
    case h2ssHalfClosedRemote:
      Acknowledge(nullptr, length, aOut);
      return FailStream(aError, id, h2erSTREAM_CLOSED, kHalfClosedRemote);
    default:
      break;
  }
  // Over the stream's window: the stream window is not charged, only the connection's share is
  // returned, and the stream is reset.
  if (length > stream->FReceiveWindow) {
    Acknowledge(nullptr, length, aOut);
    return FailStream(aError, id, h2erFLOW_CONTROL_ERROR,
                      "DATA FRAME: the stream's receive window is exceeded.");
  }
  stream->FReceiveWindow -= length;
  stream->FBodyReceived += aFrame.FPayload.size();
  if (stream->FContentLength >= 0 &&
      stream->FBodyReceived > static_cast<uint64_t>(stream->FContentLength)) {
    Acknowledge(nullptr, length, aOut);
    return FailStream(aError, id, h2erPROTOCOL_ERROR, kContentLength);
  }
  // A stream that has ended gets no more window.
  Acknowledge(aFrame.EndStream() ? nullptr : stream, length, aOut);
  // Reported once only, on the frame whose data first passes the limit; FMaxRequestBodySize 0
  // means no limit. Later frames are still taken in and acknowledged.
  const bool tooLarge = !stream->FBodyTooLarge && FMaxRequestBodySize != 0 &&
                        stream->FBodyReceived > FMaxRequestBodySize;
  if (tooLarge) stream->FBodyTooLarge = true;
  Th2StreamVerdict verdict = h2svAccepted;
  // With END_STREAM in the same frame, ReceiveEndStream sees FBodyTooLarge already set and only
  // accepts. The stream may be freed there, so it is not used after this point.
  if (aFrame.EndStream()) verdict = ReceiveEndStream(*stream, aError);
  if (verdict == h2svError) return verdict;
  // An error from the end of the stream outranks the size report, and the size report outranks
  // h2svEndOfStream.
  return tooLarge ? h2svBodyTooLarge : verdict;
}

void TkezHTTP2_StreamResponses::Acknowledge(TkezHTTP2_StreamResponse* aStream, int64_t aBytes,
                                            TBytes& aOut) {
  // Bytes are collected and returned in batches of at least half a window. Example: target 65535,
  // so the threshold is 32767; frames totalling 32768 bytes send one WINDOW_UPDATE of 32768 on
  // stream 0.
  if (aBytes <= 0) return;
  // Given back once half a window is used: few WINDOW_UPDATE frames, and the peer never waits.
  FConnectionUnacknowledged += aBytes;
  if (FConnectionUnacknowledged >= FConnectionReceiveTarget / 2) {
    kezHTTP2WriteWindowUpdate(aOut, 0, static_cast<uint32_t>(FConnectionUnacknowledged));
    FConnectionReceiveWindow += FConnectionUnacknowledged;
    FConnectionUnacknowledged = 0;
  }
  // With no stream, only the connection's share is returned. ReceiveData does this for frames it
  // refuses or that end their stream.
  if (aStream == nullptr) return;
  aStream->FReceiveUnacknowledged += aBytes;
  // The stream's threshold is half our initial window size, at the time of the call, not at the
  // time the stream was created.
  if (aStream->FReceiveUnacknowledged >= int64_t{FLocalSettings.FInitialWindowSize} / 2) {
    kezHTTP2WriteWindowUpdate(aOut, aStream->FStreamIdentifier,
                              static_cast<uint32_t>(aStream->FReceiveUnacknowledged));
    aStream->FReceiveWindow += aStream->FReceiveUnacknowledged;
    aStream->FReceiveUnacknowledged = 0;
  }
}

Th2StreamVerdict TkezHTTP2_StreamResponses::ReceiveWindowUpdate(const TkezHTTP2FrameInfo& aFrame,
                                                                TkezHTTP2FrameError& aError) {
  const uint32_t id = aFrame.FStreamIdentifier;
  const int64_t increment = aFrame.FWindowSizeIncrement;
  // Stream 0 is the connection window.
  if (id == 0) {
    if (FConnectionSendWindow + increment > kMaxWindow) {
      return Fail(aError, h2erFLOW_CONTROL_ERROR, kWindowOverflow);
    }
    FConnectionSendWindow += increment;
    return h2svAccepted;
  }
  TkezHTTP2_StreamResponse* stream = Find(id);
  // The identifier is not held: an idle one is a connection PROTOCOL_ERROR, and a closed one is
  // dropped by ReceiveOnUnknown.
  if (stream == nullptr) return ReceiveOnUnknown(aFrame, nullptr, aError);
  // Our own pushed streams take WINDOW_UPDATE from their reservation on.
  if (stream->FSendWindow + increment > kMaxWindow) {
    return FailStream(aError, id, h2erFLOW_CONTROL_ERROR, kWindowOverflow);
  }
  stream->FSendWindow += increment;
  return h2svAccepted;
}

Th2StreamVerdict TkezHTTP2_StreamResponses::ReceivePushPromise(const TkezHTTP2FrameInfo& aFrame,
                                                               TkezHTTP2FrameError& aError) {
  const uint32_t promised = aFrame.FPromisedStreamId;
  const TkezHTTP2_StreamResponse* associated = Find(aFrame.FStreamIdentifier);
  // The promised identifier must be even and the peer's (so we are the client), unused so far, and
  // tied to a stream the peer can still send on. Every failure gets the same connection error.
  if (!PeerInitiated(promised) || (promised & 1) != 0 || associated == nullptr ||
      !ReceivesData(associated->FStreamState) || WasUsed(promised)) {
    return Fail(aError, h2erPROTOCOL_ERROR, kIdleStream);
  }
  // Add records the identifier as used. A reserved stream is not active, so it does not count
  // against the concurrency limit.
  Add(promised, h2ssReservedRemote);
  return h2svAccepted;
}

// --- Sending ---

bool TkezHTTP2_StreamResponses::SendHeaders(uint32_t aStreamIdentifier, bool aEndStream) {
  // Returns false when HEADERS may not be sent on the identifier, and changes no state in that
  // case.
  const std::lock_guard lock(FLock);
  TkezHTTP2_StreamResponse* stream = Find(aStreamIdentifier);
  if (stream == nullptr) {
    // A client opens its own streams this way.
    if (aStreamIdentifier == 0 || PeerInitiated(aStreamIdentifier) || WasUsed(aStreamIdentifier)) {
      return false;
    }
    stream = &Add(aStreamIdentifier, h2ssOpen);
  } else if (stream->FStreamState == h2ssReservedLocal) {
    // Our reserved push starts its response: from here only we can send on it.
    stream->FStreamState = h2ssHalfClosedRemote;
  } else if (!SendsData(stream->FStreamState)) {
    return false;
  }
  // With END_STREAM the stream half closes, or closes and is freed if the peer has already ended.
  if (aEndStream) MoveTo(*stream, AfterLocalEnd(stream->FStreamState));
  return true;
}

bool TkezHTTP2_StreamResponses::QueueData(uint32_t aStreamIdentifier,
                                          std::unique_ptr<TkezHTTP2_DataSource> aSource,
                                          bool aEndStream) {
  // Refused when the stream is not held or cannot send, when it already has a source, or when
  // aSource is null. A refused source is destroyed when the call returns.
  const std::lock_guard lock(FLock);
  TkezHTTP2_StreamResponse* stream = Find(aStreamIdentifier);
  if (stream == nullptr || !SendsData(stream->FStreamState) || stream->FSource != nullptr ||
      aSource == nullptr) {
    return false;
  }
  stream->FSource = std::move(aSource);
  stream->FEndStreamAfterSource = aEndStream;
  // Each queued stream is appended once; Flush takes them round robin, one frame per turn.
  FSendOrder.push_back(aStreamIdentifier);
  return true;
}

size_t TkezHTTP2_StreamResponses::Flush(TBytes& aOut, size_t aMaxBytes) {
  // aMaxBytes counts payload only and is checked before each frame, so the last frame may go past
  // it by up to one frame. An empty DATA frame that only ends a stream adds nothing to the count.
  const std::lock_guard lock(FLock);
  size_t written = 0;
  // Streams that could not send in a row: once every queued stream has been tried without
  // progress, the windows or the sources are exhausted.
  size_t blocked = 0;
  while (!FSendOrder.empty() && blocked < FSendOrder.size() && written < aMaxBytes) {
    const uint32_t id = FSendOrder.front();
    FSendOrder.pop_front();
    TkezHTTP2_StreamResponse* stream = Find(id);
    // Identifiers of freed streams, or streams whose source was dropped, leave the queue here
    // without counting as blocked.
    if (stream == nullptr || stream->FSource == nullptr) continue;  // reset meanwhile
    switch (WriteDataFrame(*stream, aOut, written)) {
      case frProgress:
        FSendOrder.push_back(id);
        blocked = 0;
        break;
      case frBlocked:
        FSendOrder.push_back(id);
        ++blocked;
        break;
      case frDone:
        blocked = 0;
        break;
      // A failing source resets only its stream, with INTERNAL_ERROR. The stream is freed and
      // remembered as cbWeReset, so the peer's late DATA is dropped.
      case frFailed:
        Free(id);
        RememberClose(id, cbWeReset);
        kezHTTP2WriteRSTStream(aOut, id, h2erINTERNAL_ERROR);
        blocked = 0;
        break;
    }
  }
  return written;
}

TkezHTTP2_StreamResponses::TFrameResult TkezHTTP2_StreamResponses::WriteDataFrame(
    TkezHTTP2_StreamResponse& aStream, TBytes& aOut, size_t& aWritten) {
  // The payload is bounded by the smallest of the stream window, the connection window and the
  // peer's maximum frame size.
  TkezHTTP2_DataSource& source = *aStream.FSource;
  if (source.Failed()) return frFailed;
  const int64_t budget =
      std::min({aStream.FSendWindow, FConnectionSendWindow, int64_t{FPeerSettings.FMaxFrameSize}});
  size_t count = 0;
  const size_t at = aOut.size();
  if (!source.AtEnd()) {
    // A window at or below 0 writes nothing; the stream waits for a WINDOW_UPDATE.
    if (budget <= 0) return frBlocked;
    // A source that says how much is left gets no more room than that (at least a byte, so that
    // a source that was wrong can still make progress).
    const size_t room = static_cast<size_t>(
        std::clamp<uint64_t>(source.RemainingHint(), 1, static_cast<uint64_t>(budget)));
    // Room for the frame header is reserved first; the header is written once the payload size is
    // known.
    aOut.resize(at + kezH2FrameHeaderSize);
    count = source.AppendTo(aOut, room);
    if (source.Failed()) {
      aOut.resize(at);
      return frFailed;
    }
    // The source had nothing ready yet, so the reserved header is taken back.
    if (count == 0 && !source.AtEnd()) {
      aOut.resize(at);
      return frBlocked;
    }
  }
  const bool last = source.AtEnd();
  // A finished source whose stream stays open, with no bytes to send, writes nothing and frees the
  // stream's slot for another source.
  if (last && !aStream.FEndStreamAfterSource && count == 0) {
    // Nothing to send: the body is over and the stream stays open for more.
    aOut.resize(at);
    DropSource(aStream);
    return frDone;
  }
  const bool endStream = last && aStream.FEndStreamAfterSource;
  // An empty DATA with END_STREAM is sent even when the windows are exhausted, because the window
  // check applies only while the source has data.
  if (count == 0) aOut.resize(at + kezH2FrameHeaderSize);  // an empty DATA that ends the stream
  kezHTTP2PutFrameHeader(
      std::span<uint8_t, kezH2FrameHeaderSize>(aOut.data() + at, kezH2FrameHeaderSize),
      static_cast<uint32_t>(count), h2ftDATA, endStream ? kezH2FlagEndStream : 0,
      aStream.FStreamIdentifier);
  aStream.FSendWindow -= static_cast<int64_t>(count);
  FConnectionSendWindow -= static_cast<int64_t>(count);
  aStream.FBodySent += count;
  aWritten += count;
  // A source that is not at its end keeps the stream in the queue for another turn.
  if (!last) return frProgress;
  DropSource(aStream);
  // The stream may be freed here, so it is not touched again after frDone.
  if (endStream) MoveTo(aStream, AfterLocalEnd(aStream.FStreamState));
  return frDone;
}

bool TkezHTTP2_StreamResponses::HasPendingData() const {
  const std::lock_guard lock(FLock);
  // Identifiers of freed or drained streams in the queue are not pending.
  return std::any_of(FSendOrder.begin(), FSendOrder.end(), [&](uint32_t aId) {
    const TkezHTTP2_StreamResponse* stream = Find(aId);
    return stream != nullptr && stream->FSource != nullptr;
  });
}

uint32_t TkezHTTP2_StreamResponses::ReservePush(uint32_t aAssociatedStream) {
  const std::lock_guard lock(FLock);
  const bool server = FFrameRole == h2frServerRead || FFrameRole == h2frServerWrite;
  const TkezHTTP2_StreamResponse* associated = Find(aAssociatedStream);
  // Only a server pushes, only when the peer allows it, and only on a peer's stream that we can
  // still answer.
  if (!server || !FPeerSettings.FEnablePush || associated == nullptr ||
      !PeerInitiated(aAssociatedStream) || !SendsData(associated->FStreamState)) {
    return 0;
  }
  // Reserved streams count too, so that promises cannot pile up past the peer's limit.
  const auto ours = static_cast<size_t>(std::count_if(
      FStreams.begin(), FStreams.end(), [&](const auto& e) { return !PeerInitiated(e.first); }));
  // Every stream of ours is counted, in any state. Example: peer limit 100 with 100 reserved or
  // open pushes: 0 is returned.
  if (ours >= FPeerSettings.FMaxConcurrentStreams) return 0;
  const uint32_t id = FPushIdentifiers.GetNewIdentifier();
  // 0 when push identifiers are used up.
  if (id == 0) return 0;
  // No frame is written here. The stream stays Reserved Local until SendHeaders starts its
  // response.
  Add(id, h2ssReservedLocal);
  return id;
}

void TkezHTTP2_StreamResponses::ResetStream(uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode,
                                            TBytes& aOut) {
  // Stream 0 cannot be reset; the call returns without taking the lock.
  if (aStreamIdentifier == 0) return;
  const std::lock_guard lock(FLock);
  Free(aStreamIdentifier);
  RememberClose(aStreamIdentifier, cbWeReset);
  // The identifier is marked used even if it was never opened, so later frames on it are treated
  // as closed, and its DATA is dropped.
  if (PeerInitiated(aStreamIdentifier)) {
    NotePeerStream(aStreamIdentifier);
  } else {
    FHighestLocalStream = std::max(FHighestLocalStream, aStreamIdentifier);
  }
  // RST_STREAM is written even when the stream was not held.
  kezHTTP2WriteRSTStream(aOut, aStreamIdentifier, aErrorCode);
}

// --- Queries ---

bool TkezHTTP2_StreamResponses::IsStreamOpen(uint32_t aStreamIdentifier) const {
  const std::lock_guard lock(FLock);
  // True for any held stream, including reserved and half-closed ones.
  return Find(aStreamIdentifier) != nullptr;
}

std::optional<TkezHTTP2_StreamInfo> TkezHTTP2_StreamResponses::GetStream(
    uint32_t aStreamIdentifier) const {
  const std::lock_guard lock(FLock);
  const TkezHTTP2_StreamResponse* stream = Find(aStreamIdentifier);
  if (stream == nullptr) return std::nullopt;
  // A copy: it does not follow later changes to the stream.
  return TkezHTTP2_StreamInfo{stream->FStreamIdentifier, stream->FStreamState,
                              stream->FSendWindow,       stream->FReceiveWindow,
                              stream->FBodyReceived,     stream->FBodySent,
                              stream->FContentLength,    stream->FSource != nullptr};
}

size_t TkezHTTP2_StreamResponses::ConcurrentStreams() const {
  const std::lock_guard lock(FLock);
  // Only the peer's Open and half-closed streams count.
  return CountActive(true);
}

size_t TkezHTTP2_StreamResponses::StreamCount() const {
  const std::lock_guard lock(FLock);
  // Every held stream, reserved ones included.
  return FStreams.size();
}

int64_t TkezHTTP2_StreamResponses::ConnectionSendWindow() const {
  const std::lock_guard lock(FLock);
  return FConnectionSendWindow;
}

int64_t TkezHTTP2_StreamResponses::ConnectionReceiveWindow() const {
  const std::lock_guard lock(FLock);
  // Our view of what the peer may still send. Bytes not yet acknowledged are already subtracted,
  // until Acknowledge gives them back.
  return FConnectionReceiveWindow;
}
