#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "Guarded.h"
#include "MainThread.h"
#include "Threads.h"

namespace {

using namespace std::chrono_literals;

// Guards against a hang only; never a speed threshold.
constexpr auto kLiveness = 30s;

// Counts its steps; each Run waits a little so a looping thread does not spin.
class TCountingThread : public TIdThread {
 public:
  using TIdThread::TIdThread;
  ~TCountingThread() override {
    TerminateAndWaitFor();
    if (OnDestroy) OnDestroy();
  }

  std::atomic<int> BeforeRuns{0}, Runs{0}, AfterRuns{0};
  std::promise<void> ReachedThree;
  std::function<void()> RunStep;
  std::function<void()> OnDestroy;

 protected:
  void BeforeRun() override { ++BeforeRuns; }
  void Run() override {
    if (RunStep) RunStep();
    if (++Runs == 3) ReachedThree.set_value();
    WaitForTerminate(1);
  }
  void AfterRun() override { ++AfterRuns; }
};

TEST(TIdThread, LoopingThreadRunsUntilTerminated) {
  TCountingThread thread(true, true, "counting");
  EXPECT_TRUE(thread.Stopped());
  EXPECT_EQ(thread.ThreadID(), 0u);
  thread.Start();
  ASSERT_EQ(thread.ReachedThree.get_future().wait_for(kLiveness), std::future_status::ready);
  EXPECT_FALSE(thread.Stopped());
  EXPECT_NE(thread.ThreadID(), 0u);
  EXPECT_NE(thread.ThreadID(), CurrentThreadId());
  thread.Terminate();
  thread.WaitFor();
  EXPECT_TRUE(thread.Stopped());
  EXPECT_EQ(thread.BeforeRuns, 1);
  EXPECT_EQ(thread.AfterRuns, 1);
  int runs = thread.Runs;
  EXPECT_GE(runs, 3);
  thread.Start();  // a finished thread does not start again
  thread.WaitFor();
  EXPECT_EQ(thread.Runs, runs);
}

TEST(TIdThread, NonLoopingThreadRunsOnceAndCarriesItsName) {
  std::string name;
  TCountingThread thread(true, false, "a-rather-long-thread-name");
  thread.RunStep = [&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  };
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(thread.Runs, 1);
  EXPECT_EQ(thread.AfterRuns, 1);
  EXPECT_TRUE(thread.Stopped());
  EXPECT_EQ(name, "a-rather-long-t");  // the kernel keeps 15 bytes
}

TEST(TIdThread, MadeRunningStartsOnceConstructed) {
  std::unique_ptr<TCountingThread> thread(NewThread<TCountingThread>(false, true, ""));
  ASSERT_EQ(thread->ReachedThree.get_future().wait_for(kLiveness), std::future_status::ready);
}

TEST(TIdThread, TerminatedBeforeStartNeverRuns) {
  TCountingThread thread(true, true, "");
  thread.Terminate();
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(thread.BeforeRuns, 0);
  EXPECT_EQ(thread.Runs, 0);
}

TEST(TIdThread, DestructorStopsALoopingThread) {
  auto thread = std::make_unique<TCountingThread>(true, true, "");
  thread->Start();
  ASSERT_EQ(thread->ReachedThree.get_future().wait_for(kLiveness), std::future_status::ready);
  thread.reset();  // terminates and joins; the sanitizers see any access after this
}

TEST(TIdThread, FreeOnTerminateDestroysItselfOnItsOwnThread) {
  std::promise<uint32_t> destroyedOn;
  auto* thread = new TCountingThread(true, false, "");
  thread->OnDestroy = [&] { destroyedOn.set_value(CurrentThreadId()); };
  thread->SetFreeOnTerminate(true);
  thread->Start();
  auto future = destroyedOn.get_future();
  ASSERT_EQ(future.wait_for(kLiveness), std::future_status::ready);
  EXPECT_NE(future.get(), CurrentThreadId());
}

TEST(TIdThread, FreeOnTerminateSetAfterTheEndFreesAtOnce) {
  bool destroyed = false;
  auto* thread = new TCountingThread(true, false, "");
  thread->OnDestroy = [&] { destroyed = true; };
  thread->Start();
  thread->WaitFor();
  thread->SetFreeOnTerminate(true);
  EXPECT_TRUE(destroyed);
}

class TThrowingThread : public TIdThread {
 public:
  TThrowingThread(bool keepRunning, std::function<void()> raise)
      : TIdThread(true, true, "thrower"), FKeepRunning(keepRunning), FRaise(std::move(raise)) {}
  ~TThrowingThread() override { TerminateAndWaitFor(); }

  std::atomic<int> Runs{0};
  std::vector<std::string> Seen;  // written on the thread, read after WaitFor

 protected:
  void Run() override {
    int run = ++Runs;
    if (run == 1) FRaise();
    if (run >= 3) Terminate();
  }
  bool HandleRunException(const std::exception& E) override {
    Seen.push_back(ExceptionText(E));
    if (!FKeepRunning) return TIdThread::HandleRunException(E);
    return true;
  }

 private:
  bool FKeepRunning;
  std::function<void()> FRaise;
};

TEST(TIdThread, AnEscapingExceptionReachesTheHookAndEndsTheThread) {
  struct Case {
    std::function<void()> raise;
    std::string seen;
  } cases[] = {
      {[] { throw EConvertError("'x' is not a valid integer value"); },
       "EConvertError: 'x' is not a valid integer value"},
      {[] { throw 42; }, "EThread: Unknown exception in thread \"thrower\""},
  };
  for (const auto& c : cases) {
    std::string reported;
    TThrowingThread thread(false, c.raise);
    thread.OnException = [&](TIdThread*, const std::exception& e) { reported = ExceptionText(e); };
    thread.Start();
    thread.WaitFor();
    EXPECT_TRUE(thread.Terminated());
    EXPECT_EQ(thread.Runs, 1);
    EXPECT_EQ(reported, c.seen);
  }
}

TEST(TIdThread, AHookThatHandlesTheExceptionKeepsTheThreadLooping) {
  TThrowingThread thread(true, [] { throw EListError("boom"); });
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(thread.Runs, 3);
  EXPECT_EQ(thread.Seen, std::vector<std::string>{"EListError: boom"});
}

TEST(TIdThread, AThreadCannotWaitForItself) {
  std::string error;
  TCountingThread thread(true, false, "");
  thread.RunStep = [&] {
    try {
      thread.WaitFor();
    } catch (const EThread& e) {
      error = e.Message();
    }
  };
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(error, "A thread cannot wait for itself");
}

TEST(MainThread, SynchronizeFromAWorkerRunsOnTheMainThreadWhileItWaits) {
  ASSERT_TRUE(IsMainThread());
  std::vector<uint32_t> ranOn;
  std::string raised;
  TCountingThread worker(true, false, "");
  worker.RunStep = [&] {
    SynchronizeWithMainThread([&] { ranOn.push_back(CurrentThreadId()); });
    try {
      SynchronizeWithMainThread([] { throw EConvertError("'q' is not a valid integer value"); });
    } catch (const EConvertError& e) {
      raised = e.Message();
    }
  };
  worker.Start();
  worker.WaitFor();  // services the main-thread queue; without that this would deadlock
  EXPECT_EQ(ranOn, std::vector<uint32_t>{MainThreadId()});
  EXPECT_EQ(raised, "'q' is not a valid integer value");
}

TEST(MainThread, SynchronizeOnTheMainThreadRunsAtOnce) {
  bool ran = false;
  SynchronizeWithMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(CheckSynchronize());
}

TEST(MainThread, QueuedCallsWaitForTheMainThreadToCheck) {
  std::vector<int> order;
  QueueToMainThread([&] { order.push_back(1); });
  std::thread poster([&] { QueueToMainThread([&] { order.push_back(2); }); });
  poster.join();
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(CheckSynchronize());
}

TEST(MainThread, CheckSynchronizeWaitsForACallToArrive) {
  bool ran = false;
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    QueueToMainThread([&] { ran = true; });
  });
  bool checked = CheckSynchronize(static_cast<int>(kLiveness / 1ms));
  poster.join();
  EXPECT_TRUE(checked);
  EXPECT_TRUE(ran);
}

TEST(MainThread, CheckingFromAnotherThreadIsRefused) {
  std::string error;
  std::thread other([&] {
    try {
      CheckSynchronize();
    } catch (const EThread& e) {
      error = e.Message();
    }
  });
  other.join();
  EXPECT_NE(error.find("which is NOT the main thread"), std::string::npos) << error;
}

// A call that checks again runs only what arrived after its batch was taken.
TEST(MainThread, ANestedCheckNeverReentersTheRunningBatch) {
  std::vector<std::string> order;
  QueueToMainThread([&] {
    order.push_back("A begins");
    QueueToMainThread([&] { order.push_back("C"); });
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_FALSE(CheckSynchronize());
    order.push_back("A ends");
  });
  QueueToMainThread([&] { order.push_back("B"); });
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_EQ(order, (std::vector<std::string>{"A begins", "C", "A ends", "B"}));
  EXPECT_FALSE(CheckSynchronize());
}

TEST(MainThread, AQueuedCallThatRaisesGoesToTheHandlerAndTheRestStillRun) {
  std::vector<std::string> reported;
  SetMainThreadExceptionHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported.push_back(ExceptionText(e));
    }
  });
  bool laterRan = false;
  QueueToMainThread([] { throw EListError("queued failure"); });
  QueueToMainThread([&] { laterRan = true; });
  EXPECT_TRUE(CheckSynchronize());
  SetMainThreadExceptionHandler(nullptr);
  EXPECT_EQ(reported, std::vector<std::string>{"EListError: queued failure"});
  EXPECT_TRUE(laterRan);
}

}  // namespace

// A kept part is per call site and thread, not per object: the stamp must tell objects apart and
// a store must reach the next read.
TEST(TGuarded, KeptPartFollowsTheObjectAndItsChanges) {
  const auto twice = [](const TGuarded<int>& aValue) {
    return aValue.Kept([](int aNumber) { return 2 * aNumber; });
  };
  TGuarded<int> first(1);
  TGuarded<int> second(5);
  EXPECT_EQ(twice(first), 2);
  EXPECT_EQ(twice(second), 10);
  EXPECT_EQ(twice(first), 2);
  first.Store(3);
  EXPECT_EQ(twice(first), 6);
  second.Change([](int& aNumber) { aNumber = 7; });
  EXPECT_EQ(twice(second), 14);
  std::thread([&] { EXPECT_EQ(twice(first), 6); }).join();
}
