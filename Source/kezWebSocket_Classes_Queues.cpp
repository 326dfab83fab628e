#include "kezWebSocket_Classes_Queues.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "Classes.h"

namespace {

TkezCacheQueue* AsBucket(TObject* entry) noexcept {
  return static_cast<TkezCacheQueue*>(entry);
}

}  // namespace

TkezCacheQueue::TkezCacheQueue()
    : FCache(std::make_unique<TkezFIFOQueue>()), FQueue(std::make_unique<TkezQueue>()) {}

TkezCacheQueue::~TkezCacheQueue() {
  Clear();
}

TkezQueueItemBase* TkezCacheQueue::GetItemByIndex(int Index) {
  return FQueue->GetItemByIndex(Index);
}

void TkezCacheQueue::AddItem(TkezQueueItemBase* aItem) {
  FQueue->AddItem(aItem);
}

TkezQueueItemBase* TkezCacheQueue::GetItem(const std::string& aID) {
  if (CacheSize() <= 0) return FQueue->GetItem(aID);
  TkezListLock lock(*FQueue);
  if (TkezQueueItemBase* cached = FCache->GetItem(aID)) return cached;
  TkezQueueItemBase* found = FQueue->GetItem(aID);
  if (found != nullptr) FCache->AddItem(found);
  return found;
}

bool TkezCacheQueue::DeleteItem(const std::string& aID) {
  TkezListLock lock(*FQueue);
  if (CacheSize() > 0) FCache->DeleteItem(aID);
  return FQueue->DeleteItem(aID);
}

void TkezCacheQueue::Clear() {
  TkezListLock lock(*FQueue);
  FCache->Clear();
  FQueue->Clear();
}

TkezCacheQueueListBase::TkezCacheQueueListBase() {
  SetOwnObjects(true);
}

std::string TkezCacheQueueListBase::BucketKey(const std::string& aID) const {
  int32_t level = GroupLevel();
  if (level <= 0) return std::string();
  return aID.substr(0, static_cast<size_t>(level));
}

// Looking up and appending under one hold of the lock: two threads asking for the same absent key
// get the same bucket.
TkezCacheQueue* TkezCacheQueueListBase::GetBucket(const std::string& aID) {
  std::string key = BucketKey(aID);
  TkezListLock lock(*this);
  for (TObject* entry : lock.Items()) {
    if (AsBucket(entry)->QueueName() == key) return AsBucket(entry);
  }
  auto bucket = std::make_unique<TkezCacheQueue>();
  bucket->SetCacheSize(
      static_cast<int32_t>(std::min<uint32_t>(CacheSize(), std::numeric_limits<int32_t>::max())));
  bucket->SetQueueName(std::move(key));
  bucket->SetOwnObjects(true);
  lock.Items().push_back(bucket.get());
  return bucket.release();
}

void TkezCacheQueueListBase::AddItem(TkezQueueItemBase* aItem) {
  GetBucket(aItem->GetID())->AddItem(aItem);
}

TkezQueueItemBase* TkezCacheQueueListBase::GetItem(const std::string& aID) {
  return GetBucket(aID)->GetItem(aID);
}

bool TkezCacheQueueListBase::DeleteItem(const std::string& aID) {
  return GetBucket(aID)->DeleteItem(aID);
}

int TkezCacheQueueListBase::Count() const {
  std::lock_guard<TkezCriticalSection> guard(FLock);
  int count = 0;
  for (TObject* entry : FList) count += AsBucket(entry)->Count();
  return count;
}

TkezCacheQueueList::TkezCacheQueueList()
    : FQueueCache(std::make_unique<TkezCacheQueueListBase>()) {}

TkezQueueNameListBase::TkezQueueNameListBase() {
  SetOwnObjects(true);
}

// Looking up and appending under one hold of the lock: a name never gets two queues.
TkezQueueNameBase* TkezQueueNameListBase::GetQueueByName(const std::string& aQueueName) {
  TkezListLock lock(*this);
  for (TObject* entry : lock.Items()) {
    if (AsQueue(entry)->QueueName() == aQueueName) return AsQueue(entry);
  }
  auto queue = std::make_unique<TkezQueueNameBase>();
  queue->SetOwnObjects(true);
  queue->SetQueueName(aQueueName);
  lock.Items().push_back(queue.get());
  return queue.release();
}

bool TkezQueueNameListBase::AddItem(TkezQueueNameItemBase* aItem) {
  TkezQueueNameBase* queue = GetQueueByName(aItem->Queue());
  // The test and the append under one hold, so one identifier enters a queue once.
  TkezListLock lock(*queue);
  if (queue->GetItem(aItem->GetID()) != nullptr) return false;
  queue->AddItem(aItem);
  return true;
}

void TkezQueueNameListBase::DeleteItem(const std::string& aID) {
  TkezListLock lock(*this);
  for (size_t index = lock.Items().size(); index > 0; --index) {
    AsQueue(lock.Items()[index - 1])->DeleteItem(aID);
  }
}

bool TkezQueueNameListBase::DeleteItem(const std::string& aQueueName, const std::string& aID) {
  TkezListLock lock(*this);
  for (size_t index = lock.Items().size(); index > 0; --index) {
    TkezQueueNameBase* queue = AsQueue(lock.Items()[index - 1]);
    if (queue->QueueName() == aQueueName) {
      queue->DeleteItem(aID);
      return true;
    }
  }
  return false;
}

int TkezQueueNameListBase::Count() const {
  std::lock_guard<TkezCriticalSection> guard(FLock);
  int count = 0;
  for (TObject* entry : FList) count += AsQueue(entry)->Count();
  return count;
}

std::string TkezQueueNameListBase::GetQueuesDelimitedText() const {
  TStringList names;
  {
    std::lock_guard<TkezCriticalSection> guard(FLock);
    for (size_t index = FList.size(); index > 0; --index)
      names.Add(AsQueue(FList[index - 1])->QueueName());
  }
  return names.DelimitedText();
}
