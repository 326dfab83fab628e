#include "kezWebSocket_Classes_SyncObjs.h"

#include "Exceptions.h"
#include "MainThread.h"

TkezCriticalSection::TkezCriticalSection() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&FSection, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

TkezCriticalSection::~TkezCriticalSection() {
  pthread_mutex_destroy(&FSection);
}

void TkezCriticalSection::Acquire() {
  pthread_mutex_lock(&FSection);
}

// A recursive mutex refuses (EPERM) a release by a thread that does not hold it.
void TkezCriticalSection::Release() {
  pthread_mutex_unlock(&FSection);
}

bool TkezCriticalSection::TryAcquire() noexcept {
  return pthread_mutex_trylock(&FSection) == 0;
}

TkezIdThread::TkezIdThread(bool ACreateSuspended, bool ALoop, std::string AName)
    : TIdThread(ACreateSuspended, ALoop, std::move(AName)) {}

// The thread starts when the timer is enabled, so the owner's settings are in place before the
// first cycle reads them.
TkezTimer::TkezTimer(std::string ADebugName) : TkezIdThread(true, true, std::move(ADebugName)) {}

TkezTimer::~TkezTimer() {
  Terminate();
  StopMainThreadCalls();
  TerminateAndWaitFor();
}

void TkezTimer::StopMainThreadCalls() {
  std::lock_guard<std::recursive_mutex> guard(FLiveness->Lock);
  FLiveness->Alive = false;
}

void TkezTimer::SetEnabled(bool value) {
  FEnabled.store(value, std::memory_order_relaxed);
  if (value) {
    Start();
  } else {
    Terminate();
  }
}

void TkezTimer::Run() {
  try {
    if (CountDown()) Fire();
  } catch (const std::exception& e) {
    try {
      DoOnException(e);
    } catch (...) {
      // The next cycle starts normally whatever the exception handler does.
    }
  } catch (...) {
    try {
      DoOnException(EThread("Unknown exception in timer \"" + DebugName() + "\""));
    } catch (...) {
    }
  }
}

// True when the interval has run out; false when the thread was terminated meanwhile.
bool TkezTimer::CountDown() {
  int32_t countdown = Interval();
  if (countdown <= 0) {
    WaitForTerminate(100);
    return false;
  }
  while (countdown > 0) {
    if (WaitForTerminate(100)) return false;
    countdown -= 100;
  }
  return true;
}

void TkezTimer::Fire() {
  switch (NotifyEvents()) {
    case neNoSync:
      DoOnTimer();
      break;
    case neAsynchronous:
      QueueToMainThread(MainThreadCall());
      break;
    case neSynchronous:
      SynchronizeWithMainThread(MainThreadCall());
      break;
  }
}

std::function<void()> TkezTimer::MainThreadCall() {
  return [liveness = FLiveness, this] {
    std::unique_lock<std::recursive_mutex> guard(liveness->Lock);
    if (!liveness->Alive) return;
    try {
      DoOnTimer();
    } catch (...) {
      FinishMainThreadCall(guard);
      throw;
    }
    FinishMainThreadCall(guard);
  };
}

// A handler that released the timer on the main thread left the freeing to this point, where
// nothing of the timer is in use on this thread any more.
void TkezTimer::FinishMainThreadCall(std::unique_lock<std::recursive_mutex>& liveness) {
  if (!FFreeAfterCall) return;
  FFreeAfterCall = false;
  liveness.unlock();
  SetFreeOnTerminate(true);
}

void TkezTimer::FreeWhenDone() {
  if (IsExecutingOnCurrentThread() && !IsCurrentThread()) {
    FFreeAfterCall = true;
    return;
  }
  SetFreeOnTerminate(true);
}

void TkezTimer::DoOnTimer() {
  if (!OnTimer) return;
  SetExecuting(true);
  try {
    OnTimer(this);
  } catch (const std::exception& e) {
    SetExecuting(false);
    if (!OnException) throw;
    DoOnException(e);
    return;
  } catch (...) {
    SetExecuting(false);
    throw;
  }
  SetExecuting(false);
}

void TkezTimer::DoOnException(const std::exception& E) {
  if (!OnException) return;
  SetExecuting(true);
  try {
    OnException(this, E);
  } catch (...) {
    SetExecuting(false);
    throw;
  }
  SetExecuting(false);
}

void ReleaseTimer(TkezTimer*& timer) {
  TkezTimer* released = timer;
  if (released == nullptr) return;
  if (!released->IsCurrentThread() && !released->IsExecuting()) {
    // The thread ends before any destructor runs, so no virtual call meets a half-destroyed
    // object; calls still waiting for the main thread find the timer dead.
    released->Terminate();
    released->StopMainThreadCalls();
    released->TerminateAndWaitFor();
    delete released;
    timer = nullptr;
    return;
  }
  released->Terminate();
  timer = nullptr;
  // Last use: a timer whose thread has already ended may be destroyed right here.
  released->FreeWhenDone();
}
