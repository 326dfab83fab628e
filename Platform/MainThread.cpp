#include "MainThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "Exceptions.h"
#include "SysUtils.h"
#include "Threads.h"

namespace {

std::atomic<uint32_t> gMainThreadId{CurrentThreadId()};

struct TPendingCall {
  std::function<void()> Call;
  bool Synchronous = false;
  bool Done = false;  // guarded by the queue's lock
  std::exception_ptr Error;
};

using TPendingCalls = std::deque<std::shared_ptr<TPendingCall>>;

struct TMainThreadQueue {
  std::mutex Lock;
  std::condition_variable Arrived;    // a call was handed over, or WakeMainThread
  std::condition_variable Completed;  // a synchronous call has run
  TPendingCalls Pending;
  std::function<void(std::exception_ptr)> ExceptionHandler;
};

// Never destroyed: threads may still hand over calls while the program exits.
TMainThreadQueue& Queue() {
  static TMainThreadQueue* queue = new TMainThreadQueue;
  return *queue;
}

void RequireMainThread(const char* what) {
  if (IsMainThread()) return;
  throw EThread(std::string(what) + " called from thread $" + IntToHex(CurrentThreadId(), 0) +
                ", which is NOT the main thread");
}

void ReportQueuedException(const std::exception_ptr& error) {
  std::function<void(std::exception_ptr)> handler;
  {
    std::lock_guard<std::mutex> guard(Queue().Lock);
    handler = Queue().ExceptionHandler;
  }
  try {
    if (handler) {
      handler(error);
      return;
    }
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", ExceptionText(e).c_str());
  } catch (...) {
    std::fprintf(stderr, "Exception: unknown exception in a call on the main thread\n");
  }
}

void RunPendingCall(TPendingCall& pending) {
  std::exception_ptr error;
  try {
    pending.Call();
  } catch (...) {
    error = std::current_exception();
  }
  if (!pending.Synchronous) {
    if (error) ReportQueuedException(error);
    return;
  }
  TMainThreadQueue& queue = Queue();
  {
    std::lock_guard<std::mutex> guard(queue.Lock);
    // Handed over whole: the waiting thread then holds the only reference to the exception.
    pending.Error = std::move(error);
    pending.Done = true;
  }
  queue.Completed.notify_all();
}

void HandOver(std::shared_ptr<TPendingCall> pending) {
  TMainThreadQueue& queue = Queue();
  {
    std::lock_guard<std::mutex> guard(queue.Lock);
    queue.Pending.push_back(std::move(pending));
  }
  queue.Arrived.notify_all();
}

}  // namespace

uint32_t MainThreadId() noexcept {
  return gMainThreadId.load(std::memory_order_acquire);
}

bool IsMainThread() noexcept {
  return CurrentThreadId() == MainThreadId();
}

void SetMainThread() noexcept {
  gMainThreadId.store(CurrentThreadId(), std::memory_order_release);
}

void QueueToMainThread(std::function<void()> call) {
  auto pending = std::make_shared<TPendingCall>();
  pending->Call = std::move(call);
  HandOver(std::move(pending));
}

void SynchronizeWithMainThread(std::function<void()> call) {
  if (IsMainThread()) {
    call();
    return;
  }
  auto pending = std::make_shared<TPendingCall>();
  pending->Call = std::move(call);
  pending->Synchronous = true;
  HandOver(pending);
  TMainThreadQueue& queue = Queue();
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> guard(queue.Lock);
    queue.Completed.wait(guard, [&] { return pending->Done; });
    error = std::move(pending->Error);
  }
  if (error) std::rethrow_exception(error);
}

bool CheckSynchronize(int timeoutMs) {
  RequireMainThread("CheckSynchronize");
  TMainThreadQueue& queue = Queue();
  TPendingCalls batch;
  {
    std::unique_lock<std::mutex> guard(queue.Lock);
    if (timeoutMs > 0) {
      queue.Arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return !queue.Pending.empty(); });
    }
    batch.swap(queue.Pending);
  }
  for (auto& pending : batch) RunPendingCall(*pending);
  return !batch.empty();
}

void ServiceMainThreadUntil(const std::function<bool()>& done) {
  RequireMainThread("ServiceMainThreadUntil");
  TMainThreadQueue& queue = Queue();
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(queue.Lock);
      bool finished = false;
      queue.Arrived.wait(guard, [&] { return (finished = done()) || !queue.Pending.empty(); });
      if (finished) return;
    }
    CheckSynchronize(0);
  }
}

void WakeMainThread() noexcept {
  TMainThreadQueue& queue = Queue();
  // Taking the lock orders the waker's change before the waiter's next look at done().
  { std::lock_guard<std::mutex> guard(queue.Lock); }
  queue.Arrived.notify_all();
}

void SetMainThreadExceptionHandler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard<std::mutex> guard(Queue().Lock);
  Queue().ExceptionHandler = std::move(handler);
}
