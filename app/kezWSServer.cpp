#include "kezWSServer.h"

#include "Console.h"
#include "Exceptions.h"
#include "Format.h"
#include "SysUtils.h"
#include "kezOperatorSettings.h"
#include "kezWebSocket.h"

std::string kezEventText(const std::string& aText) {
  return EscapeJSONString(aText);
}

std::string kezGuidOf(TkezWSConnection* Connection) {
  return Connection != nullptr ? Connection->Guid() : std::string();
}

namespace {

// The key password never reaches the console or the command server's clients.
std::string MaskedPassword(const std::string& aPassword) {
  return aPassword.empty() ? std::string() : std::string("********");
}

}  // namespace

TkezCommandLog_WSServer::TkezCommandLog_WSServer() = default;

TkezCommandLog_WSServer::~TkezCommandLog_WSServer() {
  StopCommandServer();
  StopWSServer();
}

void TkezCommandLog_WSServer::StopWSServer() noexcept {
  if (!FWSServer) return;
  try {
    FWSServer->SetActive(false);
  } catch (...) {
    // The process is ending: a listener that fails to close has nothing left to tell.
  }
}

bool TkezCommandLog_WSServer::IsServing() {
  return TkezCommandLog::IsServing() || (FWSServer && FWSServer->Active());
}

void TkezCommandLog_WSServer::Drain() {
  if (FWSServer && FWSServer->Active()) FWSServer->Drain();
}

int TkezCommandLog_WSServer::Draining() {
  return FWSServer && FWSServer->Active() ? FWSServer->Count() : 0;
}

TkezWebSocketHTTPServer* TkezCommandLog_WSServer::GetWSServer() {
  if (FWSServer) return FWSServer.get();
  auto server = std::make_unique<TkezWebSocketHTTPServer>();
  server->OnStartup = [this](TObject* sender) { OnWSServerStartup(sender); };
  server->OnConnect = [this](TkezWSConnection* c) { OnWSServerConnect(c); };
  server->OnMessage = [this](TkezWSConnection* c, const std::string& t) {
    OnWSServerMessage(c, t);
  };
  server->OnError = [this](TkezWSConnection* c, const std::string& e) { OnWSServerError(c, e); };
  server->OnException = [this](TkezWSConnection* c, const std::exception& e) {
    OnWSServerException(c, e);
  };
  server->OnDisconnect = [this](TkezWSConnection* c, uint32_t code) {
    OnWSServerDisconnect(c, code);
  };
  server->OnShutdown = [this](TObject* sender) { OnWSServerShutdown(sender); };
  TkezWSSSL_Options ssl = server->SSLOptions();
  ssl.Version = tls1_2;  // and later versions
  ssl.CipherList = kezOperatorSettings().TLSCiphers;
  server->SetSSLOptions(ssl);
  TkezWSHeartBeat_Options heartBeat = server->HeartBeat();
  heartBeat.AnyFrameAlive = kezOperatorSettings().AnyFrameAlive;
  server->SetHeartBeat(heartBeat);
  TkezWSHTTP2Server_Options http2 = server->HTTP2Options();
  http2.Enabled = kezOperatorSettings().HTTP2;
  server->SetHTTP2Options(http2);
  kezApplyHostSettings(*server);
  FWSServer = std::move(server);
  return FWSServer.get();
}

IkezObjectJSONPtr TkezCommandLog_WSServer::GetParamsNode(const std::string& aName) {
  IkezObjectJSONPtr params = GetParams();
  if (!params) return nullptr;
  return params->GetNode(aName);
}

void TkezCommandLog_WSServer::DoProcessJSON() {
  const std::string message = GetJSONValue("message").AsString();
  if (message == "stop") {
    GetWSServer()->SetActive(false);
  } else if (message == "start") {
    DoStart(GetParams());
  } else if (message == "broadcast") {
    GetWSServer()->Broadcast(GetJSONValue("text", GetParams()).AsString());
  } else if (message == "write") {
    IkezObjectJSONPtr params = GetParams();
    GetWSServer()->WriteData(GetJSONValue("guid", params).AsString(),
                             GetJSONValue("text", params).AsString());
  } else if (message == "ssl") {
    DoSSL(GetParamsNode("ssl"));
  } else if (message == "heartbeat") {
    DoHeartBeat(GetParamsNode("heartbeat"));
  } else if (message == "watchdog") {
    DoWatchDog(GetParamsNode("watchdog"));
  }
}

void TkezCommandLog_WSServer::DoStart(const IkezObjectJSONPtr& aParams) {
  TkezWebSocketHTTPServer* server = GetWSServer();
  if (server->Active()) return;
  const std::string host = GetJSONValue("host", aParams).AsString();
  const auto port = static_cast<uint16_t>(GetJSONValue("port", aParams).AsInteger());
  server->Bindings().Clear();
  server->Bindings().Add(host, port, host.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4);
  server->SetActive(true);
}

void TkezCommandLog_WSServer::DoSSL(const IkezObjectJSONPtr& aOptions) {
  const std::string enabled = GetJSONValue("enabled", aOptions).AsString();
  TkezWebSocketHTTPServer* server = GetWSServer();
  if (enabled == "true") {
    server->SetSSL(true);
    TkezWSSSL_Options ssl = server->SSLOptions();
    ssl.CertFile = GetJSONValue("certfile", aOptions).AsString();
    ssl.KeyFile = GetJSONValue("keyfile", aOptions).AsString();
    ssl.RootCertFile = GetJSONValue("rootcertfile", aOptions).AsString();
    ssl.Password = GetJSONValue("password", aOptions).AsString();
    const Variant port = GetJSONValue("port", aOptions);
    if (!port.AsString().empty()) ssl.Port = port.AsInteger();
    server->SetSSLOptions(ssl);
    DoLog(
        Format("{\"event\": \"options\", \"params\":{\"ssl\":{\"enabled\":%s, \"certfile\":\"%s\", "
               "\"keyfile\":\"%s\", \"rootcertfile\":\"%s\", \"password\":\"%s\", \"port\":%d}}}",
               {"true", kezEventText(ssl.CertFile), kezEventText(ssl.KeyFile),
                kezEventText(ssl.RootCertFile), MaskedPassword(ssl.Password), ssl.Port}));
  } else if (enabled == "false") {
    server->SetSSL(false);
    DoLog(Format("{\"event\": \"options\", \"params\":{\"ssl\":{\"enabled\":%s}}}", {"false"}));
  }
}

bool TkezCommandLog_WSServer::ReadTimerOptions(const IkezObjectJSONPtr& aOptions,
                                               int32_t& aInterval, bool& aEnabled) {
  const int32_t interval = GetJSONValue("interval", aOptions).AsInteger();
  if (interval > 0) aInterval = interval;
  const std::string enabled = GetJSONValue("enabled", aOptions).AsString();
  if (enabled != "true" && enabled != "false") return false;
  aEnabled = enabled == "true";
  return true;
}

namespace {

std::string TimerOptionsLine(const char* aName, bool aEnabled, int32_t aInterval) {
  return std::string("{\"event\": \"options\", \"params\":{\"") + aName +
         "\": {\"enabled\": " + (aEnabled ? "true" : "false") +
         ", \"interval\": " + IntToStr(aInterval) + "}}}";
}

}  // namespace

void TkezCommandLog_WSServer::DoHeartBeat(const IkezObjectJSONPtr& aOptions) {
  TkezWebSocketHTTPServer* server = GetWSServer();
  TkezWSHeartBeat_Options heartBeat = server->HeartBeat();
  const bool switched = ReadTimerOptions(aOptions, heartBeat.Interval, heartBeat.Enabled);
  server->SetHeartBeat(heartBeat);
  if (switched) DoLog(TimerOptionsLine("heartbeat", heartBeat.Enabled, heartBeat.Interval));
}

void TkezCommandLog_WSServer::DoWatchDog(const IkezObjectJSONPtr& aOptions) {
  TkezWebSocketHTTPServer* server = GetWSServer();
  TkezWSWatchDogServer_Options watchDog = server->WatchDog();
  const bool switched = ReadTimerOptions(aOptions, watchDog.Interval, watchDog.Enabled);
  server->SetWatchDog(watchDog);
  if (switched) DoLog(TimerOptionsLine("watchdog", watchDog.Enabled, watchDog.Interval));
}

// Event lines

void TkezCommandLog_WSServer::OnWSServerStartup(TObject* Sender) {
  DoLog("{\"event\": \"startup\"}");
}

void TkezCommandLog_WSServer::OnWSServerShutdown(TObject* Sender) {
  DoLog("{\"event\": \"shutdown\"}");
}

void TkezCommandLog_WSServer::OnWSServerConnect(TkezWSConnection* Connection) {
  DoLog(
      Format("{\"event\": \"connected\", \"params\":{\"guid\": \"%s\"}}", {kezGuidOf(Connection)}));
}

void TkezCommandLog_WSServer::OnWSServerDisconnect(TkezWSConnection* Connection, uint32_t Code) {
  DoLog(Format("{\"event\": \"disconnected\", \"code\": %d, \"params\":{\"guid\": \"%s\"}}",
               {static_cast<int32_t>(Code), kezGuidOf(Connection)}));
}

void TkezCommandLog_WSServer::OnWSServerError(TkezWSConnection* Connection,
                                              const std::string& Error) {
  DoLog(Format("{\"event\": \"error\", \"description\": \"%s\", \"params\":{\"guid\": \"%s\"}}",
               {kezEventText(Error), kezGuidOf(Connection)}));
}

void TkezCommandLog_WSServer::OnWSServerException(TkezWSConnection* Connection,
                                                  const std::exception& E) {
  DoLog("{\"event\": \"error\", \"description\": \"" + kezEventText(kezExceptionMessage(E)) +
        "\"}");
}

void TkezCommandLog_WSServer::OnWSServerMessage(TkezWSConnection* Connection,
                                                const std::string& Text) {
  DoLog(Format("{\"event\": \"message\", \"text\": \"%s\", \"params\":{\"guid\":\"%s\"}}",
               {kezEventText(Text), kezGuidOf(Connection)}));
}

void TkezCommandLog_WSServer::DoHelp() {
  TkezCommandLog::DoHelp();
  static const char* const kLines[] = {
      "***kezWebSocketServer usage***",
      "***BASICS***",
      R"([start websocket] {"message":"start", "params":{"host": "127.0.0.1", "port": 80}})",
      R"([broadcast message] {"message":"broadcast", "params":{"text": "My First Message"}})",
      (R"([send message] {"message":"write", "params":{"guid":"EDKSKJDFAAJDJ38437", )"
       R"("text": "My First Message"}})"),
      R"([close server] {"message":"stop"})",
      "",
      "***OPTIONS***",
      (R"([enable ssl] {"message":"ssl", "params":{"ssl":{"enabled" : true, )"
       R"("certfile": "kez.pem", "keyfile": "kez.pem", "rootcertfile": "kez.pem", )"
       R"("password": "", "port": 443}}})"),
      (R"([enable heartbeat every 30 seconds] {"message":"heartbeat", )"
       R"("params":{"heartbeat":{"enabled": true, "interval": 30}}})"),
      (R"([enable watchdog every 10 seconds] {"message":"watchdog", )"
       R"("params":{"watchdog":{"enabled": true, "interval": 10}}})"),
  };
  for (const char* line : kLines) WriteConsoleLine(line);
}
