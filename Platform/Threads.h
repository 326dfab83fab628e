// The lock base class and the thread class that connection threads, timers and the server's
// start and stop workers run on.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Objects.h"

// The operating system's id of the calling thread (Linux thread id).
uint32_t CurrentThreadId() noexcept;

// Base of the lock objects: something that can be acquired and released.
class TSynchroObject : public TObject {
 public:
  virtual void Acquire() = 0;
  virtual void Release() = 0;
};

// A thread object: it calls Run again and again while it loops and is not terminated (once when
// it does not loop), between BeforeRun and AfterRun.
//
// Lifetime: the owner destroys the object, which terminates the thread and waits for it; or the
// object has FreeOnTerminate set and destroys itself on its own thread when Run is done. Such an
// object is heap-allocated and nobody else deletes it or waits for it.
//
// The most-derived class's destructor (or the owner, before deleting) calls TerminateAndWaitFor(),
// so that the thread has stopped before any destructor changes the object under it; ~TIdThread
// doing it alone comes too late for a class that overrides Run.
class TIdThread : public TObject {
 public:
  // Small stacks let thousands of connection threads fit; sanitizers need roughly four times the
  // frames, so their builds get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr size_t StackSize = 1024 * 1024;
#else
  static constexpr size_t StackSize = 256 * 1024;
#endif

  // A thread made with ACreateSuspended false starts when AfterConstruction() is called, since a
  // virtual Run cannot be called before the most-derived constructor is done; NewThread<T>()
  // makes the object and calls it.
  explicit TIdThread(bool ACreateSuspended = true, bool ALoop = true, std::string AName = "");
  ~TIdThread() override;

  void AfterConstruction();

  // Creates the OS thread. Does nothing once started or when terminated before it started.
  // Raises EThread when the OS refuses the thread.
  void Start();
  void Terminate();
  bool Terminated() const noexcept {
    return FTerminated.load(std::memory_order_acquire);
  }
  // True when terminated, not started yet, or done running.
  bool Stopped() const;
  // Terminates and waits until the thread is done; on the thread itself it only terminates.
  void TerminateAndWaitFor();
  // Waits until the thread is done; at once when it never started. On the main thread it keeps
  // running calls handed to the main thread meanwhile, so that a thread that synchronises with
  // the main thread before it ends cannot deadlock the wait. Raises EThread when called on the
  // thread itself or for a thread that frees itself.
  void WaitFor();
  // Waits up to ms milliseconds or until terminated, whichever comes first; returns Terminated().
  bool WaitForTerminate(int ms);

  bool Loop() const noexcept {
    return FLoop.load(std::memory_order_relaxed);
  }
  void SetLoop(bool value) noexcept {
    FLoop.store(value, std::memory_order_relaxed);
  }

  bool FreeOnTerminate() const;
  // Once the thread is done running, setting true destroys the object at once: make it the last
  // use of the object by the caller.
  void SetFreeOnTerminate(bool value);

  std::string Name() const;
  // The OS thread takes the name when it starts (the kernel keeps 15 bytes of it).
  void SetName(std::string value);

  // The OS thread id; 0 until the thread runs.
  uint32_t ThreadID() const noexcept {
    return FThreadID.load(std::memory_order_acquire);
  }

  // Receives an exception that escaped BeforeRun, Run or AfterRun, unless HandleRunException is
  // overridden not to call it. Runs on the thread; assign it before Start.
  std::function<void(TIdThread* Sender, const std::exception& E)> OnException;

 protected:
  virtual void BeforeRun() {}
  virtual void Run() {}
  virtual void AfterRun() {}
  // Called on the thread with an exception that escaped BeforeRun, Run or AfterRun. Returning
  // true keeps the thread going; the default hands the exception to OnException and returns
  // false, which terminates the thread.
  virtual bool HandleRunException(const std::exception& E);

 private:
  enum class TState { Created, Running, Done };

  static void* ThreadEntry(void* self) noexcept;
  void Execute() noexcept;
  bool CallGuarded(void (TIdThread::*step)()) noexcept;
  void Finish() noexcept;
  bool IsDone() const;

  mutable std::mutex FLock;
  std::condition_variable FChanged;  // terminated or done
  TState FState = TState::Created;
  bool FCreateSuspended;
  bool FFreeOnTerminate = false;
  std::string FName;
  pthread_t FHandle{};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FLoop;
  std::atomic<uint32_t> FThreadID{0};
};

template <class T, class... Args>
T* NewThread(Args&&... args) {
  std::unique_ptr<T> thread(new T(std::forward<Args>(args)...));
  thread->AfterConstruction();
  return thread.release();
}
