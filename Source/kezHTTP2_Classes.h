// HTTP/2 streams and flow control (RFC 9113 sections 5.1, 5.1.2 and 6.9) without sockets: the
// table of a connection's streams with their states, the send and receive windows at stream and
// connection level, the DATA scheduler that sends bodies as the windows allow, and the counter
// that hands out stream identifiers. The connection feeds it the frames its reader returns and
// sends the bytes it appends; tests and fuzzers drive it with plain frames.
//
// Only streams that can still carry frames are kept: a stream is freed the moment it closes, so
// memory follows the number of open streams, not the number of requests. A frame for a freed
// stream is told from one for a stream not yet opened by the highest identifier seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "Classes.h"
#include "kezHTTP2_Frame.h"
#include "kezHTTP2_HPACK.h"

// The entry of aKey in aMap; a new one is made from aSpare (an emptied entry extracted earlier)
// when there is one, so that its allocation is reused.
template <typename TMap>
typename TMap::iterator kezHTTP2FindOrReuse(TMap& aMap, typename TMap::node_type& aSpare,
                                            const typename TMap::key_type& aKey) {
  auto found = aMap.find(aKey);
  if (found != aMap.end()) return found;
  if (aSpare.empty()) return aMap.try_emplace(aKey).first;
  aSpare.key() = aKey;
  return aMap.insert(std::move(aSpare)).position;
}

// RFC 9113 section 5.1.
enum Th2StreamState {
  h2ssIdle,
  h2ssReservedLocal,
  h2ssReservedRemote,
  h2ssOpen,
  h2ssHalfClosedLocal,
  h2ssHalfClosedRemote,
  h2ssClosed
};

// New stream identifiers for one side: a client's streams are odd, a server's (pushes) even. The
// roles that read take the other side's parity: a server pushes with its read engine's counter.
class TkezHTTP2_StreamIdentifierCounter {
 public:
  explicit TkezHTTP2_StreamIdentifierCounter(Th2FrameRole aRole) noexcept : FFrameRole(aRole) {}
  // 0 once the 31-bit identifiers are used up: the connection must then open a new one.
  uint32_t GetNewIdentifier() noexcept;

 private:
  uint32_t FNewStreamIdentifier = 0;
  Th2FrameRole FFrameRole;
};

// A response body, pulled as the windows allow so that it never has to sit whole in memory.
class TkezHTTP2_DataSource {
 public:
  virtual ~TkezHTTP2_DataSource() = default;
  // Copies up to aInto.size() bytes and says how many; 0 with !AtEnd() means "nothing yet": the
  // stream waits until the connection flushes again.
  virtual size_t Read(std::span<uint8_t> aInto) = 0;
  virtual bool AtEnd() const = 0;
  // A source that can no longer deliver (a file read failed): its stream is reset.
  virtual bool Failed() const { return false; }
  // At most how many bytes are still to come, where the source knows: a frame's room is sized
  // to it rather than to the whole window.
  virtual uint64_t RemainingHint() const { return UINT64_MAX; }
  // Read, appending to aOut up to aMax bytes. A source that holds its bytes appends them
  // without making zeroed room for them first.
  virtual size_t AppendTo(TBytes& aOut, size_t aMax);
};

// A body already in memory.
class TkezHTTP2_BytesSource final : public TkezHTTP2_DataSource {
 public:
  explicit TkezHTTP2_BytesSource(TBytes aBytes) noexcept : FBytes(std::move(aBytes)) {}
  size_t Read(std::span<uint8_t> aInto) override;
  bool AtEnd() const override { return FOffset == FBytes.size(); }
  uint64_t RemainingHint() const override { return FBytes.size() - FOffset; }
  size_t AppendTo(TBytes& aOut, size_t aMax) override;

 private:
  TBytes FBytes;
  size_t FOffset = 0;
};

// A body shared with others, such as a kept file's content: sent without a copy of its own.
class TkezHTTP2_SharedBytesSource final : public TkezHTTP2_DataSource {
 public:
  explicit TkezHTTP2_SharedBytesSource(std::shared_ptr<const TBytes> aBytes) noexcept
      : FBytes(std::move(aBytes)) {}
  size_t Read(std::span<uint8_t> aInto) override;
  bool AtEnd() const override { return !FBytes || FOffset == FBytes->size(); }
  uint64_t RemainingHint() const override { return FBytes ? FBytes->size() - FOffset : 0; }
  size_t AppendTo(TBytes& aOut, size_t aMax) override;

 private:
  std::shared_ptr<const TBytes> FBytes;
  size_t FOffset = 0;
};

// One stream as the table keeps it.
struct TkezHTTP2_StreamResponse {
  uint32_t FStreamIdentifier = 0;
  Th2StreamState FStreamState = h2ssIdle;
  // What we may still send, and what the peer may still send. A send window can go below 0 when
  // the peer lowers SETTINGS_INITIAL_WINDOW_SIZE.
  int64_t FSendWindow = 0;
  int64_t FReceiveWindow = 0;
  // Bytes received and not yet given back by a WINDOW_UPDATE.
  int64_t FReceiveUnacknowledged = 0;
  // A request header block has arrived: a second one can only be trailers.
  bool FHeadersReceived = false;
  uint64_t FBodyReceived = 0;
  // The request's content-length; -1 when it has none.
  int64_t FContentLength = -1;
  bool FBodyTooLarge = false;
  // The body being sent, and whether END_STREAM follows its last byte.
  std::unique_ptr<TkezHTTP2_DataSource> FSource;
  bool FEndStreamAfterSource = false;
  uint64_t FBodySent = 0;
};

// A copy of a stream's state, safe to read without the table's lock.
struct TkezHTTP2_StreamInfo {
  uint32_t FStreamIdentifier = 0;
  Th2StreamState FStreamState = h2ssIdle;
  int64_t FSendWindow = 0;
  int64_t FReceiveWindow = 0;
  uint64_t FBodyReceived = 0;
  uint64_t FBodySent = 0;
  int64_t FContentLength = -1;
  bool FSending = false;
};

// What a received frame did to the streams.
enum Th2StreamVerdict {
  h2svAccepted,      // applied
  h2svIgnored,       // a frame for a stream already closed that the RFC lets through unseen
  h2svEndOfStream,   // the peer ended its side: the request (or response) is complete
  h2svBodyTooLarge,  // the body passed the size limit: answer 413 and reset with NO_ERROR
  h2svError          // aError says which, and whether it is the stream's or the connection's
};

// The streams of one connection. Every operation holds the table's lock for its whole run; the
// bytes it produces (WINDOW_UPDATE, DATA, RST_STREAM) are appended to a buffer that the caller
// sends through the connection's one output path, in the order the calls were made.
class TkezHTTP2_StreamResponses {
 public:
  explicit TkezHTTP2_StreamResponses(Th2FrameRole aRole = h2frServerRead);
  TkezHTTP2_StreamResponses(const TkezHTTP2_StreamResponses&) = delete;
  TkezHTTP2_StreamResponses& operator=(const TkezHTTP2_StreamResponses&) = delete;

  // What we announce: SETTINGS_INITIAL_WINDOW_SIZE sizes each stream's receive window (a change
  // applies the difference to open streams) and SETTINGS_MAX_CONCURRENT_STREAMS limits the streams
  // the peer may have open at once.
  void SetLocalSettings(const TkezHTTP2Settings& aSettings);
  // Largest request body accepted; 0 = none.
  void SetMaxRequestBodySize(uint64_t aValue);
  // Raises the connection's receive window to aWindow (never lowers it), appending the
  // WINDOW_UPDATE that announces it.
  void SetConnectionReceiveWindow(int64_t aWindow, TBytes& aOut);
  // The peer's SETTINGS: a new initial window size moves every stream's send window by the
  // difference; a stream window pushed past 2^31-1 is a FLOW_CONTROL_ERROR of the connection.
  // Its MAX_FRAME_SIZE bounds the DATA frames sent.
  bool ApplyPeerSettings(const TkezHTTP2Settings& aSettings, TkezHTTP2FrameError& aError);

  // A frame the reader returned. For a header block, pass the frame that opened it (the reader's
  // BlockFrame()) once the block is complete, with its decoded fields when it is a request or
  // trailers. WINDOW_UPDATE frames that give back received DATA are appended to aOut. A stream
  // error is answered with ResetStream, a connection error with GOAWAY.
  Th2StreamVerdict ReceiveFrame(const TkezHTTP2FrameInfo& aFrame,
                                const TkezHTTP2_HeaderList* aHeaders, TBytes& aOut,
                                TkezHTTP2FrameError& aError);

  // Sending a HEADERS frame (a response, or the one that starts a pushed stream) moves the state.
  // False, with no state change, when the stream can no longer carry it (reset or closed).
  bool SendHeaders(uint32_t aStreamIdentifier, bool aEndStream);
  // Queues a body for the stream; Flush sends it. False when the stream cannot send.
  bool QueueData(uint32_t aStreamIdentifier, std::unique_ptr<TkezHTTP2_DataSource> aSource,
                 bool aEndStream);
  // Appends DATA frames, taking turns between the streams that have both data and send window,
  // none larger than the stream window, the connection window or the peer's MAX_FRAME_SIZE.
  // Stops once aMaxBytes body bytes are appended, so that a peer's large windows never bring a
  // whole body into memory. Returns the body bytes appended.
  size_t Flush(TBytes& aOut, size_t aMaxBytes = SIZE_MAX);
  bool HasPendingData() const;
  // Reserves a stream for a push promised on aAssociatedStream: a new even identifier in state
  // reserved (local). 0 when the peer refuses pushes, its stream limit is reached, the associated
  // stream is not open from the peer's side, or the identifiers are used up.
  uint32_t ReservePush(uint32_t aAssociatedStream);
  // Resets a stream from our side (or answers a stream error): the stream is freed with its
  // queued data, RST_STREAM is appended to aOut, and DATA still in flight for it is dropped.
  void ResetStream(uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode, TBytes& aOut);

  // Whether a stream is still open for the peer's frames (the frame reader asks it).
  bool IsStreamOpen(uint32_t aStreamIdentifier) const;
  std::optional<TkezHTTP2_StreamInfo> GetStream(uint32_t aStreamIdentifier) const;
  // Streams in state open or half-closed that the peer opened: what its limit counts.
  size_t ConcurrentStreams() const;
  // Streams kept, in any state.
  size_t StreamCount() const;
  int64_t ConnectionSendWindow() const;
  int64_t ConnectionReceiveWindow() const;

 private:
  enum TFrameResult { frProgress, frBlocked, frDone, frFailed };

  TkezHTTP2_StreamResponse* Find(uint32_t aStreamIdentifier);
  const TkezHTTP2_StreamResponse* Find(uint32_t aStreamIdentifier) const;
  bool PeerInitiated(uint32_t aStreamIdentifier) const noexcept;
  // No entry: the stream is closed (and freed) when its identifier was already used.
  bool WasUsed(uint32_t aStreamIdentifier) const noexcept;
  size_t CountActive(bool aPeerInitiated) const;
  TkezHTTP2_StreamResponse& Add(uint32_t aStreamIdentifier, Th2StreamState aState);
  void Free(uint32_t aStreamIdentifier);
  // The stream reached a state; a closed one is freed.
  void MoveTo(TkezHTTP2_StreamResponse& aStream, Th2StreamState aState);

  Th2StreamVerdict ReceiveOnUnknown(const TkezHTTP2FrameInfo& aFrame,
                                    const TkezHTTP2_HeaderList* aHeaders,
                                    TkezHTTP2FrameError& aError);
  Th2StreamVerdict ReceiveHeaders(TkezHTTP2_StreamResponse& aStream,
                                  const TkezHTTP2FrameInfo& aFrame,
                                  const TkezHTTP2_HeaderList* aHeaders,
                                  TkezHTTP2FrameError& aError);
  Th2StreamVerdict ReceiveData(const TkezHTTP2FrameInfo& aFrame, TBytes& aOut,
                               TkezHTTP2FrameError& aError);
  Th2StreamVerdict ReceiveWindowUpdate(const TkezHTTP2FrameInfo& aFrame,
                                       TkezHTTP2FrameError& aError);
  Th2StreamVerdict ReceivePushPromise(const TkezHTTP2FrameInfo& aFrame,
                                      TkezHTTP2FrameError& aError);
  Th2StreamVerdict ReceiveEndStream(TkezHTTP2_StreamResponse& aStream, TkezHTTP2FrameError& aError);
  // Gives back received DATA once half a window is used.
  void Acknowledge(TkezHTTP2_StreamResponse* aStream, int64_t aBytes, TBytes& aOut);
  // One DATA frame of a stream's queued body.
  TFrameResult WriteDataFrame(TkezHTTP2_StreamResponse& aStream, TBytes& aOut, size_t& aWritten);
  void DropSource(TkezHTTP2_StreamResponse& aStream);
  enum TClosedBy : uint8_t { cbUnknown, cbWeReset, cbPeerReset, cbBothEnded };
  void RememberClose(uint32_t aStreamIdentifier, TClosedBy aHow);
  TClosedBy ClosedBy(uint32_t aStreamIdentifier) const;
  // Raises the highest peer stream, noting the identifiers the peer skipped over.
  void NotePeerStream(uint32_t aStreamIdentifier);
  bool Skipped(uint32_t aStreamIdentifier) const;

  mutable std::mutex FLock;
  Th2FrameRole FFrameRole;
  std::unordered_map<uint32_t, TkezHTTP2_StreamResponse> FStreams;
  // The entry of the last stream freed, empty, for the next one.
  std::unordered_map<uint32_t, TkezHTTP2_StreamResponse>::node_type FSpareStream;
  // Streams with a queued body, in turn order.
  std::deque<uint32_t> FSendOrder;
  // The last streams closed, and how: late frames on a stream we reset are dropped, on one the
  // peer reset answered on the stream, and after both ends they end the connection.
  std::deque<std::pair<uint32_t, TClosedBy>> FRecentCloses;
  // Ranges of identifiers the peer skipped when opening streams: those streams were never used.
  std::deque<std::pair<uint32_t, uint32_t>> FSkippedPeerStreams;
  TkezHTTP2_StreamIdentifierCounter FPushIdentifiers;
  uint32_t FHighestPeerStream = 0;
  uint32_t FHighestLocalStream = 0;
  TkezHTTP2Settings FLocalSettings;
  TkezHTTP2Settings FPeerSettings;
  uint64_t FMaxRequestBodySize = uint64_t{64} * 1024 * 1024;
  int64_t FConnectionSendWindow = 65535;
  int64_t FConnectionReceiveWindow = 65535;
  // The window the connection's WINDOW_UPDATEs keep up.
  int64_t FConnectionReceiveTarget = 65535;
  int64_t FConnectionUnacknowledged = 0;
};

// The request's content-length, read whole: digits only, no sign, no overflow. -1 when there is
// none; false for a malformed value or two that differ.
bool kezHTTP2ContentLength(const TkezHTTP2_HeaderList& aHeaders, int64_t& aLength);
