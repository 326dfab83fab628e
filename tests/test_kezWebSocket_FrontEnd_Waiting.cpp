// How connection threads wait, on loopback: a request whose bytes pause is read to its end, one
// that never ends meets the request-header deadline, and a thread blocked on an idle connection
// is woken for a queued write, a close from another thread and a server stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kezServerTestSupport.h"

namespace {

using namespace servertest;
using Clock = std::chrono::steady_clock;

void Pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A read time-out far longer than any test: whatever happens sooner was woken, not polled.
void SetLongReadTimeOut(TkezWebSocketHTTPServer& server) {
  TkezWSOptionsServer options = server.Options();
  options.ReadTimeOut = 60000;
  server.SetOptions(options);
}

struct Errors {
  std::mutex Lock;
  std::vector<std::string> Texts;

  void Watch(TkezWebSocketHTTPServer& server) {
    server.OnError = [this](TkezWSConnection*, const std::string& text) {
      std::lock_guard<std::mutex> guard(Lock);
      Texts.push_back(text);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> guard(Lock);
    return Texts;
  }
};

// Pauses far longer than the read time-out (10 ms) inside the request line and inside the
// header block: the request is still answered as a whole, and not before its blank line.
TEST(FrontEndWaiting, RequestArrivingInPiecesIsReadToItsEnd) {
  Server server;
  server.Start();
  RawSocket peer = RawSocket::Connect(server.Port());
  peer.Send("GET /kezWeb");
  Pause(150);
  peer.Send("Sockets.js HTTP/1.1\r\nHost: x");
  EXPECT_EQ(peer.ReceiveSome(65536, 300), "") << "answered before the header block ended";
  peer.Send("\r\n\r\n");
  std::string all;
  for (std::string part; !(part = peer.ReceiveSome(65536, 5000)).empty();) all += part;
  EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all;
  EXPECT_NE(Body(all).find("kezWebSocket"), std::string::npos);
}

TEST(FrontEndWaiting, UpgradeArrivingByteByByteIsAccepted) {
  Server server;
  server.Start();
  RawSocket peer = RawSocket::Connect(server.Port());
  const std::string request =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (size_t i = 0; i < request.size(); ++i) {
    peer.Send(request.substr(i, 1));
    if (i % 16 == 0) Pause(15);
  }
  EXPECT_EQ(peer.ReceiveSome(12, 5000), "HTTP/1.1 101");
}

// Half-sent requests and silent connections are closed at the deadline and reported once.
TEST(FrontEndWaiting, RequestHeaderDeadlineClosesAndReports) {
  for (const char* sent : {"", "GET /kezWebSockets.js HTTP/1.1\r\nHost: x"}) {
    SCOPED_TRACE(sent);
    Errors errors;
    Server server;
    server->SetRequestHeaderTimeOut(1);
    errors.Watch(*server.Object);
    server.Start();
    RawSocket peer = RawSocket::Connect(server.Port());
    peer.Send(sent);
    const auto opened = Clock::now();
    ASSERT_TRUE(peer.WaitClosed(10000));
    EXPECT_GE(Clock::now() - opened, std::chrono::milliseconds(900));
    ASSERT_TRUE(WaitUntil([&] { return !errors.Get().empty(); }));
    EXPECT_EQ(errors.Get(), std::vector<std::string>{"Request Header Timeout exceeded."});
    EXPECT_TRUE(WaitUntil([&] { return server->Count() == 0; }));
  }
}

// The deadline bounds the header block of the next request on a kept-alive connection too,
// counted from the end of the previous answer.
TEST(FrontEndWaiting, RequestHeaderDeadlineOnAKeptAliveConnection) {
  Server server;
  server->SetRequestHeaderTimeOut(1);
  server->SetKeepAlive(true);
  server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
    response.ContentText = "ok";
  };
  server.Start();
  RawSocket peer = RawSocket::Connect(server.Port());
  peer.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first;
  while (first.find("\r\n\r\nok") == std::string::npos) {
    std::string part = peer.ReceiveSome(65536, 5000);
    ASSERT_FALSE(part.empty()) << first;
    first += part;
  }
  peer.Send("GET /b HTTP/1.1\r\nHo");
  std::string second;
  for (std::string part; !(part = peer.ReceiveSome(65536, 10000)).empty();) second += part;
  EXPECT_EQ(second.rfind("HTTP/1.1 408", 0), 0u) << second;
}

// A queued write, a close from another thread and a server stop each reach a connection whose
// thread is blocked waiting for its peer.
TEST(FrontEndWaiting, QueuedWriteWakesTheConnectionThread) {
  Server server;
  SetLongReadTimeOut(*server.Object);
  server->SetQueueMessages(true);
  std::string guid;
  std::mutex lock;
  server->OnConnect = [&](TkezWSConnection* c) {
    std::lock_guard<std::mutex> guard(lock);
    guid = c->Guid();
  };
  server.Start();
  WSPeer peer(server.Port());
  ASSERT_TRUE(peer.Upgraded());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return !guid.empty();
  }));
  Pause(100);  // the connection's thread is waiting by now
  ASSERT_TRUE(server->WriteData(guid, "queued"));
  Frame frame = peer.Read(5000);
  EXPECT_EQ(frame.OpCode, 1);
  EXPECT_EQ(frame.Payload, "queued");
}

TEST(FrontEndWaiting, CloseFromAnotherThreadEndsTheConnection) {
  Server server;
  SetLongReadTimeOut(*server.Object);
  std::atomic<TkezWSConnection*> connection{nullptr};
  server->OnConnect = [&](TkezWSConnection* c) { connection = c; };
  server.Start();
  WSPeer peer(server.Port());
  ASSERT_TRUE(WaitUntil([&] { return connection.load() != nullptr; }));
  Pause(100);
  connection.load()->Close(4000);
  Frame frame = peer.Read(5000);
  ASSERT_EQ(frame.OpCode, 8);
  EXPECT_EQ(frame.Payload.substr(0, 2), std::string("\x0F\xA0", 2));
  EXPECT_TRUE(peer.Socket.WaitClosed(5000));
}

void StopWithWaitingConnections(bool aThreadPool) {
  Server server;
  SetLongReadTimeOut(*server.Object);
  server->SetThreadPool(aThreadPool);
  server.Start();
  std::vector<std::unique_ptr<WSPeer>> peers;
  std::vector<RawSocket> silent;
  for (int i = 0; i < 100; ++i) {
    peers.push_back(std::make_unique<WSPeer>(server.Port()));
    ASSERT_TRUE(peers.back()->Upgraded());
    silent.push_back(RawSocket::Connect(server.Port()));
  }
  ASSERT_TRUE(WaitUntil([&] { return server->Count() == 200; }));
  server->SetActive(false);
  EXPECT_EQ(server->Count(), 0);
  for (auto& peer : peers) EXPECT_TRUE(peer->Socket.WaitClosed(5000));
  for (auto& peer : silent) EXPECT_TRUE(peer.WaitClosed(5000));
}

TEST(FrontEndWaiting, StopEndsEveryWaitingConnection) {
  for (bool pool : {false, true}) {
    SCOPED_TRACE(pool ? "thread pool" : "thread per connection");
    StopWithWaitingConnections(pool);
  }
}

}  // namespace
