#include "IdSendQueue.h"

#include <algorithm>

#include "Exceptions.h"

TIdSendQueuePush TIdSendQueue::Push(std::span<const uint8_t> aBytes, TIdQueuedWrite aKind) {
  TIdSendQueuePush result;
  if (aBytes.empty()) return result;
  std::lock_guard<std::mutex> guard(FLock);
  if (!MakeRoom(aBytes.size(), aKind, result)) return result;
  if (!FEntries) FEntries = std::make_unique<std::deque<TEntry>>();
  FEntries->push_back(TEntry{TBytes(aBytes.begin(), aBytes.end()), aKind, nullptr});
  FQueuedBytes += aBytes.size();
  PublishState();
  return result;
}

TIdSendQueuePush TIdSendQueue::PushStream(std::unique_ptr<TStream> aStream, int64_t aCount,
                                          std::function<void(std::span<const uint8_t>)> aPulled) {
  TIdSendQueuePush result;
  if (!aStream || aCount <= 0) return result;
  const auto size = static_cast<size_t>(aCount);
  std::lock_guard<std::mutex> guard(FLock);
  if (!MakeRoom(size, TIdQueuedWrite::Part, result)) return result;
  auto source = std::make_unique<TStreamSource>();
  source->Stream = std::move(aStream);
  source->Left = aCount;
  source->Pulled = std::move(aPulled);
  if (!FEntries) FEntries = std::make_unique<std::deque<TEntry>>();
  FEntries->push_back(TEntry{{}, TIdQueuedWrite::Part, std::move(source)});
  FQueuedBytes += size;
  PublishState();
  return result;
}

bool TIdSendQueue::MakeRoom(size_t aIncoming, TIdQueuedWrite aKind, TIdSendQueuePush& aResult) {
  if (FGivenUp && aKind != TIdQueuedWrite::Final) {
    aResult.Kind = TIdSendQueuePush::Refused;
    return false;
  }
  // A write to an empty queue is always taken: the peer is not behind, however large it is.
  const size_t backlog = FQueuedBytes + FSendingBytes;
  aResult.WasEmpty = backlog == 0;
  if (aKind == TIdQueuedWrite::Final || FPolicy == TIdSendQueuePolicy::Backpressure ||
      backlog == 0 || backlog + aIncoming <= FLimit)
    return true;
  if (FPolicy == TIdSendQueuePolicy::DropOldest) DropOldest(aIncoming, aResult);
  const size_t left = FQueuedBytes + FSendingBytes;
  if (left == 0 || left + aIncoming <= FLimit) return true;
  if (FPolicy == TIdSendQueuePolicy::DropOldest && aKind == TIdQueuedWrite::Message) {
    // What is left is a write in progress or parts of a message: the new message goes.
    ++aResult.DroppedMessages;
    aResult.DroppedBytes += aIncoming;
    return false;
  }
  FGivenUp = true;
  FEntries.reset();
  FQueuedBytes = 0;
  PublishState();
  aResult.Kind = TIdSendQueuePush::Full;
  return false;
}

void TIdSendQueue::DropOldest(size_t aIncoming, TIdSendQueuePush& aResult) {
  // Parts of a fragmented message stay: dropping one would break the message's framing.
  if (!FEntries) return;
  for (auto it = FEntries->begin();
       it != FEntries->end() && FQueuedBytes + FSendingBytes + aIncoming > FLimit;) {
    if (it->Kind != TIdQueuedWrite::Message) {
      ++it;
      continue;
    }
    FQueuedBytes -= it->Size();
    ++aResult.DroppedMessages;
    aResult.DroppedBytes += it->Size();
    it = FEntries->erase(it);
  }
  PublishState();
}

void TIdSendQueue::PublishState() {
  FBacklog.store(FQueuedBytes + FSendingBytes, std::memory_order_release);
  FGivenUpSeen.store(FGivenUp, std::memory_order_release);
  FHoldsEntries.store(FEntries != nullptr, std::memory_order_relaxed);
}

bool TIdSendQueue::Drain(const std::function<size_t(std::span<const uint8_t>)>& aSend) {
  for (;;) {
    if (FSent == FSending.size()) {
      // The next entry brings storage of its own.
      TBytes().swap(FSending);
      FSent = 0;
      if (FSendingSource) {
        PullSource();
      } else {
        // Asked on every pass of a connection, which mostly has nothing queued.
        if (FBacklog.load(std::memory_order_acquire) == 0) return true;
        std::lock_guard<std::mutex> guard(FLock);
        FSendingBytes = 0;
        if (!FEntries || FEntries->empty()) {
          PublishState();
          return true;
        }
        TEntry& next = FEntries->front();
        const size_t size = next.Size();
        if (next.Source)
          FSendingSource = std::move(next.Source);
        else
          FSending.swap(next.Bytes);
        FEntries->pop_front();
        FQueuedBytes -= size;
        FSendingBytes = size;
        PublishState();
      }
      if (FSending.empty()) continue;
    }
    const size_t taken = aSend(std::span<const uint8_t>(FSending).subspan(FSent));
    if (taken == 0) return false;
    FSent += taken;
    std::lock_guard<std::mutex> guard(FLock);
    FSendingBytes -= taken;
    PublishState();
  }
}

void TIdSendQueue::PullSource() {
  TStreamSource& source = *FSendingSource;
  if (source.Left > 0) {
    FSending.resize(static_cast<size_t>(std::min<int64_t>(source.Left, StreamChunk)));
    const int64_t got = source.Stream->Read(FSending.data(), static_cast<int64_t>(FSending.size()));
    if (got <= 0) {
      FSending.clear();
      throw EReadError("Stream read error");
    }
    FSending.resize(static_cast<size_t>(got));
    source.Left -= got;
    if (source.Pulled) source.Pulled(FSending);
  }
  // The stream (a file, say) closes as soon as its last piece is read.
  if (source.Left == 0) FSendingSource.reset();
}

void TIdSendQueue::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  FGivenUp = true;
  FEntries.reset();
  FQueuedBytes = 0;
  PublishState();
}

void TIdSendQueue::ReleaseIfEmpty() {
  // Asked whenever its connection waits, which mostly holds no storage.
  if (!FHoldsEntries.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(FLock);
  if (FEntries && FEntries->empty()) FEntries.reset();
  PublishState();
}
