#include "IdTCPServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "IdEventEngine.h"
#include "MainThread.h"
#include "Threads.h"

namespace {

// The server whose context runs on this thread, if any.
thread_local TIdTCPServer* gContextServer = nullptr;

class TContextServerScope {
 public:
  explicit TContextServerScope(TIdTCPServer* server) { gContextServer = server; }
  ~TContextServerScope() { gContextServer = nullptr; }
};

// How long a listener rests after a failure that would recur at once (no descriptors left).
constexpr int ListenerBackoffMs = 100;

}  // namespace

// Context

TIdContext::TIdContext(TIdTCPServer* AServer, std::unique_ptr<TIdTCPConnection> AConnection)
    : FServer(AServer), FConnection(std::move(AConnection)) {}

TIdContext::~TIdContext() = default;

void TIdContext::Cancel() {
  std::lock_guard<std::mutex> guard(FOpenLock);
  FCancelled = true;
  if (FPendingSocket.Valid())
    ::shutdown(FPendingSocket.Get(), SHUT_RDWR);
  else
    FConnection->IOHandler()->Close(false);
}

// Context list

const TIdContextList& TIdContextThreadList::LockList() {
  FLock.lock();
  return FItems;
}

void TIdContextThreadList::UnlockList() {
  FLock.unlock();
}

int TIdContextThreadList::Count() const {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return static_cast<int>(FItems.size());
}

bool TIdContextThreadList::Add(TIdContext* AContext, int max) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (max > 0 && static_cast<int>(FItems.size()) >= max) return false;
  AContext->FListIndex = FItems.size();
  FItems.push_back(AContext);
  return true;
}

void TIdContextThreadList::Remove(TIdContext* AContext) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  size_t index = AContext->FListIndex;
  if (index >= FItems.size() || FItems[index] != AContext) return;
  // The last entry takes the gap, so removing costs the same with ten or ten thousand entries.
  FItems[index] = FItems.back();
  FItems[index]->FListIndex = index;
  FItems.pop_back();
}

// Listener: one thread per listening socket, woken by the server's eventfd to stop.

class TIdTCPServer::TListener : public TIdThread {
 public:
  TListener(TIdTCPServer* server, const TIdSocketHandle& binding, TIdSocketFd socket, int wake)
      : TIdThread(true, false, "IdListener"),
        FServer(server),
        FBinding(binding),
        FSocket(std::move(socket)),
        FWake(wake) {}
  ~TListener() override { TerminateAndWaitFor(); }

 protected:
  void Run() override {
    pollfd items[2] = {{FSocket.Get(), POLLIN, 0}, {FWake, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(items, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        Failed(errno);
        continue;
      }
      if (items[1].revents != 0) return;
      if (items[0].revents != 0) AcceptPending();
    }
  }

 private:
  void AcceptPending() {
    for (;;) {
      int handle = ::accept4(FSocket.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (handle >= 0) {
        try {
          FServer->AcceptSocket(TIdSocketFd(handle));
        } catch (const std::exception& e) {
          // Out of memory for one more connection: that one is dropped, listening goes on.
          FServer->ListenFailed(&FBinding, e);
        }
        continue;
      }
      switch (errno) {
        case EAGAIN:
          return;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
          continue;
        default:
          Failed(errno);
          return;
      }
    }
  }

  void Failed(int error) {
    try {
      RaiseSocketError(error, "accepting on " + FBinding.Endpoint());
    } catch (const std::exception& e) {
      FServer->ListenFailed(&FBinding, e);
    }
    // Waiting on the wake-up only: returns early when the server stops.
    pollfd wake{FWake, POLLIN, 0};
    ::poll(&wake, 1, ListenerBackoffMs);
  }

  TIdTCPServer* FServer;
  TIdSocketHandle FBinding;  // a copy: the server's list may change while this runs
  TIdSocketFd FSocket;
  int FWake;
};

// Server

TIdTCPServer::TIdTCPServer() = default;

TIdTCPServer::~TIdTCPServer() {
  try {
    SetActive(false);
  } catch (...) {
  }
}

void TIdTCPServer::SetIOHandler(TIdServerIOHandler* value) {
  if (value == IOHandler()) return;
  if (Active()) throw EIdException("The IO handler cannot change while the server is active.");
  FIOHandler.store(value);
}

void TIdTCPServer::SetScheduler(TIdScheduler* value) {
  if (value == Scheduler()) return;
  if (Active()) throw EIdException("The scheduler cannot change while the server is active.");
  FScheduler.store(value);
}

void TIdTCPServer::SetIntercept(TIdServerIntercept* value) {
  if (value == Intercept()) return;
  if (Active()) throw EIdException("The intercept cannot change while the server is active.");
  FIntercept.store(value);
}

void TIdTCPServer::SetActive(bool value) {
  // Either would wait for itself: a context for its own thread, a call run on the main thread
  // while it waits for the contexts for the activation in progress.
  if (gContextServer == this || FActivationOwner.load() == CurrentThreadId())
    throw EIdException(
        "A server cannot be activated or deactivated from its own connection threads or while "
        "it is being activated or deactivated.");
  std::lock_guard<std::mutex> guard(FActivation);
  FActivationOwner.store(CurrentThreadId());
  struct TOwnerReset {
    std::atomic<uint32_t>& Owner;
    ~TOwnerReset() { Owner.store(0); }
  } reset{FActivationOwner};
  if (value == Active()) return;
  if (value)
    Activate();
  else
    Deactivate();
}

void TIdTCPServer::Activate() {
  CheckOkToBeActive();
  FRunIOHandler = IOHandler() ? IOHandler() : &FDefaultIOHandler;
  FRunScheduler = Scheduler() ? Scheduler() : &FDefaultScheduler;
  FRunIntercept = Intercept();
  try {
    FRunIOHandler->Init();
    if (FRunIntercept) FRunIntercept->Init();
    FRunScheduler->Init();
    FWake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!FWake.Valid()) RaiseSocketError(errno, "eventfd");
    OpenListeners();
    for (auto& listener : FListeners) listener->Start();
    FActive.store(true, std::memory_order_release);
    Startup();
  } catch (...) {
    FActive.store(false, std::memory_order_release);
    ReleaseRun();
    throw;
  }
}

void TIdTCPServer::Deactivate() {
  FStopping.store(true);
  ReleaseRun();
  FActive.store(false, std::memory_order_release);
  Shutdown();
}

// Stops listening, ends every context and waits for them, then releases what the run used.
void TIdTCPServer::ReleaseRun() noexcept {
  FStopping.store(true);
  CloseListeners();
  {
    TIdContextListGuard guard(FContexts);
    for (TIdContext* context : guard.List()) context->Cancel();
  }
  // A connection waiting on the readiness engine sees its cancel in its next pass.
  if (TIdEventEngine* engine = FRunScheduler != nullptr ? FRunScheduler->Engine() : nullptr)
    engine->WakeAll();
  WaitForContexts();
  try {
    FRunScheduler->Shutdown();
    // The engine's TLS handshakes ran on threads of the default scheduler.
    if (FRunScheduler != &FDefaultScheduler) FDefaultScheduler.Shutdown();
  } catch (...) {
  }
  try {
    FRunIOHandler->Shutdown();
  } catch (...) {
  }
  FBindings.RemoveImplicit();
  FWake.Reset();
  FStopping.store(false);
}

void TIdTCPServer::OpenListeners() {
  if (FBindings.Count() == 0) {
    OpenDefaultListeners();
    return;
  }
  for (int i = 0; i < FBindings.Count(); ++i) OpenListener(FBindings[i]);
}

void TIdTCPServer::OpenDefaultListeners() {
  TIdSocketHandle* v4 = FBindings.AddImplicit(Id_IPv4, DefaultPort());
  OpenListener(v4);
  // The IPv6 listener shares the port; with port 0 it asks for the one IPv4 was given.
  TIdSocketHandle* v6 = FBindings.AddImplicit(Id_IPv6, v4->Port());
  try {
    OpenListener(v6);
  } catch (const EIdSocketError& e) {
    switch (e.LastError()) {
      case EAFNOSUPPORT:
      case EADDRNOTAVAIL:
        // No IPv6 on this system: IPv4 alone serves.
        FBindings.Delete(FBindings.Count() - 1);
        return;
      case EADDRINUSE:
        if (DefaultPort() != 0) throw;
        v6->SetPort(0);
        OpenListener(v6);
        return;
      default:
        throw;
    }
  }
}

void TIdTCPServer::OpenListener(TIdSocketHandle* ABinding) {
  const std::string endpoint = ABinding->Endpoint();
  auto fail = [&](int error) {
    throw EIdSocketError(error,
                         "Could not bind socket on " + endpoint + ". " + SocketErrorText(error));
  };
  TIdSocketAddress address;
  if (ABinding->IP().empty()) {
    address = TIdSocketAddress::Any(ABinding->IPVersion(), ABinding->Port());
  } else if (!TIdSocketAddress::TryParse(ABinding->IP(), ABinding->IPVersion(), ABinding->Port(),
                                         address)) {
    address = ResolveHost(ABinding->IP(), ABinding->Port(), ABinding->IPVersion()).front();
  }
  TIdSocketFd socket(::socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.Valid()) fail(errno);
  int on = 1;
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // An IPv6 listener leaves IPv4 to its own listener on the same port.
  if (address.Family() == AF_INET6)
    ::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  if (::bind(socket.Get(), address.Address(), address.Length) != 0) fail(errno);
  if (::listen(socket.Get(), FListenQueue) != 0) fail(errno);
  if (ABinding->Port() == 0) ABinding->SetPort(TIdSocketAddress::OfLocal(socket.Get()).Port());
  ABinding->SetHandle(socket.Get());
  FListeners.push_back(
      std::make_unique<TListener>(this, *ABinding, std::move(socket), FWake.Get()));
}

void TIdTCPServer::CloseListeners() noexcept {
  if (FWake.Valid()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(FWake.Get(), &one, sizeof(one));
  }
  // Each listener's destructor waits for its thread; then its socket closes.
  FListeners.clear();
  for (int i = 0; i < FBindings.Count(); ++i) FBindings[i]->SetHandle(-1);
}

void TIdTCPServer::ListenFailed(TIdSocketHandle* ABinding,
                                const std::exception& AException) noexcept {
  if (!OnListenException) return;
  try {
    OnListenException(ABinding, AException);
  } catch (...) {
  }
}

// Accepting, on a listener's thread.

void TIdTCPServer::AcceptSocket(TIdSocketFd ASocket) {
  if (FStopping.load()) return;
  if (!UseNagle()) {
    int on = 1;
    ::setsockopt(ASocket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  auto context = std::make_unique<TIdContext>(this, std::make_unique<TIdTCPConnection>());
  context->FPendingSocket = std::move(ASocket);
  if (!FContexts.Add(context.get(), MaxConnections())) return;
  FRunning.fetch_add(1);
  TIdContext* running = context.release();
  bool scheduled = false;
  try {
    if (TIdEventEngine* engine = FRunScheduler->Engine()) {
      if (running->FPendingSocket.Valid() && OpensWithHandshake(running->FPendingSocket.Get())) {
        // A TLS handshake waits for its peer: on a thread of its own until it is done, so that
        // slow or silent peers never hold up the engine's work threads.
        scheduled = FDefaultScheduler.Schedule([this, running, engine] {
          TContextServerScope scope(this);
          if (OpenContext(running)) {
            StartYarn(*engine, running, TYarnStep::Connect);
          } else {
            EndContext(running, false);
          }
        });
      } else {
        StartYarn(*engine, running, TYarnStep::Open);
        scheduled = true;
      }
    } else {
      scheduled = FRunScheduler->Schedule([this, running] { RunContext(running); });
    }
  } catch (...) {
  }
  if (scheduled) return;
  // Refused by the scheduler (no thread to be had): the socket closes at once.
  FContexts.Remove(running);
  delete running;
  ContextEnded();
}

// Running a context, on its thread.

void TIdTCPServer::RunContext(TIdContext* AContext) noexcept {
  TContextServerScope scope(this);
  const bool opened = OpenContext(AContext);
  if (opened) {
    try {
      DoConnect(AContext);
      while (!FStopping.load(std::memory_order_relaxed) && DoExecute(AContext)) {
      }
    } catch (const std::exception& e) {
      ReportException(AContext, e);
    } catch (...) {
      ReportException(AContext, EIdException("Unknown exception in a connection thread"));
    }
  }
  EndContext(AContext, opened);
}

bool TIdTCPServer::OpensWithHandshake(int ASocket) {
  return FRunIOHandler->SupportsTLS() && DoQuerySSLPort(TIdSocketAddress::OfLocal(ASocket).Port());
}

// On the readiness engine a context has no thread: the steps above run as passes, one at a time.
void TIdTCPServer::StartYarn(TIdEventEngine& AEngine, TIdContext* AContext, TYarnStep AFirst) {
  auto step = std::make_shared<TYarnStep>(AFirst);
  AEngine.Start([this, AContext, step] { return RunPass(AContext, *step); },
                [this, AContext, step] {
                  TContextServerScope scope(this);
                  EndContext(AContext, *step != TYarnStep::Open);
                });
}

bool TIdTCPServer::RunPass(TIdContext* AContext, TYarnStep& AStep) noexcept {
  TContextServerScope scope(this);
  try {
    switch (AStep) {
      case TYarnStep::Open:
        if (!OpenContext(AContext)) return false;
        AStep = TYarnStep::Connect;
        [[fallthrough]];
      case TYarnStep::Connect:
        AStep = TYarnStep::Execute;
        if (TIdYarn* yarn = TIdYarn::Current())
          yarn->Watch(AContext->Connection()->IOHandler()->Transport()->Handle());
        DoConnect(AContext);
        return !FStopping.load(std::memory_order_relaxed);
      case TYarnStep::Execute:
        break;
    }
    return !FStopping.load(std::memory_order_relaxed) && DoExecute(AContext);
  } catch (const std::exception& e) {
    ReportException(AContext, e);
  } catch (...) {
    ReportException(AContext, EIdException("Unknown exception in a connection thread"));
  }
  return false;
}

void TIdTCPServer::EndContext(TIdContext* AContext, bool AOpened) noexcept {
  TIdTCPConnection* connection = AContext->Connection();
  const bool opened = AOpened;
  FContexts.Remove(AContext);
  try {
    connection->Disconnect(false);
  } catch (...) {
  }
  if (opened) {
    try {
      DoDisconnect(AContext);
    } catch (const std::exception& e) {
      ReportException(AContext, e);
    } catch (...) {
      ReportException(AContext, EIdException("Unknown exception in a connection thread"));
    }
  }
  // An intercept the application set may already be gone with its Data.
  connection->SetIntercept(nullptr);
  delete AContext;
  ContextEnded();
}

bool TIdTCPServer::OpenContext(TIdContext* AContext) noexcept {
  TIdTCPConnection* connection = AContext->Connection();
  try {
    // The pending socket moves only on this thread, so reading it needs no lock.
    TIdSocketHandle binding;
    binding.Assign(AContext->FPendingSocket.Get());
    const bool tls = FRunIOHandler->SupportsTLS() && DoQuerySSLPort(binding.Port());
    {
      std::lock_guard<std::mutex> guard(AContext->FOpenLock);
      if (AContext->FCancelled) return false;
      TIdTransportPtr transport =
          FRunIOHandler->MakeTransport(std::move(AContext->FPendingSocket), binding, !tls);
      if (OnWrapTransport) transport = OnWrapTransport(std::move(transport));
      connection->IOHandler()->SetTransport(std::move(transport));
    }
    // A Disconnect that came while the transport was being set must still end the context.
    if (connection->DisconnectRequested()) {
      connection->IOHandler()->Close(false);
      return false;
    }
    if (FRunIntercept) connection->SetOwnedIntercept(FRunIntercept->Accept(connection));
    connection->IOHandler()->Open();
    return true;
  } catch (const std::exception& e) {
    ReportException(AContext, e);
  } catch (...) {
    ReportException(AContext, EIdException("Unknown exception in a connection thread"));
  }
  return false;
}

void TIdTCPServer::ReportException(TIdContext* AContext,
                                   const std::exception& AException) noexcept {
  if (dynamic_cast<const EIdSilentException*>(&AException) != nullptr) return;
  // Ending the contexts on deactivation makes their reads and writes fail; that is no fault.
  if (FStopping.load() && (dynamic_cast<const EIdClosedSocket*>(&AException) != nullptr ||
                           dynamic_cast<const EIdNotConnected*>(&AException) != nullptr))
    return;
  try {
    DoException(AContext, AException);
  } catch (...) {
  }
}

void TIdTCPServer::ContextEnded() noexcept {
  {
    std::lock_guard<std::mutex> guard(FRunningLock);
    FRunning.fetch_sub(1);
  }
  FRunningChanged.notify_all();
  WakeMainThread();
}

void TIdTCPServer::WaitForContexts() {
  if (IsMainThread()) {
    // A context may be waiting for the main thread to run a call of its own.
    ServiceMainThreadUntil([this] { return FRunning.load() == 0; });
    return;
  }
  std::unique_lock<std::mutex> guard(FRunningLock);
  FRunningChanged.wait(guard, [this] { return FRunning.load() == 0; });
}

// Overridable steps

void TIdTCPServer::CheckOkToBeActive() {
  if (!OnExecute) throw EIdTCPNoOnExecute("OnExecute event not assigned.");
}

void TIdTCPServer::Startup() {
  if (OnStartup) OnStartup(this);
}

void TIdTCPServer::Shutdown() {
  if (OnShutdown) OnShutdown(this);
}

void TIdTCPServer::DoConnect(TIdContext* AContext) {
  if (OnConnect) OnConnect(AContext);
}

bool TIdTCPServer::DoExecute(TIdContext* AContext) {
  if (OnExecute) OnExecute(AContext);
  return AContext->Connection()->Connected();
}

void TIdTCPServer::DoDisconnect(TIdContext* AContext) {
  if (OnDisconnect) OnDisconnect(AContext);
}

void TIdTCPServer::DoException(TIdContext* AContext, const std::exception& AException) {
  if (OnException) OnException(AContext, AException);
}

bool TIdTCPServer::DoQuerySSLPort(uint16_t APort) {
  return OnQuerySSLPort ? OnQuerySSLPort(APort) : true;
}
