// Cache queues and lists of queues: the index of items sharded into buckets by a prefix of their
// identifier, and the registry of named queues.
//
// Lock order: a list's lock, then a bucket's or named queue's lock; within a cache queue, the
// main queue's lock, then the cache's. Buckets and named queues are never removed while their
// list lives (until Clear or destruction), so a queue found under the list's lock may be used
// after the lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Objects.h"
#include "kezBase_Classes.h"

// A main queue plus a small FIFO of recently found items, scanned first. The cache never owns
// its items.
class TkezCacheQueue : public TObject {
 public:
  TkezCacheQueue();
  ~TkezCacheQueue() override;

  // 0 or less: no cache.
  int32_t CacheSize() const noexcept { return FCache->MaxItems(); }
  void SetCacheSize(int32_t value) noexcept { FCache->SetMaxItems(value); }
  bool OwnObjects() const noexcept { return FQueue->OwnObjects(); }
  void SetOwnObjects(bool value) noexcept { FQueue->SetOwnObjects(value); }
  // The bucket key when the cache queue is a bucket of a list; set before it is shared.
  const std::string& QueueName() const { return FQueueName; }
  void SetQueueName(std::string value) { FQueueName = std::move(value); }
  int Count() const { return FQueue->Count(); }
  TkezQueueItemBase* Item(int Index) { return GetItemByIndex(Index); }

  virtual TkezQueueItemBase* GetItemByIndex(int Index);
  // Into the main queue only.
  virtual void AddItem(TkezQueueItemBase* aItem);

  // The cache first, then the main queue; an item found there enters the cache. Lookups and
  // deletions hold the main queue's lock across both queues, so the cache never keeps an item
  // that the main queue has destroyed.
  TkezQueueItemBase* GetItem(const std::string& aID);
  // Out of the cache, then out of the main queue, whose result is returned.
  bool DeleteItem(const std::string& aID);
  void Clear();

 protected:
  TkezQueue& MainQueue() noexcept { return *FQueue; }
  TkezFIFOQueue& CacheQueue() noexcept { return *FCache; }

 private:
  std::unique_ptr<TkezFIFOQueue> FCache;
  std::unique_ptr<TkezQueue> FQueue;
  std::string FQueueName;
};

// Buckets of items: an item goes to the bucket named by the first GroupLevel bytes of its
// identifier (one bucket for all when GroupLevel is 0 or less). A bucket is made on first
// mention (lookups and deletions too) and kept while the list lives. The list owns its buckets,
// and each bucket owns its items.
class TkezCacheQueueListBase : public TkezQueueCommon {
 public:
  TkezCacheQueueListBase();

  // Copied into a bucket when the bucket is made.
  uint32_t CacheSize() const noexcept { return FCacheSize.load(std::memory_order_relaxed); }
  void SetCacheSize(uint32_t value) noexcept { FCacheSize.store(value, std::memory_order_relaxed); }
  int32_t GroupLevel() const noexcept { return FGroupLevel.load(std::memory_order_relaxed); }
  void SetGroupLevel(int32_t value) noexcept {
    FGroupLevel.store(value, std::memory_order_relaxed);
  }

  virtual void AddItem(TkezQueueItemBase* aItem);
  TkezQueueItemBase* GetItem(const std::string& aID);
  bool DeleteItem(const std::string& aID);
  // The items in all buckets.
  int Count() const override;

  std::string BucketKey(const std::string& aID) const;
  // The bucket for that identifier, made when absent.
  TkezCacheQueue* GetBucket(const std::string& aID);

 private:
  std::atomic<uint32_t> FCacheSize{0};
  std::atomic<int32_t> FGroupLevel{1};
};

class TkezCacheQueueList : public TObject {
 public:
  TkezCacheQueueList();

  uint32_t CacheSize() const noexcept { return FQueueCache->CacheSize(); }
  void SetCacheSize(uint32_t value) noexcept { FQueueCache->SetCacheSize(value); }
  int32_t GroupLevel() const noexcept { return FQueueCache->GroupLevel(); }
  void SetGroupLevel(int32_t value) noexcept { FQueueCache->SetGroupLevel(value); }

  virtual int Count() const { return FQueueCache->Count(); }
  virtual void AddItem(TkezQueueItemBase* aItem) { FQueueCache->AddItem(aItem); }
  virtual bool DeleteItem(const std::string& aID) { return FQueueCache->DeleteItem(aID); }
  TkezQueueItemBase* GetItem(const std::string& aID) { return FQueueCache->GetItem(aID); }

  TkezCacheQueueListBase& QueueCache() noexcept { return *FQueueCache; }

 private:
  std::unique_ptr<TkezCacheQueueListBase> FQueueCache;
};

// Named queues (channels), each owning its items. Asking for a queue makes it; queues are kept,
// even when empty, while the list lives.
class TkezQueueNameListBase : public TkezQueueCommon {
 public:
  TkezQueueNameListBase();

  TkezQueueNameBase* GetQueueByName(const std::string& aQueueName);
  // Appends the item to the queue named by its Queue unless that queue already holds its
  // identifier; false leaves the item with the caller.
  virtual bool AddItem(TkezQueueNameItemBase* aItem);
  // From every queue, the first item with that identifier.
  void DeleteItem(const std::string& aID);
  // True when the queue exists, whether or not it held the item.
  bool DeleteItem(const std::string& aQueueName, const std::string& aID);
  // The items in all queues.
  int Count() const override;
  // The queue names, last queue first, as comma-delimited text; a name holding a character at or
  // below the space, a comma or a double quote is double-quoted with inner quotes doubled.
  std::string GetQueuesDelimitedText() const;

 protected:
  static TkezQueueNameBase* AsQueue(TObject* entry) noexcept {
    return static_cast<TkezQueueNameBase*>(entry);
  }
};
