#include "Threads.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "Exceptions.h"
#include "MainThread.h"

uint32_t CurrentThreadId() noexcept {
  thread_local const uint32_t id = static_cast<uint32_t>(gettid());
  return id;
}

TIdThread::TIdThread(bool ACreateSuspended, bool ALoop, std::string AName)
    : FCreateSuspended(ACreateSuspended), FName(std::move(AName)), FLoop(ALoop) {}

TIdThread::~TIdThread() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FState == TState::Created) return;
  }
  if (ThreadID() == CurrentThreadId()) {
    // Freeing itself at the end of its run: nobody is left to join it.
    pthread_detach(FHandle);
    return;
  }
  TerminateAndWaitFor();
  pthread_join(FHandle, nullptr);
}

void TIdThread::AfterConstruction() {
  if (!FCreateSuspended) Start();
}

void TIdThread::Start() {
  std::lock_guard<std::mutex> guard(FLock);
  if (FState != TState::Created || Terminated()) return;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, StackSize);
  int error = pthread_create(&FHandle, &attributes, &TIdThread::ThreadEntry, this);
  pthread_attr_destroy(&attributes);
  if (error != 0) throw EThread(std::string("Thread creation error: ") + std::strerror(error));
  FState = TState::Running;
}

void TIdThread::Terminate() {
  std::lock_guard<std::mutex> guard(FLock);
  FTerminated.store(true, std::memory_order_release);
  FChanged.notify_all();
}

bool TIdThread::Stopped() const {
  std::lock_guard<std::mutex> guard(FLock);
  return Terminated() || FState != TState::Running;
}

bool TIdThread::IsDone() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FState == TState::Done;
}

void TIdThread::TerminateAndWaitFor() {
  Terminate();
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FState == TState::Created) return;
  }
  if (ThreadID() == CurrentThreadId()) return;
  if (IsMainThread()) {
    ServiceMainThreadUntil([this] { return IsDone(); });
    return;
  }
  std::unique_lock<std::mutex> guard(FLock);
  FChanged.wait(guard, [this] { return FState == TState::Done; });
}

void TIdThread::WaitFor() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FState == TState::Created) return;
    if (FFreeOnTerminate) throw EThread("Cannot wait for a thread that frees itself");
  }
  if (ThreadID() == CurrentThreadId()) throw EThread("A thread cannot wait for itself");
  if (IsMainThread()) {
    ServiceMainThreadUntil([this] { return IsDone(); });
    return;
  }
  std::unique_lock<std::mutex> guard(FLock);
  FChanged.wait(guard, [this] { return FState == TState::Done; });
}

bool TIdThread::WaitForTerminate(int ms) {
  std::unique_lock<std::mutex> guard(FLock);
  FChanged.wait_for(guard, std::chrono::milliseconds(ms), [this] { return Terminated(); });
  return Terminated();
}

bool TIdThread::FreeOnTerminate() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FFreeOnTerminate;
}

void TIdThread::SetFreeOnTerminate(bool value) {
  bool freeNow;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FFreeOnTerminate = value;
    freeNow = value && FState == TState::Done;
  }
  if (freeNow) delete this;
}

std::string TIdThread::Name() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FName;
}

void TIdThread::SetName(std::string value) {
  std::lock_guard<std::mutex> guard(FLock);
  FName = std::move(value);
}

bool TIdThread::HandleRunException(const std::exception& E) {
  if (OnException) OnException(this, E);
  return false;
}

void* TIdThread::ThreadEntry(void* self) noexcept {
  static_cast<TIdThread*>(self)->Execute();
  return nullptr;
}

void TIdThread::Execute() noexcept {
  FThreadID.store(CurrentThreadId(), std::memory_order_release);
  std::string name = Name();
  if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  if (!Terminated() && CallGuarded(&TIdThread::BeforeRun)) {
    if (Loop()) {
      while (Loop() && !Terminated() && CallGuarded(&TIdThread::Run)) {
      }
    } else {
      CallGuarded(&TIdThread::Run);
    }
    CallGuarded(&TIdThread::AfterRun);
  }
  Finish();
}

bool TIdThread::CallGuarded(void (TIdThread::*step)()) noexcept {
  auto handle = [this](const std::exception& e) {
    bool keepRunning = false;
    try {
      keepRunning = HandleRunException(e);
    } catch (...) {
    }
    if (!keepRunning) Terminate();
    return keepRunning;
  };
  try {
    (this->*step)();
    return true;
  } catch (const std::exception& e) {
    return handle(e);
  } catch (...) {
    return handle(EThread("Unknown exception in thread \"" + Name() + "\""));
  }
}

void TIdThread::Finish() noexcept {
  bool freeSelf;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FState = TState::Done;
    freeSelf = FFreeOnTerminate;
    FChanged.notify_all();
  }
  // The owner may destroy this object from here on, unless it frees itself.
  WakeMainThread();
  if (freeSelf) delete this;
}
