#include "IdTCPClient.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "IdTCPServer.h"
#include "NetTestSupport.h"

using nettest::RawListener;
using nettest::RawSocket;
using nettest::SecondsSince;

namespace {

using Clock = std::chrono::steady_clock;

// An echo server on an ephemeral port, on every loopback address of both versions.
struct EchoServer {
  TIdTCPServer Server;

  explicit EchoServer(std::string ip = "127.0.0.1", TIdIPVersion version = Id_IPv4) {
    Server.Bindings().Add(std::move(ip), 0, version);
    Server.OnExecute = [](TIdContext* context) {
      TIdIOHandler* io = context->Connection()->IOHandler();
      if (io->InputBufferIsEmpty() && !io->CheckForDataOnSource(50)) return;
      while (io->InputBuffer().IndexOf("\n") >= 0) io->WriteLn(io->ReadLn());
    };
    Server.SetActive(true);
  }
  uint16_t Port() { return Server.Bindings()[0]->Port(); }
};

// Two free neighbouring ports: a listener holds the first, the second is free right now.
struct PortPair {
  std::unique_ptr<RawListener> Holder;
  uint16_t First = 0;

  PortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto holder = std::make_unique<RawListener>();
      uint16_t port = holder->Port();
      if (port == 65535) continue;
      TIdSocketFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      TIdSocketAddress next = TIdSocketAddress::Any(Id_IPv4, port + 1);
      if (::bind(probe.Get(), next.Address(), next.Length) != 0) continue;
      Holder = std::move(holder);
      First = port;
      return;
    }
  }
};

int IntOption(int handle, int level, int name) {
  int value = -1;
  socklen_t size = sizeof(value);
  ::getsockopt(handle, level, name, &value, &size);
  return value;
}

}  // namespace

TEST(IdTCPClient, ConnectsTalksDisconnectsAndConnectsAgain) {
  EchoServer echo;
  TIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = echo.Port();
  client.ReadTimeout = 5000;
  std::mutex lock;
  std::vector<std::string> statuses;
  int connectedEvents = 0, disconnectedEvents = 0;
  client.OnStatus = [&](TObject*, TIdStatus, const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    statuses.push_back(text);
  };
  client.OnConnected = [&](TObject*) { ++connectedEvents; };
  client.OnDisconnected = [&](TObject*) { ++disconnectedEvents; };

  client.Connect();
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(client.Binding().PeerIP(), "127.0.0.1");
  EXPECT_EQ(client.Binding().PeerPort(), echo.Port());
  EXPECT_NE(client.Binding().Port(), 0);
  EXPECT_EQ(client.IOHandler()->ReadTimeout(), 5000);
  EXPECT_EQ(IntOption(client.Binding().Handle(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_THROW(client.Connect(), EIdAlreadyConnected);
  client.IOHandler()->WriteLn("hello");
  EXPECT_EQ(client.IOHandler()->ReadLn(), "hello");
  client.Disconnect();
  EXPECT_FALSE(client.Connected());

  client.Connect();
  client.IOHandler()->WriteLn("again");
  EXPECT_EQ(client.IOHandler()->ReadLn(), "again");
  client.Disconnect();

  const std::string endpoint = "127.0.0.1:" + std::to_string(echo.Port());
  const std::vector<std::string> once = {"Resolving hostname 127.0.0.1.",
                                         "Connecting to " + endpoint + ".", "Connected.",
                                         "Disconnecting.", "Disconnected."};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(statuses, twice);
  EXPECT_EQ(connectedEvents, 2);
  EXPECT_EQ(disconnectedEvents, 2);
}

TEST(IdTCPClient, ConnectsToIPv6) {
  if (!IsIPv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback address on this system";
  EchoServer echo("::1", Id_IPv6);
  TIdTCPClient client;
  client.IPVersion = Id_IPv6;
  client.Connect("::1", echo.Port());
  EXPECT_EQ(client.Binding().IPVersion(), Id_IPv6);
  client.IOHandler()->WriteLn("v6");
  EXPECT_EQ(client.IOHandler()->ReadLn(), "v6");
}

TEST(IdTCPClient, RefusedConnectionNamesTheEndpoint) {
  const uint16_t port = nettest::FreePort();
  TIdTCPClient client;
  try {
    client.Connect("127.0.0.1", port);
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), ECONNREFUSED);
    EXPECT_NE(e.Message().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << e.Message();
  }
  EXPECT_FALSE(client.Connected());
  TIdTCPClient nowhere;
  EXPECT_THROW(nowhere.Connect(), EIdHostRequired);
}

TEST(IdTCPClient, ConnectTimesOutWhenTheListenerTakesNoMore) {
  // A listener that never accepts, with its queue full, drops further connection attempts.
  RawListener listener(Id_IPv4, 0);
  std::vector<TIdSocketFd> fillers;
  for (int i = 0; i < 4; ++i) {
    TIdSocketFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    TIdSocketAddress address;
    TIdSocketAddress::TryParse("127.0.0.1", Id_IPv4, listener.Port(), address);
    ::connect(filler.Get(), address.Address(), address.Length);
    fillers.push_back(std::move(filler));
  }
  TIdTCPClient client;
  client.ConnectTimeout = 300;
  auto start = Clock::now();
  EXPECT_THROW(client.Connect("127.0.0.1", listener.Port()), EIdConnectTimeout);
  EXPECT_GE(SecondsSince(start), 0.29);
}

TEST(IdTCPClient, BindsTheNextFreePortOfItsRange) {
  EchoServer echo;
  PortPair ports;
  ASSERT_NE(ports.First, 0) << "no two neighbouring free ports";
  TIdTCPClient client;
  client.BoundIP = "127.0.0.1";
  client.BoundPortMin = ports.First;
  client.BoundPortMax = ports.First + 1;
  client.LingerState = 0;
  client.UseNagle = true;
  client.Connect("127.0.0.1", echo.Port());
  EXPECT_EQ(client.Binding().Port(), ports.First + 1);
  EXPECT_EQ(IntOption(client.Binding().Handle(), IPPROTO_TCP, TCP_NODELAY), 0);
  linger value{};
  socklen_t size = sizeof(value);
  ::getsockopt(client.Binding().Handle(), SOL_SOCKET, SO_LINGER, &value, &size);
  EXPECT_EQ(value.l_onoff, 1);
  EXPECT_EQ(value.l_linger, 0);
  client.Disconnect();

  TIdTCPClient blocked;
  blocked.BoundPortMin = blocked.BoundPortMax = ports.First;
  try {
    blocked.Connect("127.0.0.1", echo.Port());
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), EADDRINUSE);
  }
}

namespace {

// A client IO handler as a TLS one would be called: records what it was given.
class RecordingClientIOHandler : public TIdClientIOHandler {
 public:
  TIdTransportPtr MakeTransport(TIdSocketFd socket, const std::string& host) override {
    Host = host;
    return std::make_unique<TIdSocketTransport>(std::move(socket));
  }
  std::string Host;
};

}  // namespace

TEST(IdTCPClient, HandsTheConnectedSocketToItsClientIOHandler) {
  EchoServer echo;
  RecordingClientIOHandler handler;
  TIdTCPClient client;
  client.ClientIOHandler = &handler;
  client.Connect("localhost", echo.Port());
  EXPECT_EQ(handler.Host, "localhost");
  client.IOHandler()->WriteLn("tls?");
  EXPECT_EQ(client.IOHandler()->ReadLn(), "tls?");
}
