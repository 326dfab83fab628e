// The client's TCP connection and the thread that reads it.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

#include "IdTCPClient.h"
#include "IdWakeSignal.h"
#include "Threads.h"
#include "kezWebSocket_Classes_SyncObjs.h"

class TkezIdTCPClient;

// Reads one connection. Each pass runs OnReadThread, then, while ReadSocket, blocks until input
// arrives, the connection closes or Wake is signalled, and hands buffered input to
// OnReadMessage; a closed connection with nothing buffered raises. An exception ends the thread
// (TCP mode 0) after OnReadException has seen it.
class TkezTCPReadThread : public TIdThread {
 public:
  explicit TkezTCPReadThread(TkezIdTCPClient* aClient);
  ~TkezTCPReadThread() override;

  std::atomic<bool> ReadSocket{false};
  int TCPMode = 0;
  // A read pass is running.
  bool IsExecuting() const noexcept { return FIsExecuting.load(); }

  std::function<void()> OnReadThread;
  std::function<void()> OnReadMessage;
  std::function<void(const std::exception&)> OnReadException;

 protected:
  void Run() override;
  bool HandleRunException(const std::exception& E) override;

 private:
  TkezIdTCPClient* FClient;
  std::atomic<bool> FIsExecuting{false};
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
