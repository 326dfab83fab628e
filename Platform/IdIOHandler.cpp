#include "IdIOHandler.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "IdEventEngine.h"
#include "IdTCPConnection.h"

// Input buffer

namespace {

// The storage an emptied buffer gave back on this thread, for the next buffer it fills: a
// connection between messages holds none, yet a busy thread reads every message into warm
// memory without a trip through the allocator.
struct TSpareStorage {
  std::unique_ptr<uint8_t[]> Data;
  size_t Capacity = 0;
};
thread_local TSpareStorage tSpareStorage;
constexpr size_t MaxSpareStorage = size_t{64} * 1024;

}  // namespace

size_t TIdBuffer::Size() const {
  return FSize.load(std::memory_order_acquire);
}

void TIdBuffer::PublishSize() {
  FSize.store(FEnd - FBegin, std::memory_order_release);
}

void TIdBuffer::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  FBegin = FEnd;
  PublishSize();
}

size_t TIdBuffer::TakeCount(ssize_t count) const {
  size_t size = FEnd - FBegin;
  return count < 0 ? size : std::min(size, static_cast<size_t>(count));
}

void TIdBuffer::ExtractToBytes(TBytes& dest, ssize_t count, bool append) {
  std::lock_guard<std::mutex> guard(FLock);
  size_t n = TakeCount(count);
  if (!append) dest.clear();
  if (n == 0) return;
  const uint8_t* from = FData.get() + FBegin;
  dest.insert(dest.end(), from, from + n);
  FBegin += n;
  PublishSize();
}

std::string TIdBuffer::ExtractToString(ssize_t count) {
  std::lock_guard<std::mutex> guard(FLock);
  size_t n = TakeCount(count);
  if (n == 0) return {};
  std::string text(reinterpret_cast<const char*>(FData.get() + FBegin), n);
  FBegin += n;
  PublishSize();
  return text;
}

void TIdBuffer::ExtractTo(uint8_t* dest, size_t count) {
  std::lock_guard<std::mutex> guard(FLock);
  size_t n = TakeCount(static_cast<ssize_t>(count));
  if (n == 0) return;
  std::memcpy(dest, FData.get() + FBegin, n);
  FBegin += n;
  PublishSize();
}

void TIdBuffer::Remove(size_t count) {
  std::lock_guard<std::mutex> guard(FLock);
  FBegin += TakeCount(static_cast<ssize_t>(count));
  PublishSize();
}

std::string TIdBuffer::AsString() const {
  std::lock_guard<std::mutex> guard(FLock);
  if (FEnd == FBegin) return {};
  return std::string(reinterpret_cast<const char*>(FData.get() + FBegin), FEnd - FBegin);
}

std::string_view TIdBuffer::Bytes() const {
  std::lock_guard<std::mutex> guard(FLock);
  if (FEnd == FBegin) return {};
  return std::string_view(reinterpret_cast<const char*>(FData.get() + FBegin), FEnd - FBegin);
}

ssize_t TIdBuffer::IndexOf(std::string_view needle, size_t start) const {
  std::lock_guard<std::mutex> guard(FLock);
  std::string_view bytes;
  if (FEnd != FBegin)
    bytes = std::string_view(reinterpret_cast<const char*>(FData.get() + FBegin), FEnd - FBegin);
  size_t at = bytes.find(needle, start);
  return at == std::string_view::npos ? -1 : static_cast<ssize_t>(at);
}

void TIdBuffer::ReleaseIfEmpty() {
  std::lock_guard<std::mutex> guard(FLock);
  if (FEnd != FBegin) return;
  if (FData && FCapacity <= MaxSpareStorage) {
    tSpareStorage.Data = std::move(FData);
    tSpareStorage.Capacity = FCapacity;
  }
  FData.reset();
  FCapacity = FBegin = FEnd = 0;
}

uint8_t* TIdBuffer::Reserve(size_t size) {
  std::lock_guard<std::mutex> guard(FLock);
  size_t live = FEnd - FBegin;
  if (live == 0) {
    FBegin = FEnd = 0;
    // Storage left from a large read goes back once it has been consumed.
    if (FCapacity > 2 * size) {
      FData.reset();
      FCapacity = 0;
    }
  }
  // Only a spare that the rule above would keep: twice the room asked for at most.
  if (FCapacity == 0 && tSpareStorage.Capacity >= size && tSpareStorage.Capacity <= 2 * size) {
    FData = std::move(tSpareStorage.Data);
    FCapacity = std::exchange(tSpareStorage.Capacity, 0);
  }
  if (FCapacity - FEnd >= size) return FData.get() + FEnd;
  // Compacting moves at most as many bytes as have been consumed since the last move.
  if (FBegin >= live && FCapacity - live >= size) {
    std::memmove(FData.get(), FData.get() + FBegin, live);
  } else {
    size_t capacity = std::max(FCapacity * 2, live + size);
    // Not value-initialised: pages are touched only as bytes arrive.
    std::unique_ptr<uint8_t[]> data(new uint8_t[capacity]);
    if (live > 0) std::memcpy(data.get(), FData.get() + FBegin, live);
    FData = std::move(data);
    FCapacity = capacity;
  }
  FBegin = 0;
  FEnd = live;
  return FData.get() + FEnd;
}

void TIdBuffer::Commit(size_t size) {
  std::lock_guard<std::mutex> guard(FLock);
  FEnd += size;
  PublishSize();
}

// IO handler

namespace {

constexpr size_t MaxRetainedWriteBuffer = 256 * 1024;
constexpr int WakePollMs = 10;
// How long the reading thread waits for a peer to take its last bytes when no stall time-out
// is set.
constexpr int DefaultFlushMs = 10000;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void StoreBigEndian64(uint8_t* out, uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

TIdIOHandler::TIdIOHandler() = default;

TIdIOHandler::~TIdIOHandler() {
  // The intercept may be gone by now; only the transport is closed.
  if (FTransport) {
    try {
      FTransport->Close(false);
    } catch (...) {
    }
  }
}

void TIdIOHandler::SetTransport(TIdTransportPtr transport) {
  TIdSocketHandle binding;
  if (transport && transport->Handle() >= 0) binding.Assign(transport->Handle());
  SetTransport(std::move(transport), binding);
}

void TIdIOHandler::SetTransport(TIdTransportPtr transport, const TIdSocketHandle& binding) {
  std::lock_guard<std::mutex> guard(FTransportLock);
  FTransport = std::move(transport);
  FBinding = binding;
  FInputBuffer.Clear();
  WriteBufferClear();
  FClosedGracefully.store(false);
  FState.store(TState::Unopened, std::memory_order_release);
}

TIdOpenProgress TIdIOHandler::TryOpen() {
  if (!FTransport) throw EIdNotConnected("Not Connected");
  if (Opened()) return {};
  TIdOpenProgress progress;
  try {
    progress = FTransport->TryOpen();
  } catch (...) {
    Close(false);
    throw;
  }
  if (progress.Kind == TIdOpenProgress::Done) Open();
  return progress;
}

void TIdIOHandler::Open() {
  if (!FTransport) throw EIdNotConnected("Not Connected");
  if (Opened()) return;
  try {
    FTransport->Open();
  } catch (...) {
    Close(false);
    throw;
  }
  TState expected = TState::Unopened;
  if (!FState.compare_exchange_strong(expected, TState::Open))
    throw EIdClosedSocket("Disconnected.");
  if (TIdConnectionIntercept* intercept = Intercept()) intercept->Connect(FConnection);
}

bool TIdIOHandler::Connected() const {
  return Opened() && (!FClosedGracefully.load() || !FInputBuffer.IsEmpty());
}

void TIdIOHandler::Close(bool notifyPeer) {
  Close(notifyPeer, true);
}

void TIdIOHandler::Close(bool notifyPeer, bool mayLinger) {
  TState previous;
  {
    std::lock_guard<std::mutex> guard(FTransportLock);
    previous = FState.exchange(TState::Closed, std::memory_order_acq_rel);
    if (previous == TState::Closed) {
      // Another thread ends a close that was still sending: nothing more goes out.
      if (FLingering.load() && !OnOwnPass()) CloseTransport(false);
      return;
    }
    TIdSendQueue* queue = FSendQueue.load(std::memory_order_acquire);
    if (mayLinger && previous == TState::Open && queue != nullptr && !queue->Empty() &&
        OnOwnPass()) {
      // The answer before a close (a file, a close frame) goes out first, without holding up
      // the engine's thread: the connection's next passes send it.
      FLingerNotifyPeer = notifyPeer;
      FLingering.store(true, std::memory_order_release);
    } else {
      CloseTransport(notifyPeer);
    }
  }
  if (previous != TState::Open) return;
  if (TIdConnectionIntercept* intercept = Intercept()) {
    try {
      intercept->Disconnect();
    } catch (...) {
    }
  }
  if (FConnection) FConnection->DoStatus(hsDisconnected);
}

void TIdIOHandler::CloseTransport(bool notifyPeer) noexcept {
  FLingering.store(false, std::memory_order_release);
  if (!FTransport) return;
  try {
    FTransport->Close(notifyPeer);
  } catch (...) {
    // Closing is best effort: a peer that is gone cannot take the close_notify.
  }
}

bool TIdIOHandler::OnOwnPass() const noexcept {
  const void* yarn = FEngineYarn.load(std::memory_order_acquire);
  return yarn != nullptr && yarn == TIdYarn::Current();
}

bool TIdIOHandler::SendLingering(int& waitMs) {
  if (!FLingering.load(std::memory_order_acquire)) return true;
  bool done = true;
  if (TIdSendQueue* queue = FSendQueue.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> drain(FDrainLock);
    try {
      done = DrainSendQueue(*queue);
    } catch (...) {
      // The peer is gone (or the stream to send failed): nothing more can go.
    }
  }
  if (!done) {
    const int left = StallLeftMs();
    if (left != 0) {
      waitMs = left;
      return false;
    }
    FSendQueueStalled.store(true);
  }
  std::lock_guard<std::mutex> guard(FTransportLock);
  if (FLingering.load()) CloseTransport(FLingerNotifyPeer);
  return true;
}

void TIdIOHandler::CheckForDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) {
  TState state = FState.load(std::memory_order_acquire);
  if (state == TState::Open && !FClosedGracefully.load()) return;
  if (!ignoreBuffer && !FInputBuffer.IsEmpty()) return;
  if (state == TState::Open) Close(false);
  if (raiseIfDisconnected) RaiseClosed();
}

void TIdIOHandler::RaiseClosed() const {
  if (FClosedGracefully.load()) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
  if (FState.load() == TState::Unopened) throw EIdNotConnected("Not Connected");
  throw EIdClosedSocket("Disconnected.");
}

int TIdIOHandler::EffectiveTimeout(int timeoutMs) const {
  if (timeoutMs == IdTimeoutDefault) timeoutMs = ReadTimeout();
  return timeoutMs > 0 ? timeoutMs : -1;
}

ssize_t TIdIOHandler::ReadFromSource(int timeoutMs, TIdWakeSignal* wake) {
  std::lock_guard<std::mutex> reading(FReadLock);
  if (!Opened() || FClosedGracefully.load()) return -1;
  try {
    bool sending = false;
    TIdSendQueue* queue = wake != nullptr ? FSendQueue.load() : nullptr;
    if (queue != nullptr) {
      {
        std::lock_guard<std::mutex> drain(FDrainLock);
        sending = !DrainSendQueue(*queue);
      }
      const int stallLeft = sending ? StallLeftMs() : -1;
      if (stallLeft > 0) timeoutMs = timeoutMs < 0 ? stallLeft : std::min(timeoutMs, stallLeft);
      if (stallLeft == 0) {
        // The peer has taken nothing for the stall time-out: it is not reading.
        FSendQueueStalled.store(true);
        Close(false, false);
        return -1;
      }
    }
    const bool writable = sending && FTransport->SendsWithoutWaiting();
    // On the readiness engine a wait never blocks: with nothing to read the pass ends, and the
    // engine starts the next one on input, room to send, a wake-up or the deadline.
    TIdYarn* yarn = wake != nullptr ? TIdYarn::Current() : nullptr;
    if (yarn != nullptr && yarn->Yields()) {
      if (!wake->ForwardsTo(yarn->Key())) wake->Forward(yarn->weak_from_this(), yarn->Key());
      // A wake-up makes the wait return, as it would with input: the caller looks at what it
      // was for after any return. Ending the pass here instead would cost a pass just to wait.
      wake->TakePending();
      if (sending && queue->Policy() == TIdSendQueuePolicy::Backpressure && queue->OverLimit()) {
        // A peer that does not take its answers gets no more of its requests read.
        FReadShortSpan = 0;
        yarn->Yield(timeoutMs, writable, false);
        return Opened() ? 0 : -1;
      }
      if (!writable) {
        // Input is what a pass usually comes for: try the read itself, not a readiness check.
        // After a short read from a socket in the same span of passes one would find nothing.
        const bool emptied = FReadShortSpan == yarn->Span() && FTransport->ShortReceiveEmpties();
        const ssize_t received = emptied ? WouldBlock : ReceiveIntoBuffer(false);
        if (received != WouldBlock) {
          yarn->ClearYield();
          return received;
        }
      } else {
        switch (FTransport->WaitReady(0, -1, writable)) {
          case TIdWaitResult::Readable:
            yarn->ClearYield();
            return ReceiveIntoBuffer();
          case TIdWaitResult::Writable:
          case TIdWaitResult::Woken:
            return Opened() ? 0 : -1;
          case TIdWaitResult::TimedOut:
            break;
        }
      }
      // A connection that waits keeps no buffers: thousands of idle ones add up.
      FInputBuffer.ReleaseIfEmpty();
      if (queue != nullptr && !sending) queue->ReleaseIfEmpty();
      FReadShortSpan = 0;
      yarn->Yield(timeoutMs, sending);
      return Opened() ? 0 : -1;
    }
    const int wakeHandle = wake != nullptr ? wake->Handle() : -1;
    if (wake != nullptr && wake->TakePending()) return 0;
    // Out of descriptors for the wake-up: a signal is then seen by polling, not by blocking.
    if (wake != nullptr && wakeHandle < 0 && (timeoutMs < 0 || timeoutMs > WakePollMs))
      timeoutMs = WakePollMs;
    switch (FTransport->WaitReady(timeoutMs, wakeHandle, writable)) {
      case TIdWaitResult::Readable:
        break;
      case TIdWaitResult::Writable:
        return Opened() ? 0 : -1;
      case TIdWaitResult::Woken:
        wake->Take();
        return Opened() ? 0 : -1;
      case TIdWaitResult::TimedOut:
        return Opened() ? 0 : -1;
    }
    return ReceiveIntoBuffer();
  } catch (...) {
    // Our own Close woke the transport: that is the end of the stream, not a failure.
    if (!Opened()) return -1;
    Close(false, false);
    throw;
  }
}

ssize_t TIdIOHandler::ReceiveIntoBuffer(bool mayWait) {
  const size_t limit = RecvBufferSize();
  const size_t chunk = std::min(FNextReadSize, limit);
  uint8_t* room = FInputBuffer.Reserve(chunk);
  size_t received = 0;
  if (mayWait) {
    received = FTransport->Receive(room, chunk);
  } else if (std::optional<size_t> got = FTransport->TryReceive(room, chunk)) {
    received = *got;
  } else {
    return WouldBlock;
  }
  if (received == 0) {
    if (Opened()) FClosedGracefully.store(true);
    return -1;
  }
  const TIdYarn* yarn = TIdYarn::Current();
  FReadShortSpan = received < chunk && yarn != nullptr ? yarn->Span() : 0;
  // Grows while reads fill it; shrinks only when a read used a quarter of it or less, so that
  // messages a little over a size (a 4 KiB payload and its header) settle on one read each
  // instead of alternating between a short room and a halved one.
  if (received == chunk) {
    FNextReadSize = std::min(chunk * 4, limit);
  } else if (received <= chunk / 4) {
    FNextReadSize = std::max(FirstReadSize, std::min(chunk, limit) / 2);
  }
  if (TIdConnectionIntercept* intercept = Intercept()) intercept->Receive(room, received);
  FInputBuffer.Commit(received);
  return static_cast<ssize_t>(received);
}

bool TIdIOHandler::CheckForDataOnSource(int timeoutMs) {
  return ReadFromSource(timeoutMs < 0 ? -1 : timeoutMs) > 0;
}

bool TIdIOHandler::CheckForDataOnSource(int timeoutMs, TIdWakeSignal& wake) {
  return ReadFromSource(timeoutMs < 0 ? -1 : timeoutMs, &wake) > 0;
}

void TIdIOHandler::ReadBytes(TBytes& dest, ssize_t count, bool append) {
  if (count == 0) {
    if (!append) dest.clear();
    return;
  }
  size_t wanted = count < 0 ? 1 : static_cast<size_t>(count);
  while (FInputBuffer.Size() < wanted) {
    ssize_t got = ReadFromSource(EffectiveTimeout(IdTimeoutDefault));
    if (got == 0) throw EIdReadTimeout("Read timed out.");
    if (got < 0) RaiseClosed();
  }
  FInputBuffer.ExtractToBytes(dest, count, append);
}

std::string TIdIOHandler::ReadString(size_t count) {
  TBytes bytes;
  ReadBytes(bytes, static_cast<ssize_t>(count), false);
  return std::string(bytes.begin(), bytes.end());
}

uint8_t TIdIOHandler::ReadByte() {
  uint8_t value = 0;
  while (FInputBuffer.IsEmpty()) {
    ssize_t got = ReadFromSource(EffectiveTimeout(IdTimeoutDefault));
    if (got == 0) throw EIdReadTimeout("Read timed out.");
    if (got < 0) RaiseClosed();
  }
  FInputBuffer.ExtractTo(&value, 1);
  return value;
}

std::string TIdIOHandler::ReadLn(std::string_view terminator, int timeoutMs, int maxLineLength) {
  FReadLnTimedOut = false;
  if (terminator.empty()) terminator = "\n";
  const int configured = maxLineLength > 0 ? maxLineLength : MaxLineLength();
  const size_t limit = configured > 0 ? static_cast<size_t>(configured) : SIZE_MAX;
  const int wait = EffectiveTimeout(timeoutMs);
  size_t scanFrom = 0;
  for (;;) {
    ssize_t at = FInputBuffer.IndexOf(terminator, scanFrom);
    if (at >= 0) {
      if (static_cast<size_t>(at) > limit)
        throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
      std::string line = FInputBuffer.ExtractToString(at);
      FInputBuffer.Remove(terminator.size());
      if (terminator == "\n" && !line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    size_t size = FInputBuffer.Size();
    if (limit != SIZE_MAX && size > limit + terminator.size())
      throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
    // Only the tail that could start a terminator is searched again.
    scanFrom = size >= terminator.size() ? size - terminator.size() + 1 : 0;
    ssize_t got = ReadFromSource(wait);
    if (got == 0) {
      FReadLnTimedOut = true;
      return {};
    }
    if (got < 0) RaiseClosed();
    // Someone cleared the buffer meanwhile: search what is there from its start.
    if (FInputBuffer.Size() < size + static_cast<size_t>(got)) scanFrom = 0;
  }
}

void TIdIOHandler::Capture(TStringList& dest, std::string_view delimiter,
                           bool usesDotTransparency) {
  for (;;) {
    std::string line = ReadLn();
    if (FReadLnTimedOut || line == delimiter) return;
    if (usesDotTransparency && line.size() >= 2 && line[0] == '.' && line[1] == '.')
      line.erase(0, 1);
    dest.Add(std::move(line));
  }
}

// Writing

void TIdIOHandler::CheckWritable() const {
  switch (FState.load(std::memory_order_acquire)) {
    case TState::Open:
      return;
    case TState::Unopened:
      throw EIdNotConnected("Not Connected");
    case TState::Closed:
      throw EIdClosedSocket("Disconnected.");
  }
}

void TIdIOHandler::SendBytes(const uint8_t* data, size_t size) {
  // The caller holds FSendLock.
  if (size == 0) return;
  CheckWritable();
  if (TIdSendQueue* queue = FSendQueue.load()) {
    // Joins the queue behind the frames; the writer wakes the reading thread, which sends it.
    if (TIdConnectionIntercept* intercept = Intercept()) intercept->Send(data, size);
    if (OnOwnPass()) {
      SendWhileQueueEmpty(*queue, data, size);
      if (size > 0) queue->Push(std::span<const uint8_t>(data, size), TIdQueuedWrite::Part);
      return;
    }
    queue->Push(std::span<const uint8_t>(data, size), TIdQueuedWrite::Part);
    if (TIdWakeSignal* wake = FSendWake.load()) wake->Signal();
    return;
  }
  if (TIdConnectionIntercept* intercept = Intercept()) intercept->Send(data, size);
  try {
    FTransport->Send(data, size);
  } catch (const EIdSocketError&) {
    if (!Opened()) throw EIdClosedSocket("Disconnected.");
    throw;
  }
}

void TIdIOHandler::SendWhileQueueEmpty(TIdSendQueue& queue, const uint8_t*& data, size_t& size) {
  // The connection's own pass is the sending side: with nothing waiting, what the socket takes
  // now needs no copy into the queue and no later pass.
  if (!FTransport->SendsWithoutWaiting() || !queue.Empty()) return;
  std::unique_lock<std::mutex> drain(FDrainLock, std::try_to_lock);
  if (!drain.owns_lock() || !queue.Empty() || !FTransport->Flush().Done) return;
  const size_t taken = FTransport->TrySend(data, size);
  data += taken;
  size -= taken;
  // Bytes left join the queue: the stall clock runs from now.
  if (size > 0 && FLastSendProgress.load() == 0) FLastSendProgress.store(SteadyMs());
}

void TIdIOHandler::Write(const void* data, size_t size) {
  CheckWritable();
  auto* bytes = static_cast<const uint8_t*>(data);
  bool buffered = false;
  bool overThreshold = false;
  {
    std::lock_guard<std::mutex> buffer(FWriteBufferLock);
    if (FWriteBuffering) {
      FWriteBuffer.insert(FWriteBuffer.end(), bytes, bytes + size);
      buffered = true;
      overThreshold = FWriteBufferThreshold >= 0 &&
                      FWriteBuffer.size() > static_cast<size_t>(FWriteBufferThreshold);
    }
  }
  if (buffered) {
    if (overThreshold) WriteBufferFlush();
    return;
  }
  std::lock_guard<std::mutex> sending(FSendLock);
  SendBytes(bytes, size);
}

void TIdIOHandler::Write(TStream& stream, int64_t size, bool writeByteCount) {
  CheckWritable();
  if (size < 0) {
    stream.SetPosition(0);
    size = stream.Size();
  } else if (size == 0) {
    size = stream.Size() - stream.Position();
  }
  if (writeByteCount) {
    uint8_t count[8];
    StoreBigEndian64(count, static_cast<uint64_t>(size));
    Write(count, sizeof(count));
  }
  TBytes chunk(static_cast<size_t>(std::min<int64_t>(size, 64 * 1024)));
  // Held across the chunks so that another writer's bytes cannot land in the middle.
  std::unique_lock<std::mutex> sending(FSendLock, std::defer_lock);
  if (!WriteBufferingActive()) sending.lock();
  while (size > 0) {
    int64_t want = std::min<int64_t>(size, static_cast<int64_t>(chunk.size()));
    int64_t got = stream.Read(chunk.data(), want);
    if (got <= 0) throw EReadError("Stream read error");
    if (sending.owns_lock())
      SendBytes(chunk.data(), static_cast<size_t>(got));
    else
      Write(chunk.data(), static_cast<size_t>(got));
    size -= got;
  }
}

void TIdIOHandler::WriteLn(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  Write(line.data(), line.size());
}

void TIdIOHandler::WriteBufferOpen(ssize_t threshold) {
  std::lock_guard<std::mutex> buffer(FWriteBufferLock);
  FWriteBuffering = true;
  FWriteBufferThreshold = threshold;
}

void TIdIOHandler::WriteBufferFlush() {
  std::lock_guard<std::mutex> sending(FSendLock);
  TBytes pending;
  {
    std::lock_guard<std::mutex> buffer(FWriteBufferLock);
    if (!FWriteBuffering || FWriteBuffer.empty()) return;
    pending.swap(FWriteBuffer);
  }
  SendBytes(pending.data(), pending.size());
  // Keeps a modest buffer for the next write instead of allocating one each time.
  if (pending.capacity() <= MaxRetainedWriteBuffer) {
    pending.clear();
    std::lock_guard<std::mutex> buffer(FWriteBufferLock);
    if (FWriteBuffer.empty() && FWriteBuffer.capacity() < pending.capacity())
      FWriteBuffer.swap(pending);
  }
}

void TIdIOHandler::WriteBufferClose() {
  try {
    WriteBufferFlush();
  } catch (...) {
    WriteBufferClear();
    throw;
  }
  std::lock_guard<std::mutex> buffer(FWriteBufferLock);
  FWriteBuffering = false;
  FWriteBufferThreshold = -1;
}

void TIdIOHandler::WriteBufferClear() {
  std::lock_guard<std::mutex> buffer(FWriteBufferLock);
  FWriteBuffer.clear();
  if (FWriteBuffer.capacity() > MaxRetainedWriteBuffer) TBytes().swap(FWriteBuffer);
  FWriteBuffering = false;
  FWriteBufferThreshold = -1;
}

bool TIdIOHandler::WriteBufferingActive() const {
  std::lock_guard<std::mutex> buffer(FWriteBufferLock);
  return FWriteBuffering;
}

// Send queue

void TIdIOHandler::StartSendQueue(size_t limit, TIdSendQueuePolicy policy, int stallTimeoutMs) {
  if (FSendQueue.load() != nullptr) return;
  FStallTimeoutMs = stallTimeoutMs;
  FOwnedSendQueue = std::make_unique<TIdSendQueue>(limit, policy);
  FSendQueue.store(FOwnedSendQueue.get(), std::memory_order_release);
}

TIdSendQueuePush TIdIOHandler::WriteQueued(std::span<const uint8_t> bytes, TIdQueuedWrite kind) {
  TIdSendQueue* queue = FSendQueue.load(std::memory_order_acquire);
  if (queue == nullptr) {
    Write(bytes.data(), bytes.size());
    return {};
  }
  CheckWritable();
  // Held only while the bytes join the queue: the log sees writes in queue order.
  std::lock_guard<std::mutex> sending(FSendLock);
  if (TIdConnectionIntercept* intercept = Intercept()) intercept->Send(bytes.data(), bytes.size());
  // On the connection's own pass (an answer to what it read), as in SendBytes. A queue that
  // gave up takes only last words, so it sends nothing else either.
  if (OnOwnPass() && (kind == TIdQueuedWrite::Final || !queue->GivenUp())) {
    const uint8_t* data = bytes.data();
    size_t size = bytes.size();
    SendWhileQueueEmpty(*queue, data, size);
    if (size == 0) return {.WasEmpty = true, .SentAtOnce = true};
    // The rest of a write begun may not be dropped: it goes as a part.
    if (size < bytes.size() && kind == TIdQueuedWrite::Message) kind = TIdQueuedWrite::Part;
    return queue->Push(std::span<const uint8_t>(data, size), kind);
  }
  return queue->Push(bytes, kind);
}

bool TIdIOHandler::WriteStreamQueued(std::unique_ptr<TStream>& stream, int64_t count) {
  TIdSendQueue* queue = FSendQueue.load(std::memory_order_acquire);
  if (queue == nullptr || !stream) return false;
  CheckWritable();
  std::lock_guard<std::mutex> sending(FSendLock);
  std::function<void(std::span<const uint8_t>)> pulled;
  if (TIdConnectionIntercept* intercept = Intercept()) {
    // The log sees the stream's bytes as they are read, on the sending side.
    pulled = [intercept](std::span<const uint8_t> bytes) {
      intercept->Send(bytes.data(), bytes.size());
    };
  }
  queue->PushStream(std::move(stream), count, std::move(pulled));
  return true;
}

size_t TIdIOHandler::SendQueueBytes() const {
  TIdSendQueue* queue = FSendQueue.load(std::memory_order_acquire);
  return queue == nullptr ? 0 : queue->Bytes();
}

bool TIdIOHandler::DrainSendQueue(TIdSendQueue& queue) {
  // What the transport holds back goes before the queue, and counts as waiting bytes.
  auto flush = [this] {
    const TIdTransport::TFlushed flushed = FTransport->Flush();
    if (flushed.Sent > 0) FLastSendProgress.store(SteadyMs());
    return flushed.Done;
  };
  const bool done = flush() && queue.Drain([this](std::span<const uint8_t> bytes) {
    const size_t taken = FTransport->TrySend(bytes.data(), bytes.size());
    if (taken > 0) FLastSendProgress.store(SteadyMs());
    return taken;
  }) && flush();
  // The stall clock runs from the first pass that left bytes waiting.
  if (done) {
    FLastSendProgress.store(0);
  } else if (FLastSendProgress.load() == 0) {
    FLastSendProgress.store(SteadyMs());
  }
  return done;
}

int TIdIOHandler::StallLeftMs() const {
  if (FStallTimeoutMs <= 0) return -1;
  const int64_t left = FLastSendProgress.load() + FStallTimeoutMs - SteadyMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool TIdIOHandler::FlushSendQueue(bool wait) {
  TIdSendQueue* queue = FSendQueue.load(std::memory_order_acquire);
  if (queue == nullptr) return true;
  // The engine's thread never waits for a peer: a Close after this sends the rest.
  if (wait && OnOwnPass()) wait = false;
  // The drain lock is only ever held to send what the socket takes at once, so waiting for it
  // is short; giving up on it would let the caller close the socket under bytes being sent.
  std::unique_lock<std::mutex> drain(FDrainLock);
  if (!Opened()) return queue->Empty();
  // The last bytes before a close: a peer that has gone takes none, which is no new fault.
  try {
    if (DrainSendQueue(*queue)) return true;
    if (!wait) return false;
    // A peer that keeps taking bytes, however slowly, gets all of them; one that takes none for
    // the stall time-out gets no more.
    const int64_t window = FStallTimeoutMs > 0 ? FStallTimeoutMs : DefaultFlushMs;
    for (;;) {
      const int64_t left = FLastSendProgress.load() + window - SteadyMs();
      if (left <= 0 || !Opened()) return false;
      pollfd item{FTransport->Handle(), POLLOUT, 0};
      drain.unlock();
      const int rc = ::poll(&item, 1, static_cast<int>(left));
      drain.lock();
      if (rc < 0 && errno != EINTR) return false;
      if ((item.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
      if (!Opened()) return queue->Empty();
      if (rc > 0 && DrainSendQueue(*queue)) return true;
    }
  } catch (const EIdException&) {
    return false;
  }
}

// Server IO handler

TIdTransportPtr TIdServerIOHandlerSocket::MakeTransport(TIdSocketFd socket, const TIdSocketHandle&,
                                                        bool) {
  return std::make_unique<TIdSocketTransport>(std::move(socket));
}
