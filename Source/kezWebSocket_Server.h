// The server component below its HTTP front-end: the server's connection class and its side of
// the handshake, activation and the worker threads that start and stop the server, accepting
// sockets into connections, the connection registry, broadcasts and writes, the heartbeat, its
// time-out check, and the watchdog with its monitor.
//
// Registry. The registry is the TCP server's context list; each context's Data holds the
// connection made for it. A connection is taken out of Data only under the list's lock, and
// whoever walks the list pins the connections it keeps using (TkezWSConnectionRef) before it
// lets the lock go, so no walker meets a connection being destroyed. The TCP server takes a
// context out of the list before its disconnect step runs, so the disconnect notification never
// races a walker either.
//
// Lifetime. The most-derived destructor deactivates the TCP server (which waits for every
// connection thread) before any member goes; timers are stopped before the option objects they
// read; worker threads that start and stop the server hold a token that the destructor revokes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Guarded.h"
#include "IdEventEngine.h"
#include "IdIntercept.h"
#include "IdSSLOpenSSL.h"
#include "IdScheduler.h"
#include "IdTCPServer.h"
#include "Threads.h"
#include "kezBase_Helpers.h"
#include "kezWebSocket_Classes.h"
#include "kezWebSocket_Classes_Indy.h"
#include "kezWebSocket_CustomServer.h"
#include "kezWebSocket_FirstRequest.h"
#include "kezWebSocket_HTTPResponse.h"
#include "kezWebSocket_LoadBalancer_Client.h"
#include "kezWebSocket_LoadBalancer_Redis.h"
#include "kezWebSocket_Server_Base.h"

class TkezWSServer_Indy_Base;

// What a broadcast sends to each connection (the values are its former integer kinds).
enum TkezWSBroadcastKind {
  bcText = 1,    // a text message
  bcBinary = 2,  // the stream, as one or more binary frames
  bcPing = 4     // a ping, or the heartbeat handler's own answer
};

using TkezWSAuthenticationEvent =
    std::function<void(TkezWSConnection* Connection, const std::string& aUser,
                       const std::string& aPassword, bool& Authenticated)>;
// AuthType is the scheme word of the "Authorization" header, AuthData the rest; the handler
// answers through Authenticated and may name the user.
using TkezWSUnknownAuthenticationEvent = std::function<void(
    TkezWSConnection* Connection, const std::string& AuthType, const std::string& AuthData,
    std::string& aUser, std::string& aPassword, bool& Authenticated)>;
// A connection's bounded send queue (IdSendQueue.h).
struct TkezWSSendQueue_Options {
  size_t Bytes = 0;
  TIdSendQueuePolicy Policy = TIdSendQueuePolicy::Close;
};

using TkezWSOnBeforeHeartBeatEvent =
    std::function<void(TObject* Sender, TkezWSConnection* Connection, bool& Handled)>;
using TkezWSOnSSLGetHandler = std::function<void(
    TObject* Sender, TwsSSLHandler aType, std::unique_ptr<TIdServerIOHandlerSSLOpenSSL>& aHandler)>;
using TkezWSOnSSLAfterCreateHandler = std::function<void(TObject* Sender, TwsSSLHandler aType,
                                                         TIdServerIOHandlerSSLOpenSSL& aHandler)>;
using TkezWSOnSSLALPNSelect =
    std::function<void(TObject* Sender, const TStringList& aProtocols, std::string& aProtocol)>;

// The server's connection: one accepted socket, from its first request to its close.
class TkezWSConnectionServer : public TkezWSConnection_Indy {
 public:
  TkezWSConnectionServer();
  ~TkezWSConnectionServer() override;

  // The path of the request's GET line, or of its POST one (or an HTTP/2 POST's ":path");
  // empty until the first request has been read.
  std::string GetURL() override;
  // Takes the URL from HeadersRequest once it holds a request; on the connection's thread.
  void DoCaptureURL();

  // The reader drains what is buffered and returns: the execute handler's wait, which also
  // wakes for queued writes and deadlines, follows at once, so a wait here would only add a
  // poll and a context switch per message.
  void WaitForInput() override {}

  // Parses the request in HeadersRequest, chooses the specification, sub-protocol and
  // extensions, checks the origin, writes the 101 response and becomes Enabled. Raises
  // TkezWSException on a bad request; nothing is written then.
  void DoHandshake() override;

  // A 200 response with the text as its body.
  void SendResponseHTTP(const std::string& aContent, const std::string& aContentType);

  // A close code other than 1000 closes the connection with it right after the handshake.
  void SetAuthenticationCloseCode(int32_t aCloseCode) noexcept {
    FAuthenticationCloseCode = aCloseCode;
  }
  int32_t AuthenticationCloseCode() const noexcept { return FAuthenticationCloseCode; }
  // Made on first use; the connection's own thread only.
  TkezWSConnectionAuthentication& Authentication();
  // The user check: OnAuthentication, when assigned, with User, Password and the current
  // verdict, whose answer becomes the verdict.
  void DoAuthenticationCheck();

  std::string ServerOriginsAllowed() const { return LockedRead(FServerOriginsAllowed); }
  void SetServerOriginsAllowed(std::string value) {
    LockedWrite(FServerOriginsAllowed, std::move(value));
  }
  bool ServerSSL() const noexcept { return FServerSSL.load(); }
  void SetServerSSL(bool value) noexcept { FServerSSL.store(value); }
  bool CustomHeartBeat() const noexcept { return FCustomHeartBeat.load(); }
  void SetCustomHeartBeat(bool value) noexcept { FCustomHeartBeat.store(value); }
  TIdContext* Context() const noexcept { return FContext; }
  void SetContext(TIdContext* value) noexcept { FContext = value; }
  // The parsed request, from the handshake on (null before); it lives as long as the connection.
  // One nobody asked for during the handshake is dropped once the connection is upgraded and,
  // for an RFC 6455 request, parsed again from HeadersRequest when first asked for.
  TkezWSHandShakeServer* HandShake();

  TkezWSAuthenticationEvent OnAuthentication;

  // The front-end's state while it collects a request; the connection's own thread only. Times
  // are tick counts in milliseconds.
  TkezFirstRequestScan FFirstRequest;
  uint64_t FRequestStart = 0;     // the accept, or the end of the previous answer
  uint64_t FLastInput = 0;        // input last arrived (or the accept)
  uint64_t FSingleByteSince = 0;  // a lone byte was first seen on a TLS connection; 0: none
  size_t FInputSeen = 0;          // bytes the previous pass left buffered

 private:
  std::string FServerOriginsAllowed;
  std::atomic<bool> FServerSSL{false};
  std::atomic<bool> FCustomHeartBeat{false};
  TIdContext* FContext = nullptr;
  TLazy<TkezWSHandShakeServer> FHandshake;
  std::atomic<bool> FHandshakeDone{false};
  std::atomic<bool> FHandshakeLent{false};  // HandShake() gave it out during the handshake
  int32_t FAuthenticationCloseCode = 1000;
  std::unique_ptr<TkezWSConnectionAuthentication> FAuthentication;
  std::atomic<bool> FURLKnown{false};
};

// What a worker thread holds of its server: the server's general lock for activation, and the
// server itself until the server's destructor clears it (under the lock).
struct TkezWSServerToken {
  std::recursive_mutex Lock;
  TkezWSServer_Indy_Base* Server = nullptr;
};

// A short-lived thread that starts, stops or restarts a server, holding the server's general
// lock for the change, and frees itself when done.
class TServerThread : public TIdThread {
 public:
  static void Start(TkezWSServer_Indy_Base* aServer);
  static void Stop(TkezWSServer_Indy_Base* aServer);
  static void ReStart(TkezWSServer_Indy_Base* aServer);

 protected:
  void Run() override;

 private:
  TServerThread(std::shared_ptr<TkezWSServerToken> aToken, std::string aMethod);
  static void Create(std::shared_ptr<TkezWSServerToken> aToken, const char* aMethod);

  std::shared_ptr<TkezWSServerToken> FToken;
  std::string FMethod;
};

class TkezWSServer_Indy_Base : public TkezWSComponent_Server {
 public:
  TkezWSServer_Indy_Base();
  ~TkezWSServer_Indy_Base() override;

  // The TCP server, made with the component.
  TkezWSHTTPCustomServer& GetTCPServer() noexcept { return *FHTTPServer; }

  // Activation

  // The stored value while loading, otherwise the TCP server's.
  bool Active() const;
  // Raises what activation raises ("The IOHandler %s is not available.", a listener that
  // cannot open, unreadable certificates); the server is then inactive.
  virtual void SetActive(bool Value);
  // Change Active on a worker thread and return at once.
  void Start() { TServerThread::Start(this); }
  void Stop() { TServerThread::Stop(this); }
  void ReStart() { TServerThread::ReStart(this); }

  uint16_t Port() const noexcept { return FHTTPServer->DefaultPort(); }
  void SetPort(uint16_t value) noexcept { FHTTPServer->SetDefaultPort(value); }
  // Change the bindings while the server is inactive.
  TIdSocketHandles& Bindings() noexcept { return FHTTPServer->Bindings(); }
  void SetBindings(const TIdSocketHandles& value) { FHTTPServer->SetBindings(value); }
  int32_t MaxConnections() const noexcept { return FHTTPServer->MaxConnections(); }
  void SetMaxConnections(int32_t value) noexcept { FHTTPServer->SetMaxConnections(value); }
  bool UseNagle() const noexcept { return FUseNagle.load(); }
  void SetUseNagle(bool value) noexcept { FUseNagle.store(value); }
  int64_t MaxReadBufferSize() const noexcept { return FMaxReadBufferSize.load(); }
  void SetMaxReadBufferSize(int64_t value) noexcept { FMaxReadBufferSize.store(value); }
  TwsServerType ServerType() const noexcept { return FServerType; }

  // Whether the TCP server's IO handler is the TLS one.
  bool SSL() const;
  // true makes the TLS handler (DoCreateSSLHandler); false drops it. On an active server the
  // sockets keep the mode they were accepted in until the next activation: a handler made now
  // serves from then on, and a dropped one is kept until the listeners close.
  virtual void SetSSL(bool Value);
  // Whether the TCP server runs on the thread pool.
  bool ThreadPool() const;
  virtual void SetThreadPool(bool Value);

  // Option objects: read as a copy, assigned by copying in.
  TkezWSOptionsServer Options() const { return FOptions.Load(); }
  void SetOptions(const TkezWSOptionsServer& value) { FOptions.Store(value); }
  TkezWSQueueServer_Options QueueOptions() const { return FQueueOptions.Load(); }
  void SetQueueOptions(const TkezWSQueueServer_Options& value) { FQueueOptions.Store(value); }
  // Parts of the options read on every pass of a connection, kept by each thread until they change.
  int32_t EffectiveReadTimeOut() const {
    return FOptions.Kept(
        [](TkezWSOptionsServer aOptions) { return aOptions.EffectiveReadTimeOut(); });
  }
  bool QueuesAnyLevel() const {
    return FQueueOptions.Kept(
        [](const TkezWSQueueServer_Options& aOptions) { return aOptions.AnyLevel(); });
  }
  TkezWSSecurity_Options SecurityOptions() const { return FSecurityOptions.Load(); }
  void SetSecurityOptions(const TkezWSSecurity_Options& value) { FSecurityOptions.Store(value); }
  TkezWSThrottle Throttle() const { return FThrottle.Load(); }
  void SetThrottle(const TkezWSThrottle& value) { FThrottle.Store(value); }
  // TLS settings. Version, ECDHE and the verification settings are taken when the handler is
  // made (SSL becoming true); the certificate, key and root files at every activation; Port
  // whenever a socket is accepted. OpenSSL_Options.APIVersion, LibPath and LibPathCustom are
  // handed to the OpenSSL binding, where they have no effect: OpenSSL is linked into the
  // program. UnixSymLinks is not used by the server.
  TkezWSSSL_Options SSLOptions() const { return FSSLOptions.Load(); }
  virtual void SetSSLOptions(const TkezWSSSL_Options& value) { FSSLOptions.Store(value); }
  TkezWSThreadPool_Options ThreadPoolOptions() const { return FThreadPoolOptions.Load(); }
  virtual void SetThreadPoolOptions(const TkezWSThreadPool_Options& value) {
    FThreadPoolOptions.Store(value);
  }
  TkezWSIOHandler_Options IOHandlerOptions() const { return FIOHandlerOptions.Load(); }
  virtual void SetIOHandlerOptions(const TkezWSIOHandler_Options& value) {
    FIOHandlerOptions.Store(value);
  }
  TkezWSFallBack_Options FallBack() const { return FFallBack.Load(); }
  void SetFallBack(const TkezWSFallBack_Options& value) { FFallBack.Store(value); }
  TkezHTTPUploadFilesServer HTTPUploadFiles() const { return FHTTPUploadFiles.Load(); }
  void SetHTTPUploadFiles(const TkezHTTPUploadFilesServer& value) { FHTTPUploadFiles.Store(value); }
  // Each upgraded connection's send queue: Bytes 0 (the default) keeps writes blocking until
  // the socket takes them. The stall time-out is Options().WriteTimeOut, or 30 s without one.
  TkezWSSendQueue_Options SendQueue() const { return FSendQueue.Load(); }
  void SetSendQueue(const TkezWSSendQueue_Options& value) { FSendQueue.Store(value); }
  TkezWSHTTP2Server_Options HTTP2Options() const { return FHTTP2Options.Load(); }
  void SetHTTP2Options(const TkezWSHTTP2Server_Options& value) { FHTTP2Options.Store(value); }
  TkezWSAuthenticationServer_Options Authentication() const { return FAuthentication.Load(); }
  // Asked on every request: read under the lock only after a change.
  bool AuthenticationEnabled() const;
  void SetAuthentication(const TkezWSAuthenticationServer_Options& value) {
    FAuthentication.Store(value);
  }
  TkezWSLoadBalancerServer_Options LoadBalancer() const { return FLoadBalancer.Load(); }
  void SetLoadBalancer(const TkezWSLoadBalancerServer_Options& value) {
    FLoadBalancer.Store(value);
  }
  // The balancer client, made on first use and owned by the server; null once the server is
  // being destroyed. Host, port and AutoRestart are taken from LoadBalancer at every startup.
  TkezWSLoadBalancerClient* ClientLoadBalancer() { return GetClientLoadBalancer(); }

  // The registry

  int Count() override;
  void LockList() override;
  void UnLockList() override;
  // Under the list's lock; valid until UnLockList.
  TkezWSConnection* GetConnectionByIndex(int Index) override;
  // Valid while the caller otherwise knows the connection is alive (during one of its events).
  TkezWSConnection* GetConnectionByGuid(const std::string& aGuid);
  // The connection pinned, or an empty reference.
  TkezWSConnectionRef AcquireConnectionByGuid(const std::string& aGuid);

  // Sending

  void Broadcast(const std::string& aMessage, const std::string& aChannel = "",
                 const std::string& aProtocol = "", const std::string& aExclude = "",
                 const std::string& aInclude = "") override;
  void Broadcast(TStream& aStream, const std::string& aChannel = "",
                 const std::string& aProtocol = "", const std::string& aExclude = "",
                 const std::string& aInclude = "", int32_t aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  bool WriteData(const std::string& aGuid, const std::string& aMessage) override;
  bool WriteData(const std::string& aGuid, TStream& aStream, int32_t aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  // Pings every connection; an empty text becomes the local time as "yyyymmddhhnnsszzz".
  void Ping(const std::string& aText);
  // Drops every open connection without a close frame.
  void DisconnectAll();
  // A graceful stop: no new connections; every WebSocket (and raw TCP, and event-stream) client
  // gets close 1001 "going away"; requests in flight finish. Count() tells how many remain, and
  // SetActive(false) ends the rest.
  void Drain();

  // The user check of the authentication flows; public for the connections.
  virtual void OnServerAuthenticationEvent(TkezWSConnection* Connection, const std::string& aUser,
                                           const std::string& aPassword, bool& Authenticated);
  // The one-time sessions that session requests made and connections have not used yet.
  TkezWSAuthenticationSessions& SessionIDList() noexcept { return FSessionIDList; }

  // Made at every startup, cleared at shutdown.
  std::string WatchDogMonitorSecret() const { return FWatchDogMonitorSecret.Load(); }

  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;
  TkezWSOnTCPConnect OnTCPConnect;
  TkezWSOnBeforeHeartBeatEvent OnBeforeHeartBeat;
  // A connection's send queue reached a limit; on the thread that reached it.
  TkezSendQueueLimitEvent OnSendQueueLimit;
  TkezWSOnSSLGetHandler OnSSLGetHandler;
  TkezWSOnSSLAfterCreateHandler OnSSLAfterCreateHandler;
  TkezWSOnSSLALPNSelect OnSSLALPNSelect;
  TkezWSAuthenticationEvent OnAuthentication;
  TkezWSUnknownAuthenticationEvent OnUnknownAuthentication;
  TkezHTTPUploadBeforeSaveFileEvent OnHTTPUploadBeforeSaveFile;
  TkezHTTPUploadAfterSaveFileEvent OnHTTPUploadAfterSaveFile;
  TkezHTTPUploadReadInputEvent OnHTTPUploadReadInput;
  TkezWSConnectEvent OnLoadBalancerConnect;
  TkezWSDisconnectEvent OnLoadBalancerDisconnect;
  TkezWSLoadBalancerErrorEvent OnLoadBalancerError;

 protected:
  friend class TServerThread;

  // The TCP server's events
  virtual void OnServerConnectEvent(TIdContext* AContext);
  virtual void OnServerDisconnectEvent(TIdContext* AContext);
  virtual void OnServerExecuteEvent(TIdContext* AContext) = 0;
  virtual void OnServerExceptionEvent(TIdContext* AContext, const std::exception& AException);
  virtual void OnServerStartupEvent();
  virtual void OnServerShutdownEvent();
  virtual void OnGetSSLPasswordEvent(std::string& Password);
  virtual bool OnQueryHTTPSSLPortEvent(uint16_t aPort);
  virtual void OnSSLALPNSelectEvent(const TStringList& aProtocols, std::string& aProtocol);

  // The connections' callbacks
  virtual void OnConnectionMessageEvent(TkezWSConnection* Connection, const std::string& Text);
  virtual void OnConnectionBinaryEvent(TkezWSConnection* Connection, TMemoryStream& Data);
  virtual void OnConnectionFragmentedEvent(TkezWSConnection* Connection, TMemoryStream& Data,
                                           TOpcode OpCode, bool Continuation);
  virtual void OnConnectionUpdateEvent(TkezWSConnection* Connection, TkezWSUpdateType aType);

  // Makes the TLS handler and configures it from SSLOptions: method, ciphers, verification and
  // the password and ALPN events are fixed here; the files are copied in at every activation.
  virtual void DoCreateSSLHandler(TwsSSLHandler aType,
                                  std::unique_ptr<TIdServerIOHandlerSSLOpenSSL>& aHandler);
  // Runs once the listeners are open, for TLS settings that need the live context. Empty here:
  // OpenSSL 3 always selects the ECDHE curve itself, which the 1.0 API had to be told.
  virtual void DoSSLStartup() {}
  virtual void DoHTTPUploadBeforeSaveFile(TObject* Sender, std::string& aFileName,
                                          std::string& aFilePath);
  virtual void DoHTTPUploadAfterSaveFile(TObject* Sender, const std::string& aFileName,
                                         const std::string& aFilePath);
  virtual void DoHTTPUploadReadInput(TObject* Sender, const std::string& aName,
                                     const std::string& aValue);
  virtual void DoAuthentication(TkezWSConnection* Connection, const std::string& aUser,
                                const std::string& aPassword, bool& Authenticated);
  virtual void DoSendResponseHTTP(TkezWSConnectionServer* Connection, const std::string& aContent,
                                  const std::string& aContentType);
  virtual void DoHTTPUnauthorized(TkezWSConnectionServer* Connection);
  // The verdict on a request's header lines (an upgrade, or a bridge): tokens, Basic, the URL
  // and session paths, other schemes, and finally the application. Fills the connection's
  // Authentication.
  virtual bool DoAuthenticateRequest(TkezWSConnectionServer* Connection);
  // An upgrade that is refused (not authenticated, AllowNonAuth off, no close code of the
  // application's) loses its request and input and raises "Authentication Denied".
  void DoAuthenticateUpgrade(TkezWSConnectionServer* Connection);
  // A bridge request (an event stream, a message or protocol POST) that is refused gets 401;
  // false then.
  bool DoAuthenticateBridge(TkezWSConnectionServer* Connection);
  // "GET /kez/req/auth/session/<user>/<password>": three lines (session identifier, extensions,
  // protocols) when the user check passes, 404 otherwise.
  virtual void DoSessionRequest(TkezWSConnectionServer* Connection);
  virtual void DoUnknownAuthentication(TkezWSConnection* Connection, const std::string& aAuthType,
                                       const std::string& aAuthData, std::string& aUser,
                                       std::string& aPassword, bool& Authenticated);
  // Whether the connection's own socket speaks TLS (a plain port beside a TLS port does not).
  static bool IsTLSConnection(TkezWSConnectionServer* Connection);
  // The bridges: a message for another connection, a request for a protocol object. The body
  // comes from the connection's input (its Content-Length) or from aStream.
  virtual void DoXHRRequest(TkezWSConnectionServer* Connection, TStream* aStream, int aStreamId);
  virtual void DoProtocolHTTPRequest(TkezWSConnectionServer* Connection, TStream* aStream,
                                     int aStreamId);
  // True when the request line asked for a built-in file and was answered.
  // The switches of the built-in files, asked on every request: read under their locks only
  // after a change.
  TkezBuiltInFileOptions BuiltInFileOptions() const;
  virtual bool DoBuiltInFile(TkezWSConnectionServer* Connection, const std::string& aRequestLine,
                             int aStreamId, bool aNotFound);
  virtual void DoDropTCPConnection(TkezWSConnectionServer* Connection);
  virtual void DoCloseHTTPConnection(TIdContext* AContext);
  virtual void DoBroadcast(TkezWSBroadcastKind aKind, const std::string& aMessage, TStream* aStream,
                           const std::string& aChannel, const std::string& aProtocol,
                           const std::string& aExclude, const std::string& aInclude, int32_t aSize,
                           TwsStreaming aStreaming);
  virtual void DoBroadcastPing(const std::string& aText);
  // Connects to the server itself; false when that fails within Monitor.Timeout.
  virtual bool DoWatchDogMonitor();

  // Load balancing. A client's connection is announced after its connect notification and its
  // end before its disconnect notification; the balancer's link opening announces the server,
  // its bindings and every client, then "ready". Announcements are serialised, so a client's
  // notice never overtakes the walk that lists it.
  TkezWSLoadBalancerClient* GetClientLoadBalancer();
  void DoNotifyConnect(TkezWSConnection* aConnection) override;
  void DoNotifyDisconnect(TkezWSConnection* aConnection) override;
  virtual void DoLoadBalancerConnect(TkezWSLoadBalancerClient& aClient,
                                     TkezWSConnection* aConnection);
  virtual void DoLoadBalancerClientConnection(TkezWSConnection* aConnection, bool aActive);
  // Reports the link being down through OnLoadBalancerError, once until it is up again.
  void DoLoadBalancerUnavailable();
  void DoLoadBalancerError(const std::string& aError, bool aLinkUp);
  // The balancer link's or Redis's part of a broadcast or write: true when it took it.
  bool DoLoadBalancerBroadcast(const std::string& aMessage, TStream* aStream,
                               const std::string& aChannel, const std::string& aProtocol,
                               const std::string& aExclude, const std::string& aInclude,
                               int32_t aSize, TwsStreaming aStreaming);
  bool DoLoadBalancerWriteData(const std::string& aGuid, const std::string& aMessage,
                               TStream* aStream, int32_t aSize, TwsStreaming aStreaming);
  // The Redis engine while LoadBalancer.RedisURL selects it; made at startup.
  TkezWSLoadBalancerRedis* GetRedisLoadBalancer();
  void DoRedisStartup(const TkezWSLoadBalancerServer_Options& aOptions);
  // Every announced client's notice, described under the list's lock.
  std::vector<TkezWSConnectionRef> CollectAnnouncedClients();
  // Writes to a local connection only: true when written.
  bool DoWriteDataLocal(const std::string& aGuid, const std::string& aMessage);
  bool DoWriteDataLocal(const std::string& aGuid, TStream& aStream, int32_t aSize,
                        TwsStreaming aStreaming);

  // Applies the SSL, ThreadPool and Active values stored while loading.
  void Loaded() override;

  // Timer ticks
  void OnHeartBeatTimerEvent(TObject* Sender) override;
  void OnHeartBeatTimeoutTimerEvent(TObject* Sender) override;
  void OnWatchDogTimerEvent(TObject* Sender) override;

  // The connection in a context's Data, and taking it out (under the list's lock).
  static TkezWSConnectionServer* ContextConnection(TIdContext* AContext);
  TkezWSConnectionServer* TakeContextConnection(TIdContext* AContext);

  // The request body of an HTTP request read from the connection's input.
  std::string ReadRequestBody(TkezWSConnectionServer* Connection, TStream* aStream);

  // The token worker threads hold; revoked by the destructor.
  std::shared_ptr<TkezWSServerToken> ServerToken() const { return FToken; }
  // Deactivates the TCP server and stops the timers; the first step of every destructor from
  // here down, after BeginDestroy.
  void ShutdownServer() noexcept;

  std::unique_ptr<TkezWSHTTPCustomServer> FHTTPServer;
  TwsServerType FServerType = wsHTTP;

 private:
  void ChooseIOHandler();
  void ChooseScheduler();
  void ApplyLogFile();
  // Makes the TLS handler (or none) the TCP server's IO handler while the listeners are closed.
  void InstallSSLHandler();
  void ReleaseSSLHandler();
  void WatchDogAction();
  // The connections that match, pinned, walked as the broadcast walks them.
  void CollectBroadcastTargets(const std::string& aChannel, bool aPing,
                               std::vector<TkezWSConnectionRef>& aTargets);
  // A copy of Extensions that connections share until they negotiate; remade when the settings
  // have changed since.
  std::shared_ptr<const TkezWSExtensions> SharedExtensions();

  std::shared_ptr<TkezWSServerToken> FToken;
  std::mutex FExtensionsSharedLock;
  std::shared_ptr<const TkezWSExtensions> FExtensionsShared;  // under FExtensionsSharedLock

  TGuarded<TkezWSOptionsServer> FOptions;
  TGuarded<TkezWSQueueServer_Options> FQueueOptions;
  TGuarded<TkezWSSendQueue_Options> FSendQueue;
  TGuarded<TkezWSSecurity_Options> FSecurityOptions;
  TGuarded<TkezWSThrottle> FThrottle;
  TGuarded<TkezWSSSL_Options> FSSLOptions;
  TGuarded<TkezWSThreadPool_Options> FThreadPoolOptions;
  TGuarded<TkezWSIOHandler_Options> FIOHandlerOptions;
  TGuarded<TkezWSFallBack_Options> FFallBack;
  TGuarded<TkezHTTPUploadFilesServer> FHTTPUploadFiles;
  TGuarded<TkezWSHTTP2Server_Options> FHTTP2Options;
  TGuarded<TkezWSAuthenticationServer_Options> FAuthentication;
  TkezWSAuthenticationSessions FSessionIDList;
  TGuarded<TkezWSLoadBalancerServer_Options> FLoadBalancer;
  std::mutex FLoadBalancerLock;
  std::unique_ptr<TkezWSLoadBalancerClient> FClientLoadBalancer;  // under FLoadBalancerLock
  std::unique_ptr<TkezWSLoadBalancerRedis> FRedisLoadBalancer;    // under FLoadBalancerLock
  std::mutex FLoadBalancerAnnounceLock;
  std::atomic<bool> FLoadBalancerOutageReported{false};

  std::atomic<bool> FUseNagle{false};
  std::atomic<int64_t> FMaxReadBufferSize{1024000};

  // Under FSetupLock: the engine objects the TCP server runs with.
  mutable std::recursive_mutex FSetupLock;
  std::unique_ptr<TIdServerIOHandlerSSLOpenSSL> FHandlerSSL;
  // The handler SSL false released while the listeners still used it; kept until they close.
  std::unique_ptr<TIdServerIOHandlerSSLOpenSSL> FRetiredHandlerSSL;
  std::unique_ptr<TIdSchedulerOfThreadPool> FSchedulerThreadPool;
  std::unique_ptr<TIdSchedulerOfEvents> FSchedulerEvents;  // with iohIOCP
  std::unique_ptr<TkezWSIdLogFileServer> FInterceptLogFile;
  bool FActive = false;      // the stored value while loading
  bool FSSL = false;         // the stored value while loading
  bool FThreadPool = false;  // the stored value while loading

  TGuarded<std::string> FWatchDogMonitorSecret;
};
