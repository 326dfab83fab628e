#include "IdWakeSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

void TIdWakeSignal::Signal() noexcept {
  // Already pending: the descriptor has been written, or is about to be by the Signal that set
  // the flag (Take drains it before it clears the flag).
  const bool pending = FPending.exchange(true, std::memory_order_acq_rel);
  std::shared_ptr<TIdWakeTarget> target;
  {
    std::lock_guard<std::mutex> guard(FLock);
    target = FTarget.lock();
    if (!pending && FHandle.Valid()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t written = ::write(FHandle.Get(), &one, sizeof(one));
    }
  }
  // Outside the lock: the target takes locks of its own.
  if (target) target->Wake();
}

void TIdWakeSignal::Forward(std::weak_ptr<TIdWakeTarget> target, uint64_t key) noexcept {
  std::lock_guard<std::mutex> guard(FLock);
  FTarget = std::move(target);
  FTargetKey.store(key, std::memory_order_release);
}

void TIdWakeSignal::Release() noexcept {
  std::lock_guard<std::mutex> guard(FLock);
  FHandle.Reset();
}

int TIdWakeSignal::Handle() noexcept {
  std::lock_guard<std::mutex> guard(FLock);
  if (!FHandle.Valid()) FHandle.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return FHandle.Get();
}

bool TIdWakeSignal::Take() noexcept {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FHandle.Valid()) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t read = ::read(FHandle.Get(), &count, sizeof(count));
    }
  }
  // Drained before the flag is cleared: a Signal between the two leaves the flag set, one after
  // both makes the descriptor readable again.
  return FPending.exchange(false, std::memory_order_acq_rel);
}
