// An object made on first use by whichever thread asks first: until then it costs one pointer.
// Two threads that race both build one; the loser's is freed, and both use the winner's.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

template <typename T>
class TLazy {
 public:
  TLazy() = default;
  ~TLazy() { delete FObject.load(std::memory_order_acquire); }
  TLazy(const TLazy&) = delete;
  TLazy& operator=(const TLazy&) = delete;

  T& Get() {
    return Get([] { return std::make_unique<T>(); });
  }
  // aMake returns a std::unique_ptr<T>; it runs only while nothing is made yet.
  template <typename F>
  T& Get(F&& aMake) {
    T* object = FObject.load(std::memory_order_acquire);
    if (object != nullptr) return *object;
    std::unique_ptr<T> made = std::forward<F>(aMake)();
    if (FObject.compare_exchange_strong(object, made.get(), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      return *made.release();
    }
    return *object;
  }
  // Null until made.
  T* IfMade() const noexcept { return FObject.load(std::memory_order_acquire); }
  // Frees the object; only while no other thread can be using it.
  void Reset() noexcept { delete FObject.exchange(nullptr, std::memory_order_acq_rel); }

 private:
  std::atomic<T*> FObject{nullptr};
};
