// The client's TCP connection and the thread that reads it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "IdTCPClient.h"
#include "IdWakeSignal.h"
#include "Threads.h"
#include "kezWebSocket_Classes_SyncObjs.h"

class TkezIdTCPClient;

// Reads one connection. Each pass runs OnReadThread, then, while ReadSocket, blocks until input
// arrives, the connection closes or Wake is signalled, and hands buffered input to
// OnReadMessage; a closed connection with nothing buffered raises. An exception ends the thread
// (TCP mode 0) after OnReadException has seen it.
//
// Its passes run on a pooled OS thread: a thread that has read one connection to its end waits a
// while for the next one, so that a connect does not pay for creating a thread and its stack.
// Between Start and the end of its run the thread belongs to this object alone.
class TkezTCPReadThread {
 public:
  explicit TkezTCPReadThread(TkezIdTCPClient* aClient);
  // Ends the run and waits for it, except on the thread itself.
  ~TkezTCPReadThread();
  TkezTCPReadThread(const TkezTCPReadThread&) = delete;
  TkezTCPReadThread& operator=(const TkezTCPReadThread&) = delete;

  std::atomic<bool> ReadSocket{false};
  int TCPMode = 0;
  // A read pass is running.
  bool IsExecuting() const noexcept { return FIsExecuting.load(); }

  // Hands the run to a pooled thread (or a new one). Raises EThread when no thread can be had.
  void Start();
  void Terminate();
  bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }
  // Waits until the run is over; at once when it never started. On the main thread it keeps
  // running calls handed to the main thread meanwhile. Raises EThread on the thread itself.
  void WaitFor();
  // The OS thread of the run; 0 until it runs and once it is over.
  uint32_t ThreadID() const noexcept { return FThreadID.load(std::memory_order_acquire); }

  std::function<void()> OnReadThread;
  std::function<void()> OnReadMessage;
  std::function<void(const std::exception&)> OnReadException;

 private:
  enum class TState { Created, Running, Done };
  // Shared with the pooled thread, which tells of the run's end after the owner may have
  // destroyed this object.
  struct TRunState {
    std::mutex Lock;
    std::condition_variable Changed;  // terminated or done
    TState State = TState::Created;   // under Lock
  };

  void Execute(TRunState& aRun) noexcept;
  void Run();
  // False when the run must end.
  bool HandleRunException(const std::exception& E) noexcept;
  bool IsDone() const;

  TkezIdTCPClient* FClient;
  std::atomic<bool> FIsExecuting{false};
  const std::shared_ptr<TRunState> FRun = std::make_shared<TRunState>();
  std::atomic<bool> FTerminated{false};
  std::atomic<uint32_t> FThreadID{0};
};

// A TCP client whose connection is read by a thread of its own, made after each connect.
//
// The read thread is owned here and released when the client connects again or is destroyed;
// Disconnect only tells it to end, so that it may be called from the read thread itself.
class TkezIdTCPClient : public TIdTCPClient {
 public:
  TkezIdTCPClient();
  ~TkezIdTCPClient() override;

  // 0: a failed pass ends the read thread; 1: it only stops reading the socket.
  int TCPMode = 0;

  // Releases the last read thread, connects, then starts a new read thread reading the socket.
  // When anything fails the socket is closed and the failure passes on.
  void Connect() override;
  // Tells the read thread to end and closes the socket.
  void Disconnect(bool notifyPeer = true) override;
  bool Connected();

  // Signalled to end the read thread's current wait (a queued write, a stop); shared with the
  // connection object, which may outlive this client.
  const std::shared_ptr<TIdWakeSignal>& ReadWake() const noexcept { return FReadWake; }
  TkezTCPReadThread* TCPRead() const noexcept { return FTCPRead.get(); }
  // Tells the read thread to end; with aWait and off the read thread, waits until it has.
  void StopReadThread(bool aWait);
  bool IsReadThread() const noexcept;

  // Bound to each read thread when it is made.
  std::function<void()> OnThread;
  std::function<void()> OnRead;
  std::function<void(const std::exception&)> OnReadException;

 private:
  void ReleaseReadThread();

  TkezCriticalSection FCS;
  std::shared_ptr<TIdWakeSignal> FReadWake = std::make_shared<TIdWakeSignal>();
  std::unique_ptr<TkezTCPReadThread> FTCPRead;
};
