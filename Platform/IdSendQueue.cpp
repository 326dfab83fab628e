#include "IdSendQueue.h"

TIdSendQueuePush TIdSendQueue::Push(std::span<const uint8_t> aBytes, TIdQueuedWrite aKind) {
  TIdSendQueuePush result;
  if (aBytes.empty()) return result;
  std::lock_guard<std::mutex> guard(FLock);
  if (FGivenUp && aKind != TIdQueuedWrite::Final) {
    result.Kind = TIdSendQueuePush::Refused;
    return result;
  }
  // A write to an empty queue is always taken: the peer is not behind, however large it is.
  const size_t backlog = FQueuedBytes + FSendingBytes;
  result.WasEmpty = backlog == 0;
  if (aKind != TIdQueuedWrite::Final && FPolicy != TIdSendQueuePolicy::Backpressure &&
      backlog > 0 && backlog + aBytes.size() > FLimit) {
    if (FPolicy == TIdSendQueuePolicy::DropOldest) DropOldest(aBytes.size(), result);
    const size_t left = FQueuedBytes + FSendingBytes;
    if (left > 0 && left + aBytes.size() > FLimit && FPolicy == TIdSendQueuePolicy::DropOldest &&
        aKind == TIdQueuedWrite::Message) {
      // What is left is a write in progress or parts of a message: the new message goes.
      ++result.DroppedMessages;
      result.DroppedBytes += aBytes.size();
      return result;
    }
    if (left > 0 && left + aBytes.size() > FLimit) {
      FGivenUp = true;
      FEntries.reset();
      FQueuedBytes = 0;
      result.Kind = TIdSendQueuePush::Full;
      return result;
    }
  }
  if (!FEntries) FEntries = std::make_unique<std::deque<TEntry>>();
  FEntries->push_back(TEntry{TBytes(aBytes.begin(), aBytes.end()), aKind});
  FQueuedBytes += aBytes.size();
  return result;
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
    FQueuedBytes -= it->Bytes.size();
    ++aResult.DroppedMessages;
    aResult.DroppedBytes += it->Bytes.size();
    it = FEntries->erase(it);
  }
}

size_t TIdSendQueue::Bytes() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FQueuedBytes + FSendingBytes;
}

bool TIdSendQueue::GivenUp() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FGivenUp;
}

bool TIdSendQueue::Drain(const std::function<size_t(std::span<const uint8_t>)>& aSend) {
  for (;;) {
    if (FSent == FSending.size()) {
      // The next entry brings storage of its own.
      TBytes().swap(FSending);
      FSent = 0;
      std::lock_guard<std::mutex> guard(FLock);
      FSendingBytes = 0;
      if (!FEntries || FEntries->empty()) return true;
      FSending.swap(FEntries->front().Bytes);
      FEntries->pop_front();
      FQueuedBytes -= FSending.size();
      FSendingBytes = FSending.size();
    }
    const size_t taken = aSend(std::span<const uint8_t>(FSending).subspan(FSent));
    if (taken == 0) return false;
    FSent += taken;
    std::lock_guard<std::mutex> guard(FLock);
    FSendingBytes -= taken;
  }
}

void TIdSendQueue::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  FGivenUp = true;
  FEntries.reset();
  FQueuedBytes = 0;
}

void TIdSendQueue::ReleaseIfEmpty() {
  std::lock_guard<std::mutex> guard(FLock);
  if (FEntries && FEntries->empty()) FEntries.reset();
}
