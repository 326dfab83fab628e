// The server's timers on loopback: the heartbeat and its time-out check, the watchdog with its
// monitor and attempts, and the front-end's count of empty calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "MainThread.h"
#include "kezServerTestSupport.h"

namespace {

using namespace servertest;
using Clock = std::chrono::steady_clock;

void EnableHeartBeat(TkezWebSocketHTTPServer& server, int interval, int timeout) {
  // Starts from the current options, so fields not set here, such as AnyFrameAlive, keep their
  // values.
  TkezWSHeartBeat_Options options = server.HeartBeat();
  options.Enabled = true;
  options.Interval = interval;
  options.Timeout = timeout;
  server.SetHeartBeat(options);
}

// Answers every ping with its pong for as long as it runs.
void AnswerPings(WSPeer& peer, Clock::time_point until) {
  while (Clock::now() < until) {
    // Reads in 100 ms slices so the deadline is checked often. A ping (opcode 9) is answered with
    // a pong (opcode 10) that echoes its payload.
    Frame frame = peer.Read(100);
    if (frame.OpCode == 9) peer.Send(10, frame.Payload);
  }
}

TEST(HeartBeat, PingsEverySecondWithATimeStamp) {
  Server server;
  // A Timeout of 0 sends pings without the time-out check, so the client stays although it never
  // answers.
  EnableHeartBeat(*server.Object, 1, 0);
  server.Start();
  WSPeer peer(server.Port());
  for (int i = 0; i < 2; ++i) {
    Frame frame = peer.Read(3000);
    ASSERT_EQ(frame.OpCode, 9);
    // The payload is 17 decimal digits, the form the test's name calls a time stamp.
    EXPECT_EQ(frame.Payload.size(), 17u);
    EXPECT_EQ(frame.Payload.find_first_not_of("0123456789"), std::string::npos);
  }
  EXPECT_EQ(server->Count(), 1);
}

TEST(HeartBeat, SilentClientIsDroppedAfterTheTimeOut) {
  std::mutex lock;
  std::vector<std::string> exceptions;
  Server server;
  server->OnException = [&](TkezWSConnection*, const std::exception& e) {
    std::lock_guard<std::mutex> guard(lock);
    exceptions.push_back(e.what());
  };
  EnableHeartBeat(*server.Object, 1, 3);
  server.Start();
  WSPeer peer(server.Port());
  const auto opened = Clock::now();
  EXPECT_TRUE(peer.Socket.WaitClosed(15000));  // the pings are read and never answered
  // The lower bound shows the drop waits for the time-out instead of coming at the first
  // unanswered ping.
  EXPECT_GE(Clock::now() - opened, std::chrono::seconds(2));
  std::lock_guard<std::mutex> guard(lock);
  // Exactly one exception is raised, with the heartbeat's own text.
  EXPECT_EQ(exceptions, std::vector<std::string>{"HeartBeat Timeout exceeded."});
}

TEST(HeartBeat, AnsweringClientStays) {
  Server server;
  EnableHeartBeat(*server.Object, 1, 2);
  server.Start();
  WSPeer peer(server.Port());
  // 4.5 seconds covers more than two 2-second time-outs, so only the answered pings keep the
  // client.
  AnswerPings(peer, Clock::now() + std::chrono::milliseconds(4500));
  EXPECT_EQ(server->Count(), 1);
}

// A client that keeps sending but never answers a ping: dropped, unless any frame counts.
TEST(HeartBeat, SendingClientStaysOnlyWhenAnyFrameCounts) {
  for (const bool anyFrameAlive : {false, true}) {
    SCOPED_TRACE(anyFrameAlive);
    Server server;
    EnableHeartBeat(*server.Object, 1, 2);
    TkezWSHeartBeat_Options options = server->HeartBeat();
    options.AnyFrameAlive = anyFrameAlive;
    server->SetHeartBeat(options);
    server.Start();
    WSPeer peer(server.Port());
    const auto until = Clock::now() + std::chrono::milliseconds(4500);
    // Once the server drops the client, SendText throws. The exception ends the loop early, and
    // the result is checked after it.
    try {
      while (Clock::now() < until) {
        peer.SendText("still here");
        peer.Read(200);
      }
    } catch (const std::exception&) {
      // dropped: the socket refuses the next write
    }
    if (anyFrameAlive) {
      EXPECT_EQ(server->Count(), 1);
    } else {
      EXPECT_TRUE(peer.Socket.WaitClosed(10000));
    }
  }
}

TEST(HeartBeat, HandledConnectionIsLeftAlone) {
  Server server;
  // Marking every connection handled skips both the ping and the time-out check.
  server->OnBeforeHeartBeat = [](TObject*, TkezWSConnection*, bool& handled) { handled = true; };
  EnableHeartBeat(*server.Object, 1, 2);
  server.Start();
  WSPeer peer(server.Port());
  // -1 means no frame within 4 s, which is longer than the 2 s time-out, and the connection is
  // still open.
  EXPECT_EQ(peer.Read(4000).OpCode, -1);  // no ping, and still open
  EXPECT_EQ(server->Count(), 1);
}

struct WatchDogFixture : testing::Test {
  std::atomic<int> tcpConnects{0};
  std::atomic<int> appEvents{0};
  std::atomic<int> startups{0};
  Server server;

  void SetUp() override {
    server.Object->Bindings().Clear();
    server.Object->Bindings().Add("0.0.0.0", 0);
    server->OnTCPConnect = [this](TkezWSConnection*, bool&) { ++tcpConnects; };
    server->OnConnect = [this](TkezWSConnection*) { ++appEvents; };
    // Connect and disconnect both count as application events, so any event the monitor raised
    // would show.
    server->OnDisconnect = [this](TkezWSConnection*, uint32_t) { ++appEvents; };
  }
  // Checks every second with a 2-second monitor time-out. Attempts limits the number of checks,
  // and 0 means the checks continue.
  void EnableWatchDog(int attempts) {
    TkezWSWatchDogServer_Options options = server->WatchDog();
    options.Enabled = true;
    options.Interval = 1;
    options.Attempts = attempts;
    options.Monitor.Enabled = true;
    options.Monitor.Timeout = 2;
    server->SetWatchDog(options);
  }
};

TEST_F(WatchDogFixture, MonitorConnectsWithoutApplicationEvents) {
  EnableWatchDog(0);
  server.Start();
  ASSERT_TRUE(WaitUntil([&] { return tcpConnects >= 2; }, 6000));
  EXPECT_EQ(appEvents.load(), 0);
  EXPECT_TRUE(server->Active());
}

// The monitor is no browser: an origin list must not make its check fail (and restart the server).
TEST_F(WatchDogFixture, MonitorPassesAnOriginList) {
  TkezWSSecurity_Options security;
  security.OriginsAllowed = "https://app.example";
  server->SetSecurityOptions(security);
  server->OnStartup = [&](TObject*) { ++startups; };
  EnableWatchDog(0);
  server.Start();
  ASSERT_TRUE(WaitUntil([&] { return tcpConnects >= 2; }, 6000));
  // A single startup means the check passed despite the origin list; a failed check would have
  // restarted the server.
  EXPECT_EQ(startups.load(), 1);
  EXPECT_EQ(appEvents.load(), 0);
}

// With events handed to the main thread the check runs there, and the client making it waits
// there for its read thread.
TEST_F(WatchDogFixture, MonitorOnTheMainThread) {
  server->SetNotifyEvents(neAsynchronous);
  server->OnStartup = [&](TObject*) { ++startups; };
  EnableWatchDog(0);
  server.Start();
  const Clock::time_point until = Clock::now() + std::chrono::seconds(8);
  while (tcpConnects < 2 && Clock::now() < until) CheckSynchronize(100);
  EXPECT_GE(tcpConnects.load(), 2);
  EXPECT_EQ(startups.load(), 1);
  EXPECT_EQ(appEvents.load(), 0);
  // Switching back and draining the queue leaves no queued event to run after the test's counters
  // are gone.
  server->SetNotifyEvents(neNoSync);
  while (CheckSynchronize()) {
  }
}

TEST_F(WatchDogFixture, StopsAfterItsAttempts) {
  EnableWatchDog(3);
  server.Start();
  ASSERT_TRUE(WaitUntil([&] { return !server->WatchDogRunning(); }, 8000));
  // Waits longer than an interval after the watchdog stops, to show that no fourth check follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(tcpConnects.load(), 3);
}

TEST_F(WatchDogFixture, FailingMonitorRestartsTheServer) {
  server->OnStartup = [&](TObject*) { ++startups; };
  // Refusing every TCP connection makes each monitor check fail.
  server->OnTCPConnect = [](TkezWSConnection*, bool& accept) { accept = false; };
  EnableWatchDog(1);
  server.Start();
  // A second startup is the restart that the failed check causes. The server must then be active
  // again.
  ASSERT_TRUE(WaitUntil([&] { return startups >= 2; }, 8000));
  EXPECT_TRUE(WaitUntil([&] { return server->Active(); }));
}

TEST(FrontEnd, ReadEmptySourceDropsASilentClient) {
  Server server;
  // The lower bound below shows the silent client is not dropped at its first empty read.
  server->SetReadEmptySource(100);
  server.Start();
  RawSocket peer = RawSocket::Connect(server.Port());
  const auto opened = Clock::now();
  EXPECT_TRUE(peer.WaitClosed(10000));
  EXPECT_GE(Clock::now() - opened, std::chrono::milliseconds(500));
}

TEST(FrontEnd, SilentClientStaysWithoutReadEmptySource) {
  Server server;
  server.Start();
  RawSocket peer = RawSocket::Connect(server.Port());
  // Without SetReadEmptySource, a client that sends nothing is still connected after 1.5 seconds.
  EXPECT_FALSE(peer.WaitClosed(1500));
  EXPECT_EQ(server->Count(), 1);
}

}  // namespace
