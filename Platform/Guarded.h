// A value that one thread replaces while others read it: settings, option objects and texts of
// shared objects. Each read is a copy taken under the value's own lock, so a reader never sees
// half of an assignment. Its stamp (see Stamp.h) changes with every Store and Change, so that a
// thread may keep a part it reads on every request and read it again only after a change.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

#include "Stamp.h"

template <typename T>
class TGuarded {
 public:
  TGuarded() = default;
  explicit TGuarded(T value) : FValue(std::move(value)) {}
  TGuarded(const TGuarded&) = delete;
  TGuarded& operator=(const TGuarded&) = delete;

  T Load() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FValue;
  }
  void Store(T value) {
    std::lock_guard<std::mutex> guard(FLock);
    FValue = std::move(value);
    FStamp.store(NextStamp(), std::memory_order_release);
  }
  // Runs aRead on the value under its lock, to read a part without copying the whole.
  template <typename F>
  auto Read(F&& aRead) const {
    std::lock_guard<std::mutex> guard(FLock);
    return std::forward<F>(aRead)(std::as_const(FValue));
  }
  // Runs aChange on the value under its lock, to change a part of it.
  template <typename F>
  auto Change(F&& aChange) {
    std::lock_guard<std::mutex> guard(FLock);
    // Taken again on the way out, after aChange, whether it returns or throws.
    struct TRestamp {
      std::atomic<uint64_t>& Stamp;
      ~TRestamp() { Stamp.store(NextStamp(), std::memory_order_release); }
    } restamp{FStamp};
    return std::forward<F>(aChange)(FValue);
  }
  // The calling thread's copy of what aRead makes of the value, made again only after a change:
  // for a part read on every request, without the lock. aRead must depend on the value only; one
  // copy is kept per thread and call site, and the stamp tells one object from another.
  template <typename F>
  auto Kept(F&& aRead) const {
    using TPart = std::decay_t<decltype(aRead(std::as_const(FValue)))>;
    struct TKept {
      uint64_t Stamp = 0;
      TPart Value{};
    };
    thread_local TKept kept;
    const uint64_t stamp = Stamp();
    if (kept.Stamp != stamp) kept = TKept{stamp, Read(std::forward<F>(aRead))};
    return kept.Value;
  }
  // Read before the value: a copy read after it is at least as new as the stamp.
  uint64_t Stamp() const noexcept { return FStamp.load(std::memory_order_acquire); }

 private:
  mutable std::mutex FLock;
  T FValue{};
  std::atomic<uint64_t> FStamp{NextStamp()};
};
