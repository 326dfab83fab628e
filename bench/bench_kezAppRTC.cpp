// AppRTC signalling over loopback against an in-process server with the protocol attached:
//
//   Relay/<rooms>/<read time-out>: every room's member 1 sends one signalling message over its
//   WebSocket, then the client waits until each member 2 has received its copy; one iteration is
//   one such round. Counters give the latency from send to receipt per message (mean, p50, p99, in
//   µs) and relayed messages per second.
//   RelayEngine/<rooms>/<engine>/<round_ms>: Relay against a server in a process of its own, on a
//   thread per connection (engine 0) or on the readiness engine (1), up to 9,000 rooms: 18,000
//   connections on each side, which one process could not hold within a 20,000-descriptor limit.
//   Run first, while this process has no threads, since the server's process is forked from it.
//   round_ms 0: each round is a burst, as in Relay; otherwise the round's messages are spread
//   evenly over that many ms, so that a message's latency is its own relay's and not its place
//   in the burst.
//   RelayMetrics/<rooms>/<metrics>: Relay with the protocol's relay counters and timing on or
//   off, twice each in the same run.
//   RelayStalled/<rooms>/<send queue>: Relay with one more room per 100 whose member 2 never
//   reads while its member 1 sends it 4 KB every round; the figures are the other rooms'.
//   OnePair/<rooms>: the same rooms, but only room 0 talks, one message in flight at a time: its
//   member 1 sends, the client waits for member 2's copy, then sends the next; the other rooms'
//   connections stay idle. Counters as above.
//   RelayRedis/<rooms>/<mode>: Relay with the rooms in the process (mode 0), in Redis with both
//   members on one instance (1), or in Redis with member 1 on one instance and member 2 on
//   another (2), in the same run; needs KEZ_BENCH_REDIS=redis://HOST:PORT.
//   Join/threads:<n>: "join" POSTs, each on a new connection as the browser's page does, from n
//   client threads over 1000 rooms; items per second are joins per second.
//
// The client side is one thread on epoll for the relay; setting the rooms up (two joins, two
// WebSocket upgrades and two registrations per room) is not timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kezBase_Helpers.h"
#include "kezJSON.h"
#include "kezWebSocket.h"
#include "kezWebSocket_Protocol_AppRTC_Server.h"

namespace {

using Clock = std::chrono::steady_clock;

int32_t DefaultReadTimeOut() {
  return TkezWSOptionsServer().ReadTimeOut;
}

class Socket {
 public:
  // aReceiveBuffer: SO_RCVBUF before connecting (0: the system's).
  explicit Socket(uint16_t port, int aReceiveBuffer = 0)
      : FHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (aReceiveBuffer > 0)
      ::setsockopt(FHandle, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof aReceiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FHandle < 0 ||
        ::connect(FHandle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    int on = 1;
    ::setsockopt(FHandle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(FHandle); }

  int Handle() const { return FHandle; }

  void Send(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t n = ::send(FHandle, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Whatever arrives within a second; "" at the end of the stream.
  std::string ReceiveSome() const {
    pollfd item{FHandle, POLLIN, 0};
    if (::poll(&item, 1, 1000) <= 0) throw std::runtime_error("no answer");
    char buffer[4096];
    ssize_t n = ::recv(FHandle, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  std::string ReceiveAll() const {
    std::string all;
    for (std::string part; !(part = ReceiveSome()).empty();) all += part;
    return all;
  }

 private:
  int FHandle;
};

// A masked client text frame (the key is fixed: the server does not care).
std::string TextFrame(const std::string& payload) {
  static constexpr uint8_t kKey[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  const size_t n = payload.size();
  if (n <= 125) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  }
  frame.append(reinterpret_cast<const char*>(kKey), 4);
  for (size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ kKey[i % 4]));
  return frame;
}

// Complete unmasked server frames at the front of buffer: how many, consumed from it.
int TakeFrames(std::string& buffer) {
  int frames = 0;
  size_t at = 0;
  for (;;) {
    if (buffer.size() - at < 2) break;
    uint64_t length = static_cast<uint8_t>(buffer[at + 1]) & 0x7F;
    size_t header = 2;
    if (length == 126 || length == 127) {
      header += length == 126 ? 2 : 8;
      if (buffer.size() - at < header) break;
      length = 0;
      for (size_t i = 2; i < header; ++i)
        length = (length << 8) | static_cast<uint8_t>(buffer[at + i]);
    }
    if (buffer.size() - at < header + length) break;
    at += header + length;
    ++frames;
  }
  buffer.erase(0, at);
  return frames;
}

std::string Join(uint16_t port, const std::string& room) {
  Socket socket(port);
  socket.Send("POST /kez/protocol/apprtc.morvane/join/" + room +
              " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  std::string response = socket.ReceiveAll();
  size_t body = response.find("\r\n\r\n");
  if (body == std::string::npos) throw std::runtime_error("join failed");
  return response.substr(body + 4);
}

std::string ClientId(const std::string& joinResponse) {
  TkezJSON json;
  json.Read(joinResponse);
  return json.GetNode("params")->GetNode("client_id")->Value().AsString();
}

std::unique_ptr<Socket> Upgrade(uint16_t port) {
  auto socket = std::make_unique<Socket>(port);
  socket->Send(
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: apprtc.morvane\r\n\r\n");
  std::string response;
  while (response.find("\r\n\r\n") == std::string::npos) response += socket->ReceiveSome();
  if (response.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade failed");
  return socket;
}

// A member that registers and then reads nothing, its receive buffer small.
std::unique_ptr<Socket> StalledUpgrade(uint16_t port) {
  auto socket = std::make_unique<Socket>(port, 4096);
  socket->Send(
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: apprtc.morvane\r\n\r\n");
  std::string response;
  while (response.find("\r\n\r\n") == std::string::npos) response += socket->ReceiveSome();
  return socket;
}

struct TServer {
  TkezWebSocketHTTPServer Server;
  TkezWSProtocol_AppRTC_Server Protocol;
  std::mutex LinkLock;
  std::condition_variable LinkChanged;
  bool Linked = false;  // under LinkLock

  // aReadTimeOut: the server's idle wait per pass of a connection's read loop, in ms. aCounting:
  // relays counted and timed for the metrics. aSendQueue: each client's send queue in bytes
  // (drop policy; 0: none). aRedisURL: the rooms in that Redis, shared with other instances,
  // and the server linked to it; returns once the link is up. aEvents: on the readiness engine
  // instead of a thread per connection.
  explicit TServer(int32_t aReadTimeOut = TkezWSOptionsServer().ReadTimeOut, bool aCounting = true,
                   size_t aSendQueue = 0, const std::string& aRedisURL = std::string(),
                   bool aEvents = false) {
    TkezWSOptionsServer options = Server.Options();
    options.ReadTimeOut = aReadTimeOut;
    Server.SetOptions(options);
    if (aEvents) {
      TkezWSIOHandler_Options io = Server.IOHandlerOptions();
      io.IOHandlerType = iohIOCP;
      Server.SetIOHandlerOptions(io);
    }
    Protocol.SetCounting(aCounting);
    TkezWSSendQueue_Options queue;
    queue.Bytes = aSendQueue;
    queue.Policy = TIdSendQueuePolicy::DropOldest;
    Server.SetSendQueue(queue);
    Server.Bindings().Add("127.0.0.1", 0);
    if (!aRedisURL.empty()) ShareRooms(aRedisURL);
    Server.RegisterProtocol(&Protocol);
    Server.SetActive(true);
    if (aRedisURL.empty()) return;
    std::unique_lock<std::mutex> hold(LinkLock);
    if (!LinkChanged.wait_for(hold, std::chrono::seconds(10), [this] { return Linked; })) {
      throw std::runtime_error("the Redis link never came up");
    }
  }
  void ShareRooms(const std::string& aRedisURL) {
    TkezWSLoadBalancerServer_Options balancer = Server.LoadBalancer();
    balancer.Enabled = true;
    balancer.RedisURL = aRedisURL;
    balancer.Guid = kezNewGuidText();
    Server.SetLoadBalancer(balancer);
    Server.OnLoadBalancerConnect = [this](TkezWSConnection*) {
      {
        std::lock_guard<std::mutex> hold(LinkLock);
        Linked = true;
      }
      LinkChanged.notify_all();
    };
    auto rooms = std::make_unique<TkezAppRTCRedisRooms>();
    kezRedisParseURL(aRedisURL, rooms->Endpoint);
    rooms->ServerGuid = balancer.Guid;
    Protocol.SetRedisRooms(std::move(rooms));
  }
  ~TServer() {
    Server.SetActive(false);
    Server.UnRegisterProtocol(&Protocol);
  }
  uint16_t Port() { return Server.Bindings()[0]->Port(); }
};

// A TServer in a child process of its own, until this object goes. The child is forked from
// this process, so make it while this process runs no other threads.
class TForkedServer {
 public:
  explicit TForkedServer(bool aEvents) {
    int toParent[2];
    int toChild[2];
    if (::pipe2(toParent, O_CLOEXEC) != 0 || ::pipe2(toChild, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    FChild = ::fork();
    if (FChild < 0) throw std::runtime_error("fork failed");
    if (FChild == 0) {
      ::close(toParent[0]);
      ::close(toChild[1]);
      Serve(aEvents, toParent[1], toChild[0]);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    FToChild = toChild[1];
    const bool started = ::read(toParent[0], &FPort, sizeof FPort) == sizeof FPort;
    ::close(toParent[0]);
    if (!started) {
      Stop();
      throw std::runtime_error("the server's process did not start");
    }
  }
  TForkedServer(const TForkedServer&) = delete;
  TForkedServer& operator=(const TForkedServer&) = delete;
  ~TForkedServer() { Stop(); }

  uint16_t Port() const { return FPort; }

 private:
  // The child: serves until this process closes its end of the pipe, then ends without taking
  // the server down (the kernel closes its sockets).
  [[noreturn]] static void Serve(bool aEvents, int aToParent, int aFromParent) {
    try {
      auto* server = new TServer(DefaultReadTimeOut(), true, 0, std::string(), aEvents);
      const uint16_t port = server->Port();
      if (::write(aToParent, &port, sizeof port) != sizeof port) ::_exit(1);
      char byte;
      while (::read(aFromParent, &byte, 1) < 0 && errno == EINTR) {
      }
    } catch (const std::exception&) {
      ::_exit(1);
    }
    ::_exit(0);
  }

  // Tells the child to end and waits for it, at most 30 s before killing it.
  void Stop() {
    if (FToChild >= 0) ::close(FToChild);
    FToChild = -1;
    for (int waited = 0; waited < 300; ++waited) {
      if (::waitpid(FChild, nullptr, WNOHANG) == FChild) return;
      ::usleep(100000);
    }
    ::kill(FChild, SIGKILL);
    ::waitpid(FChild, nullptr, 0);
  }

  pid_t FChild = -1;
  int FToChild = -1;
  uint16_t FPort = 0;
};

// rooms rooms, both members joined and registered.
struct TRelayBed {
  // Null when the server runs elsewhere.
  std::unique_ptr<TServer> Server;
  std::vector<std::unique_ptr<Socket>> Senders;
  std::vector<std::unique_ptr<Socket>> Receivers;
  std::vector<std::string> Buffers;
  int Epoll = ::epoll_create1(EPOLL_CLOEXEC);

  // Rooms whose member 2 never reads; member 1 sends them a larger message every round.
  std::vector<std::unique_ptr<Socket>> StalledSenders;
  std::vector<std::unique_ptr<Socket>> StalledReceivers;
  std::vector<bool> StalledBlocked;

  // Rooms in Redis: member 1 of each on this bed's server, member 2 on a second instance when
  // aCrossInstances, else on the same one.
  std::unique_ptr<TServer> Second;
  TRelayBed(int rooms, const std::string& aRedisURL, bool aCrossInstances)
      : Server(std::make_unique<TServer>(DefaultReadTimeOut(), true, 0, aRedisURL)) {
    if (aCrossInstances) {
      Second = std::make_unique<TServer>(DefaultReadTimeOut(), true, 0, aRedisURL);
    }
    SetUpRooms(rooms, Server->Port(), Second ? Second->Port() : Server->Port(), 10000);
  }

  // Against a server listening on aPort elsewhere.
  TRelayBed(int rooms, uint16_t aPort) { SetUpRooms(rooms, aPort, aPort); }

  TRelayBed(int rooms, int32_t aReadTimeOut, bool aCounting = true, int aStalled = 0,
            size_t aSendQueue = 0)
      : Server(std::make_unique<TServer>(aReadTimeOut, aCounting, aSendQueue)) {
    const uint16_t port = Server->Port();
    StalledBlocked.assign(static_cast<size_t>(aStalled), false);
    for (int n = 0; n < aStalled; ++n) {
      const std::string room = "stalled" + std::to_string(n);
      const std::string idA = ClientId(Join(port, room));
      const std::string idB = ClientId(Join(port, room));
      StalledReceivers.push_back(StalledUpgrade(port));
      StalledReceivers.back()->Send(TextFrame(R"({"cmd":"register","roomid":")" + room +
                                              R"(","clientid":")" + idB + R"("})"));
      StalledSenders.push_back(Upgrade(port));
      StalledSenders.back()->Send(TextFrame(R"({"cmd":"register","roomid":")" + room +
                                            R"(","clientid":")" + idA + R"("})"));
    }
    SetUpRooms(rooms, port, port);
  }

  // Member 1 of each room joins and registers on portA, member 2 on portB.
  // aReadyTimeoutMs: how long a round proving them ready may take. With Redis a relay sent before
  // its receiver registered is handed over at the registration, however late: a round that
  // gave up on it would find it in the next.
  void SetUpRooms(int rooms, uint16_t portA, uint16_t portB, int aReadyTimeoutMs = 200) {
    for (int n = 0; n < rooms; ++n) {
      const std::string room = "room" + std::to_string(n);
      const std::string idA = ClientId(Join(portA, room));
      const std::string idB = ClientId(Join(portB, room));
      Senders.push_back(Upgrade(portA));
      Receivers.push_back(Upgrade(portB));
      Senders.back()->Send(TextFrame(R"({"cmd":"register","roomid":")" + room +
                                     R"(","clientid":")" + idA + R"("})"));
      Receivers.back()->Send(TextFrame(R"({"cmd":"register","roomid":")" + room +
                                       R"(","clientid":")" + idB + R"("})"));
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = static_cast<uint32_t>(n);
      ::epoll_ctl(Epoll, EPOLL_CTL_ADD, Receivers.back()->Handle(), &event);
    }
    Buffers.resize(static_cast<size_t>(rooms));
    // Registration is asynchronous: a relay round that reaches every room proves it done.
    std::vector<double> ignored;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (Round(ignored, aReadyTimeoutMs)) return;
    }
    throw std::runtime_error("rooms never became ready");
  }
  ~TRelayBed() { ::close(Epoll); }

  static const std::string& Message() {
    static const std::string frame =
        TextFrame(R"({"cmd":"send","msg":"{\"type\":\"candidate\",\"label\":0}"})");
    return frame;
  }

  // Room n's member 1 sends one message and the client waits for member 2's copy alone; false
  // after timeoutMs without it. Appends the latency in µs.
  bool Single(size_t n, std::vector<double>& latencies, int timeoutMs = 5000) {
    const Clock::time_point sent = Clock::now();
    Senders[n]->Send(Message());
    char buffer[4096];
    for (;;) {
      pollfd item{Receivers[n]->Handle(), POLLIN, 0};
      if (::poll(&item, 1, timeoutMs) <= 0) return false;
      ssize_t got = ::recv(item.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      const Clock::time_point now = Clock::now();
      if (got <= 0) continue;
      Buffers[n].append(buffer, static_cast<size_t>(got));
      const int frames = TakeFrames(Buffers[n]);
      if (frames > 1) throw std::runtime_error("more copies than messages");
      if (frames == 1) {
        latencies.push_back(std::chrono::duration<double, std::micro>(now - sent).count());
        return true;
      }
    }
  }

  // Sends one message per room and waits until all arrived (false after timeoutMs without
  // progress); appends each message's latency in µs.
  static const std::string& StalledMessage() {
    static const std::string frame =
        TextFrame(R"({"cmd":"send","msg":")" + std::string(4000, 'x') + R"("})");
    return frame;
  }

  bool Round(std::vector<double>& latencies, int timeoutMs = 5000) {
    // Best effort: without send queues the stalled room's thread stops reading its sender too,
    // whose socket then fills; a sender whose frame went out in part sends no more.
    for (size_t n = 0; n < StalledSenders.size(); ++n) {
      if (StalledBlocked[n]) continue;
      const ssize_t sent = ::send(StalledSenders[n]->Handle(), StalledMessage().data(),
                                  StalledMessage().size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      StalledBlocked[n] = sent != static_cast<ssize_t>(StalledMessage().size());
    }
    const size_t rooms = Senders.size();
    std::vector<Clock::time_point> sent(rooms);
    for (size_t n = 0; n < rooms; ++n) {
      sent[n] = Clock::now();
      Senders[n]->Send(Message());
    }
    size_t pending = rooms;
    while (pending > 0) {
      int ready = ::epoll_wait(Epoll, FEvents.data(), static_cast<int>(FEvents.size()), timeoutMs);
      if (ready <= 0) return false;
      pending -= TakeArrivals(ready, sent, latencies);
    }
    return true;
  }

  // One message per room as well, but spread evenly over aPeriod instead of sent in one burst:
  // a steady load of rooms / aPeriod messages, each timed from its own send to its receipt.
  bool PacedRound(std::vector<double>& latencies, std::chrono::microseconds aPeriod,
                  int timeoutMs = 5000) {
    const size_t rooms = Senders.size();
    std::vector<Clock::time_point> sent(rooms);
    const Clock::time_point start = Clock::now();
    const auto due = [&](size_t n) {
      return start + aPeriod * static_cast<int64_t>(n) / static_cast<int64_t>(rooms);
    };
    size_t next = 0;
    size_t pending = rooms;
    while (pending > 0) {
      for (; next < rooms && due(next) <= Clock::now(); ++next) {
        sent[next] = Clock::now();
        Senders[next]->Send(Message());
      }
      timespec wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
      if (next < rooms) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(due(next) - Clock::now());
        const int64_t nanoseconds = std::max<int64_t>(0, left.count());
        wait = timespec{static_cast<time_t>(nanoseconds / 1000000000),
                        static_cast<long>(nanoseconds % 1000000000)};
      }
      const int ready =
          ::epoll_pwait2(Epoll, FEvents.data(), static_cast<int>(FEvents.size()), &wait, nullptr);
      if (ready < 0 && errno != EINTR) return false;
      if (ready == 0 && next == rooms) return false;
      if (ready > 0) pending -= TakeArrivals(ready, sent, latencies);
    }
    return true;
  }

 private:
  // Reads the receivers epoll reported in FEvents[0, ready); appends the latency of every copy
  // that arrived complete, timed from sent[room]; returns how many did.
  size_t TakeArrivals(int ready, const std::vector<Clock::time_point>& sent,
                      std::vector<double>& latencies) {
    const Clock::time_point now = Clock::now();
    size_t arrived = 0;
    char buffer[4096];
    for (int i = 0; i < ready; ++i) {
      const uint32_t n = FEvents[static_cast<size_t>(i)].data.u32;
      ssize_t got = ::recv(Receivers[n]->Handle(), buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got <= 0) continue;
      Buffers[n].append(buffer, static_cast<size_t>(got));
      for (int frames = TakeFrames(Buffers[n]); frames > 0; --frames) {
        latencies.push_back(std::chrono::duration<double, std::micro>(now - sent[n]).count());
        ++arrived;
      }
    }
    return arrived;
  }

  std::vector<epoll_event> FEvents = std::vector<epoll_event>(256);
};

double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

void Report(benchmark::State& state, std::vector<double>& latencies) {
  double sum = 0;
  for (double value : latencies) sum += value;
  state.counters["mean_us"] = latencies.empty() ? 0 : sum / static_cast<double>(latencies.size());
  state.counters["p50_us"] = Percentile(latencies, 0.50);
  state.counters["p99_us"] = Percentile(latencies, 0.99);
  state.SetItemsProcessed(static_cast<int64_t>(latencies.size()));
}

const int32_t kDefaultReadTimeOut = DefaultReadTimeOut();

// Registered first, so that the server's process is forked from a process without threads.
void RelayEngine(benchmark::State& state) {
  const int rooms = static_cast<int>(state.range(0));
  const std::chrono::milliseconds period(state.range(2));
  TForkedServer server(state.range(1) != 0);
  std::vector<double> latencies;
  {
    TRelayBed bed(rooms, server.Port());
    for (auto _ : state) {
      const bool arrived =
          period.count() > 0 ? bed.PacedRound(latencies, period) : bed.Round(latencies);
      if (!arrived) {
        state.SkipWithError("a relayed message did not arrive");
        break;
      }
    }
  }
  Report(state, latencies);
}
BENCHMARK(RelayEngine)
    ->ArgNames({"rooms", "engine", "round_ms"})
    ->Args({1000, 0, 0})
    ->Args({1000, 1, 0})
    ->Iterations(100)
    ->UseRealTime();
// A connection of the thread engine takes two descriptors (its socket and its wake-up), so 4,500
// rooms are the most it holds within 20,000.
BENCHMARK(RelayEngine)
    ->ArgNames({"rooms", "engine", "round_ms"})
    ->Args({4500, 0, 0})
    ->Args({4500, 1, 0})
    ->Args({9000, 1, 0})
    ->Iterations(30)
    ->UseRealTime();
// Rounds spread over a second: every room sends one message a second, as rooms setting up calls
// do, rather than all rooms in the same instant.
BENCHMARK(RelayEngine)
    ->ArgNames({"rooms", "engine", "round_ms"})
    ->Args({1000, 0, 1000})
    ->Args({1000, 1, 1000})
    ->Args({4500, 0, 1000})
    ->Args({4500, 1, 1000})
    ->Args({9000, 1, 1000})
    ->Iterations(5)
    ->UseRealTime();

// The same relay with the rooms in Redis (KEZ_BENCH_REDIS, redis://HOST:PORT, set by
// scripts/bench-apprtc.sh): mode 0 is the rooms in the process, beside them in the same run,
// mode 1 both members on one instance over Redis, mode 2 the members on two instances.
void RelayRedis(benchmark::State& state) {
  const char* url = std::getenv("KEZ_BENCH_REDIS");
  if (url == nullptr || *url == '\0') {
    state.SkipWithError("KEZ_BENCH_REDIS is not set");
    for (auto _ : state) {
    }
    return;
  }
  const int rooms = static_cast<int>(state.range(0));
  const int64_t mode = state.range(1);
  std::unique_ptr<TRelayBed> bed =
      mode == 0 ? std::make_unique<TRelayBed>(rooms, kDefaultReadTimeOut)
                : std::make_unique<TRelayBed>(rooms, std::string(url), mode == 2);
  std::vector<double> latencies;
  for (auto _ : state) {
    if (!bed->Round(latencies)) {
      state.SkipWithError("a relayed message did not arrive");
      break;
    }
  }
  Report(state, latencies);
}
BENCHMARK(RelayRedis)
    ->ArgNames({"rooms", "mode"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Iterations(3000)
    ->UseRealTime();
BENCHMARK(RelayRedis)
    ->ArgNames({"rooms", "mode"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({100, 2})
    ->Iterations(200)
    ->UseRealTime();
BENCHMARK(RelayRedis)
    ->ArgNames({"rooms", "mode"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->Iterations(50)
    ->UseRealTime();

// Fixed iterations: the rooms are set up once per run, outside the timing.
void Relay(benchmark::State& state) {
  TRelayBed bed(static_cast<int>(state.range(0)), static_cast<int32_t>(state.range(1)));
  std::vector<double> latencies;
  for (auto _ : state) {
    if (!bed.Round(latencies)) {
      state.SkipWithError("a relayed message did not arrive");
      break;
    }
  }
  Report(state, latencies);
}
// The default read time-out, and a longer one: with connection threads that sleep until input
// the two should not differ (when they polled, the 10 ms wake-ups of 2000 idle threads cost 20
// to 35 times the messages per second).
BENCHMARK(Relay)
    ->ArgNames({"rooms", "read_timeout_ms"})
    ->Args({1, kDefaultReadTimeOut})
    ->Iterations(5000)
    ->UseRealTime();
BENCHMARK(Relay)
    ->ArgNames({"rooms", "read_timeout_ms"})
    ->Args({100, kDefaultReadTimeOut})
    ->Iterations(300)
    ->UseRealTime();
BENCHMARK(Relay)
    ->ArgNames({"rooms", "read_timeout_ms"})
    ->Args({1000, kDefaultReadTimeOut})
    ->Iterations(100)
    ->UseRealTime();
BENCHMARK(Relay)
    ->ArgNames({"rooms", "read_timeout_ms"})
    ->Args({1000, 500})
    ->Iterations(100)
    ->UseRealTime();

// The cost of the metrics: relays counted and timed, or not, in the same run.
void RelayMetrics(benchmark::State& state) {
  TRelayBed bed(static_cast<int>(state.range(0)), kDefaultReadTimeOut, state.range(1) != 0);
  std::vector<double> latencies;
  for (auto _ : state) {
    if (!bed.Round(latencies)) {
      state.SkipWithError("a relayed message did not arrive");
      break;
    }
  }
  Report(state, latencies);
}
BENCHMARK(RelayMetrics)
    ->ArgNames({"rooms", "metrics"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Iterations(300)
    ->UseRealTime();

// One room in 100 whose member 2 stopped reading while its member 1 goes on sending: the other
// rooms' figures beside Relay/rooms:100. With send queues (64 KiB, drop) or without, where only
// the stalled room's sender's thread waits on the full socket.
void RelayStalled(benchmark::State& state) {
  TRelayBed bed(static_cast<int>(state.range(0)), kDefaultReadTimeOut, true,
                static_cast<int>(state.range(0) / 100), static_cast<size_t>(state.range(1)));
  std::vector<double> latencies;
  for (auto _ : state) {
    if (!bed.Round(latencies)) {
      state.SkipWithError("a relayed message did not arrive");
      break;
    }
  }
  Report(state, latencies);
}
BENCHMARK(RelayStalled)
    ->ArgNames({"rooms", "send_queue"})
    ->Args({100, 0})
    ->Args({100, 64 * 1024})
    ->Iterations(300)
    ->UseRealTime();

// One message in flight among idle rooms: what the idle connections cost the one that talks.
// With 1 room it is the reference.
void OnePair(benchmark::State& state) {
  TRelayBed bed(static_cast<int>(state.range(0)), kDefaultReadTimeOut);
  std::vector<double> latencies;
  for (auto _ : state) {
    if (!bed.Single(0, latencies)) {
      state.SkipWithError("a relayed message did not arrive");
      break;
    }
  }
  Report(state, latencies);
}
BENCHMARK(OnePair)->ArgNames({"rooms"})->Arg(1)->Arg(1000)->Iterations(5000)->UseRealTime();

// The threads' loops start and finish together, so thread 0 owns the server around them.
void Join(benchmark::State& state) {
  static std::unique_ptr<TServer> server;
  static std::atomic<int64_t> next{0};
  if (state.thread_index() == 0) server = std::make_unique<TServer>();
  for (auto _ : state) {
    const std::string room = "room" + std::to_string(next++ % 1000);
    if (Join(server->Port(), room).empty()) {
      state.SkipWithError("empty join response");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) server.reset();
}
BENCHMARK(Join)->Threads(1)->Threads(4)->Iterations(1500)->UseRealTime();

}  // namespace
