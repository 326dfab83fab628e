/*
 * Tests the synchronization classes: a recursive critical section, an object guard, and a timer
 * that runs a handler on its own thread every Interval milliseconds. Timer tests build
 * TWatchedTimer on the heap and end it with ReleaseTimer, which nulls the caller's pointer and may
 * free the timer later on its own thread. They therefore wait on the promise set by its destructor
 * instead of deleting it. Handlers report back through atomics and promises because they run on
 * the timer thread, or on the main thread once CheckSynchronize runs calls the timer posted there
 * in the asynchronous and synchronous modes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "MainThread.h"
#include "kezWebSocket_Classes_SyncObjs.h"

namespace {

using namespace std::chrono_literals;

// Guards against a hang only; never a speed threshold.
constexpr auto kLiveness = 30s;
// The same bound in milliseconds, for CheckSynchronize's timeout.
constexpr int kLivenessMs = 30000;

bool TryFromAnotherThread(TkezCriticalSection& section) {
  bool entered = false;
  std::thread other([&] {
    // A recursive section lets its owner in again, so only another thread can show whether it is
    // held; the probe releases what it took so it changes nothing.
    entered = section.TryAcquire();
    if (entered) section.Release();
  });
  other.join();
  return entered;
}

TEST(TkezCriticalSection, IsRecursiveAndTryAcquireDoesNotWait) {
  TkezCriticalSection section;
  section.Acquire();
  section.Acquire();
  // TryAcquire by the owner succeeds at once and adds a third hold, which takes three Releases to
  // undo.
  EXPECT_TRUE(section.TryAcquire());
  EXPECT_FALSE(TryFromAnotherThread(section));
  section.Release();
  section.Release();
  EXPECT_FALSE(TryFromAnotherThread(section));  // still held once
  section.Release();
  EXPECT_TRUE(TryFromAnotherThread(section));
  {
    // The section also works as lock and unlock for the standard guard, which holds it for this
    // scope.
    std::lock_guard<TkezCriticalSection> guard(section);
    EXPECT_FALSE(TryFromAnotherThread(section));
  }
  EXPECT_TRUE(TryFromAnotherThread(section));
}

TEST(TkezThreadSafe, EnterAndLeaveGuardTheObject) {
  TkezThreadSafe object;
  object.EnterCS();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    std::lock_guard<TkezThreadSafe> guard(object);
    entered = true;
  });
  // Gives the other thread time to block on the guard; a short sleep cannot prove it waited, only
  // that it did not get in early.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered);
  object.LeaveCS();
  other.join();
  EXPECT_TRUE(entered);
}

// Reports its destruction, so a test can see that a timer freed itself.
class TWatchedTimer : public TkezTimer {
 public:
  using TkezTimer::TkezTimer;
  // Runs once, in the destructor, so the promise tells when the timer has been freed, from
  // whichever thread freed it.
  ~TWatchedTimer() override { Destroyed.set_value(); }
  std::promise<void> Destroyed;
};

// Releases a running timer from the test's thread and waits until it is gone: a handler that runs
// at that moment may finish after ReleaseTimer has returned.
void ReleaseAndAwait(TWatchedTimer*& timer) {
  // The future is taken first because the promise lives inside the timer and is gone once the
  // timer is freed.
  auto destroyed = timer->Destroyed.get_future();
  TkezTimer* reference = timer;
  // Nulling the caller's pointer keeps the test from touching the timer after release.
  timer = nullptr;
  ReleaseTimer(reference);
  EXPECT_EQ(reference, nullptr);
  ASSERT_EQ(destroyed.wait_for(kLiveness), std::future_status::ready);
}

TEST(TkezTimer, DefaultsAndAThreadThatStartsOnlyWhenEnabled) {
  TkezTimer timer("Defaults");
  EXPECT_EQ(timer.Interval(), 60000);
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(timer.NotifyEvents(), neNoSync);
  EXPECT_EQ(timer.DebugName(), "Defaults");
  // No thread exists until the timer is enabled, so the id is 0 and the timer counts as stopped.
  EXPECT_EQ(timer.ThreadId(), 0u);
  EXPECT_FALSE(timer.IsCurrentThread());
  EXPECT_TRUE(timer.Stopped());
}

TEST(TkezTimer, FiresRepeatedlyOnItsOwnThread) {
  auto* timer = new TWatchedTimer("Repeat");
  std::atomic<int> fired{0};
  std::promise<void> third;
  std::vector<bool> executingAndCurrent;  // written on the timer thread before `third`
  timer->SetInterval(100);
  // Captures timer by value so Sender can be compared with it.
  timer->OnTimer = [&, timer](TObject* Sender) {
    EXPECT_EQ(Sender, timer);
    int count = ++fired;
    if (count == 1) {
      executingAndCurrent = {timer->IsExecuting(), timer->IsCurrentThread()};
    }
    if (count == 3) third.set_value();
  };
  timer->SetEnabled(true);
  ASSERT_EQ(third.get_future().wait_for(kLiveness), std::future_status::ready);
  // Setting third happens after the write on the timer thread, and waiting on its future orders
  // this read after it.
  EXPECT_EQ(executingAndCurrent, (std::vector<bool>{true, true}));
  EXPECT_FALSE(timer->IsCurrentThread());
  EXPECT_NE(timer->ThreadId(), 0u);
  ReleaseAndAwait(timer);
  TkezTimer* none = nullptr;
  ReleaseTimer(none);  // a null reference is left alone
}

TEST(TkezTimer, NeverFiresBeforeItsInterval) {
  auto* timer = new TWatchedTimer("Early");
  std::promise<std::chrono::steady_clock::time_point> firstFiring;
  std::atomic<bool> fired{false};
  timer->SetInterval(250);
  timer->OnTimer = [&](TObject*) {
    if (!fired.exchange(true)) firstFiring.set_value(std::chrono::steady_clock::now());
  };
  auto enabledAt = std::chrono::steady_clock::now();
  timer->SetEnabled(true);
  auto future = firstFiring.get_future();
  ASSERT_EQ(future.wait_for(kLiveness), std::future_status::ready);
  // Allows 50 ms below the 250 ms interval for clock and scheduling slack; only the lower bound is
  // checked.
  EXPECT_GE(future.get() - enabledAt, 200ms);
  ReleaseAndAwait(timer);
}

TEST(TkezTimer, DisablingDuringTheCountdownSuppressesTheFiringForGood) {
  TkezTimer timer("Suppressed");
  std::atomic<int> fired{0};
  timer.SetInterval(5000);
  timer.OnTimer = [&](TObject*) { ++fired; };
  timer.SetEnabled(true);
  std::this_thread::sleep_for(150ms);
  timer.SetEnabled(false);
  // WaitFor returns once the timer thread has ended, so no late firing can follow the check.
  timer.WaitFor();
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(timer.Stopped());
  timer.SetEnabled(true);  // a terminated timer does not run again
  EXPECT_TRUE(timer.Stopped());
  EXPECT_EQ(fired, 0);
}

TEST(TkezTimer, ReleasedFromItsOwnHandlerItFreesItselfWithoutWaiting) {
  auto* timer = new TWatchedTimer("SelfRelease");
  auto destroyed = timer->Destroyed.get_future();
  TkezTimer* holder = timer;
  std::atomic<int> fired{0};
  timer->SetInterval(100);
  timer->OnTimer = [&](TObject*) {
    ++fired;
    // Releasing from the timer's own thread does not wait for that thread; the timer frees itself
    // once the handler returns and starts no further cycle, so fired stays 1.
    ReleaseTimer(holder);
  };
  timer->SetEnabled(true);
  ASSERT_EQ(destroyed.wait_for(kLiveness), std::future_status::ready);
  EXPECT_EQ(holder, nullptr);
  EXPECT_EQ(fired, 1);
}

TEST(TkezTimer, ReleasedFromAnotherThreadWhileItsHandlerRunsItFreesItselfLater) {
  auto* timer = new TWatchedTimer("BusyRelease");
  auto destroyed = timer->Destroyed.get_future();
  std::promise<void> entered, proceed;
  auto mayProceed = proceed.get_future();
  timer->SetInterval(100);
  timer->OnTimer = [&](TObject*) {
    entered.set_value();
    mayProceed.wait();
  };
  timer->SetEnabled(true);
  ASSERT_EQ(entered.get_future().wait_for(kLiveness), std::future_status::ready);
  TkezTimer* holder = timer;
  ReleaseTimer(holder);  // must not wait for the handler
  EXPECT_EQ(holder, nullptr);
  // A zero wait shows the timer is still alive while its handler is blocked.
  EXPECT_EQ(destroyed.wait_for(0ms), std::future_status::timeout);
  proceed.set_value();
  ASSERT_EQ(destroyed.wait_for(kLiveness), std::future_status::ready);
}

TEST(TkezTimer, AnExceptionInTheHandlerEndsOnlyThatCycle) {
  for (bool withHandler : {true, false}) {
    auto* timer = new TWatchedTimer("Raising");
    std::atomic<int> fired{0};
    std::promise<void> second;
    std::mutex lock;
    std::vector<std::string> reported;
    timer->SetInterval(100);
    timer->OnTimer = [&](TObject*) {
      if (++fired == 2) second.set_value();
      // Throwing every cycle yet reaching the second firing shows that one exception does not end
      // the thread.
      throw EListError("tick failed");
    };
    if (withHandler) {
      timer->OnException = [&](TObject*, const std::exception& E) {
        std::lock_guard<std::mutex> guard(lock);
        reported.push_back(ExceptionText(E));
      };
    }
    timer->SetEnabled(true);
    ASSERT_EQ(second.get_future().wait_for(kLiveness), std::future_status::ready);
    ReleaseAndAwait(timer);
    if (withHandler) {
      // The number of firings between the second and the release varies, so only the first report
      // is checked; ExceptionText gives the class name, a colon and the message.
      ASSERT_GE(reported.size(), 1u);
      EXPECT_EQ(reported[0], "EListError: tick failed");
    } else {
      // Without OnException the exceptions are dropped and nothing is reported.
      EXPECT_TRUE(reported.empty());
    }
  }
}

TEST(TkezTimer, AsynchronousFiringWaitsForTheMainThreadToCheck) {
  ASSERT_TRUE(IsMainThread());
  auto* timer = new TWatchedTimer("Async");
  int fired = 0;  // only the main thread touches it
  std::vector<uint32_t> firedOn;
  timer->SetInterval(100);
  timer->SetNotifyEvents(neAsynchronous);
  timer->OnTimer = [&](TObject*) {
    ++fired;
    firedOn.push_back(CurrentThreadId());
  };
  timer->SetEnabled(true);
  std::this_thread::sleep_for(350ms);
  // In asynchronous mode the timer thread only posts the call; nothing runs until the main thread
  // checks, even after about three intervals.
  EXPECT_EQ(fired, 0);
  // CheckSynchronize runs the posted calls here on the main thread; the test expects it to report
  // that it did.
  EXPECT_TRUE(CheckSynchronize(kLivenessMs));
  EXPECT_GE(fired, 1);
  for (uint32_t id : firedOn) EXPECT_EQ(id, MainThreadId());
  std::this_thread::sleep_for(250ms);  // more firings wait in the queue
  int firedBeforeRelease = fired;
  ReleaseAndAwait(timer);
  CheckSynchronize();  // calls posted by the released timer do nothing
  EXPECT_EQ(fired, firedBeforeRelease);
}

TEST(TkezTimer, SynchronousFiringRunsOnTheMainThreadAndReleaseCannotDeadlock) {
  auto* timer = new TWatchedTimer("Sync");
  int fired = 0;
  uint32_t firedOn = 0;
  timer->SetInterval(100);
  timer->SetNotifyEvents(neSynchronous);
  timer->OnTimer = [&](TObject*) {
    ++fired;
    firedOn = CurrentThreadId();
  };
  timer->SetEnabled(true);
  EXPECT_TRUE(CheckSynchronize(kLivenessMs));
  // Exactly one firing: in synchronous mode the timer thread waits for each call to finish on the
  // main thread, so only one call can be waiting.
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(firedOn, MainThreadId());
  std::this_thread::sleep_for(250ms);  // the timer thread now waits for the main thread
  // Releasing from the main thread while the timer thread waits on it must not deadlock.
  ReleaseAndAwait(timer);
}

TEST(TkezTimer, ReleasedFromItsHandlerOnTheMainThread) {
  auto* timer = new TWatchedTimer("MainRelease");
  auto destroyed = timer->Destroyed.get_future();
  TkezTimer* holder = timer;
  timer->SetInterval(100);
  timer->SetNotifyEvents(neAsynchronous);
  timer->OnTimer = [&](TObject*) {
    // Runs on the main thread during CheckSynchronize, and releasing here nulls holder at once.
    ReleaseTimer(holder);
    std::this_thread::sleep_for(100ms);  // lets the timer thread end while the handler runs
  };
  timer->SetEnabled(true);
  EXPECT_TRUE(CheckSynchronize(kLivenessMs));
  EXPECT_EQ(holder, nullptr);
  ASSERT_EQ(destroyed.wait_for(kLiveness), std::future_status::ready);
  // Drains any call the timer posted before it ended.
  CheckSynchronize();
}

}  // namespace
