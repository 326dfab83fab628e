// A connection's bounded output queue: writers on any thread append whole writes and return at
// once; the connection's own thread hands the bytes to the socket as it takes them. One stalled
// peer then costs at most its limit in memory and never holds up a writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "Classes.h"

// What a full queue does with a new write.
enum class TIdSendQueuePolicy {
  Close,         // the queue gives up: the connection is to end
  DropOldest,    // the oldest whole messages not yet started go
  Backpressure,  // every write is taken; the connection reads no more while it is over the limit
};

// What a write is, for the policy: only a whole message may be dropped; the connection's last
// words (a close frame) are taken even by a full or given-up queue.
enum class TIdQueuedWrite { Part, Message, Final };

// The outcome of a push.
struct TIdSendQueuePush {
  enum TKind { Queued, Refused, Full } Kind = Queued;
  // Nothing was waiting: the peer had taken everything before.
  bool WasEmpty = false;
  // The socket took it all at once (on the connection's own pass): nothing waits to be sent.
  bool SentAtOnce = false;
  // Messages and bytes dropped to make room (DropOldest).
  size_t DroppedMessages = 0;
  size_t DroppedBytes = 0;
};

class TIdSendQueue {
 public:
  TIdSendQueue(size_t aLimit, TIdSendQueuePolicy aPolicy) : FLimit(aLimit), FPolicy(aPolicy) {}
  TIdSendQueue(const TIdSendQueue&) = delete;
  TIdSendQueue& operator=(const TIdSendQueue&) = delete;

  size_t Limit() const noexcept { return FLimit; }
  TIdSendQueuePolicy Policy() const noexcept { return FPolicy; }

  // Any thread. The limit bounds the backlog: a write to an empty queue is taken whatever its
  // size. Full: the limit is passed and the policy could not make room; the writes not yet
  // started are discarded (a started one finishes, so no frame is cut) and from now on only
  // Final writes are taken (Refused). A write is never cut.
  TIdSendQueuePush Push(std::span<const uint8_t> aBytes, TIdQueuedWrite aKind);
  // Any thread: aCount bytes of aStream from its position, read by the sending side as the socket
  // takes them (a file is never held whole). It counts as aCount waiting bytes and as a Part.
  // aPulled sees each piece as it is read (the traffic log). A stream that ends early fails the
  // drain with EReadError: the peer was promised the count.
  TIdSendQueuePush PushStream(std::unique_ptr<TStream> aStream, int64_t aCount,
                              std::function<void(std::span<const uint8_t>)> aPulled = {});

  // Bytes waiting, the one being sent included. Snapshots, read without the lock: they are asked
  // on every write and every pass.
  size_t Bytes() const noexcept { return FBacklog.load(std::memory_order_acquire); }
  bool Empty() const noexcept { return Bytes() == 0; }
  bool OverLimit() const noexcept { return Bytes() > FLimit; }
  bool GivenUp() const noexcept { return FGivenUpSeen.load(std::memory_order_acquire); }

  // The sending side (one thread at a time): hands the bytes to aSend, which returns how many the
  // socket took (0: none now); true when everything went. Never holds the queue's lock while
  // aSend runs.
  bool Drain(const std::function<size_t(std::span<const uint8_t>)>& aSend);
  // Drops everything, the write in progress too (the connection is gone).
  void Clear();
  // The sending side, when its connection goes idle: an empty queue gives its storage back.
  void ReleaseIfEmpty();

 private:
  struct TStreamSource {
    std::unique_ptr<TStream> Stream;
    int64_t Left = 0;
    std::function<void(std::span<const uint8_t>)> Pulled;
  };
  struct TEntry {
    TBytes Bytes;
    TIdQueuedWrite Kind = TIdQueuedWrite::Part;
    std::unique_ptr<TStreamSource> Source;  // instead of Bytes
    size_t Size() const { return Source ? static_cast<size_t>(Source->Left) : Bytes.size(); }
  };
  static constexpr size_t StreamChunk = 64 * 1024;

  // Under FLock: whether the limit leaves room for aIncoming bytes, after dropping or giving up.
  bool MakeRoom(size_t aIncoming, TIdQueuedWrite aKind, TIdSendQueuePush& aResult);
  // Sending side: the next piece of FSendingSource into FSending.
  void PullSource();

  // Under FLock: drops the oldest whole messages until aIncoming more bytes fit.
  void DropOldest(size_t aIncoming, TIdSendQueuePush& aResult);
  // Under FLock, after every change of the counts below.
  void PublishState();

  const size_t FLimit;
  const TIdSendQueuePolicy FPolicy;
  mutable std::mutex FLock;
  // Under FLock, not started; made by the first write, so that an idle connection holds none.
  std::unique_ptr<std::deque<TEntry>> FEntries;
  size_t FQueuedBytes = 0;                 // under FLock, of FEntries
  size_t FSendingBytes = 0;                // under FLock, left of FSending and FSendingSource
  bool FGivenUp = false;                   // under FLock
  std::atomic<size_t> FBacklog{0};         // FQueuedBytes + FSendingBytes
  std::atomic<bool> FGivenUpSeen{false};   // FGivenUp
  std::atomic<bool> FHoldsEntries{false};  // FEntries != nullptr
  // The sending side's write in progress; only it touches the bytes.
  TBytes FSending;
  size_t FSent = 0;
  std::unique_ptr<TStreamSource> FSendingSource;
};
