#include "kezTCP_Client.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "IdTransport.h"
#include "MainThread.h"

namespace {

// OS threads for read threads. A worker whose run ends waits up to IdleTime for the next run and
// then ends; at most MaxIdle wait at once.
class TReadWorkers {
 public:
  static constexpr size_t MaxIdle = 64;
  static constexpr std::chrono::seconds IdleTime{10};

  // Never destroyed: idle workers may still wait while the program ends.
  static TReadWorkers& Get() {
    static TReadWorkers* const workers = new TReadWorkers;
    return *workers;
  }

  void Run(std::function<void()> aRun) {
    if (HandToIdle(aRun)) return;
    auto* run = new std::function<void()>(std::move(aRun));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, TIdThread::StackSize);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t handle;
    const int error = pthread_create(&handle, &attributes, &TReadWorkers::Entry, run);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
      delete run;
      throw EThread(std::string("Thread creation error: ") + std::strerror(error));
    }
  }

 private:
  struct TWorker {
    std::condition_variable Wake;
    std::function<void()> Run;  // under FLock
  };

  // Takes aRun only when a worker waits for it.
  bool HandToIdle(std::function<void()>& aRun) {
    std::shared_ptr<TWorker> worker;
    {
      std::lock_guard<std::mutex> hold(FLock);
      if (FIdle.empty()) return false;
      worker = std::move(FIdle.back());
      FIdle.pop_back();
      worker->Run = std::move(aRun);
    }
    // After the lock, so that the worker does not wake only to wait for it; the pin keeps its
    // condition alive should it find its run and end before this call.
    worker->Wake.notify_one();
    return true;
  }

  static void* Entry(void* aRun) noexcept {
    pthread_setname_np(pthread_self(), "kezTCPRead");
    std::unique_ptr<std::function<void()>> first(static_cast<std::function<void()>*>(aRun));
    Get().Work(std::move(*first));
    return nullptr;
  }

  void Work(std::function<void()> aRun) noexcept {
    std::shared_ptr<TWorker> self;
    try {
      self = std::make_shared<TWorker>();
    } catch (...) {
      aRun();
      return;
    }
    for (;;) {
      aRun();
      aRun = nullptr;
      std::unique_lock<std::mutex> hold(FLock);
      if (FIdle.size() >= MaxIdle) return;
      FIdle.push_back(self);
      if (!self->Wake.wait_for(hold, IdleTime, [&] { return self->Run != nullptr; })) {
        std::erase(FIdle, self);
        return;
      }
      aRun = std::move(self->Run);
      self->Run = nullptr;
    }
  }

  std::mutex FLock;
  std::vector<std::shared_ptr<TWorker>> FIdle;  // under FLock
};

}  // namespace

// TkezTCPReadThread

TkezTCPReadThread::TkezTCPReadThread(TkezIdTCPClient* aClient) : FClient(aClient) {}

TkezTCPReadThread::~TkezTCPReadThread() {
  Terminate();
  FClient->ReadWake()->Signal();
  {
    std::lock_guard<std::mutex> hold(FRun->Lock);
    if (FRun->State != TState::Running) return;
  }
  if (ThreadID() == CurrentThreadId()) return;
  WaitFor();
}

void TkezTCPReadThread::Start() {
  {
    std::lock_guard<std::mutex> hold(FRun->Lock);
    if (FRun->State != TState::Created || Terminated()) return;
    FRun->State = TState::Running;
  }
  try {
    TReadWorkers::Get().Run([this, run = FRun] { Execute(*run); });
  } catch (...) {
    std::lock_guard<std::mutex> hold(FRun->Lock);
    FRun->State = TState::Created;
    throw;
  }
}

void TkezTCPReadThread::Terminate() {
  {
    std::lock_guard<std::mutex> hold(FRun->Lock);
    FTerminated.store(true, std::memory_order_release);
  }
  FRun->Changed.notify_all();
}

bool TkezTCPReadThread::IsDone() const {
  std::lock_guard<std::mutex> hold(FRun->Lock);
  return FRun->State == TState::Done;
}

void TkezTCPReadThread::WaitFor() {
  {
    std::lock_guard<std::mutex> hold(FRun->Lock);
    if (FRun->State != TState::Running) return;
  }
  if (ThreadID() == CurrentThreadId()) throw EThread("A thread cannot wait for itself");
  if (IsMainThread()) {
    // A pass that synchronises with the main thread must not wait for this wait.
    ServiceMainThreadUntil([this] { return IsDone(); });
    return;
  }
  std::unique_lock<std::mutex> hold(FRun->Lock);
  FRun->Changed.wait(hold, [this] { return FRun->State == TState::Done; });
}

void TkezTCPReadThread::Execute(TRunState& aRun) noexcept {
  FThreadID.store(CurrentThreadId(), std::memory_order_release);
  while (!Terminated()) {
    try {
      Run();
    } catch (const std::exception& e) {
      if (!HandleRunException(e)) break;
    } catch (...) {
      if (!HandleRunException(EThread("Unknown exception in thread \"kezTCPRead\""))) break;
    }
  }
  // The pooled thread goes on to other runs: it is no longer this one's.
  FThreadID.store(0, std::memory_order_release);
  {
    std::lock_guard<std::mutex> hold(aRun.Lock);
    aRun.State = TState::Done;
  }
  // The owner may destroy this object from here on; aRun stays.
  aRun.Changed.notify_all();
  WakeMainThread();
}

void TkezTCPReadThread::Run() {
  if (OnReadThread) OnReadThread();
  if (!ReadSocket.load()) {
    std::unique_lock<std::mutex> hold(FRun->Lock);
    FRun->Changed.wait_for(hold, std::chrono::milliseconds(1), [this] { return Terminated(); });
    return;
  }
  TIdIOHandler* io = FClient->IOHandler();
  // Blocks until the socket or a wake-up needs the thread; a closed socket returns at once.
  if (io->InputBufferIsEmpty()) io->CheckForDataOnSource(-1, *FClient->ReadWake());
  if (Terminated()) return;
  if (!io->InputBufferIsEmpty() && OnReadMessage) {
    struct TExecuting {
      std::atomic<bool>& Flag;
      explicit TExecuting(std::atomic<bool>& flag) : Flag(flag) { Flag.store(true); }
      ~TExecuting() { Flag.store(false); }
    } executing(FIsExecuting);
    OnReadMessage();
  }
  if (!Terminated()) io->CheckForDisconnect(true, false);
}

bool TkezTCPReadThread::HandleRunException(const std::exception& E) noexcept {
  if (TCPMode == 0) {
    Terminate();
  } else {
    ReadSocket.store(false);
  }
  if (OnReadException) {
    try {
      OnReadException(E);
    } catch (...) {
    }
  }
  if (TCPMode == 0) return false;
  return true;
}

// TkezIdTCPClient

TkezIdTCPClient::TkezIdTCPClient() = default;

TkezIdTCPClient::~TkezIdTCPClient() {
  ReleaseReadThread();
}

bool TkezIdTCPClient::IsReadThread() const noexcept {
  return FTCPRead && FTCPRead->ThreadID() == CurrentThreadId();
}

void TkezIdTCPClient::ReleaseReadThread() {
  if (!FTCPRead) return;
  FTCPRead->Terminate();
  FReadWake->Signal();
  if (IsReadThread()) {
    // Never waits for itself: the thread object lives on until the next release.
    return;
  }
  FTCPRead.reset();
  // A wake-up meant for the old thread must not end the new one's first wait.
  FReadWake->TakePending();
}

void TkezIdTCPClient::Connect() {
  ReleaseReadThread();
  TIdTCPClient::Connect();
  try {
    auto thread = std::make_unique<TkezTCPReadThread>(this);
    thread->TCPMode = TCPMode;
    thread->OnReadThread = [this] {
      if (OnThread) OnThread();
    };
    thread->OnReadMessage = [this] {
      if (OnRead) OnRead();
    };
    thread->OnReadException = [this](const std::exception& e) {
      if (OnReadException) OnReadException(e);
    };
    thread->ReadSocket.store(true);
    FTCPRead = std::move(thread);
    FTCPRead->Start();
  } catch (...) {
    TIdTCPClient::Disconnect(true);
    throw;
  }
}

void TkezIdTCPClient::StopReadThread(bool aWait) {
  if (!FTCPRead) return;
  FTCPRead->Terminate();
  FReadWake->Signal();
  if (aWait && !IsReadThread()) FTCPRead->WaitFor();
}

void TkezIdTCPClient::Disconnect(bool notifyPeer) {
  // A thread told already was woken by whoever told it.
  if (FTCPRead && !FTCPRead->Terminated()) {
    FTCPRead->Terminate();
    FReadWake->Signal();
  }
  TIdTCPClient::Disconnect(notifyPeer);
}

bool TkezIdTCPClient::Connected() {
  std::lock_guard<TkezCriticalSection> hold(FCS);
  return IOHandler() != nullptr && TIdTCPConnection::Connected();
}
