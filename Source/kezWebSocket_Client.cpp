#include "kezWebSocket_Client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "Codecs.h"
#include "DateUtils.h"
#include "Format.h"
#include "IdHTTPClient.h"
#include "SysUtils.h"
#include "kezBase_Helpers.h"
#include "kezWebSocket_Authentication.h"
#include "kezWebSocket_LoadBalancer_Message.h"

namespace {

using TClock = std::chrono::steady_clock;

bool IsOWS(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimOWS(std::string_view text) {
  while (!text.empty() && IsOWS(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsOWS(text.back())) text.remove_suffix(1);
  return text;
}

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Header values reach the wire as they are: one with a line break could add headers.
void CheckHeaderValue(std::string_view aName, std::string_view aValue) {
  if (HasLineBreakOrNul(aValue)) {
    throw TkezWSException("Invalid character in request header: " + std::string(aName));
  }
}

// Calls aVisit with each comma-separated part, OWS trimmed.
template <class Visit>
void ForEachListItem(std::string_view aList, Visit aVisit) {
  while (!aList.empty()) {
    const size_t comma = aList.find(',');
    aVisit(TrimOWS(aList.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    aList.remove_prefix(comma + 1);
  }
}

int32_t DefaultPort(bool aTLS) {
  return aTLS ? 443 : 80;
}

}  // namespace

// URL and request

TkezWSClientURL kezWSParseClientURL(std::string_view aURL) {
  TIdURI uri(aURL);
  if (uri.Protocol.empty()) throw EIdURIException("Protocol field is empty");
  if (uri.Host.empty()) throw EIdURIException("Host field is empty");
  TkezWSClientURL result;
  const std::string scheme = LowerCase(uri.Protocol);
  result.Host = uri.Host;
  result.TLS = scheme == "wss" || scheme == "tcps";
  result.RFC6455 = scheme != "tcp" && scheme != "tcps";
  if (uri.Port.empty()) {
    result.Port = DefaultPort(result.TLS);
  } else {
    result.Port = StrToInt(uri.Port);
    if (result.Port < 1 || result.Port > 65535) {
      throw EIdURIException("Invalid port: " + uri.Port);
    }
  }
  result.Parameters = uri.Path + uri.Document;
  if (result.Parameters.empty() || result.Parameters[0] != '/') {
    result.Parameters.insert(0, "/");
  }
  if (!uri.Params.empty()) result.Parameters += "?" + uri.Params;
  result.Username = TIdURI::URLDecode(uri.Username);
  result.Password = TIdURI::URLDecode(uri.Password);
  return result;
}

TkezWSClientTarget kezWSReadBalancerBinding(std::string_view aBody) {
  TkezWSLoadBalancerServerBinding binding;
  binding.Read(aBody);
  if (binding.Host.empty() || binding.Port < 1 || binding.Port > 65535) {
    throw TkezWSException("The balancer named no server: " + std::string(aBody));
  }
  return {binding.Host, binding.Port, binding.SSL};
}

std::string kezWSClientHostHeader(const std::string& aHost, int32_t aPort, bool aTLS) {
  std::string host = aHost.find(':') != std::string::npos ? "[" + aHost + "]" : aHost;
  if (aPort != DefaultPort(aTLS)) host += ":" + std::to_string(aPort);
  return host;
}

std::string kezWSClientNewKey() {
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw EOSError("The random generator failed");
  return Base64Encode(std::span<const uint8_t>(bytes));
}

void kezWSClientRequestLines(const TkezWSClientRequest& aRequest,
                             const TkezWSExtensions* aExtensions, TStringList& aLines) {
  CheckHeaderValue("GET", aRequest.Parameters);
  CheckHeaderValue("Host", aRequest.Host);
  CheckHeaderValue("Origin", aRequest.Origin);
  CheckHeaderValue("Sec-WebSocket-Protocol", aRequest.Protocol);
  if (aRequest.Token) {
    CheckHeaderValue("Authorization", aRequest.AuthName);
    CheckHeaderValue("Authorization", aRequest.AuthToken);
  }
  const std::string path = aRequest.Parameters.empty() ? "/" : aRequest.Parameters;
  const std::string host = kezWSClientHostHeader(aRequest.Host, aRequest.Port, aRequest.TLS);
  aLines.Clear();
  aLines.Add("GET " + path + " HTTP/1.1");
  aLines.Add("Host: " + host);
  aLines.Add("Upgrade: websocket");
  aLines.Add("Connection: Upgrade");
  aLines.Add("Sec-WebSocket-Key: " + aRequest.Key);
  if (aRequest.SendOrigin) {
    aLines.Add("Origin: " + (aRequest.Origin.empty() ? host : aRequest.Origin));
  }
  if (!aRequest.Protocol.empty()) aLines.Add("Sec-WebSocket-Protocol: " + aRequest.Protocol);
  if (aRequest.Basic) {
    aLines.Add("Authorization: Basic " + Base64Encode(aRequest.User + ":" + aRequest.Password));
  }
  if (aRequest.Token) {
    aLines.Add("Authorization: " + aRequest.AuthName + " " + aRequest.AuthToken);
  }
  if (aExtensions != nullptr) aExtensions->WriteHeader(aLines);
  aLines.Add("Sec-WebSocket-Version: 13");
}

std::string kezWSClientRequestBytes(const TStringList& aLines) {
  std::string bytes;
  for (const std::string& line : aLines) {
    CheckHeaderValue(line.substr(0, line.find(':')), line);
    bytes += line;
    bytes += "\r\n";
  }
  bytes += "\r\n";
  return bytes;
}

// TkezWSHandShakeClient

size_t TkezWSHandShakeClient::Feed(std::span<const uint8_t> aBytes) {
  const char* data = reinterpret_cast<const char*>(aBytes.data());
  size_t pos = 0;
  while (pos < aBytes.size() && (FState == hcsStatusLine || FState == hcsHeaders)) {
    const void* found = std::memchr(data + pos, '\n', aBytes.size() - pos);
    const size_t end = found != nullptr
                           ? static_cast<size_t>(static_cast<const char*>(found) - data)
                           : aBytes.size();
    const size_t take = end - pos + (found != nullptr ? 1 : 0);
    if (FTaken + take > MaxHeaderBlock) Fail("Error Decoding Header: header block too large");
    FLine.append(data + pos, end - pos);
    FTaken += take;
    pos += take;
    if (found == nullptr) break;
    if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
    std::string line = std::move(FLine);
    FLine.clear();
    DoLine(line);
  }
  return pos;
}

void TkezWSHandShakeClient::Fail(const std::string& aMessage) {
  FState = hcsFailed;
  throw TkezWSException(aMessage);
}

void TkezWSHandShakeClient::DoLine(std::string_view aLine) {
  if (aLine.find('\0') != std::string_view::npos) {
    Fail("Error Decoding Header: invalid character");
  }
  if (FState == hcsStatusLine) {
    DoStatusLine(aLine);
  } else if (aLine.empty()) {
    DoEndOfHeaders();
  } else {
    DoHeaderLine(aLine);
  }
}

// "HTTP/1.1 101 Switching Protocols"; a 30x is a redirect.
void TkezWSHandShakeClient::DoStatusLine(std::string_view aLine) {
  FStatusLine = std::string(aLine);
  const std::string failure = "Error Decoding Header: Switching Protocols [" + FStatusLine + "]";
  if (!kezStartsText(aLine, "HTTP/")) Fail(failure);
  const size_t space = aLine.find(' ');
  if (space == std::string_view::npos || aLine.size() < space + 4) Fail(failure);
  int code = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    const char c = aLine[i];
    if (c < '0' || c > '9') Fail(failure);
    code = code * 10 + (c - '0');
  }
  if (aLine.size() > space + 4 && aLine[space + 4] != ' ') Fail(failure);
  FStatusCode = code;
  FRedirect = code >= 300 && code <= 309;
  if (!FRedirect && code != 101) Fail(failure);
  FState = hcsHeaders;
}

void TkezWSHandShakeClient::DoHeaderLine(std::string_view aLine) {
  const size_t colon = aLine.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = aLine.substr(0, colon);
  const std::string_view value = TrimOWS(aLine.substr(colon + 1));
  if (FRedirect) {
    if (SameText(name, "Location")) FLocation = std::string(value);
    return;
  }
  if (SameText(name, "Upgrade")) {
    if (!SameText(value, "websocket")) Fail("Error Decoding Header: Upgrade");
    FUpgrade = true;
  } else if (SameText(name, "Connection")) {
    bool upgrade = false;
    ForEachListItem(value, [&](std::string_view item) { upgrade |= SameText(item, "Upgrade"); });
    if (!upgrade) Fail("Error Decoding Header: Upgrade");
    FConnection = true;
  } else if (SameText(name, "Sec-WebSocket-Accept")) {
    FAccept = std::string(value);
  } else if (SameText(name, "Sec-WebSocket-Protocol")) {
    FProtocols = std::string(value);
    FHasProtocol = true;
  } else if (SameText(name, "Sec-WebSocket-Extensions")) {
    if (!FExtensions.empty() && !value.empty()) FExtensions += ", ";
    FExtensions += value;
  }
}

void TkezWSHandShakeClient::DoEndOfHeaders() {
  if (FRedirect) {
    if (FLocation.empty()) Fail("Error Decoding Header: Location");
  } else if (!FUpgrade || !FConnection) {
    Fail("Error Decoding Header: Upgrade");
  }
  FState = hcsDone;
}

std::string kezWSCheckClientHandshake(const TkezWSHandShakeClient& aHandshake,
                                      const std::string& aKey, const std::string& aOffered,
                                      const TkezWSExtensions& aExtensions) {
  if (aHandshake.Accept() != kezWSAcceptKey(aKey)) {
    throw TkezWSException("Handshake Error: Invalid Accept Key");
  }
  const std::string& answered = aHandshake.Protocols();
  if (!aOffered.empty() || !answered.empty()) {
    bool offered = false;
    ForEachListItem(aOffered, [&](std::string_view item) {
      offered |= !item.empty() && SameText(item, answered);
    });
    if (!offered) throw TkezWSException(Format("Protocol not supported %s.", {answered}));
  }
  // Every answered extension must be one this client offered.
  ForEachListItem(aHandshake.Extensions(), [&](std::string_view item) {
    const std::string name = LowerCase(std::string(TrimOWS(item.substr(0, item.find(';')))));
    const bool known =
        (name == "permessage-deflate" && aExtensions.PerMessage_Deflate().Enabled()) ||
        ((name == "deflate-frame" || name == "x-webkit-deflate-frame") &&
         aExtensions.DeflateFrame().Enabled());
    if (!known) throw TkezWSException(Format("Extension not supported %s.", {name}));
  });
  return answered;
}

// TkezWSOptionsClient

std::string TkezWSOptionsClient::Parameters() const {
  if (FParameters.empty() || FParameters[0] != '/') return "/" + FParameters;
  return FParameters;
}

// TkezWSConnectionClient

TkezWSConnectionClient::TkezWSConnectionClient(std::shared_ptr<TIdWakeSignal> aReadWake)
    : FReadWake(std::move(aReadWake)) {
  SetSpecification(spRFC6455);
  SetMasked(true);
  FReader.SetForbidMask(true);
}

TkezWSConnectionClient::~TkezWSConnectionClient() = default;

void TkezWSConnectionClient::WakeReader() noexcept {
  TkezWSConnection_Indy::WakeReader();
  if (FReadWake) FReadWake->Signal();
}

void TkezWSConnectionClient::DoWriteRequest(const TkezWSClientRequest& aRequest) {
  FKey = aRequest.Key;
  TStringList& lines = HeadersResponse();
  kezWSClientRequestLines(aRequest, &Extensions(), lines);
  DoOnHandshake(lines);
  const std::string bytes = kezWSClientRequestBytes(lines);
  DoEnterCS();
  try {
    WriteBufferOpen();
    WriteBytes(TBytes(bytes.begin(), bytes.end()));
    WriteBufferFlush();
    WriteBufferClose();
  } catch (...) {
    DoLeaveCS();
    throw;
  }
  DoLeaveCS();
}

void TkezWSConnectionClient::DoHandshake() {
  if (FHandshake && FHandshake->Done()) {
    // A redirect is under way: whatever else the server sends is not ours.
    ConsumeInput(PeekInput().size());
    return;
  }
  if (!FHandshake) FHandshake = std::make_unique<TkezWSHandShakeClient>();
  ConsumeInput(FHandshake->Feed(PeekInput()));
  if (!FHandshake->Done()) return;
  if (FHandshake->Redirect()) {
    if (!OnRedirect) throw TkezWSException("Redirect to: " + FHandshake->Location());
    OnRedirect(this, FHandshake->Location());
    return;
  }
  SetProtocol(kezWSCheckClientHandshake(*FHandshake, FKey, Protocol(), Extensions()));
  Extensions().DecodeExtensions(FHandshake->Extensions());
  SetEnabled(true);
  if (OnEnabled) OnEnabled(this);
}

void TkezWSConnectionClient::DoLogRecv(TOpcode aOpCode, std::span<const uint8_t> aPayload) {
  if (LogFile == nullptr || !LogFile->UnMaskFrames.load() || !LogFile->Active()) return;
  const std::string payload(aPayload.begin(), aPayload.end());
  LogFile->LogWriteString("<<-- " + DateTimeToStr(Now()) + ": " +
                          Format("[%s] %s", {kezWSOpCodeName(aOpCode), payload}) + "\r\n");
}

void TkezWSConnectionClient::DoCloseConnection(const std::string& aMessage, uint32_t aCloseCode) {
  // A close of this side's own making (1002, 1009, ...) is what the application hears of, as
  // no close frame of the server's will be read after it.
  if (aCloseCode != kezWSCloseNormal && CloseCode() == 0) SetCloseCode(aCloseCode);
  if (!FBeforeDisconnect.exchange(true) && OnBeforeDisconnect) {
    OnBeforeDisconnect(this, aCloseCode);
  }
  TkezWSConnection_Indy::DoCloseConnection(aMessage, aCloseCode);
}

// TkezWSIdLogFileClient

void TkezWSIdLogFileClient::LogSentData(const std::string& AText, const std::string& AData) {
  TIdLogFile::LogSentData(AText, kezRedactCredentials(AData));
}

// TkezWSComponent_Client

TkezWSComponent_Client::TkezWSComponent_Client() {
  SetNotifyEvents(neNoSync);
}

TkezWSComponent_Client::~TkezWSComponent_Client() {
  BeginDestroy();
  ReleaseDelayedConnection();
}

TkezTCPWatchDog_Options TkezWSComponent_Client::WatchDogOptions() const {
  const TkezWSWatchDogClient_Options watchDog = WatchDog();
  TkezTCPWatchDog_Options options;
  options.Enabled = watchDog.Enabled;
  options.Attempts = watchDog.Attempts;
  options.Interval = watchDog.Interval;
  if (watchDog.Backoff && watchDog.Interval > 0) {
    const int32_t failed = std::min(WatchDogAttempts(), 16);
    int64_t interval = static_cast<int64_t>(watchDog.Interval) << failed;
    interval = std::min<int64_t>(interval, std::max(watchDog.MaxInterval, watchDog.Interval));
    uint32_t random = 0;
    if (RAND_bytes(reinterpret_cast<uint8_t*>(&random), sizeof random) == 1 && interval >= 5) {
      interval += random % (interval / 5 + 1);
    }
    options.Interval = static_cast<int32_t>(interval);
  }
  return options;
}

void TkezWSComponent_Client::DoEventConnect(TkezWSConnection* aConnection) {
  DoStopWatchDog();
  TkezWSComponent::DoEventConnect(aConnection);
  SetWatchDogAttempts(0);
}

void TkezWSComponent_Client::DoReleaseConnection(TkezSocketConnection_Base* aConnection) {
  auto* connection = static_cast<TkezWSConnection*>(aConnection);
  if (connection == nullptr || connection->Freed()) return;
  TkezWSConnectionRef pin(connection);
  connection->Free();
  std::lock_guard<std::mutex> hold(FDelayedLock);
  // The one before is no longer used by any thread that raised its notification.
  std::swap(FDelayedFreeConnection, pin);
}

void TkezWSComponent_Client::ReleaseDelayedConnection() {
  TkezWSConnectionRef released;
  {
    std::lock_guard<std::mutex> hold(FDelayedLock);
    std::swap(released, FDelayedFreeConnection);
  }
  if (released) static_cast<TkezWSConnection_Indy*>(released.get())->SetTCPConnection(nullptr);
}

// TkezWSClient

TkezWSClient::TkezWSClient() {
  Extensions().SetMode(appClient);
}

void TkezWSClient::AwaitWorkers() {
  BeginDestroy();
  std::unique_lock<std::mutex> hold(FWorkersLock);
  FWorkersDone.wait(hold, [this] { return FWorkers == 0; });
}

TkezWSClient::~TkezWSClient() {
  AwaitWorkers();
  DoStopWatchDog();
  DoStopTimers();
  // A heartbeat tick that was running during the first stop may have started the time-out
  // timer again.
  DoStopTimers();
  std::lock_guard<std::recursive_mutex> hold(FActivationLock);
  if (FTCPClient) {
    FTCPClient->StopReadThread(true);
    FTCPClient->OnStatus = nullptr;
    FTCPClient->Disconnect(false);
  }
  TkezWSConnectionClient* connection = nullptr;
  {
    std::lock_guard<std::mutex> lock(FConnectionLock);
    std::swap(connection, FWSConnection);
  }
  if (connection != nullptr) {
    connection->SetTCPConnection(nullptr);
    connection->Free();
  }
  ReleaseDelayedConnection();
  FTCPClient.reset();
}

void TkezWSClient::SetURL(const std::string& aURL) {
  const TkezWSClientURL url = kezWSParseClientURL(aURL);
  Host = url.Host;
  Port = url.Port;
  TLS = url.TLS;
  IPVersion = url.Host.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4;
  TkezWSSpecifications specifications = Specifications();
  specifications.RFC6455 = url.RFC6455;
  SetSpecifications(specifications);
  FOptions.SetParameters(url.Parameters);
}

TkezWSSpecifications TkezWSClient::Specifications() const {
  TkezWSSpecifications specifications = TkezWSComponent_Client::Specifications();
  specifications.Drafts.Hixie76 = false;
  return specifications;
}

std::string TkezWSClient::Protocol() const {
  std::string protocol = FProtocol.Load();
  if (!protocol.empty()) return protocol;
  for (TkezWSProtocol* object : ProtocolObjects()) {
    if (!protocol.empty()) protocol += ",";
    protocol += object->Protocol();
  }
  return protocol;
}

TkezWSConnectionRef TkezWSClient::Connection() {
  std::lock_guard<std::mutex> hold(FConnectionLock);
  return TkezWSConnectionRef(FWSConnection);
}

bool TkezWSClient::Active() {
  std::lock_guard<std::mutex> hold(FConnectionLock);
  return FWSConnection != nullptr;
}

bool TkezWSClient::Connected() {
  // Through the connection, not the activation lock: event handlers may ask while a
  // deactivation waits for their thread.
  TkezWSConnectionRef connection = Connection();
  return connection && connection->GetActive();
}

void TkezWSClient::SetActive(bool aValue) {
  if (IsDestroying()) return;
  if (aValue) {
    // The application's own activation starts a new chain of redirects.
    FRedirects.store(0);
    FCredentialsAllowed.store(true);
    DoActivate(0);
  } else {
    DoDeactivate();
  }
}

bool TkezWSClient::Connect(int32_t aTimeout) {
  return DoConnect(aTimeout, false);
}

bool TkezWSClient::DoConnect(int32_t aTimeout, bool aRedirect) {
  const TClock::time_point deadline =
      TClock::now() + std::chrono::milliseconds(std::max(aTimeout, 0));
  if (IsDestroying()) return false;
  if (!aRedirect) {
    FRedirects.store(0);
    FCredentialsAllowed.store(true);
  }
  DoActivate(aTimeout);
  if (aRedirect) {
    std::lock_guard<std::mutex> hold(FConnectionLock);
    --FRedirectsPending;
    FConnectionChanged.notify_all();
  }
  if (aTimeout <= 0) return false;
  std::unique_lock<std::mutex> hold(FConnectionLock);
  // A redirect under way is part of the same connect.
  FConnectionChanged.wait_until(hold, deadline, [this] {
    return FWSConnection == nullptr ? FRedirectsPending == 0 : FWSConnection->Connected;
  });
  return FWSConnection != nullptr && FWSConnection->Connected;
}

bool TkezWSClient::Disconnect(int32_t aTimeout) {
  SetActive(false);
  if (aTimeout <= 0) return false;
  std::unique_lock<std::mutex> hold(FConnectionLock);
  return FConnectionChanged.wait_for(hold, std::chrono::milliseconds(aTimeout),
                                     [this] { return FWSConnection == nullptr; });
}

TkezWSClient::TCall::TCall(TkezWSClient& aClient) : FClient(aClient) {
  std::lock_guard<std::mutex> hold(FClient.FWorkersLock);
  if (FClient.IsDestroying()) return;
  ++FClient.FWorkers;
  FEntered = true;
}

TkezWSClient::TCall::~TCall() {
  if (!FEntered) return;
  std::lock_guard<std::mutex> hold(FClient.FWorkersLock);
  --FClient.FWorkers;
  FClient.FWorkersDone.notify_all();
}

void TkezWSClient::RunWorker(std::function<void()> aWork) {
  if (IsDestroying()) return;
  {
    std::lock_guard<std::mutex> hold(FWorkersLock);
    ++FWorkers;
  }
  try {
    std::thread([this, work = std::move(aWork)] {
      try {
        work();
      } catch (const std::exception& e) {
        DoException(nullptr, e.what(), e);
      }
      std::lock_guard<std::mutex> hold(FWorkersLock);
      --FWorkers;
      FWorkersDone.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> hold(FWorkersLock);
    --FWorkers;
    FWorkersDone.notify_all();
  }
}

void TkezWSClient::Start() {
  if (IsDestroying()) return;
  FThreadStart.store(true);
  RunWorker([this] {
    std::lock_guard<TkezCriticalSection> hold(FCS);
    SetActive(true);
  });
}

void TkezWSClient::Stop() {
  if (IsDestroying()) return;
  RunWorker([this] {
    std::lock_guard<TkezCriticalSection> hold(FCS);
    SetActive(false);
  });
}

// Activation

void TkezWSClient::DoActivate(int32_t aTimeout) {
  std::lock_guard<std::recursive_mutex> hold(FActivationLock);
  if (FTCPClient && FTCPClient->Connected()) return;
  // A caller's time-out bounds the TCP connect, the proxy and the TLS handshake too.
  const int32_t connectTimeout = aTimeout > 0 && (ConnectTimeout <= 0 || ConnectTimeout > aTimeout)
                                     ? aTimeout
                                     : ConnectTimeout;
  try {
    DoReleaseRun();
    if (OnBeforeConnect) OnBeforeConnect(this);
    // Before TLS is set up: the balancer may choose a server with or without it.
    if (FLoadBalancer.Enabled) DoLoadBalancerLookup();
    FTCPClient = std::make_unique<TkezWSCustomClient>();
    FTCPClient->Host = Host;
    FTCPClient->Port = static_cast<uint16_t>(Port);
    FTCPClient->UseNagle = UseNagle;
    FTCPClient->IPVersion = IPVersion;
    FTCPClient->ConnectTimeout = connectTimeout;
    FTCPClient->BoundPortMin = static_cast<uint16_t>(BoundPortMin);
    FTCPClient->BoundPortMax = static_cast<uint16_t>(BoundPortMax);
    FTCPClient->LingerState = LingerState;
    if (ReadTimeout >= 0) FTCPClient->ReadTimeout = ReadTimeout;
    FTCPClient->OnConnected = [this](TObject*) { OnTCPConnectedEvent(); };
    FTCPClient->OnStatus = [this](TObject*, TIdStatus status, const std::string&) {
      OnTCPStatusEvent(status);
    };
    FTCPClient->OnThread = [this] { OnThreadEvent(); };
    FTCPClient->OnRead = [this] { OnReadEvent(); };
    FTCPClient->OnReadException = [this](const std::exception& e) { OnReadExceptionEvent(e); };
    DoSetupTLS(connectTimeout);
    DoSetupProxy();
    DoSetupIntercepts();
    FWatchDogReconnect.store(WatchDog().Enabled);
    if (FAuthentication.Enabled && FCredentialsAllowed.load()) {
      if (FAuthentication.Session.Enabled) {
        DoSessionRequest();
        FOptions.SetParameters("/kez/auth/session/" + FAuthentication.Session.ID);
      } else if (FAuthentication.URL.Enabled && !FAuthentication.Token.Enabled &&
                 !FAuthentication.Basic.Enabled) {
        FOptions.SetParameters("/kez/auth/url/" + FAuthentication.User + "/" +
                               FAuthentication.Password);
      }
    }
    FConnecting.store(true);
    FTCPClient->Connect();
  } catch (const std::exception& e) {
    if (IsDestroying()) return;
    FConnecting.store(false);
    DoException(Connection().get(), e.what(), e);
    DoRestartWatchDog();
  }
}

void TkezWSClient::DoReleaseRun() {
  DoStopTimers();
  if (FTCPClient) {
    FTCPClient->StopReadThread(true);
    FTCPClient->Disconnect(false);
  }
  // A connection whose end nobody reported yet (the read thread stopped first) ends here.
  OnTCPDisconnectedEvent();
  ReleaseDelayedConnection();
  FTCPClient.reset();
  FHandlerSSL.reset();
  FProxyHTTP.reset();
  FProxySocks.reset();
}

void TkezWSClient::DoSetupTLS(int32_t aTimeout) {
  if (!TLS) return;
  if (OnSSLGetHandler) OnSSLGetHandler(this, sslClient, FHandlerSSL);
  if (!FHandlerSSL) DoCreateSSLHandler();
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, sslClient, *FHandlerSSL);
  if (aTimeout > 0) FHandlerSSL->HandshakeTimeout = aTimeout;
  FHandlerSSL->Init();
  FTCPClient->ClientIOHandler = FHandlerSSL.get();
}

void TkezWSClient::DoCreateSSLHandler() {
  FHandlerSSL = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
  TIdSSLOptions& ssl = FHandlerSSL->SSLOptions;
  ssl.Mode = sslmClient;
  ssl.SetMethod(kezSSLVersionOf(FTLSOptions.Version));
  ssl.RootCertFile = FTLSOptions.RootCertFile;
  ssl.CertFile = FTLSOptions.CertFile;
  ssl.KeyFile = FTLSOptions.KeyFile.empty() ? FTLSOptions.CertFile : FTLSOptions.KeyFile;
  if (FTLSOptions.CertFile.empty()) ssl.KeyFile.clear();
  // WebSocket over HTTP/2 is not spoken here: offering "h2" would leave a server that picks it
  // waiting for HTTP/2 frames.
  for (const std::string& protocol : FTLSOptions.ALPNProtocols) {
    if (protocol != "h2") FHandlerSSL->ALPNProtocols.Add(protocol);
  }
  if (FTLSOptions.VerifyCertificate) {
    ssl.VerifyMode = TIdSSLVerifyModeSet{sslvrfPeer};
    if (FTLSOptions.VerifyDepth >= 0) ssl.VerifyDepth = FTLSOptions.VerifyDepth;
    if (OnSSLVerifyPeer) {
      FHandlerSSL->OnVerifyPeer = [this](const TIdX509& certificate, bool ok, int depth,
                                         int error) {
        bool accept = ok;
        OnSSLVerifyPeer(this, certificate, ok, depth, error, accept);
        return accept;
      };
    }
  } else {
    ssl.VerifyMode = TIdSSLVerifyModeSet{};
  }
  const std::string password = FTLSOptions.Password;
  FHandlerSSL->OnGetPassword = [password](std::string& value) { value = password; };
}

void TkezWSClient::DoSetupProxy() {
  if (!FProxy.Enabled) return;
  TIdCustomTransparentProxy* proxy = nullptr;
  if (FProxy.ProxyType == pxyHTTP) {
    FProxyHTTP = std::make_unique<TIdConnectThroughHttpProxy>();
    FProxyHTTP->SetEnabled(true);
    proxy = FProxyHTTP.get();
  } else {
    FProxySocks = std::make_unique<TIdSocksInfo>();
    FProxySocks->Version = FProxy.ProxyType == pxySocks4    ? svSocks4
                           : FProxy.ProxyType == pxySocks4A ? svSocks4A
                                                            : svSocks5;
    FProxySocks->Authentication = FProxy.Username.empty() ? saNoAuthentication : saUsernamePassword;
    proxy = FProxySocks.get();
  }
  proxy->Host = FProxy.Host;
  proxy->Port = static_cast<uint16_t>(FProxy.Port);
  proxy->Username = FProxy.Username;
  proxy->Password = FProxy.Password;
  FTCPClient->TransparentProxy = proxy;
}

void TkezWSClient::ConfigureHTTP(TIdHTTP& aHTTP) {
  aHTTP.ReadTimeout = 10000;
  aHTTP.ConnectTimeout = ConnectTimeout > 0 ? ConnectTimeout : 10000;
  if (FProxy.Enabled) {
    aHTTP.ProxyParams.ProxyServer = FProxy.Host;
    aHTTP.ProxyParams.ProxyPort = FProxy.Port;
    aHTTP.ProxyParams.ProxyUsername = FProxy.Username;
    aHTTP.ProxyParams.ProxyPassword = FProxy.Password;
    aHTTP.ProxyParams.ProxyType = FProxy.ProxyType == pxySocks4    ? hptSocks4
                                  : FProxy.ProxyType == pxySocks4A ? hptSocks4A
                                  : FProxy.ProxyType == pxySocks5  ? hptSocks5
                                                                   : hptHTTP;
  }
  aHTTP.TLSOptions.VerifyCertificate = FTLSOptions.VerifyCertificate;
  aHTTP.TLSOptions.RootCertFile = FTLSOptions.RootCertFile;
  aHTTP.TLSOptions.CertFile = FTLSOptions.CertFile;
  aHTTP.TLSOptions.KeyFile = FTLSOptions.KeyFile;
  aHTTP.TLSOptions.Password = FTLSOptions.Password;
}

void TkezWSClient::DoSetupIntercepts() {
  const TkezWSLogFile log = LogFile();
  const TkezWSThrottle throttle = Throttle();
  TIdConnectionIntercept* first = nullptr;
  if (log.Enabled && !log.FileName.empty()) {
    if (!FInterceptLogFile) {
      FInterceptLogFile = std::make_unique<TkezWSIdLogFileClient>();
      FInterceptLogFile->ReplaceCRLF = false;
    }
    if (!FInterceptLogFile->Active()) FInterceptLogFile->SetFilename(log.FileName);
    FInterceptLogFile->UnMaskFrames.store(log.UnMaskFrames);
    FInterceptLogFile->SetActive(true);
    first = FInterceptLogFile.get();
  } else if (FInterceptLogFile) {
    FInterceptLogFile->SetActive(false);
  }
  if (throttle.Enabled) {
    if (!FInterceptThrottle) FInterceptThrottle = std::make_unique<TIdInterceptThrottler>();
    FInterceptThrottle->SetBitsPerSec(throttle.BitsPerSec);
    FInterceptThrottle->SetIntercept(first);
    first = FInterceptThrottle.get();
  }
  FTCPClient->SetIntercept(first);
}

void TkezWSClient::DoSessionRequest() {
  TIdHTTP http;
  ConfigureHTTP(http);
  http.Request.UserAgent = "Mozilla/5.0 (kezWebSockets 2023.1.0)";
  const std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  const std::string url = std::string(TLS ? "https://" : "http://") + host + ":" +
                          std::to_string(Port) + "/kez/req/auth/session/" +
                          TIdURI::PathEncode(FAuthentication.User) + "/" +
                          TIdURI::PathEncode(FAuthentication.Password);
  TStringList lines;
  lines.SetText(http.Get(url));
  TkezWSAuthenticationClient_Session& session = FAuthentication.Session;
  if (lines.Count() > 2) {
    session.ID = lines[0];
    session.Extensions = lines[1];
    session.Protocols = lines[2];
  }
  if (session.ID.empty()) throw TkezWSException("Session request failed: no session id.");
}

void TkezWSClient::DoLoadBalancerLookup() {
  if (DoAskLoadBalancer()) return;
  DoPickServer();
}

bool TkezWSClient::DoAskLoadBalancer() {
  try {
    TIdHTTP http;
    ConfigureHTTP(http);
    const std::string host = FLoadBalancer.Host.find(':') != std::string::npos
                                 ? "[" + FLoadBalancer.Host + "]"
                                 : FLoadBalancer.Host;
    const std::string body =
        http.Get(std::string(TLS ? "https://" : "http://") + host + ":" +
                 std::to_string(FLoadBalancer.Port) + "/kez@lb@client@get@binding");
    if (body.empty()) return false;
    const TkezWSClientTarget target = kezWSReadBalancerBinding(body);
    Host = target.Host;
    Port = target.Port;
    TLS = target.TLS;
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
    return false;
  }
  IPVersion = Host.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4;
  return true;
}

bool TkezWSClient::DoPickServer() {
  const std::vector<std::string> servers(FLoadBalancer.Servers.begin(),
                                         FLoadBalancer.Servers.end());
  if (servers.empty()) return false;
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, servers.size() - 1);
  for (int i = 0; i < 10; ++i) {
    std::string host;
    int port = 0;
    bool secure = false;
    try {
      if (!kezSplitEndpoint(servers[pick(generator)], host, port, secure)) continue;
    } catch (const EConvertError&) {
      continue;
    }
    if (host.empty() || port < 1 || port > 65535) continue;
    Host = host;
    Port = port;
    TLS = secure;
    IPVersion = Id_IPv4;
    return true;
  }
  return false;
}

TkezWSClientRequest TkezWSClient::MakeRequest(const TkezWSConnectionClient& aConnection) {
  TkezWSClientRequest request;
  request.Parameters = FOptions.Parameters();
  request.Host = Host;
  request.Port = Port;
  request.TLS = TLS;
  request.Key = kezWSClientNewKey();
  request.Origin = FOptions.Origin;
  request.SendOrigin = !FOptions.NoOrigin;
  request.Protocol = aConnection.Protocol();
  if (FAuthentication.Enabled && FCredentialsAllowed.load()) {
    request.Basic = FAuthentication.Basic.Enabled;
    request.User = FAuthentication.User;
    request.Password = FAuthentication.Password;
    request.Token = FAuthentication.Token.Enabled;
    request.AuthName = FAuthentication.Token.AuthName;
    request.AuthToken = FAuthentication.Token.AuthToken;
  }
  return request;
}

// Deactivation

void TkezWSClient::DoDeactivate() {
  FWatchDogReconnect.store(false);
  std::lock_guard<std::recursive_mutex> hold(FActivationLock);
  TkezWSConnectionRef connection = Connection();
  if (!connection || FDisconnecting.load()) {
    DoStopWatchDog();
    if (FTCPClient) FTCPClient->Disconnect(false);
    return;
  }
  if (FOptions.CleanDisconnect) {
    try {
      connection->Close(1000);
    } catch (const std::exception& e) {
      DoError(connection.get(), e.what());
    }
  }
  DoStopTimers();
  DoStopReadThread();
  if (FTCPClient) {
    if (TIdIOHandler* io = FTCPClient->IOHandler()) io->WriteBufferClear();
    FTCPClient->Disconnect(false);
  }
  // The read thread has stopped, so the end may not have been reported by it.
  OnTCPDisconnectedEvent();
}

void TkezWSClient::DoStopTimers() {
  DoStopHeartBeat();
}

void TkezWSClient::DoStopReadThread() {
  if (TkezWSConnectionRef connection = Connection()) connection->SetMustDisconnect(true);
  if (!FTCPClient) return;
  TkezTCPReadThread* thread = FTCPClient->TCPRead();
  if (thread == nullptr) return;
  // A stop from inside a read pass never waits for its own thread.
  FTCPClient->StopReadThread(!FTCPClient->IsReadThread());
}

// Handlers of the TCP client

void TkezWSClient::OnTCPConnectedEvent() {
  FConnecting.store(false);
  if (IsDestroying()) return;
  if (WriteTimeout > 0) FTCPClient->Binding().SetSendTimeout(WriteTimeout);
  const TkezTCPKeepAlive keepAlive = TCPKeepAlive();
  if (keepAlive.Enabled) {
    FTCPClient->Binding().SetKeepAliveValues(true, keepAlive.Time, keepAlive.Interval);
  }
  auto* connection = new TkezWSConnectionClient(FTCPClient->ReadWake());
  const TkezWSSpecifications specifications = Specifications();
  connection->SetTransport(specifications.RFC6455 ? trpRFC6455 : trpTCP);
  connection->SetExtensions(Extensions());
  connection->Extensions().SetMode(appClient);
  connection->SetMasked(true);
  connection->SetProtocol(Protocol());
  connection->Host = Host;
  connection->Port = Port;
  connection->Options() = FOptions;
  connection->SetValidateUTF8(FOptions.ValidateUTF8);
  connection->SetCleanDisconnect(FOptions.CleanDisconnect);
  connection->SetRaiseDisconnectExceptions(FOptions.RaiseDisconnectExceptions);
  connection->SetFragmentedMessages(FOptions.FragmentedMessages);
  connection->SetMaxMessageSize(FOptions.MaxMessageSize);
  static_cast<TkezWSQueueOptions&>(connection->QueueOptions()) = FQueueOptions;
  if (FInterceptLogFile && FInterceptLogFile->Active()) {
    connection->LogFile = FInterceptLogFile.get();
  }
  if (TIdTransport* transport = FTCPClient->IOHandler()->Transport()) {
    connection->ALPNProtocol = transport->SelectedALPN();
  }
  connection->OnMessage = [this](TkezWSConnection* c, const std::string& text) {
    OnMessageEvent(c, text);
  };
  connection->OnBinary = [this](TkezWSConnection* c, TMemoryStream& data) {
    OnBinaryEvent(c, data);
  };
  connection->OnFragmented = [this](TkezWSConnection* c, TMemoryStream& data, TOpcode op,
                                    bool continuation) {
    OnFragmentedEvent(c, data, op, continuation);
  };
  connection->OnEnabled = [this](TkezWSConnectionClient* c) { OnEnabledEvent(c); };
  connection->OnBeforeDisconnect = [this](TkezWSConnectionClient* c, uint32_t code) {
    OnBeforeDisconnectEvent(c, code);
  };
  connection->OnRedirect = [this](TkezWSConnectionClient* c, const std::string& location) {
    OnRedirectEvent(c, location);
  };
  if (OnHandshake) {
    connection->OnHandshake = [this](TkezWSConnection* c, TStringList&) { DoNotifyHandshake(c); };
  }
  connection->SetTCPConnection(FTCPClient.get());
  {
    std::lock_guard<std::mutex> hold(FConnectionLock);
    FWSConnection = connection;
  }
  FConnectionChanged.notify_all();
  TkezWSConnectionRef pin(connection);
  try {
    if (connection->Transport() == trpTCP) {
      connection->SetEnabled(true);
      OnEnabledEvent(connection);
    } else {
      connection->DoWriteRequest(MakeRequest(*connection));
    }
    DoStartHeartBeat();
  } catch (const TkezWSException& e) {
    ForgetOfferedProtocols(*connection);
    DoException(connection, e.what(), e);
  } catch (const std::exception& e) {
    ForgetOfferedProtocols(*connection);
    DoError(connection, e.what());
  }
}

void TkezWSClient::OnTCPStatusEvent(TIdStatus aStatus) {
  if (aStatus == hsDisconnected) OnTCPDisconnectedEvent();
}

void TkezWSClient::OnTCPDisconnectedEvent() {
  const TCall call(*this);
  if (!call) return;
  if (IsDestroying()) return;
  TkezWSConnectionClient* connection = nullptr;
  {
    std::lock_guard<std::mutex> hold(FConnectionLock);
    std::swap(connection, FWSConnection);
  }
  if (connection == nullptr) return;
  FConnectionChanged.notify_all();
  connection->SetDisconnected(true);
  ForgetOfferedProtocols(*connection);
  FDisconnecting.store(true);
  try {
    DoNotifyDisconnect(connection);
  } catch (const std::exception& e) {
    DoError(nullptr, e.what());
  }
  FDisconnecting.store(false);
}

void TkezWSClient::OnThreadEvent() {
  TkezWSConnectionRef connection = Connection();
  if (!connection) return;
  if (connection->Disconnected()) {
    // Closed by this side (a close frame sent, an error): the socket goes too.
    FTCPClient->Disconnect(false);
    return;
  }
  if (connection->QueueOptions().AnyLevel()) DoSendQueuedMessages(connection.get());
}

void TkezWSClient::OnReadEvent() {
  TkezWSConnectionRef connection = Connection();
  if (!connection || connection->Disconnected()) {
    FTCPClient->IOHandler()->InputBuffer().Clear();
    return;
  }
  FReadingThread.store(true);
  try {
    static_cast<TkezWSConnectionClient*>(connection.get())->DoReadData(false);
  } catch (const EIdSilentException&) {
    FReadingThread.store(false);
    throw;
  } catch (const std::exception& e) {
    ForgetOfferedProtocols(*connection.get());
    DoException(connection.get(), e.what(), e);
  }
  FReadingThread.store(false);
}

void TkezWSClient::OnReadExceptionEvent(const std::exception& E) {
  TkezWSConnectionRef connection = Connection();
  if (connection) ForgetOfferedProtocols(*connection.get());
  const bool silent = dynamic_cast<const EIdSilentException*>(&E) != nullptr;
  if (!silent || (connection && connection->RaiseDisconnectExceptions())) {
    DoException(connection.get(), E.what(), E);
  }
  FTCPClient->IOHandler()->InputBuffer().Clear();
  FTCPClient->Disconnect(false);
  OnTCPDisconnectedEvent();
}

// Handlers of the connection

void TkezWSClient::OnEnabledEvent(TkezWSConnectionClient* aConnection) {
  // A sub-protocol the application offered itself, with no protocol object of its own: a plain
  // object carrying the application's handlers takes its events.
  if (!aConnection->Protocol().empty() && !HasProtocolObjectFor(aConnection)) {
    DoRegisterProtocol(aConnection->Protocol());
  }
  DoNotifyConnect(aConnection);
  {
    // Under the lock, so that a waiter in Connect cannot miss it between its test and its wait.
    std::lock_guard<std::mutex> hold(FConnectionLock);
    aConnection->Connected = true;
  }
  // After the lock: a waiter woken under it would only block on the lock again.
  FConnectionChanged.notify_all();
}

void TkezWSClient::OnBeforeDisconnectEvent(TkezWSConnectionClient* aConnection,
                                           uint32_t aCloseCode) {
  DoStopTimers();
  if (FTCPClient) FTCPClient->StopReadThread(false);
}

void TkezWSClient::OnRedirectEvent(TkezWSConnectionClient* aConnection,
                                   const std::string& aLocation) {
  if (FRedirects.load() >= MaxRedirects) {
    throw TkezWSException(Format("Too many redirects (%d).", {MaxRedirects}));
  }
  std::string location = aLocation;
  if (!location.empty() && location[0] == '/') {
    const std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    location =
        std::string(TLS ? "wss" : "ws") + "://" + host + ":" + std::to_string(Port) + location;
  }
  const TkezWSClientURL target = kezWSParseClientURL(location);
  if (TLS && !target.TLS) throw TkezWSException("Redirect from wss to ws refused: " + location);
  FRedirects.fetch_add(1);
  // Credentials were meant for the host and port the application chose.
  if (target.Host != Host || target.Port != Port) FCredentialsAllowed.store(false);
  {
    std::lock_guard<std::mutex> hold(FConnectionLock);
    ++FRedirectsPending;
  }
  RunWorker([this, location] {
    Disconnect(10000);
    try {
      SetURL(location);
    } catch (...) {
      DoConnect(10000, true);
      throw;
    }
    DoConnect(10000, true);
  });
}

void TkezWSClient::OnMessageEvent(TkezWSConnection* aConnection, const std::string& aText) {
  if (IsDestroying()) return;
  try {
    aConnection->SetMsgReceived(aText);
    DoNotifyMessage(aConnection);
  } catch (const std::exception& e) {
    DoError(aConnection, e.what());
  }
}

void TkezWSClient::OnBinaryEvent(TkezWSConnection* aConnection, TMemoryStream& aData) {
  if (IsDestroying()) return;
  try {
    TMemoryStream& received = aConnection->MsgBinaryReceived();
    if (&received != &aData) {
      received.Clear();
      received.CopyFrom(aData, 0);
    }
    received.SetPosition(0);
    DoNotifyBinary(aConnection);
  } catch (const std::exception& e) {
    DoError(aConnection, e.what());
  }
}

void TkezWSClient::OnFragmentedEvent(TkezWSConnection* aConnection, TMemoryStream& aData,
                                     TOpcode aOpCode, bool aContinuation) {
  if (IsDestroying()) return;
  try {
    DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation);
  } catch (const std::exception& e) {
    DoError(aConnection, e.what());
  }
}

void TkezWSClient::ForgetOfferedProtocols(TkezWSConnection& aConnection) {
  // Before the handshake completes the connection holds the offered names, not a sub-protocol:
  // its events are the application's.
  if (!aConnection.Enabled()) aConnection.SetProtocol(std::string());
}

bool TkezWSClient::HasProtocolObjectFor(TkezWSConnection* aConnection) {
  const std::string protocol = aConnection != nullptr ? aConnection->Protocol() : std::string();
  if (protocol.empty()) return false;
  for (TkezWSProtocol* object : ProtocolObjects()) {
    if (IsProtocolMatch(protocol, object)) return true;
  }
  return false;
}

void TkezWSClient::DoEventDisconnect(TkezWSConnection* aConnection, uint32_t aCode) {
  DoStopTimers();
  TkezWSComponent_Client::DoEventDisconnect(aConnection, aCode);
  DoRestartWatchDog();
}

void TkezWSClient::DoRestartWatchDog() {
  if (!FWatchDogReconnect.load()) return;
  // Once its attempts are spent the watchdog stays stopped until the next activation succeeds.
  const int32_t attempts = WatchDog().Attempts;
  if (attempts > 0 && WatchDogAttempts() >= attempts) return;
  DoStartWatchDog();
}

// Writing

void TkezWSClient::WriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) {
  TkezWSConnectionRef connection = Connection();
  if (!connection) return;
  try {
    connection->WriteData(aText, aSize, aStreaming);
  } catch (const std::exception& e) {
    DoError(connection.get(), e.what());
  }
}

void TkezWSClient::WriteData(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) {
  TkezWSConnectionRef connection = Connection();
  if (!connection) return;
  try {
    connection->WriteData(aStream, aSize, aStreaming);
  } catch (const std::exception& e) {
    DoError(connection.get(), e.what());
  }
}

std::string TkezWSClient::WriteAndWaitData(const std::string& aText, int32_t aTimeout) {
  TkezWSConnectionRef connection = Connection();
  if (!connection) return {};
  try {
    return connection->WriteAndWaitData(aText, aTimeout);
  } catch (const std::exception& e) {
    DoError(connection.get(), e.what());
  }
  return {};
}

namespace {
std::string PingText(const std::string& aText) {
  return aText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : aText;
}
}  // namespace

void TkezWSClient::Ping(const std::string& aText) {
  TkezWSConnectionRef connection = Connection();
  if (!connection) return;
  try {
    connection->Ping(PingText(aText));
  } catch (const std::exception& e) {
    DoError(connection.get(), e.what());
  }
}

bool TkezWSClient::Ping(int32_t aTimeout, const std::string& aText) {
  TkezWSConnectionRef connection = Connection();
  if (!connection) return false;
  try {
    return connection->Ping(PingText(aText), aTimeout);
  } catch (const std::exception& e) {
    DoError(connection.get(), e.what());
  }
  return false;
}

// Timers

void TkezWSClient::OnHeartBeatTimerEvent(TObject* Sender) {
  const TCall call(*this);
  if (!call) return;
  if (IsDestroying()) return;
  TkezWSConnectionRef connection = Connection();
  if (!connection || connection->Disconnected()) return;
  try {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, connection.get(), handled);
    if (handled) return;
    Ping(std::string());
    // Not for a connection the ping ended: its end has stopped the timers already.
    if (HeartBeat().Timeout >= 1 && !IsDestroying() && !connection->Disconnected() &&
        Connection().get() == connection.get()) {
      DoStartHeartBeatTimeout();
    }
  } catch (const std::exception& e) {
    DoException(connection.get(), e.what(), e);
  }
}

void TkezWSClient::OnHeartBeatTimeoutTimerEvent(TObject* Sender) {
  const TCall call(*this);
  if (!call) return;
  if (IsDestroying()) return;
  TkezWSConnectionRef connection = Connection();
  if (!connection) return;
  const TkezWSHeartBeat_Options options = HeartBeat();
  if (!kezHeartBeatOverdue(*connection.get(), options, Now())) return;
  TkezWSException timeout("HeartBeat Timeout exceeded.");
  DoException(connection.get(), timeout.Message(), timeout);
}

void TkezWSClient::OnWatchDogTimerEvent(TObject* Sender) {
  const TCall call(*this);
  if (!call) return;
  if (IsDestroying() || FConnecting.load()) return;
  const TkezWSWatchDogClient_Options watchDog = WatchDog();
  // The failure of an activation restarts the watchdog from another thread; a tick that finds
  // the attempts spent stops it again.
  if (watchDog.Attempts > 0 && WatchDogAttempts() >= watchDog.Attempts) {
    DoStopWatchDog();
    return;
  }
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  // Counted before the activation, whose success (on another thread) sets the count back to 0.
  SetWatchDogAttempts(WatchDogAttempts() + 1);
  if (!handled && !Connection()) Start();
  if (watchDog.Attempts > 0 && WatchDogAttempts() >= watchDog.Attempts) {
    DoStopWatchDog();
  } else if (watchDog.Backoff) {
    // The next wait grows with the failures.
    DoStartWatchDog();
  }
}

// The watchdog's monitor

bool kezWSMonitorConnect(const TkezWSMonitorTarget& aTarget) {
  try {
    TkezWSClient client;
    client.Host = aTarget.Host;
    client.Port = aTarget.Port;
    client.TLS = aTarget.TLS;
    client.IPVersion = aTarget.Host.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4;
    client.ConnectTimeout = aTarget.TimeOutMs;
    TkezWSOptionsClient& options = client.Options();
    options.SetParameters(aTarget.Path);
    options.NoOrigin = true;
    options.CleanDisconnect = true;
    options.RaiseDisconnectExceptions = false;
    client.TLSOptions().VerifyCertificate = false;
    client.OnSSLAfterCreateHandler = [version = aTarget.Version](
                                         TObject*, TwsSSLHandler,
                                         TIdSSLIOHandlerSocketOpenSSL& aHandler) {
      aHandler.SSLOptions.SetSSLVersions(kezSSLVersionsFrom(version));
    };
    const bool opened = client.Connect(aTarget.TimeOutMs);
    client.Disconnect(std::min(aTarget.TimeOutMs, 1000));
    return opened;
  } catch (const std::exception&) {
    return false;
  }
}
