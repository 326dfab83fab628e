// The AppRTC signalling protocol ("apprtc.morvane"): rooms of two members joined over HTTP,
// signalling messages queued over HTTP and relayed over WebSocket, and the ICE configuration;
// also the built-in web client files of the signalling page.
//
// Locking: the room list's own (recursive) lock is the one lock of the room state. Every room
// and member field, and the protocol's indexes of rooms by identifier and of members by their
// connection's Guid, is read and written only while it is held, and each request (join, message,
// register, the lookups and the membership change of send) holds it across its lookup and its
// update, so concurrent requests on many connection threads apply one after another and a room
// is never created twice. Socket writes happen after it is released. The options have a lock of
// their own, never taken while the room lock is held. With the rooms in Redis (SetRedisRooms) the
// list stays empty and each request is one script that Redis runs alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "Classes.h"
#include "Guarded.h"
#include "Objects.h"
#include "kezBase_Classes.h"
#include "kezWebSocket_Protocol_AppRTC_Redis.h"
#include "kezWebSocket_Protocol_Base_Server.h"

inline constexpr const char* kezAppRTCProtocolName = "apprtc.morvane";

// Options

class TkezWSAppRTCAudio {
 public:
  bool Enabled = true;
};

class TkezWSAppRTCVideo {
 public:
  bool Enabled = true;
  int32_t MinHeight = 720;
  int32_t MinWidth = 1280;
};

class TkezWSAppRTCMediaConstraints {
 public:
  TkezWSAppRTCAudio Audio;
  TkezWSAppRTCVideo Video;

  // The constraints as the join response carries them: already escaped for a place inside a
  // JSON string. With video the optional minimum sizes follow the video flag after a comma.
  std::string Text() const;
};

// How long relays take, from the arrival of a "send" to the end of its write to the peer, in
// fixed buckets; every count is atomic, so readers never stop the relays.
class TkezRelayHistogram {
 public:
  // Upper bounds in microseconds; one more bucket counts everything above the last.
  static constexpr uint64_t kBoundsMicroseconds[] = {100,   250,   500,   1000,   2500,  5000,
                                                     10000, 25000, 50000, 100000, 250000};
  static constexpr size_t kBuckets = std::size(kBoundsMicroseconds) + 1;

  void Observe(uint64_t aMicroseconds) noexcept;
  // Counts per bucket (not cumulative), the total and the sum in microseconds.
  uint64_t Bucket(size_t aIndex) const noexcept { return FBuckets[aIndex].load(); }
  uint64_t Count() const noexcept { return FCount.load(); }
  uint64_t SumMicroseconds() const noexcept { return FSum.load(); }

 private:
  std::atomic<uint64_t> FBuckets[kBuckets] = {};
  std::atomic<uint64_t> FCount = 0;
  std::atomic<uint64_t> FSum = 0;
};

// What the protocol has done, for an operator's metrics.
struct TkezAppRTCCounters {
  std::atomic<uint64_t> Joins = 0;
  std::atomic<uint64_t> RelayedMessages = 0;
  std::atomic<uint64_t> RelayedBytes = 0;
  TkezRelayHistogram Relay;
};

// What keeps rooms from filling with members who left without a word, and bounds what clients
// can make the protocol store.
struct TkezWSAppRTC_Limits {
  // A member whose connection closes without a bye keeps its place this long, so that a
  // reconnect finds it; then it is dropped and its peer told, as by a bye. Negative: never.
  int RoomGraceSeconds = 30;
  // Rooms at once (0: any number); a join that needs one more is refused.
  int MaxRooms = 0;
  // Messages queued for one member before it registers (0: any number).
  int MaxQueuedMessages = 0;
};

class TkezWSAppRTC_Options {
 public:
  // The ICE configuration; "iceservers" answers each line followed by CR LF.
  TStringList IceServers;
  TkezWSAppRTCMediaConstraints MediaConstraints;
  // Prefix of the room link; the room identifier is appended.
  std::string RoomLink;
  // The signalling WebSocket URL handed to clients.
  std::string WebSocketURL;
};

// Rooms

// Message texts in arrival order.
class TkezMessages : public TStringList {
 public:
  // A JSON array of the messages as strings, in order, without spaces; "[]" when empty.
  std::string JSONList() const;
};

// One member of a room. Its fields belong to the room list's lock.
class TkezRoomClient : public TObject {
 public:
  // Joined.
  bool Active() const noexcept { return FActive; }
  void SetActive(bool value) noexcept { FActive = value; }
  // Handed out by join.
  const std::string& ClientId() const noexcept { return FClientId; }
  void SetClientId(std::string value) { FClientId = std::move(value); }
  // The registered WebSocket connection's Guid; empty until register.
  const std::string& GUID() const noexcept { return FGUID; }
  void SetGUID(std::string value) { FGUID = std::move(value); }
  // Joined an empty room.
  bool Initiator() const noexcept { return FInitiator; }
  void SetInitiator(bool value) noexcept { FInitiator = value; }
  // Made on first access.
  TkezMessages& Messages();
  // When its registered connection went without a bye; the epoch while it is connected.
  std::chrono::steady_clock::time_point AwaySince() const noexcept { return FAwaySince; }
  void SetAwaySince(std::chrono::steady_clock::time_point value) noexcept { FAwaySince = value; }

 private:
  std::chrono::steady_clock::time_point FAwaySince{};
  bool FActive = false;
  std::string FClientId;
  std::string FGUID;
  bool FInitiator = false;
  std::unique_ptr<TkezMessages> FMessages;
};

// A room of at most two members. Its fields belong to the room list's lock.
class TkezRoom : public TObject {
 public:
  explicit TkezRoom(std::string aRoomId) : FRoomId(std::move(aRoomId)) {}

  const std::string& RoomId() const noexcept { return FRoomId; }
  // Each made empty (inactive) on first access after creation or after it was freed.
  TkezRoomClient& Client1();
  TkezRoomClient& Client2();
  // Ends that membership: the member, its queue and registration are destroyed.
  void FreeClient1() noexcept { FClient1.reset(); }
  void FreeClient2() noexcept { FClient2.reset(); }
  void FreeClient(int aMember) noexcept { (aMember == 1 ? FClient1 : FClient2).reset(); }
  // Member 1 or 2 as it is, null when absent (nothing is made).
  TkezRoomClient* Client(int aMember) const noexcept {
    return (aMember == 1 ? FClient1 : FClient2).get();
  }
  // Neither member has joined.
  bool Empty() const noexcept;
  // The member's Guid, or "" for an absent member, without making one.
  const std::string& GUID1() const noexcept;
  const std::string& GUID2() const noexcept;

 private:
  std::string FRoomId;
  std::unique_ptr<TkezRoomClient> FClient1;
  std::unique_ptr<TkezRoomClient> FClient2;
};

// The rooms in creation order; owns them. Hold its lock (TkezListLock) to read them.
class TkezRoomList : public TkezQueueList {};

// The protocol object

class TkezWSProtocol_AppRTC_Server : public TkezWSProtocol_Subscription_Server_Base {
 public:
  TkezWSProtocol_AppRTC_Server();
  ~TkezWSProtocol_AppRTC_Server() override;

  // A copy of the options, and assignment of all of them.
  TkezWSAppRTC_Options AppRTC() const { return FAppRTC.Load(); }
  void SetAppRTC(const TkezWSAppRTC_Options& value) { FAppRTC.Store(value); }
  TkezRoomList& Rooms() noexcept { return *FRooms; }
  // Makes the "iceservers" answer for each request instead of taking IceServers: for
  // credentials that expire. Set it before the server starts.
  std::function<std::string()> OnIceServers;
  // A join or message refused by a limit: what was asked ("join", "message") and why.
  std::function<void(const std::string& aRequest, const std::string& aReason)> OnRefused;
  TkezWSAppRTC_Limits Limits() const { return FLimits.Load(); }
  const TkezAppRTCCounters& Counters() const noexcept { return FCounters; }
  // Whether relays are counted and timed in Counters (joins always are); on by default.
  bool Counting() const noexcept { return FCounting.load(std::memory_order_relaxed); }
  void SetCounting(bool value) noexcept { FCounting.store(value, std::memory_order_relaxed); }
  // Rooms held now.
  size_t RoomCount();
  void SetLimits(const TkezWSAppRTC_Limits& value) { FLimits.Store(value); }
  // Rooms kept in Redis instead of the list, shared by every instance on that Redis; null (the
  // default) keeps them here. Set it before the server starts.
  void SetRedisRooms(std::unique_ptr<TkezAppRTCRedisRooms> value) {
    FRedisRooms = std::move(value);
  }
  TkezAppRTCRedisRooms* RedisRooms() const noexcept { return FRedisRooms.get(); }

  // The first room with exactly that identifier, or null.
  virtual TkezRoom* FindRoom(const std::string& aRoomId);
  // A new room appended to the list.
  virtual TkezRoom* CreateRoom(const std::string& aRoomId);
  // In the room where aGuid is registered, the other member's Guid; "" when there is none.
  virtual std::string FindPeerGuid(const std::string& aGuid);

  // "iceservers", "join/<room>", "message/<room>/<client>"; anything else answers "".
  std::string DoHTTPRequest(TkezWSConnection* aConnection, const std::string& aPath,
                            const std::string& aBody) override;
  // Offered to OnRawMessage first; then register or send. OnMessage is not raised.
  void DoEventMessage(TkezWSConnection* aConnection, const std::string& aText) override;

  // The requests themselves, for any caller.

  // Enters the room (made when absent) and answers the one-line join response; beyond
  // MaxRooms, {"result": "TOO_MANY_ROOMS"}.
  std::string Join(const std::string& aRoomId);
  // Appends aBody to the queue of the room's member with that client identifier (member 1
  // tested first); unknown rooms and clients are ignored. False when the queue is full.
  bool QueueMessage(const std::string& aRoomId, const std::string& aClientId,
                    const std::string& aBody);
  // A registered member's connection ended: without a bye it is away, for the grace period.
  void DoEventDisconnect(TkezWSConnection* aConnection, uint32_t aCode) override;
  // Drops the members away longer than the grace period, telling their peers; returns when the
  // next one is due (max() when none is away).
  std::chrono::steady_clock::time_point DropAwayMembers(std::chrono::steady_clock::time_point aNow);
  // A WebSocket text from connection aGuid: register or send; anything else is ignored.
  void ProcessMessage(const std::string& aGuid, const std::string& aText);
  // Binds connection aGuid to the room's member with that client identifier; a connection is
  // one member at a time, so a membership it registered for before loses it.
  void Register(const std::string& aGuid, const std::string& aRoomId, const std::string& aClientId);
  // Relays aText unchanged to the peer of aGuid; a bye also ends aGuid's membership and
  // empties the peer's queue. Dropped when there is no registered peer, except that a bye then
  // still ends aGuid's membership.
  void Send(const std::string& aGuid, const std::string& aText);

 private:
  // Under the room lock: the room and member (1 or 2) registered as aGuid; null and 0 when none.
  TkezRoom* FindMember(const std::string& aGuid, int& aMember);
  // Frees the member registered as aGuid.
  void EndMembership(const std::string& aGuid);
  // Under the room lock: sets the member's Guid ("" for none) and keeps the member index with it.
  void BindGuid(TkezRoom& aRoom, int aMember, const std::string& aGuid);
  // Under the room lock: the member index forgets the member, then the member goes.
  void FreeMember(TkezRoom& aRoom, int aMember);
  // Under the room lock: both indexes made again from the list, after rooms went.
  void RebuildIndexes();
  // Writes aText to the peer, counted and timed when Counting.
  void Relay(const std::string& aPeer, const std::string& aText);
  // The requests on rooms kept in Redis. A Redis failure is reported through OnError.
  // False with the answer in aRefusal when the room is full or Redis failed.
  bool JoinAcrossInstances(const std::string& aRoomId, std::string& aClientId, bool& aIsInitiator,
                           std::string& aMessages, std::string& aRefusal);
  std::string QueueAcrossInstances(const std::string& aRoomId, const std::string& aClientId,
                                   const std::string& aBody);
  void RegisterAcrossInstances(const std::string& aGuid, const std::string& aRoomId,
                               const std::string& aClientId);
  void SendAcrossInstances(const std::string& aGuid, const std::string& aText, bool aBye);
  void ReportRedisError(const std::exception& aError);
  // Under the room lock: removes the rooms no one is in.
  void RemoveEmptyRooms();
  // Under the room lock: whether one more room may be made, after removing empty ones at the cap.
  bool HasRoomForOneMore(int aMaxRooms);
  // Under the room lock: the joiner becomes the room's next member.
  static void Enter(TkezRoom& aRoom, std::string& aClientId, bool& aIsInitiator,
                    std::string& aMessages);
  // The thread that drops members once their grace period is over; runs while one is away.
  void WakeGraceKeeper();
  void GraceKeeper(const std::stop_token& aStop);

  TGuarded<TkezWSAppRTC_Options> FAppRTC;
  TGuarded<TkezWSAppRTC_Limits> FLimits;
  TkezAppRTCCounters FCounters;
  std::atomic<bool> FCounting{true};
  std::unique_ptr<TkezRoomList> FRooms = std::make_unique<TkezRoomList>();
  // Under the room lock, so that a relay, a join or a registration finds its room without going
  // through the list: the first room of each identifier, and where each registered connection is
  // a member. An entry is checked against the room before use, so a member freed through the
  // room itself is simply not found.
  struct TMemberPlace {
    TkezRoom* Room;
    int Member;
  };
  std::unordered_map<std::string, TkezRoom*> FRoomIndex;
  std::unordered_map<std::string, TMemberPlace> FMemberIndex;
  std::unique_ptr<TkezAppRTCRedisRooms> FRedisRooms;
  std::mutex FGraceLock;
  std::condition_variable_any FGraceWake;
  bool FGraceWoken = false;
  // Declared last: stopped and joined first, while the rooms still exist.
  std::jthread FGraceKeeper;
};

// The web client files the signalling page loads.

class TkezWSProtocol_JS_AppRTC : public TkezWSHTTPResponse_Base {
 public:
  std::string GetFileName() const override { return "apprtc.morvane.js"; }
  std::string GetResource() const override { return "KEZ_JS_APPRTC_MORVANE"; }
};

class TkezWSProtocol_CSS_AppRTC : public TkezWSHTTPResponse_Base {
 public:
  std::string GetFileName() const override { return "apprtc.morvane.css"; }
  std::string GetResource() const override { return "KEZ_CSS_APPRTC_MORVANE"; }
};
