// Thread-safe lists and queues: a list of object references guarded by its own recursive lock,
// and queues of items identified by a string ID, found by linear scan with exact comparison.
//
// A queue whose OwnObjects is set destroys an item when it removes it. Callers add to a queue only
// through its typed operations (AddItem), never the list's plain Add: the queue reads every entry
// as its item class.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Objects.h"
#include "kezWebSocket_Classes_SyncObjs.h"

enum TkezThreadListType { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };

class TkezThreadList : public TObject {
 public:
  using TItems = std::vector<TObject*>;

  TkezThreadList() = default;
  // Never destroys the items.
  ~TkezThreadList() override = default;

  // Empties the list; nothing is destroyed.
  virtual void Clear();

  // Iteration happens between the two; TkezListLock releases on every path.
  TItems& LockList();
  void UnlockList();

  // Raises EListError "List does not allow duplicates ($0<address>)" for a present item under
  // dupError; a present item is not added again under dupIgnore.
  void Add(TObject* Item);
  // The keyed (dictionary) variants are not built: these act as their plain counterparts.
  void AddKey(TObject* Item, const std::string& Key);
  void DeleteKey(int Index, const std::string& Key);
  TObject* GetValue(const std::string& Key);

  // Raises EListError "List index out of bounds (<index>)" for an index outside the list.
  void Delete(int Index);
  void Remove(TObject* Item);
  void RemoveItem(TObject* Item, TDirection Direction);

  TDuplicates Duplicates() const noexcept { return FDuplicates.load(std::memory_order_relaxed); }
  void SetDuplicates(TDuplicates value) noexcept {
    FDuplicates.store(value, std::memory_order_relaxed);
  }
  // Without the lock: the count as of the last release of the lock.
  bool IsEmpty() const noexcept { return FCount.load(std::memory_order_acquire) == 0; }
  TkezThreadListType ListType() const noexcept { return tdlOnlyThread; }

 protected:
  TItems FList;
  mutable TkezCriticalSection FLock;

 private:
  std::atomic<TDuplicates> FDuplicates{dupIgnore};
  std::atomic<size_t> FCount{0};
};

// Holds a list's lock for a scope: LockList on construction, UnlockList on every way out.
class TkezListLock {
 public:
  explicit TkezListLock(TkezThreadList& list) : FList(list), FItems(list.LockList()) {}
  ~TkezListLock() { FList.UnlockList(); }
  TkezListLock(const TkezListLock&) = delete;
  TkezListLock& operator=(const TkezListLock&) = delete;

  TkezThreadList::TItems& Items() const noexcept { return FItems; }

 private:
  TkezThreadList& FList;
  TkezThreadList::TItems& FItems;
};

class TkezQueueItemBase : public TObject {
 public:
  TkezQueueItemBase() = default;

  // Lookups read the identifier here, so a subclass may supply its own.
  virtual int64_t GetOrder() const { return FOrder; }
  virtual const std::string& GetID() const { return FID; }

  // Set before the item is added to a queue; queues do not guard an item's fields.
  const std::string& ID() const { return GetID(); }
  void SetID(std::string value) { FID = std::move(value); }
  int64_t Order() const { return GetOrder(); }
  void SetOrder(int64_t value) { FOrder = value; }

 protected:
  std::string FID;
  int64_t FOrder = 0;
};

class TkezQueueNameItemBase : public TkezQueueItemBase {
 public:
  // The name of the named queue the item belongs to.
  const std::string& Queue() const { return FQueue; }
  void SetQueue(std::string value) { FQueue = std::move(value); }

 protected:
  std::string FQueue;
};

class TkezQueueCommon : public TkezThreadList {
 public:
  ~TkezQueueCommon() override;

  bool OwnObjects() const noexcept { return FOwnObjects.load(std::memory_order_relaxed); }
  void SetOwnObjects(bool value) noexcept { FOwnObjects.store(value, std::memory_order_relaxed); }
  virtual int Count() const;
  // Walks from the last item to the first, destroying each when OwnObjects is set.
  void Clear() override;

 protected:
  // Under the lock: removes the entry at index and destroys it when OwnObjects is set.
  void DeleteAt(size_t index);

 private:
  std::atomic<bool> FOwnObjects{false};
};

class TkezQueueBase : public TkezQueueCommon {
 public:
  // The item, or null when Index is outside the queue.
  virtual TkezQueueItemBase* GetItemByIndex(int Index);
  // Appends; an identifier already present is not checked.
  virtual void AddItem(TkezQueueItemBase* aItem);

  // The first item with that identifier (exact comparison); true when one was removed.
  bool DeleteItem(const std::string& aID);
  // False when Index is outside the queue.
  bool DeleteItem(int Index);
  TkezQueueItemBase* GetItem(const std::string& aID);
  TkezQueueItemBase* GetItem(int Index) { return GetItemByIndex(Index); }

 protected:
  static TkezQueueItemBase* AsItem(TObject* entry) noexcept {
    return static_cast<TkezQueueItemBase*>(entry);
  }
  // Under the lock: the index of the first item with that identifier, or -1.
  int IndexOfID(const std::string& aID) const;
};

class TkezQueue : public TkezQueueBase {
 public:
  // Not stable: items of equal Order may change places.
  void SortByOrder(bool aAscending = true);
};

// Bounded first-in-first-out queue: adding to a full queue removes the oldest item first.
class TkezFIFOQueue : public TkezQueueBase {
 public:
  // 0 or less: unbounded.
  int32_t MaxItems() const noexcept { return FMaxItems.load(std::memory_order_relaxed); }
  void SetMaxItems(int32_t value) noexcept { FMaxItems.store(value, std::memory_order_relaxed); }

  void AddItem(TkezQueueItemBase* aItem) override;

 private:
  std::atomic<int32_t> FMaxItems{0};
};

class TkezQueueNameBase : public TkezQueueBase {
 public:
  // Set before the queue is shared.
  const std::string& QueueName() const { return FQueueName; }
  void SetQueueName(std::string value) { FQueueName = std::move(value); }

 private:
  std::string FQueueName;
};

// A plain list that owns its objects.
class TkezQueueList : public TkezThreadList {
 public:
  ~TkezQueueList() override;

  // Destroys and removes the first item until the list is empty.
  void FreeObjects();
};
