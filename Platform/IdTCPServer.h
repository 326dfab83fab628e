// The TCP server: listeners on its bindings, one context per accepted socket, and a scheduler
// that gives every context a thread.
//
// The contract with the application: one thread runs, for each context, OnConnect once, then
// OnExecute again and again while the connection is connected (and the server active), then
// OnDisconnect once; OnDisconnect also runs when OnConnect or OnExecute raised. An exception
// that escapes them goes to OnException (silent ones, such as the peer closing, do not) and ends
// the context. Before OnConnect the context's transport is opened (the TLS handshake); when that
// fails the exception goes to OnException and the context ends without the other events.
//
// A context is in Contexts from its accept until its execute loop ends; it leaves the list (under
// the list's lock) and its connection is closed before OnDisconnect runs. So whoever walks the
// list under its lock never meets a context whose OnDisconnect may be releasing its Data.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "IdIOHandler.h"
#include "IdIntercept.h"
#include "IdScheduler.h"
#include "IdSocket.h"
#include "IdTCPConnection.h"
#include "Objects.h"

KEZ_DECLARE_EXCEPTION(EIdTCPNoOnExecute, EIdException);

class TIdTCPServer;
class TIdYarn;

class TIdContext : public TObject {
 public:
  TIdContext(TIdTCPServer* AServer, std::unique_ptr<TIdTCPConnection> AConnection);
  ~TIdContext() override;

  TIdTCPServer* Server() const noexcept { return FServer; }
  TIdTCPConnection* Connection() const noexcept { return FConnection.get(); }
  // The connection's local and peer addresses.
  TIdSocketHandle* Binding() const noexcept { return &FConnection->Binding(); }

  // The application's object for this connection. The context never releases it: whoever
  // stores it releases it, typically in OnDisconnect. Readable and writable from any thread.
  TObject* Data() const noexcept { return FData.load(std::memory_order_acquire); }
  void SetData(TObject* value) noexcept { FData.store(value, std::memory_order_release); }

 private:
  friend class TIdTCPServer;
  friend class TIdContextThreadList;

  // Ends the connection from another thread: before the transport exists the socket is shut
  // down and the context will not open it; afterwards the IO handler is closed.
  void Cancel();

  TIdTCPServer* FServer;
  std::unique_ptr<TIdTCPConnection> FConnection;
  std::atomic<TObject*> FData{nullptr};
  std::mutex FOpenLock;
  TIdSocketFd FPendingSocket;  // until the transport takes it; under FOpenLock
  bool FCancelled = false;     // under FOpenLock
  // On the readiness engine: how far the context got, for its yarn's passes and its end.
  enum class TYarnStep : uint8_t { Open, Connect, Execute, Linger };
  TYarnStep FYarnStep = TYarnStep::Open;
  size_t FListIndex = 0;  // under the list's lock
};

using TIdContextList = std::vector<TIdContext*>;

// The server's contexts under a lock of their own (recursive: Count may be asked while the list
// is locked). Entries are in no particular order.
class TIdContextThreadList {
 public:
  const TIdContextList& LockList();
  void UnlockList();
  int Count() const;

 private:
  friend class TIdTCPServer;
  // Adds when fewer than max entries are there (max 0: no limit).
  bool Add(TIdContext* AContext, int max);
  void Remove(TIdContext* AContext);

  mutable std::recursive_mutex FLock;
  TIdContextList FItems;
};

// Holds a context list locked for its lifetime.
class TIdContextListGuard {
 public:
  explicit TIdContextListGuard(TIdContextThreadList& AList)
      : FList(AList), FItems(AList.LockList()) {}
  ~TIdContextListGuard() { FList.UnlockList(); }
  TIdContextListGuard(const TIdContextListGuard&) = delete;
  TIdContextListGuard& operator=(const TIdContextListGuard&) = delete;

  const TIdContextList& List() const noexcept { return FItems; }

 private:
  TIdContextThreadList& FList;
  const TIdContextList& FItems;
};

using TIdServerThreadEvent = std::function<void(TIdContext* AContext)>;
using TIdServerThreadExceptionEvent =
    std::function<void(TIdContext* AContext, const std::exception& AException)>;
using TIdListenExceptionEvent =
    std::function<void(TIdSocketHandle* ABinding, const std::exception& AException)>;
using TIdQuerySSLPortEvent = std::function<bool(uint16_t APort)>;
using TIdWrapTransportEvent = std::function<TIdTransportPtr(TIdTransportPtr ATransport)>;

// Settings and events are set while the server is inactive; MaxConnections and UseNagle may
// change at any time and apply to the next accepted socket.
//
// A subclass that overrides the steps below deactivates the server in its own destructor, so that
// no context runs a step of a class already destroyed.
class TIdTCPServer : public TObject {
 public:
  TIdTCPServer();
  // Deactivates first.
  ~TIdTCPServer() override;

  bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }
  // true: opens every listener (an empty Bindings list opens an IPv4 and, where the system has
  // IPv6, an IPv6 listener on DefaultPort) and raises Startup; raises, with nothing left open,
  // when a listener cannot open (the message names its address and port).
  // false: closes the listeners, ends every context and waits for its thread, raises Shutdown.
  // Calls on a context thread of this server raise, since they would wait for themselves.
  void SetActive(bool value);

  uint16_t DefaultPort() const noexcept { return FBindings.DefaultPort(); }
  void SetDefaultPort(uint16_t value) noexcept { FBindings.SetDefaultPort(value); }
  TIdSocketHandles& Bindings() noexcept { return FBindings; }
  void SetBindings(const TIdSocketHandles& value) { FBindings.Assign(value); }
  // Sockets accepted beyond this many contexts are closed at once; 0: no limit.
  int MaxConnections() const noexcept { return FMaxConnections.load(); }
  void SetMaxConnections(int value) noexcept { FMaxConnections.store(value); }
  // false sets TCP_NODELAY on every accepted socket.
  bool UseNagle() const noexcept { return FUseNagle.load(); }
  void SetUseNagle(bool value) noexcept { FUseNagle.store(value); }
  // Backlog of each listener.
  int ListenQueue() const noexcept { return FListenQueue; }
  void SetListenQueue(int value) noexcept { FListenQueue = value; }

  // Not owned; null means plain sockets. Changing them while active raises.
  TIdServerIOHandler* IOHandler() const noexcept { return FIOHandler.load(); }
  void SetIOHandler(TIdServerIOHandler* value);
  // Not owned; null means a thread per connection.
  TIdScheduler* Scheduler() const noexcept { return FScheduler.load(); }
  void SetScheduler(TIdScheduler* value);
  // Not owned; makes each connection's intercept.
  TIdServerIntercept* Intercept() const noexcept { return FIntercept.load(); }
  void SetIntercept(TIdServerIntercept* value);

  TIdContextThreadList& Contexts() noexcept { return FContexts; }

  TIdServerThreadEvent OnConnect;
  TIdServerThreadEvent OnExecute;
  TIdServerThreadEvent OnDisconnect;
  TIdServerThreadExceptionEvent OnException;
  // A listener's failure to accept (out of descriptors, for instance); it keeps listening.
  TIdListenExceptionEvent OnListenException;
  // Whether an accepted socket's local port speaks TLS; unassigned means yes. Asked only when
  // the IO handler supports TLS.
  TIdQuerySSLPortEvent OnQuerySSLPort;
  // Takes each accepted socket's transport as the IO handler made it, before the TLS handshake;
  // the connection runs over the transport it returns. A transport that injects socket errors
  // goes in here, over plain and TLS sockets alike.
  TIdWrapTransportEvent OnWrapTransport;
  // After the listeners opened; after they closed and every context ended.
  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;

 protected:
  // Raises when the server cannot run as configured (no OnExecute).
  virtual void CheckOkToBeActive();
  virtual void Startup();
  virtual void Shutdown();
  virtual void DoConnect(TIdContext* AContext);
  // Runs one pass of a context; the context goes on while this returns true.
  virtual bool DoExecute(TIdContext* AContext);
  virtual void DoDisconnect(TIdContext* AContext);
  virtual void DoException(TIdContext* AContext, const std::exception& AException);
  virtual bool DoQuerySSLPort(uint16_t APort);

 public:
  // Closes the listeners and leaves the connections serving, so that they can end on their own
  // (a graceful stop). SetActive(false) still ends them all.
  void StopAccepting() noexcept { CloseListeners(); }

 private:
  class TListener;
  struct TListenerYarn;

  void Activate();
  void Deactivate();
  void OpenListeners();
  void OpenDefaultListeners();
  void OpenListener(TIdSocketHandle* ABinding);
  void CloseListeners() noexcept;
  void ReleaseRun() noexcept;

  friend class TListener;
  // Accepts up to ALimit pending connections (below 0: all): 0 once none is left, -1 at the
  // limit, or the errno of a failure that would recur at once (reported already).
  int AcceptPending(int ASocket, TIdSocketHandle* ABinding, int ALimit);
  void AcceptSocket(TIdSocketFd ASocket);
  // On the readiness engine a listener is a yarn: no thread of its own.
  void StartListenerYarns(TIdEventEngine& AEngine);
  bool RunListenerPass(TListenerYarn& AListener) noexcept;
  void ListenerYarnEnded() noexcept;
  void ListenFailed(TIdSocketHandle* ABinding, const std::exception& AException) noexcept;

  void RunContext(TIdContext* AContext) noexcept;
  // A context's next step on the readiness engine. Linger: closed, its last output still going.
  using TYarnStep = TIdContext::TYarnStep;
  enum class TOpenResult { Opened, Waiting, Failed };
  void StartYarn(TIdEventEngine& AEngine, TIdContext* AContext, TYarnStep AFirst);
  bool RunPass(TIdContext* AContext, TYarnStep& AStep) noexcept;
  // One pass of the Linger step: false once the context may end.
  bool SendLingering(TIdContext* AContext);
  void EndContext(TIdContext* AContext, bool AOpened) noexcept;
  // Gives the context its transport and opens it. With a yarn, a handshake that must wait for
  // its peer yields (Waiting) and the next pass goes on with it.
  TOpenResult OpenContext(TIdContext* AContext, TIdYarn* AYarn) noexcept;
  void ReportException(TIdContext* AContext, const std::exception& AException) noexcept;
  void ContextEnded() noexcept;
  void WaitForContexts();

  std::mutex FActivation;                     // one activation or deactivation at a time
  std::atomic<uint32_t> FActivationOwner{0};  // the thread holding FActivation
  std::atomic<bool> FActive{false};
  std::atomic<bool> FStopping{false};
  TIdSocketHandles FBindings;
  std::atomic<int> FMaxConnections{0};
  std::atomic<bool> FUseNagle{false};
  int FListenQueue = SOMAXCONN;

  std::atomic<TIdServerIOHandler*> FIOHandler{nullptr};
  std::atomic<TIdScheduler*> FScheduler{nullptr};
  std::atomic<TIdServerIntercept*> FIntercept{nullptr};
  TIdServerIOHandlerSocket FDefaultIOHandler;
  TIdSchedulerOfThreadDefault FDefaultScheduler;
  // Fixed at activation, for the run.
  TIdServerIOHandler* FRunIOHandler = nullptr;
  TIdScheduler* FRunScheduler = nullptr;
  TIdServerIntercept* FRunIntercept = nullptr;

  std::vector<std::unique_ptr<TListener>> FListeners;
  TIdSocketFd FWake;  // eventfd that tells the listeners to stop
  std::vector<std::shared_ptr<TListenerYarn>> FListenerYarns;  // under FListenerYarnsLock
  std::mutex FListenerYarnsLock;
  std::condition_variable FListenerYarnsEnded;
  int FListenerYarnsRunning = 0;  // under FListenerYarnsLock

  TIdContextThreadList FContexts;
  std::mutex FRunningLock;
  std::condition_variable FRunningChanged;
  std::atomic<int> FRunning{0};  // contexts accepted and not yet ended
};
