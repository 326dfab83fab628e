// A value that one thread replaces while others read it: settings, option objects and texts of
// shared objects. Each read is a copy taken under the value's own lock, so a reader never sees
// half of an assignment.
#pragma once

#include <mutex>
#include <utility>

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
    return std::forward<F>(aChange)(FValue);
  }

 private:
  mutable std::mutex FLock;
  T FValue{};
};
