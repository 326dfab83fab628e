// The IO handler: buffered reading and writing over a transport, and the seams through which
// servers and clients obtain their transports (plain sockets, or TLS over them).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "Classes.h"
#include "IdIntercept.h"
#include "IdSendQueue.h"
#include "IdSocket.h"
#include "IdTransport.h"
#include "IdWakeSignal.h"
#include "Objects.h"

KEZ_DECLARE_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException);

// The bytes received and not yet read.
//
// One thread fills the buffer (the IO handler's reading thread); any thread may ask its size,
// copy it, extract from it or clear it. Only the filling thread moves or frees the storage, so
// Bytes() stays valid on that thread until it next fills or extracts.
class TIdBuffer {
 public:
  TIdBuffer() = default;
  TIdBuffer(const TIdBuffer&) = delete;
  TIdBuffer& operator=(const TIdBuffer&) = delete;

  size_t Size() const;
  bool IsEmpty() const { return Size() == 0; }
  // Drops what is buffered now; bytes arriving later are kept.
  void Clear();

  // Moves up to count bytes (below 0: all) to dest, after its contents when append is set.
  void ExtractToBytes(TBytes& dest, ssize_t count = -1, bool append = true);
  std::string ExtractToString(ssize_t count = -1);
  // Drops up to count bytes from the front.
  void Remove(size_t count);
  // A copy of the buffered bytes as text; they stay buffered.
  std::string AsString() const;
  // The buffered bytes without copying them (see the class comment for how long they stay).
  std::string_view Bytes() const;
  // Position of needle at or after start, or -1.
  ssize_t IndexOf(std::string_view needle, size_t start = 0) const;

 private:
  friend class TIdIOHandler;

  // Filling-thread side: room for at least size more bytes after the buffered ones (compacting
  // or growing), then the bytes written there become part of the buffer.
  uint8_t* Reserve(size_t size);
  void Commit(size_t size);
  // Filling-thread side: gives the storage back when nothing is buffered.
  void ReleaseIfEmpty();

  void ExtractTo(uint8_t* dest, size_t count);
  size_t TakeCount(ssize_t count) const;
  // Under FLock, after every change of the size.
  void PublishSize();

  mutable std::mutex FLock;
  // FEnd - FBegin, read without the lock: the size is asked far more often than it changes.
  std::atomic<size_t> FSize{0};
  std::unique_ptr<uint8_t[]> FData;
  size_t FCapacity = 0;
  size_t FBegin = 0;  // first unread byte
  size_t FEnd = 0;    // one past the last buffered byte
};

class TIdTCPConnection;

// Reads and writes a connection's bytes through its transport.
//
// Threads: one thread reads (fills the input buffer); any thread may write, and writes are
// serialised so that each Send carries one writer's bytes whole. Close may come from any thread:
// it wakes the reader, which then sees the connection closed. Writers that use the write buffer
// from several threads hold a lock of their own from WriteBufferOpen to WriteBufferClose.
//
// Memory: the input buffer grows by at most RecvBufferSize bytes per read from the transport, and
// only as far as the caller asked (a count, a line, one chunk for CheckForDataOnSource).
class TIdIOHandler : public TObject {
 public:
  static constexpr size_t DefaultRecvBufferSize = 64 * 1024;
  static constexpr int DefaultMaxLineLength = 16 * 1024;

  TIdIOHandler();
  ~TIdIOHandler() override;

  // Takes the transport of a new connection and fills the binding from its socket; the previous
  // transport, if any, is released (no other thread may still use it). The handler is not open
  // yet.
  void SetTransport(TIdTransportPtr transport);
  // The same with the socket's addresses already known (an accepted socket).
  void SetTransport(TIdTransportPtr transport, const TIdSocketHandle& binding);
  TIdTransport* Transport() const noexcept { return FTransport.get(); }
  // Runs the transport's Open (the TLS handshake) and opens the handler. Raises on failure.
  void Open();
  // One step of Open that never waits (see TIdTransport::TryOpen); Done once the handler is open.
  TIdOpenProgress TryOpen();
  bool Opened() const noexcept { return FState.load(std::memory_order_acquire) == TState::Open; }
  // Open, and not closed by the peer unless bytes are still buffered.
  bool Connected() const;
  // The peer ended the stream.
  bool ClosedGracefully() const noexcept { return FClosedGracefully.load(); }
  // Closes the transport; safe from any thread, once effective. On the connection's own pass
  // of the readiness engine (SetEngineYarn) output still queued is sent first: the handler is
  // closed for everyone at once, and the transport closes once SendLingering is done.
  void Close(bool notifyPeer = true);
  // The yarn whose passes run this connection on the readiness engine (compared, never used).
  void SetEngineYarn(const void* yarn) noexcept {
    FEngineYarn.store(yarn, std::memory_order_release);
  }
  // Closed with output still to send (see Close).
  bool Lingering() const noexcept { return FLingering.load(std::memory_order_acquire); }
  // On the connection's pass: sends what the socket takes of the output left by Close. True
  // once it is over (all sent, the peer stalled for the stall time-out, a failure) and the
  // transport closed; otherwise waitMs is how long the next pass may wait for room to send.
  bool SendLingering(int& waitMs);

  // Addresses of the connected socket; they stay readable after it closed.
  TIdSocketHandle& Binding() noexcept { return FBinding; }
  const TIdSocketHandle& Binding() const noexcept { return FBinding; }

  TIdBuffer& InputBuffer() noexcept { return FInputBuffer; }
  const TIdBuffer& InputBuffer() const noexcept { return FInputBuffer; }
  bool InputBufferIsEmpty() const { return FInputBuffer.IsEmpty(); }

  // Milliseconds each read waits for more bytes; IdTimeoutDefault, IdTimeoutInfinite and 0 wait
  // without limit.
  int ReadTimeout() const noexcept { return FReadTimeout.load(std::memory_order_relaxed); }
  void SetReadTimeout(int value) noexcept { FReadTimeout.store(value); }
  // Largest chunk read from the transport at once (at least 1).
  size_t RecvBufferSize() const noexcept { return FRecvBufferSize.load(); }
  void SetRecvBufferSize(size_t value) noexcept { FRecvBufferSize.store(value ? value : 1); }
  // Longest line ReadLn accepts (0 or less: no limit).
  int MaxLineLength() const noexcept { return FMaxLineLength.load(); }
  void SetMaxLineLength(int value) noexcept { FMaxLineLength.store(value); }

  // Waits up to timeoutMs (below 0: without limit) for bytes and reads one chunk of what has
  // arrived into the input buffer. True when bytes came; false on time-out and when the
  // connection is closed (by either side). Raises EIdSocketError on a socket failure.
  bool CheckForDataOnSource(int timeoutMs = 0);
  // The same, and returning false as soon as wake is signalled (without reading then), so that a
  // connection's thread can block until its socket or anything else needs it.
  bool CheckForDataOnSource(int timeoutMs, TIdWakeSignal& wake);
  // Raises EIdConnClosedGracefully or EIdClosedSocket when the connection is closed and nothing
  // is buffered (ignoreBuffer: whatever is buffered).
  void CheckForDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false);

  // Waits until count bytes are buffered and moves them to dest (count below 0: waits for any
  // and moves all). Raises EIdReadTimeout after ReadTimeout without new bytes ("Read timed
  // out."), EIdConnClosedGracefully or EIdClosedSocket when the connection ends first (the
  // buffered bytes stay).
  void ReadBytes(TBytes& dest, ssize_t count, bool append = true);
  std::string ReadString(size_t count);
  uint8_t ReadByte();
  // A line ended by terminator (LF by default, a CR before it dropped). On time-out returns ""
  // and sets ReadLnTimedOut. A line longer than maxLineLength (0: MaxLineLength) raises
  // EIdReadLnMaxLineLengthExceeded "Max line length exceeded.".
  std::string ReadLn(std::string_view terminator = "\n", int timeoutMs = IdTimeoutDefault,
                     int maxLineLength = 0);
  bool ReadLnTimedOut() const noexcept { return FReadLnTimedOut; }
  // Lines up to the delimiter line (not added) or a read time-out; with dot transparency a line
  // starting with two dots loses one. Capture(list, "") reads up to the first empty line.
  void Capture(TStringList& dest, std::string_view delimiter = ".",
               bool usesDotTransparency = true);

  void Write(const void* data, size_t size);
  void Write(const TBytes& bytes) { Write(bytes.data(), bytes.size()); }
  void Write(std::string_view text) { Write(text.data(), text.size()); }
  void Write(const char* text) { Write(std::string_view(text)); }
  // size 0: from the stream's position to its end; below 0: the whole stream from its start.
  // writeByteCount sends the count first as 8 bytes in network order.
  void Write(TStream& stream, int64_t size = 0, bool writeByteCount = false);
  // The text and CR LF in one write.
  void WriteLn(std::string_view text = {});

  // While the write buffer is open, writes collect in it; each flush sends them with one Send.
  // threshold (0 or more) flushes whenever the buffer grows past it.
  void WriteBufferOpen(ssize_t threshold = -1);
  void WriteBufferFlush();
  // Flushes and stops buffering.
  void WriteBufferClose();
  // Discards the buffered writes and stops buffering; never waits for a Send in progress.
  void WriteBufferClear();
  bool WriteBufferingActive() const;

  // The send queue (IdSendQueue.h). Once started, every write joins the queue and returns at
  // once, and the thread that waits with a wake signal (CheckForDataOnSource) sends the queue as
  // the socket takes it; when the peer takes nothing for stallTimeoutMs (0: no limit) that
  // thread closes the connection. Start it once, while no other thread writes.
  void StartSendQueue(size_t limit, TIdSendQueuePolicy policy, int stallTimeoutMs);
  bool SendQueueActive() const noexcept { return FSendQueue.load() != nullptr; }
  // Signalled when a write from another thread joins the queue, so that the connection's own
  // thread (or pass) wakes to send it; null: none. Clear it before the signal goes.
  void SetSendWake(TIdWakeSignal* wake) noexcept { FSendWake.store(wake); }
  // One write through the queue, kind telling the policy what it is; without a queue, a Write.
  TIdSendQueuePush WriteQueued(std::span<const uint8_t> bytes, TIdQueuedWrite kind);
  // With a send queue: takes the stream and sends count bytes from its position as the socket
  // takes them, reading the stream then; false without a queue (the stream stays the caller's).
  bool WriteStreamQueued(std::unique_ptr<TStream>& stream, int64_t count);
  // Sends what the socket takes, waiting up to the stall time-out with wait; true when the
  // queue is empty (or there is none). Any thread may call it: while another sends, it waits
  // for that send (never for a peer) and then sends what is left. Without wait it waits for the
  // peer only as a blocking Send would (a transport whose TrySend waits). Socket failures end it
  // quietly. On the connection's own pass of the readiness engine it never waits for the peer
  // (a Close then lingers).
  bool FlushSendQueue(bool wait);
  size_t SendQueueBytes() const;
  // The reading thread closed the connection because the peer stopped taking bytes.
  bool SendQueueStalled() const noexcept { return FSendQueueStalled.load(); }

  // The intercept that sees all traffic, not owned; set it while no other thread reads or writes.
  TIdConnectionIntercept* Intercept() const noexcept { return FIntercept.load(); }
  void SetIntercept(TIdConnectionIntercept* value) noexcept { FIntercept.store(value); }

  // The connection this handler belongs to, passed to the intercept's Connect.
  void SetConnection(TIdTCPConnection* value) noexcept { FConnection = value; }

 private:
  enum class TState { Unopened, Open, Closed };

  // Reads one chunk of at most RecvBufferSize bytes when the transport becomes readable within
  // timeoutMs: the count, 0 on time-out, -1 once the connection is closed.
  // With a wake signal, on the readiness engine: never waits (see IdEventEngine.h).
  ssize_t ReadFromSource(int timeoutMs, TIdWakeSignal* wake = nullptr);
  // One chunk from a readable transport, as above; without mayWait, WouldBlock when no byte is
  // there yet.
  static constexpr ssize_t WouldBlock = -2;
  ssize_t ReceiveIntoBuffer(bool mayWait = true);
  [[noreturn]] void RaiseClosed() const;
  void SendBytes(const uint8_t* data, size_t size);
  // On the connection's own pass, with FSendLock held: sends what the socket takes now when
  // nothing is queued; data and size are left with what it did not take.
  void SendWhileQueueEmpty(TIdSendQueue& queue, const uint8_t*& data, size_t& size);
  void CheckWritable() const;
  int EffectiveTimeout(int timeoutMs) const;
  // mayLinger false: a failure or a stalled peer; queued output is dropped.
  void Close(bool notifyPeer, bool mayLinger);
  // On this connection's own pass of the readiness engine.
  bool OnOwnPass() const noexcept;
  // Under FTransportLock: closes the transport for good.
  void CloseTransport(bool notifyPeer) noexcept;

  // Guards swapping the transport against a Close from another thread.
  std::mutex FTransportLock;
  TIdTransportPtr FTransport;
  TIdSocketHandle FBinding;
  TIdBuffer FInputBuffer;
  std::atomic<TState> FState{TState::Unopened};
  std::atomic<bool> FClosedGracefully{false};
  std::atomic<int> FReadTimeout{IdTimeoutDefault};
  std::atomic<size_t> FRecvBufferSize{DefaultRecvBufferSize};
  std::atomic<int> FMaxLineLength{DefaultMaxLineLength};
  bool FReadLnTimedOut = false;  // reading thread only
  std::mutex FReadLock;          // one reader of the transport at a time
  // Under FReadLock: the room the next read asks for, up to RecvBufferSize. Reads start small
  // and grow while they fill it, so a connection that trades small messages never touches the
  // pages of a large buffer.
  size_t FNextReadSize = FirstReadSize;
  // Under FReadLock: the span of passes on the readiness engine (TIdYarn::Span) whose last read
  // got less than it asked for; 0: none, or cleared when a pass yields.
  uint64_t FReadShortSpan = 0;
  static constexpr size_t FirstReadSize = 4096;

  mutable std::mutex FWriteBufferLock;
  TBytes FWriteBuffer;
  bool FWriteBuffering = false;
  ssize_t FWriteBufferThreshold = -1;
  std::mutex FSendLock;  // one Send at a time

  // The reading thread's part of the send queue: sends what the socket takes now; false when
  // bytes are left. The caller holds FDrainLock.
  bool DrainSendQueue(TIdSendQueue& queue);
  // Milliseconds left before the stall time-out while bytes wait (-1: no limit).
  int StallLeftMs() const;

  std::unique_ptr<TIdSendQueue> FOwnedSendQueue;
  std::atomic<TIdSendQueue*> FSendQueue{nullptr};
  int FStallTimeoutMs = 0;                    // set with the queue
  std::mutex FDrainLock;                      // one thread sends the queue at a time
  std::atomic<int64_t> FLastSendProgress{0};  // steady milliseconds
  std::atomic<bool> FSendQueueStalled{false};
  std::atomic<TIdWakeSignal*> FSendWake{nullptr};
  std::atomic<const void*> FEngineYarn{nullptr};  // set by the first pass
  std::atomic<bool> FLingering{false};            // closed, transport open until the queue is sent
  bool FLingerNotifyPeer = false;                 // under FTransportLock

  std::atomic<TIdConnectionIntercept*> FIntercept{nullptr};
  TIdTCPConnection* FConnection = nullptr;
};

// Makes the transports of a server's accepted sockets. The default one makes plain socket
// transports; a TLS server IO handler makes TLS transports that run in pass-through (plain) mode
// when asked.
class TIdServerIOHandler : public TObject {
 public:
  // On activation of the server, before any listener opens; raises to refuse the activation
  // (unreadable certificates, for instance).
  virtual void Init() {}
  // After the server has closed its listeners and ended its connections.
  virtual void Shutdown() {}
  // True for a TLS handler: the server then asks its OnQuerySSLPort for every accepted socket.
  virtual bool SupportsTLS() const { return false; }
  // The transport of an accepted socket, made on that connection's own thread. binding holds
  // its local and peer addresses; passThrough asks for the bytes in the clear (the server's
  // OnQuerySSLPort said the port is not a TLS port). The handshake, if any, happens in the
  // transport's Open.
  virtual TIdTransportPtr MakeTransport(TIdSocketFd socket, const TIdSocketHandle& binding,
                                        bool passThrough) = 0;
};

class TIdServerIOHandlerSocket : public TIdServerIOHandler {
 public:
  TIdTransportPtr MakeTransport(TIdSocketFd socket, const TIdSocketHandle& binding,
                                bool passThrough) override;
};

// Makes the transport of a client's connected socket (after any proxy handshake): a TLS client
// transport whose Open does the handshake with host as the server name.
class TIdClientIOHandler : public TObject {
 public:
  virtual TIdTransportPtr MakeTransport(TIdSocketFd socket, const std::string& host) = 0;
};
