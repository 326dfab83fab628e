// Load balancing over Redis, for servers that outgrow one machine: the same broadcasts and
// writes as the balancer link, carried by Redis pub/sub instead of a balancing server.
//
// Keys and channels (P is the prefix, "kez:lb:"):
//   P"server:<server guid>"   presence: the server's data announcement, expiring unless renewed
//   P"client:<client guid>"   the guid of the server that holds the client
//   P"broadcast:text", P"broadcast:binary"           every server delivers to its own clients
//   P"server:<guid>:text", P"server:<guid>:binary"   writes for one server's clients
//   P"gone"                   the guid of a client that has left, for servers that remember it
// The messages are the balancer link's text and binary messages. A write answers true only when
// Redis reports a subscriber for the server that holds the client: a client nobody holds, or
// one whose server is gone, answers false.
//
// Redis speaks RESP2; replies are read by hiredis's socket-free reader (Debian's libhiredis,
// which carries the fix for CVE-2021-32765) over the platform's TCP client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "IdSSLOpenSSL.h"
#include "IdTCPClient.h"
#include "IdWakeSignal.h"
#include "kezWebSocket_LoadBalancer_Client.h"

// The presence key of a server is this prefix and its guid; others read it to tell whether the
// server is alive.
inline constexpr std::string_view kezWSRedisPresencePrefix = "kez:lb:server:";

KEZ_DECLARE_EXCEPTION(EkezRedisError, Exception);

struct TkezRedisReply {
  enum TType { rrString, rrArray, rrInteger, rrNil, rrStatus, rrError };
  TType Type = rrNil;
  std::string Text;  // string, status and error replies
  int64_t Integer = 0;
  std::vector<TkezRedisReply> Elements;
};

// A command as RESP2 bytes: an array of bulk strings (binary safe).
std::string kezRedisCommand(const std::vector<std::string_view>& aArguments);

// Replies from bytes as they arrive; no socket. Raises EkezRedisError "Redis protocol error:
// <reason>" for bytes that are not RESP2, and stays failed.
class TkezRedisReader {
 public:
  TkezRedisReader();
  ~TkezRedisReader();
  TkezRedisReader(const TkezRedisReader&) = delete;
  TkezRedisReader& operator=(const TkezRedisReader&) = delete;

  void Feed(std::string_view aBytes);
  // The next complete reply; false when more bytes are needed.
  bool Next(TkezRedisReply& aReply);

 private:
  void* FReader;  // redisReader
};

// Where Redis listens, and how to reach it.
struct TkezRedisEndpoint {
  std::string Host = "127.0.0.1";
  int32_t Port = 6379;
  // TLS through the platform's client; the server's certificate must chain to RootCertFile (the
  // system's roots when empty) and name Host.
  bool TLS = false;
  std::string RootCertFile;
};

// "redis://HOST:PORT", or "rediss://HOST:PORT" for TLS (the port defaults to 6379): sets Host,
// Port and TLS. Raises EkezRedisError otherwise.
void kezRedisParseURL(std::string_view aURL, TkezRedisEndpoint& aEndpoint);

// One Redis connection: commands answered in order.
class TkezRedisConnection {
 public:
  void Connect(const TkezRedisEndpoint& aEndpoint, int32_t aTimeout);
  void Disconnect() noexcept;
  // Shuts the socket down from any thread, waking a Receive on another one; Disconnect after it.
  void Shutdown() noexcept;
  bool Connected();
  // Writes the command and waits up to aTimeout ms for its reply; an error reply raises
  // EkezRedisError with its text, and so does a time-out or a closed connection.
  TkezRedisReply Command(const std::vector<std::string_view>& aArguments, int32_t aTimeout);
  void Send(const std::vector<std::string_view>& aArguments);
  // The next reply within aTimeout ms; false on time-out and, with aWake, as soon as a wait ends
  // without a reply (aWake may have been signalled: the caller looks at why).
  bool Receive(TkezRedisReply& aReply, int32_t aTimeout, TIdWakeSignal* aWake);

 private:
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> FTLS;  // kept while FClient may use it
  TIdTCPClient FClient;
  std::unique_ptr<TkezRedisReader> FReader;
};

// Commands from any thread on one connection, several in flight: each writer sends its command
// and waits for the reply of the same rank, since Redis answers in order. Whichever waiter finds
// nobody reading reads replies for everyone until its own has come. A time-out or a broken
// socket fails every command in flight, and the pipeline stays broken until the next Connect.
class TkezRedisPipeline {
 public:
  ~TkezRedisPipeline() { Disconnect(); }
  void Connect(const TkezRedisEndpoint& aEndpoint, int32_t aTimeout);
  void Disconnect() noexcept;
  // Connected and not broken.
  bool Connected();
  // As TkezRedisConnection::Command, from any thread.
  TkezRedisReply Command(const std::vector<std::string_view>& aArguments, int32_t aTimeout);

 private:
  // Under FLock: ends every wait; the first reason stays.
  void Break(const std::string& aReason);

  // A command waiting for its reply, on its caller's stack while queued.
  struct TWaiter {
    std::condition_variable Wake;  // its reply came, its turn to read, or broken
    TkezRedisReply Reply;
    bool Answered = false;
  };

  std::mutex FSendLock;  // taken before FLock
  std::mutex FLock;
  TkezRedisConnection FConnection;  // sent on under FSendLock, read by the reader of the moment
  bool FOpen = false;               // under FLock
  std::string FBroken;              // under FLock; why, once broken
  bool FReading = false;            // under FLock; a waiter reads replies
  std::condition_variable FReadingDone;
  std::deque<TWaiter*> FWaiting;  // under FLock; in the order sent, each to take the next reply
};

class TkezWSLoadBalancerRedis {
 public:
  TkezWSLoadBalancerRedis();
  ~TkezWSLoadBalancerRedis();
  TkezWSLoadBalancerRedis(const TkezWSLoadBalancerRedis&) = delete;
  TkezWSLoadBalancerRedis& operator=(const TkezWSLoadBalancerRedis&) = delete;

  // Settings: change them while inactive.
  TkezRedisEndpoint Endpoint;
  std::string ServerGuid;
  int32_t PresenceSeconds = 15;  // the presence key's lifetime; renewed at a third of it
  int32_t RetrySeconds = 1;      // wait between attempts while Redis is unreachable
  int32_t Timeout = kezLoadBalancerWriteTimeout;  // ms for a connect and each command

  // Connects on a thread of its own, and again after every loss, until Deactivate.
  void Activate();
  // Removes the presence key when it can, then disconnects and waits for the thread.
  void Deactivate();
  bool Connected() const noexcept { return FConnected.load(); }

  // Each answers whether Redis took the message (and, for writes, whether a server holds the
  // client); false while Redis is unreachable.
  bool Broadcast(const std::string& aMessage, const std::string& aChannel,
                 const std::string& aProtocol, const std::string& Exclude,
                 const std::string& Include);
  bool Broadcast(TStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                 const std::string& Exclude, const std::string& Include);
  bool WriteData(const std::string& aGuid, const std::string& aMessage);
  bool WriteData(const std::string& aGuid, TStream& aStream);
  // Records a client of this server as present (Active) or gone.
  bool ClientConnection(const std::string& aGuid, bool aActive);

  // On the engine's thread.
  std::function<void()> OnConnect;
  std::function<void()> OnDisconnect;
  std::function<void(const std::string& aError)> OnError;
  TkezWSLoadBalancerWriteDataTextEvent OnWriteDataText;
  TkezWSLoadBalancerWriteDataBinaryEvent OnWriteDataBinary;
  TkezWSLoadBalancerBroadCastTextEvent OnBroadCastText;
  TkezWSLoadBalancerBroadCastBinaryEvent OnBroadCastBinary;

 private:
  std::string Key(std::string_view aName) const;
  std::string PresenceKey() const;
  void Run();
  void RunLinked();
  void RenewPresence();
  void Deliver(const std::string& aChannel, const std::string& aPayload);
  // A command on the command connection; an exception ends the link (the thread reconnects).
  bool Publish(const std::string& aChannel, std::string_view aPayload, bool aNeedSubscriber);
  // Ends the link from a writer's thread; the engine's thread reports it and reconnects.
  void DropLink(const std::string& aError);
  // The server that holds the client: remembered, or from its key.
  bool FindServer(const std::string& aGuid, std::string& aServer);
  void ForgetServer(const std::string& aGuid);
  void ForgetServers();

  TkezRedisPipeline FCommands;
  TkezRedisConnection FSubscriber;  // the thread's

  // Which server holds a client never changes while the client lives: a write looks it up once.
  // A client's server announces its end on P"gone"; a notice missed while Redis was away empties
  // the whole map.
  std::mutex FServersLock;
  std::unordered_map<std::string, std::string> FServers;  // under FServersLock
  uint64_t FGoneNotices = 0;  // under FServersLock; a lookup that spans one is not kept
  std::atomic<bool> FConnected{false};

  std::mutex FStateLock;
  std::condition_variable FStateChanged;
  bool FStop = false;       // under FStateLock
  std::string FLostReason;  // under FStateLock
  TIdWakeSignal FWake;
  std::thread FThread;
};
