#include "IdScheduler.h"

#include "MainThread.h"

// A thread that runs the tasks handed to it, one at a time, until it is told to stop.
class TIdSchedulerOfThread::TTaskThread : public TIdThread {
 public:
  explicit TTaskThread(TIdSchedulerOfThread* owner)
      : TIdThread(true, true, "IdTaskThread"), FOwner(owner) {}

  ~TTaskThread() override {
    {
      std::lock_guard<std::mutex> guard(FOwner->FLock);
      FStop = true;
    }
    FWake.notify_one();
    TerminateAndWaitFor();
  }

  // Both under the owner's lock.
  void Assign(std::function<void()> task) {
    FTask = std::move(task);
    FWake.notify_one();
  }
  void Stop() {
    FStop = true;
    FWake.notify_one();
  }

 protected:
  void Run() override {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> guard(FOwner->FLock);
      FWake.wait(guard, [this] { return FTask || FStop; });
      if (!FTask) {
        Terminate();
        return;
      }
      task.swap(FTask);
    }
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; a stray one must not end a pooled thread.
    }
    // The task's captures go now, on this thread, before the scheduler hears it is done.
    task = nullptr;
    FOwner->TaskDone(this);
  }

 private:
  TIdSchedulerOfThread* FOwner;
  std::condition_variable FWake;
  std::function<void()> FTask;  // under the owner's lock
  bool FStop = false;           // under the owner's lock
};

TIdSchedulerOfThread::~TIdSchedulerOfThread() {
  ReapStopped();
}

int TIdSchedulerOfThread::MaxThreads() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FMaxThreads;
}

void TIdSchedulerOfThread::SetMaxThreads(int value) {
  std::lock_guard<std::mutex> guard(FLock);
  FMaxThreads = value;
}

int TIdSchedulerOfThread::ActiveTasks() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FActiveTasks;
}

void TIdSchedulerOfThread::NotifyChanged() {
  FChanged.notify_all();
  // Never under FLock: the main thread looks at its condition under the queue's lock.
  WakeMainThread();
}

void TIdSchedulerOfThread::ReapStopped() {
  std::vector<TTaskThread*> stopped;
  {
    std::lock_guard<std::mutex> guard(FLock);
    stopped.swap(FStopped);
  }
  for (TTaskThread* thread : stopped) delete thread;
}

bool TIdSchedulerOfThread::StartTaskThread(std::function<void()> task) {
  try {
    auto thread = std::make_unique<TTaskThread>(this);
    {
      std::lock_guard<std::mutex> guard(FLock);
      thread->Assign(std::move(task));
    }
    thread->Start();
    thread.release();
    return true;
  } catch (const std::exception&) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      --FActiveTasks;
    }
    NotifyChanged();
    return false;
  }
}

void TIdSchedulerOfThread::Shutdown() {
  if (IsMainThread()) {
    // Tasks may be waiting for the main thread to run a call of theirs.
    ServiceMainThreadUntil([this] { return ActiveTasks() == 0; });
  } else {
    std::unique_lock<std::mutex> guard(FLock);
    FChanged.wait(guard, [this] { return FActiveTasks == 0; });
  }
  ReapStopped();
}

// Thread per task

bool TIdSchedulerOfThreadDefault::Schedule(std::function<void()> task) {
  ReapStopped();
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!BelowMaxThreads()) return false;
    ++FActiveTasks;
  }
  return StartTaskThread(std::move(task));
}

void TIdSchedulerOfThreadDefault::TaskDone(TTaskThread* thread) {
  std::vector<TTaskThread*> earlier;
  {
    std::lock_guard<std::mutex> guard(FLock);
    --FActiveTasks;
    thread->Stop();
    earlier.swap(FStopped);
    FStopped.push_back(thread);
  }
  NotifyChanged();
  // Threads that stopped before this one are joined here, so that after a wave of closing
  // connections at most one stopped thread keeps its stack until the next accept.
  for (TTaskThread* stopped : earlier) delete stopped;
}

// Thread pool

TIdSchedulerOfThreadPool::~TIdSchedulerOfThreadPool() {
  Shutdown();
}

int TIdSchedulerOfThreadPool::PoolSize() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FPoolSize;
}

void TIdSchedulerOfThreadPool::SetPoolSize(int value) {
  std::lock_guard<std::mutex> guard(FLock);
  FPoolSize = value;
}

int TIdSchedulerOfThreadPool::IdleThreads() const {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int>(FIdle.size());
}

TIdSchedulerOfThread::TTaskThread* TIdSchedulerOfThreadPool::NewPoolThread() {
  auto thread = std::make_unique<TTaskThread>(this);
  thread->Start();
  return thread.release();
}

void TIdSchedulerOfThreadPool::Init() {
  for (int i = PoolSize() - IdleThreads(); i > 0; --i) {
    TTaskThread* thread = NewPoolThread();
    std::lock_guard<std::mutex> guard(FLock);
    FIdle.push_back(thread);
  }
}

bool TIdSchedulerOfThreadPool::Schedule(std::function<void()> task) {
  ReapStopped();
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!BelowMaxThreads()) return false;
    ++FActiveTasks;
    if (!FIdle.empty()) {
      TTaskThread* thread = FIdle.back();
      FIdle.pop_back();
      thread->Assign(std::move(task));
      return true;
    }
  }
  return StartTaskThread(std::move(task));
}

void TIdSchedulerOfThreadPool::TaskDone(TTaskThread* thread) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    --FActiveTasks;
    if (static_cast<int>(FIdle.size()) < FPoolSize) {
      FIdle.push_back(thread);
    } else {
      thread->Stop();
      FStopped.push_back(thread);
    }
  }
  NotifyChanged();
}

void TIdSchedulerOfThreadPool::Shutdown() {
  TIdSchedulerOfThread::Shutdown();
  {
    std::lock_guard<std::mutex> guard(FLock);
    for (TTaskThread* thread : FIdle) {
      thread->Stop();
      FStopped.push_back(thread);
    }
    FIdle.clear();
  }
  ReapStopped();
}
