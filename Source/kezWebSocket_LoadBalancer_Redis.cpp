/*
 * Links this server to its peers through Redis publish/subscribe. A background thread holds a
 * subscriber connection on the broadcast, per-server and "gone" channels, renews a presence key
 * and hands incoming messages to the On* callbacks. Other threads publish broadcasts and writes
 * over a second command connection shared through TkezRedisPipeline, which queues callers in wire
 * order and lets one free caller read replies for all. A write finds its client's server through a
 * "client:" key, which stays cached until a gone notice arrives. A failed command drops the link,
 * and the thread reconnects after RetrySeconds.
 */
#include "kezWebSocket_LoadBalancer_Redis.h"

#include <hiredis/hiredis.h>

#include <chrono>

#include "SysUtils.h"
#include "kezBase_Helpers.h"

namespace {

// Key puts this prefix in front of every key and channel name the engine uses.
constexpr std::string_view kPrefix = "kez:lb:";
// A client key outlives a server that died without removing it; a write to such a client
// finds no subscriber and answers false, and the key expires in the end.
constexpr std::string_view kClientKeySeconds = "86400";
// Servers remembered for writes; the map starts again when it is full.
constexpr size_t kRememberedServers = 100000;
// KEYS[1] the client's key; ARGV: the notice channel, the client's guid.
constexpr std::string_view kClientGone = R"lua(
redis.call('DEL', KEYS[1])
redis.call('PUBLISH', ARGV[1], ARGV[2])
return 0
)lua";

// A steady clock is used, so deadlines do not jump when the wall clock is changed.
uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Copies a hiredis reply tree recursively. Unknown reply types become rrNil.
TkezRedisReply Convert(const redisReply& aReply) {
  TkezRedisReply reply;
  switch (aReply.type) {
    case REDIS_REPLY_STRING:
      reply.Type = TkezRedisReply::rrString;
      break;
    case REDIS_REPLY_ARRAY:
      reply.Type = TkezRedisReply::rrArray;
      break;
    case REDIS_REPLY_INTEGER:
      reply.Type = TkezRedisReply::rrInteger;
      break;
    case REDIS_REPLY_STATUS:
      reply.Type = TkezRedisReply::rrStatus;
      break;
    case REDIS_REPLY_ERROR:
      reply.Type = TkezRedisReply::rrError;
      break;
    default:
      reply.Type = TkezRedisReply::rrNil;
      break;
  }
  // The length is taken from len rather than a terminator, so payloads may contain zero bytes.
  if (aReply.str != nullptr) reply.Text.assign(aReply.str, aReply.len);
  reply.Integer = aReply.integer;
  for (size_t i = 0; i < aReply.elements; ++i) {
    // Null elements are skipped, so Elements can be shorter than aReply.elements.
    if (aReply.element[i] != nullptr) reply.Elements.push_back(Convert(*aReply.element[i]));
  }
  return reply;
}

// A pushed message is ["message", channel, payload]. Subscribe confirmations carry a different
// first element and are ignored by the caller.
bool IsMessage(const TkezRedisReply& aReply) {
  return aReply.Type == TkezRedisReply::rrArray && aReply.Elements.size() == 3 &&
         aReply.Elements[0].Text == "message";
}

}  // namespace

// Builds a RESP array of bulk strings. For example {"GET","k"} becomes
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"; since lengths are given, arguments may hold any bytes.
std::string kezRedisCommand(const std::vector<std::string_view>& aArguments) {
  std::string out = "*" + std::to_string(aArguments.size()) + "\r\n";
  for (std::string_view argument : aArguments) {
    out += '$';
    out += std::to_string(argument.size());
    out += "\r\n";
    out += argument;
    out += "\r\n";
  }
  return out;
}

// Reader

TkezRedisReader::TkezRedisReader() : FReader(redisReaderCreate()) {
  // redisReaderCreate returns null only when it cannot allocate.
  if (FReader == nullptr) throw EkezRedisError("Out of memory");
}

TkezRedisReader::~TkezRedisReader() {
  redisReaderFree(static_cast<redisReader*>(FReader));
}

// Bytes are buffered inside the reader, so they may hold any fraction of a reply or several
// replies.
void TkezRedisReader::Feed(std::string_view aBytes) {
  auto* reader = static_cast<redisReader*>(FReader);
  if (redisReaderFeed(reader, aBytes.data(), aBytes.size()) != REDIS_OK) {
    throw EkezRedisError(std::string("Redis protocol error: ") + reader->errstr);
  }
}

bool TkezRedisReader::Next(TkezRedisReply& aReply) {
  auto* reader = static_cast<redisReader*>(FReader);
  void* raw = nullptr;
  if (redisReaderGetReply(reader, &raw) != REDIS_OK) {
    throw EkezRedisError(std::string("Redis protocol error: ") + reader->errstr);
  }
  // No complete reply is buffered yet. A complete one is freed by the unique_ptr once it has been
  // copied.
  if (raw == nullptr) return false;
  std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw),
                                                     freeReplyObject);
  aReply = Convert(*reply);
  return true;
}

void kezRedisParseURL(std::string_view aURL, TkezRedisEndpoint& aEndpoint) {
  constexpr std::string_view plain = "redis://";
  constexpr std::string_view secure = "rediss://";
  const auto bad = [aURL] {
    return EkezRedisError("Not a redis:// or rediss:// URL: " + std::string(aURL));
  };
  const bool tls = aURL.starts_with(secure);
  if (!tls && !aURL.starts_with(plain)) throw bad();
  std::string_view rest = aURL.substr(tls ? secure.size() : plain.size());
  rest = rest.substr(0, rest.find('/'));
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) throw bad();
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) throw bad();
      port = after.substr(1);
    }
  } else if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  int32_t number = 6379;
  try {
    // Port text that makes StrToInt throw is reported as a bad URL.
    if (!port.empty()) number = StrToInt(port);
  } catch (const std::exception&) {
    throw bad();
  }
  // An empty host or a port outside 1..65535 is rejected, so the later cast to uint16_t cannot
  // truncate.
  if (host.empty() || number <= 0 || number > 65535) throw bad();
  aEndpoint.Host = std::string(host);
  aEndpoint.Port = number;
  aEndpoint.TLS = tls;
}

// Connection

void TkezRedisConnection::Connect(const TkezRedisEndpoint& aEndpoint, int32_t aTimeout) {
  // Connecting again first tears down any previous link and reader.
  Disconnect();
  FClient.Host = aEndpoint.Host;
  FClient.Port = static_cast<uint16_t>(aEndpoint.Port);
  // A colon can only be left in the host by a bracketed IPv6 literal.
  FClient.IPVersion = aEndpoint.Host.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4;
  FClient.ConnectTimeout = aTimeout;
  FClient.ClientIOHandler = nullptr;
  // The TLS handler is rebuilt on each connect. It checks the peer against RootCertFile, with its
  // handshake bounded by the same timeout.
  FTLS.reset();
  if (aEndpoint.TLS) {
    FTLS = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
    TIdSSLOptions& ssl = FTLS->SSLOptions;
    ssl.Mode = sslmClient;
    ssl.RootCertFile = aEndpoint.RootCertFile;
    ssl.VerifyMode = TIdSSLVerifyModeSet{sslvrfPeer};
    FTLS->HandshakeTimeout = aTimeout;
    FTLS->Init();
    FClient.ClientIOHandler = FTLS.get();
  }
  FClient.Connect();
  // A fresh reader drops any bytes from an earlier link. A non-null FReader is what Send, Receive
  // and Connected treat as connected.
  FReader = std::make_unique<TkezRedisReader>();
}

// Unlike Disconnect, this keeps FReader, so a thread still inside Receive is not left using a
// freed reader.
void TkezRedisConnection::Shutdown() noexcept {
  try {
    FClient.Disconnect(false);
  } catch (...) {
  }
}

void TkezRedisConnection::Disconnect() noexcept {
  try {
    FClient.Disconnect(false);
  } catch (...) {
  }
  FReader.reset();
}

bool TkezRedisConnection::Connected() {
  return FReader != nullptr && FClient.Connected();
}

void TkezRedisConnection::Send(const std::vector<std::string_view>& aArguments) {
  if (FReader == nullptr) throw EkezRedisError("Redis is not connected.");
  FClient.IOHandler()->Write(kezRedisCommand(aArguments));
}

// Each turn feeds whatever the client has buffered to the parser, returns the first complete
// reply, and otherwise waits for data until the deadline. Example: with aTimeout 500 and a reply
// split across two reads, the first turn finds no reply, waits, and the second turn returns it.
bool TkezRedisConnection::Receive(TkezRedisReply& aReply, int32_t aTimeout, TIdWakeSignal* aWake) {
  if (FReader == nullptr) throw EkezRedisError("Redis is not connected.");
  const uint64_t deadline = NowMs() + static_cast<uint64_t>(aTimeout);
  TIdIOHandler* io = FClient.IOHandler();
  for (;;) {
    if (!io->InputBuffer().IsEmpty()) FReader->Feed(io->InputBuffer().ExtractToString());
    if (FReader->Next(aReply)) return true;
    const uint64_t now = NowMs();
    if (now >= deadline) return false;
    const int wait = static_cast<int>(deadline - now);
    const bool arrived =
        aWake != nullptr ? io->CheckForDataOnSource(wait, *aWake) : io->CheckForDataOnSource(wait);
    // With nothing arrived, the link is checked for a disconnect before waiting again.
    if (!arrived) {
      io->CheckForDisconnect(true);
      // The wait took the signal, if there was one: the caller looks at why it was woken.
      if (aWake != nullptr) return false;
    }
  }
}

// This is the single-caller path, used by the subscriber and through the pipeline. An error reply
// becomes an exception.
TkezRedisReply TkezRedisConnection::Command(const std::vector<std::string_view>& aArguments,
                                            int32_t aTimeout) {
  Send(aArguments);
  TkezRedisReply reply;
  if (!Receive(reply, aTimeout, nullptr)) throw EkezRedisError("Redis did not answer in time.");
  if (reply.Type == TkezRedisReply::rrError) throw EkezRedisError("Redis: " + reply.Text);
  return reply;
}

// Pipeline

void TkezRedisPipeline::Connect(const TkezRedisEndpoint& aEndpoint, int32_t aTimeout) {
  // Locks are taken in the same order Command uses, FSendLock then FLock. Clearing FBroken makes
  // the pipeline usable again.
  Disconnect();
  std::lock_guard<std::mutex> sending(FSendLock);
  std::lock_guard<std::mutex> hold(FLock);
  FConnection.Connect(aEndpoint, aTimeout);
  FOpen = true;
  FBroken.clear();
}

// Break runs first so queued callers fail at once. Shutdown is called outside the locks because a
// sender blocked in its write holds FSendLock. The reader object is freed only after any thread
// has left Receive.
void TkezRedisPipeline::Disconnect() noexcept {
  {
    std::lock_guard<std::mutex> hold(FLock);
    if (!FOpen) return;
    Break("Redis is not connected.");
  }
  // Wakes a reader in its wait, and a writer blocked in its send.
  FConnection.Shutdown();
  std::lock_guard<std::mutex> sending(FSendLock);
  std::unique_lock<std::mutex> hold(FLock);
  FReadingDone.wait(hold, [this] { return !FReading; });
  FConnection.Disconnect();
  FOpen = false;
}

bool TkezRedisPipeline::Connected() {
  std::lock_guard<std::mutex> hold(FLock);
  return FOpen && FBroken.empty();
}

// The caller holds FLock. Only the first reason is kept. Every queued waiter is woken and the
// queue emptied, so each waiter finds FBroken set on its next turn.
void TkezRedisPipeline::Break(const std::string& aReason) {
  if (FBroken.empty()) FBroken = aReason.empty() ? "Redis is not connected." : aReason;
  for (TWaiter* waiter : FWaiting) waiter->Wake.notify_one();
  FWaiting.clear();
  FReadingDone.notify_all();
}

// The waiter lives on this stack and stays in FWaiting only until it is answered or Break empties
// the queue. Example: A and B queue up and B reads first; B gets A's reply, hands it over, and
// reads again for itself.
TkezRedisReply TkezRedisPipeline::Command(const std::vector<std::string_view>& aArguments,
                                          int32_t aTimeout) {
  // The deadline is at least one millisecond away, even for a zero or negative timeout.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(aTimeout, 1));
  TWaiter waiter;
  {
    // The queue of waiters and the bytes on the wire follow the same order.
    std::lock_guard<std::mutex> sending(FSendLock);
    {
      std::lock_guard<std::mutex> hold(FLock);
      if (!FOpen) throw EkezRedisError("Redis is not connected.");
      if (!FBroken.empty()) throw EkezRedisError(FBroken);
      FWaiting.push_back(&waiter);
    }
    try {
      // A failed send may leave part of a command on the wire, so every later reply would be out
      // of step; the pipeline is broken.
      FConnection.Send(aArguments);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> hold(FLock);
      Break(e.what());
      throw EkezRedisError(FBroken);
    }
  }
  std::unique_lock<std::mutex> hold(FLock);
  for (;;) {
    if (waiter.Answered) {
      if (waiter.Reply.Type == TkezRedisReply::rrError) {
        throw EkezRedisError("Redis: " + waiter.Reply.Text);
      }
      return std::move(waiter.Reply);
    }
    // Break has taken every waiter off the queue.
    if (!FBroken.empty()) throw EkezRedisError(FBroken);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // Its reply would come later and answer the wrong command: nothing here can be trusted.
      Break("Redis did not answer in time.");
      continue;
    }
    // Another thread is reading. This one waits until it is answered, nudged as next in line, or
    // the deadline passes.
    if (FReading) {
      waiter.Wake.wait_until(hold, deadline);
      continue;
    }
    // This thread becomes the reader for whoever is at the front of the queue. FLock is released
    // during the read so other callers can still queue up.
    FReading = true;
    hold.unlock();
    TkezRedisReply reply;
    std::string failure;
    bool got = false;
    try {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // The read is given what is left of this caller's deadline, at least one millisecond.
      got = FConnection.Receive(reply, static_cast<int32_t>(std::max<int64_t>(left.count(), 1)),
                                nullptr);
      if (!got) failure = "Redis did not answer in time.";
    } catch (const std::exception& e) {
      failure = e.what();
    }
    hold.lock();
    FReading = false;
    FReadingDone.notify_all();
    if (!got) {
      Break(failure);
      continue;
    }
    if (FWaiting.empty()) continue;  // broken meanwhile
    // Replies come back in send order, so the front waiter owns this reply.
    TWaiter* answered = FWaiting.front();
    FWaiting.pop_front();
    answered->Reply = std::move(reply);
    answered->Answered = true;
    answered->Wake.notify_one();
    // Done reading: the next in line reads on.
    if (answered == &waiter && !FWaiting.empty()) FWaiting.front()->Wake.notify_one();
  }
}

// The engine

TkezWSLoadBalancerRedis::TkezWSLoadBalancerRedis() = default;

// Stops the thread before the connections and callbacks it uses are destroyed.
TkezWSLoadBalancerRedis::~TkezWSLoadBalancerRedis() {
  Deactivate();
}

std::string TkezWSLoadBalancerRedis::PresenceKey() const {
  return std::string(kezWSRedisPresencePrefix) + ServerGuid;
}

std::string TkezWSLoadBalancerRedis::Key(std::string_view aName) const {
  std::string key(kPrefix);
  key += aName;
  return key;
}

// Only one thread runs; calling Activate while it runs does nothing.
void TkezWSLoadBalancerRedis::Activate() {
  if (FThread.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(FStateLock);
    FStop = false;
  }
  FWake.Take();
  FThread = std::thread([this] { Run(); });
}

// FStop is set under the lock. The notify ends the retry wait and the wake signal ends a
// subscriber wait.
void TkezWSLoadBalancerRedis::Deactivate() {
  if (!FThread.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(FStateLock);
    FStop = true;
  }
  FStateChanged.notify_all();
  FWake.Signal();
  FThread.join();
}

// Reconnect loop: RunLinked returns only on stop and throws on any failure. Failures tear down
// both connections, then the thread waits RetrySeconds (at least one) before trying again.
void TkezWSLoadBalancerRedis::Run() {
  bool reported = false;
  for (;;) {
    try {
      RunLinked();
      reported = false;
    } catch (const std::exception& e) {
      // The exchange makes OnDisconnect fire once per connected period, even when a writer has
      // already cleared the flag.
      const bool wasConnected = FConnected.exchange(false);
      FCommands.Disconnect();
      FSubscriber.Disconnect();
      if (wasConnected) {
        reported = false;
        if (OnDisconnect) OnDisconnect();
      }
      // One report for each outage, however many attempts it takes.
      if (!reported && OnError) OnError(e.what());
      reported = true;
    }
    std::unique_lock<std::mutex> hold(FStateLock);
    if (FStop) break;
    FStateChanged.wait_for(hold, std::chrono::seconds(std::max(RetrySeconds, 1)),
                           [this] { return FStop; });
    if (FStop) break;
  }
  // On a normal stop the presence key is deleted at once, not left to expire.
  if (FConnected.exchange(false)) {
    try {
      FCommands.Command({"DEL", PresenceKey()}, Timeout);
    } catch (const std::exception&) {
      // Gone anyway once it expires.
    }
    FCommands.Disconnect();
    FSubscriber.Disconnect();
    if (OnDisconnect) OnDisconnect();
  }
  // This also covers the paths where the link was never up.
  FSubscriber.Disconnect();
}

// The subscriber connects first and confirms all five subscriptions before anything is marked
// connected, so no message sent after OnConnect is missed.
void TkezWSLoadBalancerRedis::RunLinked() {
  FSubscriber.Connect(Endpoint, Timeout);
  FCommands.Connect(Endpoint, Timeout);
  const std::string channels[] = {Key("broadcast:text"), Key("broadcast:binary"),
                                  Key("server:" + ServerGuid + ":text"),
                                  Key("server:" + ServerGuid + ":binary"), Key("gone")};
  // Redis confirms SUBSCRIBE with one reply per channel, so exactly five replies are read below.
  FSubscriber.Send({"SUBSCRIBE", channels[0], channels[1], channels[2], channels[3], channels[4]});
  for (size_t i = 0; i < std::size(channels); ++i) {
    TkezRedisReply reply;
    if (!FSubscriber.Receive(reply, Timeout, nullptr)) {
      throw EkezRedisError("Redis did not answer in time.");
    }
    if (reply.Type == TkezRedisReply::rrError) throw EkezRedisError("Redis: " + reply.Text);
  }
  RenewPresence();
  // Clients may have moved while the link was down, so cached server lookups are dropped.
  ForgetServers();
  FConnected.store(true);
  if (OnConnect) OnConnect();
  // Renewal comes every third of the presence lifetime. With PresenceSeconds 30 that is every
  // 10000 ms, so two renewals can fail before the key expires.
  const uint64_t renewEvery =
      std::max<uint64_t>(static_cast<uint64_t>(PresenceSeconds) * 1000 / 3, 1);
  uint64_t renewAt = NowMs() + renewEvery;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(FStateLock);
      if (FStop) return;
      // A writer that found the command connection broken has said so.
      if (!FConnected.load()) throw EkezRedisError(FLostReason);
    }
    const uint64_t now = NowMs();
    if (now >= renewAt) {
      RenewPresence();
      renewAt = now + renewEvery;
      continue;
    }
    TkezRedisReply reply;
    // Receive returns false when woken through FWake, and the loop then rechecks FStop and
    // FConnected. Replies that are not pushed messages are ignored.
    if (FSubscriber.Receive(reply, static_cast<int32_t>(renewAt - now), &FWake) &&
        IsMessage(reply)) {
      Deliver(reply.Elements[1].Text, reply.Elements[2].Text);
    }
  }
}

// The presence value is this server's ServerData JSON, set to expire after PresenceSeconds (at
// least one).
void TkezWSLoadBalancerRedis::RenewPresence() {
  TkezWSLoadBalancerServerData data;
  data.Guid = ServerGuid;
  const std::string seconds = std::to_string(std::max(PresenceSeconds, 1));
  FCommands.Command({"SET", PresenceKey(), data.Write(), "EX", seconds}, Timeout);
}

// The channel decides the kind. On "gone" the payload is a client guid, and its cached server is
// forgotten.
void TkezWSLoadBalancerRedis::Deliver(const std::string& aChannel, const std::string& aPayload) {
  if (aChannel == Key("gone")) {
    ForgetServer(aPayload);
    return;
  }
  const bool binary = aChannel.ends_with(":binary");
  const bool broadcast = aChannel.starts_with(Key("broadcast:"));
  try {
    // The payload is copied into a memory stream and unpacked in place. Size and Streaming do not
    // travel, so they are passed as 0 and stmNone.
    if (binary) {
      TMemoryStream stream;
      stream.WriteBuffer(aPayload);
      TkezWSLoadBalancerBinary message;
      message.Read(stream);
      if (broadcast) {
        if (OnBroadCastBinary) {
          OnBroadCastBinary(stream, message.Channel, message.Protocol, message.Exclude,
                            message.Include, 0, stmNone);
        }
      } else if (!message.Guid.empty() && OnWriteDataBinary) {
        OnWriteDataBinary(message.Guid, stream);
      }
      return;
    }
    TkezWSLoadBalancerMessage message;
    message.Read(aPayload);
    if (broadcast) {
      if (OnBroadCastText) {
        OnBroadCastText(message.Text, message.Channel, message.Protocol, message.Exclude,
                        message.Include);
      }
    } else if (!message.Guid.empty() && OnWriteDataText) {
      OnWriteDataText(message.Guid, message.Text);
    }
  } catch (const TkezWSException& e) {
    // A bad message is skipped; the link stays.
    if (OnError) OnError(e.what());
  }
}

// Called from writer threads. The reason is stored under the lock before the flag is cleared, so
// RunLinked throws it, and the wake ends the subscriber's wait.
void TkezWSLoadBalancerRedis::DropLink(const std::string& aError) {
  {
    std::lock_guard<std::mutex> hold(FStateLock);
    FLostReason = aError;
  }
  FConnected.store(false);
  FWake.Signal();
}

bool TkezWSLoadBalancerRedis::Publish(const std::string& aChannel, std::string_view aPayload,
                                      bool aNeedSubscriber) {
  if (!FConnected.load()) return false;
  try {
    const TkezRedisReply reply = FCommands.Command({"PUBLISH", aChannel, aPayload}, Timeout);
    // PUBLISH answers how many subscribers received the message. A write needs at least one,
    // meaning the target server is listening.
    return !aNeedSubscriber || reply.Integer > 0;
  } catch (const std::exception& e) {
    DropLink(e.what());
    return false;
  }
}

bool TkezWSLoadBalancerRedis::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                        const std::string& aProtocol, const std::string& Exclude,
                                        const std::string& Include) {
  TkezWSLoadBalancerMessage message;
  message.Text = aMessage;
  message.Channel = aChannel;
  message.Protocol = aProtocol;
  message.Exclude = Exclude;
  message.Include = Include;
  // A broadcast counts as delivered once published, even if no other server is listening.
  return Publish(Key("broadcast:text"), message.Write(), false);
}

bool TkezWSLoadBalancerRedis::Broadcast(TStream& aStream, const std::string& aChannel,
                                        const std::string& aProtocol, const std::string& Exclude,
                                        const std::string& Include) {
  TkezWSLoadBalancerBinary message;
  message.Channel = aChannel;
  message.Protocol = aProtocol;
  message.Exclude = Exclude;
  message.Include = Include;
  TMemoryStream packed;
  message.WriteCopy(aStream, packed);
  const TBytes& bytes = packed.Bytes();
  return Publish(Key("broadcast:binary"),
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                 false);
}

// Looks in the cache first, then reads the client's key. The count of gone notices is snapshotted
// before the GET.
bool TkezWSLoadBalancerRedis::FindServer(const std::string& aGuid, std::string& aServer) {
  uint64_t notices = 0;
  {
    std::lock_guard<std::mutex> hold(FServersLock);
    if (auto found = FServers.find(aGuid); found != FServers.end()) {
      aServer = found->second;
      return true;
    }
    // Any notice handled during the GET changes the count, and the answer is then returned without
    // being cached.
    notices = FGoneNotices;
  }
  if (!FConnected.load()) return false;
  try {
    const TkezRedisReply reply = FCommands.Command({"GET", Key("client:" + aGuid)}, Timeout);
    if (reply.Type != TkezRedisReply::rrString) return false;
    aServer = reply.Text;
  } catch (const std::exception& e) {
    DropLink(e.what());
    return false;
  }
  std::lock_guard<std::mutex> hold(FServersLock);
  // A notice that came meanwhile may have been this client's, read before the key went.
  if (notices == FGoneNotices) {
    // When the cache is full it is emptied completely rather than trimmed.
    if (FServers.size() >= kRememberedServers) FServers.clear();
    FServers.emplace(aGuid, aServer);
  }
  return true;
}

void TkezWSLoadBalancerRedis::ForgetServer(const std::string& aGuid) {
  std::lock_guard<std::mutex> hold(FServersLock);
  FServers.erase(aGuid);
  ++FGoneNotices;
}

void TkezWSLoadBalancerRedis::ForgetServers() {
  std::lock_guard<std::mutex> hold(FServersLock);
  FServers.clear();
  ++FGoneNotices;
}

bool TkezWSLoadBalancerRedis::WriteData(const std::string& aGuid, const std::string& aMessage) {
  std::string server;
  if (!FindServer(aGuid, server)) return false;
  TkezWSLoadBalancerMessage message;
  message.Guid = aGuid;
  message.Text = aMessage;
  if (Publish(Key("server:" + server + ":text"), message.Write(), true)) return true;
  // No server was listening on that channel, so the cached server is dropped and the next write
  // looks the key up again.
  ForgetServer(aGuid);
  return false;
}

bool TkezWSLoadBalancerRedis::WriteData(const std::string& aGuid, TStream& aStream) {
  std::string server;
  if (!FindServer(aGuid, server)) return false;
  TkezWSLoadBalancerBinary message;
  message.Guid = aGuid;
  TMemoryStream packed;
  message.WriteCopy(aStream, packed);
  const TBytes& bytes = packed.Bytes();
  if (Publish(Key("server:" + server + ":binary"),
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true)) {
    return true;
  }
  ForgetServer(aGuid);
  return false;
}

// A connect sets the client's key to this server with an expiry. A disconnect runs a script that
// deletes the key and publishes the guid on "gone".
bool TkezWSLoadBalancerRedis::ClientConnection(const std::string& aGuid, bool aActive) {
  if (!FConnected.load()) return false;
  try {
    if (aActive) {
      FCommands.Command({"SET", Key("client:" + aGuid), ServerGuid, "EX", kClientKeySeconds},
                        Timeout);
    } else {
      // The key goes and the notice is out in the same step: a server that read the key before
      // sees the notice after.
      FCommands.Command({"EVAL", kClientGone, "1", Key("client:" + aGuid), Key("gone"), aGuid},
                        Timeout);
    }
    return true;
  } catch (const std::exception& e) {
    DropLink(e.what());
    return false;
  }
}
