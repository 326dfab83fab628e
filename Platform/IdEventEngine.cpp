#include "IdEventEngine.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "Exceptions.h"

namespace {

constexpr uint64_t kStopKey = 0;
constexpr uint64_t kTimerKey = 1;
constexpr uint64_t kQueuedKey = 2;
// A yarn's key: its slot's index from here on in the low half, the slot's generation above.
constexpr uint64_t kFirstYarnKey = 3;
constexpr uint64_t kIndexMask = 0xffffffffU;
constexpr int kEventsPerWait = 64;
constexpr uint32_t kEdgeEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr int kMaxIOThreads = 64;
// Passes of one yarn that follow each other on a thread before it lets the queue go first.
constexpr int kPassesPerTurn = 8;
// Passes that block on threads of their own at once; beyond it they block where they run.
constexpr int kMaxOffloads = 256;
// How often the standby threads' watcher looks at loops running passes: a pass seen twice in a
// row is blocked, and its loop changes hands.
constexpr auto kWatchInterval = std::chrono::milliseconds(10);

thread_local TIdYarn* gCurrentYarn = nullptr;
thread_local const void* gCurrentLoop = nullptr;  // the loop this I/O thread runs
thread_local uint32_t gIOThread = 0;              // this I/O thread's number, from 1
thread_local bool gOnOffloadThread = false;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class TYarnScope {
 public:
  explicit TYarnScope(TIdYarn* yarn) noexcept { gCurrentYarn = yarn; }
  ~TYarnScope() { gCurrentYarn = nullptr; }
  TYarnScope(const TYarnScope&) = delete;
  TYarnScope& operator=(const TYarnScope&) = delete;
};

// A thread that runs one loop until the engine stops.
class TEngineThread : public TIdThread {
 public:
  TEngineThread(std::string name, std::function<void()> loop)
      : TIdThread(true, false, std::move(name)), FLoop(std::move(loop)) {}
  ~TEngineThread() override { TerminateAndWaitFor(); }

 protected:
  void Run() override { FLoop(); }

 private:
  std::function<void()> FLoop;
};

}  // namespace

// Yarn

TIdYarn* TIdYarn::Current() noexcept {
  return gCurrentYarn;
}

void TIdYarn::Yield(int timeoutMs, bool writable, bool readable) noexcept {
  FYielded = true;
  FYieldTimeout = timeoutMs;
  FYieldWritable = writable;
  FYieldReadable = readable;
}

bool TIdYarn::Offload() noexcept {
  if (gOnOffloadThread || FOffloadFailed || FOffload) return FOffload;
  FOffload = FEngine.ReserveOffload();
  return FOffload;
}

void TIdYarn::Wake() noexcept {
  {
    // A writer may wake a connection long after it ended, when its engine may be gone.
    std::lock_guard<std::mutex> guard(FLock);
    if (FState == TState::Ended) return;
  }
  FEngine.Trigger(*this);
}

// Engine

TIdEventEngine::TIdEventEngine(int ioThreads, int workThreads, int loops)
    : FHasWorkThreads(workThreads > 0), FChunks(new std::atomic<TSlot*>[kMaxChunks]()) {
  FStop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!FStop.Valid()) RaiseSocketError(errno, "eventfd");
  ioThreads = std::max(ioThreads, 1);
  if (loops <= 0) loops = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  loops = std::min(loops, ioThreads);
  for (int i = 0; i < loops; ++i) FLoops.push_back(MakeLoop());
  // With work threads no pass runs on a loop's thread, so no loop blocks.
  FStandbyThreads = FHasWorkThreads ? 0 : ioThreads - loops;
  const auto threads = static_cast<uint32_t>(loops + FStandbyThreads);
  FPassEdges = std::make_unique<TPassEdges[]>(threads);
  try {
    for (uint32_t i = 0; i < threads; ++i) {
      TLoop* loop = i < FLoops.size() ? FLoops[i].get() : nullptr;
      FThreads.push_back(
          std::make_unique<TEngineThread>("IdIO " + std::to_string(i), [this, loop, i] {
            if (loop != nullptr) IOLoop(*loop, i + 1);
            if (FStandbyThreads > 0) StandBy(i + 1);
          }));
    }
    for (int i = 0; i < workThreads; ++i) {
      FThreads.push_back(
          std::make_unique<TEngineThread>("IdWork " + std::to_string(i), [this] { WorkLoop(); }));
    }
    for (auto& thread : FThreads) thread->Start();
  } catch (...) {
    StopThreads();
    throw;
  }
}

std::unique_ptr<TIdEventEngine::TLoop> TIdEventEngine::MakeLoop() const {
  auto loop = std::make_unique<TLoop>();
  loop->Epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!loop->Epoll.Valid()) RaiseSocketError(errno, "epoll_create1");
  loop->Timer.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!loop->Timer.Valid()) RaiseSocketError(errno, "timerfd_create");
  const auto add = [&loop](int handle, uint32_t events, uint64_t key) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    if (::epoll_ctl(loop->Epoll.Get(), EPOLL_CTL_ADD, handle, &event) != 0)
      RaiseSocketError(errno, "epoll_ctl");
  };
  add(FStop.Get(), EPOLLIN, kStopKey);  // level-triggered: every loop sees it
  add(loop->Timer.Get(), EPOLLIN, kTimerKey);
  if (!FHasWorkThreads) {
    loop->Queued.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!loop->Queued.Valid()) RaiseSocketError(errno, "eventfd");
    add(loop->Queued.Get(), EPOLLIN, kQueuedKey);
  }
  return loop;
}

TIdEventEngine::~TIdEventEngine() {
  StopThreads();
  std::vector<std::unique_ptr<TSlot[]>> chunks;
  {
    std::lock_guard<std::mutex> guard(FYarnsLock);
    chunks.swap(FOwnedChunks);
  }
}

void TIdEventEngine::StopThreads() noexcept {
  FStopped.store(true);
  {
    std::lock_guard<std::mutex> guard(FWorkLock);
    FStopping = true;
  }
  FWorkReady.notify_all();
  {
    std::lock_guard<std::mutex> guard(FStandbyLock);
    FStandbyStop = true;
  }
  FStandbyWake.notify_all();
  FWatcherWake.notify_all();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(FStop.Get(), &one, sizeof(one));
  FThreads.clear();
  {
    std::lock_guard<std::mutex> guard(FOffloadLock);
    FOffloadStopped = true;
  }
  JoinOffloads(false);
}

bool TIdEventEngine::ReserveOffload() noexcept {
  std::lock_guard<std::mutex> guard(FOffloadLock);
  if (FOffloadStopped || FOffloadSlots >= kMaxOffloads) return false;
  ++FOffloadSlots;
  return true;
}

void TIdEventEngine::ReleaseOffload() noexcept {
  std::lock_guard<std::mutex> guard(FOffloadLock);
  --FOffloadSlots;
}

bool TIdEventEngine::StartOffload(const std::shared_ptr<TIdYarn>& yarn) noexcept {
  JoinOffloads(true);
  std::lock_guard<std::mutex> guard(FOffloadLock);
  try {
    auto offload = std::make_unique<TOffload>();
    TOffload* own = offload.get();
    FOffloads.push_back(std::move(offload));
    try {
      own->Thread = std::thread([this, yarn, own] {
        gOnOffloadThread = true;
        {
          std::lock_guard<std::mutex> state(yarn->FLock);
          yarn->FState = TIdYarn::TState::Queued;
        }
        RunPass(yarn);
        ReleaseOffload();
        own->Done.store(true, std::memory_order_release);
      });
    } catch (...) {
      FOffloads.pop_back();
      throw;
    }
    return true;
  } catch (...) {
    // Out of threads: the slot goes back, and the pass blocks where it runs.
    --FOffloadSlots;
    return false;
  }
}

void TIdEventEngine::JoinOffloads(bool finishedOnly) noexcept {
  std::list<std::unique_ptr<TOffload>> joining;
  {
    std::lock_guard<std::mutex> guard(FOffloadLock);
    for (auto entry = FOffloads.begin(); entry != FOffloads.end();) {
      auto next = std::next(entry);
      if (!finishedOnly || (*entry)->Done.load(std::memory_order_acquire))
        joining.splice(joining.end(), FOffloads, entry);
      entry = next;
    }
  }
  for (auto& offload : joining) {
    if (offload->Thread.joinable()) offload->Thread.join();
  }
}

std::shared_ptr<TIdYarn> TIdEventEngine::Start(TIdYarn::TPass pass, TIdYarn::TEnd end) {
  auto yarn = std::make_shared<TIdYarn>(*this, std::move(pass), std::move(end));
  {
    std::lock_guard<std::mutex> guard(FYarnsLock);
    uint32_t index = 0;
    if (!FFreeSlots.empty()) {
      index = FFreeSlots.back();
      FFreeSlots.pop_back();
    } else {
      if (FSlotsMade % kSlotsPerChunk == 0) {
        const size_t chunk = FSlotsMade / kSlotsPerChunk;
        if (chunk >= kMaxChunks) throw std::length_error("Too many connections on the engine");
        FOwnedChunks.push_back(std::make_unique<TSlot[]>(kSlotsPerChunk));
        FChunks[chunk].store(FOwnedChunks.back().get(), std::memory_order_release);
      }
      index = FSlotsMade++;
    }
    TSlot& slot = SlotAt(index);
    std::lock_guard<std::mutex> held(slot.Lock);
    slot.Yarn = yarn;
    yarn->FId = (uint64_t{slot.Generation} << 32) | (index + kFirstYarnKey);
    yarn->FLoop = FNextLoop.fetch_add(1, std::memory_order_relaxed) % FLoops.size();
    ++FYarnCount;
  }
  Queue(yarn);
  return yarn;
}

void TIdEventEngine::WakeAll() {
  std::vector<std::shared_ptr<TIdYarn>> yarns;
  {
    std::lock_guard<std::mutex> guard(FYarnsLock);
    yarns.reserve(FYarnCount);
    for (uint32_t index = 0; index < FSlotsMade; ++index) {
      TSlot& slot = SlotAt(index);
      std::lock_guard<std::mutex> held(slot.Lock);
      if (slot.Yarn) yarns.push_back(slot.Yarn);
    }
  }
  for (const auto& yarn : yarns) Trigger(*yarn);
}

size_t TIdEventEngine::Yarns() const {
  std::lock_guard<std::mutex> guard(FYarnsLock);
  return FYarnCount;
}

size_t TIdEventEngine::PendingTimers() const {
  size_t pending = 0;
  for (const auto& loop : FLoops) {
    std::lock_guard<std::mutex> guard(loop->TimersLock);
    pending += loop->Timers.size();
  }
  return pending;
}

TIdEventEngine::TSlot& TIdEventEngine::SlotAt(uint32_t index) const noexcept {
  return FChunks[index / kSlotsPerChunk].load(std::memory_order_acquire)[index % kSlotsPerChunk];
}

std::shared_ptr<TIdYarn> TIdEventEngine::Find(uint64_t id) const {
  // Only keys the engine made come here, so the slot exists.
  TSlot& slot = SlotAt(static_cast<uint32_t>((id & kIndexMask) - kFirstYarnKey));
  std::lock_guard<std::mutex> held(slot.Lock);
  return slot.Generation == static_cast<uint32_t>(id >> 32) ? slot.Yarn : nullptr;
}

bool TIdEventEngine::Claim(TIdYarn& yarn) noexcept {
  std::lock_guard<std::mutex> guard(yarn.FLock);
  switch (yarn.FState) {
    case TIdYarn::TState::Armed:
      yarn.FState = TIdYarn::TState::Queued;
      return true;
    case TIdYarn::TState::Running:
      yarn.FAgain = true;
      return false;
    case TIdYarn::TState::Queued:
    case TIdYarn::TState::Ended:
      return false;
  }
  return false;
}

void TIdEventEngine::Trigger(TIdYarn& yarn) noexcept {
  if (!Claim(yarn)) return;
  try {
    Queue(yarn.shared_from_this());
  } catch (...) {
    // Out of memory for the queue entry: the next wake-up or deadline tries again.
    std::lock_guard<std::mutex> again(yarn.FLock);
    if (yarn.FState == TIdYarn::TState::Queued) yarn.FState = TIdYarn::TState::Armed;
  }
}

void TIdEventEngine::Queue(std::shared_ptr<TIdYarn> yarn) {
  if (FHasWorkThreads) {
    std::lock_guard<std::mutex> guard(FWorkLock);
    FWork.push_back(std::move(yarn));
    FWorkReady.notify_one();
    return;
  }
  TLoop& loop = LoopOf(*yarn);
  std::lock_guard<std::mutex> guard(loop.WorkLock);
  loop.Work.push_back(std::move(yarn));
  // The loop's own thread looks at its queue before it waits again: no signal needed.
  if (RunsLoop(loop) || loop.Signalled) return;
  loop.Signalled = true;
  // Under the lock: a waker on another thread must be done with the engine before the pass it
  // queued can run, end the last connection and let the engine be destroyed.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(loop.Queued.Get(), &one, sizeof(one));
}

bool TIdEventEngine::RunsLoop(const TLoop& loop) noexcept {
  return gCurrentLoop == &loop && loop.Runner.load(std::memory_order_relaxed) == gIOThread;
}

bool TIdEventEngine::RunQueued(TLoop& loop) noexcept {
  // The thread's own: a thread whose loop was taken over still runs the batch it took.
  thread_local std::deque<std::shared_ptr<TIdYarn>> taken;
  {
    std::lock_guard<std::mutex> guard(loop.WorkLock);
    if (!RunsLoop(loop)) return false;
    taken.swap(loop.Work);
  }
  // Only the passes queued so far: one that queues itself again waits for the next round, and
  // the loop's sockets come in between.
  while (!taken.empty()) {
    std::shared_ptr<TIdYarn> yarn = std::move(taken.front());
    taken.pop_front();
    if (!FStopped.load(std::memory_order_relaxed)) RunLoopPass(loop, yarn);
  }
  std::lock_guard<std::mutex> guard(loop.WorkLock);
  if (!RunsLoop(loop)) return false;
  if (!loop.Work.empty()) return true;
  if (loop.Signalled) {
    // Emptied under the lock that queues, so no signal for a pass still waiting is lost.
    loop.Signalled = false;
    uint64_t count = 0;
    [[maybe_unused]] ssize_t read = ::read(loop.Queued.Get(), &count, sizeof(count));
  }
  return false;
}

void TIdEventEngine::RunLoopPass(TLoop& loop, const std::shared_ptr<TIdYarn>& yarn) noexcept {
  if (FStandbyThreads == 0) {
    RunPass(yarn);
    return;
  }
  // The thread's edges, not the loop's: a thread whose loop was taken over still ends its pass.
  std::atomic<uint64_t>& edges = FPassEdges[gIOThread - 1].Count;
  // Both in the one order, as the watcher's flag and its second look: either the watcher sees
  // this pass, or this pass sees it waiting and wakes it.
  edges.fetch_add(1, std::memory_order_seq_cst);
  if (FWatcherIdle.load(std::memory_order_seq_cst)) WakeWatcher();
  RunPass(yarn);
  edges.fetch_add(1, std::memory_order_release);
}

void TIdEventEngine::WakeWatcher() noexcept {
  {
    std::lock_guard<std::mutex> guard(FStandbyLock);
    FWatcherIdle.store(false, std::memory_order_seq_cst);
  }
  FWatcherWake.notify_one();
}

void TIdEventEngine::StandBy(uint32_t thread) noexcept {
  std::unique_lock<std::mutex> guard(FStandbyLock);
  for (;;) {
    // One standby thread watches; the others wait for its place.
    FStandbyWake.wait(guard, [this] { return FStandbyStop || !FWatcherTaken; });
    if (FStandbyStop) return;
    FWatcherTaken = true;
    TLoop* blocked = WatchLoops(guard);
    FWatcherTaken = false;
    if (blocked == nullptr) return;
    FStandbyWake.notify_one();
    guard.unlock();
    IOLoop(*blocked, thread);
    guard.lock();
  }
}

TIdEventEngine::TLoop* TIdEventEngine::WatchLoops(std::unique_lock<std::mutex>& guard) noexcept {
  // The pass edges of the thread running the loop now.
  const auto edgesOf = [this](uint32_t runner) -> uint64_t {
    return runner == 0 ? 0 : FPassEdges[runner - 1].Count.load(std::memory_order_seq_cst);
  };
  // Whether a pass runs on the loop, or ran since the last look.
  const auto active = [](const TLoop& loop, uint32_t runner, uint64_t edges) {
    return (edges & 1) != 0 || runner != loop.WatchedRunner || edges != loop.WatchedEdges;
  };
  for (;;) {
    if (FStandbyStop) return nullptr;
    bool any = false;
    for (const auto& loop : FLoops) {
      const uint32_t runner = loop->Runner.load(std::memory_order_relaxed);
      const uint64_t edges = edgesOf(runner);
      // The same pass as at the last look: it has run for a whole interval.
      if ((edges & 1) != 0 && runner == loop->WatchedRunner && edges == loop->WatchedEdges) {
        loop->WatchedRunner = 0;
        return loop.get();
      }
      any = any || active(*loop, runner, edges);
      loop->WatchedRunner = runner;
      loop->WatchedEdges = edges;
    }
    if (any) {
      // A whole interval: a look that came early would take a loop over from a pass that is not
      // blocked.
      FWatcherWake.wait_for(guard, kWatchInterval, [this] { return FStandbyStop; });
      continue;
    }
    // No pass for a whole interval: wait for one to begin, unless one began before the flag was
    // up. (Waiting only after a quiet interval keeps a busy loop's passes from waking the
    // watcher one by one.)
    FWatcherIdle.store(true, std::memory_order_seq_cst);
    const bool begun = std::any_of(FLoops.begin(), FLoops.end(), [&](const auto& loop) {
      const uint32_t runner = loop->Runner.load(std::memory_order_relaxed);
      return active(*loop, runner, edgesOf(runner));
    });
    if (!begun) {
      FWatcherWake.wait(
          guard, [this] { return FStandbyStop || !FWatcherIdle.load(std::memory_order_relaxed); });
    }
    FWatcherIdle.store(false, std::memory_order_relaxed);
  }
}

void TIdEventEngine::WorkLoop() noexcept {
  for (;;) {
    std::shared_ptr<TIdYarn> yarn;
    {
      std::unique_lock<std::mutex> guard(FWorkLock);
      FWorkReady.wait(guard, [this] { return FStopping || !FWork.empty(); });
      if (FStopping) return;
      yarn = std::move(FWork.front());
      FWork.pop_front();
    }
    RunPass(yarn);
  }
}

void TIdEventEngine::RunPass(const std::shared_ptr<TIdYarn>& yarn) noexcept {
  {
    std::lock_guard<std::mutex> guard(yarn->FLock);
    if (yarn->FState != TIdYarn::TState::Queued) return;
    yarn->FState = TIdYarn::TState::Running;
    yarn->FAgain = false;
  }
  ++yarn->FSpan;
  for (int turn = 1;; ++turn) {
    yarn->FYielded = false;
    yarn->FOffload = false;
    bool goOn = false;
    {
      TYarnScope scope(yarn.get());
      try {
        goOn = yarn->FPass();
      } catch (...) {
        // The pass reports its own failures; one that escapes ends only this connection.
      }
    }
    if (!goOn) {
      if (yarn->FOffload) ReleaseOffload();
      Finish(yarn);
      return;
    }
    if (yarn->FOffload) {
      // Still Running to everyone else: a wake-up meanwhile is seen by the offloaded pass.
      if (StartOffload(yarn)) return;
      yarn->FOffloadFailed = true;
    }
    std::unique_lock<std::mutex> guard(yarn->FLock);
    // Woken while running, or a pass that did not wait: there may be more to do right away.
    // It runs here, with no hand-off, up to a few passes; then, as after a wait of 0, it goes
    // behind the passes already queued.
    const bool again = yarn->FAgain || !yarn->FYielded;
    if (again && turn < kPassesPerTurn) {
      if (yarn->FAgain) ++yarn->FSpan;
      yarn->FAgain = false;
      continue;
    }
    if (again || yarn->FYieldTimeout == 0) {
      yarn->FState = TIdYarn::TState::Queued;
      guard.unlock();
      try {
        Queue(yarn);
      } catch (...) {
        Finish(yarn);
      }
      return;
    }
    yarn->FState = TIdYarn::TState::Armed;
    Arm(*yarn);
    return;
  }
}

void TIdEventEngine::Arm(TIdYarn& yarn) noexcept {
  if (yarn.FHandle >= 0) {
    // A socket watched before this one is the transport's old one: the new one joins the set.
    if (yarn.FHandle != yarn.FRegisteredHandle) yarn.FRegistered = 0;
    uint32_t events = 0;
    if (yarn.FYieldReadable) {
      // Edge-triggered, and left armed: a pass yields only once a read found nothing (or a
      // short read emptied the socket), so every later input makes an edge; an edge during a
      // pass makes that pass run again (Claim). No re-arming per message. Room to send stays
      // watched once asked for: it makes an edge only after a send that found the socket full.
      events = kEdgeEvents | (yarn.FYieldWritable ? static_cast<uint32_t>(EPOLLOUT) : 0U) |
               (yarn.FRegistered & static_cast<uint32_t>(EPOLLOUT));
    } else {
      // Without input wanted (a peer held back, a close that lingers, a listener resting) one
      // readiness of what is wanted, once: a peer's half close must not fire again and again.
      events = static_cast<uint32_t>(EPOLLONESHOT) |
               (yarn.FYieldWritable ? static_cast<uint32_t>(EPOLLOUT) : 0U);
    }
    if (events == yarn.FRegistered && (events & EPOLLONESHOT) == 0) {
      // Still armed as wanted.
    } else {
      epoll_event event{};
      event.events = events;
      event.data.u64 = yarn.FId;
      const int operation = yarn.FRegistered != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
      if (::epoll_ctl(LoopOf(yarn).Epoll.Get(), operation, yarn.FHandle, &event) == 0) {
        yarn.FRegisteredHandle = yarn.FHandle;
        yarn.FRegistered = events;
      } else {
        // The socket cannot be watched (out of kernel memory): poll it by deadline instead.
        yarn.FYieldTimeout = yarn.FYieldTimeout < 0 ? 100 : std::min(yarn.FYieldTimeout, 100);
      }
    }
  }
  if (yarn.FYieldTimeout <= 0) return;
  // A deadline already set at or before this one stays: its pass comes early, finds nothing due
  // and waits again. So a connection that yields with its read time-out after every message
  // adds one timer per time-out, not one per message.
  const int64_t at = SteadyMs() + yarn.FYieldTimeout;
  if (yarn.FTimerAt != 0 && yarn.FTimerAt <= at) return;
  if (AddTimer(LoopOf(yarn), yarn.FId, yarn.FTimerGeneration + 1, at)) {
    ++yarn.FTimerGeneration;
    yarn.FTimerAt = at;
  }
}

void TIdEventEngine::Finish(const std::shared_ptr<TIdYarn>& yarn) noexcept {
  {
    std::lock_guard<std::mutex> guard(yarn->FLock);
    yarn->FState = TIdYarn::TState::Ended;
    ++yarn->FTimerGeneration;
    // Still open here: the end below closes it.
    if (yarn->FRegistered != 0)
      ::epoll_ctl(LoopOf(*yarn).Epoll.Get(), EPOLL_CTL_DEL, yarn->FRegisteredHandle, nullptr);
    yarn->FRegistered = 0;
  }
  const auto index = static_cast<uint32_t>((yarn->FId & kIndexMask) - kFirstYarnKey);
  bool freed = false;
  {
    TSlot& slot = SlotAt(index);
    std::lock_guard<std::mutex> held(slot.Lock);
    if (slot.Yarn == yarn) {
      slot.Yarn.reset();
      ++slot.Generation;
      freed = true;
    }
  }
  if (freed) {
    std::lock_guard<std::mutex> guard(FYarnsLock);
    --FYarnCount;
    try {
      FFreeSlots.push_back(index);
    } catch (...) {
      // Out of memory for the entry: the slot is not used again.
    }
  }
  try {
    if (yarn->FEnd) yarn->FEnd();
  } catch (...) {
  }
}

namespace {

void SetTimer(int timer, int64_t at) noexcept {
  itimerspec when{};
  if (at != 0) {
    when.it_value.tv_sec = static_cast<time_t>(at / 1000);
    when.it_value.tv_nsec = static_cast<long>((at % 1000) * 1000000);
  }
  ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace

bool TIdEventEngine::AddTimer(TLoop& loop, uint64_t id, uint64_t generation, int64_t at) noexcept {
  std::lock_guard<std::mutex> guard(loop.TimersLock);
  try {
    loop.Timers.emplace(at, std::make_pair(id, generation));
  } catch (...) {
    return false;
  }
  if (loop.TimerSetAt != 0 && loop.TimerSetAt <= at) return true;
  loop.TimerSetAt = at;
  SetTimer(loop.Timer.Get(), at);
  return true;
}

void TIdEventEngine::FireTimers(TLoop& loop) noexcept {
  uint64_t expirations = 0;
  [[maybe_unused]] ssize_t read = ::read(loop.Timer.Get(), &expirations, sizeof(expirations));
  std::vector<std::pair<uint64_t, uint64_t>> due;
  {
    std::lock_guard<std::mutex> guard(loop.TimersLock);
    const int64_t now = SteadyMs();
    auto end = loop.Timers.upper_bound(now);
    for (auto entry = loop.Timers.begin(); entry != end; ++entry) due.push_back(entry->second);
    loop.Timers.erase(loop.Timers.begin(), end);
    loop.TimerSetAt = loop.Timers.empty() ? 0 : loop.Timers.begin()->first;
    SetTimer(loop.Timer.Get(), loop.TimerSetAt);
  }
  for (const auto& [id, generation] : due) {
    std::shared_ptr<TIdYarn> yarn = Find(id);
    if (!yarn) continue;
    {
      std::lock_guard<std::mutex> guard(yarn->FLock);
      if (yarn->FTimerGeneration != generation) continue;
      yarn->FTimerAt = 0;
    }
    Trigger(*yarn);
  }
}

void TIdEventEngine::IOLoop(TLoop& loop, uint32_t thread) noexcept {
  {
    std::lock_guard<std::mutex> guard(loop.WorkLock);
    loop.Runner.store(thread, std::memory_order_relaxed);
  }
  gCurrentLoop = &loop;
  gIOThread = thread;
  epoll_event events[kEventsPerWait];
  // A loop taken over may hold passes its blocked thread queued without a signal.
  bool queued = true;
  for (;;) {
    const int count = ::epoll_wait(loop.Epoll.Get(), events, kEventsPerWait, queued ? 0 : -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool stop = false;
    // Every event taken is handled (edges come once), also once the loop is taken over.
    for (int i = 0; i < count; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kStopKey) {
        stop = true;
        break;
      }
      if (key == kTimerKey) {
        FireTimers(loop);
        continue;
      }
      if (key == kQueuedKey) continue;  // the queue runs below
      std::shared_ptr<TIdYarn> yarn = Find(key);
      if (!yarn) continue;
      if (FHasWorkThreads) {
        Trigger(*yarn);
      } else if (Claim(*yarn)) {
        RunLoopPass(loop, yarn);  // on this thread: no hand-off
      }
    }
    if (stop) break;
    if (!FHasWorkThreads) queued = RunQueued(loop);
    if (FStopped.load(std::memory_order_relaxed)) break;
    if (loop.Runner.load(std::memory_order_relaxed) != thread) break;  // taken over
  }
  gCurrentLoop = nullptr;
}

// Scheduler

TIdSchedulerOfEvents::~TIdSchedulerOfEvents() {
  FEngine.reset();
}

int TIdSchedulerOfEvents::IOThreads() const noexcept {
  // Asked once: the count is read from a file, and each accept burst asks for the threads.
  static const int processors = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  int threads = FIOThreads;
  if (threads <= 0) threads = 2 * processors;
  return std::clamp(threads, 1, kMaxIOThreads);
}

int TIdSchedulerOfEvents::AcceptBurst() const noexcept {
  return IOThreads() * std::max(FAcceptMultiplier, 1);
}

int TIdSchedulerOfEvents::WorkThreads() const noexcept {
  return std::max(FWorkThreads, 0);
}

void TIdSchedulerOfEvents::Init() {
  if (!FEngine) FEngine = std::make_unique<TIdEventEngine>(IOThreads(), WorkThreads());
}

bool TIdSchedulerOfEvents::Schedule(std::function<void()> task) {
  if (!FEngine) return false;
  FEngine->Start(
      [task = std::move(task)] {
        task();
        return false;
      },
      nullptr);
  return true;
}

void TIdSchedulerOfEvents::Shutdown() {
  FEngine.reset();
}
