// Many connection threads open, message, subscribe and close connections on one server while
// other threads broadcast, write by identifier, hold and release messages and empty the release
// list. Run under ThreadSanitizer this shows the locking; everywhere it shows that every
// connection is destroyed exactly once and none is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kezTestTransport.h"
#include "kezWebSocket_Protocol_Base_Server.h"

namespace {

// Six workers each run 400 rounds from open to drop, so 2400 connections pass through the server,
// and every expected count below is a product of these two.
constexpr int kWorkers = 6;
constexpr int kRounds = 400;

// Subscription protocol registered under "chat"; workers open some of their connections with that
// name, so its callbacks and subscription list are exercised too.
class TStressChat : public TkezWSProtocol_Subscription_Server_Base {
 public:
  TStressChat() { SetProtocol("chat"); }
};

TEST(TkezWSComponentStress, ConnectionsComeAndGoWhileOthersBroadcast) {
  // Read before the server exists so that the final comparison counts only connections made in
  // this test.
  int liveBefore = TTestConnection::Live().load();
  std::vector<uint64_t> serials;
  std::mutex serialsLock;
  std::vector<std::string> guids;
  std::atomic<int> connects{0}, disconnects{0}, messages{0};
  {
    TTestServer server;
    TkezWSOptimization_Options options;
    // Gives the connection-freeing timer started below a short interval, so it runs alongside the
    // thread that frees released connections by hand.
    options.ConnectionsFree.Interval = 1;
    server.SetOptimizations(options);
    server.DoStartConnectionsFree();
    TStressChat chat;
    server.RegisterProtocol(&chat);

    // The server and the chat protocol get the same counting callbacks, so the totals match only
    // if exactly one component reports each connection once.
    for (TkezWSComponent_Base* component :
         {static_cast<TkezWSComponent_Base*>(&server), static_cast<TkezWSComponent_Base*>(&chat)}) {
      component->OnConnect = [&](TkezWSConnection*) { ++connects; };
      component->OnDisconnect = [&](TkezWSConnection*, uint32_t) { ++disconnects; };
      component->OnMessage = [&](TkezWSConnection* c, const std::string& text) {
        ++messages;
        // Writing back from the callback puts a write on a connection the broadcaster may be
        // writing to at the same moment.
        c->WriteData("echo:" + text);
      };
    }

    std::atomic<int> working{kWorkers};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([&, w] {
        for (int round = 0; round < kRounds; ++round) {
          // Every third round is a chat connection, offset by worker: for w = 0 rounds 0, 3, 6 and
          // so on, for w = 1 rounds 2, 5, 8 and so on.
          bool isChat = (round + w) % 3 == 0;
          TTestConnection* c = server.Open(isChat ? "chat" : "");
          {
            std::lock_guard<std::mutex> guard(serialsLock);
            // Recorded under the lock because the broadcaster reads guids while workers append,
            // and the final check needs every serial.
            serials.push_back(c->Serial());
            guids.push_back(c->Guid());
          }
          // Joins news and one of room0 to room3; rounds with round % 4 == 1 join room1 and so
          // receive the room1 broadcasts.
          c->DoSubscribe("news,room" + std::to_string(round % 4));
          if (isChat) chat.DoSubscription(c, "lobby");
          for (int m = 0; m < 3; ++m) c->DoOnMessage(std::to_string(m));
          c->DoUnSubscribe("news");
          c->SetCloseCode(1000);
          server.Drop(c);
        }
        // The count reaching zero is what ends the broadcaster's and the queue thread's loops.
        --working;
      });
    }
    threads.emplace_back([&] {
      std::mt19937 random(7);
      while (working > 0) {
        server.Broadcast("to room1", "room1", "", "", "");
        server.Broadcast("to all", "", "", "", "");
        chat.Broadcast("to lobby", "lobby");
        std::string guid;
        {
          std::lock_guard<std::mutex> guard(serialsLock);
          // Guids are never removed, so the direct writes below often name a connection that has
          // already been dropped.
          if (!guids.empty()) guid = guids[random() % guids.size()];
        }
        server.WriteData(guid, std::string("direct"));
        chat.WriteData(guid, std::string("direct"));
        std::vector<TkezWSConnectionRef> news;
        // The snapshot holds references, which keep each connection alive while Subscribed is
        // called even if its worker drops it meanwhile.
        server.Channels().GetConnections("news", news);
        for (auto& c : news) c->Subscribed("news");
      }
    });
    threads.emplace_back([&] {
      while (working > 0) {
        // Switching queueing on and off and then freeing released connections races the hold and
        // release path against the workers' drops.
        server.SetQueueMessages(true);
        std::this_thread::yield();
        server.SetQueueMessages(false);
        server.FreeReleasedConnections();
      }
    });
    for (std::thread& thread : threads) thread.join();

    server.SetQueueMessages(false);
    server.DoStopConnectionsFree();
    // 2400 connects and disconnects, and 7200 messages at three per round.
    EXPECT_EQ(connects.load(), kWorkers * kRounds);
    EXPECT_EQ(disconnects.load(), kWorkers * kRounds);
    EXPECT_EQ(messages.load(), kWorkers * kRounds * 3);
    EXPECT_EQ(server.Connections().Count(), 0);
    EXPECT_EQ(chat.Subscriptions().Count(), 0);
    server.UnRegisterProtocol(&chat);
  }
  // Checked after the scope closes, so the server and protocol destructors have released every
  // connection they still held.
  EXPECT_EQ(TTestConnection::Live().load(), liveBefore);
  std::lock_guard<std::mutex> guard(TTestConnection::RegistryLock());
  // The destruction registry is read under its lock; each serial must appear exactly once, which
  // catches both leaks and double destruction.
  EXPECT_FALSE(TTestConnection::DestroyedTwice());
  for (uint64_t serial : serials) {
    EXPECT_EQ(TTestConnection::Destroyed().count(serial), 1u) << serial;
  }
}

}  // namespace
