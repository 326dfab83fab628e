#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kezCommand.h"

namespace {

// A host that records what each command saw, so the document handling can be checked directly.
class RecordingHost : public TkezCommandLog {
 public:
  std::vector<std::string> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};

 protected:
  void DoProcessJSON() override {
    if (running.fetch_add(1) != 0) overlapped = true;
    seen.push_back(GetJSONValue("message").AsString());
    std::this_thread::yield();
    running.fetch_sub(1);
  }
};

}  // namespace

TEST(kezCommand, GetJSONValueReadsMembersAsTheirText) {
  RecordingHost host;
  host.DoJSON(
      R"({"message":"start","params":{"host":"127.0.0.1","port":8081,"ok":TRUE,"list":[1,"a"],)"
      R"("obj":{"x":null},"esc":"a\"b"}})");
  IkezObjectJSONPtr params = host.GetJSON()->GetNode("params");
  ASSERT_TRUE(params);
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {{"host", "127.0.0.1"}, {"port", "8081"},        {"ok", "true"},
               {"list", "[1,\"a\"]"}, {"obj", "{\"x\":null}"}, {"esc", "a\\\"b"}};
  for (const auto& c : cases)
    EXPECT_EQ(host.GetJSONValue(c.name, params).AsString(), c.text) << c.name;
  EXPECT_EQ(host.GetJSONValue("message").AsString(), "start");
}

TEST(kezCommand, AbsentMembersReadAsEmptyAndZero) {
  RecordingHost host;
  host.DoJSON(R"({"message":"stop"})");
  Variant missing = host.GetJSONValue("port");
  EXPECT_TRUE(missing.IsEmpty());
  EXPECT_EQ(missing.AsString(), "");
  EXPECT_EQ(missing.AsInteger(), 0);
  // A scalar node asked for members turns into an empty object: still nothing found.
  IkezObjectJSONPtr message = host.GetJSON()->GetNode("message");
  EXPECT_EQ(host.GetJSONValue("x", message).AsString(), "");
}

TEST(kezCommand, MalformedTextKeepsWhatParsedBeforeTheFault) {
  RecordingHost host;
  host.DoJSON(R"({"message":"write","params":{"text":)");
  host.DoJSON("not json");
  host.DoJSON("");
  ASSERT_EQ(host.seen.size(), 3u);
  EXPECT_EQ(host.seen[0], "write");
  EXPECT_EQ(host.seen[1], "");
  EXPECT_EQ(host.seen[2], "");
}

TEST(kezCommand, OnOffWordsIgnoreCase) {
  RecordingHost host;
  EXPECT_TRUE(host.IsON("on"));
  EXPECT_TRUE(host.IsOFF("Off"));
  EXPECT_FALSE(host.IsON("only"));
}

TEST(kezCommand, CommandsFromSeveralThreadsRunOneAtATime) {
  RecordingHost host;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&host, t] {
      for (int i = 0; i < 200; ++i) host.DoJSON(R"({"message":"m)" + std::to_string(t) + R"("})");
    });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(host.overlapped);
  EXPECT_EQ(host.seen.size(), 800u);
  for (const auto& message : host.seen) EXPECT_EQ(message.size(), 2u);
}
