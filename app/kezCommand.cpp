/*
 * Implements the command host's shared side: turning exceptions into text, giving a WebSocket
 * server the operator's settings, logging, and a command server that is built on first use.
 * GetServer wires every server event to this object's virtual handlers. Initialize reads the
 * command-line switches, binds and starts that server. Text messages, binary messages and raw TCP
 * input all end in DoJSON. DoJSON parses into the one command document under a recursive lock and
 * then calls the subclass's DoProcessJSON. StopCommandServer has to run before a subclass's state
 * goes away.
 */
#include "kezCommand.h"

#include "CommandLine.h"
#include "Console.h"
#include "Exceptions.h"
#include "Format.h"
#include "SysUtils.h"
#include "kezOperatorSettings.h"
#include "kezWebSocket.h"

namespace {

// A switch's value may follow the name, after a colon, or be the next argument.
constexpr unsigned kSwitchValueForms = clstValueNextParam | clstValueAppended;

}  // namespace

// Exceptions derived from Exception keep their text in Message(); any other std::exception falls
// back to what().
std::string kezExceptionMessage(const std::exception& E) {
  if (auto* e = dynamic_cast<const Exception*>(&E)) return e->Message();
  return E.what();
}

// The settings are parsed once and cached, so every server made here gets the same values. The
// write time-out is read in seconds and set in milliseconds: the default 10 becomes 10000. The
// options are edited in a local copy, so they take effect only through SetOptions.
void kezApplyHostSettings(TkezWebSocketHTTPServer& aServer) {
  const TkezOperatorSettings& settings = kezOperatorSettings();
  TkezWSOptionsServer options = aServer.Options();
  options.WriteTimeOut = settings.WriteTimeOutSeconds * 1000;
  aServer.SetOptions(options);
  // Only "-engine events" changes the handler type; otherwise the server keeps its own.
  if (settings.EventsEngine) {
    TkezWSIOHandler_Options engine = aServer.IOHandlerOptions();
    engine.IOHandlerType = iohIOCP;
    aServer.SetIOHandlerOptions(engine);
  }
}

TkezCommandLog::TkezCommandLog() = default;

TkezCommandLog::~TkezCommandLog() {
  StopCommandServer();
}

// This runs from the destructor and is noexcept, so any exception from closing the listener is
// swallowed here; one that escaped would end the process.
void TkezCommandLog::StopCommandServer() noexcept {
  if (!FServer) return;
  try {
    FServer->SetActive(false);
  } catch (...) {
    // The process is ending: a listener that fails to close has nothing left to tell.
  }
}

// Letter case is ignored: "off", "Off" and "OFF" all match. Any other text, the empty string
// included, is neither OFF nor ON.
bool TkezCommandLog::IsOFF(const std::string& Value) {
  return UpperCase(Value) == "OFF";
}

bool TkezCommandLog::IsON(const std::string& Value) {
  return UpperCase(Value) == "ON";
}

bool TkezCommandLog::IsServing() {
  return FServer && FServer->Active();
}

// The console gets the line first, so it is printed even while no command server exists.
void TkezCommandLog::DoLog(const std::string& Text) {
  WriteConsoleLine(Text);
  if (FServer) FServer->Broadcast(Text);
}

IkezJSONPtr TkezCommandLog::GetJSON() {
  if (!FJSON) FJSON = CreateJSONDocument();
  return FJSON;
}

// The lock covers both parsing and execution, so a network client's command and a console command
// never overwrite the shared document mid-run. Because the lock is recursive, a command that calls
// DoJSON again on the same thread does not deadlock.
void TkezCommandLog::DoJSON(const std::string& aJSON) {
  std::lock_guard<std::recursive_mutex> guard(FCommandLock);
  GetJSON()->Read(aJSON);
  DoProcessJSON();
}

IkezObjectJSONPtr TkezCommandLog::GetParams() {
  return GetJSON()->GetNode("params");
}

// With a null Node the member is looked up in the command document itself. A lookup that throws
// returns an empty string, while an absent member returns an unassigned Variant.
Variant TkezCommandLog::GetJSONValue(const std::string& Name, const IkezObjectJSONPtr& Node) {
  try {
    IkezJSONPtr document = Node ? Node->JSONObject() : GetJSON();
    IkezObjectJSONPtr member = document->GetNode(Name);
    if (!member) return Variant();
    // Object members come back as their JSON text; lists and scalars go through Value.
    if (member->JSONType() == kezJSONObject) return Variant(member->JSONObject()->Text());
    // A list's Value sets its document's IsArray before writing it.
    return member->Value();
  } catch (...) {
    return Variant(std::string());
  }
}

void TkezCommandLog::DoHelp() {
  static const char* const kLines[] = {
      "***TCP Server***",
      "***Start application using the following parameters***",
      "[enable server on port 8080] -server",
      "[enable server on port 4000] -server -server.port 4000",
      ("[enable server on ip 192.168.1.1 and port 5000] -server -server.ip 192.168.1.1 "
       "-server.port 5000"),
      "",
      ""};
  for (const char* line : kLines) WriteConsoleLine(line);
}

// The command server

TkezWebSocketHTTPServer* TkezCommandLog::GetServer() {
  // Later calls return the same server. Its handlers capture this, so events must stop before the
  // host is destroyed.
  if (FServer) return FServer.get();
  auto server = std::make_unique<TkezWebSocketHTTPServer>();
  server->SetNotifyEvents(neNoSync);
  // The settings are applied before any handler is wired and before the server is activated.
  kezApplyHostSettings(*server);
  server->OnTCPConnect = [this](TkezWSConnection* c, bool& accept) {
    OnTCPConnectEvent(c, accept);
  };
  server->OnDisconnect = [this](TkezWSConnection* c, uint32_t code) { OnDisconnectEvent(c, code); };
  server->OnError = [this](TkezWSConnection* c, const std::string& e) { OnErrorEvent(c, e); };
  server->OnException = [this](TkezWSConnection* c, const std::exception& e) {
    OnExceptionEvent(c, e);
  };
  server->OnMessage = [this](TkezWSConnection* c, const std::string& t) { OnMessageEvent(c, t); };
  server->OnBinary = [this](TkezWSConnection* c, TMemoryStream& d) { OnBinaryEvent(c, d); };
  server->OnUnknownProtocol = [this](TkezWSConnection* c, bool& accept) {
    OnUnknownProtocolEvent(c, accept);
  };
  FServer = std::move(server);
  return FServer.get();
}

void TkezCommandLog::Initialize() {
  // Without -server nothing is built, and IsServing stays false.
  if (!FindCmdLineSwitch("server")) return;
  std::string ip = "*";
  std::string value;
  if (FindCmdLineSwitch("server.ip", value, true, kSwitchValueForms)) ip = value;
  std::string port = "8080";
  if (FindCmdLineSwitch("server.port", value, true, kSwitchValueForms)) port = value;
  TkezWebSocketHTTPServer* server = GetServer();
  // With the default "*" no binding is added, and the server listens on SetPort's port alone. An
  // address that contains a colon is taken as IPv6: "-server.ip ::1" adds an Id_IPv6 binding.
  if (ip != "*") {
    const uint16_t number = static_cast<uint16_t>(StrToInt(port));
    server->Bindings().Add(ip, number, ip.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4);
  }
  server->SetPort(static_cast<uint16_t>(StrToInt(port)));
  server->SetActive(true);
  DoLog(Format("Server Listening on %s:%s", {ip, port}));
}

// Connection may be null, and then a generic line is printed. Accept is left as the server passed
// it.
void TkezCommandLog::OnTCPConnectEvent(TkezWSConnection* Connection, bool& Accept) {
  if (Connection == nullptr) {
    WriteConsoleLine("Client connected");
    return;
  }
  WriteConsoleLine(Format("Client %s connected from %s", {Connection->Guid(), Connection->IP()}));
}

void TkezCommandLog::OnDisconnectEvent(TkezWSConnection* Connection, uint32_t Code) {
  if (Connection == nullptr) {
    WriteConsoleLine("Client disconnected");
    return;
  }
  WriteConsoleLine(
      Format("Client %s disconnected from %s", {Connection->Guid(), Connection->IP()}));
}

void TkezCommandLog::OnErrorEvent(TkezWSConnection* Connection, const std::string& Error) {
  WriteConsoleLine(Error);
}

void TkezCommandLog::OnExceptionEvent(TkezWSConnection* Connection, const std::exception& E) {
  WriteConsoleLine(kezExceptionMessage(E));
}

void TkezCommandLog::OnMessageEvent(TkezWSConnection* Connection, const std::string& Text) {
  DoJSON(Text);
}

// The payload bytes are copied into a string unchanged and handled as a text command.
void TkezCommandLog::OnBinaryEvent(TkezWSConnection* Connection, TMemoryStream& Data) {
  const TBytes& bytes = Data.Bytes();
  DoJSON(std::string(bytes.begin(), bytes.end()));
}

// Accepts a client that did not ask for WebSocket and switches it to plain TCP transport, so its
// input reaches DoJSON as commands.
void TkezCommandLog::OnUnknownProtocolEvent(TkezWSConnection* Connection, bool& Accept) {
  Accept = true;
  Connection->SetTransport(trpTCP);
}
