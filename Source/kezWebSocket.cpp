#include "kezWebSocket.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>
#include <typeinfo>

#include "DateUtils.h"
#include "IdEventEngine.h"
#include "IdHTTPClient.h"
#include "IdTCPConnection.h"
#include "IdURI.h"
#include "SysUtils.h"
#include "kezVersion.h"
#include "kezWebSocket_Classes_HTTP2.h"
#include "kezWebSocket_HTTPResponse.h"
#include "kezWebSocket_Helpers.h"

namespace {

constexpr const char* kUploadSuffix = ".kez_ps";
constexpr std::string_view kHTTP2Preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
constexpr size_t kHTTP2PrefaceLength = kHTTP2Preface.size();
// The body of a request held in memory; uploads to files have no bound.
constexpr uint64_t kMaxMemoryBody = uint64_t{64} * 1024 * 1024;
// Each wait for the bytes of an HTTP request once it has been classified.
constexpr int kHTTPReadTimeOut = 30000;

// The date field of a direct answer: composed once per second and thread.
const std::string& HTTPDateNow() {
  thread_local time_t second = -1;
  thread_local std::string text;
  const time_t now = ::time(nullptr);
  if (now != second) {
    text = LocalDateTimeToHttpStr(Now());
    second = now;
  }
  return text;
}

bool FileExists(const std::string& aPath) {
  struct stat info {};
  return ::stat(aPath.c_str(), &info) == 0;
}

std::string FirstLine(const TStringList& aLines) {
  if (aLines.IsEmpty()) return std::string();
  std::string line = aLines[0];
  // The policy request ends with a 0 byte.
  while (!line.empty() && line.back() == '\0') line.pop_back();
  return line;
}

TIdHTTPTLSVersion ClientVersionOf(const TIdSSLOptions& aOptions) {
  switch (aOptions.Method()) {
    case sslvTLSv1:
      return htvTLS1_0;
    case sslvTLSv1_1:
      return htvTLS1_1;
    case sslvTLSv1_2:
      return htvTLS1_2;
    case sslvTLSv1_3:
      return htvTLS1_3;
    default:
      return htvAny;
  }
}

const char* MethodOf(THTTPCommandType aType) {
  switch (aType) {
    case hcHEAD:
      return "HEAD";
    case hcGET:
      return "GET";
    case hcPOST:
      return "POST";
    case hcDELETE:
      return "DELETE";
    case hcPUT:
      return "PUT";
    case hcTRACE:
      return "TRACE";
    case hcOPTION:
      return "OPTIONS";
    default:
      return nullptr;
  }
}

// A request's authentication verdict lasts for that request only.
class TRequestAuthenticationScope {
 public:
  explicit TRequestAuthenticationScope(TkezWSConnectionServer* aConnection)
      : FConnection(aConnection) {}
  ~TRequestAuthenticationScope() {
    if (FConnection != nullptr) FConnection->Authentication().Reset();
  }
  TRequestAuthenticationScope(const TRequestAuthenticationScope&) = delete;
  TRequestAuthenticationScope& operator=(const TRequestAuthenticationScope&) = delete;

 private:
  TkezWSConnectionServer* FConnection;
};

}  // namespace

// TkezWSHTTPServer

TkezWSHTTPServer::TkezWSHTTPServer() {
  FServerType = wsHTTP;
  TIdHTTPProcessor& http = FHTTPServer->HTTP();
  http.ServerSoftware = kezServerSoftware;
  http.OnCommandGet = [this](TIdContext* c, TIdHTTPRequestInfo& request,
                             TIdHTTPResponseInfo& response) {
    OnCommandGetEvent(c, request, response);
  };
  http.OnCommandOther = [this](TIdContext* c, TIdHTTPRequestInfo& request,
                               TIdHTTPResponseInfo& response) {
    OnCommandOtherEvent(c, request, response);
  };
  http.OnCreateSession = [this](TIdContext* c, TIdHTTPSessionPtr& session) {
    if (OnCreateSession) OnCreateSession(c, session);
  };
  http.OnInvalidSession = [this](TIdContext* c, TIdHTTPRequestInfo& request,
                                 TIdHTTPResponseInfo& response, bool& goOn, const std::string& id) {
    if (OnInvalidSession) OnInvalidSession(c, request, response, goOn, id);
  };
  http.OnSessionStart = [this](TIdHTTPSession& session) {
    if (OnSessionStart) OnSessionStart(session);
  };
  http.OnSessionEnd = [this](TIdHTTPSession& session) {
    if (OnSessionEnd) OnSessionEnd(session);
  };
  http.OnParseAuthentication = [this](TIdContext* c, const std::string& type,
                                      const std::string& data, std::string& user,
                                      std::string& password, bool& handled) {
    OnParseAuthenticationEvent(c, type, data, user, password, handled);
  };
  http.OnCreatePostStream = [this](TIdContext* c, const TIdHeaderList& headers,
                                   std::unique_ptr<TStream>& stream) {
    OnCreatePostStreamEvent(c, headers, stream);
  };
  http.OnDoneWithPostStream = [this](TIdContext* c, TIdHTTPRequestInfo& request, bool& canFree) {
    OnDoneWithPostStreamEvent(c, request, canFree);
  };
}

TkezWSHTTPServer::~TkezWSHTTPServer() {
  BeginDestroy();
  ShutdownServer();
  FHTTPServer->Bindings().Clear();
}

TkezWebSocketHTTPServer::~TkezWebSocketHTTPServer() {
  BeginDestroy();
  ShutdownServer();
}

std::string TkezWSHTTPServer::Charset() const {
  return FHTTPSettings.Read([](const THTTPSettings& aSettings) { return aSettings.Charset; });
}

void TkezWSHTTPServer::SetCharset(std::string value) {
  FHTTPSettings.Change(
      [&value](THTTPSettings& aSettings) { aSettings.Charset = std::move(value); });
}

namespace {

void TrimDocumentRoot(std::string& aRoot) {
  if (!aRoot.empty() && (aRoot.back() == '/' || aRoot.back() == '\\')) aRoot.pop_back();
}

}  // namespace

std::string TkezWSHTTPServer::DocumentRoot() const {
  std::string root =
      FHTTPSettings.Read([](const THTTPSettings& aSettings) { return aSettings.DocumentRoot; });
  TrimDocumentRoot(root);
  return root;
}

void TkezWSHTTPServer::SetDocumentRoot(std::string value) {
  FHTTPSettings.Change(
      [&value](THTTPSettings& aSettings) { aSettings.DocumentRoot = std::move(value); });
}

const TkezWSHTTPServer::TFileSettings& TkezWSHTTPServer::FileSettings() const {
  struct TKept {
    uint64_t Stamp = 0;
    TFileSettings Value;
  };
  thread_local TKept kept;
  const uint64_t stamp = FHTTPSettings.Stamp();
  if (kept.Stamp != stamp) {
    FHTTPSettings.Read([](const THTTPSettings& aSettings) {
      kept.Value.DocumentRoot = aSettings.DocumentRoot;
      kept.Value.Charset = aSettings.Charset;
    });
    TrimDocumentRoot(kept.Value.DocumentRoot);
    kept.Stamp = stamp;
  }
  return kept.Value;
}

void TkezWSHTTPServer::SetActive(bool Value) {
  if (Value && !FHTTPServer->Active() && !IsLoading()) {
    TIdHTTPProcessor& http = FHTTPServer->HTTP();
    http.MaxBodySize = HTTPUploadFiles().StreamType == pstFileStream ? 0 : kMaxMemoryBody;
    http.ReadTimeOut = kHTTPReadTimeOut;
    http.RequestHeaderTimeOut = static_cast<int>(
        std::min<int64_t>(int64_t{1000} * std::max(RequestHeaderTimeOut(), 0), INT32_MAX));
  }
  TkezWSServer_Indy_Base::SetActive(Value);
}

// The execute handler

void TkezWSHTTPServer::OnServerExecuteEvent(TIdContext* AContext) {
  if (IsDestroying()) return;
  TIdTCPConnection* tcp = AContext->Connection();
  TIdIOHandler& io = *tcp->IOHandler();
  const int readTimeOut = EffectiveReadTimeOut();
  TkezWSConnectionServer* connection = ContextConnection(AContext);
  bool arrived = false;
  if (connection != nullptr && !connection->Disconnected()) {
    const size_t buffered = io.InputBuffer().Size();
    if (!HasInputToHandle(*connection, buffered)) {
      arrived = connection->WaitForWork(NextDeadlineWait(*connection, buffered, readTimeOut));
    }
    // HTTP/2 bodies that waited for room in the send queue go on as it drains; another pass
    // sends what they add.
    if (connection->Transport() == trpHTTP2 && connection->ResumeHTTP2Output())
      connection->WakeReader();
  }
  if (connection == nullptr || connection->Disconnected()) {
    // A close being written on another thread goes out whole.
    if (connection != nullptr) connection->WaitForClosesWriting();
    // The close frame and what was queued before it go first, bounded by the stall time-out.
    if (io.Opened()) io.FlushSendQueue(true);
    io.InputBuffer().Clear();
    tcp->Disconnect(false);
    return;
  }
  if (QueuesAnyLevel()) DoSendQueuedMessages(connection);
  const uint64_t now = kezTickCount();
  const size_t buffered = io.InputBuffer().Size();
  if (arrived || buffered > connection->FInputSeen) connection->FLastInput = now;
  connection->FInputSeen = buffered;
  if (buffered == 0) {
    if (!connection->Enabled()) DoIdleUnanswered(AContext, connection, now, readTimeOut);
    return;
  }
  try {
    if (connection->Enabled()) {
      connection->DoReadData(true);
      // On the readiness engine the pass ends in the wait for its next input: a pass of its own
      // that would only wait costs as much again as the message. HTTP/2 resumes its bodies
      // between passes.
      if (TIdYarn::Current() != nullptr && connection->Transport() != trpHTTP2 &&
          io.InputBuffer().Size() == 0 && connection->HasTCPConnection() &&
          !connection->Disconnected() && !connection->MustDisconnect()) {
        connection->WaitForWork(-1);
      }
      return;
    }
    if (!CollectRequest(connection, io, now, readTimeOut)) return;
    if (IsHTTP2Preface(io.InputBuffer().Bytes())) {
      connection->FFirstRequest.Reset();
      DoStartHTTP2(AContext, connection, io);
      return;
    }
    // A body not yet in (larger than the input may hold, or pausing) is read to its end by its
    // request's step, which waits for it: on a thread of its own, not on an I/O thread.
    if (!connection->FFirstRequest.BodyComplete(io.InputBuffer().Bytes())) {
      if (TIdYarn* yarn = TIdYarn::Current(); yarn != nullptr && yarn->Offload()) return;
    }
    // Whatever follows on a connection left open is a new request, with a deadline of its own.
    const TkezFirstRequestScan scan = connection->FFirstRequest;
    connection->FFirstRequest.Reset();
    connection->FRequestStart = now;
    connection->FInputSeen = 0;
    connection->HeadersRequest().SetText(io.InputBuffer().AsString());
    connection->DoCaptureURL();
    ClassifyRequest(AContext, connection, io, scan);
  } catch (const EIdSilentException&) {
    throw;
  } catch (const std::exception& e) {
    // Before the upgrade the connection holds the offered names, not a sub-protocol of its own:
    // its errors are the application's.
    if (!connection->Enabled()) connection->SetProtocol(std::string());
    DoError(connection, e.what());
  }
}

bool TkezWSHTTPServer::HasInputToHandle(const TkezWSConnectionServer& aConnection,
                                        size_t aBuffered) {
  // An unclassified request is looked at again only when more of it has come.
  return aBuffered > 0 && (aConnection.Enabled() || aBuffered != aConnection.FInputSeen);
}

int TkezWSHTTPServer::NextDeadlineWait(const TkezWSConnectionServer& aConnection, size_t aBuffered,
                                       int aReadTimeOut) const {
  // An upgraded connection waits for its peer or a wake-up; its time-outs are timers.
  if (aConnection.Enabled()) return -1;
  uint64_t deadline = UINT64_MAX;
  auto consider = [&deadline](uint64_t aAt) { deadline = std::min(deadline, aAt); };
  const int32_t headerTimeOut = RequestHeaderTimeOut();
  if (headerTimeOut > 0) consider(aConnection.FRequestStart + uint64_t{1000} * headerTimeOut);
  if (aBuffered == 0) {
    const int32_t emptyLimit = ReadEmptySource();
    if (emptyLimit > 0)
      consider(aConnection.FLastInput + static_cast<uint64_t>(emptyLimit) * aReadTimeOut);
  } else if (aBuffered == 1 && aConnection.FSingleByteSince != 0) {
    consider(aConnection.FSingleByteSince +
             static_cast<uint64_t>(std::max(ReadStartSSL(), 0)) * aReadTimeOut);
  } else if (aConnection.FFirstRequest.LastStatus() == frsNotHTTP) {
    consider(aConnection.FLastInput + static_cast<uint64_t>(aReadTimeOut));
  } else if (aConnection.FFirstRequest.LastStatus() == frsComplete) {
    // A body still arriving.
    consider(aConnection.FLastInput + BodyPauseLimit(aReadTimeOut));
  }
  if (deadline == UINT64_MAX) return -1;
  const uint64_t now = kezTickCount();
  if (deadline <= now) return 0;
  return static_cast<int>(std::min<uint64_t>(deadline - now, INT32_MAX));
}

void TkezWSHTTPServer::DoIdleUnanswered(TIdContext* AContext, TkezWSConnectionServer* Connection,
                                        uint64_t aNow, int aReadTimeOut) {
  Connection->FSingleByteSince = 0;
  const int32_t emptyLimit = ReadEmptySource();
  if (emptyLimit > 0 &&
      aNow - Connection->FLastInput >= static_cast<uint64_t>(emptyLimit) * aReadTimeOut) {
    TakeContextConnection(AContext);
    DoDropTCPConnection(Connection);
    Connection->SetTCPConnection(nullptr);
    Connection->Free();
    return;
  }
  try {
    CheckRequestHeaderDeadline(*Connection, aNow);
  } catch (const std::exception& e) {
    Connection->SetProtocol(std::string());
    DoError(Connection, e.what());
  }
}

void TkezWSHTTPServer::CheckRequestHeaderDeadline(const TkezWSConnectionServer& aConnection,
                                                  uint64_t aNow) const {
  const int32_t headerTimeOut = RequestHeaderTimeOut();
  if (headerTimeOut > 0 &&
      aNow - aConnection.FRequestStart >= uint64_t{1000} * static_cast<uint64_t>(headerTimeOut)) {
    throw TkezWSException("Request Header Timeout exceeded.");
  }
}

bool TkezWSHTTPServer::CollectRequest(TkezWSConnectionServer* Connection, TIdIOHandler& aIO,
                                      uint64_t aNow, int aReadTimeOut) {
  const size_t buffered = aIO.InputBuffer().Size();
  if (Connection->ServerSSL() && buffered == 1) {
    // Clients that split their first record (1/n-1) send the rest in the next one.
    if (Connection->FSingleByteSince == 0) Connection->FSingleByteSince = aNow;
    if (aNow - Connection->FSingleByteSince >=
        static_cast<uint64_t>(std::max(ReadStartSSL(), 0)) * aReadTimeOut) {
      Connection->HeadersRequest().Clear();
      aIO.InputBuffer().Clear();
      throw TkezWSException("Error starting SSL connection.");
    }
    CheckRequestHeaderDeadline(*Connection, aNow);
    return false;
  }
  Connection->FSingleByteSince = 0;
  if (IsHTTP2Preface(aIO.InputBuffer().Bytes())) {
    // Its first line alone would pass for a request.
    if (buffered >= kHTTP2PrefaceLength) return true;
    CheckRequestHeaderDeadline(*Connection, aNow);
    return false;
  }
  switch (Connection->FFirstRequest.Scan(aIO.InputBuffer().Bytes())) {
    case frsComplete: {
      // Waiting here for a body still arriving holds no thread. Once the input pauses for
      // longer than the shortest body read allows, the request's own reader decides.
      TkezFirstRequestScan& scan = Connection->FFirstRequest;
      const std::string_view bytes = aIO.InputBuffer().Bytes();
      const TkezFirstRequestScan::TBody& body = scan.Body(bytes);
      // A body too large to hold here is left to the reader whole, its interim answer included.
      if (body.Kind == TkezFirstRequestScan::TBody::bkLength && body.Length > MaxReadBufferSize())
        return true;
      if (scan.BodyComplete(bytes)) return true;
      if (scan.ContinueDue(bytes)) aIO.Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
      if (aNow - Connection->FLastInput >= BodyPauseLimit(aReadTimeOut)) return true;
      break;
    }
    case frsNotHTTP:
      // Raw bytes have no end of their own: whatever came before the input paused.
      if (aNow - Connection->FLastInput >= static_cast<uint64_t>(aReadTimeOut)) return true;
      break;
    case frsIncomplete:
      break;
  }
  if (static_cast<int64_t>(buffered) > MaxReadBufferSize()) return true;
  CheckRequestHeaderDeadline(*Connection, aNow);
  return false;
}

uint64_t TkezWSHTTPServer::BodyPauseLimit(int aReadTimeOut) {
  // What the bridges give a whole body (ReadRequestBody).
  return static_cast<uint64_t>(std::max(aReadTimeOut, 1)) * 100;
}

void TkezWSHTTPServer::CaptureRequest(TkezWSConnectionServer* Connection, TIdIOHandler& aIO,
                                      const TkezFirstRequestScan& aScan) {
  std::string_view bytes = aIO.InputBuffer().Bytes();
  const size_t end = std::min(aScan.HeaderEnd(), bytes.size());
  TStringList& headers = Connection->HeadersRequest();
  headers.SetText(bytes.substr(0, end));
  aIO.InputBuffer().Remove(end);
}

void TkezWSHTTPServer::ClassifyRequest(TIdContext* AContext, TkezWSConnectionServer* Connection,
                                       TIdIOHandler& aIO, const TkezFirstRequestScan& aScan) {
  const TStringList& headers = Connection->HeadersRequest();
  const std::string first = FirstLine(headers);
  const std::string getLine = kezGetLineGET(headers);

  if (kezIsWebSocketRequest(headers)) {
    const TkezWSWatchDogServer_Options watchDog = WatchDog();
    const std::string secret = WatchDogMonitorSecret();
    if (watchDog.Enabled && watchDog.Monitor.Enabled && !secret.empty() &&
        kezMatchesMask(first, "*/" + secret + "*")) {
      Connection->SetIsInternal(true);
    }
    if (Authentication().Enabled && !Connection->IsInternal()) DoAuthenticateUpgrade(Connection);
    // The input goes, except the 8 key bytes that follow a hixie-76 request's header block.
    if (aScan.Hixie76() && aScan.HeaderEnd() != std::string_view::npos) {
      aIO.InputBuffer().Remove(aScan.HeaderEnd());
    } else {
      aIO.InputBuffer().Clear();
    }
    Connection->DoReadData(true);
    return;
  }
  const TkezWSAuthenticationServer_Options authentication = Authentication();
  if (authentication.Enabled && authentication.Session.Enabled &&
      kezIsAuthSessionRequest(headers)) {
    DoSessionRequest(Connection);
    CaptureRequest(Connection, aIO, aScan);
    DoCloseHTTPConnection(AContext);
    return;
  }
  if (kezIsXHRRequest(headers)) {
    Connection->SetTransport(trpHTTP);
    CaptureRequest(Connection, aIO, aScan);
    if (!authentication.Enabled || DoAuthenticateBridge(Connection))
      DoXHRRequest(Connection, nullptr, 0);
    DoCloseHTTPConnection(AContext);
    return;
  }
  if (kezIsProtocolPOSTRequest(headers)) {
    Connection->SetTransport(trpHTTP);
    CaptureRequest(Connection, aIO, aScan);
    if (!authentication.Enabled || DoAuthenticateBridge(Connection))
      DoProtocolHTTPRequest(Connection, nullptr, 0);
    DoCloseHTTPConnection(AContext);
    return;
  }
  if (authentication.Enabled && kezIsHTTP1Request(headers) && IsTLSConnection(Connection)) {
    // The token components' own endpoints (sign-in, token exchange) answer over TLS only.
    for (TkezHTTPComponentServerAuthToken_Base* component :
         {authentication.OAuth.OAuth2, authentication.OAuth.OAuth2Provider}) {
      auto readBody = [this, Connection, &aIO, &aScan] {
        CaptureRequest(Connection, aIO, aScan);
        return ReadRequestBody(Connection, nullptr);
      };
      if (component != nullptr && component->DoProcessHTTP(Connection, headers, readBody)) {
        DoCloseHTTPConnection(AContext);
        return;
      }
    }
  }
  if (DoBuiltInFile(Connection, getLine, 0, false)) {
    CaptureRequest(Connection, aIO, aScan);
    DoCloseHTTPConnection(AContext);
    return;
  }
  if (first == "<policy-file-request/>") {
    DoPolicyFile(AContext, Connection, aIO);
    return;
  }
  if (kezIsServerSentEventsRequest(headers)) {
    DoServerSentEvents(AContext, Connection, aIO, aScan);
    return;
  }
  if (kezIsHTTP1Request(headers)) {
    Connection->SetTransport(trpHTTP);
    if (TIdYarn::Current() != nullptr) {
      // On the readiness engine a kept connection waits for its next request as a new one
      // does, with no thread: its answer goes out meanwhile, and its deadlines start again.
      if (FHTTPServer->DoServeHTTPRequest(AContext)) {
        Connection->FRequestStart = kezTickCount();
        return;
      }
      AContext->Connection()->Disconnect(true);
    } else {
      DoExecuteHTTP(AContext);
    }
    DoCloseHTTPConnection(AContext);
    return;
  }
  if (DoUnknownProtocol(Connection)) {
    Connection->SetEnabled(true);
    Connection->DoOnUpdate(uptConnected);
    Connection->DoReadData(false);
    return;
  }
  DoCloseHTTPConnection(AContext);
}

void TkezWSHTTPServer::DoPolicyFile(TIdContext* AContext, TkezWSConnectionServer* Connection,
                                    TIdIOHandler& aIO) {
  Connection->SetTransport(trpFlash);
  Connection->HeadersRequest().Clear();
  aIO.InputBuffer().Clear();
  const TkezWSFallBack_Flash flash = FallBack().Flash;
  if (!flash.Enabled) {
    DoCloseHTTPConnection(AContext);
    return;
  }
  const std::string policy = kezFlashPolicy(flash.Domain, flash.Ports);
  Connection->WriteBufferOpen();
  try {
    Connection->WriteBytes(TBytes(policy.begin(), policy.end()));
    Connection->WriteBufferFlush();
  } catch (...) {
    Connection->WriteBufferClose();
    throw;
  }
  Connection->WriteBufferClose();
}

void TkezWSHTTPServer::DoServerSentEvents(TIdContext* AContext, TkezWSConnectionServer* Connection,
                                          TIdIOHandler& aIO, const TkezFirstRequestScan& aScan) {
  Connection->SetTransport(trpSSE);
  CaptureRequest(Connection, aIO, aScan);
  const TkezWSFallBack_SSE sse = FallBack().ServerSentEvents;
  if (!sse.Enabled || (Authentication().Enabled && !DoAuthenticateBridge(Connection))) {
    DoCloseHTTPConnection(AContext);
    return;
  }
  // The protocol is the first registered name that the request path mentions.
  const std::string path = kezGetURIGET(Connection->HeadersRequest());
  TkezDelimitedStringList names;
  names.SetDelimitedText(Connection->Protocol());
  std::string chosen;
  for (const std::string& name : names) {
    if (!name.empty() && kezMatchesMask(path, "*" + name + "*")) {
      chosen = name;
      break;
    }
  }
  Connection->SetProtocol(chosen);
  DoNotifyConnect(Connection);
  Connection->DoWriteSSE("retry: " + std::to_string(static_cast<int64_t>(sse.Retry) * 1000));
  Connection->DoWriteSSE(Connection->Guid());
  Connection->DoWriteSSE(Connection->Guid());
  Connection->SetEnabled(true);
}

void TkezWSHTTPServer::DoExecuteHTTP(TIdContext* AContext) {
  FHTTPServer->DoExecuteHTTP(AContext);
}

// The application's HTTP side

void TkezWSHTTPServer::OnCommandGetEvent(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                         TIdHTTPResponseInfo& AResponseInfo) {
  TkezWSConnectionServer* connection = ContextConnection(AContext);
  const TRequestAuthenticationScope scope(connection);
  if (DoForwardHTTP(connection, ARequestInfo, AResponseInfo)) return;
  if (!DoBeforeHTTPCommand(connection, ARequestInfo, AResponseInfo)) return;
  if (DoDocumentRootFile(connection, ARequestInfo, AResponseInfo)) return;
  if (OnCommandGet) {
    OnCommandGet(AContext, ARequestInfo, AResponseInfo);
    DoAddAltSvcHeader(connection, AResponseInfo);
  }
}

void TkezWSHTTPServer::OnCommandOtherEvent(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                           TIdHTTPResponseInfo& AResponseInfo) {
  TkezWSConnectionServer* connection = ContextConnection(AContext);
  const TRequestAuthenticationScope scope(connection);
  if (DoForwardHTTP(connection, ARequestInfo, AResponseInfo)) return;
  if (!DoBeforeHTTPCommand(connection, ARequestInfo, AResponseInfo)) return;
  if (OnCommandOther) {
    OnCommandOther(AContext, ARequestInfo, AResponseInfo);
    DoAddAltSvcHeader(connection, AResponseInfo);
  }
}

bool TkezWSHTTPServer::DoBeforeHTTPCommand(TkezWSConnectionServer* Connection,
                                           TIdHTTPRequestInfo& ARequestInfo,
                                           TIdHTTPResponseInfo& AResponseInfo) {
  if (Connection != nullptr && Authentication().Enabled &&
      !DoAuthenticateHTTP(Connection, ARequestInfo, AResponseInfo)) {
    // The refusal is answered, then the connection ends.
    AResponseInfo.SetCloseConnection(true);
    return false;
  }
  return true;
}

bool TkezWSHTTPServer::DoAuthenticateHTTP(TkezWSConnectionServer* Connection,
                                          TIdHTTPRequestInfo& ARequestInfo,
                                          TIdHTTPResponseInfo& AResponseInfo) {
  const TkezWSAuthenticationServer_Options options = Authentication();
  TkezWSConnectionAuthentication& state = Connection->Authentication();
  // What this request's "Authorization" header gave (OnParseAuthenticationEvent); taken, so the
  // next request on a kept connection decides afresh.
  const bool tokenAuthenticated = state.Authenticated;
  const TwsAuthentication tokenType = state.AuthType;
  state.Reset();
  auto refuseToken = [&AResponseInfo] {
    AResponseInfo.SetResponseNo(401);
    AResponseInfo.CustomHeaders.AddValue("WWW-Authenticate", "Bearer");
    return false;
  };
  auto refuse = [&AResponseInfo, &options] {
    if (options.Basic.Enabled) {
      AResponseInfo.AuthRealm = kezServerSoftware;
    } else {
      AResponseInfo.SetResponseNo(401);
    }
    return false;
  };
  const bool tls = IsTLSConnection(Connection);
  bool authenticated = tokenType == authNone && tokenAuthenticated;
  if (tls && options.OAuth.OAuth2 != nullptr) {
    if (tokenType != authOAuth2 || !tokenAuthenticated) return refuseToken();
    authenticated = true;
  }
  TkezHTTPComponentServerAuthToken_Base* provider = options.OAuth.OAuth2Provider;
  if (tls && provider != nullptr && !authenticated) {
    if (tokenType == authOAuth2Provider && tokenAuthenticated) {
      authenticated = true;
    } else if (provider->IsPrivateEndpoint(ARequestInfo.Document)) {
      if (!provider->IsTokenValid(Connection, ARequestInfo.RawHeaders)) return refuseToken();
      authenticated = true;
    }
  }
  if (options.JWT.JWT != nullptr && !authenticated) {
    if (tokenType != authJWT || !tokenAuthenticated) return refuseToken();
    authenticated = true;
  }
  std::string scheme;
  std::string data;
  kezSplitAuthorization(ARequestInfo.RawHeaders.Values("Authorization"), scheme, data);
  if (!authenticated && options.Basic.Enabled && ARequestInfo.AuthExists &&
      SameText(scheme, "Basic")) {
    state.AuthType = authBasic;
    state.User = ARequestInfo.AuthUsername;
    state.Password = ARequestInfo.AuthPassword;
    bool basic = false;
    OnServerAuthenticationEvent(Connection, state.User, state.Password, basic);
    state.Reset();
    // A wrong password is refused whatever AllowNonAuth says.
    if (!basic) return refuse();
    authenticated = true;
  }
  if (!authenticated && !ARequestInfo.AuthExists) {
    // Without credentials the application has the last word, as for an upgrade.
    DoAuthentication(Connection, std::string(), std::string(), authenticated);
  }
  return authenticated || options.AllowNonAuth || refuse();
}

void TkezWSHTTPServer::OnParseAuthenticationEvent(TIdContext* AContext,
                                                  const std::string& AAuthType,
                                                  const std::string& AAuthData,
                                                  std::string& VUsername, std::string& VPassword,
                                                  bool& VHandled) {
  TkezWSConnectionServer* connection = ContextConnection(AContext);
  if (connection == nullptr || !Authentication().Enabled) return;
  const TkezWSAuthenticationServer_Options options = Authentication();
  TkezWSConnectionAuthentication& state = connection->Authentication();
  state.Reset();
  const bool bearer = SameText(AAuthType, "Bearer");
  // A token is handled whatever its verdict: a failed one is answered 401 with
  // "WWW-Authenticate: Bearer" by DoBeforeHTTPCommand.
  auto checkToken = [&](TkezHTTPComponentServerAuthToken_Base* aComponent,
                        TwsAuthentication aType) {
    state.AuthType = aType;
    state.Authenticated = aComponent->IsTokenValid(connection, AAuthData);
    VHandled = true;
  };
  if (options.OAuth.OAuth2 != nullptr && bearer) {
    checkToken(options.OAuth.OAuth2, authOAuth2);
  } else if (options.OAuth.OAuth2Provider != nullptr && bearer) {
    checkToken(options.OAuth.OAuth2Provider, authOAuth2Provider);
  } else if (options.JWT.JWT == nullptr || !bearer) {
    DoUnknownAuthentication(connection, AAuthType, AAuthData, VUsername, VPassword, VHandled);
    state.Authenticated = VHandled;
  } else {
    checkToken(options.JWT.JWT, authJWT);
  }
}

bool TkezWSHTTPServer::DoDocumentRootFile(TkezWSConnectionServer* Connection,
                                          TIdHTTPRequestInfo& ARequestInfo,
                                          TIdHTTPResponseInfo& AResponseInfo) {
  const TFileSettings& settings = FileSettings();
  if (settings.DocumentRoot.empty()) return false;
  std::string path;
  if (!kezDocumentRootPath(settings.DocumentRoot, ARequestInfo.Document, path)) {
    AResponseInfo.SetResponseNo(404);
    return true;
  }
  // A kept file whose changes the kernel reports needs no stat.
  std::shared_ptr<const TBytes> content = FDocumentRootCache.FindWatched(path);
  struct stat info {};
  if (!content && (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))) return false;
  if (!content) content = FDocumentRootCache.Find(path, info);
  std::unique_ptr<TStream> stream;
  if (content) {
    stream = std::make_unique<TkezSharedBytesStream>(std::move(content));
  } else {
    // Sent from the file as it is read: a whole file in memory per request would let a few
    // requests for a large document exhaust it.
    stream = std::make_unique<TFileStream>(path, fmOpenRead | fmShareDenyWrite);
  }
  const std::string& charset = settings.Charset;
  AResponseInfo.CharSet = charset;
  AResponseInfo.SetContentType(FHTTPServer->HTTP().MIMETable().GetFileMIMEType(path));
  if (!AResponseInfo.CharSet.empty() || charset.empty()) AResponseInfo.CharSet = charset;
  AResponseInfo.ContentStream = std::move(stream);
  return true;
}

void TkezWSHTTPServer::DoAddAltSvcHeader(TkezWSConnectionServer* Connection,
                                         TIdHTTPResponseInfo& AResponseInfo) {
  if (Connection == nullptr) return;
  const std::string line = Connection->AltSvc();
  if (!line.empty()) AResponseInfo.CustomHeaders.Add(line);
}

bool TkezWSHTTPServer::DoForwardHTTP(TkezWSConnectionServer* Connection,
                                     TIdHTTPRequestInfo& ARequestInfo,
                                     TIdHTTPResponseInfo& AResponseInfo) {
  if (!OnBeforeForwardHTTP || Connection == nullptr) return false;
  TkezWSServerForwardHTTP& forward = Connection->Forward_HTTP();
  forward.Document = ARequestInfo.Document;
  OnBeforeForwardHTTP(Connection, ARequestInfo, forward);
  if (!forward.Enabled) return false;
  TIdHTTP client;
  try {
    const TIdSSLOptions& tls = forward.TLSOptions();
    client.TLSOptions.VerifyCertificate = tls.VerifyMode.Contains(sslvrfPeer);
    client.TLSOptions.RootCertFile = tls.RootCertFile;
    client.TLSOptions.CertFile = tls.CertFile;
    client.TLSOptions.KeyFile = tls.KeyFile;
    client.TLSOptions.CipherList = tls.CipherList;
    client.TLSOptions.Version = ClientVersionOf(tls);
    // Replies of every code are passed back as they came.
    client.NoProtocolErrorException = true;
    client.Request.ProcessHeaders(ARequestInfo.RawHeaders);
    kezFilterForwardHeaders(ARequestInfo.RawHeaders, client.Request.CustomHeaders);
    client.Request.CustomHeaders.Add("X-Forwarded-For: " + Connection->IP());
    client.Request.CustomHeaders.Add("X-Forwarded-Host: " + ARequestInfo.Host);
    const char* method = MethodOf(ARequestInfo.CommandType);
    if (method == nullptr) method = ARequestInfo.Command.c_str();
    TStream* body = nullptr;
    TStringStream formBody(ARequestInfo.FormParams);
    if (ARequestInfo.CommandType == hcPOST || ARequestInfo.CommandType == hcPUT) {
      // A form body has been read into FormParams already; any other is still the stream.
      body = ARequestInfo.PostStream ? ARequestInfo.PostStream.get() : &formBody;
      body->SetPosition(0);
    }
    // The query goes along: without it the target would answer another request.
    std::string url = forward.GetForwardURL();
    if (!ARequestInfo.QueryParams.empty()) url += "?" + ARequestInfo.QueryParams;
    auto reply = std::make_unique<TMemoryStream>();
    client.DoRequest(method, url, body, reply.get());
    AResponseInfo.RawHeaders = client.Response.RawHeaders;
    AResponseInfo.ProcessHeaders();
    AResponseInfo.TransferEncoding.clear();
    AResponseInfo.CustomHeaders.Clear();
    kezFilterForwardHeaders(client.Response.RawHeaders, AResponseInfo.CustomHeaders);
    AResponseInfo.SetResponseNo(client.ResponseCode());
    if (reply->Size() > 0) {
      reply->SetPosition(0);
      AResponseInfo.ContentStream = std::move(reply);
    } else {
      AResponseInfo.ContentText.clear();
      AResponseInfo.ContentLength = 0;
    }
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(Connection, ARequestInfo, AResponseInfo, nullptr);
  } catch (const std::exception& e) {
    AResponseInfo.SetResponseNo(client.ResponseCode() < 1 ? 500 : client.ResponseCode());
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(Connection, ARequestInfo, AResponseInfo, &e);
  }
  return true;
}

// Uploads

void TkezWSHTTPServer::OnCreatePostStreamEvent(TIdContext* AContext, const TIdHeaderList& AHeaders,
                                               std::unique_ptr<TStream>& VPostStream) {
  const TkezHTTPUploadFilesServer upload = HTTPUploadFiles();
  if (upload.StreamType != pstFileStream) return;
  if (upload.MinSize > 0) {
    int64_t length = StrToInt64Def(AHeaders.Values("Content-Length"), 0);
    if (length < upload.MinSize) return;
  }
  if (!kezContainsText(AHeaders.Values("Content-Type"), "multipart/form-data")) return;
  // Choosing a free name and creating the file is one step for every upload of the process:
  // two arriving in the same millisecond would otherwise share, and interleave, one file.
  static std::mutex naming;
  std::lock_guard<std::mutex> guard(naming);
  std::string name;
  do {
    name = upload.SaveDirectory + FormatDateTime("yyyymmddhhnnsszzz", Now()) + kUploadSuffix;
  } while (FileExists(name) && (std::this_thread::sleep_for(std::chrono::milliseconds(1)), true));
  VPostStream = std::make_unique<TFileStream>(name, fmCreate);
}

void TkezWSHTTPServer::OnDoneWithPostStreamEvent(TIdContext* AContext,
                                                 TIdHTTPRequestInfo& ARequestInfo, bool& VCanFree) {
  auto* file = dynamic_cast<TFileStream*>(ARequestInfo.PostStream.get());
  if (file == nullptr) return;
  const std::string name = file->FileName();
  if (name.size() < std::string_view(kUploadSuffix).size() ||
      name.compare(name.size() - std::string_view(kUploadSuffix).size(), std::string::npos,
                   kUploadSuffix) != 0) {
    return;
  }
  const TkezHTTPUploadFilesServer upload = HTTPUploadFiles();
  if (!upload.RemoveBoundaries) return;
  // The temporary file goes whatever the decoding does.
  std::unique_ptr<TStream> stream = std::move(ARequestInfo.PostStream);
  VCanFree = false;
  struct TRemove {
    std::string Name;
    std::unique_ptr<TStream>& Stream;
    ~TRemove() {
      Stream.reset();
      std::remove(Name.c_str());
    }
  } remove{name, stream};
  TkezHTTPMultipartFormDataDecoder decoder;
  decoder.OnBeforeSaveFile = [this](TObject* sender, std::string& fileName, std::string& path) {
    DoHTTPUploadBeforeSaveFile(sender, fileName, path);
  };
  decoder.OnAfterSaveFile = [this](TObject* sender, const std::string& fileName,
                                   const std::string& path) {
    DoHTTPUploadAfterSaveFile(sender, fileName, path);
  };
  decoder.OnReadInput = [this](TObject* sender, const std::string& field,
                               const std::string& value) {
    DoHTTPUploadReadInput(sender, field, value);
  };
  const std::string boundary =
      ExtractHeaderSubItem(ARequestInfo.RawHeaders.Values("Content-Type"), "boundary");
  decoder.ExtractFiles(*stream, boundary, upload.SaveDirectory);
}

// HTTP/2

bool TkezWSHTTPServer::IsHTTP2Preface(std::string_view aBuffered) const {
  if (aBuffered.empty()) return false;
  const size_t compared = std::min(aBuffered.size(), kHTTP2PrefaceLength);
  if (aBuffered.substr(0, compared) != kHTTP2Preface.substr(0, compared)) return false;
  return HTTP2Options().Enabled;
}

void TkezWSHTTPServer::DoStartHTTP2(TIdContext* AContext, TkezWSConnectionServer* Connection,
                                    TIdIOHandler& aIO) {
  const TkezWSHTTP2Server_Options http2 = HTTP2Options();
  Connection->SetTransport(trpHTTP2);
  Connection->SetNotifyConnection(http2.Events.OnConnect);
  Connection->SetNotifyDisconnection(http2.Events.OnDisconnect);
  Connection->HeadersRequest().Clear();
  Connection->FOnHTTP2Request = [this, AContext](TkezWSConnection_Base_HTTP2& aConnection,
                                                 TkezHTTP2Request& aRequest, uint32_t aPush) {
    OnHTTP2RequestEvent(AContext, static_cast<TkezWSConnectionServer*>(&aConnection), aRequest,
                        aPush);
  };
  Connection->FOnHTTP2CreatePostStream = [this, AContext](const TkezHTTP2_HeaderList& aHeaders) {
    return OnHTTP2CreatePostStreamEvent(AContext, aHeaders);
  };
  // Bodies held in memory are bounded; uploads to files are not.
  const bool toFiles = HTTPUploadFiles().StreamType == pstFileStream;
  Connection->HTTP2Frame().SetMaxRequestBodySize(toFiles ? 0 : kMaxMemoryBody);
  aIO.InputBuffer().Remove(kHTTP2PrefaceLength);
  Connection->DoHTTP2Start(http2.Settings, http2.FragmentedData);
  Connection->SetEnabled(true);
  Connection->DoOnUpdate(uptConnected);
  // Frames that came with the preface are handled in the same pass.
  if (aIO.InputBuffer().Size() > 0) Connection->DoReadData(true);
}

std::unique_ptr<TStream> TkezWSHTTPServer::OnHTTP2CreatePostStreamEvent(
    TIdContext* AContext, const TkezHTTP2_HeaderList& aHeaders) {
  TIdHeaderList headers;
  for (const TkezHTTP2_TableEntry& field : aHeaders) {
    if (field.FName == "content-length") headers.AddValue("Content-Length", field.FValue);
    if (field.FName == "content-type") headers.AddValue("Content-Type", field.FValue);
  }
  std::unique_ptr<TStream> stream;
  OnCreatePostStreamEvent(AContext, headers, stream);
  return stream;
}

void TkezWSHTTPServer::DoHTTP2RequestInfo(TkezWSConnectionServer* Connection,
                                          TkezHTTP2Request& aRequest,
                                          TIdHTTPRequestInfo& ARequestInfo) {
  const std::string method(aRequest.Header(":method"));
  const std::string path(aRequest.Header(":path"));
  ARequestInfo.RawHTTPCommand = method + " " + path + " HTTP/2";
  ARequestInfo.Command = method;
  ARequestInfo.Version = "HTTP/2";
  ARequestInfo.VersionMajor = 2;
  ARequestInfo.VersionMinor = 0;
  ARequestInfo.RemoteIP = Connection->IP();
  ARequestInfo.SetRequestTarget(path);
  const std::string_view authority = aRequest.Header(":authority");
  if (!authority.empty()) ARequestInfo.RawHeaders.AddValue("Host", authority);
  for (const TkezHTTP2_TableEntry& field : aRequest.FHeaders) {
    if (field.FName.empty() || field.FName[0] == ':') continue;
    // A host field never overrides the authority.
    if (!authority.empty() && field.FName == "host") continue;
    ARequestInfo.RawHeaders.AddValue(field.FName, field.FValue);
  }
  if (aRequest.FPostStream) {
    aRequest.FPostStream->SetPosition(0);
    ARequestInfo.PostStream = std::move(aRequest.FPostStream);
  } else if (!aRequest.FBody.empty()) {
    auto body = std::make_unique<TMemoryStream>();
    body->WriteBuffer(aRequest.FBody.data(), static_cast<int64_t>(aRequest.FBody.size()));
    body->SetPosition(0);
    ARequestInfo.PostStream = std::move(body);
  }
  FHTTPServer->HTTP().DecodeRequest(ARequestInfo);
}

bool TkezWSHTTPServer::DoHTTP2Bridges(TkezWSConnectionServer* Connection,
                                      TkezHTTP2Request& aRequest, uint32_t aStream) {
  const std::string_view method = aRequest.Header(":method");
  const std::string_view path = aRequest.Header(":path");
  // The thread's own, reused: its room stays from one request to the next.
  thread_local std::string line;
  line.assign(method).append(" ").append(path).append(" HTTP/2");
  if (DoBuiltInFile(Connection, line, aStream, false)) return true;
  if (method != "POST") return false;
  // The bridges read the request's header lines: those of this stream, as HTTP/1 would send
  // them.
  std::string lines = "POST " + std::string(path) + " HTTP/2\r\n";
  const std::string_view authority = aRequest.Header(":authority");
  if (!authority.empty()) lines += "Host: " + std::string(authority) + "\r\n";
  for (const TkezHTTP2_TableEntry& field : aRequest.FHeaders) {
    if (!field.FName.empty() && field.FName[0] != ':')
      lines += field.FName + ": " + field.FValue + "\r\n";
  }
  TStringList& headers = Connection->HeadersRequest();
  headers.SetText(lines);
  const bool xhr = kezIsXHRRequest(headers);
  if (!xhr && !kezIsProtocolPOSTRequest(headers)) {
    headers.Clear();
    return false;
  }
  TMemoryStream body;
  if (aRequest.FPostStream) {
    const TBytes bytes =
        (aRequest.FPostStream->SetPosition(0), aRequest.FPostStream->ReadRemaining());
    body.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  } else if (!aRequest.FBody.empty()) {
    body.WriteBuffer(aRequest.FBody.data(), static_cast<int64_t>(aRequest.FBody.size()));
  }
  if (!Authentication().Enabled || DoAuthenticateBridge(Connection)) {
    if (xhr) {
      DoXHRRequest(Connection, &body, static_cast<int>(aStream));
    } else {
      DoProtocolHTTPRequest(Connection, &body, static_cast<int>(aStream));
    }
  }
  headers.Clear();
  return true;
}

void TkezWSHTTPServer::OnHTTP2RequestEvent(TIdContext* AContext, TkezWSConnectionServer* Connection,
                                           TkezHTTP2Request& aRequest,
                                           uint32_t aStreamIdentifierPush) {
  const uint32_t requestStream = aRequest.FStreamIdentifier;
  const uint32_t stream = aStreamIdentifierPush != 0 ? aStreamIdentifierPush : requestStream;
  const TkezWSConnection_Base_HTTP2::TCurrentStream current(*Connection, stream);
  try {
    if (DoHTTP2Bridges(Connection, aRequest, stream)) {
      // A stream is always answered: where HTTP/1 would just close, the stream gets a 404.
      if (!Connection->HTTP2CurrentStreamAnswered())
        Connection->DoWriteHTTP2Status(404, "Not Found", stream);
      return;
    }
    if (DoHTTP2DocumentRootFile(Connection, aRequest, requestStream, aStreamIdentifierPush)) return;
    TIdHTTPRequestInfo request;
    // What handlers write themselves (the header, files served in pieces) is collected and
    // sent as frames afterwards.
    std::string written;
    TIdHTTPResponseInfo response(
        &request,
        [&written](const void* aData, size_t aSize) {
          written.append(static_cast<const char*>(aData), aSize);
        },
        &FHTTPServer->HTTP().MIMETable());
    response.ServerSoftware = kezServerSoftware;
    DoHTTP2RequestInfo(Connection, aRequest, request);
    struct TDoneWithPostStream {
      TIdHTTPProcessor& Processor;
      TIdContext* Context;
      TIdHTTPRequestInfo& Request;
      ~TDoneWithPostStream() {
        try {
          Processor.DoneWithPostStream(Context, Request);
        } catch (...) {
        }
      }
    } done{FHTTPServer->HTTP(), AContext, request};
    if (!FHTTPServer->HTTP().DoCommand(AContext, request, response)) {
      Connection->HTTP2Frame().WriteResetStream(stream, h2erINTERNAL_ERROR);
      return;
    }
    if (response.HeaderHasBeenWritten()) response.WriteContent();
    // An upload is in place before the client hears it is.
    FHTTPServer->HTTP().DoneWithPostStream(AContext, request);
    DoHTTP2Response(Connection, request, response, written, requestStream, aStreamIdentifierPush);
  } catch (const EIdSilentException&) {
    throw;
  } catch (const std::exception& e) {
    // One request's failure ends its stream, not the connection.
    if (!Connection->HTTP2CurrentStreamAnswered())
      Connection->HTTP2Frame().WriteResetStream(stream, h2erINTERNAL_ERROR);
    DoError(Connection, e.what());
  }
}

namespace {

// A response the handlers wrote as HTTP/1 text: its status, header lines and body.
bool ParseWrittenResponse(std::string_view aWritten, TkezHTTP2_HeaderList& aFields,
                          std::string_view& aBody) {
  const size_t end = aWritten.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = aWritten.substr(0, end);
  aBody = aWritten.substr(end + 4);
  const size_t lineEnd = std::min(head.find("\r\n"), head.size());
  const std::string_view statusLine = head.substr(0, lineEnd);
  const size_t space = statusLine.find(' ');
  if (space == std::string_view::npos || statusLine.size() < space + 4) return false;
  aFields.emplace_back(":status", std::string(statusLine.substr(space + 1, 3)));
  head.remove_prefix(std::min(lineEnd + 2, head.size()));
  while (!head.empty()) {
    const size_t next = std::min(head.find("\r\n"), head.size());
    std::string_view name;
    std::string_view value;
    if (TIdHeaderList::SplitLine(head.substr(0, next), name, value) && !name.empty())
      aFields.emplace_back(std::string(name), std::string(value));
    head.remove_prefix(std::min(next + 2, head.size()));
  }
  return true;
}

}  // namespace

void TkezWSHTTPServer::DoHTTP2Response(TkezWSConnectionServer* Connection,
                                       TIdHTTPRequestInfo& ARequestInfo,
                                       TIdHTTPResponseInfo& AResponseInfo,
                                       std::string_view aWritten, uint32_t aStreamIdentifierRequest,
                                       uint32_t aStreamIdentifierPush) {
  const uint32_t stream =
      aStreamIdentifierPush != 0 ? aStreamIdentifierPush : aStreamIdentifierRequest;
  TkezHTTP2_HeaderList fields;
  std::unique_ptr<TkezHTTP2_DataSource> body;
  if (AResponseInfo.HeaderHasBeenWritten()) {
    std::string_view text;
    if (!ParseWrittenResponse(aWritten, fields, text)) {
      Connection->HTTP2Frame().WriteResetStream(stream, h2erINTERNAL_ERROR);
      return;
    }
    if (!text.empty())
      body = std::make_unique<TkezHTTP2_BytesSource>(TBytes(text.begin(), text.end()));
  } else {
    AResponseInfo.PrepareHeaders();
    fields.emplace_back(":status", std::to_string(AResponseInfo.ResponseNo()));
    for (const std::string& line : AResponseInfo.RawHeaders) {
      std::string_view name;
      std::string_view value;
      if (TIdHeaderList::SplitLine(line, name, value) && !name.empty())
        fields.emplace_back(std::string(name), std::string(value));
    }
    for (int i = 0; i < AResponseInfo.Cookies.Count(); ++i)
      fields.emplace_back("set-cookie", AResponseInfo.Cookies[i].ServerCookie());
    const int code = AResponseInfo.ResponseNo();
    const bool bodyAllowed =
        ARequestInfo.CommandType != hcHEAD && code / 100 != 1 && code != 204 && code != 304;
    if (bodyAllowed && !AResponseInfo.ContentText.empty()) {
      const std::string& text = AResponseInfo.ContentText;
      body = std::make_unique<TkezHTTP2_BytesSource>(TBytes(text.begin(), text.end()));
    } else if (bodyAllowed && AResponseInfo.ContentStream) {
      if (AResponseInfo.FreeContentStream) {
        body = std::make_unique<TkezHTTP2_StreamSource>(std::move(AResponseInfo.ContentStream),
                                                        AResponseInfo.ContentLength);
      } else {
        // Not ours to keep past the request: sent from a copy.
        AResponseInfo.ContentStream->SetPosition(0);
        body =
            std::make_unique<TkezHTTP2_BytesSource>(AResponseInfo.ContentStream->ReadRemaining());
      }
    }
  }
  if (ARequestInfo.CommandType == hcGET && aStreamIdentifierPush == 0)
    DoHTTP2PushPromises(Connection, ARequestInfo.Document, ARequestInfo.Host,
                        aStreamIdentifierRequest);
  Connection->DoWriteHTTP2Response(stream, fields, std::move(body));
}

void TkezWSHTTPServer::DoHTTP2PushPromises(TkezWSConnectionServer* Connection,
                                           const std::string& aDocument,
                                           const std::string& aAuthority,
                                           uint32_t aStreamIdentifierRequest) {
  // Promised before the answer's DATA, so that the client does not ask for them itself.
  if (!Connection->HTTP2Frame().PeerSettings().FEnablePush) return;
  const std::string scheme = IsTLSConnection(Connection) ? "https" : "http";
  for (const std::string& link : GetPushPromiseLinks(aDocument))
    Connection->DoWriteHTTP2PushPromise(link, aAuthority, scheme, aStreamIdentifierRequest);
}

bool TkezWSHTTPServer::DirectHTTP2Files() const {
  // A derived class may have replaced a step of the general path.
  return typeid(*this) == typeid(TkezWSHTTPServer) ||
         typeid(*this) == typeid(TkezWebSocketHTTPServer);
}

bool TkezWSHTTPServer::DoHTTP2DocumentRootFile(TkezWSConnectionServer* Connection,
                                               const TkezHTTP2Request& aRequest,
                                               uint32_t aStreamIdentifierRequest,
                                               uint32_t aStreamIdentifierPush) {
  // Anything that could make the general path answer otherwise sends the request there:
  // forwarding, authentication, sessions, a credential for the parsing hook, a body, a method
  // or target the general path would rewrite.
  const std::string_view method = aRequest.Header(":method");
  const bool head = method == "HEAD";
  if (!head && method != "GET") return false;
  const std::string_view target = aRequest.Header(":path");
  if (target.empty() || target[0] != '/' || target.starts_with("//")) return false;
  if (!aRequest.FBody.empty() || aRequest.FPostStream) return false;
  if (!DirectHTTP2Files() || OnBeforeForwardHTTP || SessionState() || AuthenticationEnabled())
    return false;
  for (const TkezHTTP2_TableEntry& field : aRequest.FHeaders) {
    if (field.FName == "authorization") return false;
  }
  const TFileSettings& settings = FileSettings();
  if (settings.DocumentRoot.empty()) return false;
  // The document as the general path decodes it.
  std::string document;
  TIdURI::DecodeTargetPath(target, document);
  // The thread's own, reused: its room stays from one request to the next.
  thread_local std::string path;
  if (!kezDocumentRootPath(settings.DocumentRoot, document, path)) return false;
  // A kept file whose changes the kernel reports needs no stat.
  std::shared_ptr<const TBytes> content = FDocumentRootCache.FindWatched(path);
  struct stat info {};
  if (!content && (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))) return false;
  // The thread's list, reused: its strings keep their room from one answer to the next. A
  // nested answer (none is expected) takes a list of its own.
  thread_local TkezHTTP2_HeaderList reused;
  thread_local bool reusedBusy = false;
  TkezHTTP2_HeaderList own;
  TkezHTTP2_HeaderList& fields = reusedBusy ? own : reused;
  struct TBusy {
    bool& Flag;
    bool Was;
    ~TBusy() { Flag = Was; }
  } busy{reusedBusy, reusedBusy};
  reusedBusy = true;
  fields.resize(5);
  const auto set = [&fields](size_t aIndex, std::string_view aName, std::string_view aValue) {
    TkezHTTP2_TableEntry& field = fields[aIndex];
    // Names and most values are those of the thread's previous answer: a compare is cheaper
    // than an assignment.
    if (field.FName != aName) field.FName.assign(aName);
    if (field.FValue != aValue) field.FValue.assign(aValue);
    field.FSensitive = false;
  };
  set(1, "content-type", std::string_view());
  std::string& type = fields[1].FValue;
  FHTTPServer->HTTP().MIMETable().FileMIMEType(path, type);
  // A type with parameters or blanks, or a charset that needs cleaning, is left to the general
  // path's header rules.
  const std::string& charset = settings.Charset;
  // One pass each; find_first_of would search the set for every byte.
  const auto notPlain = [](char c) {
    return c == ';' || c == '\r' || c == '\n' || c == '\t' || c == ' ';
  };
  const auto lineBreak = [](char c) { return c == '\r' || c == '\n'; };
  if (type.empty() || std::any_of(type.begin(), type.end(), notPlain) ||
      std::any_of(charset.begin(), charset.end(), lineBreak))
    return false;
  if (!content) content = FDocumentRootCache.Find(path, info);
  int64_t size = 0;
  std::unique_ptr<TkezHTTP2_DataSource> body;
  if (content) {
    size = static_cast<int64_t>(content->size());
    if (!head) body = std::make_unique<TkezHTTP2_SharedBytesSource>(std::move(content));
  } else {
    std::unique_ptr<TStream> stream;
    try {
      stream = std::make_unique<TFileStream>(path, fmOpenRead | fmShareDenyWrite);
    } catch (const std::exception&) {
      return false;  // the general path reports it
    }
    size = stream->Size();
    if (!head) body = std::make_unique<TkezHTTP2_StreamSource>(std::move(stream), size);
  }
  set(0, ":status", "200");
  if (!charset.empty()) type.append("; charset=").append(charset);
  char digits[24];
  const auto [sizeEnd, sizeError] = std::to_chars(std::begin(digits), std::end(digits), size);
  set(2, "content-length", std::string_view(digits, static_cast<size_t>(sizeEnd - digits)));
  set(3, "date", HTTPDateNow());
  set(4, "server", kezServerSoftware);
  if (!head && aStreamIdentifierPush == 0) {
    std::string_view authority = aRequest.Header(":authority");
    if (authority.empty()) authority = aRequest.Header("host");
    DoHTTP2PushPromises(Connection, document, std::string(authority), aStreamIdentifierRequest);
  }
  Connection->DoWriteHTTP2Response(
      aStreamIdentifierPush != 0 ? aStreamIdentifierPush : aStreamIdentifierRequest, fields,
      std::move(body));
  return true;
}

void TkezWSHTTPServer::PushPromiseAddPreLoadLinks(const std::string& aPathMatch,
                                                  const TStringList& aLinks) {
  const std::lock_guard lock(FPushPromiseLock);
  FPushPromiseList[aPathMatch] = aLinks;
}

void TkezWSHTTPServer::PushPromiseRemovePreLoadLinks(const std::string& aPathMatch) {
  const std::lock_guard lock(FPushPromiseLock);
  FPushPromiseList.erase(aPathMatch);
}

TStringList TkezWSHTTPServer::GetPushPromiseLinks(const std::string& aPath) const {
  const std::lock_guard lock(FPushPromiseLock);
  const auto found = FPushPromiseList.find(aPath);
  return found == FPushPromiseList.end() ? TStringList() : found->second;
}
