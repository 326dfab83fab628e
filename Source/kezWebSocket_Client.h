// The WebSocket client: one outgoing connection, plain or TLS, direct or through a proxy, with
// the opening handshake, a read thread of its own, heartbeat pings and watchdog reconnects.
//
// Threads. The application activates, deactivates and writes from any thread; the read thread
// reads the connection and raises every event that follows from what the server sends; the
// heartbeat and watchdog timers and the Start/Stop workers run on their own threads. Activation
// and deactivation are serialised by FActivationLock; the live connection is published under
// FConnectionLock and used through pins (TkezWSConnectionRef), so a connection released by the
// read thread stays valid for a writer that holds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "Classes.h"
#include "IdHTTPClient.h"
#include "IdSSLOpenSSL.h"
#include "IdTransparentProxy.h"
#include "IdURI.h"
#include "kezWebSocket_Classes.h"
#include "kezWebSocket_Classes_Indy.h"
#include "kezWebSocket_CustomClient.h"
#include "kezWebSocket_Server_Base.h"

// URL and request

// The parts of a client URL: "ws", "wss", "tcp", "tcps" (any other scheme is a plain WebSocket).
struct TkezWSClientURL {
  std::string Host;
  int32_t Port = 80;
  bool TLS = false;
  bool RFC6455 = true;
  // Path and query, "/" when the URL has none.
  std::string Parameters = "/";
  std::string Username;
  std::string Password;
};
// Raises EIdURIException when the URL has no scheme or host.
TkezWSClientURL kezWSParseClientURL(std::string_view aURL);

// The Host header's value: an IPv6 literal in brackets, the port left out when it is the
// scheme's default (80 plain, 443 TLS).
std::string kezWSClientHostHeader(const std::string& aHost, int32_t aPort, bool aTLS);

// What the opening request is built from.
struct TkezWSClientRequest {
  std::string Parameters = "/";
  std::string Host;
  int32_t Port = 80;
  bool TLS = false;
  std::string Key;
  std::string Origin;  // empty: the host
  bool SendOrigin = true;
  std::string Protocol;
  bool Basic = false;
  std::string User;
  std::string Password;
  bool Token = false;
  std::string AuthName;
  std::string AuthToken;
};

// A new Sec-WebSocket-Key: 16 random bytes in base64.
std::string kezWSClientNewKey();
// The request lines in their order, without the empty line that ends them. Raises
// TkezWSException "Invalid character in request header: <name>" when a value holds CR, LF or
// NUL (and the request must not be sent).
void kezWSClientRequestLines(const TkezWSClientRequest& aRequest,
                             const TkezWSExtensions* aExtensions, TStringList& aLines);
// The lines joined by CR LF, each line checked as above, then the empty line.
std::string kezWSClientRequestBytes(const TStringList& aLines);

// The server's answer to the opening request, read incrementally without touching a socket.
//
// Feed takes bytes up to the end of the header block and no further (what follows is the
// first frames); the status line and each header are checked as they complete. Header lines are
// "name: OWS value OWS", names without regard to letter case. A failure raises
// TkezWSException and leaves the parser failed.
class TkezWSHandShakeClient {
 public:
  static constexpr size_t MaxHeaderBlock = 16 * 1024;

  enum TState { hcsStatusLine, hcsHeaders, hcsDone, hcsFailed };

  // The number of bytes taken; fewer than given only once the header block is complete.
  size_t Feed(std::span<const uint8_t> aBytes);
  bool Done() const noexcept { return FState == hcsDone; }
  TState State() const noexcept { return FState; }

  std::string StatusLine() const { return FStatusLine; }
  int StatusCode() const noexcept { return FStatusCode; }
  bool Redirect() const noexcept { return FRedirect; }
  const std::string& Location() const noexcept { return FLocation; }
  const std::string& Accept() const noexcept { return FAccept; }
  // The answered sub-protocol and extensions.
  const std::string& Protocols() const noexcept { return FProtocols; }
  const std::string& Extensions() const noexcept { return FExtensions; }
  bool HasProtocolHeader() const noexcept { return FHasProtocol; }

 private:
  void DoLine(std::string_view aLine);
  void DoStatusLine(std::string_view aLine);
  void DoHeaderLine(std::string_view aLine);
  void DoEndOfHeaders();
  [[noreturn]] void Fail(const std::string& aMessage);

  TState FState = hcsStatusLine;
  std::string FLine;
  size_t FTaken = 0;
  std::string FStatusLine;
  int FStatusCode = 0;
  bool FRedirect = false;
  bool FUpgrade = false;
  bool FConnection = false;
  bool FHasProtocol = false;
  std::string FLocation;
  std::string FAccept;
  std::string FProtocols;
  std::string FExtensions;
};

// The checks on a complete answer that needs the request: the accept value of aKey, the
// answered sub-protocol among the offered ones (comma list, letter case ignored), and every
// answered extension among those offered. Returns the sub-protocol.
std::string kezWSCheckClientHandshake(const TkezWSHandShakeClient& aHandshake,
                                      const std::string& aKey, const std::string& aOffered,
                                      const TkezWSExtensions& aExtensions);

// Options

class TkezWSOptionsClient {
 public:
  // Request path and query; read with a leading "/".
  std::string Parameters() const;
  void SetParameters(std::string value) { FParameters = std::move(value); }
  std::string Origin;
  bool CleanDisconnect = false;
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  // Largest message accepted from the server (0: no limit); a larger one closes with 1009.
  int64_t MaxMessageSize = kezWSDefaultMaxMessageSize;
  // Send no Origin header (the server's own monitor, which is no browser).
  bool NoOrigin = false;

 private:
  std::string FParameters;
};

enum TwsProxy { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

class TkezWSProxy_Options {
 public:
  bool Enabled = false;
  std::string Host;
  int32_t Port = 8080;
  TwsProxy ProxyType = pxyHTTP;
  std::string Username;
  std::string Password;
};

class TkezWSAuthenticationClient_Session {
 public:
  bool Enabled = false;
  std::string ID;
  std::string Extensions;
  std::string Protocols;
};

class TkezWSAuthenticationClient_Token {
 public:
  bool Enabled = false;
  std::string AuthName;
  std::string AuthToken;
};

class TkezWSAuthenticationClient_Options {
 public:
  struct TURL {
    bool Enabled = true;
  };
  struct TBasic {
    bool Enabled = false;
  };
  bool Enabled = false;
  std::string User;
  std::string Password;
  TURL URL;
  TkezWSAuthenticationClient_Session Session;
  TBasic Basic;
  TkezWSAuthenticationClient_Token Token;
};

// How the client chooses its server: by asking a balancing server over HTTP, and when that
// fails, from a list of "scheme:host:port" lines picked at random.
class TkezWSLoadBalancerClient_Options {
 public:
  bool Enabled = false;
  std::string Host;
  int32_t Port = 0;
  TStringList Servers;
};

// The balancer's answer: the server to connect to. Raises when the body is no server binding.
struct TkezWSClientTarget {
  std::string Host;
  int32_t Port = 0;
  bool TLS = false;
};
TkezWSClientTarget kezWSReadBalancerBinding(std::string_view aBody);

class TkezWSTLS_Options {
 public:
  std::string CertFile;
  std::string KeyFile;
  std::string Password;
  // Trusted roots besides the system's.
  std::string RootCertFile;
  // The server's certificate chain and its host name are checked; off only on purpose.
  bool VerifyCertificate = true;
  int32_t VerifyDepth = -1;
  TwsTLSVersions Version = tlsUndefined;
  TStringList ALPNProtocols;
};

class TkezWSWatchDogClient_Options {
 public:
  bool Enabled = false;
  int32_t Interval = 10;  // seconds
  int32_t Attempts = 0;   // 0: no limit
  // Each failed attempt doubles the wait, up to MaxInterval seconds, with up to a fifth of it
  // drawn at random on top, so that many clients do not return at once.
  bool Backoff = false;
  int32_t MaxInterval = 300;
};

// The client's traffic log: the bytes sent and received, credentials in the request left out;
// with UnMaskFrames also one line for each message received.
class TkezWSIdLogFileClient : public TIdLogFile {
 public:
  std::atomic<bool> UnMaskFrames{true};

 protected:
  void LogSentData(const std::string& AText, const std::string& AData) override;
};

// Connection

class TkezWSConnectionClient;
using TkezWSClientConnectionEvent = std::function<void(TkezWSConnectionClient* aConnection)>;
using TkezWSClientBeforeDisconnectEvent =
    std::function<void(TkezWSConnectionClient* aConnection, uint32_t aCloseCode)>;
using TkezWSClientRedirectEvent =
    std::function<void(TkezWSConnectionClient* aConnection, const std::string& aLocation)>;

class TkezWSConnectionClient : public TkezWSConnection_Indy {
 public:
  explicit TkezWSConnectionClient(std::shared_ptr<TIdWakeSignal> aReadWake);
  ~TkezWSConnectionClient() override;

  std::string GetURL() override { return FOptions.Parameters(); }
  // Reads the answer to the opening request as it arrives.
  void DoHandshake() override;
  // The before-disconnect notification once, then the inherited ending.
  void DoCloseConnection(const std::string& aMessage, uint32_t aCloseCode) override;
  void WakeReader() noexcept override;

  // Builds the opening request (OnHandshake may add lines) and writes it.
  void DoWriteRequest(const TkezWSClientRequest& aRequest);
  void DoLogRecv(TOpcode aOpCode, std::span<const uint8_t> aPayload) override;

  TkezWSOptionsClient& Options() noexcept { return FOptions; }
  const std::string& Key() const noexcept { return FKey; }
  std::string Host;
  int32_t Port = 0;
  // The protocol TLS negotiated by ALPN; empty otherwise.
  std::string ALPNProtocol;
  // OnConnect has run for it; under the client's connection lock.
  bool Connected = false;
  // The client's traffic log while it logs; set before the connection is shared.
  TkezWSIdLogFileClient* LogFile = nullptr;

  TkezWSClientConnectionEvent OnEnabled;
  TkezWSClientBeforeDisconnectEvent OnBeforeDisconnect;
  TkezWSClientRedirectEvent OnRedirect;

 private:
  TkezWSOptionsClient FOptions;
  std::shared_ptr<TIdWakeSignal> FReadWake;
  std::unique_ptr<TkezWSHandShakeClient> FHandshake;  // the read thread's
  std::string FKey;
  std::atomic<bool> FBeforeDisconnect{false};
};

// Components

using TkezWSOnBeforeConnectEvent = std::function<void(TObject* Sender)>;
using TkezWSOnBeforeHeartBeatEvent =
    std::function<void(TObject* Sender, TkezWSConnection* Connection, bool& Handled)>;
using TkezWSOnBeforeWatchDogEvent = std::function<void(TObject* Sender, bool& Handled)>;
using TkezWSLoadBalancerErrorEvent = std::function<void(TObject* Sender, const std::string& Error)>;
using TkezWSOnSSLVerifyPeer = std::function<void(TObject* Sender, const TIdX509& Certificate,
                                                 bool AOk, int ADepth, int AError, bool& Accept)>;
// The client's forms of the TLS handler events (the server's take its server handler). A handler
// supplied by OnSSLGetClientHandler is used as it is: the client sets only its time-out.
using TkezWSOnSSLGetClientHandler = std::function<void(
    TObject* Sender, TwsSSLHandler aType, std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL>& aHandler)>;
using TkezWSOnSSLAfterCreateClientHandler = std::function<void(
    TObject* Sender, TwsSSLHandler aType, TIdSSLIOHandlerSocketOpenSSL& aHandler)>;

// The client's part of the component: the watchdog and the delayed release of connections.
class TkezWSComponent_Client : public TkezWSComponent {
 public:
  TkezWSComponent_Client();
  ~TkezWSComponent_Client() override;

  TkezWSWatchDogClient_Options WatchDog() const { return FWatchDog.Load(); }
  void SetWatchDog(const TkezWSWatchDogClient_Options& value) { FWatchDog.Store(value); }
  TkezTCPWatchDog_Options WatchDogOptions() const override;

  void DoEventConnect(TkezWSConnection* aConnection) override;
  // Holds the released connection until the next release: the thread that raised the
  // notification may still be using it.
  void DoReleaseConnection(TkezSocketConnection_Base* aConnection) override;

 protected:
  // Drops the connection held back by the last release.
  void ReleaseDelayedConnection();

 private:
  TGuarded<TkezWSWatchDogClient_Options> FWatchDog;
  std::mutex FDelayedLock;
  TkezWSConnectionRef FDelayedFreeConnection;  // under FDelayedLock
};

class TkezWSClient : public TkezWSComponent_Client {
 public:
  TkezWSClient();
  ~TkezWSClient() override;

  // Settings: change them while the client is not active.
  void SetURL(const std::string& aURL);
  std::string Host;
  int32_t Port = 80;
  bool TLS = false;
  int32_t ConnectTimeout = 0;  // ms; 0: the system's
  int32_t ReadTimeout = -1;
  int32_t WriteTimeout = 0;  // ms; socket send time-out when above 0
  int32_t BoundPortMin = 0;
  int32_t BoundPortMax = 0;
  int32_t LingerState = -1;
  bool UseNagle = false;
  TIdIPVersion IPVersion = Id_IPv4;
  // Offered sub-protocols (comma list); empty: the registered protocol objects' names.
  std::string Protocol() const;
  void SetProtocol(std::string value) { FProtocol.Store(std::move(value)); }
  // Redirects followed within one activation.
  static constexpr int MaxRedirects = 5;

  // Read with hixie-76 off, whatever was set: the client never speaks it.
  TkezWSSpecifications Specifications() const override;

  TkezWSOptionsClient& Options() noexcept { return FOptions; }
  TkezWSProxy_Options& Proxy() noexcept { return FProxy; }
  TkezWSAuthenticationClient_Options& Authentication() noexcept { return FAuthentication; }
  TkezWSTLS_Options& TLSOptions() noexcept { return FTLSOptions; }
  TkezWSQueueOptions& QueueOptions() noexcept { return FQueueOptions; }
  TkezWSLoadBalancerClient_Options& LoadBalancer() noexcept { return FLoadBalancer; }
  // A bandwidth limit on the socket, both ways, from the next activation on.
  TkezWSThrottle Throttle() const { return FThrottle.Load(); }
  void SetThrottle(const TkezWSThrottle& value) { FThrottle.Store(value); }

  // State

  // The connection exists (handshaking or open).
  bool Active();
  void SetActive(bool aValue);
  // Activates, then waits up to aTimeout ms in all (the TCP connect, proxy and TLS included)
  // for the handshake to complete; false when it did not.
  bool Connect(int32_t aTimeout);
  // Deactivates, then waits up to aTimeout ms for the connection to be gone.
  bool Disconnect(int32_t aTimeout);
  bool Connected();
  // Activate or deactivate on a thread of their own; neither waits.
  void Start();
  void Stop();
  // A pin on the live connection; empty when there is none.
  TkezWSConnectionRef Connection();

  // Writing: never raises; a failure goes to OnError and drops the connection.
  void WriteData(const std::string& aText, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
  void WriteData(TStream& aStream, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
  std::string WriteAndWaitData(const std::string& aText, int32_t aTimeout);
  // An empty text sends the local time "yyyymmddhhnnsszzz".
  void Ping(const std::string& aText = std::string());
  bool Ping(int32_t aTimeout, const std::string& aText = std::string());

  TkezWSOnBeforeConnectEvent OnBeforeConnect;
  // The balancer could not be asked; the Servers list is tried next.
  TkezWSLoadBalancerErrorEvent OnLoadBalancerError;
  TkezWSOnBeforeHeartBeatEvent OnBeforeHeartBeat;
  TkezWSOnBeforeWatchDogEvent OnBeforeWatchDog;
  TkezWSOnSSLVerifyPeer OnSSLVerifyPeer;
  // Raised on the activating thread before the handler's context is built, so that changes to
  // its SSLOptions apply.
  TkezWSOnSSLGetClientHandler OnSSLGetHandler;
  TkezWSOnSSLAfterCreateClientHandler OnSSLAfterCreateHandler;

 protected:
  void DoEventDisconnect(TkezWSConnection* aConnection, uint32_t aCode) override;
  void OnHeartBeatTimerEvent(TObject* Sender) override;
  void OnHeartBeatTimeoutTimerEvent(TObject* Sender) override;
  void OnWatchDogTimerEvent(TObject* Sender) override;
  // Marks the client as going and waits for the handlers still running on other threads (a
  // disconnect being delivered by the read thread): a destructor of a derived class calls it
  // before its level goes, since those handlers make virtual calls.
  void AwaitWorkers();

 private:
  // aTimeout (ms, 0: none) bounds the connect when it is shorter than ConnectTimeout.
  void DoActivate(int32_t aTimeout);
  bool DoConnect(int32_t aTimeout, bool aRedirect);
  void DoDeactivate();
  void DoConnectTCP(int32_t aTimeout);
  void DoReleaseRun();
  void DoSetupTLS(int32_t aTimeout);
  void DoCreateSSLHandler();
  void DoSetupProxy();
  // The throttle and the traffic log (LogFile) on the TCP client, the throttle first.
  void DoSetupIntercepts();
  void DoSessionRequest();
  // Sets Host, Port and TLS from the balancer or the Servers list; leaves them when neither
  // gives a server.
  void DoLoadBalancerLookup();
  bool DoAskLoadBalancer();
  bool DoPickServer();
  // An HTTP client with the proxy and the TLS settings of this client.
  void ConfigureHTTP(TIdHTTP& aHTTP);
  TkezWSClientRequest MakeRequest(const TkezWSConnectionClient& aConnection);
  void DoStopReadThread();
  void DoStopTimers();
  void DoRestartWatchDog();
  bool HasProtocolObjectFor(TkezWSConnection* aConnection);
  static void ForgetOfferedProtocols(TkezWSConnection& aConnection);
  void RunWorker(std::function<void()> aWork);
  // A call from a thread the client does not own (a timer, a disconnect notification) counts as
  // a worker while it runs, so that the destructor waits for it; false once the client is being
  // destroyed.
  class TCall {
   public:
    explicit TCall(TkezWSClient& aClient);
    ~TCall();
    TCall(const TCall&) = delete;
    TCall& operator=(const TCall&) = delete;
    explicit operator bool() const noexcept { return FEntered; }

   private:
    TkezWSClient& FClient;
    bool FEntered = false;
  };

  // Handlers bound to the TCP client and the connection.
  void OnTCPConnectedEvent();
  void OnTCPStatusEvent(TIdStatus aStatus);
  void OnTCPDisconnectedEvent();
  void OnReadEvent();
  void OnReadExceptionEvent(const std::exception& E);
  void OnThreadEvent();
  void OnEnabledEvent(TkezWSConnectionClient* aConnection);
  void OnBeforeDisconnectEvent(TkezWSConnectionClient* aConnection, uint32_t aCloseCode);
  void OnRedirectEvent(TkezWSConnectionClient* aConnection, const std::string& aLocation);
  void OnMessageEvent(TkezWSConnection* aConnection, const std::string& aText);
  void OnBinaryEvent(TkezWSConnection* aConnection, TMemoryStream& aData);
  void OnFragmentedEvent(TkezWSConnection* aConnection, TMemoryStream& aData, TOpcode aOpCode,
                         bool aContinuation);

  TkezWSOptionsClient FOptions;
  TkezWSProxy_Options FProxy;
  TkezWSAuthenticationClient_Options FAuthentication;
  TkezWSTLS_Options FTLSOptions;
  TkezWSQueueOptions FQueueOptions;
  TkezWSLoadBalancerClient_Options FLoadBalancer;
  TGuarded<TkezWSThrottle> FThrottle;
  TGuarded<std::string> FProtocol;

  std::recursive_mutex FActivationLock;
  std::unique_ptr<TkezWSCustomClient> FTCPClient;  // under FActivationLock
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> FHandlerSSL;
  std::unique_ptr<TIdConnectThroughHttpProxy> FProxyHTTP;
  std::unique_ptr<TIdSocksInfo> FProxySocks;
  // Kept across activations; the TCP client refers to them.
  std::unique_ptr<TkezWSIdLogFileClient> FInterceptLogFile;
  std::unique_ptr<TIdInterceptThrottler> FInterceptThrottle;

  std::mutex FConnectionLock;
  std::condition_variable FConnectionChanged;
  TkezWSConnectionClient* FWSConnection = nullptr;  // under FConnectionLock; owns a reference

  std::atomic<bool> FConnecting{false};
  std::atomic<bool> FDisconnecting{false};
  std::atomic<bool> FReadingThread{false};
  std::atomic<bool> FThreadStart{false};
  std::atomic<bool> FWatchDogReconnect{false};
  // Redirects followed since the application activated; credentials are kept only while the
  // host and port stay those the application chose.
  std::atomic<int> FRedirects{0};
  int FRedirectsPending = 0;  // under FConnectionLock
  std::atomic<bool> FCredentialsAllowed{true};
  // Worker threads (Start, Stop, redirects) and calls still running; see AwaitWorkers.
  std::mutex FWorkersLock;
  std::condition_variable FWorkersDone;
  int FWorkers = 0;
};

// The server's watchdog monitor: a WebSocket connection to the server itself, opened and closed
// again. It sends no Origin (an origin list on the server must not refuse it) and does not verify
// the certificate (the server's own may be self-signed: the check is about the listener).
struct TkezWSMonitorTarget {
  std::string Host;
  uint16_t Port = 0;
  std::string Path;
  bool TLS = false;
  TwsTLSVersions Version = tlsUndefined;  // the lowest version offered
  int TimeOutMs = 10000;
};
// True when the handshake completed within the time-out.
bool kezWSMonitorConnect(const TkezWSMonitorTarget& aTarget);
