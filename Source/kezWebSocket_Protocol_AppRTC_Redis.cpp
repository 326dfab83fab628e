/*
 * Keeps two-member AppRTC rooms in Redis so that several servers share them, with each operation
 * run atomically as one Lua script over a room hash and four lists. The hash holds, per slot n (1
 * or 2), c<n> the client id, s<n> the server guid, g<n> the connection guid and a<n> the Redis
 * time in ms at which the member went away. Join takes a slot, Register binds a connection to it
 * and collects the relays left for it, and Send relays to the peer or queues for it. Disconnect
 * marks the member away and remembers a local deadline, after which DropAwayMembers asks Redis to
 * free the slot. FMembers maps each registered connection guid to its room, slot and client id, so
 * that Send and Disconnect need no lookup in Redis.
 */
#include "kezWebSocket_Protocol_AppRTC_Redis.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>

#include "kezWebSocket_LoadBalancer_Message.h"
#include "kezWebSocket_LoadBalancer_Redis.h"

namespace {

// Each kind of key has its own prefix: a room identifier (any text) can never name another
// room's key of another kind.
constexpr std::string_view kRoomPrefix = "kez:apprtc:room:";
// Eval passes these in this order after the room, so in the scripts KEYS[1 + n] is slot n's queue
// and KEYS[3 + n] is the list of relays waiting for slot n.
constexpr std::string_view kQueue1Prefix = "kez:apprtc:queue1:";
constexpr std::string_view kQueue2Prefix = "kez:apprtc:queue2:";
constexpr std::string_view kRelays1Prefix = "kez:apprtc:relays1:";
constexpr std::string_view kRelays2Prefix = "kez:apprtc:relays2:";

// KEYS: the room, its queues q1 and q2, its waiting relays p1 and p2.
constexpr std::string_view kPrelude = R"lua(
local room = KEYS[1]
local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function field(name, n)
  return redis.call('HGET', room, name .. n)
end
local function gone(n, grace, presence)
  if not field('c', n) then return true end
  local away = tonumber(field('a', n) or '0')
  if away > 0 and grace >= 0 and now_ms() >= away + grace * 1000 then return true end
  local s = field('s', n)
  return s and s ~= '' and redis.call('EXISTS', presence .. s) == 0
end
local function free(n)
  redis.call('HDEL', room, 'c' .. n, 's' .. n, 'g' .. n, 'a' .. n)
  redis.call('DEL', KEYS[1 + n], KEYS[3 + n])
end
local function keep(seconds)
  for i = 1, 5 do redis.call('EXPIRE', KEYS[i], seconds) end
end
local function member_of(client)
  if field('c', 1) == client then return 1 end
  if field('c', 2) == client then return 2 end
  return nil
end
)lua";

// ARGV: client id, instance guid, presence prefix, grace, room seconds, presence value,
// presence seconds.
constexpr std::string_view kJoin = R"lua(
local grace = tonumber(ARGV[4])
redis.call('SET', ARGV[3] .. ARGV[2], ARGV[6], 'EX', ARGV[7], 'NX')
local freed = {}
for n = 1, 2 do
  if redis.call('HEXISTS', room, 'c' .. n) == 1 and gone(n, grace, ARGV[3]) then
    free(n)
    freed[n] = true
  end
end
local tell = ''
for n = 1, 2 do
  local o = 3 - n
  if freed[n] and field('c', o) then
    redis.call('DEL', KEYS[1 + o])
    tell = field('g', o) or ''
  end
end
local c1 = field('c', 1)
local c2 = field('c', 2)
if c1 and c2 then
  keep(tonumber(ARGV[5]))
  return {'FULL', tell}
end
local n = c1 and 2 or 1
local other = field('c', 3 - n)
if other == ARGV[1] then return {'RETRY', tell, other} end
redis.call('HSET', room, 'c' .. n, ARGV[1], 's' .. n, ARGV[2])
redis.call('HDEL', room, 'g' .. n, 'a' .. n)
redis.call('DEL', KEYS[1 + n], KEYS[3 + n])
local out = {'SUCCESS', tell, other and '0' or '1'}
if other then
  for _, m in ipairs(redis.call('LRANGE', KEYS[4 - n], 0, -1)) do out[#out + 1] = m end
end
keep(tonumber(ARGV[5]))
return out
)lua";

// ARGV: client id, body, queue limit, room seconds.
constexpr std::string_view kQueue = R"lua(
local n = member_of(ARGV[1])
if not n then return 1 end
local limit = tonumber(ARGV[3])
if limit > 0 and redis.call('LLEN', KEYS[1 + n]) >= limit then return 0 end
redis.call('RPUSH', KEYS[1 + n], ARGV[2])
keep(tonumber(ARGV[4]))
return 1
)lua";

// ARGV: client id, connection guid, instance guid, room seconds, presence prefix, presence
// value, presence seconds.
constexpr std::string_view kRegister = R"lua(
local n = member_of(ARGV[1])
if not n then return {} end
redis.call('SET', ARGV[5] .. ARGV[3], ARGV[6], 'EX', ARGV[7], 'NX')
redis.call('HSET', room, 'g' .. n, ARGV[2], 's' .. n, ARGV[3])
redis.call('HDEL', room, 'a' .. n)
local out = {tostring(n)}
for _, m in ipairs(redis.call('LRANGE', KEYS[3 + n], 0, -1)) do out[#out + 1] = m end
redis.call('DEL', KEYS[3 + n])
keep(tonumber(ARGV[4]))
return out
)lua";

// ARGV: member, client id, connection guid, text, bye, relay limit, presence prefix, grace,
// room seconds.
constexpr std::string_view kSend = R"lua(
local n = tonumber(ARGV[1])
if field('c', n) ~= ARGV[2] or field('g', n) ~= ARGV[3] then return {'NONE', ''} end
local o = 3 - n
local present = field('c', o) and not gone(o, tonumber(ARGV[8]), ARGV[7])
local peer = present and (field('g', o) or '') or ''
if ARGV[5] == '1' then
  free(n)
  redis.call('DEL', KEYS[1 + o], KEYS[3 + o])
  keep(tonumber(ARGV[9]))
  return {'BYE', peer}
end
if peer ~= '' then return {'PEER', peer} end
if not present then return {'NONE', ''} end
local limit = tonumber(ARGV[6])
if limit > 0 and redis.call('LLEN', KEYS[3 + o]) >= limit then return {'FULL', ''} end
redis.call('RPUSH', KEYS[3 + o], ARGV[4])
keep(tonumber(ARGV[9]))
return {'QUEUED', ''}
)lua";

// ARGV: member, client id, connection guid.
constexpr std::string_view kDisconnect = R"lua(
local n = tonumber(ARGV[1])
if field('c', n) == ARGV[2] and field('g', n) == ARGV[3] then
  redis.call('HDEL', room, 'g' .. n)
  redis.call('HSET', room, 'a' .. n, tostring(now_ms()))
end
return 0
)lua";

// ARGV: member, client id, grace, presence prefix. BACK: registered again (or no longer the
// member); WAIT: still within its grace period; GONE: freed, with the peer's connection to tell.
constexpr std::string_view kExpire = R"lua(
local n = tonumber(ARGV[1])
if field('c', n) ~= ARGV[2] or field('g', n) or not field('a', n) then return {'BACK', ''} end
if not gone(n, tonumber(ARGV[3]), ARGV[4]) then return {'WAIT', ''} end
free(n)
local o = 3 - n
local peer = ''
if field('c', o) then
  redis.call('DEL', KEYS[1 + o])
  peer = field('g', o) or ''
end
return {'GONE', peer}
)lua";

// The prelude's helpers come first so that every body can call them; Redis names a script by the
// digest of this exact joined text.
std::string Script(std::string_view aBody) {
  std::string script(kPrelude);
  script += aBody;
  return script;
}

// Lowercase hex of the SHA-1, the form EVALSHA expects; for example, a byte of 0xAB gives kHex[10]
// and kHex[11], that is "ab".
std::string Sha1Hex(std::string_view aText) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(aText.data(), aText.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    throw EkezRedisError("SHA-1 failed for a Redis script");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The prelude and a script's body, joined once, and the digest Redis knows it by.
template <const std::string_view& Body>
const TkezAppRTCRedisScript& Scripted() {
  // Built once per script body, on first use; a local static is initialised once even across
  // threads, and if Sha1Hex throws, the next call tries again.
  static const TkezAppRTCRedisScript script = [] {
    TkezAppRTCRedisScript made;
    made.Text = Script(Body);
    made.Sha1 = Sha1Hex(made.Text);
    return made;
  }();
  return script;
}

// A missing element reads as the empty string, so a short or empty reply (as kRegister's for a
// non-member) matches no result word.
const std::string& Text(const TkezRedisReply& aReply, size_t aIndex) {
  static const std::string empty;
  return aIndex < aReply.Elements.size() ? aReply.Elements[aIndex].Text : empty;
}

}  // namespace

// Written only when no presence key exists, since the scripts set it with NX: a live announcement
// by this server's balancer is not replaced.
std::string TkezAppRTCRedisRooms::PresenceValue() const {
  TkezWSLoadBalancerServerData data;
  data.Guid = ServerGuid;
  return data.Write();
}

// Runs the script with the room's five keys on one of kLinks connections taken in turn; the
// counter only spreads the load, so relaxed order is enough.
TkezRedisReply TkezAppRTCRedisRooms::Eval(const TkezAppRTCRedisScript& aScript,
                                          const std::string& aRoomId,
                                          const std::vector<std::string_view>& aArguments) {
  const auto key = [&aRoomId](std::string_view aPrefix) {
    std::string name(aPrefix);
    name += aRoomId;
    return name;
  };
  const std::string room = key(kRoomPrefix);
  const std::string queue1 = key(kQueue1Prefix);
  const std::string queue2 = key(kQueue2Prefix);
  const std::string relays1 = key(kRelays1Prefix);
  const std::string relays2 = key(kRelays2Prefix);
  std::vector<std::string_view> command = {"EVALSHA", aScript.Sha1, "5",     room,
                                           queue1,    queue2,       relays1, relays2};
  command.insert(command.end(), aArguments.begin(), aArguments.end());
  TLink& link = FLinks[FNextLink.fetch_add(1, std::memory_order_relaxed) % kLinks];
  try {
    {
      // Two requests that land on the same link must not both connect it.
      std::lock_guard<std::mutex> hold(link.ConnectLock);
      if (!link.Redis.Connected()) link.Redis.Connect(Endpoint, Timeout);
    }
    try {
      return link.Redis.Command(command, Timeout);
    } catch (const EkezRedisError& e) {
      // A Redis that has not seen the script yet (or was restarted) is given its text once.
      if (!std::string_view(e.what()).starts_with("Redis: NOSCRIPT")) throw;
    }
    // EVAL sends the whole text, which also puts it in Redis's script cache, so the next EVALSHA
    // with this digest finds it.
    command[0] = "EVAL";
    command[1] = aScript.Text;
    return link.Redis.Command(command, Timeout);
  } catch (const std::exception& e) {
    // A broken connection is made anew by the next request.
    throw EkezRedisError(e.what());
  }
}

// Loops because the script answers RETRY when the remaining member already has the generated
// client id; aNewClientId gets that id and must make another (it gets an empty string on the first
// pass). For example, with c1 = X and slot 2 free, a generated X gives RETRY with other = X; a new
// id Y then gives SUCCESS, Initiator false, and the messages queued by X.
TkezAppRTCRedisJoin TkezAppRTCRedisRooms::Join(
    const std::string& aRoomId,
    const std::function<std::string(const std::string&)>& aNewClientId) {
  const std::string grace = std::to_string(GraceSeconds);
  const std::string roomSeconds = std::to_string(RoomSeconds);
  const std::string presence = PresenceValue();
  const std::string presenceSeconds = std::to_string(PresenceSeconds);
  TkezAppRTCRedisJoin join;
  std::string other;
  for (;;) {
    join.ClientId = aNewClientId(other);
    const TkezRedisReply reply = Eval(Scripted<kJoin>(), aRoomId,
                                      {join.ClientId, ServerGuid, kezWSRedisPresencePrefix, grace,
                                       roomSeconds, presence, presenceSeconds});
    const std::string& result = Text(reply, 0);
    // Slots freed on the first pass are already gone on a retry, which then reports no bye, so the
    // first non-empty connection is the one kept.
    if (join.TellBye.empty()) join.TellBye = Text(reply, 1);
    if (result == "RETRY") {
      other = Text(reply, 2);
      continue;
    }
    if (result == "FULL") {
      join.Result = TkezAppRTCRedisJoin::jrFull;
      return join;
    }
    // "1" when the client is alone in the room; the messages that follow are those queued by the
    // member of the other slot.
    join.Initiator = Text(reply, 2) == "1";
    for (size_t i = 3; i < reply.Elements.size(); ++i) join.Messages.push_back(Text(reply, i));
    return join;
  }
}

// False only when the client's queue has reached MaxQueuedMessages (zero or less means no limit);
// a client that is no member of the room also answers true, with nothing queued.
bool TkezAppRTCRedisRooms::QueueMessage(const std::string& aRoomId, const std::string& aClientId,
                                        const std::string& aBody) {
  const TkezRedisReply reply =
      Eval(Scripted<kQueue>(), aRoomId,
           {aClientId, aBody, std::to_string(MaxQueuedMessages), std::to_string(RoomSeconds)});
  return reply.Integer != 0;
}

// An empty reply means the client holds no slot in the room: nothing is remembered and no relays
// are returned. Otherwise the first element is the slot number, followed by the relays left for
// this member, which the script deletes once read.
std::vector<std::string> TkezAppRTCRedisRooms::Register(const std::string& aGuid,
                                                        const std::string& aRoomId,
                                                        const std::string& aClientId) {
  const TkezRedisReply reply =
      Eval(Scripted<kRegister>(), aRoomId,
           {aClientId, aGuid, ServerGuid, std::to_string(RoomSeconds), kezWSRedisPresencePrefix,
            PresenceValue(), std::to_string(PresenceSeconds)});
  std::vector<std::string> relays;
  if (reply.Elements.empty()) return relays;
  {
    std::lock_guard<std::mutex> hold(FMembersLock);
    FMembers[aGuid] = TMember{aRoomId, std::stoi(Text(reply, 0)), aClientId};
  }
  for (size_t i = 1; i < reply.Elements.size(); ++i) relays.push_back(Text(reply, i));
  return relays;
}

bool TkezAppRTCRedisRooms::FindMember(const std::string& aGuid, TMember& aMember) {
  std::lock_guard<std::mutex> hold(FMembersLock);
  const auto found = FMembers.find(aGuid);
  if (found == FMembers.end()) return false;
  aMember = found->second;
  return true;
}

// An unknown connection guid returns the default relay without asking Redis. The script checks
// both client id and connection guid, so a connection replaced by a later Register gets NONE.
TkezAppRTCRedisRelay TkezAppRTCRedisRooms::Send(const std::string& aGuid, const std::string& aText,
                                                bool aBye) {
  TkezAppRTCRedisRelay relay;
  TMember member;
  if (!FindMember(aGuid, member)) return relay;
  // Forgotten before the script runs, so that a Disconnect of the same guid afterwards finds
  // nothing and marks no one away.
  if (aBye) {
    std::lock_guard<std::mutex> hold(FMembersLock);
    FMembers.erase(aGuid);
  }
  const TkezRedisReply reply =
      Eval(Scripted<kSend>(), member.RoomId,
           {std::to_string(member.Member), member.ClientId, aGuid, aText, aBye ? "1" : "0",
            std::to_string(MaxQueuedMessages), kezWSRedisPresencePrefix,
            std::to_string(GraceSeconds), std::to_string(RoomSeconds)});
  const std::string& result = Text(reply, 0);
  relay.PeerGuid = Text(reply, 1);
  // PEER means the peer has a connection and the caller delivers to PeerGuid; QUEUED means the
  // text waits in the peer's relays until it registers. NONE keeps the default result.
  if (result == "PEER") {
    relay.Result = TkezAppRTCRedisRelay::rrPeer;
  } else if (result == "QUEUED") {
    relay.Result = TkezAppRTCRedisRelay::rrQueued;
  } else if (result == "FULL") {
    relay.Result = TkezAppRTCRedisRelay::rrFull;
  } else if (result == "BYE") {
    relay.Result = TkezAppRTCRedisRelay::rrBye;
  }
  return relay;
}

// Does not free the slot: the member is only marked away by Redis's clock, so a Register within
// GraceSeconds takes it back.
void TkezAppRTCRedisRooms::Disconnect(const std::string& aGuid) {
  TMember member;
  {
    std::lock_guard<std::mutex> hold(FMembersLock);
    const auto found = FMembers.find(aGuid);
    if (found == FMembers.end()) return;
    member = found->second;
    FMembers.erase(found);
  }
  Eval(Scripted<kDisconnect>(), member.RoomId,
       {std::to_string(member.Member), member.ClientId, aGuid});
  // With a negative grace, no deadline is kept, and the prelude's gone ignores the away time, so
  // the slot frees only once its server's presence key has expired.
  if (GraceSeconds < 0) return;
  std::lock_guard<std::mutex> hold(FAwayLock);
  FAway.push_back(TAway{std::move(member),
                        std::chrono::steady_clock::now() + std::chrono::seconds(GraceSeconds)});
}

// Takes out the members whose deadline has passed, asks Redis to free each one, and returns the
// earliest deadline still pending for the caller's next wait.
std::chrono::steady_clock::time_point TkezAppRTCRedisRooms::DropAwayMembers(
    std::chrono::steady_clock::time_point aNow, std::vector<std::string>& aTellBye,
    std::vector<std::string>& aErrors) {
  using Clock = std::chrono::steady_clock;
  std::vector<TAway> due;
  {
    std::lock_guard<std::mutex> hold(FAwayLock);
    // The partition keeps members not yet due at the front; the due ones are moved out under the
    // lock, and the round trips to Redis run without it.
    const auto split = std::partition(FAway.begin(), FAway.end(),
                                      [aNow](const TAway& away) { return away.Due > aNow; });
    std::move(split, FAway.end(), std::back_inserter(due));
    FAway.erase(split, FAway.end());
  }
  std::vector<TAway> later;
  for (TAway& away : due) {
    try {
      const TkezRedisReply reply = Eval(Scripted<kExpire>(), away.Member.RoomId,
                                        {std::to_string(away.Member.Member), away.Member.ClientId,
                                         std::to_string(GraceSeconds), kezWSRedisPresencePrefix});
      const std::string& result = Text(reply, 0);
      // A BACK reply drops the entry, because the member has registered again or no longer holds
      // the slot. GONE with a peer connection asks the caller to tell that peer bye.
      if (result == "GONE" && !Text(reply, 1).empty()) aTellBye.push_back(Text(reply, 1));
      // Redis's clock is the judge: a little early by ours, look again shortly.
      if (result == "WAIT") {
        away.Due = aNow + std::chrono::milliseconds(100);
        later.push_back(std::move(away));
      }
    } catch (const EkezRedisError& e) {
      // The place frees anyway at the next join after the grace period.
      aErrors.emplace_back(e.what());
    }
  }
  std::lock_guard<std::mutex> hold(FAwayLock);
  std::move(later.begin(), later.end(), std::back_inserter(FAway));
  // With nothing pending, the maximum time point is returned, so the caller has no deadline to
  // wait for.
  Clock::time_point next = Clock::time_point::max();
  for (const TAway& away : FAway) next = std::min(next, away.Due);
  return next;
}
