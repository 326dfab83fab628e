#include "IdTransparentProxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "IdTCPClient.h"
#include "IdTCPServer.h"
#include "NetTestSupport.h"

using nettest::BackgroundProgram;

namespace {

// Plays a proxy's replies to a handshake: returns what the handshake sent. Raises when the
// replies run out early; leftover replies are reported by the caller's check.
std::string Play(TIdProxyHandshake& handshake, std::string_view replies, size_t* used = nullptr) {
  std::string sent;
  size_t at = 0;
  for (;;) {
    sent += handshake.TakeOutput();
    if (handshake.Done()) break;
    if (at + handshake.Wanted() > replies.size()) handshake.RaiseClosed();
    std::string_view part = replies.substr(at, handshake.Wanted());
    at += part.size();
    handshake.Feed(part);
  }
  if (used) *used = at;
  return sent;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The error a handshake raises for the replies, or "" when it completes.
template <class Handshake>
std::string ErrorOf(Handshake&& handshake, std::string_view replies) {
  try {
    Play(handshake, replies);
    return "";
  } catch (const EIdException& e) {
    return ExceptionText(e);
  }
}

TIdSocks5Handshake Socks5(const std::string& host, bool auth = false) {
  return TIdSocks5Handshake(host, 8080, "user", "pw", auth);
}

}  // namespace

TEST(IdTransparentProxy, HttpConnectRequestCarriesAuthorityAndBasicCredentials) {
  TIdHttpConnectHandshake plain("example.org", 443, "", "");
  EXPECT_EQ(plain.TakeOutput(),
            "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n");
  TIdHttpConnectHandshake v6("::1", 80, "Aladdin", "open sesame");
  EXPECT_EQ(v6.TakeOutput(),
            "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(IdTransparentProxy, HttpConnectAnswers) {
  struct Case {
    const char* reply;
    const char* error;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\n", ""},
      {"HTTP/1.1 204 No Content\n\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "EIdHttpProxyError: Proxy refused the connection: 407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n",
       "EIdHttpProxyError: Proxy refused the connection: 403 Forbidden"},
      {"SSH-2.0-OpenSSH\r\n\r\n",
       "EIdHttpProxyError: HTTP proxy sent an invalid response: SSH-2.0-OpenSSH"},
      {"HTTP/1.1 200 OK\r\n",
       "EIdHttpProxyError: HTTP proxy closed the connection during the handshake."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(TIdHttpConnectHandshake("h", 1, "", ""), c.reply), c.error) << c.reply;
  }
  std::string endless = "HTTP/1.1 200 OK\r\n" + std::string(20000, 'x');
  EXPECT_EQ(ErrorOf(TIdHttpConnectHandshake("h", 1, "", ""), endless),
            "EIdHttpProxyError: HTTP proxy response too long.");
}

TEST(IdTransparentProxy, HttpConnectReadsNothingPastTheResponse) {
  TIdHttpConnectHandshake handshake("h", 1, "", "");
  const std::string response = "HTTP/1.1 200 OK\r\n\r\n";
  size_t used = 0;
  Play(handshake, response + "tunnel bytes", &used);
  EXPECT_EQ(used, response.size());
}

TEST(IdTransparentProxy, Socks4AndSocks4ARequests) {
  const uint8_t ip[4] = {10, 1, 2, 3};
  TIdSocks4Handshake socks4(ip, "ignored", 0x1F90, "me");
  EXPECT_EQ(socks4.TakeOutput(), Bytes({4, 1, 0x1F, 0x90, 10, 1, 2, 3, 'm', 'e', 0}));
  TIdSocks4Handshake socks4a(nullptr, "ab.c", 80, "");
  EXPECT_EQ(socks4a.TakeOutput(), Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0, 'a', 'b', '.', 'c', 0}));
}

TEST(IdTransparentProxy, Socks4Replies) {
  const uint8_t ip[4] = {1, 2, 3, 4};
  struct Case {
    std::string reply;
    const char* error;
  } cases[] = {
      {Bytes({0, 90, 0, 0, 0, 0, 0, 0}), ""},
      {Bytes({0, 91, 0, 0, 0, 0, 0, 0}),
       "EIdSocksError: Proxy refused the connection: request rejected or failed."},
      {Bytes({0, 92, 0, 0, 0, 0, 0, 0}),
       "EIdSocksError: Proxy refused the connection: the proxy could not reach the client's "
       "identd."},
      {Bytes({0, 93, 0, 0, 0, 0, 0, 0}),
       "EIdSocksError: Proxy refused the connection: identd reported a different user id."},
      {Bytes({0, 7, 0, 0, 0, 0, 0, 0}),
       "EIdSocksError: Proxy refused the connection: reply code 7."},
      {Bytes({5, 90, 0, 0, 0, 0, 0, 0}),
       "EIdSocksError: SOCKS proxy sent an invalid reply (version 5)."},
      {Bytes({0, 90, 0}), "EIdSocksError: SOCKS proxy closed the connection during the handshake."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ErrorOf(TIdSocks4Handshake(ip, "", 1, ""), c.reply), c.error);
}

TEST(IdTransparentProxy, Socks5RequestsByAddressType) {
  const std::string accept = Bytes({5, 0});
  const std::string bound = Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  auto sent = [&](const std::string& host) {
    TIdSocks5Handshake handshake = Socks5(host);
    return Play(handshake, accept + bound);
  };
  EXPECT_EQ(sent("10.1.2.3"), Bytes({5, 1, 0, 5, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0x90}));
  EXPECT_EQ(sent("ab.c"), Bytes({5, 1, 0, 5, 1, 0, 3, 4, 'a', 'b', '.', 'c', 0x1F, 0x90}));
  std::string v6 = Bytes({5, 1, 0, 5, 1, 0, 4});
  v6 += std::string(15, '\0') + Bytes({1, 0x1F, 0x90});
  EXPECT_EQ(sent("::1"), v6);
}

TEST(IdTransparentProxy, Socks5AuthenticatesWithUserAndPasswordWhenChosen) {
  TIdSocks5Handshake handshake = Socks5("h", true);
  std::string replies = Bytes({5, 2}) + Bytes({1, 0}) + Bytes({5, 0, 0, 3, 2, 'x', 'y', 0, 1});
  size_t used = 0;
  std::string sent = Play(handshake, replies + "tunnel", &used);
  EXPECT_EQ(sent, Bytes({5, 2, 0, 2}) + Bytes({1, 4, 'u', 's', 'e', 'r', 2, 'p', 'w'}) +
                      Bytes({5, 1, 0, 3, 1, 'h', 0x1F, 0x90}));
  EXPECT_EQ(used, replies.size());
}

TEST(IdTransparentProxy, Socks5Refusals) {
  struct Case {
    std::string replies;
    bool auth;
    const char* error;
  } cases[] = {
      {Bytes({5, 0xFF}), false,
       "EIdSocksError: Proxy refused the connection: no acceptable authentication method."},
      {Bytes({5, 2}), false, "EIdSocksError: SOCKS proxy chose a method that was not offered (2)."},
      {Bytes({4, 0}), false, "EIdSocksError: SOCKS proxy sent an invalid reply (version 4)."},
      {Bytes({5, 2, 1, 1}), true,
       "EIdSocksError: Proxy refused the connection: user name or password rejected."},
      {Bytes({5, 0, 5, 1, 0, 1, 0}), false,
       "EIdSocksError: Proxy refused the connection: general SOCKS server failure."},
      {Bytes({5, 0, 5, 2, 0, 1, 0}), false,
       "EIdSocksError: Proxy refused the connection: connection not allowed by ruleset."},
      {Bytes({5, 0, 5, 5, 0, 1, 0}), false,
       "EIdSocksError: Proxy refused the connection: connection refused."},
      {Bytes({5, 0, 5, 8, 0, 1, 0}), false,
       "EIdSocksError: Proxy refused the connection: address type not supported."},
      {Bytes({5, 0, 5, 9, 0, 1, 0}), false,
       "EIdSocksError: Proxy refused the connection: reply code 9."},
      {Bytes({5, 0, 5, 0, 0, 7, 0}), false,
       "EIdSocksError: SOCKS proxy sent an unknown address type (7)."},
      {Bytes({5, 0, 5, 0, 0, 4, 0}) + std::string(17, '\0'), false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(Socks5("h", c.auth), c.replies), c.error);
  EXPECT_THROW(TIdSocks5Handshake("h", 1, std::string(256, 'u'), "p", true), EIdSocksError);
}

// Real proxy servers from the system's packages, on ports of their own, tunnelling to an echo
// server of ours.
class IdRealProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kezIdProxyXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    FDir = dir;
    FEcho.OnExecute = [](TIdContext* context) {
      TIdIOHandler* io = context->Connection()->IOHandler();
      if (io->InputBufferIsEmpty() && !io->CheckForDataOnSource(50)) return;
      while (io->InputBuffer().IndexOf("\n") >= 0) io->WriteLn(io->ReadLn());
    };
    // Both loopback addresses on one port, whichever the proxy resolves "localhost" to.
    FEcho.Bindings().Add("127.0.0.1", 0);
    FEcho.SetActive(true);
    if (IsIPv6LoopbackAvailable()) {
      FEcho.SetActive(false);
      FEcho.Bindings().Add("::1", EchoPort(), Id_IPv6);
      FEcho.SetActive(true);
    }
  }
  void TearDown() override {
    FProgram.reset();
    FEcho.SetActive(false);
    std::system(("rm -rf '" + FDir + "'").c_str());
  }

  uint16_t EchoPort() { return FEcho.Bindings()[0]->Port(); }

  // Starts program with a configuration file: false when the program is not installed; a
  // failure when it is but does not listen.
  bool Start(const std::string& program, const std::string& config, std::vector<std::string> args) {
    if (::access(program.c_str(), X_OK) != 0) return false;
    std::ofstream(FDir + "/proxy.conf") << config;
    args.insert(args.begin(), program);
    FProgram = std::make_unique<BackgroundProgram>(args, FDir + "/proxy.out");
    bool listening = FProgram->Started() && FProgram->WaitListening(FProxyPort);
    if (!listening) {
      std::ifstream in(FDir + "/proxy.out");
      std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ADD_FAILURE() << program << " did not start:\n" << output;
    }
    return true;
  }

  // Connects through the proxy to the echo server and checks the tunnel carries a line.
  void EchoThrough(TIdCustomTransparentProxy& proxy, const std::string& host = "127.0.0.1") {
    TIdTCPClient client;
    client.TransparentProxy = &proxy;
    client.ConnectTimeout = 5000;
    client.ReadTimeout = 5000;
    client.Connect(host, EchoPort());
    client.IOHandler()->WriteLn("through the proxy");
    EXPECT_EQ(client.IOHandler()->ReadLn(), "through the proxy");
    client.Disconnect();
  }

  std::string ConnectError(TIdCustomTransparentProxy& proxy, uint16_t port) {
    TIdTCPClient client;
    client.TransparentProxy = &proxy;
    client.ConnectTimeout = 5000;
    try {
      client.Connect("127.0.0.1", port);
      return "";
    } catch (const EIdException& e) {
      return ExceptionText(e);
    }
  }

  std::string Dir() const { return FDir; }
  uint16_t ProxyPort() const { return FProxyPort; }

 private:
  std::string FDir;
  TIdTCPServer FEcho;
  uint16_t FProxyPort = nettest::FreePort();
  std::unique_ptr<BackgroundProgram> FProgram;
};

#define START_OR_SKIP(program, config, ...)                                              \
  if (!Start(program, config, __VA_ARGS__))                                              \
    GTEST_SKIP() << program << " is not installed; scripts/setup.sh --test installs it"; \
  if (HasFailure()) return

TEST_F(IdRealProxy, HttpConnectThroughTinyproxy) {
  const std::string config = "Port " + std::to_string(ProxyPort()) +
                             "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                             "BasicAuth user secret\nLogFile \"" +
                             Dir() + "/tinyproxy.log\"\n";
  START_OR_SKIP("/usr/bin/tinyproxy", config, {"-d", "-c", Dir() + "/proxy.conf"});
  TIdConnectThroughHttpProxy proxy;
  proxy.SetEnabled(true);
  proxy.Host = "127.0.0.1";
  proxy.Port = ProxyPort();
  proxy.Username = "user";
  proxy.Password = "secret";
  EchoThrough(proxy);

  proxy.Password = "wrong";
  std::string error = ConnectError(proxy, EchoPort());
  // This proxy answers 401 rather than 407; either is a refusal.
  EXPECT_EQ(error.rfind("EIdHttpProxyError: Proxy refused the connection: 40", 0), 0u) << error;
}

TEST_F(IdRealProxy, Socks4And5ThroughDante) {
  const uint16_t blocked = nettest::FreePort();
  const std::string config = "logoutput: " + Dir() + "/danted.log\ninternal: 127.0.0.1 port = " +
                             std::to_string(ProxyPort()) +
                             "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                             "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                             "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " +
                             std::to_string(blocked) +
                             " }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
  START_OR_SKIP("/usr/sbin/danted", config, {"-f", Dir() + "/proxy.conf"});
  TIdSocksInfo proxy;
  proxy.Host = "127.0.0.1";
  proxy.Port = ProxyPort();

  proxy.Version = svSocks4;
  EchoThrough(proxy, "localhost");
  proxy.Version = svSocks5;
  EchoThrough(proxy);
  EchoThrough(proxy, "localhost");
  EXPECT_EQ(ConnectError(proxy, blocked),
            "EIdSocksError: Proxy refused the connection: connection not allowed by ruleset.");
  // This server does not speak 4A; its refusal must come through as one.
  proxy.Version = svSocks4A;
  EXPECT_EQ(ConnectError(proxy, EchoPort()),
            "EIdSocksError: Proxy refused the connection: request rejected or failed.");
}

TEST_F(IdRealProxy, Socks5WithUserAndPasswordThroughMicrosocks) {
  START_OR_SKIP(
      "/usr/bin/microsocks", "",
      {"-i", "127.0.0.1", "-p", std::to_string(ProxyPort()), "-u", "user", "-P", "secret"});
  TIdSocksInfo proxy;
  proxy.Host = "127.0.0.1";
  proxy.Port = ProxyPort();
  proxy.Version = svSocks5;
  proxy.Authentication = saUsernamePassword;
  proxy.Username = "user";
  proxy.Password = "secret";
  EchoThrough(proxy);

  proxy.Password = "wrong";
  EXPECT_EQ(ConnectError(proxy, EchoPort()),
            "EIdSocksError: Proxy refused the connection: user name or password rejected.");
  proxy.Authentication = saNoAuthentication;
  EXPECT_EQ(ConnectError(proxy, EchoPort()),
            "EIdSocksError: Proxy refused the connection: no acceptable authentication method.");
}
