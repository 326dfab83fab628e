/*
 * Unit tests for one connection with no server around it, each driving the connection directly and
 * reading back what it recorded. The test connection logs every write in Sent() as "text:",
 * "binary:" or "ping:" entries, so tests compare the order and content of writes. Queued writes
 * only leave when a test server drains them, and pings and request/reply waits finish when another
 * thread feeds in the answer. Most tests own their connection through TOwned, which releases it
 * with Free at scope end; the few that check destruction or need a bare pointer manage it by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kezTestTransport.h"
#include "kezWebSocket_Classes.h"

namespace {

using namespace std::chrono_literals;

// Guards against a hang only; never a speed threshold.
constexpr auto kLiveness = 30s;

// Connections are shared objects: tests hold theirs as the owner does and free them at the end.
struct TOwned {
  // Released with Free rather than delete, so a connection still pinned by a reference elsewhere
  // survives TOwned's destructor.
  TTestConnection* Connection = new TTestConnection();
  ~TOwned() { Connection->Free(); }
  TTestConnection* operator->() const { return Connection; }
};

// Only digits and capital A to F pass, so a lowercase hex identifier fails the check.
bool IsUpperHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

TEST(TkezWSConnection, GuidIsMadeOnceAsThirtyTwoUpperCaseHexDigits) {
  TOwned a, b;
  std::string first = a->Guid();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_TRUE(IsUpperHex(first)) << first;
  // A second read returns the same text, so the identifier is made once and kept, while another
  // connection gets a different one.
  EXPECT_EQ(a->Guid(), first);
  EXPECT_NE(b->Guid(), first);
}

// Eight simultaneous first reads must all see one value, so lazy creation of the identifier can
// never produce two.
TEST(TkezWSConnection, GuidReadFromManyThreadsAtOnceIsOneValue) {
  TOwned connection;
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < 8; ++i) {
    reads.push_back(std::async(std::launch::async, [&] { return connection->Guid(); }));
  }
  std::string first = reads[0].get();
  for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].get(), first);
}

TEST(TkezWSConnection, DefaultsOfANewConnection) {
  TOwned c;
  EXPECT_EQ(c->Transport(), trpUndefined);
  EXPECT_EQ(c->Specification(), spRFC6455);
  EXPECT_EQ(c->FragmentedMessages(), frgOnlyBuffer);
  EXPECT_TRUE(c->CleanDisconnect());
  EXPECT_TRUE(c->RaiseDisconnectExceptions());
  EXPECT_TRUE(c->NotifyConnection());
  EXPECT_TRUE(c->NotifyDisconnection());
  // A new connection is neither enabled nor disconnected, which is why the write tests call
  // SetEnabled(true) before writing.
  EXPECT_FALSE(c->Enabled());
  EXPECT_FALSE(c->Disconnected());
  EXPECT_FALSE(c->Masked());
  EXPECT_EQ(c->CloseCode(), 0u);
  EXPECT_EQ(c->QueueOptions().Text.Level, qmNone);
}

TEST(TkezWSConnection, SubscribedMatchesAnyChannelOfACommaListIgnoringCase) {
  TOwned c;
  // An empty channel list counts as subscribed even when the connection has joined nothing.
  EXPECT_TRUE(c->Subscribed(""));
  EXPECT_FALSE(c->Subscribed("a"));
  c->DoSubscribe("a");
  EXPECT_TRUE(c->Subscribed("A"));
  EXPECT_TRUE(c->Subscribed("x,a"));
  EXPECT_FALSE(c->Subscribed("x,b"));
  // The split is strict: a space belongs to the channel's name.
  EXPECT_FALSE(c->Subscribed("x, a"));
}

TEST(TkezWSConnection, SubscribingTheSameChannelTwiceAddsItOnceAndFiresOnce) {
  TOwned c;
  std::vector<std::string> subscribed, unsubscribed;
  c->OnSubscription = [&](TkezWSConnection*, const std::string& s) { subscribed.push_back(s); };
  c->OnUnSubscription = [&](TkezWSConnection*, const std::string& s) { unsubscribed.push_back(s); };
  // Duplicates inside one call and across calls, compared without case, are dropped before the
  // callback, so OnSubscription fires once per new channel and LastSubscription holds the last one
  // actually added.
  c->DoSubscribe("news,news,sport");
  c->DoSubscribe("NEWS");
  EXPECT_EQ(subscribed, (std::vector<std::string>{"news", "sport"}));
  EXPECT_EQ(c->Subscriptions().Count(), 2);
  EXPECT_EQ(c->LastSubscription(), "sport");
  // Leaving a channel never joined, weather here, fires no callback and leaves LastUnSubscription
  // at news.
  c->DoUnSubscribe("news,weather");
  EXPECT_EQ(unsubscribed, (std::vector<std::string>{"news"}));
  EXPECT_EQ(c->LastUnSubscription(), "news");
  EXPECT_FALSE(c->Subscribed("news"));
  EXPECT_TRUE(c->Subscribed("sport"));
}

TEST(TkezWSConnection, SubscriptionCallbacksRunWithTheChannelLockReleased) {
  TOwned c;
  bool otherThreadGotIn = false;
  c->OnSubscription = [&](TkezWSConnection* connection, const std::string& channel) {
    // The check runs on another thread; if the channel lock were held during the callback, that
    // read would block, wait_for would give up after kLiveness and the flag would stay false.
    auto read = std::async(std::launch::async, [&] { return connection->Subscribed(channel); });
    otherThreadGotIn = read.wait_for(kLiveness) == std::future_status::ready && read.get();
  };
  c->DoSubscribe("room");
  EXPECT_TRUE(otherThreadGotIn);
}

TEST(TkezWSConnection, QueuedWritesWaitForTheComponentAndGoLevelByLevel) {
  TOwned c;
  c->SetEnabled(true);
  // Levels run opposite to the order of writing, which shows that sending follows level, Level0
  // first, while writes within one level keep their order.
  c->QueueOptions().Text.Level = qmLevel2;
  c->QueueOptions().Ping.Level = qmLevel1;
  c->QueueOptions().Binary.Level = qmLevel0;
  c->WriteData("first text");
  c->WriteData("second text");
  c->Ping("p");
  TStringStream data("bytes");
  c->WriteData(data);
  data.SetSize(0);  // the queue keeps its own copy
  EXPECT_TRUE(c->Sent().empty());

  TTestServer server;
  // Draining happens only through the server; afterwards LastPing is non-zero, and a second drain
  // finds nothing, leaving four entries.
  server.DoSendQueuedMessages(c.Connection);
  EXPECT_EQ(c->Sent(), (std::vector<std::string>{"binary:bytes", "ping:p", "text:first text",
                                                 "text:second text"}));
  EXPECT_NE(c->LastPing(), 0.0);
  server.DoSendQueuedMessages(c.Connection);  // nothing left
  EXPECT_EQ(c->Sent().size(), 4u);
}

TEST(TkezWSConnection, QueuedWritesOfADisabledConnectionStayAndDisconnectingDiscardsThem) {
  TOwned c;
  TTestServer server;
  c->QueueOptions().Text.Level = qmLevel1;
  c->WriteData("held");
  // Queued data stays while the connection is disabled; marking it disconnected then empties level
  // 1, so enabling it later sends nothing.
  server.DoSendQueuedMessages(c.Connection);  // not Enabled yet
  EXPECT_FALSE(c->QueueLevel(1).IsEmpty());
  c->SetDisconnected(true);
  EXPECT_TRUE(c->QueueLevel(1).IsEmpty());
  c->SetEnabled(true);
  server.DoSendQueuedMessages(c.Connection);
  EXPECT_TRUE(c->Sent().empty());
}

TEST(TkezWSConnection, UnqueuedWritesGoStraightToTheTransport) {
  TOwned c;
  // Without queueing, a write on a disabled connection is dropped rather than held, so it never
  // reaches Sent.
  c->WriteData("dropped while not enabled");
  c->SetEnabled(true);
  c->WriteData("hello");
  TStringStream data("raw");
  // A length of 0 with stmNone sends the stream as one whole, unfragmented binary message.
  c->WriteData(data, 0, stmNone);
  EXPECT_EQ(c->Sent(), (std::vector<std::string>{"text:hello", "binary:raw"}));
}

TEST(TkezWSConnection, PingRecordsTheFirstPingOnceAndEveryLastPing) {
  TOwned c;
  c->Ping("a");
  double first = c->FirstPing();
  EXPECT_NE(first, 0.0);
  EXPECT_EQ(c->LastPing(), first);
  // The pause lets the clock move on; GE rather than GT keeps the check valid on a coarse clock.
  std::this_thread::sleep_for(5ms);
  c->Ping("b");
  EXPECT_EQ(c->FirstPing(), first);
  EXPECT_GE(c->LastPing(), first);
}

TEST(TkezWSConnection, PingWithoutTimeOutSendsAndAnswersFalseAtOnce) {
  TOwned c;
  // A zero timeout still sends the ping but returns false at once without waiting for a pong.
  EXPECT_FALSE(c->Ping("now", 0));
  EXPECT_EQ(c->Sent(), (std::vector<std::string>{"ping:now"}));
}

TEST(TkezWSConnection, PingWaitsForTheMatchingPongFromTheReader) {
  TOwned c;
  std::thread reader([&] {
    std::this_thread::sleep_for(20ms);
    // A pong with another payload arrives first, so Ping must compare payloads and keep waiting
    // until "token" comes.
    c->SetPong("other");
    c->SetPong("token");
  });
  EXPECT_TRUE(c->Ping("token", 30000));
  reader.join();
  EXPECT_NE(c->LastPong(), 0.0);
  // With a 20 ms timeout and no reader thread the wait runs out and Ping returns false.
  EXPECT_FALSE(c->Ping("never answered", 20));
}

TEST(TkezWSConnection, WriteAndWaitDataReturnsTheNextMessageOrNothing) {
  TOwned c;
  c->SetEnabled(true);
  c->SetMsgReceived("stale");
  // With no timeout the stale message is cleared, the question is sent and an empty string comes
  // back; with the two calls below this makes the three entries in Sent.
  EXPECT_EQ(c->WriteAndWaitData("question", 0), "");
  EXPECT_EQ(c->MsgReceived(), "");  // cleared before sending
  std::thread reader([&] {
    std::this_thread::sleep_for(20ms);
    c->SetMsgReceived("answer");
  });
  EXPECT_EQ(c->WriteAndWaitData("question", 30000), "answer");
  reader.join();
  EXPECT_EQ(c->WriteAndWaitData("unanswered", 20), "");
  EXPECT_EQ(c->Sent().size(), 3u);
}

TEST(TkezWSConnection, ClosingAtThisLevelOnlyMarksTheConnectionDisconnected) {
  TOwned a, b, d;
  a->Close();
  b->Disconnect(1001);
  d->DoClose(1000);
  EXPECT_TRUE(a->Disconnected());
  EXPECT_TRUE(b->Disconnected());
  EXPECT_TRUE(d->Disconnected());
}

// Compression happens in the frame writer at send time, so WriteData hands every message on
// as it is, fragmented or not, queued or not.
TEST(TkezWSConnection, WriteDataLeavesCompressionToTheSend) {
  // Extension mode is set to server before the offer is decoded, which turns compression on; Sent
  // still shows both the two-byte-fragmented write and the whole write as plain "abc".
  auto* c = new TTestConnection();
  c->Extensions().SetMode(appServer);
  c->Extensions().PerMessage_Deflate().SetEnabled(true);
  c->Extensions().DecodeExtensions("permessage-deflate");
  ASSERT_TRUE(c->Extensions().Compression());
  c->SetEnabled(true);
  TStringStream data("abc");
  c->WriteData(data, 2, stmNone);
  c->WriteData(data, 0, stmNone);
  EXPECT_EQ(c->Sent(), (std::vector<std::string>{"binary:abc", "binary:abc"}));
  c->Free();
}

TEST(TkezWSConnection, CopiedExtensionsKeepTheConnectionsSizeLimit) {
  TOwned c;
  EXPECT_EQ(c->MaxMessageSize(), kezWSDefaultMaxMessageSize);
  // The limit is set before SetExtensions, and the copied extensions must keep 1000 rather than
  // the limit of the settings they were copied from.
  c->SetMaxMessageSize(1000);
  TkezWSExtensions server;
  server.PerMessage_Deflate().SetEnabled(true);
  c->SetExtensions(server);
  EXPECT_TRUE(c->Extensions().PerMessage_Deflate().Enabled());
  EXPECT_EQ(c->Extensions().MaxMessageSize(), 1000);
  // A negative limit is stored as 0 on both the connection and its extensions.
  c->SetMaxMessageSize(-5);
  EXPECT_EQ(c->MaxMessageSize(), 0);
  EXPECT_EQ(c->Extensions().MaxMessageSize(), 0);
}

TEST(TkezWSConnection, APinnedConnectionOutlivesFreeAndIsDestroyedOnce) {
  auto* c = new TTestConnection();
  uint64_t serial = c->Serial();
  {
    // The reference adds a hold, so both Free calls leave the object alive and marked Freed; it is
    // destroyed only when pin leaves the scope.
    TkezWSConnectionRef pin(c);
    c->Free();
    c->Free();  // a second Free drops nothing more
    EXPECT_TRUE(pin->Freed());
    EXPECT_FALSE(TTestConnection::WasDestroyed(serial));
  }
  EXPECT_TRUE(TTestConnection::WasDestroyed(serial));
}

TEST(TkezWSConnection, ProtocolDataOwnsItsItems) {
  TOwned c;
  TkezWSProtocol protocol;
  auto item = std::make_unique<TkezQueueItemProtocolMessage>();
  item->SetWSMessage(std::make_unique<TObject>());
  TkezQueueItemProtocolMessage* raw = item.get();
  // The protocol takes ownership of the item and gives it the key as its ID; lookups with an
  // unknown key or a null connection return nullptr.
  protocol.AddProtocolData(c.Connection, "key", std::move(item));
  EXPECT_EQ(protocol.GetProtocolData(c.Connection, "key"), raw);
  EXPECT_EQ(raw->ID(), "key");
  EXPECT_EQ(protocol.GetProtocolData(c.Connection, "other"), nullptr);
  EXPECT_EQ(protocol.GetProtocolData(nullptr, "key"), nullptr);
}

}  // namespace
