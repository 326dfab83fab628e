// Schedulers: the threads on which a server runs its connections.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "IdTransport.h"
#include "Objects.h"
#include "Threads.h"

KEZ_DECLARE_EXCEPTION(EIdSchedulerException, EIdException);

class TIdEventEngine;

// Runs each task it accepts on a thread of its own until the task returns.
class TIdScheduler : public TObject {
 public:
  // When the server activates.
  virtual void Init() {}
  // Starts task on a thread; false when no thread can be had (the task is then not run).
  virtual bool Schedule(std::function<void()> task) = 0;
  // Waits until every task has returned, then ends the scheduler's threads and waits for them.
  // The scheduler can be used again after Init.
  virtual void Shutdown() = 0;
  // The readiness engine whose yarns run the server's connections; null: a thread each.
  virtual TIdEventEngine* Engine() noexcept { return nullptr; }
  // With an engine: connections a listener accepts per readiness before others get a turn.
  virtual int AcceptBurst() const noexcept { return 1; }
};

// Threads of the schedulers below; at most MaxThreads run tasks at once (0: no limit).
class TIdSchedulerOfThread : public TIdScheduler {
 public:
  TIdSchedulerOfThread() = default;
  ~TIdSchedulerOfThread() override;

  int MaxThreads() const;
  void SetMaxThreads(int value);
  // Tasks running now.
  int ActiveTasks() const;

  void Shutdown() override;

 protected:
  class TTaskThread;

  // Under FLock: whether one more task may start.
  bool BelowMaxThreads() const { return FMaxThreads <= 0 || FActiveTasks < FMaxThreads; }
  // Runs on a task's thread after the task returned.
  virtual void TaskDone(TTaskThread* thread) = 0;
  // Starts a new thread with task, the task already counted in FActiveTasks; on failure the
  // count is taken back and the task is dropped unrun.
  bool StartTaskThread(std::function<void()> task);
  // Destroys (and so joins) the threads that have stopped.
  void ReapStopped();
  void NotifyChanged();

  mutable std::mutex FLock;
  std::condition_variable FChanged;
  int FMaxThreads = 0;
  int FActiveTasks = 0;
  std::vector<TTaskThread*> FStopped;  // done, to be destroyed by another thread
};

// A new thread for every task, ended when the task returns (the thread-per-connection model).
class TIdSchedulerOfThreadDefault : public TIdSchedulerOfThread {
 public:
  bool Schedule(std::function<void()> task) override;

 protected:
  void TaskDone(TTaskThread* thread) override;
};

// Threads that go back to a pool after their task: PoolSize of them are made at Init and kept
// ready; more are made on demand up to MaxThreads and end after their task while the pool is full.
class TIdSchedulerOfThreadPool : public TIdSchedulerOfThread {
 public:
  TIdSchedulerOfThreadPool() = default;
  ~TIdSchedulerOfThreadPool() override;

  int PoolSize() const;
  void SetPoolSize(int value);
  // Threads waiting in the pool now.
  int IdleThreads() const;

  void Init() override;
  bool Schedule(std::function<void()> task) override;
  void Shutdown() override;

 protected:
  void TaskDone(TTaskThread* thread) override;

 private:
  TTaskThread* NewPoolThread();

  int FPoolSize = 32;
  std::vector<TTaskThread*> FIdle;
};
