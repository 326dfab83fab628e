/*
 * Runs the WebSocket server on a TCP listener. A per-socket connection object performs the
 * handshake and holds its authentication state. The server class wires the listener's connect,
 * disconnect and exception callbacks to create, set up and release those connections, and it
 * broadcasts or writes to them. Start, stop and restart can run on worker threads that reach the
 * server only through a shared token, whose lock and cleared pointer stop them once destruction
 * begins. Broadcasts and writes can go through a balancer client or a Redis link, which hears of
 * local clients when it connects. Timers send heartbeats, check heartbeat time-outs and run a
 * watchdog that starts, probes or restarts the server.
 */
#include "kezWebSocket_Server.h"

#include <chrono>
#include <thread>

#include "DateUtils.h"
#include "Format.h"
#include "MainThread.h"
#include "SysUtils.h"
#include "kezResources.h"
#include "kezWebSocket_Client.h"
#include "kezWebSocket_Helpers.h"
#include "kezWebSocket_Protocol_Base_Server.h"

namespace {

// How long a peer may take no byte of its send queue when the server has no write time-out.
constexpr int kStallTimeOut = 30000;
// What a connection on the readiness engine may have waiting before its input is left unread.
constexpr size_t kEngineSendQueueBytes = 1 << 20;

// The transports the heartbeat's time-out check watches.
bool IsHeartBeatTransport(TwsTransport aTransport) {
  // HTTP/2 peers must answer PING, so a silent one is as gone as a WebSocket peer without pongs.
  return aTransport == trpRFC6455 || aTransport == trpHixie76 || aTransport == trpFlash ||
         aTransport == trpRFC8441 || aTransport == trpHTTP2;
}

// The readiness engine stands where iohIOCP is asked for; iohEPOLL names none.
[[noreturn]] void RaiseIOHandlerNotAvailable(TwsIOHandler aType) {
  throw TkezWSException(
      Format("The IOHandler %s is not available.", {aType == iohIOCP ? "IOCP" : "EPOLL"}));
}

// An empty address counts as a wildcard too, so a binding with no address is probed on loopback by
// the watchdog.
bool IsAnyAddress(const std::string& aIP) {
  return aIP.empty() || aIP == "0.0.0.0" || aIP == "0:0:0:0:0:0:0:0" || aIP == "::";
}

}  // namespace

// TkezWSConnectionServer

TkezWSConnectionServer::TkezWSConnectionServer()
    : FRequestStart(kezTickCount()), FLastInput(FRequestStart) {}

TkezWSConnectionServer::~TkezWSConnectionServer() = default;

std::string TkezWSConnectionServer::GetURL() {
  return TkezWSConnection_Indy::GetURL();
}

void TkezWSConnectionServer::DoCaptureURL() {
  // The acquire load pairs with the release store below, so a thread that sees the flag also sees
  // the stored URL. Once the URL is known it is never recomputed.
  if (FURLKnown.load(std::memory_order_acquire)) return;
  std::string url = kezGetURIGET(HeadersRequest());
  if (url.empty()) url = kezGetURIPOST(HeadersRequest());
  // GET is tried before POST. When neither gives a URL the flag stays false, so a later call tries
  // again.
  if (url.empty()) return;
  // Credentials in the path stay out of whatever shows the URL.
  SetURL(kezRedactCredentials(url));
  FURLKnown.store(true, std::memory_order_release);
}

void TkezWSConnectionServer::DoHandshake() {
  // Any earlier parse is dropped, so the handshake is built from the current request headers and
  // input.
  FHandshake.Reset();
  TkezWSHandShakeServer& handshake = FHandshake.Get(
      [this] { return std::make_unique<TkezWSHandShakeServer>(HeadersRequest(), PeekInput()); });
  // The key bytes the parser took from the input (hixie-76 sends them after the headers) are
  // consumed, so they are not read again as frame data.
  ConsumeInput(handshake.KeyBytesTaken());
  SetSpecification(handshake.Specification());
  // The connection's protocol holds the server's protocol names, set when the socket connected.
  // The choice is made among those and the client's offer.
  SetProtocol(kezWSChooseProtocol(Protocol(), handshake.Protocols()));
  TStringList& response = HeadersResponse();
  response.Clear();
  const std::string origins = ServerOriginsAllowed();
  // The origin is checked only when a list is configured. With an empty list this step accepts any
  // origin.
  if (!origins.empty()) kezWSCheckOrigin(handshake.Origin(), origins);
  // Without an offer nothing is negotiated: the connection keeps sharing the server's settings.
  if (!handshake.Extensions().empty()) Extensions().DecodeExtensions(handshake.Extensions());
  TBytes challenge;
  if (handshake.Specification() == spRFC6455) {
    // A transport set earlier is kept. Only an undefined one is taken from the specification.
    if (Transport() == trpUndefined) SetTransport(trpRFC6455);
    // Extensions are written into the response only while compression is active. Otherwise the
    // response names none.
    kezWSRFC6455ResponseLines(handshake, Protocol(), CompressionActive() ? &Extensions() : nullptr,
                              response);
  } else {
    if (Transport() == trpUndefined) SetTransport(trpHixie76);
    kezWSHixie76ResponseLines(handshake, Protocol(), response);
    challenge = kezWSHixie76Challenge(handshake.Key1(), handshake.Key2(), handshake.Key3());
  }
  // Handlers may change the response lines here, because the bytes are built only afterwards.
  DoOnHandshake(response);
  const std::string bytes = kezWSResponseBytes(response, challenge);
  {
    // The response is whole already: one write, without the write buffer, which a connection
    // would otherwise keep (sized for it) for as long as it stays idle.
    TkezGeneralLock lock(*this);
    WriteBytes(TBytes(bytes.begin(), bytes.end()));
  }
  // Both lists stay readable for the connection's life, as text until read. So does the
  // parsed request: a hixie-76 one as it is (its key bytes followed the header block), one that
  // a handler holds already too, any other RFC 6455 one parsed again from the lines when asked
  // for.
  CompactHeaders();
  // An RFC 6455 parse is dropped unless HandShake() lent it out before this point. HandShake
  // builds it again from the lines when asked later.
  if (Specification() == spRFC6455 && !FHandshakeLent.load(std::memory_order_acquire)) {
    FHandshake.Reset();
  }
  FHandshakeDone.store(true, std::memory_order_release);
  // The send queue starts only after the response has been written, so the 101 response leaves
  // first.
  if (Specification() == spRFC6455) StartSendQueue();
  // Only now may writers reach the connection: nothing goes out before the 101 response.
  SetEnabled(true);
  DoOnUpdate(uptConnected);
  // A close code other than 1000, set during authentication, closes the connection as soon as it
  // is enabled and announced.
  if (FAuthenticationCloseCode != 1000) Close(static_cast<uint32_t>(FAuthenticationCloseCode));
}

TkezWSHandShakeServer* TkezWSConnectionServer::HandShake() {
  // A parse handed out while the handshake is still running is marked lent, which stops
  // DoHandshake from dropping it.
  if (TkezWSHandShakeServer* made = FHandshake.IfMade()) {
    if (!FHandshakeDone.load(std::memory_order_acquire)) {
      FHandshakeLent.store(true, std::memory_order_release);
    }
    return made;
  }
  // Before the handshake ends, a connection with no parse gives null. After it ends, the request
  // is parsed again from the stored headers alone.
  if (!FHandshakeDone.load(std::memory_order_acquire)) return nullptr;
  return &FHandshake.Get(
      [this] { return std::make_unique<TkezWSHandShakeServer>(HeadersRequest()); });
}

TkezWSConnectionAuthentication& TkezWSConnectionServer::Authentication() {
  // Made on first use.
  if (!FAuthentication) FAuthentication = std::make_unique<TkezWSConnectionAuthentication>();
  return *FAuthentication;
}

void TkezWSConnectionServer::DoAuthenticationCheck() {
  if (!OnAuthentication) return;
  TkezWSConnectionAuthentication& state = Authentication();
  // The handler gets the current flag and may change it, and the result is written back. Without a
  // handler the state is left untouched.
  bool authenticated = state.Authenticated;
  OnAuthentication(this, state.User, state.Password, authenticated);
  state.Authenticated = authenticated;
}

void TkezWSConnectionServer::SendResponseHTTP(const std::string& aContent,
                                              const std::string& aContentType) {
  DoWriteHTTPResponse(std::make_unique<TStringStream>(aContent), aContentType, nullptr);
}

// TServerThread

TServerThread::TServerThread(std::shared_ptr<TkezWSServerToken> aToken, std::string aMethod)
    : TIdThread(true, false, "ServerThread"),
      FToken(std::move(aToken)),
      FMethod(std::move(aMethod)) {}

void TServerThread::Create(std::shared_ptr<TkezWSServerToken> aToken, const char* aMethod) {
  // If the start fails, the thread is deleted here and the error goes up to the caller. Once
  // started, the thread frees itself when it ends.
  auto* thread = new TServerThread(std::move(aToken), aMethod);
  try {
    thread->TIdThread::Start();
  } catch (...) {
    delete thread;
    throw;
  }
  thread->SetFreeOnTerminate(true);
}

void TServerThread::Start(TkezWSServer_Indy_Base* aServer) {
  // The thread holds the shared token, not the server, so a server destroyed before the thread
  // runs is seen as null and nothing happens.
  if (aServer != nullptr) Create(aServer->ServerToken(), "start");
}

void TServerThread::Stop(TkezWSServer_Indy_Base* aServer) {
  if (aServer != nullptr) Create(aServer->ServerToken(), "stop");
}

void TServerThread::ReStart(TkezWSServer_Indy_Base* aServer) {
  if (aServer != nullptr) Create(aServer->ServerToken(), "restart");
}

void TServerThread::Run() {
  // Restart stops the server on another thread, polls every millisecond until the server is
  // inactive, then starts it on a third thread. It gives up once the token's server is gone.
  if (FMethod == "restart") {
    {
      std::lock_guard<std::recursive_mutex> guard(FToken->Lock);
      if (FToken->Server == nullptr) return;
      if (FToken->Server->Active()) Create(FToken, "stop");
    }
    while (true) {
      {
        std::lock_guard<std::recursive_mutex> guard(FToken->Lock);
        if (FToken->Server == nullptr) return;
        if (!FToken->Server->Active()) break;
      }
      // The token lock is released while sleeping, so the stop thread can take it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Create(FToken, "start");
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(FToken->Lock);
  TkezWSServer_Indy_Base* server = FToken->Server;
  if (server == nullptr) return;
  try {
    // "start" activates; every other method, "stop" included, deactivates. The token lock is held
    // across the change.
    server->SetActive(FMethod == "start");
  } catch (const std::exception& e) {
    // Nobody waits for this thread: the failure goes to the server's exception event.
    server->DoNotifyException(e.what(), e);
  }
}

// TkezWSServer_Indy_Base

TkezWSServer_Indy_Base::TkezWSServer_Indy_Base()
    : FHTTPServer(std::make_unique<TkezWSHTTPCustomServer>()),
      FToken(std::make_shared<TkezWSServerToken>()) {
  // The token points back at this server until ShutdownServer clears it.
  FToken->Server = this;
  // URL and session authentication start enabled.
  FAuthentication.Change([](TkezWSAuthenticationServer_Options& options) {
    options.URL.Enabled = true;
    options.Session.Enabled = true;
  });
  Extensions().SetMode(appServer);
  FHTTPServer->SetDefaultPort(80);
  TkezWSHTTPCustomServer& server = *FHTTPServer;
  // The callbacks capture this. The destructor closes the listener through ShutdownServer before
  // any member is destroyed.
  server.OnConnect = [this](TIdContext* c) { OnServerConnectEvent(c); };
  server.OnDisconnect = [this](TIdContext* c) { OnServerDisconnectEvent(c); };
  server.OnExecute = [this](TIdContext* c) { OnServerExecuteEvent(c); };
  server.OnException = [this](TIdContext* c, const std::exception& e) {
    OnServerExceptionEvent(c, e);
  };
  // A listener that cannot accept (out of descriptors) keeps listening; the operator hears of it.
  server.OnListenException = [this](TIdSocketHandle*, const std::exception& e) {
    DoException(nullptr, e.what(), e);
  };
  server.OnStartup = [this](TObject*) { OnServerStartupEvent(); };
  server.OnShutdown = [this](TObject*) { OnServerShutdownEvent(); };
  server.OnQuerySSLPort = [this](uint16_t port) { return OnQueryHTTPSSLPortEvent(port); };
}

TkezWSServer_Indy_Base::~TkezWSServer_Indy_Base() {
  // BeginDestroy comes first, so callbacks that check IsDestroying return early while the server
  // shuts down.
  BeginDestroy();
  ShutdownServer();
}

void TkezWSServer_Indy_Base::ShutdownServer() noexcept {
  {
    // Waits for a worker thread that is changing Active; later ones find no server.
    std::lock_guard<std::recursive_mutex> guard(FToken->Lock);
    FToken->Server = nullptr;
  }
  try {
    // Errors from closing the listener are ignored, because this function is noexcept.
    if (FHTTPServer) FHTTPServer->SetActive(false);
  } catch (...) {
  }
  // The timers stop after the listener has closed.
  DoStopWatchDog();
  DoStopHeartBeat();
  DoStopConnectionsFree();
  // Its handlers call into the server: it goes while the server is still whole, and out of
  // FLoadBalancerLock, since its read thread may be announcing.
  std::unique_ptr<TkezWSLoadBalancerClient> client;
  std::unique_ptr<TkezWSLoadBalancerRedis> redis;
  {
    std::lock_guard<std::mutex> hold(FLoadBalancerLock);
    client = std::move(FClientLoadBalancer);
    redis = std::move(FRedisLoadBalancer);
  }
  // Freed outside FLoadBalancerLock, in this order: the client first, then the Redis link.
  client.reset();
  redis.reset();
}

bool TkezWSServer_Indy_Base::Active() const {
  // While loading or designing, Active is only the stored flag. Loaded applies it later.
  if (IsLoading() || IsDesigning()) {
    std::lock_guard<std::recursive_mutex> guard(FSetupLock);
    return FActive;
  }
  return FHTTPServer->Active();
}

void TkezWSServer_Indy_Base::SetActive(bool Value) {
  if (IsLoading() || IsDesigning()) {
    std::lock_guard<std::recursive_mutex> guard(FSetupLock);
    FActive = Value;
    return;
  }
  // Activating a listener that is already active does nothing.
  if (Value && FHTTPServer->Active()) return;
  if (Value) {
    std::lock_guard<std::recursive_mutex> guard(FSetupLock);
    TkezWSIOHandler_Options engine = IOHandlerOptions();
    // EPOLL is rejected before anything else changes.
    if (engine.IOHandlerType == iohEPOLL) RaiseIOHandlerNotAvailable(engine.IOHandlerType);
    // Certificate paths are copied into an existing TLS handler at every start, so changes made
    // while stopped take effect.
    if (FHandlerSSL) {
      TkezWSSSL_Options ssl = SSLOptions();
      TIdSSLOptions& options = FHandlerSSL->SSLOptions;
      options.CertFile = ssl.CertFile;
      options.KeyFile = ssl.KeyFile;
      options.RootCertFile = ssl.RootCertFile;
    }
    // Pool sizes are applied again at every start, the same way.
    if (FSchedulerThreadPool) {
      TkezWSThreadPool_Options pool = ThreadPoolOptions();
      FSchedulerThreadPool->SetMaxThreads(pool.MaxThreads);
      FSchedulerThreadPool->SetPoolSize(pool.PoolSize);
    }
    ApplyLogFile();
    ChooseIOHandler();
    ChooseScheduler();
  }
  // Reached while active only when Value is false, so clients are disconnected before the listener
  // closes. In every other case the heartbeat and free-list timers are stopped before the change.
  if (FHTTPServer->Active()) {
    DisconnectAll();
  } else {
    DoStopHeartBeat();
    DoStopConnectionsFree();
  }
  // Nagle's setting is applied at every change of state.
  FHTTPServer->SetUseNagle(UseNagle());
  FHTTPServer->SetActive(Value);
  if (!Value) {
    // A TLS change made while the listeners were open takes effect now.
    std::lock_guard<std::recursive_mutex> guard(FSetupLock);
    // InstallSSLHandler returns at once while listening, so it is called only after the listener
    // has closed.
    InstallSSLHandler();
  }
  // The timers follow the state the listener ended in, not the requested Value.
  if (FHTTPServer->Active()) {
    DoStartHeartBeat();
    DoStartConnectionsFree();
    if (WatchDog().Enabled) DoStartWatchDog();
  } else {
    DoStopWatchDog();
    DoStopConnectionsFree();
    DoStopHeartBeat();
  }
}

void TkezWSServer_Indy_Base::ApplyLogFile() {
  TkezWSLogFile log = LogFile();
  // Disabling the log detaches the intercept but keeps the log object for a later start.
  if (!log.Enabled) {
    FHTTPServer->SetIntercept(nullptr);
    return;
  }
  if (!FInterceptLogFile) {
    FInterceptLogFile = std::make_unique<TkezWSIdLogFileServer>();
    // Set only when the object is created.
    FInterceptLogFile->ReplaceCRLF = false;
  }
  FInterceptLogFile->SetFilename(log.FileName);
  FInterceptLogFile->UnMaskFrames = log.UnMaskFrames;
  FHTTPServer->SetIntercept(FInterceptLogFile.get());
}

void TkezWSServer_Indy_Base::ChooseIOHandler() {
  // With TLS the TLS handler serves the sockets; otherwise the TCP server's plain sockets.
  InstallSSLHandler();
}

void TkezWSServer_Indy_Base::InstallSSLHandler() {
  // The handler is never swapped while the listeners are open. ReleaseSSLHandler keeps a handler
  // in use until they close.
  if (FHTTPServer->Active()) return;
  // A null FHandlerSSL installs no TLS handler. Installing also frees a handler retired while the
  // listeners were open.
  FHTTPServer->SetIOHandler(FHandlerSSL.get());
  FRetiredHandlerSSL.reset();
}

void TkezWSServer_Indy_Base::ChooseScheduler() {
  const TkezWSIOHandler_Options engine = IOHandlerOptions();
  // Any type other than IOCP uses the thread-pool scheduler, or none when there is no pool.
  if (engine.IOHandlerType != iohIOCP) {
    FHTTPServer->SetScheduler(FSchedulerThreadPool.get());
    return;
  }
  // The event scheduler is made once. Its thread counts and accept multiplier are applied again at
  // every start.
  if (!FSchedulerEvents) FSchedulerEvents = std::make_unique<TIdSchedulerOfEvents>();
  FSchedulerEvents->SetIOThreads(engine.IOCP.IOCPThreads);
  FSchedulerEvents->SetWorkThreads(engine.IOCP.WorkOpThreads);
  FSchedulerEvents->SetAcceptMultiplier(engine.IOCP.AcceptExMultiplier);
  FHTTPServer->SetScheduler(FSchedulerEvents.get());
}

void TkezWSServer_Indy_Base::Loaded() {
  TkezWSComponent_Server::Loaded();
  // The stored flags are read under the lock, then applied in this order: TLS, then the thread
  // pool, then Active. A start then finds the handler and scheduler in place.
  bool ssl, threadPool, active;
  {
    std::lock_guard<std::recursive_mutex> guard(FSetupLock);
    ssl = FSSL;
    threadPool = FThreadPool;
    active = FActive;
  }
  if (ssl != SSL()) SetSSL(ssl);
  if (threadPool != ThreadPool()) SetThreadPool(threadPool);
  // Compared with the live state, so SetActive runs only when the two differ.
  if (active != Active()) SetActive(active);
}

bool TkezWSServer_Indy_Base::SSL() const {
  if (IsLoading() || IsDesigning()) return FSSL;
  std::lock_guard<std::recursive_mutex> guard(FSetupLock);
  // TLS counts as on only while its handler is the one installed. A retired handler does not
  // count.
  return FHandlerSSL != nullptr && FHTTPServer->IOHandler() == FHandlerSSL.get();
}

void TkezWSServer_Indy_Base::SetSSL(bool Value) {
  std::lock_guard<std::recursive_mutex> guard(FSetupLock);
  FSSL = Value;
  // While loading, only the flag is stored, and Loaded applies it.
  if (IsLoading()) return;
  if (Value) {
    // An existing handler is reused rather than replaced.
    if (FHandlerSSL) return;
    std::unique_ptr<TIdServerIOHandlerSSLOpenSSL> handler;
    DoCreateSSLHandler(sslServer, handler);
    FHandlerSSL = std::move(handler);
    InstallSSLHandler();
  } else if (!IsDesigning()) {
    ReleaseSSLHandler();
  }
}

void TkezWSServer_Indy_Base::ReleaseSSLHandler() {
  if (!FHandlerSSL) return;
  // FHandlerSSL becomes null, so SSL() is already false. The retired handler is freed by the next
  // InstallSSLHandler run while inactive.
  if (FHTTPServer->Active() && FHTTPServer->IOHandler() == FHandlerSSL.get()) {
    // The open listeners still accept through it: it goes when they close.
    FRetiredHandlerSSL = std::move(FHandlerSSL);
    return;
  }
  FHandlerSSL.reset();
  // Freed at once, and nothing is installed in its place. InstallSSLHandler changes nothing while
  // the listener is active.
  InstallSSLHandler();
}

void TkezWSServer_Indy_Base::DoCreateSSLHandler(
    TwsSSLHandler aType, std::unique_ptr<TIdServerIOHandlerSSLOpenSSL>& aHandler) {
  // The application may supply the handler. The default is made only when it does not, and only
  // after the EPOLL check.
  if (OnSSLGetHandler) OnSSLGetHandler(this, aType, aHandler);
  if (!aHandler) {
    TkezWSIOHandler_Options engine = IOHandlerOptions();
    if (engine.IOHandlerType == iohEPOLL) RaiseIOHandlerNotAvailable(engine.IOHandlerType);
    aHandler = std::make_unique<TIdServerIOHandlerSSLOpenSSL>();
  }
  // The password and ALPN callbacks and the TLS options are applied to supplied handlers as well.
  aHandler->OnGetPassword = [this](std::string& password) { OnGetSSLPasswordEvent(password); };
  TkezWSSSL_Options ssl = SSLOptions();
  // The API version and library path are set through free functions rather than on the handler.
  IdOpenSSLSetAPIVersion(static_cast<TIdOpenSSLAPIVersion>(ssl.OpenSSL_Options.APIVersion));
  // The default folder means the application's path. A custom path uses the given folder. Any
  // other setting leaves the path as it is.
  if (ssl.OpenSSL_Options.LibPath == oslpDefaultFolder) {
    IdOpenSSLSetLibPath(kezApplicationPath());
  } else if (ssl.OpenSSL_Options.LibPath == oslpCustomPath) {
    IdOpenSSLSetLibPath(ssl.OpenSSL_Options.LibPathCustom);
  }
  TIdSSLOptions& options = aHandler->SSLOptions;
  options.SetSSLVersions(kezSSLVersionsFrom(ssl.Version));
  options.Mode = sslmServer;
  // Ciphers are chosen in this order: an explicit list, the ECDHE list when ECDHE is set, the
  // intermediate list for versions other than TLS 1.0 and 1.1, and DEFAULT@SECLEVEL=0 otherwise.
  if (!ssl.CipherList.empty()) {
    options.CipherList = ssl.CipherList;
  } else if (ssl.OpenSSL_Options.ECDHE) {
    options.CipherList = "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH";
  } else if (ssl.Version != tls1_0 && ssl.Version != tls1_1) {
    options.CipherList = kezTLSIntermediateCiphers;
  } else {
    // Whoever asks for TLS 1.0 or 1.1 must reach clients that have nothing newer.
    options.CipherList = "DEFAULT@SECLEVEL=0";
  }
  // The verify set is cleared first, so only the current options decide it.
  options.VerifyMode = TIdSSLVerifyModeSet();
  if (ssl.VerifyCertificate) {
    options.VerifyMode.Include(sslvrfPeer);
    if (ssl.VerifyCertificate_Options.FailIfNoCertificate) {
      options.VerifyMode.Include(sslvrfFailIfNoPeerCert);
    }
    if (ssl.VerifyCertificate_Options.VerifyClientOnce) {
      options.VerifyMode.Include(sslvrfClientOnce);
    }
    // A negative depth leaves the handler's depth unchanged.
    if (ssl.VerifyDepth >= 0) options.VerifyDepth = ssl.VerifyDepth;
  }
  aHandler->OnALPNSelect = [this](const TStringList& offered, std::string& chosen) {
    OnSSLALPNSelectEvent(offered, chosen);
  };
  // This hook sees the handler fully set up.
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, *aHandler);
}

void TkezWSServer_Indy_Base::OnGetSSLPasswordEvent(std::string& Password) {
  Password = SSLOptions().Password;
}

bool TkezWSServer_Indy_Base::OnQueryHTTPSSLPortEvent(uint16_t aPort) {
  int32_t port = SSLOptions().Port;
  // SSL port 0 makes every port a TLS port. With SSL port 443, a query for 443 gives true and one
  // for 80 gives false.
  return port == 0 || port == aPort;
}

void TkezWSServer_Indy_Base::OnSSLALPNSelectEvent(const TStringList& aProtocols,
                                                  std::string& aProtocol) {
  // "h2" is chosen only when HTTP/2 is enabled and the client offers it. Otherwise the
  // application's handler decides, and without one nothing is chosen.
  if (HTTP2Options().Enabled && aProtocols.IndexOf("h2") >= 0) {
    aProtocol = "h2";
    return;
  }
  if (OnSSLALPNSelect) OnSSLALPNSelect(this, aProtocols, aProtocol);
}

bool TkezWSServer_Indy_Base::ThreadPool() const {
  if (IsLoading() || IsDesigning()) return FThreadPool;
  std::lock_guard<std::recursive_mutex> guard(FSetupLock);
  // The pool counts as on only while it is the listener's scheduler.
  return FSchedulerThreadPool != nullptr && FHTTPServer->Scheduler() == FSchedulerThreadPool.get();
}

void TkezWSServer_Indy_Base::SetThreadPool(bool Value) {
  std::lock_guard<std::recursive_mutex> guard(FSetupLock);
  FThreadPool = Value;
  if (IsLoading() || IsDesigning()) return;
  if (Value && !FSchedulerThreadPool) {
    auto pool = std::make_unique<TIdSchedulerOfThreadPool>();
    TkezWSThreadPool_Options options = ThreadPoolOptions();
    pool->SetMaxThreads(options.MaxThreads);
    pool->SetPoolSize(options.PoolSize);
    // The pool is installed before the unique_ptr takes it. The object stays the same across the
    // move, so the installed pointer stays valid.
    FHTTPServer->SetScheduler(pool.get());
    FSchedulerThreadPool = std::move(pool);
  } else if (!Value && FSchedulerThreadPool) {
    // The pool is taken off the listener before it is freed.
    FHTTPServer->SetScheduler(nullptr);
    FSchedulerThreadPool.reset();
  }
}

// The registry

TkezWSConnectionServer* TkezWSServer_Indy_Base::ContextConnection(TIdContext* AContext) {
  // Null for a null context, or for one whose Data holds no server connection.
  return AContext != nullptr ? dynamic_cast<TkezWSConnectionServer*>(AContext->Data()) : nullptr;
}

TkezWSConnectionServer* TkezWSServer_Indy_Base::TakeContextConnection(TIdContext* AContext) {
  if (AContext == nullptr) return nullptr;
  // Data is cleared under the context list's lock. A thread that reads Data under that lock sees
  // either the connection or null, and only one caller gets the connection.
  TIdContextListGuard guard(FHTTPServer->Contexts());
  TkezWSConnectionServer* connection = ContextConnection(AContext);
  AContext->SetData(nullptr);
  return connection;
}

int TkezWSServer_Indy_Base::Count() {
  // Counts contexts, including those that have no connection.
  return FHTTPServer->Contexts().Count();
}

void TkezWSServer_Indy_Base::LockList() {
  FHTTPServer->Contexts().LockList();
}

void TkezWSServer_Indy_Base::UnLockList() {
  FHTTPServer->Contexts().UnlockList();
}

TkezWSConnection* TkezWSServer_Indy_Base::GetConnectionByIndex(int Index) {
  TIdContextListGuard guard(FHTTPServer->Contexts());
  const TIdContextList& list = guard.List();
  // An index out of range gives null, and so does a context with no connection. The result is not
  // pinned.
  if (Index < 0 || static_cast<size_t>(Index) >= list.size()) return nullptr;
  return ContextConnection(list[static_cast<size_t>(Index)]);
}

TkezWSConnectionRef TkezWSServer_Indy_Base::AcquireConnectionByGuid(const std::string& aGuid) {
  // With the connection optimisation, the registry answers. Otherwise the contexts are searched in
  // order under the lock.
  if (Optimizations().Connections.Enabled) return Connections().AcquireConnection(aGuid);
  TIdContextListGuard guard(FHTTPServer->Contexts());
  for (TIdContext* context : guard.List()) {
    TkezWSConnectionServer* connection = ContextConnection(context);
    try {
      if (connection != nullptr && connection->Guid() == aGuid) {
        // Pinned while the lock is still held.
        return TkezWSConnectionRef(connection);
      }
    } catch (const std::exception& e) {
      // A failure on one connection is reported and the search goes on.
      DoException(connection, e.what(), e);
    }
  }
  return TkezWSConnectionRef();
}

TkezWSConnection* TkezWSServer_Indy_Base::GetConnectionByGuid(const std::string& aGuid) {
  return AcquireConnectionByGuid(aGuid).get();
}

// Sending

// With load balancing every server gets a broadcast back, this one included; while the link is
// down it is delivered here, so local clients never lose it.
void TkezWSServer_Indy_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& aExclude,
                                       const std::string& aInclude) {
  if (DoLoadBalancerBroadcast(aMessage, nullptr, aChannel, aProtocol, aExclude, aInclude, 0,
                              stmNone)) {
    return;
  }
  DoBroadcast(bcText, aMessage, nullptr, aChannel, aProtocol, aExclude, aInclude, 0, stmNone);
}

void TkezWSServer_Indy_Base::Broadcast(TStream& aStream, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& aExclude,
                                       const std::string& aInclude, int32_t aSize,
                                       TwsStreaming aStreaming) {
  if (DoLoadBalancerBroadcast(std::string(), &aStream, aChannel, aProtocol, aExclude, aInclude,
                              aSize, aStreaming)) {
    return;
  }
  DoBroadcast(bcBinary, std::string(), &aStream, aChannel, aProtocol, aExclude, aInclude, aSize,
              aStreaming);
}

void TkezWSServer_Indy_Base::CollectBroadcastTargets(const std::string& aChannel, bool aPing,
                                                     std::vector<TkezWSConnectionRef>& aTargets) {
  // The channel registry is used only for a non-ping send with a channel while the channel
  // optimisation is on. Any other send takes every connection.
  if (!aPing && !aChannel.empty() && Optimizations().Channels.Enabled) {
    Channels().GetConnections(aChannel, aTargets);
    return;
  }
  TIdContextListGuard guard(FHTTPServer->Contexts());
  const TIdContextList& list = guard.List();
  aTargets.reserve(list.size());
  // Walked from the last context to the first.
  for (size_t i = list.size(); i-- > 0;) {
    TkezWSConnectionServer* connection = ContextConnection(list[i]);
    if (connection != nullptr) aTargets.emplace_back(connection);
  }
}

void TkezWSServer_Indy_Base::DoBroadcast(TkezWSBroadcastKind aKind, const std::string& aMessage,
                                         TStream* aStream, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& aExclude,
                                         const std::string& aInclude, int32_t aSize,
                                         TwsStreaming aStreaming) {
  const bool ping = aKind == bcPing;
  TkezDelimitedStringList exclude;
  TkezDelimitedStringList include;
  if (!aExclude.empty()) exclude.SetDelimitedText(aExclude);
  if (!aInclude.empty()) include.SetDelimitedText(aInclude);
  // When the targets come from the channel registry, they are already filtered by channel, so the
  // subscription check below is skipped.
  const bool byChannel = !ping && !aChannel.empty() && Optimizations().Channels.Enabled;
  // Protocols are compared in upper case, so "chat" matches "CHAT". An empty protocol matches only
  // connections whose protocol is empty.
  const std::string protocol = UpperCase(aProtocol);
  // The connections are pinned and written to outside the list's lock, so one slow peer holds
  // up neither the accepting of sockets nor the other writers.
  std::vector<TkezWSConnectionRef> targets;
  CollectBroadcastTargets(aChannel, ping, targets);
  for (const TkezWSConnectionRef& target : targets) {
    TkezWSConnection* connection = target.get();
    try {
      if (connection == nullptr || !connection->Enabled()) continue;
      // Pings also go to connections already marked disconnected. Every other send skips them.
      if (!ping && connection->Disconnected()) continue;
      const std::string guid = connection->Guid();
      if (!exclude.IsEmpty() && exclude.IndexOf(guid) >= 0) continue;
      // The include list filters only when one is given. With include "a,b", only connections a
      // and b pass.
      if (!aInclude.empty() && include.IndexOf(guid) < 0) continue;
      if (ping) {
        bool handled = false;
        // The handler may take the heartbeat over. The server connection records this, so the
        // time-out check passes it by.
        if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, connection, handled);
        if (auto* server = dynamic_cast<TkezWSConnectionServer*>(connection)) {
          server->SetCustomHeartBeat(handled);
        }
        if (!handled) connection->Ping(aMessage);
        continue;
      }
      // HTTP/2 connections never get broadcasts here.
      if (connection->Transport() == trpHTTP2) continue;
      if (UpperCase(connection->Protocol()) != protocol) continue;
      if (!byChannel && !connection->Subscribed(aChannel)) continue;
      if (aKind == bcText) {
        connection->WriteData(aMessage);
      } else if (aStream != nullptr) {
        // Rewound before each write, so every connection gets the whole stream.
        aStream->SetPosition(0);
        connection->WriteData(*aStream, aSize, aStreaming);
      }
    } catch (const std::exception& e) {
      // A connection ended by another thread meanwhile (a heartbeat time-out, say) has been
      // reported already: its failed write is no second fault.
      if (connection != nullptr && connection->Disconnected()) continue;
      DoException(connection, e.what(), e);
    }
  }
}

void TkezWSServer_Indy_Base::DoBroadcastPing(const std::string& aText) {
  DoBroadcast(bcPing, aText, nullptr, std::string(), std::string(), std::string(), std::string(), 0,
              stmNone);
}

void TkezWSServer_Indy_Base::Ping(const std::string& aText) {
  // An empty text is replaced with a timestamp from the year down to the milliseconds.
  DoBroadcastPing(aText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : aText);
}

bool TkezWSServer_Indy_Base::DoWriteDataLocal(const std::string& aGuid,
                                              const std::string& aMessage) {
  TkezWSConnectionRef connection = AcquireConnectionByGuid(aGuid);
  // A connection that is missing, disabled or disconnected gives false without a write. A write
  // that throws is reported through DoError and also gives false.
  if (!connection || !connection->Enabled() || connection->Disconnected()) return false;
  try {
    connection->WriteData(aMessage);
    return true;
  } catch (const std::exception& e) {
    DoError(connection.get(), e.what());
    return false;
  }
}

bool TkezWSServer_Indy_Base::DoWriteDataLocal(const std::string& aGuid, TStream& aStream,
                                              int32_t aSize, TwsStreaming aStreaming) {
  TkezWSConnectionRef connection = AcquireConnectionByGuid(aGuid);
  if (!connection || !connection->Enabled() || connection->Disconnected()) return false;
  try {
    connection->WriteData(aStream, aSize, aStreaming);
    return true;
  } catch (const std::exception& e) {
    DoError(connection.get(), e.what());
    return false;
  }
}

// A client that is not here goes to the balancer; true only when the balancer link took it.
bool TkezWSServer_Indy_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
  if (DoWriteDataLocal(aGuid, aMessage)) return true;
  // The balancer is asked only after the local write has failed.
  return DoLoadBalancerWriteData(aGuid, aMessage, nullptr, 0, stmNone);
}

bool TkezWSServer_Indy_Base::WriteData(const std::string& aGuid, TStream& aStream, int32_t aSize,
                                       TwsStreaming aStreaming) {
  if (DoWriteDataLocal(aGuid, aStream, aSize, aStreaming)) return true;
  return DoLoadBalancerWriteData(aGuid, std::string(), &aStream, aSize, aStreaming);
}

// Load balancing

TkezWSLoadBalancerClient* TkezWSServer_Indy_Base::GetClientLoadBalancer() {
  std::lock_guard<std::mutex> hold(FLoadBalancerLock);
  // No client is made once destruction has begun. ShutdownServer moves the client out under this
  // same lock.
  if (IsDestroying()) return nullptr;
  if (FClientLoadBalancer) return FClientLoadBalancer.get();
  auto client = std::make_unique<TkezWSLoadBalancerClient>();
  TkezWSLoadBalancerClient* raw = client.get();
  client->SetNotifyEvents(neNoSync);
  client->Options().SetParameters("/kez@load_balancer_client");
  // A balancer that stops reading must not hold up the server's writers for good.
  client->WriteTimeout = kezLoadBalancerWriteTimeout;
  client->ConnectTimeout = kezLoadBalancerWriteTimeout;
  client->OnConnect = [this, raw](TkezWSConnection* connection) {
    DoLoadBalancerConnect(*raw, connection);
  };
  client->OnDisconnect = [this](TkezWSConnection* connection, uint32_t code) {
    if (OnLoadBalancerDisconnect) OnLoadBalancerDisconnect(connection, code);
  };
  client->OnError = [this, raw](TkezWSConnection*, const std::string& error) {
    // The link's state is passed on, so errors while the link is down are reported once per
    // outage.
    DoLoadBalancerError(error, raw->Connected());
  };
  client->OnException = [this, raw](TkezWSConnection*, const std::exception& e) {
    DoLoadBalancerError(e.what(), raw->Connected());
  };
  client->OnWriteDataText = [this](const std::string& guid, const std::string& text) {
    // Written to local clients only, never sent on to the balancer, so a message can't go round
    // between servers.
    DoWriteDataLocal(guid, text);
  };
  client->OnWriteDataBinary = [this](const std::string& guid, TStream& stream) {
    DoWriteDataLocal(guid, stream, 0, stmNone);
  };
  client->OnBroadCastText = [this](const std::string& text, const std::string& channel,
                                   const std::string& protocol, const std::string& exclude,
                                   const std::string& include) {
    // DoBroadcast, not Broadcast, so a broadcast the balancer sends back is delivered here and not
    // sent to the balancer again.
    DoBroadcast(bcText, text, nullptr, channel, protocol, exclude, include, 0, stmNone);
  };
  client->OnBroadCastBinary = [this](TStream& stream, const std::string& channel,
                                     const std::string& protocol, const std::string& exclude,
                                     const std::string& include, int32_t size,
                                     TwsStreaming streaming) {
    DoBroadcast(bcBinary, std::string(), &stream, channel, protocol, exclude, include, size,
                streaming);
  };
  FClientLoadBalancer = std::move(client);
  return raw;
}

TkezWSLoadBalancerRedis* TkezWSServer_Indy_Base::GetRedisLoadBalancer() {
  std::lock_guard<std::mutex> hold(FLoadBalancerLock);
  if (IsDestroying()) return nullptr;
  // Null until DoRedisStartup has made the link.
  return FRedisLoadBalancer.get();
}

bool TkezWSServer_Indy_Base::DoLoadBalancerBroadcast(const std::string& aMessage, TStream* aStream,
                                                     const std::string& aChannel,
                                                     const std::string& aProtocol,
                                                     const std::string& aExclude,
                                                     const std::string& aInclude, int32_t aSize,
                                                     TwsStreaming aStreaming) {
  const TkezWSLoadBalancerServer_Options options = LoadBalancer();
  // Disabled gives false, so the caller delivers locally.
  if (!options.Enabled) return false;
  bool taken = false;
  // A Redis URL chooses Redis; otherwise the balancer client is used.
  if (!options.RedisURL.empty()) {
    if (TkezWSLoadBalancerRedis* redis = GetRedisLoadBalancer()) {
      taken = aStream == nullptr
                  ? redis->Broadcast(aMessage, aChannel, aProtocol, aExclude, aInclude)
                  : redis->Broadcast(*aStream, aChannel, aProtocol, aExclude, aInclude);
    }
  } else if (TkezWSLoadBalancerClient* client = GetClientLoadBalancer()) {
    taken = aStream == nullptr
                ? client->Broadcast(aMessage, aChannel, aProtocol, aExclude, aInclude)
                : client->Broadcast(*aStream, aChannel, aProtocol, aExclude, aInclude, aSize,
                                    aStreaming);
  }
  // Anything not taken is reported as an outage, and false makes the caller deliver locally.
  if (!taken) DoLoadBalancerUnavailable();
  return taken;
}

bool TkezWSServer_Indy_Base::DoLoadBalancerWriteData(const std::string& aGuid,
                                                     const std::string& aMessage, TStream* aStream,
                                                     int32_t aSize, TwsStreaming aStreaming) {
  const TkezWSLoadBalancerServer_Options options = LoadBalancer();
  // A local client that could not be written to is no one else's.
  if (!options.Enabled || AcquireConnectionByGuid(aGuid)) return false;
  if (!options.RedisURL.empty()) {
    TkezWSLoadBalancerRedis* redis = GetRedisLoadBalancer();
    // An unconnected link counts as unavailable. A connected one answers for itself.
    if (redis == nullptr || !redis->Connected()) {
      DoLoadBalancerUnavailable();
      return false;
    }
    // Reachable: false now means no server holds the client.
    return aStream == nullptr ? redis->WriteData(aGuid, aMessage)
                              : redis->WriteData(aGuid, *aStream);
  }
  TkezWSLoadBalancerClient* client = GetClientLoadBalancer();
  // A null client, made impossible by destruction, counts as not taken.
  const bool taken = client != nullptr &&
                     (aStream == nullptr ? client->WriteData(aGuid, aMessage)
                                         : client->WriteData(aGuid, *aStream, aSize, aStreaming));
  if (!taken) DoLoadBalancerUnavailable();
  return taken;
}

void TkezWSServer_Indy_Base::DoRedisStartup(const TkezWSLoadBalancerServer_Options& aOptions) {
  TkezRedisEndpoint endpoint;
  // The URL is parsed before the lock is taken.
  kezRedisParseURL(aOptions.RedisURL, endpoint);
  endpoint.RootCertFile = aOptions.RedisRootCertFile;
  TkezWSLoadBalancerRedis* redis = nullptr;
  {
    std::lock_guard<std::mutex> hold(FLoadBalancerLock);
    if (IsDestroying()) return;
    // Handlers are wired only when the link is first made. A later startup reuses the object and
    // refreshes only its settings.
    if (!FRedisLoadBalancer) {
      FRedisLoadBalancer = std::make_unique<TkezWSLoadBalancerRedis>();
      redis = FRedisLoadBalancer.get();
      redis->OnConnect = [this, redis] {
        // The outage flag is cleared on connect, so the next outage is reported again.
        FLoadBalancerOutageReported.store(false);
        if (OnLoadBalancerConnect) OnLoadBalancerConnect(nullptr);
        for (const TkezWSConnectionRef& connection : CollectAnnouncedClients()) {
          // Local clients are announced until the first one the link fails to take.
          if (!redis->ClientConnection(connection->Guid(), true)) break;
        }
      };
      redis->OnDisconnect = [this] {
        if (OnLoadBalancerDisconnect) OnLoadBalancerDisconnect(nullptr, 0);
      };
      redis->OnError = [this, redis](const std::string& error) {
        DoLoadBalancerError(error, redis->Connected());
      };
      redis->OnWriteDataText = [this](const std::string& guid, const std::string& text) {
        DoWriteDataLocal(guid, text);
      };
      redis->OnWriteDataBinary = [this](const std::string& guid, TStream& stream) {
        DoWriteDataLocal(guid, stream, 0, stmNone);
      };
      redis->OnBroadCastText = [this](const std::string& text, const std::string& channel,
                                      const std::string& protocol, const std::string& exclude,
                                      const std::string& include) {
        DoBroadcast(bcText, text, nullptr, channel, protocol, exclude, include, 0, stmNone);
      };
      redis->OnBroadCastBinary = [this](TStream& stream, const std::string& channel,
                                        const std::string& protocol, const std::string& exclude,
                                        const std::string& include, int32_t size,
                                        TwsStreaming streaming) {
        DoBroadcast(bcBinary, std::string(), &stream, channel, protocol, exclude, include, size,
                    streaming);
      };
    }
    // Taken whether the link was just made or already there.
    redis = FRedisLoadBalancer.get();
  }
  redis->Endpoint = endpoint;
  // An empty Guid gets a new GUID at each startup.
  redis->ServerGuid = aOptions.Guid.empty() ? kezNewGuidText() : aOptions.Guid;
  redis->PresenceSeconds = aOptions.PresenceSeconds;
  redis->Timeout = aOptions.WriteTimeout;
  // An AutoRestart of zero or less leaves the retry interval unchanged.
  if (aOptions.AutoRestart > 0) redis->RetrySeconds = aOptions.AutoRestart;
  redis->Activate();
}

void TkezWSServer_Indy_Base::DoLoadBalancerUnavailable() {
  DoLoadBalancerError("Load balancer not connected.", false);
}

// While the link is down, the first report stands for the whole outage: the failed attempts to
// reconnect and the messages that could not go add nothing to it.
void TkezWSServer_Indy_Base::DoLoadBalancerError(const std::string& aError, bool aLinkUp) {
  // exchange lets the first report while the link is down through and drops later ones until a
  // connect clears the flag. With the link up every error is reported.
  if (!aLinkUp && FLoadBalancerOutageReported.exchange(true)) return;
  if (OnLoadBalancerError) OnLoadBalancerError(this, aError);
}

namespace {

// The client's notice as written.
std::string DescribeClient(TkezWSConnection& aConnection, bool aActive) {
  TkezWSLoadBalancerClientConnection client;
  client.Active = aActive;
  client.Guid = aConnection.Guid();
  client.IP = aConnection.IP();
  client.Protocol = aConnection.Protocol();
  const TStringList channels = aConnection.Subscriptions();
  // Each channel is followed by CRLF, so channels a and b become "a\r\nb\r\n".
  for (int i = 0; i < channels.Count(); ++i) client.Channel += channels[i] + "\r\n";
  return client.Write();
}

// Only the application's clients are announced: not the server's own monitor.
bool IsAnnounced(TkezWSConnection* aConnection) {
  return aConnection != nullptr && !aConnection->IsInternal() && aConnection->Enabled();
}

}  // namespace

// Pinned under the list's lock, announced after it: the balancer's pace never holds the list.
std::vector<TkezWSConnectionRef> TkezWSServer_Indy_Base::CollectAnnouncedClients() {
  std::vector<TkezWSConnectionRef> clients;
  TIdContextListGuard guard(FHTTPServer->Contexts());
  for (TIdContext* context : guard.List()) {
    TkezWSConnectionServer* connection = ContextConnection(context);
    try {
      if (IsAnnounced(connection) && !connection->Disconnected()) clients.emplace_back(connection);
    } catch (const std::exception& e) {
      DoException(connection, e.what(), e);
    }
  }
  return clients;
}

void TkezWSServer_Indy_Base::DoLoadBalancerConnect(TkezWSLoadBalancerClient& aClient,
                                                   TkezWSConnection* aConnection) {
  FLoadBalancerOutageReported.store(false);
  if (OnLoadBalancerConnect) OnLoadBalancerConnect(aConnection);
  const TkezWSLoadBalancerServer_Options options = LoadBalancer();
  // Held for the whole sequence, so a client's notice from DoLoadBalancerClientConnection never
  // falls between its lines.
  std::lock_guard<std::mutex> announcing(FLoadBalancerAnnounceLock);
  TkezWSLoadBalancerServerData data;
  data.Guid = options.Guid;
  // A failed write ends the sequence, and the ready marker is not sent.
  if (!aClient.WriteAnnouncement(data.Write())) return;
  std::vector<std::string> bindings;
  // Each listening binding is listed, marked TLS when its port equals the SSL port.
  if (options.AutoRegisterBindings) {
    const int32_t sslPort = SSLOptions().Port;
    const TIdSocketHandles& handles = Bindings();
    for (int i = 0; i < handles.Count(); ++i) {
      TkezWSLoadBalancerServerBinding binding;
      binding.Host = handles[i]->IP();
      binding.Port = handles[i]->Port();
      binding.SSL = binding.Port == sslPort;
      bindings.push_back(binding.Write());
    }
  }
  for (int i = 0; i < options.Bindings.Count(); ++i) {
    TkezWSLoadBalancerServerBinding binding;
    int port = 0;
    try {
      // Lines that don't split into an endpoint are skipped.
      if (!kezSplitEndpoint(options.Bindings[i], binding.Host, port, binding.SSL)) continue;
    } catch (const std::exception&) {
      continue;  // a port that is no number: the line is skipped like any other bad one
    }
    binding.Port = port;
    bindings.push_back(binding.Write());
  }
  for (const std::string& binding : bindings) {
    if (!aClient.WriteAnnouncement(binding)) return;
  }
  for (const TkezWSConnectionRef& connection : CollectAnnouncedClients()) {
    try {
      if (!aClient.WriteAnnouncement(DescribeClient(*connection.get(), true))) return;
    } catch (const std::exception& e) {
      DoException(connection.get(), e.what(), e);
    }
  }
  // The ready marker is sent last, after the server's data, its bindings and its clients.
  aClient.WriteAnnouncement(std::string(kezLBServerReady));
}

void TkezWSServer_Indy_Base::DoLoadBalancerClientConnection(TkezWSConnection* aConnection,
                                                            bool aActive) {
  // Nothing is sent for connections that aren't announced, nor while the server is being
  // destroyed.
  if (!IsAnnounced(aConnection) || IsDestroying()) return;
  const TkezWSLoadBalancerServer_Options options = LoadBalancer();
  if (!options.Enabled) return;
  if (!options.RedisURL.empty()) {
    if (TkezWSLoadBalancerRedis* redis = GetRedisLoadBalancer()) {
      redis->ClientConnection(aConnection->Guid(), aActive);
    }
    return;
  }
  TkezWSLoadBalancerClient* client = GetClientLoadBalancer();
  if (client == nullptr) return;
  try {
    // The notice is built before the announce lock is taken.
    const std::string notice = DescribeClient(*aConnection, aActive);
    std::lock_guard<std::mutex> announcing(FLoadBalancerAnnounceLock);
    // While the link is down there is no one to tell; the next link lists the clients anew.
    client->WriteAnnouncement(notice);
  } catch (const std::exception& e) {
    DoException(aConnection, e.what(), e);
  }
}

void TkezWSServer_Indy_Base::DoNotifyConnect(TkezWSConnection* aConnection) {
  TkezWSComponent_Server::DoNotifyConnect(aConnection);
  // A connect is announced after the base notification. A disconnect is announced before it,
  // because the base may release the connection.
  DoLoadBalancerClientConnection(aConnection, true);
}

void TkezWSServer_Indy_Base::DoNotifyDisconnect(TkezWSConnection* aConnection) {
  DoLoadBalancerClientConnection(aConnection, false);
  TkezWSComponent_Server::DoNotifyDisconnect(aConnection);
}

void TkezWSServer_Indy_Base::DisconnectAll() {
  std::vector<TkezWSConnectionRef> targets;
  {
    TIdContextListGuard guard(FHTTPServer->Contexts());
    const TIdContextList& list = guard.List();
    // Pinned under the lock, disconnected outside it.
    for (size_t i = list.size(); i-- > 0;) {
      TkezWSConnectionServer* connection = ContextConnection(list[i]);
      if (connection != nullptr) targets.emplace_back(connection);
    }
  }
  for (const TkezWSConnectionRef& target : targets) {
    auto* connection = static_cast<TkezWSConnectionServer*>(target.get());
    try {
      // Only connections that are active and not yet disconnected are told to go.
      if (connection->Active() && !connection->Disconnected()) connection->DisconnectPeer(false);
    } catch (const std::exception& e) {
      DoException(connection, e.what(), e);
    }
  }
}

void TkezWSServer_Indy_Base::Drain() {
  // Accepting stops first, so no new connection arrives while the rest are closed.
  FHTTPServer->StopAccepting();
  std::vector<TkezWSConnectionRef> targets;
  {
    TIdContextListGuard guard(FHTTPServer->Contexts());
    const TIdContextList& list = guard.List();
    for (size_t i = list.size(); i-- > 0;) {
      TkezWSConnectionServer* connection = ContextConnection(list[i]);
      // Only enabled connections, whose handshake is done, get the going-away close. The others
      // are left as they are.
      if (connection != nullptr && connection->Enabled()) targets.emplace_back(connection);
    }
  }
  for (const TkezWSConnectionRef& target : targets) {
    auto* connection = static_cast<TkezWSConnectionServer*>(target.get());
    try {
      if (!connection->Disconnected()) connection->Close(kezWSCloseGoingAway, "going away");
    } catch (const std::exception& e) {
      DoException(connection, e.what(), e);
    }
  }
}

// Accepting and ending connections

std::shared_ptr<const TkezWSExtensions> TkezWSServer_Indy_Base::SharedExtensions() {
  std::lock_guard<std::mutex> guard(FExtensionsSharedLock);
  const TkezWSExtensions& settings = Extensions();
  // A new copy is made only when the settings differ. Connections share one copy, and those
  // already open keep the one they were given.
  if (!FExtensionsShared || !FExtensionsShared->SameSettings(settings)) {
    auto copy = std::make_shared<TkezWSExtensions>();
    copy->Assign(settings);
    FExtensionsShared = std::move(copy);
  }
  return FExtensionsShared;
}

void TkezWSServer_Indy_Base::OnServerConnectEvent(TIdContext* AContext) {
  // During destruction no connection is made, so the context's Data stays null.
  if (IsDestroying()) return;
  TkezWSOptionsServer options = Options();
  TIdSocketHandle* binding = AContext->Binding();
  // The send time-out is set only when a write time-out is configured.
  if (options.WriteTimeOut > 0) binding->SetSendTimeout(options.WriteTimeOut);
  const TkezTCPKeepAlive keepAlive = TCPKeepAlive();
  if (keepAlive.Enabled) binding->SetKeepAliveValues(true, keepAlive.Time, keepAlive.Interval);

  auto* connection = new TkezWSConnectionServer();
  // In Data from the start, so that whatever happens the disconnect step releases it.
  AContext->SetData(connection);
  try {
    connection->SetServerSSL(SSL());
    connection->SetServerOriginsAllowed(SecurityOptions().OriginsAllowed);
    connection->SetValidateUTF8(options.ValidateUTF8);
    connection->SetAnyFrameAlive(HeartBeat().AnyFrameAlive);
    connection->SetCleanDisconnect(options.CleanDisconnect);
    connection->SetFragmentedMessages(options.FragmentedMessages);
    connection->SetRaiseDisconnectExceptions(options.RaiseDisconnectExceptions);
    connection->SetMaxMessageSize(options.MaxMessageSize);
    // Only the TkezWSQueueOptions part of the connection's options is assigned.
    static_cast<TkezWSQueueOptions&>(connection->QueueOptions()) = QueueOptions();
    connection->ShareExtensions(SharedExtensions());
    connection->SetMasked(false);
    // The connection gets all the protocol names, and the handshake picks one of them.
    connection->SetProtocol(GetProtocolNames());
    connection->SetReadTimeOut(options.EffectiveReadTimeOut());
    TkezWSSendQueue_Options sendQueue = SendQueue();
    // On IOCP with no queue size configured, each connection gets a 1 MiB queue with backpressure.
    if (sendQueue.Bytes == 0 && IOHandlerOptions().IOHandlerType == iohIOCP) {
      // On the readiness engine a write never waits for a peer: it joins the connection's
      // queue, and a connection whose peer does not keep up has no more of its input read.
      sendQueue.Bytes = kEngineSendQueueBytes;
      sendQueue.Policy = TIdSendQueuePolicy::Backpressure;
    }
    connection->SetSendQueue(sendQueue.Bytes, sendQueue.Policy,
                             options.WriteTimeOut > 0 ? options.WriteTimeOut : kStallTimeOut);
    connection->OnSendQueueLimit = [this](TkezWSConnection* c, TkezSendQueueLimit limit,
                                          size_t count) {
      if (OnSendQueueLimit) OnSendQueueLimit(c, limit, count);
    };
    connection->SetTCPConnection(AContext->Connection());
    connection->SetContext(AContext);
    // On the readiness engine every answer joins the queue from the start (HTTP responses and
    // files too), so that no write waits for a slow peer.
    if (IOHandlerOptions().IOHandlerType == iohIOCP) connection->StartSendQueue();

    connection->OnMessage = [this](TkezWSConnection* c, const std::string& text) {
      OnConnectionMessageEvent(c, text);
    };
    connection->OnBinary = [this](TkezWSConnection* c, TMemoryStream& data) {
      OnConnectionBinaryEvent(c, data);
    };
    connection->OnFragmented = [this](TkezWSConnection* c, TMemoryStream& data, TOpcode op,
                                      bool continuation) {
      OnConnectionFragmentedEvent(c, data, op, continuation);
    };
    connection->OnUpdate = [this](TkezWSConnection* c, TkezWSUpdateType type) {
      OnConnectionUpdateEvent(c, type);
    };
    // The handshake callback is set only when the server has a handler, so connections skip the
    // call otherwise.
    if (OnHandshake) {
      connection->OnHandshake = [this](TkezWSConnection* c, TStringList&) { DoNotifyHandshake(c); };
    }
    TkezWSHTTP2Server_Options http2 = HTTP2Options();
    // Set only over TLS with HTTP/2 and Alt-Svc enabled. With SSL port 443 the header is Alt-Svc:
    // h2=":443".
    if (SSL() && http2.Enabled && http2.AltSvc.Enabled) {
      connection->SetAltSvc("Alt-Svc: h2=\":" + std::to_string(SSLOptions().Port) + "\"");
    }
    // Subscription callbacks feed the channel registry only while the channel optimisation is on.
    if (Optimizations().Channels.Enabled) {
      connection->OnSubscription = [this](TkezWSConnection* c, const std::string& channel) {
        OnConnectionSubscriptionEvent(c, channel);
      };
      connection->OnUnSubscription = [this](TkezWSConnection* c, const std::string& channel) {
        OnConnectionUnSubscriptionEvent(c, channel);
      };
    }
    if (Authentication().Enabled) {
      connection->OnAuthentication = [this](TkezWSConnection* c, const std::string& user,
                                            const std::string& password, bool& authenticated) {
        OnServerAuthenticationEvent(c, user, password, authenticated);
      };
    }
    const TkezWSThrottle throttle = Throttle();
    if (throttle.Enabled) {
      auto throttler = std::make_unique<TIdInterceptThrottler>();
      throttler->SetBitsPerSec(throttle.BitsPerSec);
      // The throttler belongs to the TCP connection.
      AContext->Connection()->SetOwnedIntercept(std::move(throttler));
    }
    bool accept = true;
    if (OnTCPConnect) OnTCPConnect(connection, accept);
    // A rejection is reported through DoError like any other setup failure. The connection stays
    // in Data for the disconnect step.
    if (!accept) throw TkezWSException("Connection rejected by server.");
  } catch (const std::exception& e) {
    DoError(connection, e.what());
  }
}

void TkezWSServer_Indy_Base::OnServerDisconnectEvent(TIdContext* AContext) {
  TkezWSConnectionServer* connection = ContextConnection(AContext);
  // An enabled connection, handshake done, gets the disconnect notification. Any other is freed
  // directly below.
  if (connection != nullptr && connection->Enabled()) {
    // Pinned, so handlers called from here cannot free it while it is still in use.
    TkezWSConnectionRef pin(connection);
    try {
      // A queue still stalled at disconnect is reported as a limit event, with the bytes left
      // queued.
      if (connection->SendQueueStalled()) {
        connection->DoSendQueueLimit(sqlStalled,
                                     AContext->Connection()->IOHandler()->SendQueueBytes());
      }
      connection->SetDisconnected(true);
      // The socket is gone with the context; nothing may reach it through the connection.
      connection->SetTCPConnection(nullptr);
      // During destruction the connection is freed at once, with no notification.
      if (IsDestroying()) {
        TakeContextConnection(AContext);
        connection->Free();
        return;
      }
      // Leaves Data: the disconnect notification releases it now or later.
      TakeContextConnection(AContext);
      DoNotifyDisconnect(connection);
    } catch (const std::exception& e) {
      DoError(connection, e.what());
    }
    return;
  }
  // A connection that never became enabled was never announced, so it is freed without a
  // notification.
  connection = TakeContextConnection(AContext);
  if (connection != nullptr) {
    connection->SetTCPConnection(nullptr);
    connection->Free();
  }
}

void TkezWSServer_Indy_Base::OnServerExceptionEvent(TIdContext* AContext,
                                                    const std::exception& AException) {
  TkezWSConnectionServer* connection = ContextConnection(AContext);
  DoException(connection, AException.what(), AException);
}

void TkezWSServer_Indy_Base::OnServerStartupEvent() {
  // A new secret at each startup. The watchdog's probe path uses it, and shutdown clears it, which
  // turns the probe off.
  FWatchDogMonitorSecret.Store(kezNewGuidText());
  if (OnStartup) OnStartup(this);
  const TkezWSLoadBalancerServer_Options balancer = LoadBalancer();
  if (balancer.Enabled && !balancer.RedisURL.empty()) {
    DoRedisStartup(balancer);
  } else if (balancer.Enabled) {
    if (TkezWSLoadBalancerClient* client = GetClientLoadBalancer()) {
      client->Host = balancer.Host;
      client->Port = balancer.Port;
      client->WriteTimeout = balancer.WriteTimeout;
      client->ConnectTimeout = balancer.WriteTimeout;
      TkezWSWatchDogClient_Options watchDog = client->WatchDog();
      watchDog.Enabled = balancer.AutoRestart > 0;
      if (watchDog.Enabled) watchDog.Interval = balancer.AutoRestart;
      client->SetWatchDog(watchDog);
      // On a thread of its own: the server's lock is not held for the connect time.
      client->Start();
    }
  }
  // TLS startup runs after the balancer has been started.
  DoSSLStartup();
}

void TkezWSServer_Indy_Base::OnServerShutdownEvent() {
  FWatchDogMonitorSecret.Store(std::string());
  const TkezWSLoadBalancerServer_Options balancer = LoadBalancer();
  if (balancer.Enabled && !balancer.RedisURL.empty()) {
    if (TkezWSLoadBalancerRedis* redis = GetRedisLoadBalancer()) redis->Deactivate();
  } else if (balancer.Enabled) {
    if (TkezWSLoadBalancerClient* client = GetClientLoadBalancer()) client->Deactivate();
  }
  if (OnShutdown) OnShutdown(this);
}

void TkezWSServer_Indy_Base::DoDropTCPConnection(TkezWSConnectionServer* Connection) {
  if (Connection == nullptr) return;
  TIdContext* context = Connection->Context();
  if (context == nullptr || context->Connection() == nullptr) return;
  // Cleared first, so closing the socket here does not run that handler.
  context->Connection()->OnDisconnected = nullptr;
  context->Connection()->Disconnect(false);
}

void TkezWSServer_Indy_Base::DoCloseHTTPConnection(TIdContext* AContext) {
  // Taken out of Data first, so the disconnect event later finds nothing and does not free it a
  // second time.
  TkezWSConnectionServer* connection = TakeContextConnection(AContext);
  if (connection == nullptr) return;
  try {
    connection->ClearInputBuffer();
    DoDropTCPConnection(connection);
  } catch (...) {
    connection->SetTCPConnection(nullptr);
    connection->Free();
    throw;
  }
  connection->SetTCPConnection(nullptr);
  connection->Free();
}

// The connections' callbacks

void TkezWSServer_Indy_Base::OnConnectionMessageEvent(TkezWSConnection* Connection,
                                                      const std::string& Text) {
  try {
    // The text is stored on the connection before handlers are notified.
    Connection->SetMsgReceived(Text);
    DoNotifyMessage(Connection);
  } catch (const std::exception& e) {
    DoError(Connection, e.what());
  }
}

void TkezWSServer_Indy_Base::OnConnectionBinaryEvent(TkezWSConnection* Connection,
                                                     TMemoryStream& Data) {
  try {
    TMemoryStream& received = Connection->MsgBinaryReceived();
    // When the data already is the connection's buffer it is not copied onto itself, because Clear
    // would empty it.
    if (&received != &Data) {
      received.Clear();
      received.CopyFrom(Data, 0);
    }
    received.SetPosition(0);
    DoNotifyBinary(Connection);
  } catch (const std::exception& e) {
    DoError(Connection, e.what());
  }
}

void TkezWSServer_Indy_Base::OnConnectionFragmentedEvent(TkezWSConnection* Connection,
                                                         TMemoryStream& Data, TOpcode OpCode,
                                                         bool Continuation) {
  try {
    DoNotifyFragmented(Connection, Data, OpCode, Continuation);
  } catch (const std::exception& e) {
    DoError(Connection, e.what());
  }
}

void TkezWSServer_Indy_Base::OnConnectionUpdateEvent(TkezWSConnection* Connection,
                                                     TkezWSUpdateType aType) {
  // Only the connected update is handled here.
  if (aType != uptConnected || Connection == nullptr) return;
  const TkezWSSpecifications specifications = Specifications();
  const TwsSpecification specification = Connection->Specification();
  // A connection whose specification is turned off is disconnected. DoNotifyConnect then runs only
  // if it is still enabled.
  if ((specification == spRFC6455 && !specifications.RFC6455) ||
      (specification == spHixie76 && !specifications.Drafts.Hixie76)) {
    Connection->Disconnect();
  }
  if (Connection->Enabled()) DoNotifyConnect(Connection);
}

// Authentication and HTTP answers

void TkezWSServer_Indy_Base::OnServerAuthenticationEvent(TkezWSConnection* Connection,
                                                         const std::string& aUser,
                                                         const std::string& aPassword,
                                                         bool& Authenticated) {
  const TkezWSAuthenticationServer_Options options = Authentication();
  const TStringList& users = options.AuthUsers;
  // Every entry is compared, so the time taken tells neither which names exist nor how much
  // of a password matched.
  const std::string user = UpperCase(aUser);
  bool found = false;
  for (int i = 0; i < users.Count(); ++i) {
    const std::string& line = users[i];
    const size_t equals = line.find('=');
    // Entries without '=' are skipped. Because the split is at the first '=', a password may
    // contain '='.
    if (equals == std::string::npos) continue;
    const bool sameUser = kezSameSecret(UpperCase(std::string_view(line).substr(0, equals)), user);
    const bool samePassword = kezSameSecret(std::string_view(line).substr(equals + 1), aPassword);
    found = found || (sameUser && samePassword);
  }
  // This can only set the flag to true. The application's handler runs next and may change it
  // either way.
  if (found) Authenticated = true;
  DoAuthentication(Connection, aUser, aPassword, Authenticated);
  auto* server = dynamic_cast<TkezWSConnectionServer*>(Connection);
  // A successful session login stores the session, bounded by the configured lifetime and the
  // maximum number of sessions.
  if (Authenticated && server != nullptr && server->Authentication().AuthType == authSession) {
    FSessionIDList.Add(server->Authentication().SessionID(), aUser, aPassword,
                       options.Session.LifeTime, options.Session.MaxSessions);
  }
}

void TkezWSServer_Indy_Base::DoAuthentication(TkezWSConnection* Connection,
                                              const std::string& aUser,
                                              const std::string& aPassword, bool& Authenticated) {
  if (OnAuthentication) OnAuthentication(Connection, aUser, aPassword, Authenticated);
}

void TkezWSServer_Indy_Base::DoUnknownAuthentication(TkezWSConnection* Connection,
                                                     const std::string& aAuthType,
                                                     const std::string& aAuthData,
                                                     std::string& aUser, std::string& aPassword,
                                                     bool& Authenticated) {
  if (OnUnknownAuthentication)
    OnUnknownAuthentication(Connection, aAuthType, aAuthData, aUser, aPassword, Authenticated);
}

bool TkezWSServer_Indy_Base::IsTLSConnection(TkezWSConnectionServer* Connection) {
  if (Connection == nullptr || Connection->Context() == nullptr) return false;
  TIdTCPConnection* tcp = Connection->Context()->Connection();
  if (tcp == nullptr || tcp->IOHandler() == nullptr) return false;
  const TIdTransport* transport = tcp->IOHandler()->Transport();
  return transport != nullptr && !transport->PassThrough();
}

bool TkezWSServer_Indy_Base::DoAuthenticateRequest(TkezWSConnectionServer* Connection) {
  const TkezWSAuthenticationServer_Options options = Authentication();
  const TStringList& headers = Connection->HeadersRequest();
  TkezWSConnectionAuthentication& state = Connection->Authentication();
  // The state is reset for every request.
  state.Reset();
  auto tokenPasses = [&](TkezHTTPComponentServerAuthToken_Base* aComponent,
                         TwsAuthentication aType) {
    if (aComponent == nullptr || !aComponent->IsTokenValid(Connection, headers)) return false;
    state.AuthType = aType;
    state.Authenticated = true;
    return true;
  };
  // Tokens are tried in this order: OAuth2, the OAuth2 provider, then JWT. The first valid one
  // wins, and no other scheme is checked.
  if (tokenPasses(options.OAuth.OAuth2, authOAuth2) ||
      tokenPasses(options.OAuth.OAuth2Provider, authOAuth2Provider) ||
      tokenPasses(options.JWT.JWT, authJWT)) {
    return true;
  }
  const std::string path = kezGetURIGET(headers);
  // Only the first matching case applies: a Basic header, URL credentials, a session GET, any
  // other Authorization header, or, when there are no credentials at all, the application's
  // handler.
  if (options.Basic.Enabled && kezHasBasicAuthorization(headers)) {
    std::string user;
    std::string password;
    if (kezSplitBasicCredentials(kezGetBasicCredentials(headers), user, password)) {
      state.AuthType = authBasic;
      state.User = std::move(user);
      state.Password = std::move(password);
      Connection->DoAuthenticationCheck();
    }
  } else if (options.URL.Enabled && kezIsAuthURLRequest(headers)) {
    std::string user;
    std::string password;
    if (kezAuthURLCredentials(path, user, password)) {
      state.AuthType = authURL;
      state.User = std::move(user);
      state.Password = std::move(password);
      Connection->DoAuthenticationCheck();
    }
  } else if (options.Session.Enabled && kezIsAuthSessionGET(headers)) {
    TkezWSAuthenticationSessions::TEntry entry;
    // When the session is found, its id, user and password become the connection's, and it counts
    // as authenticated.
    if (FSessionIDList.Take(kezAuthSessionID(path), entry)) {
      state.SetSessionID(std::move(entry.SessionID));
      state.User = std::move(entry.User);
      state.Password = std::move(entry.Password);
      state.AuthType = authSession;
      state.Authenticated = true;
    }
  } else if (kezHasAuthorization(headers)) {
    // An unknown scheme is tried only when a handler is set. Without one the state stays
    // unauthenticated after the reset.
    if (OnUnknownAuthentication) {
      std::string scheme;
      std::string data;
      kezSplitAuthorization(kezAuthorizationValue(headers), scheme, data);
      std::string user = state.User;
      std::string password = state.Password;
      bool authenticated = false;
      DoUnknownAuthentication(Connection, scheme, data, user, password, authenticated);
      if (authenticated) {
        state.User = std::move(user);
        state.Password = std::move(password);
      }
      state.Authenticated = authenticated;
    }
  } else {
    // With no credentials, the application's handler decides, given an empty user and password.
    bool authenticated = state.Authenticated;
    DoAuthentication(Connection, std::string(), std::string(), authenticated);
    state.Authenticated = authenticated;
  }
  return state.Authenticated;
}

void TkezWSServer_Indy_Base::DoAuthenticateUpgrade(TkezWSConnectionServer* Connection) {
  // The upgrade goes on when the request is authenticated, when non-authenticated access is
  // allowed, or when a close code other than 1000 is set; in that last case DoHandshake closes
  // with that code after the handshake.
  if (DoAuthenticateRequest(Connection) || Authentication().AllowNonAuth ||
      Connection->AuthenticationCloseCode() != 1000) {
    return;
  }
  // The headers and the input are cleared before the refusal is thrown.
  Connection->HeadersRequest().Clear();
  Connection->ClearInputBuffer();
  throw TkezWSException("Authentication Denied");
}

bool TkezWSServer_Indy_Base::DoAuthenticateBridge(TkezWSConnectionServer* Connection) {
  if (DoAuthenticateRequest(Connection) || Authentication().AllowNonAuth) return true;
  DoHTTPUnauthorized(Connection);
  return false;
}

void TkezWSServer_Indy_Base::DoSessionRequest(TkezWSConnectionServer* Connection) {
  TkezWSConnectionAuthentication& state = Connection->Authentication();
  state.Reset();
  std::string user;
  std::string password;
  if (kezAuthSessionRequestCredentials(kezGetURIGET(Connection->HeadersRequest()), user,
                                       password)) {
    state.AuthType = authSession;
    state.User = std::move(user);
    state.Password = std::move(password);
    Connection->DoAuthenticationCheck();
  }
  // A failed session request is answered with 404.
  if (!state.Authenticated) {
    Connection->DoWriteHTTPStatus(404, "Not Found");
    return;
  }
  TStringList extensions;
  if (Extensions().PerMessage_Deflate().Enabled()) extensions.Add("permessage-deflate");
  if (Extensions().DeflateFrame().Enabled()) extensions.Add("x-webkit-deflate-frame");
  // The body has three CRLF-ended lines: the session id, the enabled extensions, then the
  // connection's protocol.
  const std::string body = Trim(state.SessionID()) + "\r\n" + Trim(extensions.DelimitedText()) +
                           "\r\n" + Trim(Connection->Protocol()) + "\r\n";
  DoSendResponseHTTP(Connection, body, "text/plain");
}

void TkezWSServer_Indy_Base::DoSendResponseHTTP(TkezWSConnectionServer* Connection,
                                                const std::string& aContent,
                                                const std::string& aContentType) {
  if (Connection != nullptr) Connection->SendResponseHTTP(aContent, aContentType);
}

void TkezWSServer_Indy_Base::DoHTTPUnauthorized(TkezWSConnectionServer* Connection) {
  if (Connection != nullptr) Connection->DoWriteHTTPStatus(401, "Unauthorized");
}

void TkezWSServer_Indy_Base::DoHTTPUploadBeforeSaveFile(TObject* Sender, std::string& aFileName,
                                                        std::string& aFilePath) {
  if (OnHTTPUploadBeforeSaveFile) OnHTTPUploadBeforeSaveFile(Sender, aFileName, aFilePath);
}

void TkezWSServer_Indy_Base::DoHTTPUploadAfterSaveFile(TObject* Sender,
                                                       const std::string& aFileName,
                                                       const std::string& aFilePath) {
  if (OnHTTPUploadAfterSaveFile) OnHTTPUploadAfterSaveFile(Sender, aFileName, aFilePath);
}

void TkezWSServer_Indy_Base::DoHTTPUploadReadInput(TObject* Sender, const std::string& aName,
                                                   const std::string& aValue) {
  if (OnHTTPUploadReadInput) OnHTTPUploadReadInput(Sender, aName, aValue);
}

// The bridges and built-in files

std::string TkezWSServer_Indy_Base::ReadRequestBody(TkezWSConnectionServer* Connection,
                                                    TStream* aStream) {
  // A body already in a stream is read from its start. Otherwise it is read from the connection.
  if (aStream != nullptr) {
    aStream->SetPosition(0);
    TBytes bytes = aStream->ReadRemaining();
    return std::string(bytes.begin(), bytes.end());
  }
  int64_t length = 0;
  try {
    // A content length that can't be read counts as no body.
    length = kezGetContentLength(Connection->HeadersRequest());
  } catch (const EConvertError&) {
    length = 0;
  }
  if (length <= 0) return std::string();
  TkezWSOptionsServer options = Options();
  // The body becomes a message: the limit of received messages holds for it too.
  if (options.MaxMessageSize > 0 && length > options.MaxMessageSize) {
    throw TkezWSException("HTTP request body of " + std::to_string(length) +
                          " bytes is larger than " + std::to_string(options.MaxMessageSize) +
                          " bytes.");
  }
  // The body follows the header block in the input, which may still be arriving.
  TIdYarnBlockingScope blocking;
  TBytes body;
  const uint64_t start = kezTickCount();
  // The wait is the effective read time-out times 100 milliseconds, and at least 100. A read
  // time-out of 50 waits up to 5000 ms in total.
  const int waitMs = std::max(options.EffectiveReadTimeOut(), 1) * 100;
  while (static_cast<int64_t>(body.size()) < length) {
    if (Connection->GetReadBufferSize() == 0) {
      const uint64_t waited = kezTickCount() - start;
      // Reading stops when the connection goes inactive or the time is used up. Otherwise it waits
      // for the time that remains.
      if (!Connection->Active() || waited > static_cast<uint64_t>(waitMs)) break;
      Connection->WaitForWork(static_cast<int>(static_cast<uint64_t>(waitMs) - waited));
      continue;
    }
    Connection->ReadBytes(body, length - static_cast<int64_t>(body.size()));
  }
  // A part of the body is not the message the client sent.
  if (static_cast<int64_t>(body.size()) < length) {
    throw TkezWSException("HTTP request body incomplete: " + std::to_string(body.size()) + " of " +
                          std::to_string(length) + " bytes received.");
  }
  return std::string(body.begin(), body.end());
}

void TkezWSServer_Indy_Base::DoXHRRequest(TkezWSConnectionServer* Connection, TStream* aStream,
                                          int aStreamId) {
  const std::string target = kezXHRTarget(kezGetURIPOST(Connection->HeadersRequest()));
  TkezWSConnectionRef receiver = AcquireConnectionByGuid(target);
  // An unknown target gets no answer, and its body is never read.
  if (!receiver) return;
  const std::string body = ReadRequestBody(Connection, aStream);
  // The body reaches the target as a received message. The requester gets an empty answer.
  receiver->DoOnMessage(body);
  DoSendResponseHTTP(Connection, std::string(), "text/html");
}

void TkezWSServer_Indy_Base::DoProtocolHTTPRequest(TkezWSConnectionServer* Connection,
                                                   TStream* aStream, int aStreamId) {
  std::string name;
  std::string remainder;
  kezProtocolTarget(kezGetURIPOST(Connection->HeadersRequest()), name, remainder);
  // No protocol name means no answer.
  if (name.empty()) return;
  // The body is read once; every object that answers to the name gets it.
  bool read = false;
  std::string body;
  for (TkezWSProtocol* object : ProtocolObjects()) {
    auto* protocol = dynamic_cast<TkezWSProtocol_Server*>(object);
    if (protocol == nullptr || !IsProtocolMatch(name, protocol)) continue;
    if (!read) {
      body = ReadRequestBody(Connection, aStream);
      read = true;
    }
    const std::string answer = protocol->DoHTTPRequest(Connection, remainder, body);
    // Each matching object sends its own answer, so several matches send several responses.
    DoSendResponseHTTP(Connection, answer, "text/html");
  }
}

TkezBuiltInFileOptions TkezWSServer_Indy_Base::BuiltInFileOptions() const {
  // The thread's copy, with the stamps of the option sets it was read from.
  struct TKept {
    uint64_t Options = 0;
    uint64_t FallBack = 0;
    TkezBuiltInFileOptions Value;
  };
  // Each thread keeps its own copy and rebuilds it only when the stamp of either option set
  // changes.
  thread_local TKept kept;
  const uint64_t options = FOptions.Stamp();
  const uint64_t fallBack = FFallBack.Stamp();
  if (kept.Options != options || kept.FallBack != fallBack) {
    TkezBuiltInFileOptions value;
    FOptions.Read([&value](const TkezWSOptionsServer& aOptions) {
      value.JavascriptFiles = aOptions.JavascriptFiles;
      value.HTMLFiles = aOptions.HTMLFiles;
    });
    FFallBack.Read([&value](const TkezWSFallBack_Options& aFallBack) {
      value.FlashFallBack = aFallBack.Flash.Enabled;
      value.ServerSentEventsFallBack = aFallBack.ServerSentEvents.Enabled;
    });
    kept = TKept{options, fallBack, value};
  }
  return kept.Value;
}

bool TkezWSServer_Indy_Base::AuthenticationEnabled() const {
  return FAuthentication.Kept([](const auto& aOptions) { return aOptions.Enabled; });
}

bool TkezWSServer_Indy_Base::DoBuiltInFile(TkezWSConnectionServer* Connection,
                                           const std::string& aRequestLine, int aStreamId,
                                           bool aNotFound) {
  const TkezBuiltInFileRequest request = kezBuiltInFileRequest(aRequestLine, BuiltInFileOptions());
  if (request.Kind == bifNone) return false;
  // An undefined transport becomes HTTP. A plain HTTP connection is then dropped after its answer.
  if (Connection->Transport() == trpUndefined) Connection->SetTransport(trpHTTP);
  const bool http = Connection->Transport() == trpHTTP;
  switch (request.Kind) {
    case bifFlashBridge: {
      std::span<const uint8_t> bytes;
      // A missing resource sends nothing but still counts as handled.
      if (kezFindResource(kezFlashBridgeResource, bytes)) {
        auto stream = std::make_unique<TMemoryStream>();
        stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        stream->SetPosition(0);
        Connection->DoWriteHTTPResponse(std::move(stream), request.ContentType, nullptr);
      }
      return true;
    }
    case bifFavicon:
      // A favicon request counts as handled, with nothing sent, only on a stream. Otherwise the
      // caller handles it.
      return aStreamId != 0;
    default:
      break;
  }
  std::string content;
  if (!request.FileNames.empty()) {
    content = TkezWSHTTPResponse::GetResponseMessage(request.FileNames);
  }
  if (!content.empty()) {
    // Placeholders are filled with the local address, whether it is IPv6, the local port and
    // whether TLS is on.
    content =
        kezReplacePlaceholders(content, Connection->LocalIP(), Connection->IPVersion() == ipV6,
                               Connection->LocalPort(), SSL());
    Connection->SendResponseHTTP(content, request.ContentType);
    if (http) DoDropTCPConnection(Connection);
    return true;
  }
  // A 404 is sent only when the caller asks for one. Otherwise false leaves the request to the
  // caller.
  if (aNotFound) {
    Connection->DoWriteHTTPStatus(404, "Not Found");
    if (http) DoDropTCPConnection(Connection);
    return true;
  }
  return false;
}

// Timers

void TkezWSServer_Indy_Base::OnHeartBeatTimerEvent(TObject* Sender) {
  if (IsDestroying()) return;
  Ping(std::string());
  // The time-out check is scheduled only when the time-out is at least 1.
  if (HeartBeat().Timeout >= 1) DoStartHeartBeatTimeout();
}

void TkezWSServer_Indy_Base::OnHeartBeatTimeoutTimerEvent(TObject* Sender) {
  if (IsDestroying()) return;
  const TkezWSHeartBeat_Options options = HeartBeat();
  const double now = Now();
  std::vector<TkezWSConnectionRef> failed;
  {
    TIdContextListGuard guard(FHTTPServer->Contexts());
    const TIdContextList& list = guard.List();
    for (size_t i = list.size(); i-- > 0;) {
      TkezWSConnectionServer* connection = ContextConnection(list[i]);
      // Skipped: contexts with no connection, transports the heartbeat does not watch, and
      // connections whose heartbeat a handler took over.
      if (connection == nullptr || !IsHeartBeatTransport(connection->Transport()) ||
          connection->CustomHeartBeat()) {
        continue;
      }
      if (kezHeartBeatOverdue(*connection, options, now)) failed.emplace_back(connection);
    }
  }
  // Reported and dropped outside the list's lock: the handlers may use the server.
  for (const TkezWSConnectionRef& connection : failed) {
    TkezWSException timeout("HeartBeat Timeout exceeded.");
    DoException(connection.get(), timeout.Message(), timeout);
  }
}

void TkezWSServer_Indy_Base::WatchDogAction() {
  // An inactive server is started on a worker thread. An active one may be probed.
  if (!Active()) {
    Start();
    return;
  }
  // The probe runs only with the monitor enabled and a secret present. A failed probe restarts the
  // server.
  if (WatchDog().Monitor.Enabled && !WatchDogMonitorSecret().empty() && !DoWatchDogMonitor()) {
    ReStart();
  }
}

void TkezWSServer_Indy_Base::OnWatchDogTimerEvent(TObject* Sender) {
  if (IsDestroying()) return;
  // With neNoSync the action runs on the timer's thread. Otherwise it is queued to the main
  // thread, which reaches the server through the token and skips it once it is gone or being
  // destroyed.
  if (NotifyEvents() == neNoSync) {
    WatchDogAction();
  } else {
    QueueToMainThread([token = FToken] {
      std::lock_guard<std::recursive_mutex> guard(token->Lock);
      if (token->Server != nullptr && !token->Server->IsDestroying()) {
        token->Server->WatchDogAction();
      }
    });
  }
  // Every tick counts, whatever the action did. With Attempts 3 the watchdog stops after the third
  // tick; with 0 or less it never stops counting out.
  const int32_t attempts = WatchDog().Attempts;
  if (attempts > 0) {
    SetWatchDogAttempts(WatchDogAttempts() + 1);
    if (WatchDogAttempts() >= attempts) DoStopWatchDog();
  }
}

bool TkezWSServer_Indy_Base::DoWatchDogMonitor() {
  const std::string secret = WatchDogMonitorSecret();
  // No secret, which means the server has not started up, counts as healthy.
  if (secret.empty()) return true;
  TkezWSMonitorTarget target;
  target.Path = "/" + secret;
  target.Port = Port();
  {
    TIdSocketHandles& bindings = FHTTPServer->Bindings();
    if (bindings.Count() > 0) {
      TIdSocketHandle* first = bindings[0];
      target.Host = first->IP();
      if (first->Port() != 0) target.Port = first->Port();
      if (IsAnyAddress(target.Host)) target.Host = first->IPVersion() == Id_IPv6 ? "::1" : "";
    }
  }
  if (target.Host.empty()) target.Host = "127.0.0.1";
  target.TLS = SSL();
  const TkezWSSSL_Options ssl = SSLOptions();
  // A TLS probe goes to the SSL port when one is set.
  if (target.TLS && ssl.Port > 0) target.Port = static_cast<uint16_t>(ssl.Port);
  target.Version = ssl.Version;
  // The time-out is given in seconds and used in milliseconds, with at least one second. A Timeout
  // of 0 gives 1000 ms.
  target.TimeOutMs = std::max(WatchDog().Monitor.Timeout, 1) * 1000;
  return kezWSMonitorConnect(target);
}
