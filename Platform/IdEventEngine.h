// The readiness engine: a connection that waits costs no thread. Each loop (an epoll instance, a
// queue of passes, a timer for deadlines) is run by one I/O thread at a time, and every connection
// belongs to one loop, given in turn as connections start: a busy thread keeps finding ready
// sockets of its own without waking another, and a connection's passes stay on one thread's
// caches. Each readiness runs one pass of the connection, on its loop's thread or on a pool of
// work threads, never two passes of one connection at once.
//
// A pass is the connection's usual step (read what came, answer it). Where the step would wait
// for its socket, the wait asks the current yarn instead: with nothing to read it records what to
// wait for (Yield) and returns at once, and the engine arms the socket when the pass is over.
// A socket whose input is wanted stays in the epoll set, edge-triggered, from one message to the
// next (one entry per connection, never re-armed per message); a readiness that comes while a
// pass runs runs that pass again, so no two threads run one connection and no input is missed.
//
// As with a completion port, no more I/O threads run loops than there are processors: there are
// that many loops, and the other I/O threads stand by. One of them looks at the loops now and then
// while passes run; a loop whose pass has not ended in that time is blocked (a handler waiting on
// something), and the standby thread takes the loop over, so the other connections of that loop go
// on. The blocked thread finishes what it took from the loop and stands by in turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "IdScheduler.h"
#include "IdSocket.h"
#include "IdWakeSignal.h"
#include "Stamp.h"

class TIdEventEngine;

// One connection on the engine.
class TIdYarn : public TIdWakeTarget, public std::enable_shared_from_this<TIdYarn> {
 public:
  // Runs one pass; false: the connection is over. Never two at once.
  using TPass = std::function<bool()>;
  // Runs once, after the last pass, on a work thread.
  using TEnd = std::function<void()>;

  TIdYarn(TIdEventEngine& engine, TPass pass, TEnd end)
      : FEngine(engine), FPass(std::move(pass)), FEnd(std::move(end)) {}

  // The yarn whose pass runs on this thread, if any.
  static TIdYarn* Current() noexcept;
  // A stamp naming this yarn and no other, in any engine, over the process's life.
  uint64_t Key() const noexcept { return FKey; }

  // From the pass: the socket whose readiness starts the next passes.
  void Watch(int handle) noexcept { FHandle = handle; }
  // From the pass: whether a wait may yield here (false inside a TIdYarnBlockingScope).
  bool Yields() const noexcept { return FBlocking == 0; }
  // From the pass, by a wait that found nothing: once the pass is over, the next one runs when
  // the socket has input (unless readable is false), room to send (with writable), on Wake, or
  // after timeoutMs (below 0: no deadline; 0: at once, behind the passes already queued). A pass
  // that did not yield, or was woken while it ran, runs again at once on the same thread, up to
  // a few times in a row.
  void Yield(int timeoutMs, bool writable, bool readable = true) noexcept;
  // From the pass: a later wait found input after all, so the pass goes on and decides anew.
  void ClearYield() noexcept { FYielded = false; }
  // From the pass: a number that changes whenever readiness may have come unseen by the pass,
  // and stays while passes follow each other with nothing waking them. A read in the same span
  // that emptied the socket tells that nothing more is there: input that came since wakes the
  // pass, which runs it again under a new number; input while no pass ran may have been told to
  // no one, and the first pass after it has a new number too.
  uint64_t Span() const noexcept { return FSpan; }
  // From the pass, before a step that may block for long (a request body read to its end as it
  // trickles in): true when the pass is to return now, so that its next pass runs at once on a
  // thread of its own and no I/O or work thread waits with it. False on that thread, and when
  // the engine has no more room for such threads: the step then blocks where it is.
  bool Offload() noexcept;

  // Any thread: another pass soon (a queued write, a disconnect, a stop).
  void Wake() noexcept override;

 private:
  friend class TIdEventEngine;
  friend class TIdYarnBlockingScope;

  enum class TState { Queued, Running, Armed, Ended };

  TIdEventEngine& FEngine;
  TPass FPass;
  TEnd FEnd;
  uint64_t FId = 0;  // set once, before the first pass
  const uint64_t FKey = NextStamp();
  uint32_t FLoop = 0;  // set once, before the first pass: the I/O thread's loop it belongs to

  std::mutex FLock;
  TState FState = TState::Queued;  // under FLock
  bool FAgain = false;             // under FLock: woken while running
  // Under FLock: the socket in the epoll set and the events it is there for; 0: none.
  int FRegisteredHandle = -1;
  uint32_t FRegistered = 0;
  uint64_t FTimerGeneration = 0;  // under FLock: a deadline set before the latest is stale
  int64_t FTimerAt = 0;           // under FLock: the latest deadline, until it fires; 0: none

  // Only the running pass touches these.
  int FHandle = -1;
  int FBlocking = 0;
  uint64_t FSpan = 0;
  bool FOffload = false;        // the pass asked for its next pass on a thread of its own
  bool FOffloadFailed = false;  // no thread could be made for it: it blocks where it runs
  bool FYielded = false;
  int FYieldTimeout = -1;
  bool FYieldWritable = false;
  bool FYieldReadable = true;
};

// Inside a pass, waits block as on a thread of their own: for steps that cannot yet stop halfway
// (a request body read to its end).
class TIdYarnBlockingScope {
 public:
  TIdYarnBlockingScope() noexcept : FYarn(TIdYarn::Current()) {
    if (FYarn != nullptr) ++FYarn->FBlocking;
  }
  ~TIdYarnBlockingScope() {
    if (FYarn != nullptr) --FYarn->FBlocking;
  }
  TIdYarnBlockingScope(const TIdYarnBlockingScope&) = delete;
  TIdYarnBlockingScope& operator=(const TIdYarnBlockingScope&) = delete;

 private:
  TIdYarn* FYarn;
};

class TIdEventEngine {
 public:
  // Starts ioThreads I/O threads and workThreads threads for the passes. loops (0: as many as
  // the processors, at most ioThreads) of the I/O threads run a loop each; without work threads
  // the rest stand by for a loop whose pass blocks. With no work threads the I/O threads run the
  // passes: a readiness runs its pass on the thread that saw it, with no hand-off, and a pass
  // queued from elsewhere runs on its yarn's loop.
  TIdEventEngine(int ioThreads, int workThreads, int loops = 0);
  // Stops the threads; yarns not ended by then are dropped without their end.
  ~TIdEventEngine();
  TIdEventEngine(const TIdEventEngine&) = delete;
  TIdEventEngine& operator=(const TIdEventEngine&) = delete;

  // A new connection: its first pass runs soon. The yarn may be kept to wake it.
  std::shared_ptr<TIdYarn> Start(TIdYarn::TPass pass, TIdYarn::TEnd end);
  // Every connection runs a pass soon (the server stops).
  void WakeAll();
  // Connections not yet ended.
  size_t Yarns() const;
  // Deadlines set and not yet due, stale ones included.
  size_t PendingTimers() const;

 private:
  friend class TIdYarn;

  void Trigger(TIdYarn& yarn) noexcept;
  // Under nobody's lock: true when the caller is to run (or queue) the yarn's next pass.
  bool Claim(TIdYarn& yarn) noexcept;
  void Queue(std::shared_ptr<TIdYarn> yarn);
  void RunPass(const std::shared_ptr<TIdYarn>& yarn) noexcept;
  void Finish(const std::shared_ptr<TIdYarn>& yarn) noexcept;
  // Under the yarn's lock.
  void Arm(TIdYarn& yarn) noexcept;
  std::shared_ptr<TIdYarn> Find(uint64_t id) const;

  // Where a yarn is found by its key: the key is the slot's index and its generation, so an
  // event for a yarn that has ended (still in another thread's batch) finds a newer generation
  // or an empty slot, never freed memory. Slots come in chunks that last as long as the engine.
  struct alignas(64) TSlot {
    std::mutex Lock;
    uint32_t Generation = 0;        // under Lock; one more when its yarn ends
    std::shared_ptr<TIdYarn> Yarn;  // under Lock
  };
  static constexpr size_t kSlotsPerChunk = 1024;
  static constexpr size_t kMaxChunks = 4096;
  // The slot of an index already made.
  TSlot& SlotAt(uint32_t index) const noexcept;

  void WorkLoop() noexcept;
  void StopThreads() noexcept;
  // A slot for an offloaded pass's thread; false when all are taken or the engine stops.
  bool ReserveOffload() noexcept;
  void ReleaseOffload() noexcept;
  // Runs the yarn's next pass on a thread in the slot reserved for it; false (the slot given
  // back) when no thread could be made.
  bool StartOffload(const std::shared_ptr<TIdYarn>& yarn) noexcept;
  void JoinOffloads(bool finishedOnly) noexcept;

  // One I/O thread's loop: its connections' sockets, deadlines and, without work threads, their
  // queued passes.
  struct TLoop {
    TIdSocketFd Epoll;
    TIdSocketFd Timer;   // timerfd: the earliest deadline of the loop's yarns
    TIdSocketFd Queued;  // eventfd, without work threads: passes wait in Work

    std::mutex WorkLock;
    std::deque<std::shared_ptr<TIdYarn>> Work;  // under WorkLock
    bool Signalled = false;                     // under WorkLock: Queued holds a count
    // The I/O thread that runs the loop (its number, from 1); changed under WorkLock, when a
    // standby thread takes the loop over.
    std::atomic<uint32_t> Runner{0};
    // Under FStandbyLock: the runner and its pass edges at the watcher's last look.
    uint32_t WatchedRunner = 0;
    uint64_t WatchedEdges = 0;

    mutable std::mutex TimersLock;
    std::multimap<int64_t, std::pair<uint64_t, uint64_t>> Timers;  // at -> (id, generation)
    int64_t TimerSetAt = 0;                                        // under TimersLock; 0: unset
  };

  std::unique_ptr<TLoop> MakeLoop() const;
  TLoop& LoopOf(const TIdYarn& yarn) const noexcept { return *FLoops[yarn.FLoop]; }
  // On I/O thread number (from 1): runs the loop until the engine stops, or until a standby
  // thread takes it over.
  void IOLoop(TLoop& loop, uint32_t thread) noexcept;
  // Whether this thread runs the loop now.
  static bool RunsLoop(const TLoop& loop) noexcept;
  // On the loop's thread, without work threads: runs the passes queued so far; true when more
  // came meanwhile, so the loop looks at its sockets without waiting and comes back.
  bool RunQueued(TLoop& loop) noexcept;
  // A pass on the loop's thread, seen by the standby threads' watcher.
  void RunLoopPass(TLoop& loop, const std::shared_ptr<TIdYarn>& yarn) noexcept;
  // An I/O thread without a loop: watches the loops or waits for its turn to, and runs a loop
  // that it found blocked.
  void StandBy(uint32_t thread) noexcept;
  // Under FStandbyLock, the watcher: a blocked loop, or null once the engine stops.
  TLoop* WatchLoops(std::unique_lock<std::mutex>& guard) noexcept;
  void WakeWatcher() noexcept;
  // false when out of memory for the entry.
  bool AddTimer(TLoop& loop, uint64_t id, uint64_t generation, int64_t at) noexcept;
  void FireTimers(TLoop& loop) noexcept;

  std::vector<std::unique_ptr<TLoop>> FLoops;  // made before the threads, kept until the end
  std::atomic<uint32_t> FNextLoop{0};

  // Each I/O thread's passes on a loop: one more when a pass begins and when it ends, so odd
  // while one runs. Indexed by the thread's number less one.
  struct alignas(64) TPassEdges {
    std::atomic<uint64_t> Count{0};
  };
  std::unique_ptr<TPassEdges[]> FPassEdges;  // made before the threads
  // The I/O threads without a loop: one of them watches the loops while passes run on them.
  int FStandbyThreads = 0;  // set before the threads start
  std::mutex FStandbyLock;
  std::condition_variable FStandbyWake;  // the watcher's place is free
  std::condition_variable FWatcherWake;  // a pass began while the watcher waited for one
  bool FWatcherTaken = false;            // under FStandbyLock
  bool FStandbyStop = false;             // under FStandbyLock
  // The watcher waits until a pass begins; a loop's thread that begins one wakes it.
  alignas(64) std::atomic<bool> FWatcherIdle{false};
  TIdSocketFd FStop;  // eventfd: the I/O threads leave
  bool FHasWorkThreads = false;
  std::atomic<bool> FStopped{false};

  // Read without a lock: an entry is set, once, before any key names a slot in it.
  std::unique_ptr<std::atomic<TSlot*>[]> FChunks;
  mutable std::mutex FYarnsLock;
  std::vector<std::unique_ptr<TSlot[]>> FOwnedChunks;  // under FYarnsLock
  std::vector<uint32_t> FFreeSlots;                    // under FYarnsLock
  uint32_t FSlotsMade = 0;                             // under FYarnsLock
  size_t FYarnCount = 0;                               // under FYarnsLock

  // With work threads: the passes they take, in the order queued.
  std::mutex FWorkLock;
  std::condition_variable FWorkReady;
  std::deque<std::shared_ptr<TIdYarn>> FWork;  // under FWorkLock
  bool FStopping = false;                      // under FWorkLock

  std::vector<std::unique_ptr<TIdThread>> FThreads;

  // Threads of offloaded passes: joined once done, and all of them before the engine goes.
  struct TOffload {
    std::thread Thread;
    std::atomic<bool> Done{false};
  };
  std::mutex FOffloadLock;
  std::list<std::unique_ptr<TOffload>> FOffloads;  // under FOffloadLock
  int FOffloadSlots = 0;                           // under FOffloadLock: reserved or running
  bool FOffloadStopped = false;                    // under FOffloadLock
};

// The scheduler of the readiness engine: its yarns have no threads. Made idle; Init starts the
// engine with the thread counts set before, Shutdown stops it.
class TIdSchedulerOfEvents : public TIdScheduler {
 public:
  ~TIdSchedulerOfEvents() override;

  // 0: twice the processors; at most 64.
  void SetIOThreads(int value) noexcept { FIOThreads = value; }
  // 0: none, the I/O threads run the passes.
  void SetWorkThreads(int value) noexcept { FWorkThreads = value; }
  // Connections a listener accepts per readiness, per I/O thread; 0 or less: 1.
  void SetAcceptMultiplier(int value) noexcept { FAcceptMultiplier = value; }
  int IOThreads() const noexcept;
  int WorkThreads() const noexcept;
  int AcceptBurst() const noexcept override;

  void Init() override;
  // A task of its own (not a connection) runs as one pass.
  bool Schedule(std::function<void()> task) override;
  void Shutdown() override;
  TIdEventEngine* Engine() noexcept override { return FEngine.get(); }

 private:
  int FIOThreads = 0;
  int FWorkThreads = 0;
  int FAcceptMultiplier = 1;
  std::unique_ptr<TIdEventEngine> FEngine;
};
