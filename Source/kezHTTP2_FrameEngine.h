// The HTTP/2 engine of one server connection, without sockets: the peer's bytes go in through
// ReadBytes, complete requests come out through events, and every byte to send leaves through
// one event, FOnWriteBytes, under the engine's write lock. It joins the frame reader, the two
// HPACK contexts, the stream table and the settings of both sides, and answers every protocol
// error itself: RST_STREAM for a stream error, GOAWAY for a connection error.
//
// Threads: one thread feeds ReadBytes and receives the read events; responses, pushes, pings and
// GOAWAY may be written from any thread. Header blocks are encoded under the write lock, so the
// encoder's table follows the order the peer reads them in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Classes.h"
#include "kezHTTP2_Classes.h"
#include "kezHTTP2_Frame.h"
#include "kezHTTP2_HPACK.h"

// A request, as the engine hands it on once the peer has ended its side of the stream.
struct TkezHTTP2Request {
  uint32_t FStreamIdentifier = 0;
  TkezHTTP2_HeaderList FHeaders;
  TkezHTTP2_HeaderList FTrailers;
  // The body, when it is buffered and no post stream took it.
  TBytes FBody;
  // The application's stream that took the body (FOnReadCreatePostStream).
  std::unique_ptr<TStream> FPostStream;

  // The first value of a field, or empty.
  std::string_view Header(std::string_view aName) const noexcept;
};

// Frames a peer may send at a sustained rate, with a burst on top: a bucket of aBurst tokens
// refilled at aPerSecond. Floods of cheap frames (CVE-2019-9512, -9515, -9518, CVE-2023-44487)
// spend it.
// Output is written in pieces of about this many bytes at most.
inline constexpr size_t kezH2FlushPiece = 256 * 1024;

class TkezHTTP2_FloodBudget {
 public:
  TkezHTTP2_FloodBudget(uint32_t aBurst, uint32_t aPerSecond) noexcept
      : FBurst(aBurst), FPerSecond(aPerSecond), FTokens(aBurst) {}
  // Takes one token; false when none is left.
  bool Spend(uint64_t aNowMs) noexcept;

 private:
  uint32_t FBurst;
  uint32_t FPerSecond;
  double FTokens;
  uint64_t FLastMs = 0;
};

class TkezHTTP2_Frame {
 public:
  explicit TkezHTTP2_Frame(Th2FrameRole aRole = h2frServerRead);
  TkezHTTP2_Frame(const TkezHTTP2_Frame&) = delete;
  TkezHTTP2_Frame& operator=(const TkezHTTP2_Frame&) = delete;

  // --- Before Start ---

  // What we announce. The values that bind the peer take effect once it acknowledges them.
  TkezHTTP2Settings& LocalSettings() noexcept { return FLocalSettings; }
  void SetFragmentedData(Th2FragmentedData aValue) noexcept { FFragmentedData = aValue; }
  // Largest request body; 0 = none. Beyond it the request is answered 413.
  void SetMaxRequestBodySize(uint64_t aValue);
  // The connection's receive window, announced at Start (65535 unless set).
  void SetConnectionReceiveWindow(int64_t aValue) noexcept { FConnectionReceiveWindow = aValue; }

  // Writes our SETTINGS: the first frame of a server after the client's preface.
  void Start();

  // --- Reading (one thread) ---

  // Takes the peer's bytes (the preface already removed). False once the connection is over: a
  // GOAWAY has been sent for a connection error; later bytes are ignored.
  bool ReadBytes(std::span<const uint8_t> aBytes);
  bool Ended() const noexcept { return FEnded; }
  // The highest stream the peer opened that we took: the last stream of our GOAWAY.
  uint32_t LastStreamProcessed() const noexcept { return FLastStreamProcessed; }
  bool GoAwayReceived() const noexcept { return FGoAwayReceived; }
  // Every SETTINGS we sent has been acknowledged; for the reading thread.
  bool LocalSettingsAcknowledged() const noexcept { return FUnacknowledgedSettings.empty(); }
  // The peer's settings as received so far; for the reading thread.
  const TkezHTTP2Settings& PeerSettings() const noexcept { return FReader.PeerSettings(); }

  // --- Writing (any thread) ---

  // The response on a stream: its header fields (names are lower-cased, connection-specific
  // fields left out) and a body pulled as the windows allow, or none. False when the stream can
  // no longer take it, or a field holds CR, LF or NUL (the stream is then reset).
  bool WriteResponse(uint32_t aStreamIdentifier, const TkezHTTP2_HeaderList& aHeaders,
                     std::unique_ptr<TkezHTTP2_DataSource> aBody);
  // Promises a push on a request's stream; the promised stream's response follows with
  // WriteResponse. 0 when the peer takes no push now.
  uint32_t WritePushPromise(uint32_t aAssociatedStream, const TkezHTTP2_HeaderList& aRequest);
  void WriteResetStream(uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode);
  void WritePing(std::span<const uint8_t, 8> aPayload);
  // GOAWAY naming the last stream processed.
  void WriteGoAway(Th2ErrorCodes aErrorCode, std::string_view aDebugData = {});
  // Sends what bodies can send now (a source that had nothing may have more, or the output has
  // room again); the body bytes it sent.
  size_t Flush();

  TkezHTTP2_StreamResponses& Streams() noexcept { return FStreams; }

  // --- Events ---

  // Bytes to send, in order; raised under the write lock.
  std::function<void(std::span<const uint8_t>)> FOnWriteBytes;
  // Whether the output takes more DATA now (unset: always); asked under the write lock. Bodies
  // it refuses wait in their streams, not in the output, until the next Flush.
  std::function<bool()> FOnWriteRoom;
  std::function<void(TkezHTTP2Request&)> FOnReadStreamResponse;
  std::function<void(uint32_t, std::span<const uint8_t>)> FOnReadStreamResponseFragment;
  // A POST's headers have arrived without the body: a stream returned here takes the body. It
  // is destroyed with the request unless the done event takes it.
  std::function<std::unique_ptr<TStream>(const TkezHTTP2_HeaderList&)> FOnReadCreatePostStream;
  std::function<void(const TkezHTTP2_HeaderList&, std::unique_ptr<TStream>&)> FOnReadDonePostStream;
  std::function<void(const TkezHTTP2FrameInfo&)> FOnReadFrameSettings;
  std::function<void(const TkezHTTP2FrameInfo&)> FOnReadFramePing;
  std::function<void(const TkezHTTP2FrameInfo&)> FOnReadFrameGoAway;
  std::function<void(const TkezHTTP2FrameInfo&)> FOnReadFrameRSTStream;
  // Every error the engine answered, stream or connection.
  std::function<void(const TkezHTTP2FrameError&)> FOnError;

 private:
  void HandleFrame(const TkezHTTP2FrameInfo& aFrame);
  // The peer's frames that cost us work without giving any: false once a budget is spent, after
  // the GOAWAY (ENHANCE_YOUR_CALM).
  bool WithinBudgets(const TkezHTTP2FrameInfo& aFrame);
  void HandleSettings(const TkezHTTP2FrameInfo& aFrame);
  void HandleHeaderBlock();
  void HandleData(const TkezHTTP2FrameInfo& aFrame);
  void HandleError(const TkezHTTP2FrameError& aError);
  // A reader's stream error may leave a header block to decode and drop.
  void DropRefusedBlock(uint32_t aStreamIdentifier);
  void Dispatch(uint32_t aStreamIdentifier);
  void RefuseBody(uint32_t aStreamIdentifier);
  // The read side's own frames (acknowledgements, WINDOW_UPDATE, RST_STREAM, GOAWAY) leave
  // before any event that could write.
  void EmitReadOutput();
  // Under FWriteLock: sends FWriteOutput.
  void EmitLocked();
  size_t FlushLocked();

  Th2FrameRole FFrameRole;
  TkezHTTP2FrameReader FReader;
  TkezHTTP2_HPACK FDecoder;
  TkezHTTP2_StreamResponses FStreams;
  TkezHTTP2Settings FLocalSettings;
  Th2FragmentedData FFragmentedData = h2fdOnlyBuffer;
  int64_t FConnectionReceiveWindow = 65535;
  // Settings sent and not yet acknowledged, oldest first.
  std::vector<TkezHTTP2Settings> FUnacknowledgedSettings;
  // Requests whose peer side is still open, by stream.
  std::unordered_map<uint32_t, TkezHTTP2Request> FRequests;
  // The entry of the last request answered, emptied (its header list keeps its room).
  std::unordered_map<uint32_t, TkezHTTP2Request>::node_type FSpareRequest;
  // A refused HEADERS whose block is still coming: decoded and dropped when it completes.
  uint32_t FDropBlockStream = 0;
  TBytes FReadOutput;
  bool FSettingsReceived = false;
  TkezHTTP2_FloodBudget FControlBudget{1000, 100};
  TkezHTTP2_FloodBudget FEmptyFrameBudget{100, 10};
  TkezHTTP2_FloodBudget FResetBudget{1000, 33};
  // Read by writers on other threads.
  std::atomic<bool> FEnded = false;
  std::atomic<bool> FGoAwayReceived = false;
  std::atomic<uint32_t> FLastStreamProcessed = 0;

  // The write side: everything below is guarded by FWriteLock.
  std::mutex FWriteLock;
  TkezHTTP2_HPACK FEncoder;
  uint32_t FPeerMaxFrameSize = kezH2DefaultMaxFrameSize;
  TBytes FWriteOutput;
  // While the reading thread takes a pass, its output is gathered (up to a piece) and written
  // once at the end.
  bool FCorked = false;
  std::thread::id FCorkOwner;
  TBytes FHeaderBlock;
};
