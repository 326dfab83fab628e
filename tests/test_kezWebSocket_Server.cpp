// The server component on loopback: defaults, activation, accepting, the registry, broadcasts,
// writes, pings and the I/O-engine choice.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SysUtils.h"
#include "kezServerTestSupport.h"

namespace {

using namespace servertest;

// Records the application's events.
struct Events {
  // Guards both vectors. Every member function takes it, because the handlers run on server
  // threads while the test thread reads.
  std::mutex Lock;
  std::vector<std::string> Lines;
  std::vector<std::string> Connected;  // GUIDs in connect order

  void Add(std::string line) {
    std::lock_guard<std::mutex> guard(Lock);
    Lines.push_back(std::move(line));
  }
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> guard(Lock);
    return std::find(Lines.begin(), Lines.end(), line) != Lines.end();
  }
  // Counts the lines that start with prefix, since rfind(prefix, 0) can only match at position 0.
  // So Count("connect") counts "connect chat" but not "disconnect 1000".
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(Lock);
    return static_cast<size_t>(std::count_if(
        Lines.begin(), Lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  void Wire(TkezWebSocketHTTPServer& server) {
    // OnConnect calls Add first and only then locks again for Connected. Add takes Lock itself and
    // std::mutex is not recursive, so the two steps cannot share one guard.
    server.OnConnect = [this](TkezWSConnection* c) {
      Add("connect " + c->Protocol());
      std::lock_guard<std::mutex> guard(Lock);
      Connected.push_back(c->Guid());
    };
    server.OnDisconnect = [this](TkezWSConnection* c, uint32_t code) {
      Add("disconnect " + std::to_string(code));
    };
    server.OnError = [this](TkezWSConnection*, const std::string& text) { Add("error " + text); };
    server.OnException = [this](TkezWSConnection*, const std::exception& e) {
      Add(std::string("exception ") + e.what());
    };
  }
};

TEST(Server, Defaults) {
  TkezWebSocketHTTPServer server;
  EXPECT_EQ(server.Port(), 80);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.Count(), 0);
  EXPECT_EQ(server.MaxConnections(), 0);
  EXPECT_EQ(server.Version(), "2023.1.0");
  EXPECT_FALSE(server.SSL());
  EXPECT_FALSE(server.ThreadPool());
  EXPECT_EQ(server.MaxReadBufferSize(), 1024000);
  EXPECT_EQ(server.ReadEmptySource(), 0);
  EXPECT_EQ(server.ReadStartSSL(), 10);
  EXPECT_EQ(server.ThreadPoolOptions().PoolSize, 32);
  EXPECT_EQ(server.ThreadPoolOptions().MaxThreads, 0);
  EXPECT_EQ(server.IOHandlerOptions().IOHandlerType, iohDefault);
  EXPECT_TRUE(server.Options().JavascriptFiles);
  EXPECT_FALSE(server.Options().HTMLFiles);
  EXPECT_EQ(server.NotifyEvents(), neNoSync);
  EXPECT_TRUE(server.Specifications().RFC6455);
  EXPECT_TRUE(server.Specifications().Drafts.Hixie76);
  EXPECT_TRUE(server.Authentication().URL.Enabled);
  EXPECT_FALSE(server.FallBack().Flash.Enabled);
  EXPECT_EQ(server.FallBack().ServerSentEvents.Retry, 3000);

  // A read timeout of zero is stored, but EffectiveReadTimeOut reports 1, so the effective wait
  // never drops to zero.
  TkezWSOptionsServer options = server.Options();
  options.ReadTimeOut = 0;
  server.SetOptions(options);
  EXPECT_EQ(server.Options().EffectiveReadTimeOut(), 1);
}

// A plain HTTP request without upgrade headers still gets an HTTP answer, and that answer carries
// the Server line with the component's version.
TEST(Server, IndyResponsesNameTheServer) {
  Server server;
  server.Start();
  RawSocket peer = RawSocket::Connect(server.Port());
  peer.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string response = peer.Receive(4096, 2000);
  EXPECT_NE(response.find("Server: kezWebSockets 2023.1.0\r\n"), std::string::npos) << response;
}

TEST(Server, ActivationTwiceAndDeactivationWhenInactive) {
  std::atomic<int> startups{0};
  Server server;
  server->OnStartup = [&](TObject*) { ++startups; };
  server.Start();
  const uint16_t port = server.Port();
  // Activating an already active server raises no second OnStartup and keeps the listening port.
  server->SetActive(true);
  EXPECT_EQ(startups.load(), 1);
  EXPECT_EQ(server.Port(), port);
  // Deactivating twice in a row leaves the server inactive without raising anything more, so
  // startups stays at 1.
  server->SetActive(false);
  server->SetActive(false);
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(startups.load(), 1);
}

TEST(Server, OnTCPConnectRefusal) {
  Events events;
  Server server;
  events.Wire(*server.Object);
  // Refusing in OnTCPConnect closes the socket before any handshake answer, reports the rejection
  // through OnError and raises no OnConnect.
  server->OnTCPConnect = [](TkezWSConnection*, bool& accept) { accept = false; };
  server.Start();
  WSPeer peer(server.Port());
  EXPECT_EQ(peer.Response, "");
  EXPECT_TRUE(peer.Socket.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return events.Has("error Connection rejected by server."); }));
  EXPECT_EQ(events.Count("connect"), 0u);
}

// Three plain connections, one "chat" connection, one still in its handshake.
struct BroadcastFixture : testing::Test {
  Events events;  // outlives the server, whose handlers use it
  Server server;
  std::vector<std::unique_ptr<WSPeer>> plain;
  std::unique_ptr<WSPeer> chat;
  // A raw socket that sends only the request line, so its handshake never completes and its
  // connection stays disabled.
  std::unique_ptr<RawSocket> handshaking;

  void SetUp() override {
    events.Wire(*server.Object);
    server->RegisterProtocol("chat");
    server.Start();
    // Each plain peer is awaited before the next one is made, so Events::Connected lists the GUIDs
    // in the same order as plain.
    for (int i = 0; i < 3; ++i) {
      plain.push_back(std::make_unique<WSPeer>(server.Port()));
      ASSERT_TRUE(WaitUntil([&] { return events.Count("connect") == plain.size(); }));
    }
    // The chat peer asks for the registered protocol and makes the fourth connect. The handshaking
    // socket raises no OnConnect, hence the wait for exactly 4.
    chat = std::make_unique<WSPeer>(server.Port(), "Sec-WebSocket-Protocol: chat\r\n");
    handshaking = std::make_unique<RawSocket>(RawSocket::Connect(server.Port()));
    handshaking->Send("GET / HTTP/1.1\r\n");
    ASSERT_TRUE(WaitUntil([&] { return events.Count("connect") == 4; }));
    // Every context holds its connection object, the handshaking one included.
    ASSERT_TRUE(WaitUntil([&] {
      int made = 0;
      // The registry is walked under LockList so that contexts cannot be added or removed while
      // indexed. A total of five means the handshaking context has its connection object too.
      server->LockList();
      for (int i = 0; i < server->Count(); ++i) made += server->GetConnectionByIndex(i) != nullptr;
      server->UnLockList();
      return made == 5;
    }));
  }

  // In connect order: the three plain connections, then the chat one.
  std::vector<std::string> Guids() {
    std::lock_guard<std::mutex> guard(events.Lock);
    return events.Connected;
  }
};

// Broadcast with no protocol reaches the three plain peers only. With "CHAT" it reaches only the
// chat peer, the match ignoring case. The handshaking socket receives nothing either time.
TEST_F(BroadcastFixture, ReachesEnabledConnectionsOfTheProtocol) {
  server->Broadcast("x");
  for (auto& peer : plain) EXPECT_EQ(peer->Read().Payload, "x");
  // The test reads OpCode -1 as no frame arriving within the given milliseconds.
  EXPECT_EQ(chat->Read(200).OpCode, -1);
  server->Broadcast("to chat", "", "CHAT");
  EXPECT_EQ(chat->Read().Payload, "to chat");
  for (auto& peer : plain) EXPECT_EQ(peer->Read(200).OpCode, -1);
  EXPECT_TRUE(handshaking->ReceiveSome(100, 200).empty());
}

TEST_F(BroadcastFixture, ExcludeAndInclude) {
  const std::vector<std::string> guids = Guids();
  // The fourth argument excludes one GUID, so plain[0] gets nothing while the other two plain
  // peers get the frame.
  server->Broadcast("ex", "", "", guids[0]);
  EXPECT_EQ(plain[0]->Read(200).OpCode, -1);
  EXPECT_EQ(plain[1]->Read().Payload, "ex");
  EXPECT_EQ(plain[2]->Read().Payload, "ex");
  // The fifth argument includes only the given GUID, here guids[2] in lower case.
  server->Broadcast("in", "", "", "", LowerCase(guids[2]));  // letter case ignored
  EXPECT_EQ(plain[2]->Read().Payload, "in");
  EXPECT_EQ(plain[1]->Read(200).OpCode, -1);
  // Included, but its protocol does not match: nobody.
  server->Broadcast("none", "", "", "", guids[3]);
  EXPECT_EQ(chat->Read(200).OpCode, -1);
  // With protocol "chat" and the chat GUID included, both the protocol and the inclusion match, so
  // the chat peer gets the frame.
  server->Broadcast("chat only", "", "chat", "", guids[3]);
  EXPECT_EQ(chat->Read().Payload, "chat only");
}

TEST_F(BroadcastFixture, WriteDataOnlyToOpenConnections) {
  EXPECT_FALSE(server->WriteData("00000000000000000000000000000000", "x"));
  // The connection in its handshake is in the registry but not open.
  std::string handshakingGuid;
  server->LockList();
  for (int i = 0; i < server->Count(); ++i) {
    TkezWSConnection* connection = server->GetConnectionByIndex(i);
    if (connection != nullptr && !connection->Enabled()) handshakingGuid = connection->Guid();
  }
  server->UnLockList();
  ASSERT_FALSE(handshakingGuid.empty());
  EXPECT_FALSE(server->WriteData(handshakingGuid, "x"));
  TkezWSOptimization_Options optimizations = server->Optimizations();
  optimizations.Connections.Enabled = false;  // the scan finds it, and still refuses
  server->SetOptimizations(optimizations);
  EXPECT_FALSE(server->WriteData(handshakingGuid, "x"));
  // An open connection is still written to with the optimization off, so the refusals above come
  // from the connection's state.
  EXPECT_TRUE(server->WriteData(Guids().front(), "y"));
}

TEST_F(BroadcastFixture, PingWithTimeStampAndHandledHeartBeat) {
  std::string handledGuid = Guids().front();
  // Marking a connection as handled keeps the server from pinging it; only the first plain peer is
  // marked.
  server->OnBeforeHeartBeat = [&](TObject*, TkezWSConnection* c, bool& handled) {
    handled = c->Guid() == handledGuid;
  };
  server->Ping("");
  int pings = 0;
  // Of the four open peers, three get a ping, because plain[0] is handled by the application. Each
  // ping is opcode 9 with a payload of 17 decimal digits.
  for (WSPeer* peer : {plain[0].get(), plain[1].get(), plain[2].get(), chat.get()}) {
    Frame frame = peer->Read(300);
    if (frame.OpCode == -1) continue;
    EXPECT_EQ(frame.OpCode, 9);
    EXPECT_EQ(frame.Payload.size(), 17u);
    EXPECT_EQ(frame.Payload.find_first_not_of("0123456789"), std::string::npos);
    ++pings;
  }
  EXPECT_EQ(pings, 3);
}

// DisconnectAll closes every open socket and raises four disconnect events, one per upgraded
// connection.
TEST_F(BroadcastFixture, DisconnectAllDropsEveryConnection) {
  server->DisconnectAll();
  for (auto& peer : plain) EXPECT_TRUE(peer->Socket.WaitClosed());
  EXPECT_TRUE(chat->Socket.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return events.Count("disconnect") == 4; }));
}

TEST(Server, ReStartRaisesShutdownThenStartupOnWorkerThreads) {
  std::mutex lock;
  std::vector<std::string> order;
  // The caller's thread id lets each handler record whether it ran on the test thread.
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> otherThreads{true};
  Server server;
  server->OnStartup = [&](TObject*) {
    std::lock_guard<std::mutex> guard(lock);
    order.push_back("startup");
    if (std::this_thread::get_id() == caller) otherThreads = false;
  };
  server->OnShutdown = [&](TObject*) {
    std::lock_guard<std::mutex> guard(lock);
    order.push_back("shutdown");
    if (std::this_thread::get_id() == caller) otherThreads = false;
  };
  server.Start();
  {
    std::lock_guard<std::mutex> guard(lock);
    order.clear();
    otherThreads = true;
  }
  // ReStart returns before its events. The wait then expects shutdown before startup, both on
  // other threads, and finally the server active again.
  server->ReStart();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return order.size() == 2;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"shutdown", "startup"}));
  EXPECT_TRUE(otherThreads.load());
  EXPECT_TRUE(WaitUntil([&] { return server->Active(); }));
}

TEST(Server, StopAndStartOnWorkerThreads) {
  Server server;
  // The object's own Start and Stop run on worker threads and return at once, hence the waits on
  // Active.
  server->Start();
  ASSERT_TRUE(WaitUntil([&] { return server->Active(); }));
  server->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !server->Active(); }));
}

TEST(Server, EPOLLHandlerIsNotAvailable) {
  Server server;
  TkezWSIOHandler_Options options;
  // Choosing EPOLL makes the wrapper's Start throw TkezWSException with this message, and the
  // server stays inactive.
  options.IOHandlerType = iohEPOLL;
  server->SetIOHandlerOptions(options);
  try {
    server.Start();
    FAIL();
  } catch (const TkezWSException& e) {
    EXPECT_EQ(e.Message(), "The IOHandler EPOLL is not available.");
  }
  EXPECT_FALSE(server->Active());
}

TEST(Server, IOCPHandlerServesOnTheReadinessEngine) {
  Server server;
  UseReadinessEngine(server, 1, 2);
  server->OnMessage = [](TkezWSConnection* c, const std::string& text) {
    c->WriteData("echo " + text);
  };
  server.Start();
  WSPeer peer(server.Port());
  ASSERT_TRUE(peer.Upgraded());
  peer.SendText("hello");
  EXPECT_EQ(peer.Read().Payload, "echo hello");
  // Back on the thread engine after a restart without it.
  server->SetActive(false);
  server->SetIOHandlerOptions(TkezWSIOHandler_Options());
  server.Start();
  EXPECT_TRUE(WSPeer(server.Port()).Upgraded());
}

TEST(Server, ThreadPool) {
  Server server;
  // ThreadPool can be switched on before activation and off again after deactivation, and a pooled
  // server still completes a handshake.
  server->SetThreadPool(true);
  server.Start();
  EXPECT_TRUE(server->ThreadPool());
  WSPeer peer(server.Port());
  EXPECT_TRUE(peer.Upgraded());
  server->SetActive(false);
  server->SetThreadPool(false);
  EXPECT_FALSE(server->ThreadPool());
}

TEST(Server, SwitchedOffSpecificationGets101ThenIsDropped) {
  Events events;
  Server server;
  events.Wire(*server.Object);
  // With RFC6455 switched off, an RFC 6455 client is still answered with 101 and then dropped.
  // That gives one connect and one disconnect.
  TkezWSSpecifications specifications;
  specifications.RFC6455 = false;
  server->SetSpecifications(specifications);
  server.Start();
  WSPeer peer(server.Port());
  EXPECT_TRUE(peer.Upgraded());
  EXPECT_TRUE(peer.Socket.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return events.Count("disconnect") == 1; }));
  EXPECT_EQ(events.Count("connect"), 1u);
}

TEST(Server, RawTCPAcceptedByOnUnknownProtocol) {
  Events events;
  Server server;
  events.Wire(*server.Object);
  // Accepting the unrecognised bytes in OnUnknownProtocol makes a connection of the raw socket.
  // The exchange ends with the peer closed and one disconnect event.
  server->OnUnknownProtocol = [](TkezWSConnection*, bool& accept) { accept = true; };
  server.Start();
  RawSocket peer = RawSocket::Connect(server.Port());
  peer.Send("\x01\x02 not http at all");
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return events.Count("disconnect") == 1; }));
}

TEST(Server, UnknownProtocolRefusedClosesWithoutAnswer) {
  Server server;
  server.Start();
  RawSocket peer = RawSocket::Connect(server.Port());
  // With no OnUnknownProtocol handler set, non-HTTP bytes get no answer within two seconds and the
  // socket is closed.
  peer.Send("\x16\x03\x01 hello");
  EXPECT_TRUE(peer.ReceiveSome(100, 2000).empty());
  EXPECT_TRUE(peer.WaitClosed());
}

TEST(Server, MessagesReachTheApplication) {
  Server server;
  server->OnMessage = [](TkezWSConnection* c, const std::string& text) {
    c->WriteData("echo " + text);
  };
  // OnBinary gets the payload as a stream and writes it back, so the echo arrives as a binary
  // frame (opcode 2) with its zero byte intact.
  server->OnBinary = [](TkezWSConnection* c, TMemoryStream& data) { c->WriteData(data); };
  server.Start();
  WSPeer peer(server.Port());
  peer.SendText("hello");
  EXPECT_EQ(peer.Read().Payload, "echo hello");
  peer.Send(2, std::string("\x00\x01\x02", 3));
  Frame frame = peer.Read();
  EXPECT_EQ(frame.OpCode, 2);
  EXPECT_EQ(frame.Payload, std::string("\x00\x01\x02", 3));
}

TEST(Server, DestroyedWhileConnectionsAreOpen) {
  std::atomic<int> disconnects{0};
  // Held in a unique_ptr so that it can be destroyed while both peers are still open.
  auto server = std::make_unique<Server>();
  (*server)->OnDisconnect = [&](TkezWSConnection*, uint32_t) { ++disconnects; };
  server->Start();
  WSPeer a(server->Port());
  WSPeer b(server->Port());
  ASSERT_TRUE(a.Upgraded() && b.Upgraded());
  // Destroying the server closes the open peers without raising OnDisconnect, so disconnects stays
  // 0.
  server.reset();
  EXPECT_TRUE(a.Socket.WaitClosed());
  EXPECT_EQ(disconnects.load(), 0);
}

}  // namespace

namespace {

// Between BeginLoading and EndLoading the setters only store values, so Active reads back true
// although the TCP server is not listening. EndLoading applies the pool and the activation, after
// which a peer upgrades.
TEST(Server, SettingsStoredWhileLoadingApplyWhenLoaded) {
  Server server;
  server->BeginLoading();
  server->SetThreadPool(true);
  server->SetActive(true);
  EXPECT_TRUE(server->Active());  // the stored value
  EXPECT_FALSE(server->GetTCPServer().Active());
  server->EndLoading();
  EXPECT_TRUE(server->ThreadPool());
  EXPECT_TRUE(server->Active());
  EXPECT_TRUE(WSPeer(server.Port()).Upgraded());
}

TEST(Server, TrafficLogWithDecodedFrames) {
  // mkdtemp replaces the XXXXXX in place with a unique folder name, and returns null on failure.
  char folder[] = "/tmp/kezLogXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/traffic.log";
  {
    Server server;
    TkezWSLogFile log;
    log.Enabled = true;
    log.FileName = file;
    server->SetLogFile(log);
    server->OnMessage = [](TkezWSConnection* c, const std::string& text) { c->WriteData(text); };
    server.Start();
    WSPeer peer(server.Port());
    peer.SendText("logged words");
    EXPECT_EQ(peer.Read().Payload, "logged words");
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The log holds each text frame decoded behind a "[text]" tag, and the handshake headers as
  // text.
  EXPECT_NE(text.str().find("[text] logged words"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Upgrade: websocket"), std::string::npos);
  // Removes the file first, then the folder, which rmdir can only take once it is empty.
  std::remove(file.c_str());
  rmdir(folder);
}

}  // namespace

namespace {

TEST(Server, FailedStartOnAWorkerThreadIsReported) {
  std::mutex lock;
  std::vector<std::string> exceptions;
  Server server;
  // A null connection marks a failure that belongs to the server rather than to a connection.
  server->OnException = [&](TkezWSConnection* c, const std::exception& e) {
    std::lock_guard<std::mutex> guard(lock);
    exceptions.push_back((c == nullptr ? "no connection: " : "connection: ") +
                         std::string(e.what()));
  };
  TkezWSIOHandler_Options options;
  options.IOHandlerType = iohEPOLL;
  server->SetIOHandlerOptions(options);
  // Unlike server.Start() in the EPOLL test above, the object's Start runs on a worker thread, so
  // the failure is not thrown here. It arrives through OnException with no connection.
  server->Start();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return !exceptions.empty();
  }));
  EXPECT_EQ(exceptions.front(), "no connection: The IOHandler EPOLL is not available.");
  EXPECT_FALSE(server->Active());
}

}  // namespace
