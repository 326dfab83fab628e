// The readiness engine: passes of one connection never overlap, and each thing a pass waits for
// (its socket's input or room to send, a wake-up, a deadline) starts the next one; on a server,
// idle connections hold no thread and all end when it stops.
#include "IdEventEngine.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IdTCPServer.h"
#include "NetTestSupport.h"

using nettest::RawSocket;
using nettest::ThreadsOfThisProcess;

namespace {

// Waits up to ten seconds for the condition: what is checked is that it happens, not when.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A connected pair of non-blocking stream sockets.
struct SocketPair {
  TIdSocketFd Ours, Theirs;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    Ours.Reset(fds[0]);
    Theirs.Reset(fds[1]);
  }
};

std::string ReadAvailable(int handle) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(handle, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

void PassesNeverOverlap(int workThreads) {
  TIdEventEngine engine(2, workThreads);
  std::atomic<int> inside{0}, overlaps{0}, passes{0};
  std::atomic<bool> stop{false}, ended{false};
  // Held as the engine's wakers hold it: a pass may end the yarn while a wake-up is on its way.
  const std::shared_ptr<TIdYarn> yarn = engine.Start(
      [&] {
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
        ++passes;
        if (stop) return false;
        TIdYarn::Current()->Yield(-1, false);
        return true;
      },
      [&] { ended = true; });
  ASSERT_TRUE(Eventually([&] { return passes.load() > 0; }));
  std::vector<std::thread> wakers;
  for (int t = 0; t < 4; ++t)
    wakers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) yarn->Wake();
    });
  for (auto& waker : wakers) waker.join();
  // The last wake-up may have come during a pass: it still gets one of its own.
  const int before = passes.load();
  stop = true;
  yarn->Wake();
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  EXPECT_GT(passes.load(), before);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(engine.Yarns(), 0U);
}

void InputStartsAPass(int workThreads) {
  SocketPair pair;
  TIdEventEngine engine(1, workThreads);
  std::mutex lock;
  std::string received;
  std::atomic<int> passes{0};
  std::atomic<bool> ended{false};
  engine.Start(
      [&] {
        ++passes;
        TIdYarn* yarn = TIdYarn::Current();
        yarn->Watch(pair.Ours.Get());
        std::lock_guard<std::mutex> guard(lock);
        received += ReadAvailable(pair.Ours.Get());
        if (received.find("bye") != std::string::npos) return false;
        yarn->Yield(-1, false);
        return true;
      },
      [&] { ended = true; });
  ASSERT_TRUE(Eventually([&] { return passes.load() == 1; }));
  ASSERT_EQ(::send(pair.Theirs.Get(), "hello ", 6, 0), 6);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> guard(lock);
    return received == "hello ";
  }));
  ASSERT_EQ(::send(pair.Theirs.Get(), "bye", 3, 0), 3);
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  EXPECT_EQ(received, "hello bye");
}

}  // namespace

// With work threads, and with none (the I/O threads then run the passes).
TEST(IdEventEngine, PassesOfOneYarnNeverOverlapAndAWakeDuringAPassRunsAnother) {
  for (int workThreads : {4, 0}) {
    SCOPED_TRACE(workThreads);
    PassesNeverOverlap(workThreads);
  }
}

TEST(IdEventEngine, InputOnTheWatchedSocketStartsAPass) {
  for (int workThreads : {1, 0}) {
    SCOPED_TRACE(workThreads);
    InputStartsAPass(workThreads);
  }
}

// A pass that never waits runs again at once, but not for ever: the other yarns of its thread
// still get theirs.
TEST(IdEventEngine, AYarnThatNeverWaitsLeavesRoomForOthers) {
  for (int workThreads : {1, 0}) {
    SCOPED_TRACE(workThreads);
    TIdEventEngine engine(1, workThreads);
    std::atomic<bool> stop{false}, busyEnded{false}, otherEnded{false};
    std::atomic<int> busyPasses{0};
    engine.Start(
        [&] {
          ++busyPasses;
          return !stop.load();
        },
        [&] { busyEnded = true; });
    ASSERT_TRUE(Eventually([&] { return busyPasses.load() > 0; }));
    engine.Start([] { return false; }, [&] { otherEnded = true; });
    EXPECT_TRUE(Eventually([&] { return otherEnded.load(); }));
    stop = true;
    ASSERT_TRUE(Eventually([&] { return busyEnded.load(); }));
  }
}

// Nor do the sockets of its thread wait for it: input on another connection of the only I/O
// thread still starts that connection's pass.
TEST(IdEventEngine, AYarnThatNeverWaitsLeavesTheSocketsOfItsThreadServed) {
  SocketPair pair;
  TIdEventEngine engine(1, 0);
  std::atomic<bool> stop{false}, busyEnded{false}, readerEnded{false};
  std::atomic<int> readerPasses{0};
  engine.Start(
      [&] {
        TIdYarn* yarn = TIdYarn::Current();
        yarn->Watch(pair.Ours.Get());
        if (++readerPasses > 1 && !ReadAvailable(pair.Ours.Get()).empty()) return false;
        yarn->Yield(-1, false);
        return true;
      },
      [&] { readerEnded = true; });
  ASSERT_TRUE(Eventually([&] { return readerPasses.load() == 1; }));
  engine.Start([&] { return !stop.load(); }, [&] { busyEnded = true; });
  ASSERT_EQ(::send(pair.Theirs.Get(), "x", 1, 0), 1);
  EXPECT_TRUE(Eventually([&] { return readerEnded.load(); }));
  stop = true;
  ASSERT_TRUE(Eventually([&] { return busyEnded.load(); }));
}

TEST(IdEventEngine, RoomToSendStartsAPassThatAskedForIt) {
  SocketPair pair;  // outlives the engine's hold on it
  TIdEventEngine engine(1, 1);
  std::atomic<bool> full{false}, sentAgain{false}, ended{false};
  engine.Start(
      [&] {
        TIdYarn* yarn = TIdYarn::Current();
        yarn->Watch(pair.Ours.Get());
        if (!full) {
          static const std::string chunk(65536, 'x');
          while (::send(pair.Ours.Get(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
          }
          full = true;
          yarn->Yield(-1, true);
          return true;
        }
        sentAgain = ::send(pair.Ours.Get(), "y", 1, MSG_DONTWAIT) == 1;
        return false;
      },
      [&] { ended = true; });
  ASSERT_TRUE(Eventually([&] { return full.load(); }));
  // The peer reads: the socket has room again.
  ASSERT_TRUE(Eventually([&] {
    ReadAvailable(pair.Theirs.Get());
    return ended.load();
  }));
  EXPECT_TRUE(sentAgain.load());
}

TEST(IdEventEngine, ADeadlineStartsAPassAndAnOlderOneDoesNot) {
  TIdEventEngine engine(1, 1);
  std::atomic<int> passes{0};
  std::atomic<bool> ended{false};
  std::atomic<TIdYarn*> yarn{nullptr};
  engine.Start(
      [&] {
        yarn = TIdYarn::Current();
        switch (++passes) {
          case 1:
            // Replaced by the next arming: it must not start a pass of its own.
            TIdYarn::Current()->Yield(300, false);
            return true;
          case 2:
            TIdYarn::Current()->Yield(20, false);
            return true;
          case 3:
            TIdYarn::Current()->Yield(-1, false);
            return true;
          default:
            return false;
        }
      },
      [&] { ended = true; });
  ASSERT_TRUE(Eventually([&] { return passes.load() == 1; }));
  yarn.load()->Wake();
  ASSERT_TRUE(Eventually([&] { return passes.load() == 3; }));
  // Well past the first deadline: still waiting, with no deadline of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(passes.load(), 3);
  yarn.load()->Wake();
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
}

// A connection that yields with its read time-out after every message keeps one deadline, not
// one per message.
TEST(IdEventEngine, ALaterDeadlineKeepsTheEarlierOne) {
  TIdEventEngine engine(1, 1);
  std::atomic<int> passes{0};
  std::atomic<TIdYarn*> yarn{nullptr};
  std::atomic<bool> stop{false}, ended{false};
  engine.Start(
      [&] {
        yarn = TIdYarn::Current();
        ++passes;
        if (stop) return false;
        TIdYarn::Current()->Yield(60000, false);
        return true;
      },
      [&] { ended = true; });
  for (int i = 1; i <= 1000; ++i) {
    ASSERT_TRUE(Eventually([&] { return passes.load() >= i; }));
    yarn.load()->Wake();
  }
  EXPECT_EQ(engine.PendingTimers(), 1U);
  stop = true;
  yarn.load()->Wake();
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
}

TEST(IdEventEngine, BlockingScopeKeepsWaitsFromYielding) {
  TIdEventEngine engine(1, 1);
  std::atomic<int> seen{0};
  engine.Start(
      [&] {
        TIdYarn* yarn = TIdYarn::Current();
        int bits = yarn->Yields() ? 1 : 0;
        {
          TIdYarnBlockingScope blocking;
          bits |= yarn->Yields() ? 0 : 2;
        }
        bits |= yarn->Yields() ? 4 : 0;
        seen = bits | 8;
        return false;
      },
      nullptr);
  ASSERT_TRUE(Eventually([&] { return seen.load() != 0; }));
  EXPECT_EQ(seen.load(), 15);
}

// A pass that offloads has its next pass on a thread of its own: while that pass blocks, other
// connections' passes still run on the only thread the engine has (and in its work pool).
// As on a completion port, I/O threads beyond the loops stand by: a pass that blocks (a handler
// waiting on something) hands its loop to one of them, so the loop's other connections go on;
// the blocked thread stands by in turn once its pass is over.
TEST(IdEventEngine, APassThatBlocksHandsItsLoopToAStandbyThread) {
  TIdEventEngine engine(2, 0, 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> otherRan{false}, blockedThroughIt{false}, ended{false};
    std::atomic<bool> blocking{false};
    engine.Start(
        [&] {
          blocking = true;
          blockedThroughIt = Eventually([&] { return otherRan.load(); });
          return false;
        },
        [&] { ended = true; });
    ASSERT_TRUE(Eventually([&] { return blocking.load(); }));
    engine.Start(
        [&] {
          otherRan = true;
          return false;
        },
        nullptr);
    ASSERT_TRUE(Eventually([&] { return ended.load(); }));
    EXPECT_TRUE(blockedThroughIt.load());
  }
}

// Loops changing hands while their connections read, wait and are woken: every byte reaches its
// connection in order, and no two passes of one connection overlap.
TEST(IdEventEngine, PassesNeverOverlapWhileLoopsChangeHands) {
  constexpr int kYarns = 6;
  constexpr int kMessages = 40;
  TIdEventEngine engine(4, 0, 2);
  struct Reader {
    SocketPair Pair;
    std::string Received;  // its passes only
    std::atomic<int> Inside{0}, Overlaps{0};
    std::atomic<bool> Ended{false};
    std::shared_ptr<TIdYarn> Yarn;
  };
  std::vector<std::unique_ptr<Reader>> readers;
  readers.reserve(kYarns);
  for (int i = 0; i < kYarns; ++i) readers.push_back(std::make_unique<Reader>());
  for (auto& reader : readers) {
    Reader* r = reader.get();
    r->Yarn = engine.Start(
        [r] {
          if (r->Inside.fetch_add(1) != 0) ++r->Overlaps;
          TIdYarn* yarn = TIdYarn::Current();
          yarn->Watch(r->Pair.Ours.Get());
          const std::string got = ReadAvailable(r->Pair.Ours.Get());
          r->Received += got;
          // Now and then a pass blocks long enough for its loop to change hands.
          if (got.find('!') != std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
          r->Inside.fetch_sub(1);
          if (r->Received.find("end") != std::string::npos) return false;
          yarn->Yield(-1, false);
          return true;
        },
        [r] { r->Ended = true; });
  }
  std::vector<std::thread> senders;
  senders.reserve(kYarns);
  for (int i = 0; i < kYarns; ++i) {
    senders.emplace_back([&reader = *readers[i], i] {
      for (int m = 0; m < kMessages; ++m) {
        const std::string message = "<" + std::to_string(m) + (m % 10 == i % 10 ? "!>" : ">");
        ASSERT_EQ(::send(reader.Pair.Theirs.Get(), message.data(), message.size(), 0),
                  static_cast<ssize_t>(message.size()));
        if (m % 4 == 0) reader.Yarn->Wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(::send(reader.Pair.Theirs.Get(), "end", 3, 0), 3);
    });
  }
  for (auto& sender : senders) sender.join();
  for (int i = 0; i < kYarns; ++i) {
    Reader& reader = *readers[i];
    ASSERT_TRUE(Eventually([&] { return reader.Ended.load(); })) << i;
    std::string expected;
    for (int m = 0; m < kMessages; ++m)
      expected += "<" + std::to_string(m) + (m % 10 == i % 10 ? "!>" : ">");
    EXPECT_EQ(reader.Received, expected + "end") << i;
    EXPECT_EQ(reader.Overlaps.load(), 0) << i;
  }
  EXPECT_EQ(engine.Yarns(), 0U);
}

TEST(IdEventEngine, AnOffloadedPassBlocksNoOtherConnection) {
  for (int workThreads : {1, 0}) {
    SCOPED_TRACE(workThreads);
    TIdEventEngine engine(1, workThreads);
    std::atomic<bool> otherRan{false}, blockedThroughIt{false}, ended{false}, again{true};
    std::atomic<int> passes{0};
    engine.Start(
        [&] {
          TIdYarn* yarn = TIdYarn::Current();
          switch (++passes) {
            case 1:
              return !yarn->Offload() ? false : true;
            case 2:
              // On its own thread, where it cannot offload again; it blocks until the other
              // connection has run.
              again = yarn->Offload();
              blockedThroughIt = Eventually([&] { return otherRan.load(); });
              return true;
            default:
              return false;
          }
        },
        [&] { ended = true; });
    ASSERT_TRUE(Eventually([&] { return passes.load() >= 2; }));
    engine.Start(
        [&] {
          otherRan = true;
          return false;
        },
        nullptr);
    ASSERT_TRUE(Eventually([&] { return ended.load(); }));
    EXPECT_TRUE(blockedThroughIt.load());
    EXPECT_FALSE(again.load());
    EXPECT_EQ(passes.load(), 3);
  }
}

// A short read from a socket is not followed by another read that would find nothing; input
// that comes between the two still starts a pass, whether the pass that read waits again
// (its next pass then reads) or ends without waiting, as a step that reads once per pass does
// (the input came unseen by the passes that follow).
TEST(IdEventEngine, InputArrivingAfterAShortReadStillStartsAPass) {
  struct Wake : TObject {
    TIdWakeSignal Signal;
  };
  for (const bool waitAgain : {true, false}) {
    SCOPED_TRACE(waitAgain);
    TIdSchedulerOfEvents scheduler;
    // The other thread sees the input while the pass that read runs.
    scheduler.SetIOThreads(2);
    TIdTCPServer server;
    server.Bindings().Add("127.0.0.1", 0, Id_IPv4);
    server.SetScheduler(&scheduler);
    std::atomic<int> peerHandle{-1};
    server.OnConnect = [](TIdContext* context) { context->SetData(new Wake()); };
    server.OnExecute = [&peerHandle, waitAgain](TIdContext* context) {
      TIdIOHandler* io = context->Connection()->IOHandler();
      auto* wake = static_cast<Wake*>(context->Data());
      if (io->InputBufferIsEmpty() && !io->CheckForDataOnSource(-1, wake->Signal)) return;
      const std::string got = io->InputBuffer().ExtractToString();
      io->Write(got.data(), got.size());
      if (got != "first") return;
      // The next bytes are in the socket before this pass waits again, or ends.
      ASSERT_EQ(::send(peerHandle.load(), "second", 6, MSG_NOSIGNAL), 6);
      const int handle = io->Transport()->Handle();
      ASSERT_TRUE(Eventually([handle] {
        int queued = 0;
        return ::ioctl(handle, FIONREAD, &queued) == 0 && queued == 6;
      }));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (waitAgain) io->CheckForDataOnSource(-1, wake->Signal);
    };
    server.OnDisconnect = [](TIdContext* context) {
      delete context->Data();
      context->SetData(nullptr);
    };
    server.SetActive(true);
    RawSocket peer = RawSocket::Connect(server.Bindings()[0]->Port());
    peerHandle = peer.Handle();
    // Once this is back the connection has waited on its socket at least once.
    peer.Send("zero");
    EXPECT_EQ(peer.ReceiveSome(), "zero");
    peer.Send("first");
    std::string echoed;
    for (int i = 0; i < 2 && echoed.size() < 11; ++i) echoed += peer.ReceiveSome();
    EXPECT_EQ(echoed, "firstsecond");
    server.SetActive(false);
  }
}

// A server on the engine: connections that wait cost no thread, and stopping the server ends
// them all, each with its disconnect.
TEST(IdEventEngine, IdleConnectionsAndListenersHoldNoThreadAndAllEndWhenTheServerStops) {
  struct Wake : TObject {
    TIdWakeSignal Signal;
  };
  TIdSchedulerOfEvents scheduler;
  scheduler.SetIOThreads(2);
  scheduler.SetWorkThreads(2);
  TIdTCPServer server;
  server.Bindings().Add("127.0.0.1", 0, Id_IPv4);
  server.SetScheduler(&scheduler);
  std::atomic<int> connects{0}, disconnects{0};
  server.OnConnect = [&](TIdContext* context) {
    context->SetData(new Wake());
    ++connects;
  };
  server.OnExecute = [](TIdContext* context) {
    TIdIOHandler* io = context->Connection()->IOHandler();
    auto* wake = static_cast<Wake*>(context->Data());
    if (io->InputBufferIsEmpty() && !io->CheckForDataOnSource(-1, wake->Signal)) return;
    while (io->InputBuffer().IndexOf("\n") >= 0) io->WriteLn(io->ReadLn());
  };
  server.OnDisconnect = [&](TIdContext* context) {
    delete context->Data();
    context->SetData(nullptr);
    ++disconnects;
  };
  server.SetActive(true);
  EXPECT_EQ(nettest::ThreadsNamed("IdListener"), 0);
  const int threadsBefore = ThreadsOfThisProcess();
  constexpr int clients = 100;
  std::vector<RawSocket> peers;
  for (int i = 0; i < clients; ++i)
    peers.push_back(RawSocket::Connect(server.Bindings()[0]->Port()));
  for (int i = 0; i < clients; i += 9) {
    peers[i].Send("line " + std::to_string(i) + "\r\n");
    EXPECT_EQ(peers[i].ReceiveSome(), "line " + std::to_string(i) + "\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return connects.load() == clients; }));
  EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore);
  server.SetActive(false);
  EXPECT_EQ(disconnects.load(), clients);
  EXPECT_EQ(server.Contexts().Count(), 0);
  for (RawSocket& peer : peers) EXPECT_TRUE(peer.WaitClosed());
}
