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
  if (FPendingSocket.Valid()) {
    ::shutdown(FPendingSocket.Get(), SHUT_RDWR);
    return;
  }
  TIdIOHandler* handler = FConnection->IOHandler();
  // Last words queued for the stop (a close frame, a GOAWAY) go if the socket takes them now.
  if (handler->Opened()) handler->FlushSendQueue(false);
  handler->Close(false);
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
      if (items[0].revents != 0 && FServer->AcceptPending(FSocket.Get(), &FBinding, -1) > 0) Rest();
    }
  }

 private:
  void Failed(int error) {
    try {
      RaiseSocketError(error, "accepting on " + FBinding.Endpoint());
    } catch (const std::exception& e) {
      FServer->ListenFailed(&FBinding, e);
    }
    Rest();
  }

  // Waiting on the wake-up only: returns early when the server stops.
  void Rest() {
    pollfd wake{FWake, POLLIN, 0};
    ::poll(&wake, 1, ListenerBackoffMs);
  }

  TIdTCPServer* FServer;
  TIdSocketHandle FBinding;  // a copy: the server's list may change while this runs
  TIdSocketFd FSocket;
  int FWake;
};

// Listener on the readiness engine: a yarn whose passes accept.
struct TIdTCPServer::TListenerYarn {
  TListenerYarn(const TIdSocketHandle& binding, TIdSocketFd socket)
      : Binding(binding), Socket(std::move(socket)) {}
  TIdSocketHandle Binding;  // a copy: the server's list may change while this runs
  TIdSocketFd Socket;       // closed by the yarn's end
  std::atomic<bool> Stop{false};
  std::weak_ptr<TIdYarn> Yarn;  // under the server's FListenerYarnsLock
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
    if (TIdEventEngine* engine = FRunScheduler->Engine()) StartListenerYarns(*engine);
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
  if (FRunScheduler->Engine() != nullptr) {
    auto listener = std::make_shared<TListenerYarn>(*ABinding, std::move(socket));
    std::lock_guard<std::mutex> guard(FListenerYarnsLock);
    FListenerYarns.push_back(std::move(listener));
    return;
  }
  FListeners.push_back(
      std::make_unique<TListener>(this, *ABinding, std::move(socket), FWake.Get()));
}

void TIdTCPServer::StartListenerYarns(TIdEventEngine& AEngine) {
  std::lock_guard<std::mutex> guard(FListenerYarnsLock);
  for (const std::shared_ptr<TListenerYarn>& listener : FListenerYarns) {
    ++FListenerYarnsRunning;
    try {
      listener->Yarn = AEngine.Start([this, listener] { return RunListenerPass(*listener); },
                                     [this, listener] {
                                       listener->Socket.Reset();
                                       ListenerYarnEnded();
                                     });
    } catch (...) {
      --FListenerYarnsRunning;
      throw;
    }
  }
}

bool TIdTCPServer::RunListenerPass(TListenerYarn& AListener) noexcept {
  if (AListener.Stop.load()) return false;
  TIdYarn* yarn = TIdYarn::Current();
  yarn->Watch(AListener.Socket.Get());
  const int outcome =
      AcceptPending(AListener.Socket.Get(), &AListener.Binding, FRunScheduler->AcceptBurst());
  if (AListener.Stop.load()) return false;
  if (outcome == 0) {
    yarn->Yield(-1, false);
  } else if (outcome > 0) {
    // Out of descriptors, say: rest without watching the socket, then try again.
    yarn->Yield(ListenerBackoffMs, false, false);
  } else {
    // At the burst's limit: the next pass comes after the passes already queued.
    yarn->Yield(0, false, false);
  }
  return true;
}

void TIdTCPServer::ListenerYarnEnded() noexcept {
  {
    std::lock_guard<std::mutex> guard(FListenerYarnsLock);
    --FListenerYarnsRunning;
  }
  FListenerYarnsEnded.notify_all();
}

void TIdTCPServer::CloseListeners() noexcept {
  if (FWake.Valid()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(FWake.Get(), &one, sizeof(one));
  }
  // Each listener's destructor waits for its thread; then its socket closes.
  FListeners.clear();
  {
    std::unique_lock<std::mutex> guard(FListenerYarnsLock);
    for (const std::shared_ptr<TListenerYarn>& listener : FListenerYarns) {
      listener->Stop.store(true);
      if (std::shared_ptr<TIdYarn> yarn = listener->Yarn.lock()) yarn->Wake();
    }
    // From a pass of the engine, waiting could wait for this very work thread; the listeners
    // then end in their next pass and accept nothing more.
    if (TIdYarn::Current() == nullptr)
      FListenerYarnsEnded.wait(guard, [this] { return FListenerYarnsRunning == 0; });
    FListenerYarns.clear();
  }
  for (int i = 0; i < FBindings.Count(); ++i) FBindings[i]->SetHandle(-1);
}

int TIdTCPServer::AcceptPending(int ASocket, TIdSocketHandle* ABinding, int ALimit) {
  for (int accepted = 0; ALimit < 0 || accepted < ALimit;) {
    int handle = ::accept4(ASocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (handle >= 0) {
      ++accepted;
      try {
        AcceptSocket(TIdSocketFd(handle));
      } catch (const std::exception& e) {
        // Out of memory for one more connection: that one is dropped, listening goes on.
        ListenFailed(ABinding, e);
      }
      continue;
    }
    const int error = errno;
    switch (error) {
      case EAGAIN:
        return 0;
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      default:
        try {
          RaiseSocketError(error, "accepting on " + ABinding->Endpoint());
        } catch (const std::exception& e) {
          ListenFailed(ABinding, e);
        }
        return error;
    }
  }
  return -1;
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
      StartYarn(*engine, running, TYarnStep::Open);
      scheduled = true;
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
  const bool opened = OpenContext(AContext, nullptr) == TOpenResult::Opened;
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

// On the readiness engine a context has no thread: the steps above run as passes, one at a time.
void TIdTCPServer::StartYarn(TIdEventEngine& AEngine, TIdContext* AContext, TYarnStep AFirst) {
  // The step lives on the context, so that both functions hold two pointers: small enough to be
  // kept inside std::function, where a shared step cost three allocations per connection.
  AContext->FYarnStep = AFirst;
  AEngine.Start([this, AContext] { return RunPass(AContext, AContext->FYarnStep); },
                [this, AContext] {
                  TContextServerScope scope(this);
                  EndContext(AContext, AContext->FYarnStep != TYarnStep::Open);
                });
}

bool TIdTCPServer::RunPass(TIdContext* AContext, TYarnStep& AStep) noexcept {
  TContextServerScope scope(this);
  try {
    switch (AStep) {
      case TYarnStep::Open:
        switch (OpenContext(AContext, TIdYarn::Current())) {
          case TOpenResult::Failed:
            return false;
          case TOpenResult::Waiting:
            return !FStopping.load(std::memory_order_relaxed);
          case TOpenResult::Opened:
            break;
        }
        AStep = TYarnStep::Connect;
        [[fallthrough]];
      case TYarnStep::Connect:
        AStep = TYarnStep::Execute;
        if (TIdYarn* yarn = TIdYarn::Current()) {
          TIdIOHandler* handler = AContext->Connection()->IOHandler();
          yarn->Watch(handler->Transport()->Handle());
          handler->SetEngineYarn(yarn);
        }
        DoConnect(AContext);
        // The request usually came with the connection: read it in this pass.
        [[fallthrough]];
      case TYarnStep::Execute:
        break;
      case TYarnStep::Linger:
        return SendLingering(AContext);
    }
    const bool stopping = FStopping.load(std::memory_order_relaxed);
    if (!stopping && DoExecute(AContext)) return true;
    TIdIOHandler* handler = AContext->Connection()->IOHandler();
    if (handler->Lingering()) {
      AStep = TYarnStep::Linger;
      return SendLingering(AContext);
    }
    // The last words queued for the stop (a close frame, a GOAWAY) go if the socket takes them.
    if (stopping && handler->Opened()) handler->FlushSendQueue(false);
    return false;
  } catch (const std::exception& e) {
    ReportException(AContext, e);
  } catch (...) {
    ReportException(AContext, EIdException("Unknown exception in a connection thread"));
  }
  return false;
}

bool TIdTCPServer::SendLingering(TIdContext* AContext) {
  int waitMs = -1;
  if (AContext->Connection()->IOHandler()->SendLingering(waitMs)) return false;
  // Stopping: what the socket took now is all that goes.
  if (FStopping.load(std::memory_order_relaxed)) return false;
  TIdYarn::Current()->Yield(waitMs, true, false);
  return true;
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

TIdTCPServer::TOpenResult TIdTCPServer::OpenContext(TIdContext* AContext, TIdYarn* AYarn) noexcept {
  TIdTCPConnection* connection = AContext->Connection();
  TIdIOHandler* handler = connection->IOHandler();
  try {
    if (handler->Transport() == nullptr) {
      // The pending socket moves only on this thread, so reading it needs no lock.
      TIdSocketHandle binding;
      binding.Assign(AContext->FPendingSocket.Get());
      const bool tls = FRunIOHandler->SupportsTLS() && DoQuerySSLPort(binding.Port());
      {
        std::lock_guard<std::mutex> guard(AContext->FOpenLock);
        if (AContext->FCancelled) return TOpenResult::Failed;
        TIdTransportPtr transport =
            FRunIOHandler->MakeTransport(std::move(AContext->FPendingSocket), binding, !tls);
        if (OnWrapTransport) transport = OnWrapTransport(std::move(transport));
        handler->SetTransport(std::move(transport), binding);
      }
      // A Disconnect that came while the transport was being set must still end the context.
      if (connection->DisconnectRequested()) {
        handler->Close(false);
        return TOpenResult::Failed;
      }
      if (FRunIntercept) connection->SetOwnedIntercept(FRunIntercept->Accept(connection));
    }
    if (AYarn == nullptr) {
      handler->Open();
      return TOpenResult::Opened;
    }
    // On the engine a TLS handshake goes in steps: a silent or slow peer costs no thread.
    const TIdOpenProgress progress = handler->TryOpen();
    if (progress.Kind == TIdOpenProgress::Done) return TOpenResult::Opened;
    AYarn->Watch(handler->Transport()->Handle());
    const bool wantWrite = progress.Kind == TIdOpenProgress::WantWrite;
    AYarn->Yield(progress.LeftMs, wantWrite, !wantWrite);
    return TOpenResult::Waiting;
  } catch (const std::exception& e) {
    ReportException(AContext, e);
  } catch (...) {
    ReportException(AContext, EIdException("Unknown exception in a connection thread"));
  }
  return TOpenResult::Failed;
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
