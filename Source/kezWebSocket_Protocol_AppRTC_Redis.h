// AppRTC rooms kept in Redis, so that the two members of a room may reach different instances of
// the signalling server: joins, queued messages and registrations are Redis state, and each
// instance relays through the server's own Redis link (the writes of TkezWSLoadBalancerRedis).
//
// Keys (R the room identifier, n the member, 1 or 2):
//   "kez:apprtc:room:" R     hash: c<n> the client identifier, s<n> the guid of the instance
//                            that holds the member (where it joined, then where it registered),
//                            g<n> its connection's guid, a<n> when its connection ended without
//                            a bye (ms, Redis's clock)
//   "kez:apprtc:queue<n>:" R   messages the member posted over HTTP, handed to the next joiner
//   "kez:apprtc:relays<n>:" R  relays sent to the member before it registered, handed over at
//                              its registration
// Every change renews the room's keys for RoomSeconds. A place is free when nobody holds it,
// when its member has been away longer than the grace period, or when the instance that holds it
// has no presence key ("kez:lb:server:<guid>", renewed by that instance's Redis link) any more.
//
// Every change is one Lua script run by EVAL, so that instances racing for a room apply one after
// another. Room identifiers, client identifiers and messages travel only as the script's bulk
// string arguments and keys, never as command text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kezWebSocket_LoadBalancer_Redis.h"

// A Lua script and its SHA-1 (hex), run by EVALSHA.
struct TkezAppRTCRedisScript {
  std::string Text;
  std::string Sha1;
};

struct TkezAppRTCRedisJoin {
  enum TResult { jrJoined, jrFull };
  TResult Result = jrJoined;
  std::string ClientId;
  bool Initiator = false;
  // The other member's posted messages, in order.
  std::vector<std::string> Messages;
  // A member whose peer's place was found free: told as by a bye ("" when none).
  std::string TellBye;
};

struct TkezAppRTCRedisRelay {
  enum TResult {
    rrNone,    // no member to relay to (or the sender is no member)
    rrPeer,    // write to PeerGuid
    rrQueued,  // kept for the peer's registration
    rrFull,    // the peer's waiting relays are at their limit
    rrBye      // the sender's membership ended; PeerGuid (if any) is told
  };
  TResult Result = rrNone;
  std::string PeerGuid;
};

class TkezAppRTCRedisRooms {
 public:
  // Settings: change them before the first request.
  TkezRedisEndpoint Endpoint;
  // This instance's guid: the server's Redis link keeps its presence key.
  std::string ServerGuid;
  int32_t PresenceSeconds = 15;
  int32_t GraceSeconds = 30;  // negative: an away member keeps its place
  int32_t RoomSeconds = 86400;
  int32_t MaxQueuedMessages = 0;  // per queue; 0: any number
  int32_t Timeout = 3000;         // ms for a connect and each command

  // Each raises EkezRedisError when Redis cannot be reached or refuses.

  // aNewClientId makes a client identifier that differs from the one given (the other member's).
  TkezAppRTCRedisJoin Join(const std::string& aRoomId,
                           const std::function<std::string(const std::string&)>& aNewClientId);
  // False when the member's queue is full; unknown rooms and clients are ignored (true).
  bool QueueMessage(const std::string& aRoomId, const std::string& aClientId,
                    const std::string& aBody);
  // Binds connection aGuid (of this instance) to the member; the relays kept for it, in order.
  std::vector<std::string> Register(const std::string& aGuid, const std::string& aRoomId,
                                    const std::string& aClientId);
  // A "send" of connection aGuid; aBye ends its membership.
  TkezAppRTCRedisRelay Send(const std::string& aGuid, const std::string& aText, bool aBye);
  // Connection aGuid ended: its member is away from now on, and is dropped by DropAwayMembers
  // once GraceSeconds have passed unless it registers again.
  void Disconnect(const std::string& aGuid);
  // Frees the places of this instance's members away longer than the grace period; adds the
  // connections to tell (their peer left, as by a bye) to aTellBye, and what Redis refused to
  // aErrors. Returns when the next one is due (max() when none is away).
  std::chrono::steady_clock::time_point DropAwayMembers(std::chrono::steady_clock::time_point aNow,
                                                        std::vector<std::string>& aTellBye,
                                                        std::vector<std::string>& aErrors);

 private:
  struct TMember {
    std::string RoomId;
    int Member = 0;
    std::string ClientId;
  };

  TkezRedisReply Eval(const TkezAppRTCRedisScript& aScript, const std::string& aRoomId,
                      const std::vector<std::string_view>& aArguments);
  bool FindMember(const std::string& aGuid, TMember& aMember);

  struct TAway {
    TMember Member;
    std::chrono::steady_clock::time_point Due;
  };
  std::mutex FAwayLock;
  std::vector<TAway> FAway;  // under FAwayLock
  std::string PresenceValue() const;

  // Requests take the connections in turn; each request's script goes out at once, several in
  // flight on each connection, so that a stalled reader of one holds up only a part.
  struct TLink {
    std::mutex ConnectLock;  // one connects, the others wait for it
    TkezRedisPipeline Redis;
  };
  static constexpr size_t kLinks = 4;
  TLink FLinks[kLinks];
  std::atomic<size_t> FNextLink{0};
  std::mutex FMembersLock;
  std::unordered_map<std::string, TMember> FMembers;  // this instance's registered connections
};
