#include "uWebRTCServer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>

#include "Codecs.h"
#include "Exceptions.h"
#include "Format.h"
#include "IdHTTPHeaderInfo.h"
#include "SysUtils.h"
#include "kezBase_Helpers.h"
#include "kezJSON.h"
#include "kezOperatorSettings.h"
#include "kezWebSocket.h"
#include "kezWebSocket_Helpers.h"
#include "kezWebSocket_Protocol_AppRTC_Server.h"

namespace {

std::unique_ptr<TkezCommandLog_WebRTC> CommandLog;

constexpr const char* kPageTemplate = "kezAppRTC.htm";
// How a failed TLS handshake of the server reads.
constexpr const char* kTLSAcceptFailure = "Error accepting connection with SSL.";
constexpr const char* kRoomPlaceholder = "{%room%}";

void ReadEnvironment(const char* aName, std::string& aValue) {
  const char* value = std::getenv(aName);
  if (value != nullptr && *value != '\0') aValue = value;
}

}  // namespace

void TkezICEServerSettings::LoadFromEnvironment() {
  ReadEnvironment("KEZ_STUN_IPV4", STUNIPv4);
  ReadEnvironment("KEZ_STUN_IPV6", STUNIPv6);
  ReadEnvironment("KEZ_TURN_IPV4", TURNIPv4);
  ReadEnvironment("KEZ_TURN_IPV6", TURNIPv6);
  ReadEnvironment("KEZ_TURN_USERNAME", TURNUserName);
  ReadEnvironment("KEZ_TURN_CREDENTIAL", TURNCredential);
}

std::string kezICEServersText(const TkezICEServerSettings& aSettings) {
  const std::string stun4 = JSONStringContent(aSettings.STUNIPv4);
  const std::string stun6 = JSONStringContent(aSettings.STUNIPv6);
  const std::string turn4 = JSONStringContent(aSettings.TURNIPv4);
  const std::string turn6 = JSONStringContent(aSettings.TURNIPv6);
  return "{\"lifetimeDuration\": \"86400s\",\"iceServers\": [{\"urls\": [\"stun:" + stun4 +
         ":19302\",\"stun:[" + stun6 + "]:19302\"]},{\"urls\": [\"turn:" + turn4 +
         ":19305?transport=udp\",\"turn:[" + turn6 + "]:19305?transport=udp\",\"turn:" + turn4 +
         ":19305?transport=tcp\",\"turn:[" + turn6 + "]:19305?transport=tcp\"],\"username\": \"" +
         JSONStringContent(aSettings.TURNUserName) + "\",\"credential\": \"" +
         JSONStringContent(aSettings.TURNCredential) +
         "\",\"maxRateKbps\": \"8000\"}],\"blockStatus\": \"NOT_BLOCKED\","
         "\"iceTransportPolicy\": \"all\"}";
}

TkezTURNCredentials kezTURNCredentials(const std::string& aSecret, const std::string& aName,
                                       int64_t aExpiry) {
  TkezTURNCredentials credentials;
  credentials.UserName = std::to_string(aExpiry) + ":" + aName;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), aSecret.data(), static_cast<int>(aSecret.size()),
           reinterpret_cast<const uint8_t*>(credentials.UserName.data()),
           credentials.UserName.size(), digest, &length) == nullptr) {
    throw Exception("HMAC-SHA1 failed for the TURN credential");
  }
  credentials.Credential = Base64Encode(std::span<const uint8_t>(digest, length));
  return credentials;
}

std::string kezJavaScriptString(const std::string& aText) {
  std::string out = "'";
  out.reserve(aText.size() + 2);
  for (size_t i = 0; i < aText.size(); ++i) {
    const auto c = static_cast<unsigned char>(aText[i]);
    switch (c) {
      case '\'':
      case '"':
      case '\\':
      case '<':
      case '>':
      case '&':
        out += "\\x" + IntToHex(c, 2);
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x" + IntToHex(c, 2);
    } else if (c == 0xE2 && i + 2 < aText.size() && aText[i + 1] == '\x80' &&
               (aText[i + 2] == '\xA8' || aText[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line inside a JavaScript literal.
      out += aText[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '\'';
  return out;
}

// The host

TkezCommandLog_WebRTC::TkezCommandLog_WebRTC() {
  ICEServers.LoadFromEnvironment();
}

TkezCommandLog_WebRTC::~TkezCommandLog_WebRTC() {
  // Nothing may reach the page producer or the protocol while they go.
  StopCommandServer();
  StopWSServer();
  {
    std::lock_guard<std::mutex> guard(FPageLock);
    FPageAppRTC.reset();
  }
  FWebRTC.reset();
}

TkezWSProtocol_AppRTC_Server* TkezCommandLog_WebRTC::GetWebRTC() {
  if (FWebRTC) return FWebRTC.get();
  auto protocol = std::make_unique<TkezWSProtocol_AppRTC_Server>();
  protocol->OnConnect = [this](TkezWSConnection* c) { OnWebRTCConnect(c); };
  protocol->OnDisconnect = [this](TkezWSConnection* c, uint32_t code) {
    OnWebRTCDisconnect(c, code);
  };
  protocol->OnError = [this](TkezWSConnection* c, const std::string& e) { OnWebRTCError(c, e); };
  protocol->OnException = [this](TkezWSConnection* c, const std::exception& e) {
    OnWebRTCException(c, e);
  };
  protocol->OnMessage = [this](TkezWSConnection* c, const std::string& t) {
    OnWebRTCMessage(c, t);
  };
  protocol->OnSubscription = [this](TkezWSConnection* c, const std::string& s) {
    OnWebRTCSubscription(c, s);
  };
  protocol->OnUnSubscription = [this](TkezWSConnection* c, const std::string& s) {
    OnWebRTCUnSubscription(c, s);
  };
  TkezWSAppRTC_Options options = protocol->AppRTC();
  options.IceServers.SetText(kezICEServersText(ICEServers));
  protocol->SetAppRTC(options);
  const TkezOperatorSettings& settings = kezOperatorSettings();
  TkezWSAppRTC_Limits limits;
  limits.RoomGraceSeconds = settings.RoomGraceSeconds;
  limits.MaxRooms = settings.MaxRooms;
  limits.MaxQueuedMessages = settings.MaxQueuedMessages;
  protocol->SetLimits(limits);
  // Relays are timed only for someone who reads them.
  protocol->SetCounting(settings.Metrics);
  protocol->OnRefused = [this](const std::string& request, const std::string& reason) {
    (request == "join" ? FHostCounters.RefusedJoins : FHostCounters.RefusedMessages)
        .fetch_add(1, std::memory_order_relaxed);
    DoLog(R"({"event": "refused", "params": {"request": ")" + kezEventText(request) +
          R"(", "reason": ")" + kezEventText(reason) + R"("}})");
  };
  if (!settings.TURNSecret.empty()) {
    protocol->OnIceServers = [ice = ICEServers, secret = settings.TURNSecret,
                              ttl = settings.TURNTTL] {
      const int64_t expiry = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() +
                             ttl;
      const TkezTURNCredentials account = kezTURNCredentials(secret, ice.TURNUserName, expiry);
      TkezICEServerSettings now = ice;
      now.TURNUserName = account.UserName;
      now.TURNCredential = account.Credential;
      return kezICEServersText(now) + "\r\n";
    };
  }

  TkezWebSocketHTTPServer* server = GetWSServer();
  if (settings.SendQueueBytes > 0) {
    TkezWSSendQueue_Options sendQueue;
    sendQueue.Bytes = settings.SendQueueBytes;
    sendQueue.Policy =
        settings.SendQueueDrops ? TIdSendQueuePolicy::DropOldest : TIdSendQueuePolicy::Close;
    server->SetSendQueue(sendQueue);
    server->OnSendQueueLimit = [this](TkezWSConnection* c, TkezSendQueueLimit limit, size_t count) {
      OnSendQueueLimit(c, limit, count);
    };
  }
  server->OnCommandGet = [this](TIdContext* context, TIdHTTPRequestInfo& request,
                                TIdHTTPResponseInfo& response) {
    OnPageCommandGet(context, request, response);
  };
  if (!settings.RedisURL.empty()) ShareRoomsThroughRedis(*protocol, *server);
  protocol->SetServer(server);
  FWebRTC = std::move(protocol);

  server->Bindings().Add("127.0.0.1", 443);
  server->SetSSL(true);
  TkezWSSSL_Options ssl = server->SSLOptions();
  ssl.CertFile = "kez.pem";
  ssl.KeyFile = "kez.pem";
  ssl.RootCertFile = "kez.pem";
  ssl.Password.clear();
  ssl.Port = 443;
  server->SetSSLOptions(ssl);
  // The signalling page links its style sheet, a built-in file served only with HTML files on.
  TkezWSOptionsServer serverOptions = server->Options();
  serverOptions.HTMLFiles = true;
  server->SetOptions(serverOptions);
  return FWebRTC.get();
}

void TkezCommandLog_WebRTC::ShareRoomsThroughRedis(TkezWSProtocol_AppRTC_Server& aProtocol,
                                                   TkezWebSocketHTTPServer& aServer) {
  const TkezOperatorSettings& settings = kezOperatorSettings();
  TkezWSLoadBalancerServer_Options balancer = aServer.LoadBalancer();
  balancer.Enabled = true;
  balancer.RedisURL = settings.RedisURL;
  balancer.RedisRootCertFile = settings.RedisRootCertFile;
  balancer.Guid = kezNewGuidText();
  balancer.PresenceSeconds = settings.RedisPresenceSeconds;
  aServer.SetLoadBalancer(balancer);
  auto rooms = std::make_unique<TkezAppRTCRedisRooms>();
  kezRedisParseURL(settings.RedisURL, rooms->Endpoint);
  rooms->Endpoint.RootCertFile = settings.RedisRootCertFile;
  rooms->ServerGuid = balancer.Guid;
  rooms->PresenceSeconds = settings.RedisPresenceSeconds;
  rooms->GraceSeconds = settings.RoomGraceSeconds;
  rooms->RoomSeconds = settings.RedisRoomSeconds;
  rooms->MaxQueuedMessages = settings.MaxQueuedMessages;
  aProtocol.SetRedisRooms(std::move(rooms));
  aServer.OnLoadBalancerConnect = [this](TkezWSConnection*) {
    DoLog(R"({"event": "redis", "params": {"state": "connected"}})");
  };
  aServer.OnLoadBalancerDisconnect = [this](TkezWSConnection*, uint32_t) {
    DoLog(R"({"event": "redis", "params": {"state": "disconnected"}})");
  };
  aServer.OnLoadBalancerError = [this](TObject*, const std::string& error) {
    FHostCounters.Errors.fetch_add(1, std::memory_order_relaxed);
    DoLog(R"({"event": "error", "protocol": "redis", "description": ")" + kezEventText(error) +
          "\"}");
  };
}

void TkezCommandLog_WebRTC::DoProcessJSON() {
  if (GetJSONValue("message").AsString() == "start") {
    IkezObjectJSONPtr params = GetParams();
    const std::string host = GetJSONValue("host", params).AsString();
    const int32_t port = GetJSONValue("port", params).AsInteger();
    {
      std::lock_guard<std::mutex> guard(FHostLock);
      FHost = host;
      FPort = port;
    }
    // The schemes are the secure ones whatever the TLS setting: browsers reach the page over
    // TLS.
    TkezWSProtocol_AppRTC_Server* protocol = GetWebRTC();
    TkezWSAppRTC_Options options = protocol->AppRTC();
    options.RoomLink = "https://" + host + ":" + IntToStr(port) + "/r/";
    options.WebSocketURL = "wss://" + host + ":" + IntToStr(port);
    protocol->SetAppRTC(options);
  }
  GetWebRTC();
  TkezCommandLog_WSProtocolServer::DoProcessJSON();
}

void TkezCommandLog_WebRTC::DoHelp() {
  TkezCommandLog_WSProtocolServer::DoHelp();
}

// The signalling page

TPageProducer* TkezCommandLog_WebRTC::GetPageAppRTC() {
  if (FPageAppRTC) return FPageAppRTC.get();
  FPageAppRTC = std::make_unique<TPageProducer>();
  FPageAppRTC->OnHTMLTag = [this](TObject* sender, TTag tag, const std::string& tagString,
                                  TStringList& tagParams, std::string& replaceText) {
    OnHTMLTagEvent(sender, tag, tagString, tagParams, replaceText);
  };
  // A missing template fails this request; the producer stays, empty, for later ones.
  FPageAppRTC->LoadFromFile(kPageTemplate);
  return FPageAppRTC.get();
}

std::string TkezCommandLog_WebRTC::RenderPage(const std::string& aRoom) {
  std::string content;
  {
    std::lock_guard<std::mutex> guard(FPageLock);
    content = GetPageAppRTC()->Content();
  }
  return kezReplaceAll(content, kRoomPlaceholder, aRoom);
}

void TkezCommandLog_WebRTC::OnPageCommandGet(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                             TIdHTTPResponseInfo& AResponseInfo) {
  const std::string& document = ARequestInfo.Document;
  if (ServeMonitoring(ARequestInfo, AResponseInfo)) return;
  if (document == "/") {
    AResponseInfo.ContentText = RenderPage(std::string());
  } else if (UpperCase(document.substr(0, 2)) == "/R") {
    const std::string id = document.substr(document.rfind('/') + 1);
    AResponseInfo.ContentText = RenderPage("roomId: " + kezJavaScriptString(id) +
                                           ", roomLink: " + kezJavaScriptString(document) + ",");
  } else {
    AResponseInfo.SetResponseNo(404);
    return;
  }
  AResponseInfo.SetContentType("text/html");
  AResponseInfo.SetResponseNo(200);
}

void TkezCommandLog_WebRTC::OnHTMLTagEvent(TObject* Sender, TTag Tag, const std::string& TagString,
                                           TStringList& TagParams, std::string& ReplaceText) {
  std::lock_guard<std::mutex> guard(FHostLock);
  if (TagString == "port") {
    ReplaceText = IntToStr(FPort);
  } else if (TagString == "host") {
    ReplaceText = FHost;
  } else if (TagString == "ssl") {
    ReplaceText = "s";
  } else {
    ReplaceText.clear();
  }
}

// Monitoring

TkezServerGauges TkezCommandLog_WebRTC::Gauges() {
  TkezServerGauges gauges;
  gauges.UptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - FStarted)
          .count();
  TkezWebSocketHTTPServer* server = GetWSServer();
  struct TListGuard {
    TkezWebSocketHTTPServer* Server;
    ~TListGuard() { Server->UnLockList(); }
  };
  server->LockList();
  const TListGuard guard{server};
  gauges.Connections = server->Count();
  for (int i = 0; i < gauges.Connections; ++i) {
    TkezWSConnection* connection = server->GetConnectionByIndex(i);
    if (connection != nullptr && connection->Enabled()) ++gauges.WebSocketClients;
  }
  gauges.Rooms = GetWebRTC()->RoomCount();
  return gauges;
}

bool TkezCommandLog_WebRTC::ServeMonitoring(const TIdHTTPRequestInfo& aRequest,
                                            TIdHTTPResponseInfo& aResponse) {
  const TkezOperatorSettings& settings = kezOperatorSettings();
  const bool status = aRequest.Document == "/status";
  if (!settings.Metrics || (!status && aRequest.Document != "/metrics")) return false;
  if (!kezMetricsAccessAllowed(aRequest.RemoteIP, aRequest.RawHeaders.Values("Authorization"),
                               settings.MetricsToken)) {
    aResponse.SetResponseNo(403);
    aResponse.ContentText = "Forbidden";
    return true;
  }
  const TkezServerGauges gauges = Gauges();
  if (status) {
    aResponse.ContentText = kezStatusJSON(gauges);
    aResponse.SetContentType("application/json");
  } else {
    aResponse.ContentText = kezMetricsText(gauges, GetWebRTC()->Counters(), FHostCounters);
    aResponse.SetContentType("text/plain; version=0.0.4; charset=utf-8");
  }
  aResponse.SetResponseNo(200);
  return true;
}

// Event lines

void TkezCommandLog_WebRTC::OnWebRTCConnect(TkezWSConnection* Connection) {
  DoLog(Format(R"({"event": "connected", "protocol": "webrtc", "params":{"guid": "%s"}})",
               {kezGuidOf(Connection)}));
}

void TkezCommandLog_WebRTC::OnWebRTCDisconnect(TkezWSConnection* Connection, uint32_t Code) {
  DoLog(Format(
      R"({"event": "disconnected", "protocol": "webrtc", "code": %d, "params":{"guid": "%s"}})",
      {static_cast<int32_t>(Code), kezGuidOf(Connection)}));
}

void TkezCommandLog_WebRTC::OnWebRTCError(TkezWSConnection* Connection, const std::string& Error) {
  FHostCounters.Errors.fetch_add(1, std::memory_order_relaxed);
  DoLog(Format(
      R"({"event": "error", "protocol": "webrtc", "description": "%s", "params":{"guid": "%s"}})",
      {kezEventText(Error), kezGuidOf(Connection)}));
}

void TkezCommandLog_WebRTC::OnWebRTCException(TkezWSConnection* Connection,
                                              const std::exception& E) {
  const std::string message = kezExceptionMessage(E);
  (message == "HeartBeat Timeout exceeded." ? FHostCounters.HeartBeatDrops : FHostCounters.Errors)
      .fetch_add(1, std::memory_order_relaxed);
  DoLog(R"({"event": "error", "protocol": "webrtc", "description": ")" +
        kezEventText(kezExceptionMessage(E)) + "\"}");
}

void TkezCommandLog_WebRTC::CountHandshakeFailure(TkezWSConnection* Connection,
                                                  const std::string& aMessage) {
  if (aMessage.rfind(kTLSAcceptFailure, 0) == 0) {
    FHostCounters.TLSFailures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto* connection = dynamic_cast<TkezWSConnection_Base_Indy*>(Connection);
  if (connection != nullptr && !connection->Enabled() &&
      kezIsWebSocketRequest(connection->HeadersRequest()))
    FHostCounters.HandshakeFailures.fetch_add(1, std::memory_order_relaxed);
}

void TkezCommandLog_WebRTC::OnWSServerError(TkezWSConnection* Connection,
                                            const std::string& Error) {
  CountHandshakeFailure(Connection, Error);
  TkezCommandLog_WSProtocolServer::OnWSServerError(Connection, Error);
}

void TkezCommandLog_WebRTC::OnWSServerException(TkezWSConnection* Connection,
                                                const std::exception& E) {
  CountHandshakeFailure(Connection, kezExceptionMessage(E));
  TkezCommandLog_WSProtocolServer::OnWSServerException(Connection, E);
}

void TkezCommandLog_WebRTC::OnSendQueueLimit(TkezWSConnection* Connection,
                                             TkezSendQueueLimit aLimit, size_t aCount) {
  const char* what = nullptr;
  switch (aLimit) {
    case sqlDropped:
      FHostCounters.SendQueueDroppedMessages.fetch_add(aCount, std::memory_order_relaxed);
      return;
    case sqlDropping:
      FHostCounters.SendQueueDropStarts.fetch_add(1, std::memory_order_relaxed);
      FHostCounters.SendQueueDroppedMessages.fetch_add(aCount, std::memory_order_relaxed);
      what = "dropping";
      break;
    case sqlClosed:
      FHostCounters.SendQueueCloses.fetch_add(1, std::memory_order_relaxed);
      what = "closed";
      break;
    case sqlStalled:
      FHostCounters.SendQueueStalls.fetch_add(1, std::memory_order_relaxed);
      what = "stalled";
      break;
  }
  DoLog(Format(
      R"({"event": "sendqueue", "protocol": "webrtc", "params":{"guid": "%s", "limit": "%s"}})",
      {kezGuidOf(Connection), std::string(what)}));
}

void TkezCommandLog_WebRTC::OnWebRTCMessage(TkezWSConnection* Connection, const std::string& Text) {
  DoLog(
      Format(R"({"event": "message", "protocol": "webrtc", "text": "%s", "params":{"guid":"%s"}})",
             {kezEventText(Text), kezGuidOf(Connection)}));
}

void TkezCommandLog_WebRTC::OnWebRTCSubscription(TkezWSConnection* Connection,
                                                 const std::string& Subscription) {
  DoLog(Format(
      R"({"event": "subscribed", "protocol": "webrtc", "params":{"guid":"%s", "subscription": "%s"}})",
      {kezGuidOf(Connection), kezEventText(Subscription)}));
}

void TkezCommandLog_WebRTC::OnWebRTCUnSubscription(TkezWSConnection* Connection,
                                                   const std::string& Subscription) {
  DoLog(Format(
      R"({"event": "unsubscribed", "protocol": "webrtc", "params":{"guid":"%s", "subscription": "%s"}})",
      {kezGuidOf(Connection), kezEventText(Subscription)}));
}

// The process's host

TkezCommandLog_WebRTC* GetCommandLog() {
  if (!CommandLog) CommandLog = std::make_unique<TkezCommandLog_WebRTC>();
  return CommandLog.get();
}

void FreeCommandLog() {
  std::unique_ptr<TkezCommandLog_WebRTC> host = std::move(CommandLog);
  host.reset();
}
