// An echo server on the engine: every text and binary message goes back on the connection it
// came on. It serves the engine's tests with real peers and its benchmarks.
//
//   kezEchoServer [-host IP] [-port N] [-deflate] [-deflateframe] [-deflatestreams N]
//                 [-utf8] [-clean] [-threadpool] [-protocol NAMES] [-heartbeat SECONDS[:TIMEOUT]]
//                 [-engine threads|events [-iothreads N] [-workthreads N]]
//                 [-anyframealive]
//                 [-docroot DIR [-charset NAME]] [-upload DIR] [-forward URL] [-html]
//                 [-origins MASKS]
//                 [-readempty N] [-headertimeout SECONDS] [-maxmessage BYTES] [-sse] [-flash]
//                 [-http2 [-push PATH=LINK[,LINK...]]] [-drain]
//                 [-log] [-keepalive] [-auth url,session,basic [-authuser NAME -authpassword TEXT]
//                 [-allownonauth]] [-broker NAME[,NAME...]]
//                 [-lb ws://HOST:PORT | -redis redis://HOST:PORT]
//                 [-lbguid NAME] [-lbrestart SECONDS] [-lbbindings] [-lbtimeout MS]
//                 [-jwt-hs SECRET] [-jwt-rs PEMFILE] [-jwt-es PEMFILE]
//                 [-oauth2 CLIENT_ID:CLIENT_SECRET:REDIRECT_URI]
//                 [-cert FILE [-key FILE] [-password TEXT] [-rootcert FILE] [-verify]
//                  [-tlsversion 1.0|1.1|1.2|1.3] [-ecdhe] [-ciphers LIST] [-tlsport N]
//                  [-alpn NAME]]
//
// TLS: -cert switches it on (the key defaults to the certificate's file); -verify asks clients
// for a certificate signed by -rootcert and refuses those without; -tlsport adds a second
// binding on port N, which alone then speaks TLS while -port stays plain; -alpn NAME answers
// NAME when the client offers it. -tlsversion is the lowest version
// accepted; -ciphers replaces the TLS 1.2 cipher list (OpenSSL syntax; by default ECDHE with
// AES-GCM or ChaCha20-Poly1305).
//
// HTTP/2: -http2 serves it to clients that start with its preface (cleartext, prior knowledge)
// and to TLS clients that offer "h2"; -push has the answer to a GET of PATH push each LINK.
//
// Engine: -engine events serves the sockets with the readiness engine (a few I/O threads, each
// with an epoll instance and its share of the connections, which run the connections' steps
// themselves unless -workthreads gives them a pool) instead of a thread per connection;
// -iothreads sizes it (0: twice the processors).
//
// A value that starts with "/" (an absolute path) goes after a colon: -cert:/etc/kez.pem.
// Port 0 takes a free port. Once listening it prints "Server Listening on <ip>:<port>" for the
// first binding and, with -tlsport, "TLS on port <port>"; with -log it prints one line per
// connect, disconnect, error and exception. SIGINT or SIGTERM stops it; with -drain the clients
// are told first (WebSocket close 1001, HTTP/2 GOAWAY).
//
// Authentication: -auth switches it on with the flows named (credentials in the path
// "/kez/auth/url/<user>/<password>", one-time sessions from "/kez/req/auth/session/<user>/
// <password>", HTTP Basic); it guards the echo WebSocket, the event stream and the HTTP files
// alike. -authuser and -authpassword name the one account accepted; -allownonauth lets clients
// without credentials in too.
//
// Messages: "broadcast:TEXT" broadcasts TEXT to every client, "to:GUID:TEXT" writes TEXT to the
// client GUID (with -log, "write GUID true|false" tells whether it was taken); anything else
// comes back. A binary message starting with those words does the same with the rest of its
// bytes. With -log each client's GUID is printed as it connects.
//
// Load balancing: -lb links the server to a balancer, which relays broadcasts and writes among
// the servers linked to it; -lbguid names the server to it (default: a new identifier),
// -lbrestart reconnects every so many seconds after the link is lost, -lbbindings announces
// the server's bindings, -lbtimeout bounds each write to the link (10000 ms by default; the
// link is dropped when it passes). -redis uses Redis instead of a balancer: broadcasts and writes
// travel over its pub/sub and each server keeps a presence key there (-lbrestart: seconds between
// attempts while Redis is unreachable); rediss:// speaks TLS to it, -redisca FILE naming the
// certificates that vouch for it (the system's by default). With -log the link's events are printed
// as "lb connect", "lb disconnect CODE" and "lb error TEXT".
//
// Bearer tokens: -jwt-hs, -jwt-rs and -jwt-es attach the JWT validator with an HMAC secret or
// the PEM public key files of RSA and EC signers; a family without its switch has no key and
// its tokens are refused. They switch authentication on (with only the flows -auth names) and
// guard the echo WebSocket and the HTTP requests alike.
//
// OAuth2: -oauth2 registers one application with the OAuth2 authorisation server
// ("/kez/oauth2/auth" signs its users in against -authuser/-authpassword, "/kez/oauth2/token"
// issues and refreshes tokens); its endpoints and the tokens it issued count on TLS ports only,
// so it goes with -cert.
//
// Broker: -broker registers the broker ("broker.morvane") with one attached protocol object per
// name, each sending every message it receives back through the broker under its own name
// (a dot and the name); messages without a name come back unchanged.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CommandLine.h"
#include "Console.h"
#include "Exceptions.h"
#include "IdSSLContext.h"
#include "MainThread.h"
#include "SysUtils.h"
#include "kezHTTP_JWT_Server.h"
#include "kezHTTP_OAuth2_Server.h"
#include "kezWebSocket.h"
#include "kezWebSocket_Client.h"
#include "kezWebSocket_Protocol_Broker_Server.h"

namespace {

std::string Switch(const char* name, const std::string& fallback = "") {
  std::string value;
  return FindCmdLineSwitch(name, value, true, clstValueNextParam) ? value : fallback;
}

// A file name after "-name", taken as it is: an absolute path starts with "/", which Switch
// would read as the next switch.
std::string PathSwitch(const char* name) {
  const std::string wanted = std::string("-") + name;
  for (int i = 1; i < ParamCount(); ++i) {
    if (ParamStr(i) == wanted) return ParamStr(i + 1);
  }
  return Switch(name);
}

bool Flag(const char* name) {
  return FindCmdLineSwitch(name);
}

TwsTLSVersions TLSVersion(const std::string& text) {
  if (text.empty()) return tlsUndefined;
  if (text == "1.0") return tls1_0;
  if (text == "1.1") return tls1_1;
  if (text == "1.2") return tls1_2;
  if (text == "1.3") return tls1_3;
  throw EConvertError("'" + text + "' is not a TLS version (1.0, 1.1, 1.2 or 1.3)");
}

void ConfigureTLS(TkezWebSocketHTTPServer& server, const std::string& host) {
  const std::string cert = Switch("cert");
  if (cert.empty()) return;
  TkezWSSSL_Options ssl = server.SSLOptions();
  ssl.CertFile = cert;
  ssl.KeyFile = Switch("key", cert);
  ssl.Password = Switch("password");
  ssl.RootCertFile = Switch("rootcert");
  ssl.Version = TLSVersion(Switch("tlsversion"));
  ssl.VerifyCertificate = Flag("verify");
  ssl.VerifyCertificate_Options.FailIfNoCertificate = ssl.VerifyCertificate;
  ssl.OpenSSL_Options.ECDHE = Flag("ecdhe");
  ssl.CipherList = Switch("ciphers");
  if (!ssl.CipherList.empty()) {
    if (const std::string error = IdSSLCipherListError(ssl.CipherList); !error.empty())
      throw EConvertError("-ciphers: " + error);
  }
  const std::string tlsPort = Switch("tlsport");
  if (!tlsPort.empty()) {
    const int port = StrToInt(tlsPort);
    server.Bindings().Add(host, static_cast<uint16_t>(port),
                          host.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4);
    ssl.Port = port;
  }
  server.SetSSLOptions(ssl);
  const std::string alpn = Switch("alpn");
  if (!alpn.empty()) {
    server.OnSSLALPNSelect = [alpn](TObject*, const TStringList& offered, std::string& chosen) {
      if (offered.IndexOf(alpn) >= 0) chosen = alpn;
    };
  }
  server.SetSSL(true);
}

// Activates the server. A TLS binding asked for on port 0 gets its free port first, then the
// server restarts with that port as the one that speaks TLS.
void Activate(TkezWebSocketHTTPServer& server) {
  server.SetActive(true);
  if (server.Bindings().Count() < 2) return;
  TkezWSSSL_Options ssl = server.SSLOptions();
  const uint16_t tlsPort = server.Bindings()[1]->Port();
  if (ssl.Port != tlsPort) {
    server.SetActive(false);
    ssl.Port = tlsPort;
    server.SetSSLOptions(ssl);
    server.SetActive(true);
  }
  WriteConsoleLine("TLS on port " + std::to_string(tlsPort));
}

void Configure(TkezWebSocketHTTPServer& server) {
  const std::string host = Switch("host", "127.0.0.1");
  const int port = StrToInt(Switch("port", "8080"));
  server.SetPort(static_cast<uint16_t>(port));
  server.Bindings().Clear();
  server.Bindings().Add(host, static_cast<uint16_t>(port),
                        host.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4);

  TkezWSOptionsServer options = server.Options();
  options.ValidateUTF8 = Flag("utf8");
  options.CleanDisconnect = Flag("clean");
  options.HTMLFiles = Flag("html");
  const std::string maxMessage = Switch("maxmessage");
  if (!maxMessage.empty()) options.MaxMessageSize = StrToInt64(maxMessage);
  server.SetOptions(options);

  // Browsers that cannot use a WebSocket fall back to an event stream or the Flash bridge.
  TkezWSFallBack_Options fallBack = server.FallBack();
  fallBack.ServerSentEvents.Enabled = Flag("sse");
  fallBack.Flash.Enabled = Flag("flash");
  server.SetFallBack(fallBack);

  server.Extensions().PerMessage_Deflate().SetEnabled(Flag("deflate"));
  server.Extensions().DeflateFrame().SetEnabled(Flag("deflateframe"));
  // Connections that may keep their deflate stream (context takeover) for their whole life.
  const std::string deflateStreams = Switch("deflatestreams");
  if (!deflateStreams.empty()) TkezWSDeflateStreams::SetLimit(StrToInt(deflateStreams));

  ConfigureTLS(server, host);
  if (Flag("threadpool")) server.SetThreadPool(true);
  const std::string engine = Switch("engine", "threads");
  if (engine == "events") {
    TkezWSIOHandler_Options io = server.IOHandlerOptions();
    io.IOHandlerType = iohIOCP;
    io.IOCP.IOCPThreads = StrToInt(Switch("iothreads", "0"));
    io.IOCP.WorkOpThreads = StrToInt(Switch("workthreads", "0"));
    server.SetIOHandlerOptions(io);
  } else if (engine != "threads") {
    throw Exception("-engine: \"" + engine + "\" is neither threads nor events");
  }

  TkezDelimitedStringList protocols;
  protocols.SetDelimitedText(Switch("protocol"));
  for (const std::string& name : protocols) {
    if (!name.empty()) server.RegisterProtocol(name);
  }

  const std::string heartBeat = Switch("heartbeat");
  if (!heartBeat.empty()) {
    TkezWSHeartBeat_Options options = server.HeartBeat();
    options.Enabled = true;
    size_t colon = heartBeat.find(':');
    options.Interval = StrToInt(heartBeat.substr(0, colon));
    if (colon != std::string::npos) options.Timeout = StrToInt(heartBeat.substr(colon + 1));
    options.AnyFrameAlive = Flag("anyframealive");
    server.SetHeartBeat(options);
  }
  server.SetDocumentRoot(Switch("docroot"));
  // The charset named in the type of text files from the document root.
  server.SetCharset(Switch("charset"));
  TkezWSHTTP2Server_Options http2 = server.HTTP2Options();
  http2.Enabled = Flag("http2");
  server.SetHTTP2Options(http2);
  // -push /index.html=/a.css,/b.js
  const std::string push = Switch("push");
  if (const size_t equals = push.find('='); equals != std::string::npos) {
    TkezDelimitedStringList links;
    links.SetDelimitedText(push.substr(equals + 1));
    server.PushPromiseAddPreLoadLinks(push.substr(0, equals), links);
  }
  // HTTP connections stay open between requests when the client asks for it.
  server.SetKeepAlive(Flag("keepalive"));
  const std::string upload = Switch("upload");
  if (!upload.empty()) {
    TkezHTTPUploadFilesServer files;
    files.StreamType = pstFileStream;
    files.SaveDirectory = upload.back() == '/' ? upload : upload + "/";
    server.SetHTTPUploadFiles(files);
  }
  const std::string forward = Switch("forward");
  if (!forward.empty()) {
    server.OnBeforeForwardHTTP = [forward](TkezWSConnection*, TIdHTTPRequestInfo&,
                                           TkezWSServerForwardHTTP& settings) {
      settings.Enabled = true;
      settings.URL = forward;
    };
  }
  TkezWSSecurity_Options security;
  security.OriginsAllowed = Switch("origins");
  server.SetSecurityOptions(security);
  const std::string readEmpty = Switch("readempty");
  if (!readEmpty.empty()) server.SetReadEmptySource(StrToInt(readEmpty));
  // Seconds a request's header block may take to arrive (default 60; 0: no limit).
  const std::string headerTimeOut = Switch("headertimeout");
  if (!headerTimeOut.empty()) server.SetRequestHeaderTimeOut(StrToInt(headerTimeOut));
}

std::string FileText(const std::string& path) {
  TMemoryStream file;
  file.LoadFromFile(path);
  return std::string(file.Bytes().begin(), file.Bytes().end());
}

// The JWT validator for -jwt-hs/-jwt-rs/-jwt-es; null without any of them.
std::unique_ptr<TkezHTTPComponentServer_JWT> MakeJWT() {
  const std::string secret = Switch("jwt-hs");
  const std::string rsFile = Switch("jwt-rs");
  const std::string esFile = Switch("jwt-es");
  if (secret.empty() && rsFile.empty() && esFile.empty()) return nullptr;
  TkezHTTP_JWT_Server_Options options;
  options.Algorithms.HS.Secret = secret;
  if (!rsFile.empty()) options.Algorithms.RS.PublicKey.SetText(FileText(rsFile));
  if (!esFile.empty()) options.Algorithms.ES.PublicKey.SetText(FileText(esFile));
  auto jwt = std::make_unique<TkezHTTPComponentServer_JWT>();
  jwt->SetJWTOptions(options);
  if (Flag("log")) {
    jwt->OnJWTAfterValidateToken = [](TObject*, TkezWSConnection*, const std::string&,
                                      const std::string&, const std::string&,
                                      const std::string& error, bool& valid) {
      if (!valid) WriteConsoleLine("jwt refused " + error);
    };
    jwt->OnJWTException = [](TObject*, TkezWSConnection*, const std::exception& e) {
      WriteConsoleLine("jwt refused " + std::string(e.what()));
    };
  }
  return jwt;
}

// The OAuth2 server for -oauth2 CLIENT_ID:CLIENT_SECRET:REDIRECT_URI; null without it.
std::unique_ptr<TkezHTTPComponentServer_OAuth2> MakeOAuth2() {
  const std::string value = Switch("oauth2");
  if (value.empty()) return nullptr;
  const size_t first = value.find(':');
  const size_t second = first == std::string::npos ? first : value.find(':', first + 1);
  if (second == std::string::npos)
    throw EConvertError("-oauth2: CLIENT_ID:CLIENT_SECRET:REDIRECT_URI expected");
  TkezHTTPOAuthApp app;
  app.AppName = "kezEchoServer";
  app.ClientId = value.substr(0, first);
  app.ClientSecret = value.substr(first + 1, second - first - 1);
  app.RedirectURI = value.substr(second + 1);
  auto oauth2 = std::make_unique<TkezHTTPComponentServer_OAuth2>();
  if (!oauth2->RegisterApp(app))
    throw EConvertError("-oauth2: an identifier, a secret and an http(s) redirect address");
  const std::string user = Switch("authuser");
  const std::string password = Switch("authpassword");
  oauth2->OnOAuth2Authentication =
      [user, password](TkezWSConnection*, const TkezHTTPOAuth2Request&, const std::string& aUser,
                       const std::string& aPassword, bool& Authenticated) {
        const bool sameUser = kezSameSecret(aUser, user);
        const bool samePassword = kezSameSecret(aPassword, password);
        Authenticated = !user.empty() && sameUser && samePassword;
      };
  return oauth2;
}

void ConfigureAuthentication(TkezWebSocketHTTPServer& server, TkezHTTPComponentServer_JWT* jwt,
                             TkezHTTPComponentServer_OAuth2* oauth2) {
  const std::string flows = Switch("auth");
  if (flows.empty() && jwt == nullptr && oauth2 == nullptr) return;
  TkezDelimitedStringList names;
  names.SetDelimitedText(flows);
  TkezWSAuthenticationServer_Options options = server.Authentication();
  options.Enabled = true;
  options.JWT.JWT = jwt;
  options.OAuth.OAuth2 = oauth2;
  options.AllowNonAuth = Flag("allownonauth");
  options.URL.Enabled = names.IndexOf("url") >= 0;
  options.Session.Enabled = names.IndexOf("session") >= 0;
  options.Basic.Enabled = names.IndexOf("basic") >= 0;
  server.SetAuthentication(options);
  const std::string user = Switch("authuser");
  const std::string password = Switch("authpassword");
  if (user.empty()) return;
  server.OnAuthentication = [user, password](TkezWSConnection*, const std::string& aUser,
                                             const std::string& aPassword, bool& Authenticated) {
    const bool sameUser = kezSameSecret(aUser, user);
    const bool samePassword = kezSameSecret(aPassword, password);
    if (sameUser && samePassword) Authenticated = true;
  };
}

// One object per name: what a client sends to it comes back from it.
class TEchoBrokerProtocol : public TkezWSProtocol_Server_Base {
 public:
  void DoEventMessage(TkezWSConnection* aConnection, const std::string& aText) override {
    WriteData(aConnection, aText);
  }
  void DoEventBinary(TkezWSConnection* aConnection, TMemoryStream& aData) override {
    WriteData(aConnection, aData);
  }
};

void ConfigureBroker(TkezWebSocketHTTPServer& server,
                     std::vector<std::unique_ptr<TkezWSProtocol_Server_Base>>& objects,
                     std::unique_ptr<TkezWSProtocol_Broker_Server>& broker) {
  const std::string names = Switch("broker");
  if (names.empty()) return;
  broker = std::make_unique<TkezWSProtocol_Broker_Server>();
  // Messages without a name (header 000) come back unchanged.
  broker->OnMessage = [](TkezWSConnection* connection, const std::string& text) {
    connection->WriteData(text);
  };
  broker->OnBinary = [](TkezWSConnection* connection, TMemoryStream& data) {
    connection->WriteData(data);
  };
  if (Flag("log")) {
    broker->OnError = [](TkezWSConnection*, const std::string& error) {
      WriteConsoleLine("error " + error);
    };
  }
  broker->SetServer(&server);
  TkezDelimitedStringList list;
  list.SetDelimitedText(names);
  for (const std::string& name : list) {
    if (name.empty()) continue;
    auto object = std::make_unique<TEchoBrokerProtocol>();
    object->SetProtocol(name);
    broker->RegisterProtocol(object.get());
    objects.push_back(std::move(object));
  }
}

// "broadcast:" and "to:GUID:" commands; false for any other message. A view, so that an echoed
// binary message is not copied to be looked at.
bool DoCommand(TkezWebSocketHTTPServer& server, std::string_view text, bool binary) {
  static constexpr std::string_view broadcast = "broadcast:";
  static constexpr std::string_view to = "to:";
  if (text.starts_with(broadcast)) {
    if (!binary) {
      server.Broadcast(std::string(text.substr(broadcast.size())));
    } else {
      TMemoryStream rest;
      rest.WriteBuffer(text.substr(broadcast.size()));
      server.Broadcast(rest);
    }
    return true;
  }
  if (!text.starts_with(to)) return false;
  const size_t colon = text.find(':', to.size());
  if (colon == std::string_view::npos) return false;
  const std::string guid(text.substr(to.size(), colon - to.size()));
  bool written = false;
  if (!binary) {
    written = server.WriteData(guid, std::string(text.substr(colon + 1)));
  } else {
    TMemoryStream rest;
    rest.WriteBuffer(text.substr(colon + 1));
    written = server.WriteData(guid, rest);
  }
  if (Flag("log")) WriteConsoleLine("write " + guid + (written ? " true" : " false"));
  return true;
}

void Wire(TkezWebSocketHTTPServer& server) {
  server.OnMessage = [&server](TkezWSConnection* connection, const std::string& text) {
    if (!DoCommand(server, text, false)) connection->WriteData(text);
  };
  server.OnBinary = [&server](TkezWSConnection* connection, TMemoryStream& data) {
    const TBytes& bytes = data.Bytes();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!DoCommand(server, text, true)) connection->WriteData(data);
  };
  if (!Flag("log")) return;
  server.OnConnect = [](TkezWSConnection* connection) {
    WriteConsoleLine("connect " + connection->Guid() + " " + connection->Protocol());
  };
  server.OnDisconnect = [](TkezWSConnection* connection, uint32_t code) {
    WriteConsoleLine("disconnect " + connection->Guid() + " " + std::to_string(code));
  };
  server.OnError = [](TkezWSConnection*, const std::string& error) {
    // No credential reaches the line: errors never carry the request.
    WriteConsoleLine("error " + error);
  };
  server.OnException = [](TkezWSConnection*, const std::exception& e) {
    WriteConsoleLine("exception " + std::string(e.what()));
  };
  server.OnHTTPUploadAfterSaveFile = [](TObject*, const std::string& name,
                                        const std::string& path) {
    WriteConsoleLine("upload " + path + name);
  };
}

void ConfigureLoadBalancer(TkezWebSocketHTTPServer& server) {
  const std::string url = Switch("lb");
  const std::string redis = Switch("redis");
  if (url.empty() && redis.empty()) return;
  TkezWSLoadBalancerServer_Options options = server.LoadBalancer();
  options.Enabled = true;
  if (!redis.empty()) {
    TkezRedisEndpoint endpoint;
    kezRedisParseURL(redis, endpoint);  // a bad URL ends the program here
    options.RedisURL = redis;
    options.RedisRootCertFile = PathSwitch("redisca");
  } else {
    const TkezWSClientURL parts = kezWSParseClientURL(url);
    options.Host = parts.Host;
    options.Port = parts.Port;
  }
  options.Guid = Switch("lbguid", kezNewGuidText());
  options.AutoRestart = StrToInt(Switch("lbrestart", "0"));
  options.AutoRegisterBindings = Flag("lbbindings");
  options.WriteTimeout = StrToInt(Switch("lbtimeout", "10000"));
  server.SetLoadBalancer(options);
  if (!Flag("log")) return;
  server.OnLoadBalancerConnect = [](TkezWSConnection*) { WriteConsoleLine("lb connect"); };
  server.OnLoadBalancerDisconnect = [](TkezWSConnection*, uint32_t code) {
    WriteConsoleLine("lb disconnect " + std::to_string(code));
  };
  server.OnLoadBalancerError = [](TObject*, const std::string& error) {
    WriteConsoleLine("lb error " + error);
  };
}

}  // namespace

int main(int argc, char** argv) {
  SetCommandLine(argc, argv);
  SetMainThread();
  try {
    TConsoleInput console;  // stop signals reach the main thread only
    // The token components outlive the server whose connections ask them.
    std::unique_ptr<TkezHTTPComponentServer_JWT> jwt = MakeJWT();
    std::unique_ptr<TkezHTTPComponentServer_OAuth2> oauth2 = MakeOAuth2();
    TkezWebSocketHTTPServer server;
    std::vector<std::unique_ptr<TkezWSProtocol_Server_Base>> brokerObjects;
    std::unique_ptr<TkezWSProtocol_Broker_Server> broker;
    // Handlers first: the protocol objects made for -protocol take the server's handlers.
    Wire(server);
    Configure(server);
    ConfigureAuthentication(server, jwt.get(), oauth2.get());
    ConfigureBroker(server, brokerObjects, broker);
    ConfigureLoadBalancer(server);
    Activate(server);
    TIdSocketHandle* binding = server.Bindings()[0];
    WriteConsoleLine("Server Listening on " + binding->IP() + ":" +
                     std::to_string(binding->Port()));
    console.WaitForStopSignal([] { return true; }, [] { CheckSynchronize(0); });
    if (Flag("drain")) server.Drain();
    server.SetActive(false);
  } catch (const std::exception& e) {
    WriteConsoleLine(ExceptionText(e));
    return 1;
  }
  return 0;
}
