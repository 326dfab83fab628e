/*
 * Serves AppRTC signalling: HTTP requests (iceservers, join, message) and WebSocket commands
 * (register, send) drive rooms of two members. Rooms live either in a local list guarded by the
 * list lock, with two indexes (room id to room, connection guid to member place), or in Redis
 * through FRedisRooms when it is set. A join enters a member and returns its client id and the
 * peer's queued messages, register binds a connection guid to that member, and send relays to the
 * peer's guid, with a bye ending the membership. A connection that ends without a bye leaves its
 * member away, and a lazily started grace thread frees such places when they fall due, telling
 * peers as if by a bye.
 */
#include "kezWebSocket_Protocol_AppRTC_Server.h"

#include "DateUtils.h"
#include "SysUtils.h"
#include "kezJSON.h"

namespace {

// After the framework's four, whatever order the units initialise in.
[[maybe_unused]] const bool kFilesRegistered = [] {
  // The lambda runs once, during this unit's static initialisation; the bool exists only to make
  // that happen.
  kezRegisterProtocolFiles();
  TkezWSHTTPResponse::RegisterFileName<TkezWSProtocol_JS_AppRTC>();
  TkezWSHTTPResponse::RegisterFileName<TkezWSProtocol_CSS_AppRTC>();
  return true;
}();

// A bye is recognised by exact text equality in Send, so a bye with other spacing or member order
// is relayed as an ordinary message.
constexpr const char* kByeCommand = R"({"cmd":"send","msg":"{\"type\":\"bye\"}"})";
// Written to a peer whenever its partner's place ends, whether by bye, by grace timeout or because
// the place was found free in Redis.
constexpr const char* kByeReply = R"({"msg":"{\"type\":\"bye\"}","error":""})";

// Room ids, client ids and messages come from requests, so every one is escaped here rather than
// pasted into the JSON.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  AppendJSONStringContent(out, text);
  out += '"';
}

std::string BoolText(bool value) {
  return value ? "true" : "false";
}

// The parts of the options a join needs, copied so that the room lock never waits for them.
struct TJoinSettings {
  std::string RoomLink;
  std::string WebSocketURL;
  std::string MediaConstraints;
};

// Builds the reply as text; aMessages must already be a JSON array (for example "[]" or a JSONList
// result), and is_initiator is sent as the string "true" or "false", not a JSON boolean.
std::string JoinResponse(const TJoinSettings& aSettings, const std::string& aRoomId,
                         const std::string& aClientId, bool aIsInitiator,
                         const std::string& aMessages) {
  std::string out;
  out.reserve(1024 + aMessages.size());
  out += R"({"params": {"is_initiator": ")";
  out += aIsInitiator ? "true" : "false";
  out += R"(", "room_link": )";
  // The room id is appended to RoomLink with no separator, so any trailing slash must already be
  // part of RoomLink.
  AppendQuoted(out, aSettings.RoomLink + aRoomId);
  out += R"(, "version_info": "{\"gitHash\": \"20cdd7652d58c9cf47ef92ba0190a5505760dc05\", )"
         R"(\"branch\": \"master\", \"time\": \"Fri Mar 9 17:06:42 2019 +0100\"}")";
  out += R"(, "messages": )";
  out += aMessages;
  out += R"(, "error_messages": [], "client_id": )";
  AppendQuoted(out, aClientId);
  out += R"(, "ice_server_transports": "", "bypass_join_confirmation": "false", "wss_url": )";
  AppendQuoted(out, aSettings.WebSocketURL);
  out += R"(, "media_constraints": ")";
  // Text() already backslash-escapes its quotes, which is why it can sit inside this JSON string
  // without AppendQuoted.
  out += aSettings.MediaConstraints;  // escaped already
  out += R"(", "include_loopback_js": "", "is_loopback": "false", "offer_options": "{}")"
         R"(, "pc_constraints": "{\"optional\": []}")"
         R"(, "pc_config": "{\"rtcpMuxPolicy\": \"require\", \"bundlePolicy\": )"
         R"(\"max-bundle\", \"iceServers\": []}")"
         R"(, "wss_post_url": "", "ice_server_url": "/iceservers", "warning_messages": [])"
         R"(, "room_id": )";
  AppendQuoted(out, aRoomId);
  out += R"(, "include_rtstats_js": ""}, "result": "SUCCESS"})";
  return out;
}

// The time of day as "hhnnsszzz", a millisecond later where needed so that it differs from the
// other member's: two joins within one millisecond would otherwise share an identifier, and
// messages and registrations for the second would reach the first.
std::string NewClientId(const std::string& aOtherClientId) {
  TDateTime now = Now();
  std::string clientId = FormatDateTime("hhnnsszzz", now);
  // Example: if the other id is "101500123" and the clock formats to the same text, one
  // millisecond is added and the result is "101500124".
  while (clientId == aOtherClientId) {
    now = IncMilliSecond(now, 1);
    clientId = FormatDateTime("hhnnsszzz", now);
  }
  return clientId;
}

// A static, so GUID1 and GUID2 can return a reference even when the client object does not exist.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

// The text of a member of the document, "" when absent.
std::string MemberText(const TkezJSON& aJSON, std::string_view aName) {
  // An absent member yields "", so a register without a roomid looks up the room named "".
  IkezObjectJSONPtr node = aJSON.GetNode(aName);
  return node ? node->Value().AsString() : std::string();
}

}  // namespace

// Options

std::string TkezWSAppRTCMediaConstraints::Text() const {
  // Example: audio enabled and video disabled give {\"audio\": true, \"video\": false}; the
  // backslashes let the result be embedded inside a JSON string value.
  std::string text =
      R"({\"audio\": )" + BoolText(Audio.Enabled) + R"(, \"video\": )" + BoolText(Video.Enabled);
  if (Video.Enabled) {
    text += R"(,{\"optional\": [{\"minWidth\": \")" + IntToStr(Video.MinWidth) +
            R"(\"}, {\"minHeight\": \")" + IntToStr(Video.MinHeight) +
            R"(\"}], \"mandatory\": {}})";
  }
  return text + "}";
}

// Rooms

std::string TkezMessages::JSONList() const {
  // Example: messages a and b give ["a","b"]; an empty list gives [].
  std::string out = "[";
  bool first = true;
  for (const std::string& message : *this) {
    if (!first) out += ',';
    first = false;
    AppendQuoted(out, message);
  }
  return out + "]";
}

// Created on first use, so reading the queue of a new client allocates it.
TkezMessages& TkezRoomClient::Messages() {
  if (!FMessages) FMessages = std::make_unique<TkezMessages>();
  return *FMessages;
}

// Client1 and Client2 always create the client, so a lookup by client id creates both slots of the
// room it searches; code that must not create uses Client(member), which can return null.
TkezRoomClient& TkezRoom::Client1() {
  if (!FClient1) FClient1 = std::make_unique<TkezRoomClient>();
  return *FClient1;
}

TkezRoomClient& TkezRoom::Client2() {
  if (!FClient2) FClient2 = std::make_unique<TkezRoomClient>();
  return *FClient2;
}

// Never creates a client, so it is usable on const rooms and under noexcept.
const std::string& TkezRoom::GUID1() const noexcept {
  return FClient1 ? FClient1->GUID() : EmptyText();
}

const std::string& TkezRoom::GUID2() const noexcept {
  return FClient2 ? FClient2->GUID() : EmptyText();
}

// The bucket is the first bound at or above the value, and values above every bound go to one
// extra final bucket. Example with bounds {100, 1000}: 50 and 100 go to bucket 0, 500 to bucket 1,
// 5000 to bucket 2. The counters are relaxed, so a reader may briefly see the sum and count out of
// step.
void TkezRelayHistogram::Observe(uint64_t aMicroseconds) noexcept {
  size_t bucket = 0;
  while (bucket < std::size(kBoundsMicroseconds) && aMicroseconds > kBoundsMicroseconds[bucket]) {
    ++bucket;
  }
  FBuckets[bucket].fetch_add(1, std::memory_order_relaxed);
  FSum.fetch_add(aMicroseconds, std::memory_order_relaxed);
  FCount.fetch_add(1, std::memory_order_relaxed);
}

// A room whose client objects are missing or all inactive counts as empty and is deleted by
// RemoveEmptyRooms.
bool TkezRoom::Empty() const noexcept {
  return (!FClient1 || !FClient1->Active()) && (!FClient2 || !FClient2->Active());
}

// TkezWSProtocol_AppRTC_Server

TkezWSProtocol_AppRTC_Server::TkezWSProtocol_AppRTC_Server() {
  SetProtocol(kezAppRTCProtocolName);
}

TkezWSProtocol_AppRTC_Server::~TkezWSProtocol_AppRTC_Server() {
  // No event may reach the rooms while they go.
  BeginDestroy();
  // The grace thread calls DropAwayMembers on the rooms, so it is stopped and joined before the
  // server is detached.
  if (FGraceKeeper.joinable()) {
    FGraceKeeper.request_stop();
    FGraceKeeper.join();
  }
  try {
    // Exceptions are swallowed here because it runs in a destructor.
    SetServer(nullptr);
  } catch (...) {
  }
}

TkezRoom* TkezWSProtocol_AppRTC_Server::FindRoom(const std::string& aRoomId) {
  // Takes the list lock itself; it is called both with and without that lock already held.
  TkezListLock lock(*FRooms);
  const auto found = FRoomIndex.find(aRoomId);
  return found != FRoomIndex.end() ? found->second : nullptr;
}

TkezRoom* TkezWSProtocol_AppRTC_Server::CreateRoom(const std::string& aRoomId) {
  // Once released, the list owns the room, and RemoveEmptyRooms deletes it.
  auto room = std::make_unique<TkezRoom>(aRoomId);
  TkezListLock lock(*FRooms);
  lock.Items().push_back(room.get());
  FRoomIndex.try_emplace(aRoomId, room.get());  // an older room of that name stays the one found
  return room.release();
}

std::string TkezWSProtocol_AppRTC_Server::FindPeerGuid(const std::string& aGuid) {
  TkezListLock lock(*FRooms);
  int member = 0;
  TkezRoom* room = FindMember(aGuid, member);
  if (room == nullptr) return std::string();
  // Member 1's peer is in slot 2 and member 2's is in slot 1; "" means the peer has no bound
  // connection.
  return member == 1 ? room->GUID2() : room->GUID1();
}

TkezRoom* TkezWSProtocol_AppRTC_Server::FindMember(const std::string& aGuid, int& aMember) {
  TkezListLock lock(*FRooms);
  aMember = 0;
  if (aGuid.empty()) return nullptr;
  const auto found = FMemberIndex.find(aGuid);
  if (found == FMemberIndex.end()) return nullptr;
  const TMemberPlace& place = found->second;
  const TkezRoomClient* client = place.Room->Client(place.Member);
  // The index entry is trusted only while the client still holds this guid, so an entry left
  // behind by a rebinding yields no member.
  if (client == nullptr || client->GUID() != aGuid) return nullptr;
  aMember = place.Member;
  return place.Room;
}

// Callers hold the list lock. Unbinding the old guid removes its index entry only when it still
// points at this place, and an empty aGuid just unbinds. Example: connection G is member 1 of room
// A and registers as member 2 of room B; A's member 1 loses G and the index maps G to B, member 2.
void TkezWSProtocol_AppRTC_Server::BindGuid(TkezRoom& aRoom, int aMember,
                                            const std::string& aGuid) {
  TkezRoomClient& client = aMember == 1 ? aRoom.Client1() : aRoom.Client2();
  if (!client.GUID().empty()) {
    const auto found = FMemberIndex.find(client.GUID());
    if (found != FMemberIndex.end() && found->second.Room == &aRoom &&
        found->second.Member == aMember) {
      FMemberIndex.erase(found);
    }
  }
  if (!aGuid.empty()) {
    auto [found, added] = FMemberIndex.try_emplace(aGuid, TMemberPlace{&aRoom, aMember});
    if (!added) {
      // Registered elsewhere before: that membership lets the connection go.
      TkezRoomClient* previous = found->second.Room->Client(found->second.Member);
      if (previous != nullptr && previous != &client && previous->GUID() == aGuid) {
        previous->SetGUID(std::string());
      }
      found->second = TMemberPlace{&aRoom, aMember};
    }
  }
  client.SetGUID(aGuid);
}

void TkezWSProtocol_AppRTC_Server::FreeMember(TkezRoom& aRoom, int aMember) {
  // Unbinding first keeps the member index free of entries for a client that is about to be freed.
  if (aRoom.Client(aMember) != nullptr) BindGuid(aRoom, aMember, std::string());
  aRoom.FreeClient(aMember);
}

// Needed after rooms are deleted, because both maps may still hold pointers to them; for
// duplicates, the first room of a name and the first holder of a guid win.
void TkezWSProtocol_AppRTC_Server::RebuildIndexes() {
  TkezListLock lock(*FRooms);
  FRoomIndex.clear();
  FMemberIndex.clear();
  for (TObject* item : lock.Items()) {
    auto* room = static_cast<TkezRoom*>(item);
    FRoomIndex.try_emplace(room->RoomId(), room);
    for (int member : {1, 2}) {
      const TkezRoomClient* client = room->Client(member);
      if (client != nullptr && !client->GUID().empty()) {
        FMemberIndex.try_emplace(client->GUID(), TMemberPlace{room, member});
      }
    }
  }
}

std::string TkezWSProtocol_AppRTC_Server::DoHTTPRequest(TkezWSConnection* aConnection,
                                                        const std::string& aPath,
                                                        const std::string& aBody) {
  TStringList segments;
  segments.Delimiter = '/';
  segments.StrictDelimiter = false;
  // Example: "message/abc/123" gives command "message", room "abc", client "123"; missing segments
  // read as "".
  segments.SetDelimitedText(aPath);
  auto segment = [&segments](int index) {
    return index < segments.Count() ? segments[index] : std::string();
  };
  const std::string command = segment(0);
  if (command == "iceservers") {
    // OnIceServers, when set, replaces the configured IceServers text.
    if (OnIceServers) return OnIceServers();
    return FAppRTC.Read(
        [](const TkezWSAppRTC_Options& options) { return options.IceServers.Text(); });
  }
  if (command == "join") return Join(segment(1));
  if (command == "message" && FRedisRooms)
    return QueueAcrossInstances(segment(1), segment(2), aBody);
  if (command == "message") {
    if (QueueMessage(segment(1), segment(2), aBody)) return R"({"result": "SUCCESS"})";
    if (OnRefused) OnRefused("message", "the member's message queue is full");
    return R"({"result": "QUEUE_FULL"})";
  }
  return std::string();  // "leave" and anything unknown
}

void TkezWSProtocol_AppRTC_Server::DoEventMessage(TkezWSConnection* aConnection,
                                                  const std::string& aText) {
  // DoRawMessage gets the message first, and a handled message goes no further; a null connection
  // gives an empty guid, which FindMember never matches.
  if (DoRawMessage(aConnection, aText)) return;
  ProcessMessage(aConnection != nullptr ? aConnection->Guid() : std::string(), aText);
}

std::string TkezWSProtocol_AppRTC_Server::Join(const std::string& aRoomId) {
  TJoinSettings settings;
  // The options are copied before any room lock is taken, as TJoinSettings describes.
  FAppRTC.Read([&settings](const TkezWSAppRTC_Options& options) {
    settings.RoomLink = options.RoomLink;
    settings.WebSocketURL = options.WebSocketURL;
    settings.MediaConstraints = options.MediaConstraints.Text();
  });
  // Read before the list lock is taken.
  const int maxRooms = Limits().MaxRooms;
  std::string clientId;
  bool isInitiator = false;
  std::string messages;
  bool refused = false;
  if (FRedisRooms) {
    std::string refusal;
    if (!JoinAcrossInstances(aRoomId, clientId, isInitiator, messages, refusal)) return refusal;
  } else {
    TkezListLock lock(*FRooms);
    TkezRoom* room = FindRoom(aRoomId);
    // Only a new room is limited; an existing room is always entered.
    if (room == nullptr && !HasRoomForOneMore(maxRooms)) {
      refused = true;
    } else {
      if (room == nullptr) room = CreateRoom(aRoomId);
      Enter(*room, clientId, isInitiator, messages);
    }
  }
  if (refused) {
    if (OnRefused) OnRefused("join", "the server holds its most rooms");
    return R"({"result": "TOO_MANY_ROOMS"})";
  }
  // Only successful joins are counted.
  FCounters.Joins.fetch_add(1, std::memory_order_relaxed);
  return JoinResponse(settings, aRoomId, clientId, isInitiator, messages);
}

bool TkezWSProtocol_AppRTC_Server::QueueMessage(const std::string& aRoomId,
                                                const std::string& aClientId,
                                                const std::string& aBody) {
  // A limit of zero or less means no limit. Example: with a limit of 5 and 5 messages already
  // queued, the message is refused with false.
  const int maxQueued = Limits().MaxQueuedMessages;
  TkezListLock lock(*FRooms);
  TkezRoom* room = FindRoom(aRoomId);
  // An unknown room or client counts as accepted (true), so only a full queue is reported as
  // refused.
  if (room == nullptr) return true;
  TkezRoomClient* member = nullptr;
  if (room->Client1().ClientId() == aClientId) {
    member = &room->Client1();
  } else if (room->Client2().ClientId() == aClientId) {
    member = &room->Client2();
  }
  if (member == nullptr) return true;
  if (maxQueued > 0 && member->Messages().Count() >= maxQueued) return false;
  member->Messages().Add(aBody);
  return true;
}

void TkezWSProtocol_AppRTC_Server::ProcessMessage(const std::string& aGuid,
                                                  const std::string& aText) {
  TkezJSON json;
  json.Read(aText);
  IkezObjectJSONPtr cmd = json.GetNode("cmd");
  // Text without "cmd", or which fails to parse into one, is ignored, as is any command other than
  // register and send.
  if (!cmd) return;
  const std::string command = cmd->Value().AsString();
  if (command == "register") {
    Register(aGuid, MemberText(json, "roomid"), MemberText(json, "clientid"));
  } else if (command == "send") {
    Send(aGuid, aText);
  }
}

void TkezWSProtocol_AppRTC_Server::Register(const std::string& aGuid, const std::string& aRoomId,
                                            const std::string& aClientId) {
  if (FRedisRooms) {
    RegisterAcrossInstances(aGuid, aRoomId, aClientId);
    return;
  }
  TkezListLock lock(*FRooms);
  // A room is made by a join only: registering cannot fill the list with rooms no one is in.
  TkezRoom* room = FindRoom(aRoomId);
  if (room == nullptr) return;
  int member = 0;
  if (room->Client1().ClientId() == aClientId) {
    member = 1;
  } else if (room->Client2().ClientId() == aClientId) {
    member = 2;
  }
  if (member == 0) return;
  BindGuid(*room, member, aGuid);
  // DropAwayMembers skips a client whose away time is the zero time_point, so resetting it cancels
  // a pending drop.
  room->Client(member)->SetAwaySince({});  // back within its grace period
}

void TkezWSProtocol_AppRTC_Server::Send(const std::string& aGuid, const std::string& aText) {
  const bool bye = aText == kByeCommand;
  if (FRedisRooms) {
    SendAcrossInstances(aGuid, aText, bye);
    return;
  }
  const std::string peer = FindPeerGuid(aGuid);
  if (peer.empty()) {
    // A lone member's hang-up still ends its membership: its queued offer would otherwise be
    // handed to the next joiner, who would answer a caller long gone.
    if (bye) EndMembership(aGuid);
    return;
  }
  if (!bye) {
    Relay(peer, aText);
    return;
  }
  // The bye is written before the list lock is taken, so a slow peer write never holds up the
  // rooms.
  WriteData(peer, std::string(kByeReply));
  TkezListLock lock(*FRooms);
  EndMembership(aGuid);
  int member = 0;
  if (TkezRoom* room = FindMember(peer, member)) {
    (member == 1 ? room->Client1() : room->Client2()).Messages().Clear();
  }
}

void TkezWSProtocol_AppRTC_Server::Relay(const std::string& aPeer, const std::string& aText) {
  // Without counting, the write goes out untimed; with counting, only successful writes are
  // counted, and the time measured covers the write alone.
  if (!Counting()) {
    WriteData(aPeer, aText);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  if (WriteData(aPeer, aText)) {
    FCounters.RelayedMessages.fetch_add(1, std::memory_order_relaxed);
    FCounters.RelayedBytes.fetch_add(aText.size(), std::memory_order_relaxed);
    FCounters.Relay.Observe(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count()));
  }
}

void TkezWSProtocol_AppRTC_Server::EndMembership(const std::string& aGuid) {
  TkezListLock lock(*FRooms);
  int member = 0;
  if (TkezRoom* room = FindMember(aGuid, member)) FreeMember(*room, member);
}

// Includes empty rooms that RemoveEmptyRooms has not yet deleted.
size_t TkezWSProtocol_AppRTC_Server::RoomCount() {
  TkezListLock lock(*FRooms);
  return lock.Items().size();
}

bool TkezWSProtocol_AppRTC_Server::HasRoomForOneMore(int aMaxRooms) {
  if (aMaxRooms <= 0) return true;
  TkezListLock lock(*FRooms);
  const auto limit = static_cast<size_t>(aMaxRooms);
  // Empty rooms are removed only at the limit. Example: with a limit of 10 and 10 rooms, two of
  // them empty, 8 remain and one more is allowed.
  if (lock.Items().size() >= limit) RemoveEmptyRooms();
  return lock.Items().size() < limit;
}

// Trace: the first join takes slot 1, is marked initiator and gets "[]"; the next join takes slot
// 2, is not initiator and gets slot 1's queue. If slot 1 was freed while slot 2 stays active, a
// new joiner takes slot 1 without being initiator and gets slot 2's queue. Slot 1 is always marked
// initiator so that the following joiner goes to slot 2.
void TkezWSProtocol_AppRTC_Server::Enter(TkezRoom& aRoom, std::string& aClientId,
                                         bool& aIsInitiator, std::string& aMessages) {
  TkezRoomClient& member1 = aRoom.Client1();
  TkezRoomClient& member2 = aRoom.Client2();
  if (member1.Initiator()) {
    aIsInitiator = false;
    aClientId = NewClientId(member1.ClientId());
    member2.SetClientId(aClientId);
    member2.SetActive(true);
    aMessages = member1.Active() ? member1.Messages().JSONList() : "[]";
  } else {
    aIsInitiator = !member2.Active();
    aClientId = NewClientId(member2.ClientId());
    member1.SetClientId(aClientId);
    member1.SetActive(true);
    member1.SetInitiator(true);
    aMessages = member2.Active() ? member2.Messages().JSONList() : "[]";
  }
}

void TkezWSProtocol_AppRTC_Server::RemoveEmptyRooms() {
  TkezListLock lock(*FRooms);
  auto& items = lock.Items();
  const auto removed = std::erase_if(items, [](TObject* item) {
    auto* room = static_cast<TkezRoom*>(item);
    if (!room->Empty()) return false;
    delete room;
    return true;
  });
  // Deleted rooms may still be named by either index, so the indexes are rebuilt whenever any room
  // is removed.
  if (removed > 0) RebuildIndexes();
}

// Members who leave without a word

void TkezWSProtocol_AppRTC_Server::DoEventDisconnect(TkezWSConnection* aConnection,
                                                     uint32_t aCode) {
  if (FRedisRooms) {
    if (aConnection != nullptr) {
      try {
        FRedisRooms->Disconnect(aConnection->Guid());
        // A negative grace keeps away members in their places, so the keeper is woken only when
        // drops can happen.
        if (FRedisRooms->GraceSeconds >= 0) WakeGraceKeeper();
      } catch (const EkezRedisError& e) {
        ReportRedisError(e);
      }
    }
    TkezWSProtocol_Subscription_Server_Base::DoEventDisconnect(aConnection, aCode);
    return;
  }
  // With a negative grace the member keeps its place and its binding.
  if (aConnection != nullptr && Limits().RoomGraceSeconds >= 0) {
    bool away = false;
    {
      TkezListLock lock(*FRooms);
      int member = 0;
      if (TkezRoom* room = FindMember(aConnection->Guid(), member)) {
        BindGuid(*room, member, std::string());
        room->Client(member)->SetAwaySince(std::chrono::steady_clock::now());
        away = true;
      }
    }
    // Woken outside the list lock, so the keeper thread never waits on the rooms while holding its
    // own lock.
    if (away) WakeGraceKeeper();
  }
  // The base class sees every disconnect, on both the Redis and the local path.
  TkezWSProtocol_Subscription_Server_Base::DoEventDisconnect(aConnection, aCode);
}

std::chrono::steady_clock::time_point TkezWSProtocol_AppRTC_Server::DropAwayMembers(
    std::chrono::steady_clock::time_point aNow) {
  using Clock = std::chrono::steady_clock;
  if (FRedisRooms) {
    std::vector<std::string> peersToTell;
    std::vector<std::string> errors;
    const Clock::time_point next = FRedisRooms->DropAwayMembers(aNow, peersToTell, errors);
    for (const std::string& error : errors) {
      // Each error Redis reported is passed to OnError; the byes are still written.
      if (OnError) OnError(nullptr, error);
    }
    for (const std::string& peer : peersToTell) WriteData(peer, std::string(kByeReply));
    return next;
  }
  const auto grace = std::chrono::seconds(Limits().RoomGraceSeconds);
  Clock::time_point next = Clock::time_point::max();
  std::vector<std::string> peersToTell;
  {
    TkezListLock lock(*FRooms);
    for (TObject* item : lock.Items()) {
      auto* room = static_cast<TkezRoom*>(item);
      for (int member : {1, 2}) {
        TkezRoomClient* client = room->Client(member);
        if (client == nullptr || client->AwaySince() == Clock::time_point{}) continue;
        // Example: with a grace of 30 s and a member away since t, the member is due at t+30 s; at
        // now t+10 s it is skipped and t+30 s becomes the next wake-up.
        const Clock::time_point due = client->AwaySince() + grace;
        if (due > aNow) {
          next = std::min(next, due);
          continue;
        }
        // As a bye would: the member goes, its peer hears of it and keeps an empty queue.
        if (TkezRoomClient* peer = room->Client(3 - member)) {
          peer->Messages().Clear();
          if (!peer->GUID().empty()) peersToTell.push_back(peer->GUID());
        }
        FreeMember(*room, member);
      }
    }
    // Rooms are removed after the loop, because deleting them while iterating the list would
    // invalidate it.
    RemoveEmptyRooms();
  }
  // Written after the lock is released, as in Send.
  for (const std::string& peer : peersToTell) WriteData(peer, std::string(kByeReply));
  return next;
}

void TkezWSProtocol_AppRTC_Server::WakeGraceKeeper() {
  const std::lock_guard lock(FGraceLock);
  // Setting the flag under the lock makes the keeper do another pass even when the wake comes
  // during a running pass.
  FGraceWoken = true;
  if (!FGraceKeeper.joinable()) {
    // Started only on the first wake; it runs until the destructor stops it.
    FGraceKeeper = std::jthread([this](const std::stop_token& aStop) { GraceKeeper(aStop); });
  }
  FGraceWake.notify_all();
}

void TkezWSProtocol_AppRTC_Server::GraceKeeper(const std::stop_token& aStop) {
  std::unique_lock lock(FGraceLock);
  while (!aStop.stop_requested()) {
    FGraceWoken = false;
    // The lock is released during the pass so that wakers never block behind room work.
    lock.unlock();
    const auto next = DropAwayMembers(std::chrono::steady_clock::now());
    lock.lock();
    if (FGraceWoken) continue;
    // Asleep until the next member is due, someone else leaves, or the protocol goes.
    if (next == std::chrono::steady_clock::time_point::max()) {
      // The stop token ends the wait when the destructor requests a stop.
      FGraceWake.wait(lock, aStop, [this] { return FGraceWoken; });
    } else {
      FGraceWake.wait_until(lock, aStop, next, [this] { return FGraceWoken; });
    }
  }
}

// Rooms shared with other instances through Redis

void TkezWSProtocol_AppRTC_Server::ReportRedisError(const std::exception& aError) {
  if (OnError) OnError(nullptr, aError.what());
}

bool TkezWSProtocol_AppRTC_Server::JoinAcrossInstances(const std::string& aRoomId,
                                                       std::string& aClientId, bool& aIsInitiator,
                                                       std::string& aMessages,
                                                       std::string& aRefusal) {
  TkezAppRTCRedisJoin join;
  try {
    // NewClientId is handed to Redis so that the new id differs from the other member's id stored
    // there.
    join = FRedisRooms->Join(aRoomId, NewClientId);
  } catch (const EkezRedisError& e) {
    ReportRedisError(e);
    aRefusal = R"({"result": "ERROR"})";
    return false;
  }
  // A member whose peer's place was found free hears of it as of a bye.
  if (!join.TellBye.empty()) WriteData(join.TellBye, std::string(kByeReply));
  if (join.Result == TkezAppRTCRedisJoin::jrFull) {
    if (OnRefused) OnRefused("join", "the room is full");
    aRefusal = R"({"result": "FULL"})";
    return false;
  }
  aClientId = join.ClientId;
  aIsInitiator = join.Initiator;
  TkezMessages messages;
  // The messages are copied into TkezMessages only to reuse its escaping and JSON array format.
  for (std::string& message : join.Messages) messages.Add(std::move(message));
  aMessages = messages.JSONList();
  return true;
}

std::string TkezWSProtocol_AppRTC_Server::QueueAcrossInstances(const std::string& aRoomId,
                                                               const std::string& aClientId,
                                                               const std::string& aBody) {
  try {
    if (FRedisRooms->QueueMessage(aRoomId, aClientId, aBody)) return R"({"result": "SUCCESS"})";
  } catch (const EkezRedisError& e) {
    ReportRedisError(e);
    return R"({"result": "ERROR"})";
  }
  if (OnRefused) OnRefused("message", "the member's message queue is full");
  return R"({"result": "QUEUE_FULL"})";
}

void TkezWSProtocol_AppRTC_Server::RegisterAcrossInstances(const std::string& aGuid,
                                                           const std::string& aRoomId,
                                                           const std::string& aClientId) {
  std::vector<std::string> relays;
  try {
    // On a Redis error nothing is relayed and the connection remains unbound.
    relays = FRedisRooms->Register(aGuid, aRoomId, aClientId);
  } catch (const EkezRedisError& e) {
    ReportRedisError(e);
    return;
  }
  // What the peer sent before this member registered, in order.
  for (const std::string& relay : relays) WriteData(aGuid, relay);
}

void TkezWSProtocol_AppRTC_Server::SendAcrossInstances(const std::string& aGuid,
                                                       const std::string& aText, bool aBye) {
  TkezAppRTCRedisRelay relay;
  try {
    relay = FRedisRooms->Send(aGuid, aText, aBye);
  } catch (const EkezRedisError& e) {
    ReportRedisError(e);
    return;
  }
  // rrNone and rrQueued need nothing here: either there is no peer, or Redis keeps the text until
  // the peer registers.
  switch (relay.Result) {
    case TkezAppRTCRedisRelay::rrPeer:
      Relay(relay.PeerGuid, aText);
      break;
    case TkezAppRTCRedisRelay::rrBye:
      if (!relay.PeerGuid.empty()) WriteData(relay.PeerGuid, std::string(kByeReply));
      break;
    case TkezAppRTCRedisRelay::rrFull:
      if (OnRefused) OnRefused("message", "the member's waiting relays are at their limit");
      break;
    case TkezAppRTCRedisRelay::rrNone:
    case TkezAppRTCRedisRelay::rrQueued:
      break;
  }
}
