#include "kezSocket_Classes.h"

#include <algorithm>

#include "kezBase_Helpers.h"

namespace {

std::mutex& FreeNotifyLock() {
  static std::mutex lock;
  return lock;
}

void AddUnique(std::vector<TkezComponent_Base*>& list, TkezComponent_Base* item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

void RemoveAll(std::vector<TkezComponent_Base*>& list, TkezComponent_Base* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

TkezComponent_Base::~TkezComponent_Base() {
  BeginDestroy();
}

void TkezComponent_Base::EndLoading() {
  if (!FLoading.exchange(false, std::memory_order_acq_rel)) return;
  Loaded();
}

void TkezComponent_Base::FreeNotification(TkezComponent_Base* aComponent) {
  if (aComponent == nullptr || aComponent == this) return;
  std::lock_guard<std::mutex> guard(FreeNotifyLock());
  AddUnique(FFreeNotifies, aComponent);
  AddUnique(aComponent->FFreeNotifies, this);
}

void TkezComponent_Base::RemoveFreeNotification(TkezComponent_Base* aComponent) {
  if (aComponent == nullptr || aComponent == this) return;
  std::lock_guard<std::mutex> guard(FreeNotifyLock());
  RemoveAll(FFreeNotifies, aComponent);
  RemoveAll(aComponent->FFreeNotifies, this);
}

void TkezComponent_Base::BeginDestroy() noexcept {
  if (FDestroying.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<TkezComponent_Base*> others;
  {
    std::lock_guard<std::mutex> guard(FreeNotifyLock());
    others.swap(FFreeNotifies);
    for (TkezComponent_Base* other : others) RemoveAll(other->FFreeNotifies, this);
  }
  for (TkezComponent_Base* other : others) {
    try {
      other->Notification(this, opRemove);
    } catch (...) {
    }
  }
}

TkezSocketConnection_Base::TkezSocketConnection_Base() = default;

TkezSocketConnection_Base::~TkezSocketConnection_Base() = default;

std::string TkezSocketConnection_Base::GetGuid() {
  return FGuid.Get([] { return std::make_unique<const std::string>(kezNewGuidText()); });
}

void TkezSocketConnection_Base::ReleaseRef() noexcept {
  if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void TkezSocketConnection_Base::Free() noexcept {
  if (FFreed.exchange(true, std::memory_order_acq_rel)) return;
  ReleaseRef();
}

std::string TkezSocketConnection_Base::LockedRead(const std::string& field) const {
  std::lock_guard<std::mutex> guard(FFieldLock);
  return field;
}

void TkezSocketConnection_Base::LockedWrite(std::string& field, std::string value) {
  std::lock_guard<std::mutex> guard(FFieldLock);
  field = std::move(value);
}

std::string TkezSocketConnection_Base::LockedRead(TSparseText aText) const {
  std::lock_guard<std::mutex> guard(FFieldLock);
  return FSparseTexts ? (*FSparseTexts)[aText] : std::string();
}

void TkezSocketConnection_Base::LockedWrite(TSparseText aText, std::string_view value) {
  std::lock_guard<std::mutex> guard(FFieldLock);
  if (!FSparseTexts) {
    if (value.empty()) return;
    FSparseTexts = std::make_unique<std::array<std::string, stCount>>();
  }
  // Into the text's own storage: one rewritten on every message allocates once.
  (*FSparseTexts)[aText].assign(value);
}

void TkezSocketComponent_Base::DoReleaseConnection(TkezSocketConnection_Base* aConnection) {
  if (aConnection != nullptr) aConnection->Free();
}
