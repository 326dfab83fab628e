// The AppRTC signalling protocol on a real server over loopback: joins, queued messages, the
// WebSocket relay, bye, the ICE configuration; the response texts; concurrent rooms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kezJSON.h"
#include "kezServerTestSupport.h"
#include "kezWebSocket_Protocol_AppRTC_Server.h"

namespace {

using namespace servertest;

// The request is a raw HTTP POST under the protocol's path, with Content-Length set to the body's
// byte count. Only the response body is returned, so "join/abc" posts to
// /kez/protocol/apprtc.morvane/join/abc.
std::string Post(uint16_t port, const std::string& path, const std::string& body = "") {
  return Body(Exchange(port, "POST /kez/protocol/apprtc.morvane/" + path +
                                 " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body));
}

// Client identifiers must be exactly nine decimal digits.
bool NineDigits(const std::string& text) {
  return text.size() == 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A missing "params" object or member returns a marker text rather than failing, so a bad response
// shows up in the assertion message.
std::string Param(const std::string& joinResponse, const char* name) {
  TkezJSON json;
  json.Read(joinResponse);
  IkezObjectJSONPtr params = json.GetNode("params");
  if (!params) return "<no params>";
  IkezObjectJSONPtr node = params->GetNode(name);
  return node ? node->Value().AsString() : "<absent>";
}

// The join response for the given values, written out from its format.
std::string ExpectedJoin(const std::string& isInitiator, const std::string& roomLink,
                         const std::string& messages, const std::string& clientId,
                         const std::string& wssURL, const std::string& roomId) {
  // The values are inserted unescaped, so callers pass only plain text. The media constraints part
  // matches the default text checked in MediaConstraints.
  return R"({"params": {"is_initiator": ")" + isInitiator + R"(", "room_link": ")" + roomLink +
         R"(", "version_info": "{\"gitHash\": \"20cdd7652d58c9cf47ef92ba0190a5505760dc05\", )"
         R"(\"branch\": \"master\", \"time\": \"Fri Mar 9 17:06:42 2019 +0100\"}", "messages": )" +
         messages + R"(, "error_messages": [], "client_id": ")" + clientId +
         R"(", "ice_server_transports": "", "bypass_join_confirmation": "false", "wss_url": ")" +
         wssURL +
         R"(", "media_constraints": "{\"audio\": true, \"video\": true,{\"optional\": )"
         R"([{\"minWidth\": \"1280\"}, {\"minHeight\": \"720\"}], \"mandatory\": {}}}", )"
         R"("include_loopback_js": "", "is_loopback": "false", "offer_options": "{}", )"
         R"("pc_constraints": "{\"optional\": []}", "pc_config": "{\"rtcpMuxPolicy\": )"
         R"(\"require\", \"bundlePolicy\": \"max-bundle\", \"iceServers\": []}", )"
         R"("wss_post_url": "", "ice_server_url": "/iceservers", "warning_messages": [], )"
         R"("room_id": ")" +
         roomId + R"(", "include_rtstats_js": ""}, "result": "SUCCESS"})";
}

class AppRTC : public testing::Test {
 protected:
  void SetUp() override {
    TkezWSAppRTC_Options options;
    options.RoomLink = "https://127.0.0.1:443/r/";
    options.WebSocketURL = "wss://127.0.0.1:443";
    // The two lines come back from the iceservers path, each ending in CR LF, as OtherPaths
    // expects.
    options.IceServers.Add(R"({"iceServers": []})");
    options.IceServers.Add("second line");
    Protocol.SetAppRTC(options);
    // MessageEvents counts texts that reach OnMessage. RelayAndBye expects zero, so neither the
    // texts the protocol handles nor the ones it ignores reach this handler.
    Protocol.OnMessage = [this](TkezWSConnection*, const std::string&) { ++MessageEvents; };
    // The protocol is registered before Start, so the server knows it before the first connection
    // arrives.
    server->RegisterProtocol(&Protocol);
    server.Start();
  }
  // The server is stopped before the protocol is taken off it, so the protocol is not removed
  // while connections are still being served.
  void TearDown() override {
    server->SetActive(false);
    server->UnRegisterProtocol(&Protocol);
  }

  uint16_t Port() const { return server.Port(); }

  std::unique_ptr<WSPeer> Connect() {
    // The peer asks for the apprtc.morvane subprotocol. The upgrade response must name it back, or
    // the protocol would not handle this connection's texts.
    auto peer = std::make_unique<WSPeer>(Port(), "Sec-WebSocket-Protocol: apprtc.morvane\r\n");
    EXPECT_TRUE(peer->Upgraded()) << peer->Response;
    EXPECT_NE(peer->Response.find("Sec-WebSocket-Protocol: apprtc.morvane"), std::string::npos);
    return peer;
  }

  // Registers the peer and waits until the room knows its connection.
  void Register(WSPeer& peer, const std::string& room, const std::string& clientId) {
    // Registration is handled on a server thread, so the wait below polls the room until either
    // slot holds this client identifier with a connection GUID.
    peer.SendText(R"({"cmd":"register","roomid":")" + room + R"(","clientid":")" + clientId +
                  R"("})");
    ASSERT_TRUE(WaitUntil([&] {
      return Member(room, [&](TkezRoom& r) {
        return (r.Client1().ClientId() == clientId && !r.GUID1().empty()) ||
               (r.Client2().ClientId() == clientId && !r.GUID2().empty());
      });
    }));
  }

  // Runs f on the room under the room lock; false when there is no such room.
  template <class F>
  bool Member(const std::string& room, F f) {
    // The list lock is held for the whole run of f, so the room cannot change or be removed while
    // it is inspected.
    TkezListLock lock(Protocol.Rooms());
    TkezRoom* found = Protocol.FindRoom(room);
    return found != nullptr && f(*found);
  }

  int RoomCount() {
    TkezListLock lock(Protocol.Rooms());
    return static_cast<int>(lock.Items().size());
  }

  // Protocol is declared after server, so it is destroyed first. TearDown therefore unregisters it
  // before the fixture goes.
  Server server;
  TkezWSProtocol_AppRTC_Server Protocol;
  std::atomic<int> MessageEvents{0};
};

TEST_F(AppRTC, FirstJoinThenQueuedMessagesReachTheSecondJoiner) {
  // The first join creates the room and makes this member the initiator with an empty message
  // list.
  const std::string first = Post(Port(), "join/abc");
  const std::string clientId = Param(first, "client_id");
  ASSERT_TRUE(NineDigits(clientId)) << first;
  EXPECT_EQ(first, ExpectedJoin("true", "https://127.0.0.1:443/r/abc", "[]", clientId,
                                "wss://127.0.0.1:443", "abc"));

  EXPECT_EQ(Post(Port(), "message/abc/" + clientId, R"({"type":"offer"})"),
            R"({"result": "SUCCESS"})");
  EXPECT_EQ(Post(Port(), "message/abc/" + clientId, R"({"candidate":"a\\b"})"),
            R"({"result": "SUCCESS"})");
  // Unknown rooms and clients are dropped and still answered with success.
  EXPECT_EQ(Post(Port(), "message/abc/000000000", "lost"), R"({"result": "SUCCESS"})");
  EXPECT_EQ(Post(Port(), "message/nowhere/" + clientId, "lost"), R"({"result": "SUCCESS"})");
  EXPECT_EQ(RoomCount(), 1);

  // The second joiner is not the initiator. It receives the first member's queued texts as a JSON
  // list of strings, in posting order.
  const std::string second = Post(Port(), "join/abc");
  EXPECT_EQ(Param(second, "is_initiator"), "false");
  EXPECT_EQ(Param(second, "messages"), R"(["{\"type\":\"offer\"}","{\"candidate\":\"a\\\\b\"}"])");
  EXPECT_TRUE(Member("abc", [&](TkezRoom& r) {
    return r.Client1().Initiator() && r.Client1().ClientId() == clientId && r.Client2().Active() &&
           r.Client2().ClientId() == Param(second, "client_id");
  }));
}

TEST_F(AppRTC, RelayAndBye) {
  const std::string idA = Param(Post(Port(), "join/abc"), "client_id");
  // This offer is queued for member A and handed to B in B's join response.
  Post(Port(), "message/abc/" + idA, "queued offer");
  const std::string idB = Param(Post(Port(), "join/abc"), "client_id");
  auto a = Connect();
  auto b = Connect();
  Register(*a, "abc", idA);
  Register(*b, "abc", idB);

  // Texts the protocol ignores leave the connection working.
  for (const char* ignored :
       {"not json", "{}", R"({"cmd":"other"})", R"([1,2])", R"({"cmd":"register"})"}) {
    a->SendText(ignored);
  }
  const std::string offer = R"({"cmd":"send","msg":"{\"type\":\"offer\",\"sdp\":\"v=0\"}"})";
  // A send is relayed as the whole unchanged frame text, as a text frame (opcode 1), to the other
  // registered member.
  a->SendText(offer);
  Frame relayed = b->Read();
  EXPECT_EQ(relayed.OpCode, 1);
  EXPECT_EQ(relayed.Payload, offer);
  const std::string answer = R"({"cmd":"send","msg":"{\"type\":\"answer\"}"})";
  b->SendText(answer);
  EXPECT_EQ(a->Read().Payload, answer);

  b->SendText(R"({"cmd":"send","msg":"{\"type\":\"bye\"}"})");
  // A bye reaches the peer as a new text that carries the message and an empty error, not as the
  // original send command.
  EXPECT_EQ(a->Read().Payload, R"({"msg":"{\"type\":\"bye\"}","error":""})");
  // Member 2 is gone, member 1 stays the initiator with an empty queue.
  ASSERT_TRUE(
      WaitUntil([&] { return Member("abc", [](TkezRoom& r) { return r.GUID2().empty(); }); }));
  // After the bye, member 1 stays the initiator, its queue is empty and slot 2 is inactive.
  EXPECT_TRUE(Member("abc", [](TkezRoom& r) {
    return r.Client1().Initiator() && r.Client1().Messages().Count() == 0 && !r.Client2().Active();
  }));
  // A send without a registered peer is dropped.
  a->SendText(offer);

  // The third joiner takes slot 2 and gets an empty list, because A's queue was emptied.
  const std::string third = Post(Port(), "join/abc");
  EXPECT_EQ(Param(third, "is_initiator"), "false");
  EXPECT_EQ(Param(third, "messages"), "[]");
  EXPECT_TRUE(Member(
      "abc", [&](TkezRoom& r) { return r.Client2().ClientId() == Param(third, "client_id"); }));
  // An opcode of -1 means no frame arrived within 300 ms: b, having left, receives neither A's
  // dropped send nor anything else.
  EXPECT_EQ(b->Read(300).OpCode, -1);
  EXPECT_EQ(MessageEvents.load(), 0);
}

// Hanging up alone leaves the room to the next joiner as an empty one: the caller's queued offer
// goes with it.
TEST_F(AppRTC, ALoneMembersByeEndsItsMembership) {
  const std::string idA = Param(Post(Port(), "join/abc"), "client_id");
  Post(Port(), "message/abc/" + idA, "stale offer");
  auto a = Connect();
  Register(*a, "abc", idA);
  a->SendText(R"({"cmd":"send","msg":"{\"type\":\"bye\"}"})");
  // A lone bye clears member 1's connection, and the next join then finds the room empty.
  ASSERT_TRUE(
      WaitUntil([&] { return Member("abc", [](TkezRoom& r) { return r.GUID1().empty(); }); }));

  const std::string next = Post(Port(), "join/abc");
  // The newcomer becomes the initiator, and the stale offer queued by the member who left is not
  // handed to it.
  EXPECT_EQ(Param(next, "is_initiator"), "true");
  EXPECT_EQ(Param(next, "messages"), "[]");
  EXPECT_EQ(a->Read(300).OpCode, -1);
}

TEST_F(AppRTC, OtherPaths) {
  Post(Port(), "join/abc");
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {"iceservers", "{\"iceServers\": []}\r\nsecond line\r\n"},
      {"leave/abc/123456789", ""},
      {"unknown", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Post(Port(), c.path), c.body) << c.path;
  EXPECT_EQ(RoomCount(), 1);
  // Missing segments read as empty text: the room with the empty identifier.
  EXPECT_EQ(Param(Post(Port(), "join"), "room_id"), "");
  EXPECT_EQ(RoomCount(), 2);
}

TEST_F(AppRTC, RawMessageHandlerTakesTheText) {
  std::atomic<int> offered{0};
  // Setting handled to true keeps the protocol from processing the text, so the register never
  // takes effect and GUID1 stays empty.
  Protocol.OnRawMessage = [&](TkezWSConnection*, const std::string&, bool& handled) {
    ++offered;
    handled = true;
  };
  const std::string id = Param(Post(Port(), "join/raw"), "client_id");
  auto a = Connect();
  a->SendText(R"({"cmd":"register","roomid":"raw","clientid":")" + id + R"("})");
  ASSERT_TRUE(WaitUntil([&] { return offered == 1; }));
  EXPECT_TRUE(Member("raw", [](TkezRoom& r) { return r.GUID1().empty(); }));
}

TEST_F(AppRTC, BuiltInClientFilesAreServedAfterTheFrameworkFiles) {
  const std::vector<std::string> names = TkezWSHTTPResponse::RegisteredFileNames();
  auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name); };
  ASSERT_NE(at("apprtc.morvane.js"), names.end());
  // The style sheet is registered right after the script, and both come after the framework's own
  // files.
  EXPECT_EQ(at("apprtc.morvane.css"), at("apprtc.morvane.js") + 1);
  EXPECT_LT(at("kezWebSockets.html"), at("apprtc.morvane.js"));

  // The style sheet is an HTML file for the front-end: served when HTML files are.
  TkezWSOptionsServer options = server->Options();
  // The style sheet is served only when HTML files are enabled.
  options.HTMLFiles = true;
  server->SetOptions(options);
  struct Case {
    const char* file;
    const char* contentType;
    std::string content;
  } cases[] = {
      {"apprtc.morvane.js", "text/javascript; charset=utf-8",
       TkezWSProtocol_JS_AppRTC().GetContent()},
      {"apprtc.morvane.css", "text/css", TkezWSProtocol_CSS_AppRTC().GetContent()},
  };
  for (const Case& c : cases) {
    const std::string response =
        Exchange(Port(), std::string("GET /js/") + c.file + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(response.find(std::string("Content-Type: ") + c.contentType + "\r\n"),
              std::string::npos)
        << response.substr(0, 200);
    // The served body is the file content with its placeholders filled for this host and port,
    // followed by CR LF.
    EXPECT_EQ(Body(response),
              kezReplacePlaceholders(c.content, "127.0.0.1", false, Port(), false) + "\r\n");
  }
}

// Many rooms at once, each on its own thread: joins, posts, registers and relays interleave
// across rooms; every room still sees its own messages, complete and in order.
TEST_F(AppRTC, ConcurrentRooms) {
  constexpr int kRooms = 12;
  constexpr int kRelays = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int n = 0; n < kRooms; ++n) {
    threads.emplace_back([&, room = "room" + std::to_string(n)] {
      const std::string idA = Param(Post(Port(), "join/" + room), "client_id");
      // Three texts are queued before the second join, which must return them as ["0","1","2"].
      for (int i = 0; i < 3; ++i) Post(Port(), "message/" + room + "/" + idA, std::to_string(i));
      const std::string joinB = Post(Port(), "join/" + room);
      // Failures are counted in an atomic and checked once, after every thread has joined.
      if (Param(joinB, "messages") != R"(["0","1","2"])") ++failures;
      auto a = Connect();
      auto b = Connect();
      Register(*a, room, idA);
      Register(*b, room, Param(joinB, "client_id"));
      for (int i = 0; i < kRelays; ++i) {
        const std::string text =
            R"({"cmd":"send","msg":")" + room + "/" + std::to_string(i) + R"("})";
        (i % 2 ? a : b)->SendText(text);
        if ((i % 2 ? b : a)->Read().Payload != text) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(RoomCount(), kRooms);
}

// Simultaneous first joins of one room: one room, one initiator.
TEST_F(AppRTC, RacingFirstJoins) {
  constexpr int kJoiners = 8;
  std::vector<std::thread> threads;
  std::mutex lock;
  std::vector<std::string> initiators;
  for (int n = 0; n < kJoiners; ++n) {
    threads.emplace_back([&] {
      // Eight first joins of one room race here. Exactly one may see "true", and only one room may
      // be created.
      std::string flag = Param(Post(Port(), "join/race"), "is_initiator");
      std::lock_guard<std::mutex> guard(lock);
      initiators.push_back(flag);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::count(initiators.begin(), initiators.end(), "true"), 1);
  EXPECT_EQ(RoomCount(), 1);
}

// Texts of the response without a server.

// A member whose connection ends without a bye: gone after its grace period, and its peer is
// told as by a bye; a reconnect within the period keeps the place.
TEST_F(AppRTC, MembersWhoLeaveWithoutAByeLoseTheirPlaceAfterTheGrace) {
  TkezWSAppRTC_Limits limits;
  // A one-second grace keeps the wait short. The 10-second read below covers the grace plus the
  // time needed to notice the closed socket.
  limits.RoomGraceSeconds = 1;
  Protocol.SetLimits(limits);
  const std::string idA = Param(Post(Port(), "join/abc"), "client_id");
  const std::string idB = Param(Post(Port(), "join/abc"), "client_id");
  auto a = Connect();
  auto b = Connect();
  Register(*a, "abc", idA);
  Register(*b, "abc", idB);
  // The socket is closed without a bye, so only the grace period can end A's membership.
  a->Socket.Close();
  // The remaining peer gets the same text as for an explicit bye, and slot 1 is freed.
  EXPECT_EQ(b->Read(10000).Payload, R"({"msg":"{\"type\":\"bye\"}","error":""})");
  EXPECT_TRUE(Member("abc", [](TkezRoom& r) { return r.Client(1) == nullptr; }));
  // The next joiner meets the member who stayed, not the one who left.
  const std::string next = Post(Port(), "join/abc");
  // The next joiner meets B, so it is not the initiator, and it gets an empty list.
  EXPECT_EQ(Param(next, "is_initiator"), "false");
  EXPECT_EQ(Param(next, "messages"), "[]");
}

TEST_F(AppRTC, AReconnectWithinTheGraceKeepsThePlace) {
  const std::string idA = Param(Post(Port(), "join/abc"), "client_id");
  const std::string idB = Param(Post(Port(), "join/abc"), "client_id");
  auto a = Connect();
  auto b = Connect();
  Register(*a, "abc", idA);
  Register(*b, "abc", idB);
  a->Socket.Close();
  // Right after the close, slot 1 has lost its connection but keeps its place under the default
  // limits.
  ASSERT_TRUE(
      WaitUntil([&] { return Member("abc", [](TkezRoom& r) { return r.GUID1().empty(); }); }));
  auto again = Connect();
  // Registering again with A's identifier restores the place: the relay reaches the new connection
  // and B gets no bye.
  Register(*again, "abc", idA);
  const std::string offer = R"({"cmd":"send","msg":"{\"type\":\"offer\"}"})";
  b->SendText(offer);
  EXPECT_EQ(again->Read().Payload, offer);
  EXPECT_EQ(b->Read(300).OpCode, -1);  // no bye
}

// Relays find their rooms and members through indexes, which must follow rooms that go (an
// empty one removed at the room cap) and a connection that registers again in another room.
TEST_F(AppRTC, RelaysFollowRoomsThatGoAndConnectionsThatMove) {
  TkezWSAppRTC_Limits limits;
  // With a cap of two rooms, room gone takes the second place.
  limits.MaxRooms = 2;
  Protocol.SetLimits(limits);
  const std::string idA = Param(Post(Port(), "join/one"), "client_id");
  const std::string idB = Param(Post(Port(), "join/one"), "client_id");
  auto a = Connect();
  auto b = Connect();
  Register(*a, "one", idA);
  Register(*b, "one", idB);
  const std::string idLone = Param(Post(Port(), "join/gone"), "client_id");
  auto lone = Connect();
  Register(*lone, "gone", idLone);
  // Gone's only member says bye, which leaves the room with no members.
  lone->SendText(R"({"cmd":"send","msg":"{\"type\":\"bye\"}"})");
  ASSERT_TRUE(WaitUntil(
      [&] { return Member("gone", [](TkezRoom& r) { return r.Client(1) == nullptr; }); }));
  // At the cap the empty room makes way for a new one; room one's members still find each other.
  const std::string idC = Param(Post(Port(), "join/three"), "client_id");
  EXPECT_EQ(RoomCount(), 2);
  const std::string offer = R"({"cmd":"send","msg":"{\"type\":\"offer\"}"})";
  // Room one's relay still works after another room was removed, so its lookups do not depend on
  // the removed room.
  a->SendText(offer);
  EXPECT_EQ(b->Read().Payload, offer);

  // b registers in room three: room one loses it, and relays follow it there.
  auto c = Connect();
  Register(*c, "three", idC);
  // b joins three under a new client identifier and registers with it. Room one then loses b's
  // connection from slot 2.
  Register(*b, "three", Param(Post(Port(), "join/three"), "client_id"));
  EXPECT_TRUE(Member("one", [](TkezRoom& r) { return r.GUID2().empty(); }));
  c->SendText(offer);
  EXPECT_EQ(b->Read().Payload, offer);
  // a's peer has left room one, so a's send is dropped and b reads nothing within 300 ms.
  a->SendText(offer);  // its peer moved on: dropped
  EXPECT_EQ(b->Read(300).OpCode, -1);
}

TEST_F(AppRTC, LimitsRefuseWithTheProtocolsResult) {
  std::vector<std::string> refused;
  std::mutex lock;
  // Refusals are reported from server threads, so they are collected under a mutex.
  Protocol.OnRefused = [&](const std::string& request, const std::string& reason) {
    const std::lock_guard guard(lock);
    refused.push_back(request + ": " + reason);
  };
  TkezWSAppRTC_Limits limits;
  limits.MaxRooms = 2;
  limits.MaxQueuedMessages = 2;
  Protocol.SetLimits(limits);
  const std::string idA = Param(Post(Port(), "join/one"), "client_id");
  Post(Port(), "join/two");
  // A third room at a cap of two gets the protocol's own result text instead of a join response.
  EXPECT_EQ(Post(Port(), "join/three"), R"({"result": "TOO_MANY_ROOMS"})");
  // Joins to rooms that already exist are still accepted at the cap.
  EXPECT_EQ(Param(Post(Port(), "join/one"), "is_initiator"), "false");  // existing rooms still

  for (const char* expected :
       {R"({"result": "SUCCESS"})", R"({"result": "SUCCESS"})", R"({"result": "QUEUE_FULL"})"}) {
    // With a queue cap of two, the first two posts succeed and the third is answered QUEUE_FULL.
    EXPECT_EQ(Post(Port(), "message/one/" + idA, "candidate"), expected);
  }
  // Registering cannot make rooms; an emptied room makes way for a new one.
  auto a = Connect();
  // Registering into an unknown room creates nothing, so the room count stays at 2.
  a->SendText(R"({"cmd":"register","roomid":"elsewhere","clientid":"1"})");
  Register(*a, "one", idA);
  EXPECT_EQ(RoomCount(), 2);
  a->SendText(R"({"cmd":"send","msg":"{\"type\":\"bye\"}"})");
  ASSERT_TRUE(
      WaitUntil([&] { return Member("one", [](TkezRoom& r) { return r.Client(1) == nullptr; }); }));
  {
    TkezListLock rooms(Protocol.Rooms());
    TkezRoom* one = Protocol.FindRoom("one");
    ASSERT_NE(one, nullptr);
    // Slot 2 came from a join that never registered. Freeing it by hand under the lock leaves room
    // one with no members.
    one->FreeClient(2);
  }
  // The emptied room makes way, so joining three now succeeds and this joiner is its initiator.
  EXPECT_EQ(Param(Post(Port(), "join/three"), "is_initiator"), "true");
  const std::lock_guard guard(lock);
  // Exactly the two refusals are reported, in order; the later successful join adds none.
  EXPECT_EQ(refused, (std::vector<std::string>{"join: the server holds its most rooms",
                                               "message: the member's message queue is full"}));
}

TEST(AppRTCTexts, MediaConstraints) {
  struct Case {
    // With video on, the text adds the optional minimum width and height and an empty mandatory
    // object. With video off, it holds only the two flags.
    bool audio, video;
    int32_t width, height;
    std::string text;
  } cases[] = {
      {true, true, 1280, 720,
       R"({\"audio\": true, \"video\": true,{\"optional\": [{\"minWidth\": \"1280\"}, )"
       R"({\"minHeight\": \"720\"}], \"mandatory\": {}}})"},
      {false, true, 640, 480,
       R"({\"audio\": false, \"video\": true,{\"optional\": [{\"minWidth\": \"640\"}, )"
       R"({\"minHeight\": \"480\"}], \"mandatory\": {}}})"},
      {true, false, 1280, 720, R"({\"audio\": true, \"video\": false})"},
  };
  for (const Case& c : cases) {
    TkezWSAppRTCMediaConstraints constraints;
    constraints.Audio.Enabled = c.audio;
    constraints.Video.Enabled = c.video;
    constraints.Video.MinWidth = c.width;
    constraints.Video.MinHeight = c.height;
    EXPECT_EQ(constraints.Text(), c.text);
  }
  // The defaults are audio and video on at 1280 by 720.
  EXPECT_EQ(TkezWSAppRTCMediaConstraints().Text(), cases[0].text);
}

TEST(AppRTCTexts, MessagesAsJSONList) {
  TkezMessages messages;
  EXPECT_EQ(messages.JSONList(), "[]");
  messages.Add(R"({"type":"offer"})");
  messages.Add(R"(a\"b)");
  messages.Add("line\r\nbreak\t");
  EXPECT_EQ(messages.JSONList(),
            R"(["{\"type\":\"offer\"}","a\\\"b","line\u000D\u000Abreak\u0009"])");
}

// Inserted values cannot leave their strings: quotes, backslashes and line breaks are escaped.
TEST(AppRTCTexts, JoinResponseEscapesInsertedValues) {
  TkezWSProtocol_AppRTC_Server protocol;
  TkezWSAppRTC_Options options;
  options.RoomLink = R"(https://h/r/")";
  options.WebSocketURL = "wss://h\n";
  protocol.SetAppRTC(options);
  const std::string response = protocol.Join(R"(a"b\c)");
  // The room identifier is appended to the room link, and both are escaped: the link's quote and
  // the room's quote and backslash.
  EXPECT_NE(response.find(R"("room_link": "https://h/r/\"a\"b\\c")"), std::string::npos);
  EXPECT_NE(response.find(R"("wss_url": "wss://h\u000A")"), std::string::npos);
  EXPECT_NE(response.find(R"("room_id": "a\"b\\c")"), std::string::npos);
  EXPECT_EQ(response.find('\n'), std::string::npos);
}

// Joins within one millisecond still give the two members different identifiers, so that
// messages and registrations reach the member they name.
TEST(AppRTCTexts, MembersOfARoomNeverShareAClientId) {
  TkezWSProtocol_AppRTC_Server protocol;
  // Fifty rooms are joined twice each, back to back. Both identifiers must differ and stay nine
  // digits even when the joins fall within the same millisecond.
  for (int n = 0; n < 50; ++n) {
    const std::string room = std::to_string(n);
    const std::string first = Param(protocol.Join(room), "client_id");
    const std::string second = Param(protocol.Join(room), "client_id");
    ASSERT_NE(first, second);
    EXPECT_TRUE(NineDigits(second));
  }
}

TEST(AppRTCTexts, OptionsAreCopiedWhole) {
  TkezWSProtocol_AppRTC_Server protocol;
  EXPECT_EQ(protocol.Protocol(), "apprtc.morvane");
  TkezWSAppRTC_Options options;
  options.IceServers.Add("ice");
  options.MediaConstraints.Video.MinWidth = 320;
  options.RoomLink = "link";
  options.WebSocketURL = "url";
  protocol.SetAppRTC(options);
  // Changing the caller's options after SetAppRTC must not reach the copy the protocol holds.
  options.RoomLink = "changed";
  const TkezWSAppRTC_Options copy = protocol.AppRTC();
  // The ICE list's text ends each line with CR LF.
  EXPECT_EQ(copy.IceServers.Text(), "ice\r\n");
  EXPECT_EQ(copy.MediaConstraints.Video.MinWidth, 320);
  EXPECT_EQ(copy.RoomLink, "link");
  EXPECT_EQ(copy.WebSocketURL, "url");
}

}  // namespace
