// The transport-independent roots of connections and components: identity, byte counters,
// per-object locks, the component-state flags and the removal notices between components.
//
// Connection lifetime. A connection is reference-counted: its owner (the component that created
// it) holds one reference from construction, and anything that keeps the connection beyond the
// call it was handed in pins it with AddRef / ReleaseRef (TkezWSConnectionRef does that). Free()
// marks the connection freed and drops the owner's reference; the object is destroyed when the
// last reference goes. So:
//   - a connection is destroyed exactly once, on whatever thread drops the last reference;
//   - Free() may be called any number of times: only the first drops a reference;
//   - Freed() and Disconnected() are always safe to read on a pinned connection.
// Never delete a connection directly once it is shared; call Free().
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Lazy.h"
#include "Objects.h"
#include "kezVersion.h"
#include "kezWebSocket_Classes_SyncObjs.h"

enum TwsIPVersion : uint8_t { ipV4, ipV6 };

// What a connection speaks; trpUndefined until its first request decides.
enum TwsTransport {
  trpUndefined,
  trpRFC6455,
  trpHixie76,
  trpFlash,
  trpSSE,
  trpTCP,
  trpHTTP,
  trpRFC8441,
  trpHTTP2,
  trpUDP,
  trpQUIC
};

enum TOperation { opInsert, opRemove };

// Component state (loading, destroying) and removal notices: a component that asked another for
// notices (FreeNotification) hears through Notification when that one is destroyed.
class TkezComponent_Base : public TObject {
 public:
  TkezComponent_Base() = default;
  ~TkezComponent_Base() override;

  std::string Version() const { return kezVersionText; }

  virtual bool IsDesigning() const { return false; }
  virtual bool IsDestroying() const { return FDestroying.load(std::memory_order_acquire); }
  virtual bool IsLoading() const { return FLoading.load(std::memory_order_acquire); }

  // Loading holds back side effects of property setters until Loaded.
  void BeginLoading() { FLoading.store(true, std::memory_order_release); }
  void EndLoading();

  // Mutual: each of the two hears of the other's destruction.
  void FreeNotification(TkezComponent_Base* aComponent);
  void RemoveFreeNotification(TkezComponent_Base* aComponent);

 protected:
  virtual void Loaded() {}
  virtual void Notification(TkezComponent_Base* aComponent, TOperation aOperation) {}

  // First statement of every destructor down the chain: from here on IsDestroying is true and
  // the components that asked for notices have dropped their references to this one.
  void BeginDestroy() noexcept;

 private:
  std::atomic<bool> FDestroying{false};
  std::atomic<bool> FLoading{false};
  // Guarded by one process-wide lock: notices are rare and cross objects.
  std::vector<TkezComponent_Base*> FFreeNotifies;
};

class TkezSocketConnection_Base : public TObject {
 public:
  TkezSocketConnection_Base();
  ~TkezSocketConnection_Base() override;

  virtual void DoEnterCS() { FCS.Acquire(); }
  virtual void DoEnterCS(int index) { FCSArray.at(static_cast<size_t>(index)).Get().Acquire(); }
  virtual void DoLeaveCS() { FCS.Release(); }
  virtual void DoLeaveCS(int index) { FCSArray.at(static_cast<size_t>(index)).Get().Release(); }

  virtual bool GetActive() = 0;
  // Made on first read; 32 upper-case hexadecimal digits, never changed afterwards.
  virtual std::string GetGuid();
  virtual std::string GetIP() = 0;
  virtual std::string GetLocalIP() = 0;
  virtual uint32_t GetLocalPort() = 0;
  virtual uint32_t GetPort() = 0;
  virtual TwsIPVersion GetIPVersion() = 0;

  bool Active() { return GetActive(); }
  std::string Guid() { return GetGuid(); }
  std::string IP() { return GetIP(); }
  std::string LocalIP() { return GetLocalIP(); }
  uint32_t LocalPort() { return GetLocalPort(); }
  uint32_t Port() { return GetPort(); }
  TwsIPVersion IPVersion() { return GetIPVersion(); }

  bool IsInternal() const noexcept { return FIsInternal.load(std::memory_order_acquire); }
  void SetIsInternal(bool value) noexcept { FIsInternal.store(value, std::memory_order_release); }
  uint64_t RecBytes() const noexcept { return FRecBytes.load(std::memory_order_relaxed); }
  uint64_t SendBytes() const noexcept { return FSendBytes.load(std::memory_order_relaxed); }
  TwsTransport Transport() const noexcept { return FTransport.load(std::memory_order_acquire); }
  void SetTransport(TwsTransport value) noexcept {
    FTransport.store(value, std::memory_order_release);
  }
  // The exception being reported to the application, during that report only.
  const std::exception* RawException() const noexcept {
    return FRawException.load(std::memory_order_acquire);
  }
  void SetRawException(const std::exception* value) noexcept {
    FRawException.store(value, std::memory_order_release);
  }
  // For the application; not owned.
  TObject* Data() const noexcept { return FData.load(std::memory_order_acquire); }
  void SetData(TObject* value) noexcept { FData.store(value, std::memory_order_release); }

  // Lifetime (see the top of this file).
  void AddRef() noexcept { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  void ReleaseRef() noexcept;
  void Free() noexcept;
  bool Freed() const noexcept { return FFreed.load(std::memory_order_acquire); }

 protected:
  void AddRecBytes(uint64_t count) noexcept {
    FRecBytes.fetch_add(count, std::memory_order_relaxed);
  }
  void AddSendBytes(uint64_t count) noexcept {
    FSendBytes.fetch_add(count, std::memory_order_relaxed);
  }

  // Text fields shared between the connection's thread and writers on other threads are read
  // and written under this lock, each access on its own.
  std::string LockedRead(const std::string& field) const;
  void LockedWrite(std::string& field, std::string value);
  // The texts that most connections never set, of this class and those below it: kept together
  // and made on the first write of a non-empty one, under the same lock.
  enum TSparseText : uint8_t {
    stMsgReceived,
    stMsgException,
    stCloseReason,
    stMsgError,
    stLastSubscription,
    stLastUnSubscription,
    stPong,
    stAltSvc,
    stCount
  };
  std::string LockedRead(TSparseText aText) const;
  void LockedWrite(TSparseText aText, std::string_view value);

  // The general lock guards the compression state; lock 0 of the indexed ones the channel list,
  // lock 1 the connection's membership in its server's index and channel registry. The indexed
  // ones are made on first use: most connections take one or two of them, if any.
  TkezCriticalSection FCS;
  std::array<TLazy<TkezCriticalSection>, 6> FCSArray;

 private:
  mutable std::mutex FFieldLock;
  std::unique_ptr<std::array<std::string, stCount>> FSparseTexts;  // under FFieldLock
  // Made on first use (a std::call_once would cost every connection a futex wake-up).
  TLazy<const std::string> FGuid;
  std::atomic<bool> FIsInternal{false};
  std::atomic<uint64_t> FRecBytes{0};
  std::atomic<uint64_t> FSendBytes{0};
  std::atomic<TwsTransport> FTransport{trpUndefined};
  std::atomic<const std::exception*> FRawException{nullptr};
  std::atomic<TObject*> FData{nullptr};
  std::atomic<bool> FFreed{false};
  std::atomic<int32_t> FRefCount{1};
};

class TkezSocketConnection : public TkezSocketConnection_Base {};

// A component with a general lock, six indexed locks and a notify mode.
class TkezSocketComponent_Base : public TkezComponent_Base {
 public:
  TkezSocketComponent_Base() = default;

  virtual void DoEnterCS() { FCS.Acquire(); }
  virtual void DoEnterCS(int index) { FCSArray.at(static_cast<size_t>(index)).Acquire(); }
  virtual void DoLeaveCS() { FCS.Release(); }
  virtual void DoLeaveCS(int index) { FCSArray.at(static_cast<size_t>(index)).Release(); }
  // The locks live as long as the component.
  virtual bool AssignedCS() const { return true; }
  virtual bool AssignedCS(int index) const { return index >= 0 && index < 6; }

  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }

  TwsNotifyEvent NotifyEvents() const noexcept {
    return FNotifyEvents.load(std::memory_order_acquire);
  }
  virtual void SetNotifyEvents(TwsNotifyEvent value) {
    FNotifyEvents.store(value, std::memory_order_release);
  }

  // Ends the component's ownership of a closed connection: here at once (Free).
  virtual void DoReleaseConnection(TkezSocketConnection_Base* aConnection);

 protected:
  TkezCriticalSection FCS;
  std::array<TkezCriticalSection, 6> FCSArray;

 private:
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
};

// Holds a connection's general lock for a scope.
class TkezGeneralLock {
 public:
  explicit TkezGeneralLock(TkezSocketConnection_Base& connection) : FConnection(connection) {
    FConnection.DoEnterCS();
  }
  ~TkezGeneralLock() { FConnection.DoLeaveCS(); }
  TkezGeneralLock(const TkezGeneralLock&) = delete;
  TkezGeneralLock& operator=(const TkezGeneralLock&) = delete;

 private:
  TkezSocketConnection_Base& FConnection;
};
