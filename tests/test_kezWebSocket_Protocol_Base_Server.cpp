/*
 * Tests how a protocol object works with its server, using the test transport: registering and
 * moving objects, the protocol names offered to clients, writes and broadcasts with and without a
 * broker, filtering connections by channel, subscriptions, channel masks, binary handling, the
 * connection release list, raw messages and the framework's HTTP files. TTestServer records its
 * broadcast and WriteData calls instead of sending, so tests read back what it was asked to do.
 * Connections come from Accept, which is not enabled, or from Open on a named protocol, and each
 * is handed back with server.Drop. Protocol objects live on the stack, so tests also check which
 * of object and server goes first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kezTestTransport.h"
#include "kezWebSocket_HTTPResponse.h"
#include "kezWebSocket_Protocol_Base_Server.h"

namespace {

// Smallest concrete object; it adds no behaviour, so every test here exercises the base class. The
// protocol may be a comma list, and a non-empty guid qualifies each of its names, as the first
// test shows.
class TChat : public TkezWSProtocol_Subscription_Server_Base {
 public:
  explicit TChat(std::string protocol, std::string guid = "") {
    SetProtocol(std::move(protocol));
    SetGuid(std::move(guid));
  }
};

// Stands in for the broker: it only needs to be a protocol object with a server.
class TBroker : public TkezWSProtocol_Server {
 public:
  TBroker() { SetProtocol(kezBrokerProtocolName); }
  // Records the objects that SetBroker attaches and detaches, so a test can check that attaching
  // really reaches the broker.
  std::vector<TkezWSProtocol_Server*> Attached;
  void DoRegisterProtocol(TkezWSProtocol_Server* aObject) override { Attached.push_back(aObject); }
  void DoUnRegisterProtocol(TkezWSProtocol_Server* aObject) override {
    std::erase(Attached, aObject);
  }
};

// The broker's name comes first even though it is registered last, and the rest keep registration
// order. Guid "g" prefixes each name of "a,b" separately, giving "g.a,g.b".
TEST(TkezWSProtocol, OfferedNamesPutTheBrokerFirstAndQualifyByGuid) {
  TTestServer server;
  TChat chat("chat");
  TChat pair("a,b", "g");
  TBroker broker;
  server.RegisterProtocol(&chat);
  server.RegisterProtocol(&pair);
  server.RegisterProtocol(&broker);
  EXPECT_EQ(server.GetProtocolNames(), "broker.morvane,chat,g.a,g.b");
  // A new connection is offered the whole list until the handshake picks one.
  TTestConnection* c = server.Accept();
  EXPECT_EQ(c->Protocol(), "broker.morvane,chat,g.a,g.b");
  server.Drop(c);
}

TEST(TkezWSProtocol, AttachingFollowsTheServerAndLeavesItOnDestruction) {
  TTestServer first, second;
  // Set before registering, to show that the object takes the server's notify mode when it is
  // attached.
  first.SetNotifyEvents(neAsynchronous);
  {
    TChat chat("chat");
    first.RegisterProtocol(&chat);
    EXPECT_EQ(chat.Server(), &first);
    EXPECT_EQ(chat.NotifyEvents(), neAsynchronous);
    EXPECT_EQ(first.ProtocolObjects().size(), 1u);
    chat.SetServer(&second);  // moving leaves the old server's list
    EXPECT_TRUE(first.ProtocolObjects().empty());
    EXPECT_EQ(second.ProtocolObjects().size(), 1u);
    // Registering on first takes the object off second. Unregistering it then leaves it with no
    // server at all.
    first.RegisterProtocol(&chat);
    first.UnRegisterProtocol(&chat);
    EXPECT_EQ(chat.Server(), nullptr);
    second.RegisterProtocol(&chat);
  }
  EXPECT_TRUE(second.ProtocolObjects().empty());
  first.SetNotifyEvents(neNoSync);
}

// The server dies first here, so its destructor must clear the object's back pointer. A later
// write by guid then fails with false and does not touch a dead server.
TEST(TkezWSProtocol, AServerDestroyedFirstClearsItsObjectsReference) {
  TChat chat("chat");
  {
    TTestServer server;
    server.RegisterProtocol(&chat);
  }
  EXPECT_EQ(chat.Server(), nullptr);
  EXPECT_FALSE(chat.WriteData(std::string("any"), std::string("text")));
}

TEST(TkezWSProtocol, WritingToAConnectionIsTrueUnlessTheConnectionIsNull) {
  TTestServer server;
  TChat chat("chat");
  server.RegisterProtocol(&chat);
  TTestConnection* c = server.Accept();  // not Enabled: the transport drops the message
  // Only a null connection gives false, for both the string and the stream overload. True does not
  // mean anything was sent, as the empty Sent list shows.
  EXPECT_FALSE(chat.WriteData(static_cast<TkezWSConnection*>(nullptr), "x"));
  EXPECT_TRUE(chat.WriteData(c, "x"));
  TStringStream data("y");
  EXPECT_FALSE(chat.WriteData(static_cast<TkezWSConnection*>(nullptr), data));
  EXPECT_TRUE(chat.WriteData(c, data));
  EXPECT_TRUE(c->Sent().empty());
  server.Drop(c);
}

TEST(TkezWSProtocol, SendingWithoutABrokerGoesToTheServerUnderTheQualifiedName) {
  TTestServer server;
  TChat plain("chat"), qualified("chat", "g");
  server.RegisterProtocol(&plain);
  server.RegisterProtocol(&qualified);
  // The arguments are message, channel, exclude and include, and the server receives them
  // unchanged. Without a guid the name stays "chat". With guid "g" it becomes "g.chat".
  plain.Broadcast("one", "news", "ex", "in");
  qualified.Broadcast("two");
  auto calls = server.BroadcastCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Protocol, "chat");
  EXPECT_EQ(calls[0].Channel, "news");
  EXPECT_EQ(calls[0].Exclude, "ex");
  EXPECT_EQ(calls[0].Include, "in");
  EXPECT_EQ(calls[1].Protocol, "g.chat");
  // A guid that matches no connection makes the write fail.
  EXPECT_FALSE(plain.WriteData(std::string("unknown guid"), std::string("x")));
}

TEST(TkezWSProtocol, SendingThroughABrokerWrapsTheMessageForBrokerConnections) {
  TTestServer server;
  TBroker broker;
  server.RegisterProtocol(&broker);
  TChat chat("chat", "g");
  // SetBroker registers the object with the broker, which Attached confirms.
  chat.SetBroker(&broker);
  ASSERT_EQ(broker.Attached.size(), 1u);

  chat.Broadcast("hi");
  auto calls = server.BroadcastCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The qualified name "g.chat" has 6 characters, so the message is prefixed "006g.chat". It is
  // then broadcast under the broker's protocol, not under "chat".
  EXPECT_EQ(calls[0].Message, "006g.chathi");
  EXPECT_EQ(calls[0].Protocol, "broker.morvane");

  TTestConnection* viaBroker = server.Open("broker.morvane");
  TTestConnection* direct = server.Open("chat");
  // A write by guid wraps the text only for a connection opened on the broker protocol. A
  // connection opened directly on "chat" gets it raw.
  EXPECT_TRUE(chat.WriteData(viaBroker->Guid(), std::string("a")));
  EXPECT_TRUE(chat.WriteData(direct->Guid(), std::string("b")));
  EXPECT_EQ(viaBroker->Sent(), (std::vector<std::string>{"text:006g.chata"}));
  EXPECT_EQ(direct->Sent(), (std::vector<std::string>{"text:b"}));
  // Not in the index: the wrapped message goes to the server by identifier.
  EXPECT_FALSE(chat.WriteData(std::string("NOPE"), std::string("c")));
  // The false result still leaves the server with a write by identifier that carries the wrapped
  // text.
  EXPECT_EQ(server.WriteDataCalls(), (std::vector<std::string>{"NOPE:006g.chatc"}));

  TStringStream data("bin");
  EXPECT_TRUE(chat.WriteData(viaBroker, data));
  // Binary data uses a ten-digit length field, "0000000006", where text uses three digits.
  EXPECT_EQ(viaBroker->Sent().back(), "binary:0000000006g.chatbin");
  // Detaching through SetBroker(nullptr) unregisters the object from the broker.
  chat.SetBroker(nullptr);
  EXPECT_TRUE(broker.Attached.empty());
  server.Drop(viaBroker);
  server.Drop(direct);
}

TEST(TkezWSProtocol, BrokerTextWrapping) {
  // Three decimal digits give the ID's length, then the ID, then the text. "a.b.c" gives 005 and
  // an empty ID gives 000. A 1000-character ID is rejected with an exception.
  EXPECT_EQ(kezBrokerWrapText("a.b.c", "hello"), "005a.b.chello");
  EXPECT_EQ(kezBrokerWrapText("", "x"), "000x");
  EXPECT_THROW(kezBrokerWrapText(std::string(1000, 'n'), ""), EArgumentOutOfRangeException);
}

TEST(TkezWSProtocol, EligibilityQualifiesChannelsWithTheObjectsGuid) {
  TTestServer server;
  TChat qualified("chat", "g"), unqualified("chat");
  server.RegisterProtocol(&qualified);
  server.RegisterProtocol(&unqualified);
  TTestConnection* gNews = server.Open("chat");
  TTestConnection* news = server.Open("chat");
  TTestConnection* other = server.Open("other");
  // Connections store each channel as guid, underscore, channel. "g_news" belongs to the object
  // with guid "g", and "_news" to an object with no guid.
  gNews->DoSubscribe("g_news");
  news->DoSubscribe("_news");
  other->DoSubscribe("g_news,_news");
  auto eligible = [&](TChat& object, const std::string& channel, const std::string& exclude = "",
                      const std::string& include = "") {
    std::vector<TkezWSConnectionRef> list;
    object.GetEligibleConnections(channel, exclude, include, list);
    std::vector<TkezWSConnection*> result;
    for (auto& ref : list) result.push_back(ref.get());
    return result;
  };
  using List = std::vector<TkezWSConnection*>;
  // "news" is qualified with the object's guid. "_news" already starts with an underscore and
  // matches as given.
  EXPECT_EQ(eligible(qualified, "news"), (List{gNews}));
  EXPECT_EQ(eligible(qualified, "_news"), (List{news}));
  EXPECT_EQ(eligible(unqualified, "news"), (List{news}));
  // An empty channel selects every enabled connection on the object's protocol. The connection on
  // "other" never appears, even when listed in include.
  EXPECT_EQ(eligible(qualified, ""), (List{gNews, news}));
  // Exclude drops the listed guids, while include keeps only the listed ones.
  EXPECT_EQ(eligible(qualified, "", gNews->Guid()), (List{news}));
  EXPECT_EQ(eligible(qualified, "", "", news->Guid() + "," + other->Guid()), (List{news}));
  news->SetEnabled(false);
  EXPECT_EQ(eligible(qualified, ""), (List{gNews}));
  for (TTestConnection* c : {gNews, news, other}) server.Drop(c);
}

TEST(TkezWSProtocol, SubscriptionsKeepOneEntryAndLeaveEveryChannelOnDisconnect) {
  TTestServer server;
  TChat chat("chat");
  server.RegisterProtocol(&chat);
  std::vector<std::string> events;
  chat.OnSubscription = [&](TkezWSConnection*, const std::string& s) {
    events.push_back("sub:" + s);
  };
  chat.OnUnSubscription = [&](TkezWSConnection*, const std::string& s) {
    events.push_back("unsub:" + s);
  };
  chat.OnDisconnect = [&](TkezWSConnection*, uint32_t) { events.push_back("disconnect"); };
  TTestConnection* c = server.Open("chat");
  // Each call fires OnSubscription, including the repeat, but the object's list keeps one entry
  // per channel, so the count is 2.
  chat.DoSubscription(c, "room1");
  chat.DoSubscription(c, "room1");
  chat.DoSubscription(c, "room2");
  EXPECT_EQ(chat.Subscriptions().Count(), 2);
  c->DoSubscribe(c->Guid() + "_room1");
  // Dropping leaves each channel in turn, then fires OnDisconnect last. It also clears the
  // connection's own subscription added just before.
  server.Drop(c);
  EXPECT_EQ(events, (std::vector<std::string>{"sub:room1", "sub:room1", "sub:room2", "unsub:room1",
                                              "unsub:room2", "disconnect"}));
  EXPECT_EQ(chat.Subscriptions().Count(), 0);
  // After the disconnect no connection remains, yet both channel names are still listed, newest
  // first.
  EXPECT_EQ(chat.Subscriptions().GetQueuesDelimitedText(), "room2,room1");
  EXPECT_FALSE(c->Subscribed(c->Guid() + "_room1"));
}

TEST(TkezWSProtocol, SubscriptionNotificationsReadTheConnectionsLastChannel) {
  TTestServer server;
  TChat chat("chat");
  server.RegisterProtocol(&chat);
  TTestConnection* c = server.Open("chat");
  c->DoSubscribe("lobby");
  // The notification carries no channel name. The object takes it from the connection's most
  // recent subscribe or unsubscribe call, here "lobby".
  chat.DoNotifySubscription(c);
  std::vector<TkezWSConnectionRef> members;
  chat.Subscriptions().GetConnections("lobby", members);
  ASSERT_EQ(members.size(), 1u);
  members.clear();
  c->DoUnSubscribe("lobby");
  chat.DoNotifyUnSubscription(c);
  chat.Subscriptions().GetConnections("lobby", members);
  EXPECT_TRUE(members.empty());
  server.Drop(c);
}

TEST(TkezWSProtocol, ChannelsMatchingAMaskComeInCreationOrder) {
  TTestServer server;
  TChat chat("chat");
  server.RegisterProtocol(&chat);
  TTestConnection* c = server.Open("chat");
  // Creation order here is room1, room2, lobby, and mask results keep that order.
  for (const char* channel : {"room1", "room2", "lobby"}) chat.Subscribe(channel, c);
  struct Case {
    bool Mask;
    const char* Channel;
    const char* Expected;
  } cases[] = {{true, "room*", "room1,room2"}, {true, "ROOM?", "room1,room2"},
               {true, "x,y", "x,y"},           {false, "room*", "room*"},
               {true, "lob[a-c]y", "lobby"},   {false, "x,y", "x,y"}};
  for (const Case& test : cases) {
    chat.SetUseMatchesMask(test.Mask);
    TStringList list;
    chat.GetChannelsMatching(test.Channel, list);
    EXPECT_EQ(list.CommaText(), test.Expected) << test.Channel;
  }
  server.Drop(c);
}

TEST(TkezWSProtocol, BinaryArrivesAsTextWhenTheServerRefusesRFC6455Framing) {
  TTestServer server;
  TChat chat("chat");
  server.RegisterProtocol(&chat);
  std::vector<std::string> seen;
  chat.OnMessage = [&](TkezWSConnection*, const std::string& text) { seen.push_back("t:" + text); };
  chat.OnBinary = [&](TkezWSConnection*, TMemoryStream&) { seen.push_back("b"); };
  TTestConnection* c = server.Open("chat");
  TStringStream data("raw");
  // Under the default specifications the data goes to OnBinary. After RFC6455 is switched off, the
  // same bytes reach OnMessage as text.
  c->DoOnBinary(data);
  TkezWSSpecifications specifications;
  specifications.RFC6455 = false;
  server.SetSpecifications(specifications);
  c->DoOnBinary(data);
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "t:raw"}));
  server.Drop(c);
}

TEST(TkezWSProtocol, AProtocolsClosedConnectionWaitsOnTheServersReleaseList) {
  TTestServer server;
  TChat chat("chat");
  server.RegisterProtocol(&chat);
  TTestConnection* c = server.Open("chat");
  uint64_t serial = c->Serial();
  // Drop does not free the connection. It waits on the server's release list, with a count of 1,
  // until FreeReleasedConnections destroys it.
  server.Drop(c);
  EXPECT_FALSE(TTestConnection::WasDestroyed(serial));
  EXPECT_EQ(server.ConnectionsFreeCount(), 1);
  server.FreeReleasedConnections();
  EXPECT_TRUE(TTestConnection::WasDestroyed(serial));
}

TEST(TkezWSProtocol, RawMessagesAreOfferedToTheHandlerFirst) {
  TChat chat("chat");
  // With no handler the raw message counts as unhandled. With a handler, the result is whatever
  // the handler sets in handled.
  EXPECT_FALSE(chat.DoRawMessage(nullptr, "x"));
  chat.OnRawMessage = [](TkezWSConnection*, const std::string& text, bool& handled) {
    handled = text == "mine";
  };
  EXPECT_TRUE(chat.DoRawMessage(nullptr, "mine"));
  EXPECT_FALSE(chat.DoRawMessage(nullptr, "yours"));
}

TEST(TkezWSHTTPResponse, TheFrameworksFilesAreRegisteredInOrder) {
  std::vector<std::string> names = TkezWSHTTPResponse::RegisteredFileNames();
  std::vector<std::string> expected = {"kezWebSockets.js", "kezWebSocketsFlash.js",
                                       "kezWebSocketsEventSource.js", "kezWebSockets.html"};
  // std::search passes when the four names appear back to back in this order anywhere in the
  // registry.
  auto first = std::search(names.begin(), names.end(), expected.begin(), expected.end());
  EXPECT_NE(first, names.end());
  // Each class names the resource that holds its file.
  EXPECT_EQ(TkezWSProtocol_JS_Base().GetResource(), "KEZ_JS_KEZWEBSOCKETS");
  EXPECT_EQ(TkezWSProtocol_JS_Flash().GetResource(), "KEZ_JS_KEZWEBSOCKETSFLASH");
  EXPECT_EQ(TkezWSProtocol_JS_EventSource().GetResource(), "KEZ_JS_KEZWEBSOCKETSEVENTSOURCE");
  EXPECT_EQ(TkezWSProtocol_HTML_Base().GetResource(), "KEZ_HTML_KEZWEBSOCKETS");
}

}  // namespace
