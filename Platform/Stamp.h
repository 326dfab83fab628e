// Stamps: numbers from one process-wide counter, never handed out twice. A shared value takes a
// new stamp whenever it changes, so that a thread keeping its own copy of the value (with the
// stamp it had) learns with one atomic load, and no lock, whether the copy is still current. No
// two objects share a stamp: an object made where an old one was is not taken for it.
#pragma once

#include <atomic>
#include <cstdint>

inline uint64_t NextStamp() noexcept {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}
