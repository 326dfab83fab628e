// The WebRTC host, the class the program instantiates: the AppRTC signalling protocol on the
// host's WebSocket server, the signalling page at "/" and "/r/<room>", the default TLS binding,
// and one JSON event line for each of the protocol's events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "PageProducer.h"
#include "kezMetrics.h"
#include "kezWSProtocolServer.h"
#include "kezWebSocket_Classes_Indy.h"

class TIdContext;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;
class TkezWSProtocol_AppRTC_Server;

// Where browsers reach the STUN and TURN servers, and the TURN account they use.
class TkezICEServerSettings {
 public:
  std::string STUNIPv4 = "74.125.250.129";
  std::string STUNIPv6 = "2001:4860:4864:5:8000::1";
  std::string TURNIPv4 = "74.125.250.129";
  std::string TURNIPv6 = "2001:4860:4864:5:8000::1";
  std::string TURNUserName = "Pq7RtN2vLw8KhDs4Ue1Za/Bk5GyHn3Vd0X";
  std::string TURNCredential = "Rk8sQwLz3Nc5Hv0TyAe9Gm/Ud7P=";

  // Each setting from its environment variable when that is set and not empty:
  // KEZ_STUN_IPV4, KEZ_STUN_IPV6, KEZ_TURN_IPV4, KEZ_TURN_IPV6, KEZ_TURN_USERNAME,
  // KEZ_TURN_CREDENTIAL.
  void LoadFromEnvironment();
};

// The ICE configuration the protocol hands to browsers: one line of JSON.
std::string kezICEServersText(const TkezICEServerSettings& aSettings);

// A time-limited TURN account of the TURN servers' shared-secret scheme: the user name
// "<aExpiry>:<aName>" (aExpiry in seconds since 1970) and base64(HMAC-SHA1(aSecret, user name)).
struct TkezTURNCredentials {
  std::string UserName;
  std::string Credential;
};
TkezTURNCredentials kezTURNCredentials(const std::string& aSecret, const std::string& aName,
                                       int64_t aExpiry);

// Text as a JavaScript string literal in single quotes that is also safe inside an HTML
// script element: quotes, backslash, "<", ">", "&" and line breaks are written as escapes.
std::string kezJavaScriptString(const std::string& aText);

class TkezCommandLog_WebRTC : public TkezCommandLog_WSProtocolServer {
 public:
  // The ICE settings start from their defaults and the environment.
  TkezCommandLog_WebRTC();
  ~TkezCommandLog_WebRTC() override;

  // Handlers of the protocol's events; each writes one event line through DoLog.
  virtual void OnWebRTCConnect(TkezWSConnection* Connection);
  virtual void OnWebRTCDisconnect(TkezWSConnection* Connection, uint32_t Code);
  virtual void OnWebRTCError(TkezWSConnection* Connection, const std::string& Error);
  virtual void OnWebRTCException(TkezWSConnection* Connection, const std::exception& E);
  virtual void OnWebRTCMessage(TkezWSConnection* Connection, const std::string& Text);
  // A client's send queue reached a limit: counted, and an event line at the first drop since
  // the queue was last empty, at a close and at a stall.
  virtual void OnSendQueueLimit(TkezWSConnection* Connection, TkezSendQueueLimit aLimit,
                                size_t aCount);
  virtual void OnWebRTCSubscription(TkezWSConnection* Connection, const std::string& Subscription);
  virtual void OnWebRTCUnSubscription(TkezWSConnection* Connection,
                                      const std::string& Subscription);
  // The WebSocket server's HTTP requests: the signalling page, or 404.
  virtual void OnPageCommandGet(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                TIdHTTPResponseInfo& AResponseInfo);
  // "host", "port" and "ssl" of the last "start"; empty for any other tag.
  virtual void OnHTMLTagEvent(TObject* Sender, TTag Tag, const std::string& TagString,
                              TStringList& TagParams, std::string& ReplaceText);

  void DoHelp() override;

  // The protocol, made, configured and attached to the WebSocket server on first call.
  TkezWSProtocol_AppRTC_Server* GetWebRTC();
  // What "/metrics" counts of the events the host sees.
  const TkezHostCounters& HostCounters() const noexcept { return FHostCounters; }

  // Read when the protocol is made: change before the first command.
  TkezICEServerSettings ICEServers;

 protected:
  void DoProcessJSON() override;
  // The server's own errors: failed WebSocket handshakes and TLS handshakes are counted.
  void OnWSServerError(TkezWSConnection* Connection, const std::string& Error) override;
  void OnWSServerException(TkezWSConnection* Connection, const std::exception& E) override;

 private:
  void CountHandshakeFailure(TkezWSConnection* Connection, const std::string& aMessage);
  // -redis: the rooms in Redis, relays between instances over the server's Redis link, and
  // event lines for that link.
  void ShareRoomsThroughRedis(TkezWSProtocol_AppRTC_Server& aProtocol,
                              TkezWebSocketHTTPServer& aServer);
  // The page producer, made on first call; its template is read once, from the working folder.
  // Under FPageLock.
  TPageProducer* GetPageAppRTC();
  std::string RenderPage(const std::string& aRoom);
  // "/status" and "/metrics"; false for any other document.
  bool ServeMonitoring(const TIdHTTPRequestInfo& aRequest, TIdHTTPResponseInfo& aResponse);
  TkezServerGauges Gauges();

  // Page requests run on connection threads while "start" changes host and port.
  mutable std::mutex FHostLock;
  std::string FHost;  // under FHostLock
  int32_t FPort = 0;  // under FHostLock
  std::mutex FPageLock;
  std::unique_ptr<TPageProducer> FPageAppRTC;  // under FPageLock
  std::unique_ptr<TkezWSProtocol_AppRTC_Server> FWebRTC;
  TkezHostCounters FHostCounters;
  const std::chrono::steady_clock::time_point FStarted = std::chrono::steady_clock::now();
};

// The one command host of the process, created on first call.
TkezCommandLog_WebRTC* GetCommandLog();
// Clears the reference, then destroys the host (and the servers it owns).
void FreeCommandLog();
