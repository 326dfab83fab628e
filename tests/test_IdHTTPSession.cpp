#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "IdHTTPSession.h"

namespace {

struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> started, ended;

  void Attach(TIdHTTPDefaultSessionList& list) {
    list.OnSessionStart = [this](TIdHTTPSession& s) {
      std::lock_guard guard(lock);
      started.push_back(s.SessionID());
    };
    list.OnSessionEnd = [this](TIdHTTPSession& s) {
      std::lock_guard guard(lock);
      ended.push_back(s.SessionID());
      changed.notify_all();
    };
  }
  size_t Ended() {
    std::lock_guard guard(lock);
    return ended.size();
  }
};

}  // namespace

TEST(TIdHTTPDefaultSessionList, FindsSessionsByIdentifierAndHost) {
  Recorder events;  // outlives the list, whose end reports the sessions left
  TIdHTTPDefaultSessionList list;
  events.Attach(list);
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto session = list.CreateUniqueSession("10.0.0.1");
    EXPECT_EQ(session->SessionID().size(), 32u);
    EXPECT_EQ(session->SessionID().find_first_not_of("0123456789ABCDEF"), std::string::npos);
    ids.insert(session->SessionID());
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(events.started.size(), 50u);

  const std::string id = *ids.begin();
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_NE(list.GetSession(lower, "10.0.0.1"), nullptr);
  EXPECT_NE(list.GetSession(id, ""), nullptr);
  EXPECT_EQ(list.GetSession(id, "10.0.0.2"), nullptr);
  EXPECT_EQ(list.GetSession("NOPE", ""), nullptr);

  auto held = list.GetSession(id, "");
  EXPECT_TRUE(list.RemoveSession(*held));
  EXPECT_FALSE(list.RemoveSession(*held));
  EXPECT_EQ(events.ended, (std::vector<std::string>{id}));
  held->Content.Add("still usable by whoever holds it");
  EXPECT_EQ(list.Count(), 49u);

  // A session made elsewhere under an identifier in use replaces the old one.
  auto other = *std::next(ids.begin());
  list.Add(std::make_shared<TIdHTTPSession>(other, "x"));
  EXPECT_EQ(events.ended.back(), other);
  EXPECT_EQ(list.GetSession(other, "")->RemoteHost(), "x");

  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(events.ended.size(), 51u);
}

TEST(TIdHTTPDefaultSessionList, StaleSessionsEnd) {
  Recorder events;  // outlives the list, whose end reports the sessions left
  TIdHTTPDefaultSessionList list;
  events.Attach(list);
  list.SetSessionTimeout(30);
  auto session = list.CreateUniqueSession("ip");
  const std::string id = session->SessionID();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(list.GetSession(id, "ip"), nullptr);  // stale: ended on access
  EXPECT_EQ(events.ended, (std::vector<std::string>{id}));

  list.SetSessionTimeout(60000);
  auto fresh = list.CreateUniqueSession("ip");
  list.PurgeStaleSessions();
  EXPECT_NE(list.GetSession(fresh->SessionID(), "ip"), nullptr);
}

TEST(TIdHTTPDefaultSessionList, CleanerEndsStaleSessionsOnItsOwn) {
  Recorder events;  // outlives the list, whose end reports the sessions left
  TIdHTTPDefaultSessionList list;
  events.Attach(list);
  list.SetSessionTimeout(20);
  list.CreateUniqueSession("ip");
  list.StartCleaner();
  {
    std::unique_lock guard(events.lock);
    EXPECT_TRUE(events.changed.wait_for(guard, std::chrono::seconds(10),
                                        [&] { return !events.ended.empty(); }));
  }
  list.SetSessionTimeout(60000);
  list.CreateUniqueSession("ip");
  list.StopCleaner();  // ends the rest
  EXPECT_EQ(events.Ended(), 2u);
  EXPECT_EQ(list.Count(), 0u);
}

TEST(TIdHTTPDefaultSessionList, ManyThreadsAtOnce) {
  std::atomic<int> ended{0};
  TIdHTTPDefaultSessionList list;
  list.OnSessionEnd = [&](TIdHTTPSession&) { ++ended; };
  list.SetSessionTimeout(5);
  list.StartCleaner();
  std::vector<std::thread> threads;
  std::atomic<int> created{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto session = list.CreateUniqueSession("ip" + std::to_string(t));
        ++created;
        session->Lock();
        session->Content.Add("n=" + std::to_string(i));
        session->Unlock();
        if (auto found = list.GetSession(session->SessionID(), ""); found && i % 2)
          list.RemoveSession(*found);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  list.StopCleaner();
  EXPECT_EQ(ended.load(), created.load());
}
