// The HTTP client against servers on loopback: our own HTTP processing on a socket, and
// Python's HTTPS server for the TLS settings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "IdHTTPClient.h"
#include "IdHTTPServer.h"
#include "TestProcess.h"

namespace {

// A connected socket as a request source.
class TSocketSource : public TIdHTTPRequestSource {
 public:
  explicit TSocketSource(int fd) : FFd(fd) {}
  std::string_view Peek(int timeoutMs) override {
    if (FBuffer.empty()) {
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return {};
      char chunk[16384];
      ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
      if (n <= 0) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
      FBuffer.assign(chunk, static_cast<size_t>(n));
    }
    return FBuffer;
  }
  void Consume(size_t count) override { FBuffer.erase(0, count); }

 private:
  int FFd;
  std::string FBuffer;
};

// Our HTTP processing behind a listening socket on 127.0.0.1, a thread per connection.
class TLoopbackServer {
 public:
  explicit TLoopbackServer(TIdHTTPProcessor& processor) : FProcessor(processor) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FListen, 16) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    FAccepter = std::thread([this] { AcceptLoop(); });
  }
  ~TLoopbackServer() {
    ::shutdown(FListen, SHUT_RDWR);
    FAccepter.join();
    ::close(FListen);
    {
      std::lock_guard lock(FLock);
      for (int fd : FConnections) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : FThreads) thread.join();
  }
  int Port() const { return FPort; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + path;
  }
  int Connections() const { return FAccepted.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++FAccepted;
      std::lock_guard lock(FLock);
      FConnections.push_back(fd);
      FThreads.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    TSocketSource source(fd);
    TIdHTTPResponseSink sink = [fd](const void* data, size_t size) {
      const char* bytes = static_cast<const char*>(data);
      while (size > 0) {
        ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) throw EIdSocketError(errno, "send failed");
        bytes += n;
        size -= static_cast<size_t>(n);
      }
    };
    try {
      while (FProcessor.ProcessRequest(nullptr, source, sink, "127.0.0.1")) {
      }
    } catch (const std::exception&) {
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  TIdHTTPProcessor& FProcessor;
  int FListen = -1;
  int FPort = 0;
  std::thread FAccepter;
  std::mutex FLock;
  std::vector<int> FConnections;
  std::vector<std::thread> FThreads;
  std::atomic<int> FAccepted{0};
};

// The request as the server saw it, sent back as the body.
std::string Echo(const TIdHTTPRequestInfo& r) {
  std::string body;
  if (r.PostStream) {
    TBytes bytes = r.PostStream->ReadRemaining();
    body.assign(bytes.begin(), bytes.end());
  }
  return r.RawHTTPCommand + "\n" + r.RawHeaders.Text() + "auth=" + r.AuthUsername + ":" +
         r.AuthPassword + "\nbody=" + body;
}

class IdHTTPClient : public ::testing::Test {
 protected:
  IdHTTPClient() {
    processor.KeepAlive = true;
    processor.ReadTimeOut = 5000;
    auto handler = [](TIdContext*, TIdHTTPRequestInfo& r, TIdHTTPResponseInfo& resp) {
      if (r.Document == "/text") {
        resp.SetContentType("text/plain");
        resp.ContentText = "hello";
      } else if (r.Document == "/missing") {
        resp.SetResponseNo(404);
        resp.ContentText = "no such thing";
      } else if (r.Document == "/redirect") {
        resp.Redirect("/text");
      } else if (r.Document == "/slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        resp.ContentText = "late";
      } else {
        resp.ContentText = Echo(r);
      }
    };
    processor.OnCommandGet = handler;
    processor.OnCommandOther = handler;
    server = std::make_unique<TLoopbackServer>(processor);
  }

  TIdHTTPProcessor processor;
  std::unique_ptr<TLoopbackServer> server;
  TIdHTTP http;
};

}  // namespace

TEST_F(IdHTTPClient, GetsTextAndTheReplyHeaders) {
  EXPECT_EQ(http.Get(server->URL("/text")), "hello");
  EXPECT_EQ(http.ResponseCode(), 200);
  EXPECT_EQ(http.ResponseText(), "HTTP/1.1 200 OK");
  EXPECT_EQ(http.Response.ContentType(), "text/plain; charset=utf-8");
  EXPECT_EQ(http.Response.ContentLength(), 5);
  EXPECT_EQ(http.Response.RawHeaders.Values("Server"), "kezWebSockets 2023.1.0");

  TStringStream body;
  http.Get(server->URL("/text"), body);
  http.Get(server->URL("/text"), body);
  EXPECT_EQ(body.DataString(), "hellohello");
  EXPECT_EQ(server->Connections(), 1);  // one kept-alive connection for all three
}

TEST_F(IdHTTPClient, SendsMethodsBodiesAndHeaders) {
  http.Request.ContentType = "text/plain";
  http.Request.UserAgent = "tester/1";
  http.Request.Username = "user";
  http.Request.Password = "pass";
  http.Request.CustomHeaders.AddValue("X-Forwarded-For", "10.1.2.3");
  http.Request.CustomHeaders.AddValue("Host", "not-sent");
  http.Request.CustomHeaders.AddValue("Content-Length", "999");

  TStringStream source("abcdef");
  source.SetPosition(2);  // sent from the position on
  std::string echo = http.Post(server->URL("/echo?q=1"), source);
  EXPECT_EQ(echo.substr(0, echo.find('\n')), "POST /echo?q=1 HTTP/1.1");
  EXPECT_NE(echo.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(echo.find("User-Agent: tester/1\r\n"), std::string::npos);
  EXPECT_NE(echo.find("X-Forwarded-For: 10.1.2.3\r\n"), std::string::npos);
  EXPECT_NE(echo.find("Host: 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(echo.find("not-sent"), std::string::npos);
  EXPECT_NE(echo.find("Content-Length: 4\r\n"), std::string::npos);
  EXPECT_EQ(echo.find("Expect"), std::string::npos);
  EXPECT_NE(echo.find("auth=user:pass\n"), std::string::npos);
  EXPECT_EQ(echo.substr(echo.size() - 9), "body=cdef");

  TStringStream put("xyz");
  EXPECT_EQ(http.Put(server->URL("/p"), put).substr(0, 6), "PUT /p");
  EXPECT_EQ(http.Delete(server->URL("/d")).substr(0, 9), "DELETE /d");
  EXPECT_EQ(http.Options(server->URL("/o")).substr(0, 10), "OPTIONS /o");
  EXPECT_EQ(http.Trace(server->URL("/t")).substr(0, 8), "TRACE /t");
  http.Head(server->URL("/text"));
  EXPECT_EQ(http.ResponseCode(), 200);
  EXPECT_EQ(http.Response.ContentLength(), 5);
}

TEST_F(IdHTTPClient, ErrorRepliesRaiseWithTheirBody) {
  TStringStream body;
  try {
    http.Get(server->URL("/missing"), body);
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode(), 404);
    EXPECT_EQ(e.Message(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(e.ErrorMessage(), "no such thing");
    EXPECT_STREQ(e.ClassName(), "EIdHTTPProtocolException");
  }
  EXPECT_EQ(body.DataString(), "");
  EXPECT_EQ(http.ResponseCode(), 404);

  http.Get(server->URL("/missing"), body, {404});
  EXPECT_EQ(body.DataString(), "no such thing");
  http.Get(server->URL("/missing"), body, {-1});
  http.NoProtocolErrorException = true;
  EXPECT_EQ(http.Get(server->URL("/missing")), "no such thing");
}

TEST_F(IdHTTPClient, RedirectsOnlyWhenAsked) {
  EXPECT_EQ(http.Get(server->URL("/redirect")), "<HTML><BODY><B>302 Found</B></BODY></HTML>");
  EXPECT_EQ(http.ResponseCode(), 302);
  EXPECT_EQ(http.Response.Location(), "/text");
  http.HandleRedirects = true;
  EXPECT_EQ(http.Get(server->URL("/redirect")), "hello");
  EXPECT_EQ(http.ResponseCode(), 200);
}

TEST_F(IdHTTPClient, TransportFailuresRaise) {
  http.ReadTimeout = 300;
  EXPECT_THROW(http.Get(server->URL("/slow")), EIdReadTimeout);

  // A port that was just free: nothing listens there.
  int port;
  {
    TIdHTTPProcessor idle;
    port = TLoopbackServer(idle).Port();
  }
  try {
    http.Get("http://127.0.0.1:" + std::to_string(port) + "/");
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), ECONNREFUSED);
    EXPECT_FALSE(e.Message().empty());
  }
  EXPECT_THROW(http.Get("not a url"), EIdSocketError);
}

TEST_F(IdHTTPClient, GoesThroughAnHTTPProxy) {
  http.ProxyParams.ProxyServer = "127.0.0.1";
  http.ProxyParams.ProxyPort = server->Port();
  http.ProxyParams.ProxyUsername = "pu";
  http.ProxyParams.ProxyPassword = "pp";
  // The target's name does not resolve: only the proxy can answer.
  std::string echo = http.Get("http://target.invalid/via?x=1");
  EXPECT_EQ(echo.substr(0, echo.find('\n')), "GET http://target.invalid/via?x=1 HTTP/1.1");
  EXPECT_NE(echo.find("Proxy-Authorization: Basic cHU6cHA=\r\n"), std::string::npos);  // pu:pp
}

TEST_F(IdHTTPClient, ServesClientsOnManyThreadsWithSessions) {
  server.reset();  // settings change only while no request runs
  processor.SessionState = true;
  processor.AutoStartSession = true;
  processor.SessionTimeOut = 60000;
  processor.Startup();
  server = std::make_unique<TLoopbackServer>(processor);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      TIdHTTP client;
      for (int i = 0; i < 20; ++i)
        if (client.Get(server->URL("/text")) == "hello") ++answered;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), 80);
  EXPECT_EQ(processor.SessionList().Count(), 80u);  // the clients keep no cookies
  server.reset();
  processor.Shutdown();
  EXPECT_EQ(processor.SessionList().Count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// TLS settings against Python's HTTPS server, with certificates made by the openssl tool.

namespace {

class TTLSServers {
 public:
  TTLSServers() {
    FDir = std::filesystem::temp_directory_path() / ("kez_tls_" + std::to_string(getpid()));
    std::filesystem::create_directories(FDir);
    if (!Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", Path("server.key"), "-out",
              Path("server.pem"), "-days", "2", "-subj", "/CN=localhost", "-addext",
              "subjectAltName=DNS:localhost,IP:127.0.0.1"}) ||
        !Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-passout", "pass:secret", "-keyout",
              Path("client.key"), "-out", Path("client.pem"), "-days", "2", "-subj", "/CN=client"}))
      return;
    std::ofstream(Path("server.py")) << R"(import http.server, os, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"secure"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
if len(sys.argv) > 3:
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
sys.stderr = open(os.devnull, "w")
server.serve_forever()
)";
    Plain = Start({Path("server.pem"), Path("server.key")}, PlainPort);
    ClientAuth =
        Start({Path("server.pem"), Path("server.key"), Path("client.pem")}, ClientAuthPort);
  }
  ~TTLSServers() {
    Plain.reset();
    ClientAuth.reset();
    std::filesystem::remove_all(FDir);
  }
  bool Ready() const { return PlainPort > 0 && ClientAuthPort > 0; }
  std::string Path(const std::string& name) const { return (FDir / name).string(); }

  std::unique_ptr<TestProcess> Plain, ClientAuth;
  int PlainPort = 0, ClientAuthPort = 0;

 private:
  static bool Run(std::vector<std::string> args) {
    TestProcess process(std::move(args));
    return process.WaitForExit(30000) == 0;
  }
  std::unique_ptr<TestProcess> Start(std::vector<std::string> args, int& port) {
    args.insert(args.begin(), {"/usr/bin/python3", Path("server.py")});
    auto process = std::make_unique<TestProcess>(std::move(args));
    if (process->WaitForOutput("\n", 20000)) port = std::atoi(process->Output().c_str());
    return process;
  }

  std::filesystem::path FDir;
};

}  // namespace

TEST(IdHTTPClientTLS, VerifiesPeersAndPresentsClientCertificates) {
  if (!std::filesystem::exists("/usr/bin/openssl") || !std::filesystem::exists("/usr/bin/python3"))
    GTEST_SKIP() << "needs openssl and python3";
  TTLSServers servers;
  ASSERT_TRUE(servers.Ready());
  const std::string plain = "https://localhost:" + std::to_string(servers.PlainPort) + "/";
  const std::string clientAuth =
      "https://127.0.0.1:" + std::to_string(servers.ClientAuthPort) + "/";

  TIdHTTP http;
  EXPECT_THROW(http.Get(plain), EIdOSSLError);  // self-signed: not trusted by the system
  http.TLSOptions.RootCertFile = servers.Path("server.pem");
  EXPECT_EQ(http.Get(plain), "secure");
  http.TLSOptions.Version = htvTLS1_2;
  EXPECT_EQ(http.Get(plain), "secure");

  TIdHTTP trusting;
  trusting.TLSOptions.VerifyCertificate = false;
  EXPECT_EQ(trusting.Get(plain), "secure");

  TIdHTTP client;
  client.TLSOptions.RootCertFile = servers.Path("server.pem");
  EXPECT_ANY_THROW(client.Get(clientAuth));  // the server wants a certificate
  client.TLSOptions.CertFile = servers.Path("client.pem");
  client.TLSOptions.KeyFile = servers.Path("client.key");
  client.TLSOptions.Password = "wrong";
  EXPECT_THROW(client.Get(clientAuth), EIdOSSLError);
  client.TLSOptions.Password = "secret";
  EXPECT_EQ(client.Get(clientAuth), "secure");
}
