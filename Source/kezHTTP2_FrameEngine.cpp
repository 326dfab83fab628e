/*
 * Implements the engine's read and write paths. ReadBytes holds back this thread's output, feeds
 * bytes to FReader, and passes each complete frame through the flood budgets to the handlers for
 * settings, pings, header blocks and data. Those handlers build requests in FRequests and dispatch
 * each one once the peer ends its side. Frames the read side answers collect in FReadOutput, and
 * EmitReadOutput moves them to FWriteOutput before any event that could write. Writers on any
 * thread append to FWriteOutput under FWriteLock, and body data leaves through FlushLocked in
 * pieces as the stream table allows.
 */
#include "kezHTTP2_FrameEngine.h"

#include <algorithm>
#include <exception>
#include <span>
#include <thread>

#include "kezBase_Helpers.h"

namespace {

// Only ASCII 'A' to 'Z' count, so bytes of 0x80 and above never make a name need lowering.
bool HasUpperCase(std::string_view aText) noexcept {
  return std::any_of(aText.begin(), aText.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Byte by byte and ASCII only: "Content-Type" becomes "content-type", and every other byte passes
// unchanged.
std::string LowerCase(std::string_view aText) {
  std::string lower(aText);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Our fields as HTTP/2 carries them: lower-case names, no connection-specific fields. aReady is
// aFields itself when they already are, else the copy made in aPrepared. False when a name or
// value could split a header line elsewhere.
bool PrepareFields(const TkezHTTP2_HeaderList& aFields, TkezHTTP2_HeaderList& aPrepared,
                   std::span<const TkezHTTP2_TableEntry>& aReady) {
  // Every field is checked for line breaks even after asGiven turns false, so one bad value fails
  // the whole list before anything is copied.
  bool asGiven = true;
  for (const TkezHTTP2_TableEntry& field : aFields) {
    if (kezHTTP2HasLineBreakOrNul(field.FName) || kezHTTP2HasLineBreakOrNul(field.FValue))
      return false;
    if (asGiven && (HasUpperCase(field.FName) || kezHTTP2IsConnectionSpecific(field.FName)))
      asGiven = false;
  }
  if (asGiven) {
    // No copy is made here: aReady points into the caller's list, which must outlive its use.
    aReady = aFields;
    return true;
  }
  // Names are lowered before the connection-specific test, so "Connection" is dropped as surely as
  // "connection". For example, {"Content-Type","text/html"},{"Connection","close"} leaves the
  // single field "content-type".
  aPrepared.clear();
  aPrepared.reserve(aFields.size());
  for (const TkezHTTP2_TableEntry& field : aFields) {
    std::string name = LowerCase(field.FName);
    if (kezHTTP2IsConnectionSpecific(name)) continue;
    aPrepared.emplace_back(std::move(name), field.FValue, field.FSensitive);
  }
  aReady = aPrepared;
  return true;
}

}  // namespace

// Compares the bytes exactly against names as decoded, so callers pass lower case such as
// ":method". An absent field and a present empty value both give an empty view.
std::string_view TkezHTTP2Request::Header(std::string_view aName) const noexcept {
  for (const TkezHTTP2_TableEntry& field : FHeaders) {
    if (field.FName == aName) return field.FValue;
  }
  return {};
}

TkezHTTP2_Frame::TkezHTTP2_Frame(Th2FrameRole aRole)
    : FFrameRole(aRole), FReader(aRole), FStreams(aRole) {
  // A server's own limits, announced at Start.
  FLocalSettings.FMaxConcurrentStreams = 100;
  FLocalSettings.FMaxHeaderListSize = kezHPackDefaultMaxHeaderListSize;
  // The lambda captures this, so FReader may call back into FStreams for as long as the engine
  // lives; the engine cannot be copied.
  FReader.SetIsStreamOpen([this](uint32_t aStream) { return FStreams.IsStreamOpen(aStream); });
}

void TkezHTTP2_Frame::SetMaxRequestBodySize(uint64_t aValue) {
  FStreams.SetMaxRequestBodySize(aValue);
}

// The decoder's limit is set before any bytes are read. Only the stream limit is applied to
// FStreams now, and the rest waits for the peer's acknowledgement.
void TkezHTTP2_Frame::Start() {
  FDecoder.SetMaxHeaderListSize(FLocalSettings.FMaxHeaderListSize);
  // The peer may open streams before it has our settings; the stream limit holds from the start,
  // the windows and sizes once acknowledged.
  TkezHTTP2Settings early;
  early.FMaxConcurrentStreams = FLocalSettings.FMaxConcurrentStreams;
  FStreams.SetLocalSettings(early);
  // Recorded before writing so that HandleSettings pairs the first acknowledgement with these
  // values.
  FUnacknowledgedSettings.push_back(FLocalSettings);
  const std::lock_guard lock(FWriteLock);
  kezHTTP2WriteSettings(FWriteOutput, FLocalSettings);
  FStreams.SetConnectionReceiveWindow(FConnectionReceiveWindow, FWriteOutput);
  // The SETTINGS and the window written by FStreams leave together in one call to FOnWriteBytes.
  EmitLocked();
}

// --- Reading ---

bool TkezHTTP2_Frame::ReadBytes(std::span<const uint8_t> aBytes) {
  // While FCorked is true and this thread owns it, EmitLocked holds the output back. The
  // destructor clears the flag and emits even when ReadBytes leaves by an exception; it catches
  // everything because a destructor must not throw.
  struct TCork {
    TkezHTTP2_Frame& Engine;
    explicit TCork(TkezHTTP2_Frame& aEngine) : Engine(aEngine) {
      const std::lock_guard lock(Engine.FWriteLock);
      Engine.FCorked = true;
      Engine.FCorkOwner = std::this_thread::get_id();
    }
    ~TCork() {
      const std::lock_guard lock(Engine.FWriteLock);
      Engine.FCorked = false;
      try {
        Engine.EmitLocked();
      } catch (...) {
        // A write that fails here fails again, and is reported, at the next write.
      }
    }
    TCork(const TCork&) = delete;
    TCork& operator=(const TCork&) = delete;
  } cork(*this);
  std::span<const uint8_t> rest = aBytes;
  // The reader may consume bytes without completing a frame. The loop advances by what it took and
  // stops at the end of the input or once the connection has ended.
  while (!rest.empty() && !FEnded) {
    size_t consumed = 0;
    const TkezHTTP2ReadStatus status = FReader.Read(rest, consumed);
    rest = rest.subspan(consumed);
    if (status == h2rdError) {
      const TkezHTTP2FrameError error = FReader.Error();
      // A stream error may leave a header block that must still be decoded to keep the HPACK table
      // in step. That decode can itself end the connection, hence the FEnded check.
      if (error.FErrorResponse == h2errRST_STREAM) DropRefusedBlock(error.FStreamIdentifier);
      if (!FEnded) HandleError(error);
    } else if (status == h2rdFrame) {
      HandleFrame(FReader.Frame());
    }
  }
  EmitReadOutput();
  return !FEnded;
}

// Token bucket: the refill is elapsed milliseconds × FPerSecond / 1000, capped at FBurst. For
// FControlBudget{1000, 100}, 250 ms after emptying gives 25 tokens. The first call, with FLastMs
// at 0, and a clock that steps back both refill nothing.
bool TkezHTTP2_FloodBudget::Spend(uint64_t aNowMs) noexcept {
  if (FLastMs != 0 && aNowMs > FLastMs) {
    FTokens = std::min<double>(
        FBurst, FTokens + static_cast<double>(aNowMs - FLastMs) * FPerSecond / 1000.0);
  }
  FLastMs = aNowMs;
  if (FTokens < 1) return false;
  FTokens -= 1;
  return true;
}

bool TkezHTTP2_Frame::WithinBudgets(const TkezHTTP2FrameInfo& aFrame) {
  TkezHTTP2_FloodBudget* budget = nullptr;
  switch (aFrame.FFrameType) {
    case h2ftPING:
    case h2ftSETTINGS:
      // Acknowledgements cost nothing, since they answer our own frames.
      if (!aFrame.Ack()) budget = &FControlBudget;
      break;
    case h2ftDATA:
    case h2ftHEADERS:
    case h2ftCONTINUATION:
      // Only empty frames that do not end the stream count; an empty DATA carrying END_STREAM
      // still does work.
      if (aFrame.FPayload.empty() && !aFrame.EndStream()) budget = &FEmptyFrameBudget;
      break;
    case h2ftRST_STREAM:
      budget = &FResetBudget;
      break;
    case h2ftPRIORITY:
      // Priorities are not followed: each is a lookup for nothing. WINDOW_UPDATE is exempt, as
      // small windows make one per DATA frame.
      budget = &FControlBudget;
      break;
    default:
      break;
  }
  if (budget == nullptr || budget->Spend(kezTickCount())) return true;
  // Stream 0 makes HandleError treat this as a connection error: GOAWAY, then FEnded.
  HandleError({h2erENHANCE_YOUR_CALM, h2errGO_AWAY, 0, "Too many frames that do no work."});
  return false;
}

void TkezHTTP2_Frame::HandleFrame(const TkezHTTP2FrameInfo& aFrame) {
  // Checked before the budgets, so a wrong first frame ends the connection with PROTOCOL_ERROR
  // whatever its type.
  if (!FSettingsReceived && FFrameRole == h2frServerRead) {
    // The client's preface ends with its SETTINGS.
    if (aFrame.FFrameType != h2ftSETTINGS || aFrame.Ack()) {
      HandleError({h2erPROTOCOL_ERROR, h2errGO_AWAY, 0, "First frame received must be settings."});
      return;
    }
    FSettingsReceived = true;
  }
  if (!WithinBudgets(aFrame)) return;
  switch (aFrame.FFrameType) {
    case h2ftSETTINGS:
      HandleSettings(aFrame);
      return;
    case h2ftPING:
      // The reply goes out before the event, so anything the event writes follows it on the wire.
      kezHTTP2AnswerPing(FReadOutput, aFrame);
      if (FOnReadFramePing) {
        EmitReadOutput();
        FOnReadFramePing(aFrame);
      }
      return;
    case h2ftGOAWAY:
      FGoAwayReceived = true;
      if (FOnReadFrameGoAway) {
        EmitReadOutput();
        FOnReadFrameGoAway(aFrame);
      }
      return;
    case h2ftHEADERS:
    case h2ftPUSH_PROMISE:
    case h2ftCONTINUATION:
      // HEADERS, PUSH_PROMISE and CONTINUATION do nothing until the reader reports the whole
      // block.
      if (FReader.HeaderBlockDone()) HandleHeaderBlock();
      return;
    case h2ftDATA:
      HandleData(aFrame);
      return;
    default:
      break;
  }
  // RST_STREAM, WINDOW_UPDATE and PRIORITY: the stream table's alone.
  TkezHTTP2FrameError error;
  if (FStreams.ReceiveFrame(aFrame, nullptr, FReadOutput, error) == h2svError) {
    HandleError(error);
    return;
  }
  if (aFrame.FFrameType == h2ftRST_STREAM) {
    // Dropping the pending request also destroys any post stream it holds.
    FRequests.erase(aFrame.FStreamIdentifier);
    if (FOnReadFrameRSTStream) {
      EmitReadOutput();
      FOnReadFrameRSTStream(aFrame);
    }
  } else if (aFrame.FFrameType == h2ftWINDOW_UPDATE) {
    const std::lock_guard lock(FWriteLock);
    // A WINDOW_UPDATE may open a window that bodies were waiting on.
    FlushLocked();
  }
}

void TkezHTTP2_Frame::HandleSettings(const TkezHTTP2FrameInfo& aFrame) {
  if (aFrame.Ack()) {
    // An acknowledgement with nothing outstanding is ignored.
    if (FUnacknowledgedSettings.empty()) return;
    const TkezHTTP2Settings acknowledged = FUnacknowledgedSettings.front();
    FUnacknowledgedSettings.erase(FUnacknowledgedSettings.begin());
    FReader.SetMaxFrameSize(acknowledged.FMaxFrameSize);
    FDecoder.SetDynamicTableSizeLimit(acknowledged.FHeaderTableSize);
    FStreams.SetLocalSettings(acknowledged);
    return;
  }
  // The reader has already stored the peer's values; FStreams checks them and may answer with an
  // error instead of an acknowledgement.
  const TkezHTTP2Settings& peer = FReader.PeerSettings();
  TkezHTTP2FrameError error;
  if (!FStreams.ApplyPeerSettings(peer, error)) {
    HandleError(error);
    return;
  }
  kezHTTP2WriteSettingsAck(FReadOutput);
  EmitReadOutput();
  {
    const std::lock_guard lock(FWriteLock);
    // Applied under the write lock so no header block is being encoded while the peer's table size
    // and frame size change.
    FEncoder.SetPeerMaxTableSize(peer.FHeaderTableSize);
    FPeerMaxFrameSize = peer.FMaxFrameSize;
    FlushLocked();  // a larger initial window lets bodies go on
  }
  if (FOnReadFrameSettings) FOnReadFrameSettings(aFrame);
}

void TkezHTTP2_Frame::HandleHeaderBlock() {
  const TkezHTTP2FrameInfo& block = FReader.BlockFrame();
  const uint32_t id = block.FStreamIdentifier;
  const bool drop = FDropBlockStream != 0 && FDropBlockStream == id;
  if (drop) FDropBlockStream = 0;
  const auto pending = FRequests.find(id);
  // HEADERS on a stream with a pending request are trailers; for a client-side reader a new
  // HEADERS is a response. PUSH_PROMISE keeps h2hbRequest.
  Th2HeaderBlockKind kind = h2hbRequest;
  if (block.FFrameType == h2ftHEADERS) {
    if (pending != FRequests.end()) {
      kind = h2hbTrailers;
    } else if (FFrameRole == h2frClientRead) {
      kind = h2hbResponse;
    }
  }
  // The list of the last request answered, emptied, when there is one: its room is reused.
  TkezHTTP2_HeaderList headers;
  // Swapping takes the spare's emptied list and its capacity, and leaves the spare entry itself
  // for kezHTTP2FindOrReuse.
  if (!FSpareRequest.empty()) headers.swap(FSpareRequest.mapped().FHeaders);
  // Room for a browser's usual request without growing.
  headers.reserve(16);
  TkezHTTP2FrameError error;
  // Decoded even when it is to be dropped: the decoder's table must stay in step.
  if (!kezHTTP2DecodeHeaderBlock(FDecoder, FReader.HeaderBlock(), kind, id, headers, error)) {
    // For a dropped block, stream errors are swallowed because the stream is already refused;
    // connection errors still end the connection.
    if (!drop || error.FErrorResponse == h2errGO_AWAY) HandleError(error);
    return;
  }
  if (drop) return;
  const Th2StreamVerdict verdict = FStreams.ReceiveFrame(block, &headers, FReadOutput, error);
  if (verdict == h2svError) {
    HandleError(error);
    return;
  }
  if (block.FFrameType == h2ftPUSH_PROMISE) return;
  if (pending != FRequests.end()) {
    pending->second.FTrailers = std::move(headers);
  } else {
    // Requests whose stream was reset by a writer are dropped as new ones come.
    std::erase_if(FRequests,
                  [this](const auto& aEntry) { return !FStreams.IsStreamOpen(aEntry.first); });
    // Never lowers the value, so GOAWAY names the highest stream taken.
    FLastStreamProcessed = std::max(FLastStreamProcessed.load(), id);
    TkezHTTP2Request& request = kezHTTP2FindOrReuse(FRequests, FSpareRequest, id)->second;
    request.FStreamIdentifier = id;
    request.FHeaders = std::move(headers);
    // A post stream is asked for only when a body is still to come, and read output goes first so
    // the event may write.
    if (verdict != h2svEndOfStream && FOnReadCreatePostStream &&
        request.Header(":method") == "POST") {
      EmitReadOutput();
      request.FPostStream = FOnReadCreatePostStream(request.FHeaders);
    }
  }
  // END_STREAM on the headers means a request without a body, or trailers after one, so it is
  // complete now.
  if (verdict == h2svEndOfStream) Dispatch(id);
}

void TkezHTTP2_Frame::HandleData(const TkezHTTP2FrameInfo& aFrame) {
  const uint32_t id = aFrame.FStreamIdentifier;
  TkezHTTP2FrameError error;
  // The stream table sees every DATA frame first, even when no request is pending, so flow control
  // and stream state stay right.
  const Th2StreamVerdict verdict = FStreams.ReceiveFrame(aFrame, nullptr, FReadOutput, error);
  if (verdict == h2svError) {
    HandleError(error);
    return;
  }
  const auto pending = FRequests.find(id);
  if (verdict == h2svIgnored || pending == FRequests.end()) return;
  // RefuseBody erases the request, so later DATA on that stream stops at the lookup above.
  if (verdict == h2svBodyTooLarge) {
    RefuseBody(id);
    return;
  }
  TkezHTTP2Request& request = pending->second;
  if (!aFrame.FPayload.empty()) {
    if (request.FPostStream != nullptr) {
      try {
        request.FPostStream->WriteBuffer(aFrame.FPayload.data(),
                                         static_cast<int64_t>(aFrame.FPayload.size()));
      } catch (const std::exception& e) {
        // A failing post stream resets only its own stream.
        HandleError({h2erINTERNAL_ERROR, h2errRST_STREAM, id, e.what()});
        return;
      }
    } else if (FFragmentedData != h2fdOnlyFragmented) {
      request.FBody.insert(request.FBody.end(), aFrame.FPayload.begin(), aFrame.FPayload.end());
    }
    if (FFragmentedData != h2fdOnlyBuffer && FOnReadStreamResponseFragment) {
      EmitReadOutput();
      FOnReadStreamResponseFragment(id, aFrame.FPayload);
    }
  }
  if (verdict == h2svEndOfStream) Dispatch(id);
}

void TkezHTTP2_Frame::Dispatch(uint32_t aStreamIdentifier) {
  // Extracted before the events so that nothing those events do can reach this request through
  // FRequests.
  auto node = FRequests.extract(aStreamIdentifier);
  if (node.empty()) return;
  TkezHTTP2Request& request = node.mapped();
  EmitReadOutput();
  if (request.FPostStream != nullptr && FOnReadDonePostStream) {
    FOnReadDonePostStream(request.FHeaders, request.FPostStream);
  }
  // Rewound for FOnReadStreamResponse, unless the done event moved the stream out.
  if (request.FPostStream != nullptr) request.FPostStream->SetPosition(0);
  if (FOnReadStreamResponse) FOnReadStreamResponse(request);
  // Kept for the next request, emptied: the entry and the list's room (unless a request with
  // very many fields made it large) are reused.
  constexpr size_t kKeptFields = 64;
  TkezHTTP2_HeaderList fields = std::move(request.FHeaders);
  fields.clear();
  // With kKeptFields at 64, a list that grew to a capacity of 80 is freed, while one of 16 keeps
  // its room.
  if (fields.capacity() > kKeptFields) fields = TkezHTTP2_HeaderList();
  request = TkezHTTP2Request();
  request.FHeaders = std::move(fields);
  // Replaces and frees any earlier spare.
  FSpareRequest = std::move(node);
}

void TkezHTTP2_Frame::RefuseBody(uint32_t aStreamIdentifier) {
  FRequests.erase(aStreamIdentifier);
  // Read output leaves first, so acknowledgements precede the 413.
  EmitReadOutput();
  // The answer, then a reset that asks the peer to stop sending without calling it an error.
  WriteResponse(aStreamIdentifier, {{":status", "413"}}, nullptr);
  WriteResetStream(aStreamIdentifier, h2erNO_ERROR);
}

void TkezHTTP2_Frame::DropRefusedBlock(uint32_t aStreamIdentifier) {
  // If the block is already complete it is decoded and dropped now; if it is still open, the flag
  // makes its completion drop it.
  if (FReader.HeaderBlockDone() && FReader.BlockFrame().FStreamIdentifier == aStreamIdentifier) {
    FDropBlockStream = aStreamIdentifier;
    HandleHeaderBlock();
  } else if (FReader.HeaderBlockOpen() &&
             FReader.BlockFrame().FStreamIdentifier == aStreamIdentifier) {
    FDropBlockStream = aStreamIdentifier;
  }
}

void TkezHTTP2_Frame::HandleError(const TkezHTTP2FrameError& aError) {
  // Stream 0 or a GOAWAY response means a connection error. Anything else resets only that stream
  // and forgets its request.
  if (aError.FErrorResponse == h2errGO_AWAY || aError.FStreamIdentifier == 0) {
    kezHTTP2WriteGoAway(FReadOutput, FLastStreamProcessed, aError.FErrorCode, aError.FMessage);
    FEnded = true;
  } else {
    FStreams.ResetStream(aError.FStreamIdentifier, aError.FErrorCode, FReadOutput);
    FRequests.erase(aError.FStreamIdentifier);
  }
  EmitReadOutput();
  // The event runs after the error frame has been handed to the output.
  if (FOnError) FOnError(aError);
}

void TkezHTTP2_Frame::EmitReadOutput() {
  if (FReadOutput.empty()) return;
  const std::lock_guard lock(FWriteLock);
  // Appended after anything writers have already queued, keeping the output in the order it was
  // produced.
  FWriteOutput.insert(FWriteOutput.end(), FReadOutput.begin(), FReadOutput.end());
  FReadOutput.clear();
  EmitLocked();
}

// --- Writing ---

void TkezHTTP2_Frame::EmitLocked() {
  if (FWriteOutput.empty()) return;
  // The reading thread's output waits for the end of its pass (one write for many answers);
  // other threads' goes at once, taking what waits with it.
  if (FCorked && FCorkOwner == std::this_thread::get_id() &&
      FWriteOutput.size() < kezH2FlushPiece) {
    return;
  }
  // With no FOnWriteBytes set, the output is discarded.
  if (FOnWriteBytes) FOnWriteBytes(FWriteOutput);
  FWriteOutput.clear();
}

size_t TkezHTTP2_Frame::FlushLocked() {
  // In pieces: what the windows allow may be far more than is worth holding at once.
  size_t sent = 0;
  // A full piece suggests more is ready, so it is emitted and another is pulled; a short piece
  // ends the loop. With 600 KiB ready this gives 256 + 256 + 88 KiB. A refusal from FOnWriteRoom
  // leaves the bodies queued in their streams.
  while (!FOnWriteRoom || FOnWriteRoom()) {
    const size_t piece = FStreams.Flush(FWriteOutput, kezH2FlushPiece);
    sent += piece;
    if (piece < kezH2FlushPiece) break;
    EmitLocked();
  }
  EmitLocked();
  return sent;
}

bool TkezHTTP2_Frame::WriteResponse(uint32_t aStreamIdentifier,
                                    const TkezHTTP2_HeaderList& aHeaders,
                                    std::unique_ptr<TkezHTTP2_DataSource> aBody) {
  const std::lock_guard lock(FWriteLock);
  TkezHTTP2_HeaderList prepared;
  std::span<const TkezHTTP2_TableEntry> fields;
  // Bad fields reset the stream with INTERNAL_ERROR, and nothing is encoded.
  if (!PrepareFields(aHeaders, prepared, fields)) {
    FStreams.ResetStream(aStreamIdentifier, h2erINTERNAL_ERROR, FWriteOutput);
    EmitLocked();
    return false;
  }
  const bool endStream = aBody == nullptr;
  // A stream that can no longer take headers gets nothing written, and the body is discarded.
  if (!FStreams.SendHeaders(aStreamIdentifier, endStream)) return false;
  FHeaderBlock.clear();
  // Encoding happens under the lock, so the encoder's table changes in the same order the peer
  // decodes the blocks.
  FEncoder.ApplyTableSizePolicy();
  FEncoder.Encode(fields, FHeaderBlock);
  kezHTTP2WriteHeaders(FWriteOutput, aStreamIdentifier, FHeaderBlock, endStream, FPeerMaxFrameSize);
  // The body is only queued here; FlushLocked sends what the windows allow now.
  if (!endStream) FStreams.QueueData(aStreamIdentifier, std::move(aBody), true);
  FlushLocked();
  return true;
}

uint32_t TkezHTTP2_Frame::WritePushPromise(uint32_t aAssociatedStream,
                                           const TkezHTTP2_HeaderList& aRequest) {
  const std::lock_guard lock(FWriteLock);
  TkezHTTP2_HeaderList prepared;
  std::span<const TkezHTTP2_TableEntry> fields;
  // Fields are checked before reserving, so a rejected list reserves no stream.
  if (!PrepareFields(aRequest, prepared, fields)) return 0;
  const uint32_t promised = FStreams.ReservePush(aAssociatedStream);
  if (promised == 0) return 0;
  FHeaderBlock.clear();
  FEncoder.ApplyTableSizePolicy();
  FEncoder.Encode(fields, FHeaderBlock);
  kezHTTP2WritePushPromise(FWriteOutput, aAssociatedStream, promised, FHeaderBlock,
                           FPeerMaxFrameSize);
  EmitLocked();
  return promised;
}

void TkezHTTP2_Frame::WriteResetStream(uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode) {
  const std::lock_guard lock(FWriteLock);
  FStreams.ResetStream(aStreamIdentifier, aErrorCode, FWriteOutput);
  EmitLocked();
}

void TkezHTTP2_Frame::WritePing(std::span<const uint8_t, 8> aPayload) {
  const std::lock_guard lock(FWriteLock);
  // The false flag marks this as our own ping, not an acknowledgement.
  kezHTTP2WritePing(FWriteOutput, aPayload, false);
  EmitLocked();
}

void TkezHTTP2_Frame::WriteGoAway(Th2ErrorCodes aErrorCode, std::string_view aDebugData) {
  const std::lock_guard lock(FWriteLock);
  // Uses the highest stream taken so far, which the reading thread may still be raising.
  kezHTTP2WriteGoAway(FWriteOutput, FLastStreamProcessed, aErrorCode, aDebugData);
  EmitLocked();
}

size_t TkezHTTP2_Frame::Flush() {
  const std::lock_guard lock(FWriteLock);
  // Takes the lock for FlushLocked, which expects it held.
  return FlushLocked();
}
