#include "kezBase_Classes.h"

#include <algorithm>
#include <cstdint>

#include "Exceptions.h"
#include "SysUtils.h"

void TkezThreadList::Clear() {
  TkezListLock lock(*this);
  lock.Items().clear();
}

TkezThreadList::TItems& TkezThreadList::LockList() {
  FLock.Acquire();
  return FList;
}

void TkezThreadList::UnlockList() {
  FCount.store(FList.size(), std::memory_order_release);
  FLock.Release();
}

void TkezThreadList::Add(TObject* Item) {
  TkezListLock lock(*this);
  TItems& items = lock.Items();
  TDuplicates duplicates = Duplicates();
  if (duplicates != dupAccept && std::find(items.begin(), items.end(), Item) != items.end()) {
    if (duplicates == dupError) {
      throw EListError("List does not allow duplicates ($0" +
                       IntToHex(reinterpret_cast<uintptr_t>(Item), 0) + ")");
    }
    return;
  }
  items.push_back(Item);
}

void TkezThreadList::AddKey(TObject* Item, const std::string& Key) {
  Add(Item);
}

void TkezThreadList::DeleteKey(int Index, const std::string& Key) {
  Delete(Index);
}

TObject* TkezThreadList::GetValue(const std::string& Key) {
  return nullptr;
}

void TkezThreadList::Delete(int Index) {
  TkezListLock lock(*this);
  TItems& items = lock.Items();
  if (Index < 0 || static_cast<size_t>(Index) >= items.size()) {
    throw EListError("List index out of bounds (" + IntToStr(Index) + ")");
  }
  items.erase(items.begin() + Index);
}

void TkezThreadList::Remove(TObject* Item) {
  RemoveItem(Item, FromBeginning);
}

void TkezThreadList::RemoveItem(TObject* Item, TDirection Direction) {
  TkezListLock lock(*this);
  TItems& items = lock.Items();
  if (Direction == FromBeginning) {
    auto found = std::find(items.begin(), items.end(), Item);
    if (found != items.end()) items.erase(found);
  } else {
    auto found = std::find(items.rbegin(), items.rend(), Item);
    if (found != items.rend()) items.erase(std::next(found).base());
  }
}

TkezQueueCommon::~TkezQueueCommon() {
  TkezQueueCommon::Clear();
}

int TkezQueueCommon::Count() const {
  std::lock_guard<TkezCriticalSection> guard(FLock);
  return static_cast<int>(FList.size());
}

void TkezQueueCommon::Clear() {
  {
    TkezListLock lock(*this);
    for (size_t index = lock.Items().size(); index > 0; --index) DeleteAt(index - 1);
  }
  TkezThreadList::Clear();
}

void TkezQueueCommon::DeleteAt(size_t index) {
  TObject* entry = FList[index];
  FList.erase(FList.begin() + static_cast<ptrdiff_t>(index));
  if (OwnObjects()) delete entry;
}

TkezQueueItemBase* TkezQueueBase::GetItemByIndex(int Index) {
  std::lock_guard<TkezCriticalSection> guard(FLock);
  if (Index < 0 || static_cast<size_t>(Index) >= FList.size()) return nullptr;
  return AsItem(FList[static_cast<size_t>(Index)]);
}

void TkezQueueBase::AddItem(TkezQueueItemBase* aItem) {
  TkezListLock lock(*this);
  lock.Items().push_back(aItem);
}

int TkezQueueBase::IndexOfID(const std::string& aID) const {
  for (size_t index = 0; index < FList.size(); ++index) {
    if (AsItem(FList[index])->GetID() == aID) return static_cast<int>(index);
  }
  return -1;
}

bool TkezQueueBase::DeleteItem(const std::string& aID) {
  TkezListLock lock(*this);
  int index = IndexOfID(aID);
  if (index < 0) return false;
  DeleteAt(static_cast<size_t>(index));
  return true;
}

bool TkezQueueBase::DeleteItem(int Index) {
  TkezListLock lock(*this);
  if (Index < 0 || static_cast<size_t>(Index) >= lock.Items().size()) return false;
  DeleteAt(static_cast<size_t>(Index));
  return true;
}

TkezQueueItemBase* TkezQueueBase::GetItem(const std::string& aID) {
  std::lock_guard<TkezCriticalSection> guard(FLock);
  int index = IndexOfID(aID);
  return index < 0 ? nullptr : AsItem(FList[static_cast<size_t>(index)]);
}

void TkezQueue::SortByOrder(bool aAscending) {
  TkezListLock lock(*this);
  std::sort(lock.Items().begin(), lock.Items().end(), [aAscending](TObject* a, TObject* b) {
    int64_t orderA = AsItem(a)->GetOrder();
    int64_t orderB = AsItem(b)->GetOrder();
    return aAscending ? orderA < orderB : orderA > orderB;
  });
}

// The bound check, the eviction and the append are one step under the lock, so concurrent adds
// cannot push the queue past MaxItems.
void TkezFIFOQueue::AddItem(TkezQueueItemBase* aItem) {
  TkezListLock lock(*this);
  int32_t maxItems = MaxItems();
  if (maxItems > 0 && lock.Items().size() >= static_cast<size_t>(maxItems)) DeleteAt(0);
  TkezQueueBase::AddItem(aItem);
}

TkezQueueList::~TkezQueueList() {
  FreeObjects();
  Clear();
}

void TkezQueueList::FreeObjects() {
  TkezListLock lock(*this);
  TItems& items = lock.Items();
  // Taken out first, so a destructor that looks at the list never meets a destroyed item.
  while (!items.empty()) {
    TItems taken;
    taken.swap(items);
    for (TObject* item : taken) delete item;
  }
}
