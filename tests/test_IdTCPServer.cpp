#include "IdTCPServer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "IdEventEngine.h"
#include "NetTestSupport.h"
#include "Threads.h"

using nettest::RawListener;
using nettest::RawSocket;

namespace {

// Echoes every line back; the execute pass waits briefly for input, as the engine's does.
void EchoLines(TIdContext* context) {
  TIdIOHandler* io = context->Connection()->IOHandler();
  if (io->InputBufferIsEmpty() && !io->CheckForDataOnSource(50)) return;
  while (io->InputBuffer().IndexOf("\n") >= 0) io->WriteLn(io->ReadLn());
}

// A server on an ephemeral loopback port of the given version.
struct LoopbackServer {
  TIdTCPServer Server;

  explicit LoopbackServer(TIdIPVersion version = Id_IPv4) {
    Server.Bindings().Add(version == Id_IPv6 ? "::1" : "127.0.0.1", 0, version);
    Server.OnExecute = EchoLines;
  }
  uint16_t Port() const { return const_cast<TIdTCPServer&>(Server).Bindings()[0]->Port(); }
};

void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

enum class SchedulerKind { ThreadPerConnection, Pool, Events };

}  // namespace

class IdTCPServerSchedulers : public ::testing::TestWithParam<SchedulerKind> {};

TEST_P(IdTCPServerSchedulers, ServesManyConcurrentClients) {
  LoopbackServer loopback;
  TIdSchedulerOfThreadPool pool;
  pool.SetPoolSize(4);
  TIdSchedulerOfEvents events;
  events.SetIOThreads(2);
  events.SetWorkThreads(4);
  if (GetParam() == SchedulerKind::Pool) loopback.Server.SetScheduler(&pool);
  if (GetParam() == SchedulerKind::Events) loopback.Server.SetScheduler(&events);
  loopback.Server.SetActive(true);

  constexpr int clients = 40;
  std::vector<std::thread> threads;
  std::atomic<int> echoed{0};
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      RawSocket peer = RawSocket::Connect(loopback.Port());
      for (int i = 0; i < 20; ++i) {
        std::string line = "client " + std::to_string(c) + " line " + std::to_string(i) + "\r\n";
        peer.Send(line);
        if (peer.Receive(line.size()) == line) ++echoed;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(echoed.load(), clients * 20);
  loopback.Server.SetActive(false);
  EXPECT_EQ(loopback.Server.Contexts().Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Both, IdTCPServerSchedulers,
                         ::testing::Values(SchedulerKind::ThreadPerConnection, SchedulerKind::Pool,
                                           SchedulerKind::Events));

TEST(IdTCPServer, RunsConnectExecuteAndDisconnectOnOneThreadInOrder) {
  LoopbackServer loopback;
  TIdTCPServer& server = loopback.Server;
  struct Tag : TObject {
    explicit Tag(int id) : Id(id) {}
    int Id;
  };
  std::mutex lock;
  int nextId = 0;
  std::map<int, std::vector<std::pair<char, uint32_t>>> events;
  std::vector<std::string> exceptions;
  auto note = [&](TIdContext* context, char what) {
    std::lock_guard<std::mutex> guard(lock);
    events[static_cast<Tag*>(context->Data())->Id].emplace_back(what, CurrentThreadId());
  };
  server.OnConnect = [&](TIdContext* context) {
    {
      std::lock_guard<std::mutex> guard(lock);
      context->SetData(new Tag(nextId++));
    }
    note(context, 'c');
  };
  server.OnExecute = [&](TIdContext* context) {
    note(context, 'e');
    TIdIOHandler* io = context->Connection()->IOHandler();
    if (io->InputBuffer().IndexOf("\n") < 0 && !io->CheckForDataOnSource(20)) return;
    std::string line = io->ReadLn();
    if (line == "fail") throw EConvertError("bad line");
    if (line == "quiet") throw EIdConnClosedGracefully("not reported");
  };
  server.OnDisconnect = [&](TIdContext* context) {
    note(context, 'd');
    delete context->Data();
    context->SetData(nullptr);
  };
  server.OnException = [&](TIdContext*, const std::exception& e) {
    std::lock_guard<std::mutex> guard(lock);
    exceptions.push_back(ExceptionText(e));
  };
  server.SetActive(true);
  for (const char* last : {"fail", "quiet"}) {
    RawSocket peer = RawSocket::Connect(loopback.Port());
    peer.Send("hello\n");
    peer.Send(std::string(last) + "\n");
    EXPECT_TRUE(peer.WaitClosed());
  }
  RawSocket closing = RawSocket::Connect(loopback.Port());
  closing.Close();
  auto disconnects = [&] {
    std::lock_guard<std::mutex> guard(lock);
    int count = 0;
    for (auto& [id, list] : events) count += list.back().first == 'd';
    return count;
  };
  while (disconnects() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server.SetActive(false);

  EXPECT_EQ(exceptions, std::vector<std::string>{"EConvertError: bad line"});
  ASSERT_EQ(events.size(), 3u);
  for (auto& [id, list] : events) {
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list.front().first, 'c');
    EXPECT_EQ(list.back().first, 'd');
    for (size_t i = 1; i + 1 < list.size(); ++i) EXPECT_EQ(list[i].first, 'e');
    for (auto& event : list) EXPECT_EQ(event.second, list.front().second);
  }
}

TEST(IdTCPServer, ContextKnowsItsAddressesAndCarriesData) {
  LoopbackServer loopback;
  TIdTCPServer& server = loopback.Server;
  TObject marker;
  std::atomic<int> seenData{0};
  std::string peerIP;
  uint16_t peerPort = 0, localPort = 0;
  TIdIPVersion version = Id_IPv6;
  int keepIdle = 0, keepInterval = 0;
  timeval sendTimeout{};
  server.OnConnect = [&](TIdContext* context) {
    TIdSocketHandle* binding = context->Binding();
    peerIP = binding->PeerIP();
    peerPort = binding->PeerPort();
    localPort = binding->Port();
    version = binding->IPVersion();
    binding->SetKeepAliveValues(true, 7200000, 1500);
    binding->SetSendTimeout(250);
    socklen_t size = sizeof(int);
    ::getsockopt(binding->Handle(), IPPROTO_TCP, TCP_KEEPIDLE, &keepIdle, &size);
    ::getsockopt(binding->Handle(), IPPROTO_TCP, TCP_KEEPINTVL, &keepInterval, &size);
    size = sizeof(sendTimeout);
    ::getsockopt(binding->Handle(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, &size);
    context->SetData(&marker);
  };
  server.OnDisconnect = [&](TIdContext* context) {
    if (context->Data() == &marker) ++seenData;
    context->SetData(nullptr);
  };
  server.SetActive(true);
  RawSocket peer = RawSocket::Connect(loopback.Port());
  peer.Send("x\n");
  EXPECT_EQ(peer.Receive(3), "x\r\n");
  {
    TIdContextListGuard guard(server.Contexts());
    ASSERT_EQ(guard.List().size(), 1u);
    EXPECT_EQ(guard.List()[0]->Data(), &marker);
    EXPECT_EQ(server.Contexts().Count(), 1);
  }
  server.SetActive(false);
  EXPECT_EQ(peerIP, "127.0.0.1");
  EXPECT_EQ(peerPort, peer.LocalPort());
  EXPECT_EQ(localPort, loopback.Port());
  EXPECT_EQ(version, Id_IPv4);
  EXPECT_EQ(seenData.load(), 1);
  // Milliseconds become whole seconds, rounded up.
  EXPECT_EQ(keepIdle, 7200);
  EXPECT_EQ(keepInterval, 2);
  // The kernel keeps the time-out in clock ticks.
  EXPECT_NEAR(sendTimeout.tv_sec * 1000 + sendTimeout.tv_usec / 1000, 250, 10);
}

TEST(IdTCPServer, ServesIPv6) {
  if (!IsIPv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback address on this system";
  LoopbackServer loopback(Id_IPv6);
  std::string peerIP;
  loopback.Server.OnConnect = [&](TIdContext* context) { peerIP = context->Binding()->PeerIP(); };
  loopback.Server.SetActive(true);
  RawSocket peer = RawSocket::Connect(loopback.Port(), "::1", Id_IPv6);
  peer.Send("six\n");
  EXPECT_EQ(peer.Receive(5), "six\r\n");
  loopback.Server.SetActive(false);
  EXPECT_EQ(peerIP, "::1");
}

TEST(IdTCPServer, EmptyBindingsListenOnIPv4AndIPv6WithOnePort) {
  TIdTCPServer server;
  server.OnExecute = EchoLines;
  server.SetActive(true);
  const bool ipv6 = IsIPv6LoopbackAvailable();
  ASSERT_EQ(server.Bindings().Count(), ipv6 ? 2 : 1);
  const uint16_t port = server.Bindings()[0]->Port();
  EXPECT_NE(port, 0);
  RawSocket v4 = RawSocket::Connect(port);
  v4.Send("4\n");
  EXPECT_EQ(v4.Receive(3), "4\r\n");
  if (ipv6) {
    EXPECT_EQ(server.Bindings()[1]->IPVersion(), Id_IPv6);
    EXPECT_EQ(server.Bindings()[1]->Port(), port);
    RawSocket v6 = RawSocket::Connect(port, "::1", Id_IPv6);
    v6.Send("6\n");
    EXPECT_EQ(v6.Receive(3), "6\r\n");
  }
  server.SetActive(false);
  EXPECT_EQ(server.Bindings().Count(), 0);
}

TEST(IdTCPServer, ListenerThatCannotBindFailsActivationNamingItsAddress) {
  RawListener taken;
  TIdTCPServer server;
  server.OnExecute = EchoLines;
  TIdSocketHandle* free = server.Bindings().Add("127.0.0.1", 0);
  server.Bindings().Add("127.0.0.1", taken.Port());
  try {
    server.SetActive(true);
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), EADDRINUSE);
    EXPECT_NE(e.Message().find("127.0.0.1:" + std::to_string(taken.Port())), std::string::npos)
        << e.Message();
  }
  EXPECT_FALSE(server.Active());
  EXPECT_FALSE(free->HandleAllocated());
  EXPECT_THROW(RawSocket::Connect(free->Port()), std::runtime_error);
}

TEST(IdTCPServer, RefusesActivationWithoutExecuteHandler) {
  TIdTCPServer server;
  server.Bindings().Add("127.0.0.1", 0);
  EXPECT_THROW(server.SetActive(true), EIdTCPNoOnExecute);
  EXPECT_FALSE(server.Active());
}

TEST(IdTCPServer, SocketsBeyondMaxConnectionsAreClosedAtOnce) {
  LoopbackServer loopback;
  loopback.Server.SetMaxConnections(2);
  loopback.Server.SetActive(true);
  RawSocket first = RawSocket::Connect(loopback.Port());
  RawSocket second = RawSocket::Connect(loopback.Port());
  for (RawSocket* peer : {&first, &second}) {
    peer->Send("up\n");
    EXPECT_EQ(peer->Receive(4), "up\r\n");
  }
  RawSocket third = RawSocket::Connect(loopback.Port());
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_EQ(loopback.Server.Contexts().Count(), 2);
  loopback.Server.SetActive(false);
}

TEST(IdTCPServer, PoolReusesItsThreadsAndRefusesBeyondMaxThreads) {
  LoopbackServer loopback;
  TIdSchedulerOfThreadPool pool;
  pool.SetPoolSize(2);
  pool.SetMaxThreads(2);
  std::mutex lock;
  std::set<uint32_t> threads;
  loopback.Server.OnConnect = [&](TIdContext*) {
    std::lock_guard<std::mutex> guard(lock);
    threads.insert(CurrentThreadId());
  };
  loopback.Server.SetScheduler(&pool);
  loopback.Server.SetActive(true);
  EXPECT_EQ(pool.IdleThreads(), 2);
  auto idle = [&] {
    while (pool.ActiveTasks() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  for (int i = 0; i < 6; ++i) {
    idle();  // the previous connection's thread is back in the pool
    RawSocket peer = RawSocket::Connect(loopback.Port());
    peer.Send("p\n");
    EXPECT_EQ(peer.Receive(3), "p\r\n");
  }
  idle();
  RawSocket busy1 = RawSocket::Connect(loopback.Port());
  RawSocket busy2 = RawSocket::Connect(loopback.Port());
  busy1.Send("1\n");
  busy2.Send("2\n");
  EXPECT_EQ(busy1.Receive(3), "1\r\n");
  EXPECT_EQ(busy2.Receive(3), "2\r\n");
  RawSocket refused = RawSocket::Connect(loopback.Port());
  EXPECT_TRUE(refused.WaitClosed());
  loopback.Server.SetActive(false);
  EXPECT_LE(threads.size(), 2u);
  EXPECT_EQ(pool.IdleThreads(), 0);
}

TEST(IdTCPServer, DeactivationEndsAThousandOpenConnections) {
  RaiseDescriptorLimit(4096);
  LoopbackServer loopback;
  std::atomic<int> connected{0}, disconnected{0};
  loopback.Server.OnConnect = [&](TIdContext*) { ++connected; };
  loopback.Server.OnDisconnect = [&](TIdContext*) { ++disconnected; };
  // A silent peer: the execute pass blocks until the connection ends.
  loopback.Server.OnExecute = [](TIdContext* context) {
    context->Connection()->IOHandler()->CheckForDataOnSource(-1);
  };
  loopback.Server.SetActive(true);
  constexpr int count = 1000;
  std::vector<RawSocket> peers;
  for (int i = 0; i < count; ++i) peers.push_back(RawSocket::Connect(loopback.Port()));
  while (connected.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(loopback.Server.Contexts().Count(), count);

  loopback.Server.SetActive(false);
  EXPECT_EQ(disconnected.load(), count);
  EXPECT_EQ(loopback.Server.Contexts().Count(), 0);
  for (auto& peer : peers) EXPECT_TRUE(peer.WaitClosed());
}

TEST(IdTCPServer, DisconnectFromAnotherThreadEndsABlockedContext) {
  LoopbackServer loopback;
  std::atomic<int> disconnected{0};
  std::atomic<bool> reading{false};
  loopback.Server.OnExecute = [&reading](TIdContext* context) {
    context->Connection()->IOHandler()->SetReadTimeout(IdTimeoutInfinite);
    reading = true;
    context->Connection()->IOHandler()->ReadLn();
  };
  loopback.Server.OnDisconnect = [&](TIdContext*) { ++disconnected; };
  loopback.Server.SetActive(true);
  RawSocket peer = RawSocket::Connect(loopback.Port());
  while (!reading.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    TIdContextListGuard guard(loopback.Server.Contexts());
    for (TIdContext* context : guard.List()) context->Connection()->Disconnect(false);
  }
  EXPECT_TRUE(peer.WaitClosed());
  while (disconnected.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(loopback.Server.Contexts().Count(), 0);
  loopback.Server.SetActive(false);
}

// A disconnect can reach a context while it is still opening; it must end it all the same.
TEST(IdTCPServer, DisconnectWhileAContextOpensStillEndsIt) {
  LoopbackServer loopback;
  loopback.Server.OnExecute = [](TIdContext* context) {
    context->Connection()->IOHandler()->SetReadTimeout(IdTimeoutInfinite);
    context->Connection()->IOHandler()->ReadLn();
  };
  loopback.Server.SetActive(true);
  std::atomic<bool> stop{false};
  std::thread disconnector([&] {
    while (!stop.load()) {
      TIdContextListGuard guard(loopback.Server.Contexts());
      for (TIdContext* context : guard.List()) context->Connection()->Disconnect(false);
    }
  });
  std::vector<RawSocket> peers;
  for (int i = 0; i < 50; ++i) peers.push_back(RawSocket::Connect(loopback.Port()));
  for (auto& peer : peers) EXPECT_TRUE(peer.WaitClosed());
  stop = true;
  disconnector.join();
  while (loopback.Server.Contexts().Count() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  loopback.Server.SetActive(false);
}

TEST(IdTCPServer, StartsAndStopsOnceAndRefusesToStopFromItsOwnThread) {
  LoopbackServer loopback;
  TIdTCPServer& server = loopback.Server;
  std::atomic<int> startups{0}, shutdowns{0};
  std::atomic<bool> refused{false};
  server.OnStartup = [&](TObject*) { ++startups; };
  server.OnShutdown = [&](TObject*) { ++shutdowns; };
  server.OnExecute = [&](TIdContext* context) {
    try {
      server.SetActive(false);
    } catch (const EIdException&) {
      refused = true;
    }
    context->Connection()->Disconnect();
  };
  server.SetActive(true);
  server.SetActive(true);
  EXPECT_TRUE(server.Active());
  TIdSchedulerOfThreadPool pool;
  EXPECT_THROW(server.SetScheduler(&pool), EIdException);
  RawSocket peer = RawSocket::Connect(loopback.Port());
  EXPECT_TRUE(peer.WaitClosed());
  server.SetActive(false);
  server.SetActive(false);
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(startups.load(), 1);
  EXPECT_EQ(shutdowns.load(), 1);
  // The same port again, at once.
  server.SetActive(true);
  RawSocket again = RawSocket::Connect(loopback.Port());
  EXPECT_TRUE(again.WaitClosed());
  server.SetActive(false);
  EXPECT_EQ(startups.load(), 2);
}

namespace {

// A server IO handler that records what it was asked and makes plain transports.
class RecordingIOHandler : public TIdServerIOHandlerSocket {
 public:
  TIdTransportPtr MakeTransport(TIdSocketFd socket, const TIdSocketHandle& binding,
                                bool passThrough) override {
    std::lock_guard<std::mutex> guard(Lock);
    PassThrough[binding.Port()] = passThrough;
    return TIdServerIOHandlerSocket::MakeTransport(std::move(socket), binding, passThrough);
  }
  void Init() override {
    if (FailInit) throw EIdOSSLError("Could not load certificate");
  }
  bool SupportsTLS() const override { return true; }
  std::mutex Lock;
  std::map<uint16_t, bool> PassThrough;
  bool FailInit = false;
};

}  // namespace

TEST(IdTCPServer, AsksWhichPortsSpeakTLSAndLetsTheIOHandlerRefuseActivation) {
  TIdTCPServer server;
  RecordingIOHandler handler;
  server.OnExecute = EchoLines;
  server.SetIOHandler(&handler);
  TIdSocketHandle* tls = server.Bindings().Add("127.0.0.1", 0);
  TIdSocketHandle* plain = server.Bindings().Add("127.0.0.1", 0);
  server.OnQuerySSLPort = [&](uint16_t port) { return port == tls->Port(); };
  server.SetActive(true);
  for (TIdSocketHandle* binding : {tls, plain}) {
    RawSocket peer = RawSocket::Connect(binding->Port());
    peer.Send("q\n");
    EXPECT_EQ(peer.Receive(3), "q\r\n");
  }
  server.SetActive(false);
  EXPECT_FALSE(handler.PassThrough.at(tls->Port()));
  EXPECT_TRUE(handler.PassThrough.at(plain->Port()));

  handler.FailInit = true;
  EXPECT_THROW(server.SetActive(true), EIdOSSLError);
  EXPECT_FALSE(server.Active());
}

TEST(IdTCPServer, ServerLogInterceptWritesEveryConnectionToOneFile) {
  char dir[] = "/tmp/kezIdServerLogXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string name = std::string(dir) + "/server.log";
  TIdServerInterceptLogFile log;
  log.LogTime = false;
  log.SetFilename(name);
  LoopbackServer loopback;
  loopback.Server.SetIntercept(&log);
  loopback.Server.SetActive(true);
  RawSocket peer = RawSocket::Connect(loopback.Port());
  peer.Send("ping\n");
  EXPECT_EQ(peer.Receive(6), "ping\r\n");
  loopback.Server.SetActive(false);

  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string prefix = "127.0.0.1:" + std::to_string(peer.LocalPort()) + " ";
  EXPECT_EQ(text.str(), prefix + "Stat: Connected\r\n" + prefix + "Recv: ping<LF>\r\n" + prefix +
                            "Sent: ping<EOL>\r\n" + prefix + "Stat: Disconnected\r\n");
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}
