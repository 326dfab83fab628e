/*
 * Drives the WebSocket component base through a test server whose connections raise events
 * directly, without sockets. TEventLog turns every handler call into a line, so each test compares
 * the exact event sequence its scenario produces. The tests cover routing between the server and
 * registered protocol objects and the three notify modes: on the calling thread, posted to the
 * main thread, or waiting for it. They also cover held messages and when closed connections are
 * released, tracked by serial number after the objects are gone. Timer tests poll, with kLiveness
 * only as a hang guard.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "MainThread.h"
#include "kezTestTransport.h"
#include "kezWebSocket_Classes.h"

namespace {

using namespace std::chrono_literals;

// Guards against a hang only; never a speed threshold.
constexpr auto kLiveness = 30s;

// Records every event of one component as "kind:detail" lines.
struct TEventLog {
  // Handlers may run on connection threads or on the main thread, so every access to Lines goes
  // through Lock.
  std::mutex Lock;
  std::vector<std::string> Lines;

  void Add(std::string line) {
    std::lock_guard<std::mutex> guard(Lock);
    Lines.push_back(std::move(line));
  }
  // Returns a copy, so callers compare a snapshot while events may still arrive.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> guard(Lock);
    return Lines;
  }
  void Attach(TkezWSComponent_Base& component) {
    component.OnConnect = [this](TkezWSConnection*) { Add("connect"); };
    component.OnDisconnect = [this](TkezWSConnection*, uint32_t code) {
      Add("disconnect:" + std::to_string(code));
    };
    component.OnMessage = [this](TkezWSConnection*, const std::string& text) {
      Add("message:" + text);
    };
    component.OnBinary = [this](TkezWSConnection*, TMemoryStream& data) {
      Add("binary:" + std::string(data.Bytes().begin(), data.Bytes().end()));
    };
    // Fragment lines read payload:opcode:continuation. Binary data bin with continuation true
    // gives fragment:bin:2:1.
    component.OnFragmented = [this](TkezWSConnection*, TMemoryStream& data, TOpcode op,
                                    bool continuation) {
      Add("fragment:" + std::string(data.Bytes().begin(), data.Bytes().end()) + ":" +
          std::to_string(op) + ":" + (continuation ? "1" : "0"));
    };
    component.OnError = [this](TkezWSConnection*, const std::string& error) {
      Add("error:" + error);
    };
    component.OnException = [this](TkezWSConnection*, const std::exception& e) {
      // ExceptionClassName gives the dynamic class, the name the expected lines use.
      Add(std::string("exception:") + ExceptionClassName(e) + ":" + e.what());
    };
  }
};

TEST(TkezWSComponent, NoSyncEventsRunOnTheNotifyingThreadInOrder) {
  TTestServer server;
  TEventLog log;
  log.Attach(server);
  std::thread::id handlerThread;
  server.OnMessage = [&](TkezWSConnection*, const std::string& text) {
    handlerThread = std::this_thread::get_id();
    log.Add("message:" + text);
  };
  // In the no-sync mode every event runs on the thread that raised it, in raising order. The close
  // code set before Drop reaches the disconnect event.
  std::thread connectionThread([&] {
    TTestConnection* c = server.Open();
    c->DoOnMessage("hi");
    TStringStream data("bin");
    c->DoOnBinary(data);
    server.DoNotifyFragmented(c, data, opBinary, true);
    c->SetCloseCode(1001);
    server.Drop(c);
  });
  // Read before join, while the thread still has its id.
  std::thread::id notifier = connectionThread.get_id();
  connectionThread.join();
  EXPECT_EQ(handlerThread, notifier);
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"connect", "message:hi", "binary:bin",
                                                 "fragment:bin:2:1", "disconnect:1001"}));
}

TEST(TkezWSComponent, ProtocolMatchTakesBareAndQualifiedNamesOfEveryPart) {
  TTestServer server;
  TkezWSProtocol object;
  object.SetGuid("g");
  object.SetProtocol("a,b");
  // A name matches when it equals, in any case, the whole protocol list or any one comma part,
  // either alone or prefixed with the Guid and a dot. An empty name never matches.
  struct Case {
    const char* Name;
    bool Match;
  } cases[] = {{"g.a,b", true}, {"a,b", true}, {"g.b", true},  {"G.B", true}, {"b", true},
               {"a", true},     {"c", false},  {"g.c", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(server.IsProtocolMatch(c.Name, &object), c.Match) << c.Name;
  // Without a Guid the qualified form is a leading dot alone, and any other prefix fails.
  TkezWSProtocol unqualified;
  unqualified.SetProtocol("chat");
  EXPECT_TRUE(server.IsProtocolMatch(".chat", &unqualified));
  EXPECT_TRUE(server.IsProtocolMatch("CHAT", &unqualified));
  EXPECT_FALSE(server.IsProtocolMatch("x.chat", &unqualified));
}

TEST(TkezWSComponent, AProtocolsConnectionsFireTheProtocolsEventsNotTheServers) {
  TTestServer server;
  TEventLog serverLog, chatLog;
  serverLog.Attach(server);
  TkezWSProtocol chat;
  chatLog.Attach(chat);
  chat.SetProtocol("chat");
  server.DoRegisterProtocol(&chat);
  // Events of a connection opened with a registered protocol go only to that protocol object. The
  // server logs nothing.
  TTestConnection* c = server.Open("chat");
  c->DoOnMessage("hello");
  server.Drop(c);
  EXPECT_EQ(chatLog.Get(), (std::vector<std::string>{"connect", "message:hello", "disconnect:0"}));
  EXPECT_TRUE(serverLog.Get().empty());
  server.DoUnRegisterProtocol(&chat);
}

TEST(TkezWSComponent, AnUnmatchedSubProtocolIsSilentButItsDisconnectReachesTheServer) {
  TTestServer server;
  TEventLog log;
  log.Attach(server);
  TTestConnection* c = server.Open("nobody");
  c->DoOnMessage("lost");
  // With no matching protocol, connect and message reach no handler. The server still gets the
  // disconnect, with code 0 since no close code was set.
  server.Drop(c);
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"disconnect:0"}));
}

TEST(TkezWSComponent, ABrokerConnectionsDisconnectFallsBackToTheBrokerObject) {
  TTestServer server;
  TEventLog brokerLog;
  TkezWSProtocol broker;
  brokerLog.Attach(broker);
  broker.SetProtocol("broker.morvane");
  server.DoRegisterProtocol(&broker);
  // The requested name only contains broker.morvane, with other parts around it. Its disconnect
  // still reaches the broker object.
  TTestConnection* c = server.Open("x.broker.morvane.y");
  server.Drop(c);
  EXPECT_EQ(brokerLog.Get(), (std::vector<std::string>{"disconnect:0"}));
  server.DoUnRegisterProtocol(&broker);
}

TEST(TkezWSComponent, RegisteringANameTwiceKeepsOneObjectWithTheServersHandlers) {
  TTestServer server;
  TEventLog log;
  log.Attach(server);
  server.RegisterProtocol("echo");
  // Registering by name makes a protocol object that carries the server's own handlers, so its
  // events land in the server's log. A second registration of the same name adds nothing.
  server.RegisterProtocol("echo");
  ASSERT_EQ(server.ProtocolObjects().size(), 1u);
  EXPECT_EQ(server.ProtocolObjects()[0]->Protocol(), "echo");
  EXPECT_EQ(server.GetProtocolNames(), "echo");
  TTestConnection* c = server.Open("echo");
  c->DoOnMessage("via protocol");
  server.Drop(c);
  EXPECT_EQ(log.Get(),
            (std::vector<std::string>{"connect", "message:via protocol", "disconnect:0"}));
  server.UnRegisterProtocol("echo");
  EXPECT_TRUE(server.ProtocolObjects().empty());
}

TEST(TkezWSComponent, HeldMessagesAreDeliveredInArrivalOrderWhenReleased) {
  TTestServer server;
  TEventLog log;
  log.Attach(server);
  TTestConnection* c = server.Open();
  // While held, text and binary messages queue without firing.
  server.SetQueueMessages(true);
  for (const char* text : {"one", "two", "three"}) c->DoOnMessage(text);
  TStringStream data("b");
  c->DoOnBinary(data);
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"connect"}));
  // Releasing delivers everything held, in arrival order.
  server.SetQueueMessages(false);
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"connect", "message:one", "message:two",
                                                 "message:three", "binary:b"}));
  server.SetQueueMessages(true);
  c->DoOnMessage("discarded");
  // QueueClear drops what is held, so the later release delivers nothing and the log stays at 5
  // lines.
  server.QueueClear();
  server.SetQueueMessages(false);
  EXPECT_EQ(log.Get().size(), 5u);
  server.Drop(c);
}

TEST(TkezWSComponent, HeldMessagesKeepTheirConnectionAliveUntilDelivered) {
  TTestServer server;
  TkezWSOptimization_Options options;
  options.ConnectionsFree.Enabled = false;  // released at once after the disconnect event
  server.SetOptimizations(options);
  std::vector<std::string> seen;
  server.OnMessage = [&](TkezWSConnection* c, const std::string& text) {
    seen.push_back(text + (c->Disconnected() ? ":disconnected" : ""));
  };
  TTestConnection* c = server.Open();
  uint64_t serial = c->Serial();
  server.SetQueueMessages(true);
  // The held message is delivered only after the drop, and the handler sees the connection already
  // marked disconnected. It is destroyed after that delivery, even though immediate release is
  // set.
  c->DoOnMessage("late");
  server.Drop(c);
  EXPECT_FALSE(TTestConnection::WasDestroyed(serial));
  server.SetQueueMessages(false);
  EXPECT_EQ(seen, (std::vector<std::string>{"late:disconnected"}));
  EXPECT_TRUE(TTestConnection::WasDestroyed(serial));
}

TEST(TkezWSComponent, AnErrorClosesTheConnectionWithOrWithoutAHandler) {
  TTestServer server;
  TTestConnection* silent = server.Open();
  // DoError closes the connection once whether OnError is missing, set, or throwing.
  server.DoError(silent, "unheard");
  EXPECT_EQ(silent->Disconnects(), 1);

  TEventLog log;
  log.Attach(server);
  TTestConnection* reported = server.Open();
  server.DoError(reported, "bad frame");
  EXPECT_EQ(reported->Disconnects(), 1);
  EXPECT_EQ(reported->MsgError(), "bad frame");
  // A null connection is still reported, and there is nothing to close.
  server.DoError(nullptr, "no connection");
  EXPECT_EQ(log.Get(),
            (std::vector<std::string>{"connect", "error:bad frame", "error:no connection"}));

  // The handler's exception is swallowed, and the close still happens.
  server.OnError = [](TkezWSConnection*, const std::string&) { throw Exception("handler"); };
  TTestConnection* throwing = server.Open();
  server.DoError(throwing, "swallowed");
  EXPECT_EQ(throwing->Disconnects(), 1);
  for (TTestConnection* c : {silent, reported, throwing}) server.Drop(c);
}

TEST(TkezWSComponent, AnExceptionIsReportedWithItsClassThenTheConnectionCloses) {
  TTestServer server;
  TEventLog log;
  log.Attach(server);
  TTestConnection* c = server.Open();
  server.DoException(c, "text", TkezWSException("socket gone"));
  // An exception with empty text reports the text argument instead. The class name stays the
  // exception's own.
  server.DoException(c, "filled in", TkezWSException(""));
  // A component-level exception closes no connection, so three reports leave two closes. No raw
  // exception is kept on the connection afterwards.
  server.DoNotifyException("component", Exception("tick failed"));
  EXPECT_EQ(c->Disconnects(), 2);
  EXPECT_EQ(c->RawException(), nullptr);
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"connect", "exception:TkezWSException:socket gone",
                                                 "exception:TkezWSException:filled in",
                                                 "exception:Exception:tick failed"}));
  server.OnException = nullptr;
  // The close happens even with no OnException handler.
  server.DoException(c, "unheard", Exception("x"));
  EXPECT_EQ(c->Disconnects(), 3);
  server.Drop(c);
}

TEST(TkezWSComponent, AClosedConnectionStaysValidUntilTheReleaseTick) {
  TTestServer server;
  TkezWSConnection* seen = nullptr;
  server.OnDisconnect = [&](TkezWSConnection* c, uint32_t) { seen = c; };
  TTestConnection* c = server.Open();
  uint64_t serial = c->Serial();
  // Closing puts the connection on the release list. It stays allocated and readable after its
  // disconnect event until FreeReleasedConnections runs.
  server.Drop(c);
  ASSERT_EQ(seen, c);
  EXPECT_FALSE(TTestConnection::WasDestroyed(serial));
  EXPECT_TRUE(c->Disconnected());
  EXPECT_FALSE(c->Freed());
  EXPECT_EQ(server.ConnectionsFreeCount(), 1);
  server.FreeReleasedConnections();
  EXPECT_TRUE(TTestConnection::WasDestroyed(serial));
  EXPECT_EQ(server.ConnectionsFreeCount(), 0);
}

TEST(TkezWSComponent, TheConnectionsFreeTimerReleasesClosedConnections) {
  TTestServer server;
  TkezWSOptimization_Options options;
  options.ConnectionsFree.Interval = 1;
  server.SetOptimizations(options);
  // The release timer with interval 1 frees the dropped connection. The loop polls its serial,
  // bounded by kLiveness.
  server.DoStartConnectionsFree();
  TTestConnection* c = server.Open();
  uint64_t serial = c->Serial();
  server.Drop(c);
  auto deadline = std::chrono::steady_clock::now() + kLiveness;
  while (!TTestConnection::WasDestroyed(serial) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(TTestConnection::WasDestroyed(serial));
  server.DoStopConnectionsFree();
}

TEST(TkezWSComponent, WithoutTheReleaseListAClosedConnectionIsFreedAfterItsEvent) {
  TTestServer server;
  TkezWSOptimization_Options options;
  options.ConnectionsFree.Enabled = false;
  server.SetOptimizations(options);
  TTestConnection* c = server.Open();
  uint64_t serial = c->Serial();
  bool validDuringEvent = false;
  server.OnDisconnect = [&](TkezWSConnection*, uint32_t) {
    validDuringEvent = !TTestConnection::WasDestroyed(serial);
  };
  // With the release list disabled, the object is freed as soon as OnDisconnect returns, and it is
  // still alive while OnDisconnect runs.
  server.Drop(c);
  EXPECT_TRUE(validDuringEvent);
  EXPECT_TRUE(TTestConnection::WasDestroyed(serial));
}

TEST(TkezWSComponent, InternalConnectionsAreSilentAndStillReleased) {
  TTestServer server;
  TEventLog log;
  log.Attach(server);
  TTestConnection* c = server.Accept();
  // Set between Accept and Handshake. An internal connection fires no events at all, yet goes on
  // the release list like any other.
  c->SetIsInternal(true);
  server.Handshake(c);
  c->DoOnMessage("monitor");
  uint64_t serial = c->Serial();
  server.Drop(c);
  EXPECT_TRUE(log.Get().empty());
  server.FreeReleasedConnections();
  EXPECT_TRUE(TTestConnection::WasDestroyed(serial));
}

TEST(TkezWSComponent, NotifyFlagsSkipConnectAndDisconnectEvents) {
  TTestServer server;
  TEventLog log;
  log.Attach(server);
  TTestConnection* c = server.Accept();
  // These flags silence only connect and disconnect. Messages still arrive.
  c->SetNotifyConnection(false);
  c->SetNotifyDisconnection(false);
  server.Handshake(c);
  c->DoOnMessage("still heard");
  server.Drop(c);
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"message:still heard"}));
}

// Lookups find the first item listed under a Guid, as a scan of its bucket does, and the next one
// once the first is gone.
TEST(TkezCacheQueueListConnections, ARepeatedGuidFindsItsFirstItemThenTheNext) {
  TTestServer server;
  TTestConnection* first = server.Open();
  TTestConnection* second = server.Open();
  const std::string guid = first->Guid();
  TkezCacheQueueListConnections list;
  list.SetGroupLevel(1);
  // Both items carry the first connection's Guid, so the list holds two entries under one key.
  for (TTestConnection* connection : {first, second}) {
    auto item = std::make_unique<TkezQueueItemConnection>();
    item->SetConnection(connection);
    item->SetID(guid);
    list.AddItem(item.release());
  }
  EXPECT_EQ(list.GetConnection(guid), first);
  EXPECT_TRUE(list.DeleteItem(guid));
  EXPECT_EQ(list.AcquireConnection(guid).get(), second);
  EXPECT_TRUE(list.DeleteItem(guid));
  EXPECT_EQ(list.GetConnection(guid), nullptr);
  EXPECT_FALSE(list.DeleteItem(guid));
  EXPECT_EQ(list.Count(), 0);
  server.Drop(first);
  server.Drop(second);
}

TEST(TkezWSComponent, TheIndexAndTheChannelRegistryFollowTheConnection) {
  TTestServer server;
  TTestConnection* c = server.Open();
  std::string guid = c->Guid();
  EXPECT_EQ(server.Connections().GetConnection(guid), c);
  // Subscribing takes a comma-separated list of channels.
  c->DoSubscribe("news,sport");
  std::vector<TkezWSConnectionRef> subscribers;
  server.Channels().GetConnections("news", subscribers);
  ASSERT_EQ(subscribers.size(), 1u);
  EXPECT_EQ(subscribers[0].get(), c);
  subscribers.clear();
  c->DoUnSubscribe("sport");
  server.Channels().GetConnections("sport", subscribers);
  EXPECT_TRUE(subscribers.empty());

  // Dropping removes the connection from the Guid index and from every channel it joined.
  server.Drop(c);
  EXPECT_EQ(server.Connections().GetConnection(guid), nullptr);
  EXPECT_FALSE(server.Connections().AcquireConnection(guid));
  server.Channels().GetConnections("news", subscribers);
  EXPECT_TRUE(subscribers.empty());
  // A late subscription of the closed connection stays out of the registry.
  c->DoSubscribe("late");
  server.Channels().GetConnections("late", subscribers);
  EXPECT_TRUE(subscribers.empty());
}

TEST(TkezWSComponent, UnknownProtocolsAreRefusedUnlessTheHandlerAccepts) {
  TTestServer server;
  TTestConnection* c = server.Open();
  // With no OnUnknownProtocol handler the protocol is refused. Only the handler's accept flag can
  // accept it.
  EXPECT_FALSE(server.DoUnknownProtocol(c));
  server.OnUnknownProtocol = [](TkezWSConnection*, bool& accept) { accept = true; };
  EXPECT_TRUE(server.DoUnknownProtocol(c));
  server.Drop(c);
}

TEST(TkezWSComponent, HandshakeHandlerLinesJoinTheResponseHeaders) {
  TTestServer server;
  std::vector<bool> onMainThread;
  server.OnHandshake = [&](TkezWSConnection*, TStringList& headers) {
    onMainThread.push_back(IsMainThread());
    headers.Add("X-Test: 1");
  };
  TTestConnection* direct = server.Accept();
  server.DoNotifyHandshake(direct);
  // Lines added in OnHandshake end up in the connection's response headers, each ending in CRLF.
  EXPECT_EQ(direct->HeadersResponse().Text(), "X-Test: 1\r\n");
  // Queued modes run the handler on the main thread while the connection's thread waits, since
  // the response needs its lines.
  server.SetNotifyEvents(neAsynchronous);
  TTestConnection* queued = server.Accept();
  std::atomic<bool> returned{false};
  std::string linesWhenReturned;
  std::thread connectionThread([&] {
    server.DoNotifyHandshake(queued);
    linesWhenReturned = queued->HeadersResponse().Text();
    returned = true;
    // Wakes the servicing loop so it sees returned without waiting.
    WakeMainThread();
  });
  ServiceMainThreadUntil([&] { return returned.load(); });
  connectionThread.join();
  EXPECT_EQ(linesWhenReturned, "X-Test: 1\r\n");
  // The first call ran on the main thread because the test itself runs there. The second was
  // posted to it from the connection thread.
  EXPECT_EQ(onMainThread, (std::vector<bool>{true, true}));
  server.SetNotifyEvents(neNoSync);
  server.Drop(direct);
  server.Drop(queued);
}

TEST(TkezWSComponent, AsynchronousEventsWaitForTheMainThreadInOrder) {
  TTestServer server;
  server.SetNotifyEvents(neAsynchronous);
  TEventLog log;
  log.Attach(server);
  std::vector<bool> onMainThread;
  server.OnMessage = [&](TkezWSConnection*, const std::string& text) {
    onMainThread.push_back(IsMainThread());
    log.Add("message:" + text);
  };
  std::thread connectionThread([&] {
    TTestConnection* c = server.Open();
    c->DoOnMessage("a");
    c->DoOnMessage("b");
    server.Drop(c);
  });
  connectionThread.join();
  // Nothing has run when the connection thread ends. Each CheckSynchronize drains posted work
  // until none is left, and the events then arrive in order on the main thread.
  EXPECT_TRUE(log.Get().empty());
  while (CheckSynchronize()) {
  }
  EXPECT_EQ(log.Get(),
            (std::vector<std::string>{"connect", "message:a", "message:b", "disconnect:0"}));
  EXPECT_EQ(onMainThread, (std::vector<bool>{true, true}));
  // The disconnect put the connection on the release list rather than freeing it.
  EXPECT_EQ(server.ConnectionsFreeCount(), 1);
}

TEST(TkezWSComponent, SynchronousEventsHoldTheNotifyingThreadUntilDelivered) {
  TTestServer server;
  server.SetNotifyEvents(neSynchronous);
  std::atomic<bool> delivered{false};
  std::atomic<bool> returned{false};
  server.OnConnect = [&](TkezWSConnection*) { delivered = true; };
  TTestConnection* c = server.Accept();
  std::thread connectionThread([&] {
    // In neSynchronous mode, Handshake returns only after the main thread has run OnConnect, so
    // delivered is already true here.
    server.Handshake(c);
    returned = delivered.load();
    WakeMainThread();
  });
  ServiceMainThreadUntil([&] { return returned.load(); });
  connectionThread.join();
  EXPECT_TRUE(returned);
  server.SetNotifyEvents(neNoSync);
  server.Drop(c);
}

TEST(TkezWSComponent, AMainThreadDrainStartedFromItsOwnHandlerDoesNotRecurse) {
  TTestServer server;
  server.SetNotifyEvents(neAsynchronous);
  TTestConnection* c = server.Open();
  std::vector<std::string> order;
  server.OnMessage = [&](TkezWSConnection* connection, const std::string& text) {
    order.push_back(text + ":start");
    if (text == "1") {
      connection->SetMsgReceived("2");
      server.DoNotifyMessage(connection);
      CheckSynchronize();  // runs a drain of the same kind: it must return at once
    }
    order.push_back(text + ":end");
  };
  c->SetMsgReceived("1");
  server.DoNotifyMessage(c);
  while (CheckSynchronize()) {
  }
  // Message 2 waits until handler 1 has ended, because the nested CheckSynchronize returns without
  // draining.
  EXPECT_EQ(order, (std::vector<std::string>{"1:start", "1:end", "2:start", "2:end"}));
  server.SetNotifyEvents(neNoSync);
  server.Drop(c);
}

TEST(TkezWSComponent, DestroyingAComponentFreesConnectionsWhoseDisconnectNeverRan) {
  uint64_t serial = 0;
  {
    TTestServer server;
    server.SetNotifyEvents(neAsynchronous);
    TTestConnection* c = server.Open();
    serial = c->Serial();
    server.Drop(c);  // the disconnect waits for a main thread that never looks
  }
  // The component's destructor frees the connection even though its disconnect event never ran.
  EXPECT_TRUE(TTestConnection::WasDestroyed(serial));
  while (CheckSynchronize()) {  // the posted drain finds the component gone
  }
}

// Counts timer ticks the way the server's heartbeat fills them in.
class TTickingServer : public TTestServer {
 public:
  // Atomic because the test thread reads the counts while timer ticks raise them.
  std::atomic<int> HeartBeats{0};
  std::atomic<int> WatchDogs{0};

 protected:
  void OnHeartBeatTimerEvent(TObject*) override { ++HeartBeats; }
  void OnWatchDogTimerEvent(TObject*) override {
    // Only the first watchdog tick throws, so exactly one exception line is logged.
    if (++WatchDogs == 1) throw Exception("watchdog tick failed");
  }
};

TEST(TkezWSComponent, HeartBeatAndWatchDogTimersTickUntilStopped) {
  TTickingServer server;
  TEventLog log;
  log.Attach(server);
  TkezWSHeartBeat_Options heartBeat;
  heartBeat.Enabled = true;
  heartBeat.Interval = 1;
  server.SetHeartBeat(heartBeat);
  TkezWSWatchDogServer_Options watchDog;
  watchDog.Interval = 1;
  server.SetWatchDog(watchDog);
  server.DoStartHeartBeat();
  server.DoStartWatchDog();
  EXPECT_TRUE(server.HeartBeatRunning());
  // With only the watchdog interval set, WatchDogEnabled is expected true.
  EXPECT_TRUE(server.WatchDogEnabled());
  auto deadline = std::chrono::steady_clock::now() + kLiveness;
  while ((server.HeartBeats == 0 || server.WatchDogs == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  server.DoStopHeartBeat();
  server.DoStopWatchDog();
  EXPECT_GE(server.HeartBeats.load(), 1);
  EXPECT_FALSE(server.HeartBeatRunning());
  EXPECT_FALSE(server.WatchDogRunning());
  // The throwing watchdog tick is passed to OnException and is the only event logged.
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"exception:Exception:watchdog tick failed"}));
}

TEST(TkezWSComponent, DisabledHeartBeatMakesNoTimer) {
  TTickingServer server;
  // The heartbeat options are left at their defaults here, so starting it makes no timer.
  server.DoStartHeartBeat();
  EXPECT_FALSE(server.HeartBeatRunning());
}

}  // namespace
