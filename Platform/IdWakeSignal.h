// Wakes a thread that waits for its connection's socket when something else needs it: a write
// queued for the connection, a disconnect, a server stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "IdSocket.h"

// Told of every Signal, when a signal forwards to it.
class TIdWakeTarget {
 public:
  virtual void Wake() noexcept = 0;

 protected:
  ~TIdWakeTarget() = default;
};

// A level-triggered flag with a descriptor to poll. Signal may come from any thread at any time;
// one thread waits. The descriptor (an eventfd) is made on the waiter's first Handle, so that a
// connection that never waits holds none.
//
// Waiter's protocol: Handle(), then TakePending() (true: return at once), then poll the socket and
// Handle() together; when the poll returns, Take(). A Signal racing with any step is
// seen either by a Take or by the poll.
class TIdWakeSignal {
 public:
  TIdWakeSignal() = default;
  TIdWakeSignal(const TIdWakeSignal&) = delete;
  TIdWakeSignal& operator=(const TIdWakeSignal&) = delete;

  void Signal() noexcept;
  // Closes the descriptor once nobody will wait any more (the connection has ended); a later
  // wait would make a new one.
  void Release() noexcept;
  // The descriptor to poll for reading; -1 when none could be made (then only Take tells).
  int Handle() noexcept;
  // Whether a Signal came since the last Take; clears it.
  bool Take() noexcept;
  // The same without touching the descriptor when nothing is pending: before a wait. (A count
  // left in the descriptor only ends the next wait early, where Take clears it.)
  bool TakePending() noexcept { return FPending.load(std::memory_order_acquire) && Take(); }
  // From now on every Signal also wakes target, while it lives (a waiter on the readiness
  // engine has no descriptor to poll). Set it before TakePending, like Handle. key names the
  // target and no other over the process's life (a stamp), so that a waiter may ask with one
  // load whether its signal forwards to it already: it waits on every pass.
  void Forward(std::weak_ptr<TIdWakeTarget> target, uint64_t key) noexcept;
  bool ForwardsTo(uint64_t key) const noexcept {
    return FTargetKey.load(std::memory_order_acquire) == key;
  }

 private:
  std::mutex FLock;
  TIdSocketFd FHandle;                   // under FLock
  std::weak_ptr<TIdWakeTarget> FTarget;  // under FLock
  std::atomic<uint64_t> FTargetKey{0};   // changed under FLock, with FTarget
  std::atomic<bool> FPending{false};
};
