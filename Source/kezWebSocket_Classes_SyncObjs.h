// Locks, the engine's thread class and the thread-based timer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Objects.h"
#include "Threads.h"

// How a component delivers its events: on the thread where they happen, posted to the main
// thread without waiting, or run on the main thread while the raising thread waits.
enum TwsNotifyEvent { neNoSync = 0, neAsynchronous = 1, neSynchronous = 2 };

// A recursive lock: the thread that holds it may acquire it again and releases it as often.
// Also usable with std::lock_guard and std::unique_lock.
class TkezCriticalSection : public TSynchroObject {
 public:
  TkezCriticalSection();
  ~TkezCriticalSection() override;

  // Failures are swallowed: a lock that cannot be taken or released leaves nothing to report.
  void Acquire() override;
  void Release() override;
  // True when entered without waiting; false when another thread holds the section.
  bool TryAcquire() noexcept;

  void lock() { Acquire(); }
  void unlock() { Release(); }
  bool try_lock() noexcept { return TryAcquire(); }

 private:
  pthread_mutex_t FSection;
};

// An object guarded by a lock of its own.
class TkezThreadSafeBase : public TObject {
 public:
  TkezThreadSafeBase() = default;

 protected:
  virtual void EnterSection() { FSection.Acquire(); }
  virtual void LeaveSection() { FSection.Release(); }

 private:
  TkezCriticalSection FSection;
};

class TkezThreadSafe : public TkezThreadSafeBase {
 public:
  void EnterCS() { EnterSection(); }
  void LeaveCS() { LeaveSection(); }

  void lock() { EnterCS(); }
  void unlock() { LeaveCS(); }
};

// The engine's thread: a debug name and the id of the thread it runs on.
class TkezIdThread : public TIdThread {
 public:
  explicit TkezIdThread(bool ACreateSuspended = true, bool ALoop = true, std::string AName = "");

  std::string DebugName() const { return Name(); }
  void SetDebugName(std::string value) { SetName(std::move(value)); }
  // 0 until the thread first runs.
  uint32_t ThreadId() const noexcept { return ThreadID(); }
  // True while one of the thread's handlers runs, on whatever thread that is (read across
  // threads by ReleaseTimer).
  bool IsExecuting() const noexcept { return FExecutingOn.load(std::memory_order_acquire) != 0; }
  bool IsCurrentThread() const noexcept { return ThreadId() == CurrentThreadId(); }

 protected:
  // Marks a handler as running on the calling thread, or as done.
  void SetExecuting(bool value) noexcept {
    FExecutingOn.store(value ? CurrentThreadId() : 0, std::memory_order_release);
  }
  bool IsExecutingOnCurrentThread() const noexcept {
    return FExecutingOn.load(std::memory_order_acquire) == CurrentThreadId();
  }

 private:
  std::atomic<uint32_t> FExecutingOn{0};
};

using TkezTimerOnException = std::function<void(TObject* Sender, const std::exception& E)>;

// Fires OnTimer every Interval milliseconds (rounded up to a multiple of 100) on its own thread,
// or on the main thread as NotifyEvents asks. Enabled starts the thread; disabling terminates it
// for good: a disabled timer is released (ReleaseTimer) and made anew.
//
// Assign the events and NotifyEvents before enabling. Calls handed to the main thread share a
// liveness token with the timer: the destructor marks it dead, waiting for a call in progress, so
// a call that runs after the timer is gone does nothing. Release timers with ReleaseTimer, which
// stops the thread before the destructors run; a subclass deleted otherwise calls
// StopMainThreadCalls() and TerminateAndWaitFor() first in its destructor.
class TkezTimer : public TkezIdThread {
 public:
  explicit TkezTimer(std::string ADebugName = "");
  ~TkezTimer() override;

  int32_t Interval() const noexcept { return FInterval.load(std::memory_order_relaxed); }
  // Each cycle uses the value it reads at its start; a cycle with 0 or less waits 100 ms and
  // does not fire.
  void SetInterval(int32_t value) noexcept { FInterval.store(value, std::memory_order_relaxed); }
  bool Enabled() const noexcept { return FEnabled.load(std::memory_order_relaxed); }
  void SetEnabled(bool value);
  TwsNotifyEvent NotifyEvents() const noexcept {
    return FNotifyEvents.load(std::memory_order_relaxed);
  }
  void SetNotifyEvents(TwsNotifyEvent value) noexcept {
    FNotifyEvents.store(value, std::memory_order_relaxed);
  }

  TNotifyEvent OnTimer;
  TkezTimerOnException OnException;

  // Calls OnTimer; an exception from it goes to DoOnException when OnException is assigned and
  // is raised again otherwise.
  virtual void DoOnTimer();
  virtual void DoOnException(const std::exception& E);

 protected:
  void Run() override;
  // Waits for a call on the main thread in progress; later ones do nothing.
  void StopMainThreadCalls();

 private:
  friend void ReleaseTimer(TkezTimer*& timer);

  struct TLiveness {
    std::recursive_mutex Lock;
    bool Alive = true;
  };

  bool CountDown();
  void Fire();
  std::function<void()> MainThreadCall();
  void FreeWhenDone();
  void FinishMainThreadCall(std::unique_lock<std::recursive_mutex>& liveness);

  // Set and read on the main thread only, inside a call of this timer.
  bool FFreeAfterCall = false;

  std::atomic<int32_t> FInterval{60000};
  std::atomic<bool> FEnabled{false};
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
  std::shared_ptr<TLiveness> FLiveness = std::make_shared<TLiveness>();
};

// Releases a timer and nulls the reference. From another thread while no handler of the timer
// runs: terminates it, waits for its thread and destroys it. From the timer's own thread or while
// its handler runs: lets it destroy itself when its thread ends, without waiting.
void ReleaseTimer(TkezTimer*& timer);
