// A WebSocket load client on epoll, for echo servers:
//
//   kezLoadClient echo      -port P [-host H] [-tls] [-c N] [-d D] [-size S] [-seconds T]
//                           [-binary] [-stalled K]
//   kezLoadClient idle      -port P [-host H] [-tls] [-c N] [-seconds T] [-pid PID]
//   kezLoadClient handshake -port P [-host H] [-tls] [-c N] [-seconds T]
//   kezLoadClient firstbyte -port P [-host H] [-n N] [-upgrade]
//   kezLoadClient fanout    -ports P1,P2,... [-host H] [-c N] [-d D] [-size S] [-seconds T]
//
// -tls: every connection speaks TLS first (OpenSSL, the negotiated version, the server's
// certificate not checked, no session resumption: each handshake is a full one).
//
// echo: N connections each keep D messages of S bytes in flight and send a new one for every
// echo; prints messages and bytes per second and the latency percentiles. With -stalled, K more
// connections (a 4 KiB receive buffer) each send 256 messages of 64 KiB once open and never read
// again: readers that stopped, beside which the others' figures are measured.
// idle: opens N connections, holds them T seconds, prints the server's resident memory (from
// /proc/PID/status) before and after, and per connection; and the CPU time that the server
// (from /proc/PID/stat) and this client used while holding them, after all were open.
// handshake: N connections at a time open, complete the handshake, send a close frame and close;
// prints handshakes per second.
// firstbyte: N times, one connection at a time (blocking, plain): connect, send a GET of
// /kezWebSockets.js (or, with -upgrade, a WebSocket upgrade) and time from before connect() to
// the first byte of the response; prints the percentiles in µs.
// fanout: N connections spread over the ports in turn (servers that share broadcasts, such as
// kezEchoServer -redis); the first one keeps D messages "broadcast:<sequence><padding>" of S
// bytes in flight, each replaced once every connection has received it. Prints deliveries and
// broadcasts per second, the latency of each delivery and the time until a broadcast reached
// every connection.
//
// Output is one line of "name=value" pairs, for scripts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct TOptions {
  std::string Mode;
  std::string Host = "127.0.0.1";
  int Port = 0;
  std::vector<int> Ports;  // fanout
  int Connections = 1;
  int InFlight = 1;
  size_t Size = 32;
  double Seconds = 5;
  bool Binary = false;
  bool TLS = false;
  int Pid = 0;
  int Count = 1000;
  bool Upgrade = false;
  int Stalled = 0;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "kezLoadClient: %s\n", what.c_str());
  std::exit(2);
}

TOptions ParseOptions(int argc, char** argv) {
  if (argc < 2) Fail("usage: kezLoadClient echo|idle|handshake|firstbyte|fanout -port P [...]");
  TOptions options;
  options.Mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value of " + name);
      return argv[++i];
    };
    if (name == "-host")
      options.Host = value();
    else if (name == "-port")
      options.Port = std::stoi(value());
    else if (name == "-ports") {
      const std::string list = value();
      for (size_t at = 0; at < list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        options.Ports.push_back(std::stoi(list.substr(at, comma - at)));
        at = comma + 1;
      }
      if (!options.Ports.empty()) options.Port = options.Ports.front();
    } else if (name == "-c")
      options.Connections = std::stoi(value());
    else if (name == "-d")
      options.InFlight = std::stoi(value());
    else if (name == "-size")
      options.Size = std::stoul(value());
    else if (name == "-seconds")
      options.Seconds = std::stod(value());
    else if (name == "-binary")
      options.Binary = true;
    else if (name == "-tls")
      options.TLS = true;
    else if (name == "-pid")
      options.Pid = std::stoi(value());
    else if (name == "-n")
      options.Count = std::stoi(value());
    else if (name == "-upgrade")
      options.Upgrade = true;
    else if (name == "-stalled")
      options.Stalled = std::stoi(value());
    else
      Fail("unknown switch " + name);
  }
  if (options.Port <= 0) Fail("-port (or -ports) is required");
  if (options.Ports.empty()) options.Ports.push_back(options.Port);
  return options;
}

// Resident memory of a process in KiB, 0 when unknown.
long ResidentKiB(int pid) {
  if (pid <= 0) return 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// CPU seconds (user and system, all threads) of a process so far, -1 when unknown.
double ProcessCPUSeconds(int pid) {
  if (pid <= 0) return -1;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields count from after its last ')'.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(end + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // fields[0] is field 3 (state): utime and stime are fields 14 and 15.
  if (fields.size() < 13) return -1;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

sockaddr_storage Resolve(const std::string& host, int port, socklen_t& length) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    Fail("cannot resolve " + host);
  }
  sockaddr_storage address{};
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  length = found->ai_addrlen;
  freeaddrinfo(found);
  return address;
}

struct TSSLFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// One client connection: the TLS handshake when asked for, the opening handshake, then masked
// frames out and server frames in.
class TClient {
 public:
  enum class TState { Connecting, Handshake, Open, Closing, Closed };

  TState State = TState::Connecting;
  int Fd = -1;
  std::unique_ptr<SSL, TSSLFree> TLS;  // null: plain bytes
  bool TLSReady = false;
  std::string Out;  // bytes not yet written
  size_t OutPos = 0;
  std::string In;                      // bytes not yet parsed
  std::deque<Clock::time_point> Sent;  // echo mode: send times of messages in flight
  uint64_t Echoes = 0;                 // echo mode: messages that came back while measured
  bool Stalled = false;                // reads nothing once open
  uint8_t MessageOpCode = 0;           // the data message being received
  size_t MessageLength = 0;
  Clock::time_point Started;

  ~TClient() {
    if (Fd >= 0) ::close(Fd);
  }

  void Queue(const std::string& bytes) { Out += bytes; }

  // Advances the TLS handshake: 1 done, 0 waiting for the socket, -1 failed.
  int HandshakeTLS() {
    ERR_clear_error();
    int result = SSL_connect(TLS.get());
    if (result == 1) {
      TLSReady = true;
      return 1;
    }
    return Retry(result) ? 0 : -1;
  }

  // Writes what it can; false on a failure.
  bool Flush() {
    if (TLS && !TLSReady) return true;
    while (OutPos < Out.size()) {
      if (TLS) {
        size_t written = 0;
        ERR_clear_error();
        int result = SSL_write_ex(TLS.get(), Out.data() + OutPos, Out.size() - OutPos, &written);
        if (result != 1) return Retry(result);
        OutPos += written;
        continue;
      }
      ssize_t n = ::send(Fd, Out.data() + OutPos, Out.size() - OutPos, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      OutPos += static_cast<size_t>(n);
    }
    Out.clear();
    OutPos = 0;
    return true;
  }

  // Reads what is there; false at the end of the stream or on a failure.
  bool Fill() {
    char buffer[65536];
    if (TLS) {
      if (!TLSReady) return true;
      for (;;) {
        size_t n = 0;
        ERR_clear_error();
        int result = SSL_read_ex(TLS.get(), buffer, sizeof buffer, &n);
        if (result != 1) return Retry(result);
        In.append(buffer, n);
      }
    }
    for (;;) {
      ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        In.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return false;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

 private:
  // Whether a TLS call that did not complete only waits for the socket.
  bool Retry(int result) const {
    int error = SSL_get_error(TLS.get(), result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }
};

const char* kRequest =
    "GET / HTTP/1.1\r\nHost: load\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A masked frame. The mask is random per frame; masking goes a word at a time.
std::string Frame(uint8_t opcode, const std::string& payload, std::mt19937& random) {
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | opcode));
  const size_t n = payload.size();
  if (n <= 125) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  }
  uint32_t key = random();
  char mask[4];
  std::memcpy(mask, &key, 4);
  frame.append(mask, 4);
  size_t start = frame.size();
  frame.append(payload);
  char* data = frame.data() + start;
  uint64_t word;
  std::memcpy(&word, mask, 4);
  std::memcpy(reinterpret_cast<char*>(&word) + 4, mask, 4);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= word;
    std::memcpy(data + i, &chunk, 8);
  }
  for (; i < n; ++i) data[i] ^= mask[i % 4];
  return frame;
}

// The length of the first complete server frame in In, or 0; its opcode and payload span.
size_t ParseFrame(std::string_view in, uint8_t& opcode, bool& fin, size_t& payloadStart,
                  size_t& payloadLength) {
  if (in.size() < 2) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
  opcode = bytes[0] & 0x0F;
  fin = (bytes[0] & 0x80) != 0;
  uint64_t n = bytes[1] & 0x7F;
  size_t header = 2;
  if (n == 126) {
    if (in.size() < 4) return 0;
    n = (uint64_t{bytes[2]} << 8) | bytes[3];
    header = 4;
  } else if (n == 127) {
    if (in.size() < 10) return 0;
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | bytes[2 + i];
    header = 10;
  }
  if (in.size() < header + n) return 0;
  payloadStart = header;
  payloadLength = static_cast<size_t>(n);
  return header + static_cast<size_t>(n);
}

class TLoad {
 public:
  explicit TLoad(const TOptions& options) : FOptions(options), FRandom(12345) {
    for (int port : options.Ports) {
      FAddresses.emplace_back();
      FAddresses.back().first = Resolve(options.Host, port, FAddresses.back().second);
    }
    FEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (FEpoll < 0) Fail("epoll_create1");
    FPayload.assign(options.Size, 'x');
    for (size_t i = 0; i < FPayload.size(); ++i) FPayload[i] = static_cast<char>('a' + i % 26);
    if (options.TLS) {
      FTLS = SSL_CTX_new(TLS_client_method());
      if (FTLS == nullptr) Fail("SSL_CTX_new");
      SSL_CTX_set_verify(FTLS, SSL_VERIFY_NONE, nullptr);
      // Out may grow (and move) while a record waits to be retried.
      SSL_CTX_set_mode(FTLS, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      SSL_CTX_set_session_cache_mode(FTLS, SSL_SESS_CACHE_OFF);
    }
  }
  ~TLoad() {
    ::close(FEpoll);
    SSL_CTX_free(FTLS);
  }

  // A connection to the server of the given port (an index into -ports).
  std::unique_ptr<TClient> Open(size_t server = 0, bool stalled = false) {
    const auto& [address, addressLength] = FAddresses[server % FAddresses.size()];
    auto client = std::make_unique<TClient>();
    client->Fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client->Fd < 0) Fail(std::string("socket: ") + std::strerror(errno));
    int on = 1;
    ::setsockopt(client->Fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (stalled) {
      // Before connect, so that the window it offers is small too.
      int small = 4096;
      ::setsockopt(client->Fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      client->Stalled = true;
    }
    client->Started = Clock::now();
    if (FTLS != nullptr) {
      client->TLS.reset(SSL_new(FTLS));
      if (!client->TLS || SSL_set_fd(client->TLS.get(), client->Fd) != 1) Fail("SSL_new");
      SSL_set_connect_state(client->TLS.get());
    }
    if (::connect(client->Fd, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0 &&
        errno != EINPROGRESS) {
      Fail(std::string("connect: ") + std::strerror(errno));
    }
    client->Queue(kRequest);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.ptr = client.get();
    epoll_ctl(FEpoll, EPOLL_CTL_ADD, client->Fd, &event);
    return client;
  }

  // Runs the loop until done() or the deadline; onOpen, onMessage and onClosed drive the mode.
  template <class OnOpen, class OnMessage, class OnClosed, class Done>
  void Run(Clock::time_point deadline, OnOpen onOpen, OnMessage onMessage, OnClosed onClosed,
           Done done) {
    epoll_event events[256];
    while (!done() && Clock::now() < deadline) {
      int count = epoll_wait(FEpoll, events, 256, 10);
      for (int i = 0; i < count; ++i) {
        auto* client = static_cast<TClient*>(events[i].data.ptr);
        if (client->State == TClient::TState::Closed) continue;
        if (client->TLS && !client->TLSReady) {
          int step = client->HandshakeTLS();
          if (step < 0) Close(client, onClosed);
          if (step <= 0) continue;
        }
        if (!client->Flush()) {
          Close(client, onClosed);
          continue;
        }
        if (client->State == TClient::TState::Connecting)
          client->State = TClient::TState::Handshake;
        // Edge-triggered: input left unread raises no further readiness.
        if (client->Stalled && client->State == TClient::TState::Open) continue;
        bool open = client->Fill();
        Process(client, onOpen, onMessage);
        if (!client->Flush()) open = false;
        if (!open) Close(client, onClosed);
      }
    }
  }

  template <class OnClosed>
  void Close(TClient* client, OnClosed& onClosed) {
    if (client->State == TClient::TState::Closed) return;
    client->State = TClient::TState::Closed;
    epoll_ctl(FEpoll, EPOLL_CTL_DEL, client->Fd, nullptr);
    ::close(client->Fd);
    client->Fd = -1;
    onClosed(client);
  }

  std::string Message() { return Frame(FOptions.Binary ? 2 : 1, FPayload, FRandom); }
  std::string Text(const std::string& payload) { return Frame(1, payload, FRandom); }
  std::string CloseFrame() { return Frame(8, std::string("\x03\xe8", 2), FRandom); }

 private:
  template <class OnOpen, class OnMessage>
  void Process(TClient* client, OnOpen& onOpen, OnMessage& onMessage) {
    if (client->State == TClient::TState::Handshake) {
      size_t end = client->In.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (client->In.compare(0, 12, "HTTP/1.1 101") != 0) Fail("handshake refused");
      client->In.erase(0, end + 4);
      client->State = TClient::TState::Open;
      onOpen(client);
    }
    // A message may come in several frames: it counts once, with its whole length, at its
    // last frame.
    size_t consumed = 0;
    for (;;) {
      uint8_t opcode;
      bool fin;
      size_t start, length;
      size_t size =
          ParseFrame(std::string_view(client->In).substr(consumed), opcode, fin, start, length);
      if (size == 0) break;
      consumed += size;
      // The last frame's payload (the whole message's, unless fragmented).
      const std::string_view payload =
          std::string_view(client->In).substr(consumed - size + start, length);
      if (opcode >= 8) {
        onMessage(client, opcode, length, payload);
        continue;
      }
      if (opcode != 0) client->MessageOpCode = opcode;
      client->MessageLength += length;
      if (!fin) continue;
      onMessage(client, client->MessageOpCode, client->MessageLength, payload);
      client->MessageLength = 0;
    }
    if (consumed) client->In.erase(0, consumed);
  }

  const TOptions& FOptions;
  std::mt19937 FRandom;
  std::vector<std::pair<sockaddr_storage, socklen_t>> FAddresses;
  int FEpoll = -1;
  SSL_CTX* FTLS = nullptr;
  std::string FPayload;
};

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return values[index];
}

int RunEcho(const TOptions& options) {
  TLoad load(options);
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < options.Connections; ++i) clients.push_back(load.Open());
  std::vector<std::unique_ptr<TClient>> stalled;
  for (int i = 0; i < options.Stalled; ++i) stalled.push_back(load.Open(0, true));
  int stalledOpen = 0;
  const std::string stalledMessage = load.Text(std::string(64 * 1024, 's'));
  int open = 0;
  int closed = 0;
  uint64_t messages = 0;
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  // Nothing counts until every connection is open and the clock starts.
  Clock::time_point measureFrom = Clock::time_point::max();
  auto send = [&](TClient* client) {
    client->Sent.push_back(Clock::now());
    client->Queue(load.Message());
  };
  auto onOpen = [&](TClient* client) {
    if (client->Stalled) {
      ++stalledOpen;
      for (int i = 0; i < 256; ++i) client->Queue(stalledMessage);
      return;
    }
    ++open;
    for (int i = 0; i < options.InFlight; ++i) send(client);
  };
  // Every echo is answered with the next message, in the warm-up too.
  auto onMessage = [&](TClient* client, uint8_t opcode, size_t length, std::string_view) {
    if (opcode != 1 && opcode != 2) return;
    if (length != options.Size) Fail("echo of the wrong size");
    if (client->Sent.empty()) Fail("echo of a message never sent");
    const Clock::time_point sent = client->Sent.front();
    client->Sent.pop_front();
    if (sent >= measureFrom) {
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      ++messages;
      ++client->Echoes;
    }
    send(client);
  };
  auto onClosed = [&](TClient*) { ++closed; };
  load.Run(Clock::now() + std::chrono::seconds(30), onOpen, onMessage, onClosed, [&] {
    return open + closed >= options.Connections && stalledOpen + closed >= options.Stalled;
  });
  if (closed > 0) Fail("connections refused during the warm-up");
  measureFrom = Clock::now();
  const double serverFrom = ProcessCPUSeconds(options.Pid);
  const auto deadline = measureFrom + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options.Seconds));
  load.Run(deadline, onOpen, onMessage, onClosed, [] { return false; });
  const double seconds = std::chrono::duration<double>(Clock::now() - measureFrom).count();
  const double serverTo = ProcessCPUSeconds(options.Pid);
  // The server's CPU time per echoed message: what a rate on a shared machine hides.
  const double serverCPUPerMessage = serverFrom < 0 || serverTo < 0 || messages == 0
                                         ? -1.0
                                         : (serverTo - serverFrom) * 1e6 / messages;
  // A connection that the server starves shows up here.
  uint64_t fewest = UINT64_MAX;
  for (const auto& client : clients) fewest = std::min(fewest, client->Echoes);
  // What the readers that stopped still have to send: the server stopped taking it.
  size_t stalledUnsent = 0;
  for (const auto& client : stalled) stalledUnsent += client->Out.size() - client->OutPos;
  std::printf(
      "mode=echo connections=%d inflight=%d size=%zu messages_per_s=%.0f mbytes_per_s=%.2f "
      "p50_us=%.0f p90_us=%.0f p99_us=%.0f p999_us=%.0f fewest_echoes=%llu closed=%d "
      "stalled=%d stalled_unsent_kib=%zu server_cpu_us_per_msg=%.2f\n",
      options.Connections, options.InFlight, options.Size, messages / seconds,
      messages * static_cast<double>(options.Size) / seconds / 1e6, Percentile(latencies, 0.5),
      Percentile(latencies, 0.9), Percentile(latencies, 0.99), Percentile(latencies, 0.999),
      static_cast<unsigned long long>(fewest), closed, options.Stalled, stalledUnsent / 1024,
      serverCPUPerMessage);
  return closed == 0 ? 0 : 1;
}

int RunIdle(const TOptions& options) {
  const long before = ResidentKiB(options.Pid);
  TLoad load(options);
  std::vector<std::unique_ptr<TClient>> clients;
  int open = 0;
  int closed = 0;
  // Opened in batches, so the server's backlog is never the limit.
  const int batch = 200;
  while (static_cast<int>(clients.size()) < options.Connections) {
    int target = std::min<int>(options.Connections, static_cast<int>(clients.size()) + batch);
    while (static_cast<int>(clients.size()) < target) clients.push_back(load.Open());
    load.Run(
        Clock::now() + std::chrono::seconds(60), [&](TClient*) { ++open; },
        [&](TClient*, uint8_t, size_t, std::string_view) {}, [&](TClient*) { ++closed; },
        [&] { return open + closed >= target; });
  }
  const double serverFrom = ProcessCPUSeconds(options.Pid);
  const double clientFrom = OwnCPUSeconds();
  const auto holdFrom = Clock::now();
  load.Run(
      holdFrom + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(options.Seconds)),
      [&](TClient*) {}, [&](TClient*, uint8_t, size_t, std::string_view) {},
      [&](TClient*) { ++closed; }, [&] { return false; });
  const double held = std::chrono::duration<double>(Clock::now() - holdFrom).count();
  const double serverTo = ProcessCPUSeconds(options.Pid);
  const double clientCPU = OwnCPUSeconds() - clientFrom;
  const long after = ResidentKiB(options.Pid);
  std::printf(
      "mode=idle connections=%d open=%d closed=%d rss_before_kib=%ld rss_after_kib=%ld "
      "kib_per_connection=%.1f held_s=%.2f server_cpu_s=%.2f client_cpu_s=%.2f\n",
      options.Connections, open, closed, before, after,
      open > 0 ? static_cast<double>(after - before) / open : 0.0, held,
      serverFrom < 0 || serverTo < 0 ? -1.0 : serverTo - serverFrom, clientCPU);
  return closed == 0 ? 0 : 1;
}

int RunHandshake(const TOptions& options) {
  TLoad load(options);
  std::vector<std::unique_ptr<TClient>> clients;
  uint64_t handshakes = 0;
  int active = 0;
  std::vector<double> latencies;
  auto start = [&] {
    clients.push_back(load.Open());
    ++active;
  };
  for (int i = 0; i < options.Connections; ++i) start();
  const auto begin = Clock::now();
  const auto deadline = begin + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(options.Seconds));
  load.Run(
      deadline,
      [&](TClient* client) {
        ++handshakes;
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - client->Started).count());
        client->Queue(load.CloseFrame());
        client->State = TClient::TState::Closing;
      },
      [&](TClient*, uint8_t, size_t, std::string_view) {},
      [&](TClient*) {
        --active;
        if (Clock::now() < deadline) start();
        // Finished clients are dropped from time to time.
        if (clients.size() > 4096) {
          std::erase_if(clients, [](const std::unique_ptr<TClient>& c) {
            return c->State == TClient::TState::Closed;
          });
        }
      },
      [&] { return false; });
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("mode=handshake concurrency=%d handshakes_per_s=%.0f p50_us=%.0f p99_us=%.0f\n",
              options.Connections, handshakes / seconds, Percentile(latencies, 0.5),
              Percentile(latencies, 0.99));
  return 0;
}

// Blocking, one connection at a time: nothing else of the client runs while it waits.
int RunFirstByte(const TOptions& options) {
  socklen_t length = 0;
  const sockaddr_storage address = Resolve(options.Host, options.Port, length);
  const std::string request =
      options.Upgrade ? std::string(kRequest) : "GET /kezWebSockets.js HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(options.Count));
  char buffer[65536];
  for (int i = 0; i < options.Count; ++i) {
    const auto begin = Clock::now();
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail(std::string("socket: ") + std::strerror(errno));
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
      Fail(std::string("connect: ") + std::strerror(errno));
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      Fail("send");
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    const auto first = Clock::now();
    if (n <= 0) Fail("no response");
    if (std::string_view(buffer, static_cast<size_t>(n)).substr(0, 9) != "HTTP/1.1 ")
      Fail("not an HTTP response");
    latencies.push_back(std::chrono::duration<double, std::micro>(first - begin).count());
    // Untimed: the server sees the end of the stream and closes first, so no connection ends
    // in a reset, and none lingers into the next one's measurement.
    const timeval patience{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }
  std::vector<double> sorted = latencies;
  std::printf(
      "mode=firstbyte request=%s count=%d p50_us=%.0f p90_us=%.0f p99_us=%.0f max_us=%.0f\n",
      options.Upgrade ? "upgrade" : "get", options.Count, Percentile(sorted, 0.5),
      Percentile(sorted, 0.9), Percentile(sorted, 0.99), Percentile(sorted, 1.0));
  return 0;
}

int RunFanout(const TOptions& options) {
  constexpr std::string_view kCommand = "broadcast:";
  constexpr size_t kDigits = 10;
  if (options.Size < kDigits) Fail("-size must be at least 10 for fanout");
  TLoad load(options);
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < options.Connections; ++i) {
    clients.push_back(load.Open(static_cast<size_t>(i)));
  }
  TClient* sender = clients.front().get();
  const auto connections = static_cast<size_t>(options.Connections);
  int open = 0;
  int closed = 0;
  struct TBroadcast {
    Clock::time_point Sent;
    size_t Deliveries = 0;
  };
  std::deque<TBroadcast> inFlight;  // by sequence number, from firstInFlight on
  uint64_t firstInFlight = 0;
  uint64_t nextSequence = 0;
  Clock::time_point measureFrom = Clock::time_point::max();
  std::vector<double> deliveryLatencies;
  std::vector<double> allLatencies;  // until the last connection had it
  deliveryLatencies.reserve(1 << 22);
  uint64_t deliveries = 0;
  uint64_t completed = 0;
  auto send = [&] {
    char digits[kDigits + 1];
    std::snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(nextSequence));
    std::string text(kCommand);
    text.append(digits, kDigits);
    text.append(options.Size - kDigits, 'x');
    inFlight.push_back({Clock::now(), 0});
    ++nextSequence;
    sender->Queue(load.Text(text));
    // Sent now: the sender's own events come only with what it receives.
    if (!sender->Flush()) Fail("the sending connection failed");
  };
  auto onMessage = [&](TClient*, uint8_t opcode, size_t length, std::string_view payload) {
    if (opcode != 1) return;
    if (length != options.Size || payload.size() < kDigits) Fail("a broadcast of the wrong size");
    const uint64_t sequence = std::stoull(std::string(payload.substr(0, kDigits)));
    if (sequence < firstInFlight || sequence >= nextSequence) Fail("a broadcast never sent");
    TBroadcast& broadcast = inFlight[sequence - firstInFlight];
    const Clock::time_point now = Clock::now();
    const bool measured = broadcast.Sent >= measureFrom;
    if (measured) {
      deliveryLatencies.push_back(
          std::chrono::duration<double, std::micro>(now - broadcast.Sent).count());
      ++deliveries;
    }
    if (++broadcast.Deliveries > connections) Fail("a broadcast delivered twice");
    if (broadcast.Deliveries < connections) return;
    if (measured) {
      allLatencies.push_back(
          std::chrono::duration<double, std::micro>(now - broadcast.Sent).count());
      ++completed;
    }
    // Whole broadcasts leave the window in order; each makes room for the next.
    while (!inFlight.empty() && inFlight.front().Deliveries == connections) {
      inFlight.pop_front();
      ++firstInFlight;
      send();
    }
  };
  auto onClosed = [&](TClient*) { ++closed; };
  load.Run(
      Clock::now() + std::chrono::seconds(30), [&](TClient*) { ++open; }, onMessage, onClosed,
      [&] { return open + closed >= options.Connections; });
  if (closed > 0) Fail("connections refused while opening");
  // A server may list a connection for its broadcasts only after its answer to the handshake.
  load.Run(
      Clock::now() + std::chrono::seconds(1), [](TClient*) {}, onMessage, onClosed,
      [&] { return closed > 0; });
  // Warm-up: the first broadcasts prove every connection reached.
  for (int i = 0; i < options.InFlight; ++i) send();
  load.Run(
      Clock::now() + std::chrono::seconds(30), [](TClient*) {}, onMessage, onClosed,
      [&] { return firstInFlight >= static_cast<uint64_t>(options.InFlight) || closed > 0; });
  if (firstInFlight < static_cast<uint64_t>(options.InFlight)) Fail("a broadcast never arrived");
  measureFrom = Clock::now();
  const auto deadline = measureFrom + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options.Seconds));
  load.Run(
      deadline, [](TClient*) {}, onMessage, onClosed, [&] { return closed > 0; });
  const double seconds = std::chrono::duration<double>(Clock::now() - measureFrom).count();
  std::printf(
      "mode=fanout servers=%zu connections=%d inflight=%d size=%zu deliveries_per_s=%.0f "
      "broadcasts_per_s=%.0f p50_us=%.0f p99_us=%.0f all_p50_us=%.0f all_p99_us=%.0f closed=%d\n",
      options.Ports.size(), options.Connections, options.InFlight, options.Size,
      deliveries / seconds, completed / seconds, Percentile(deliveryLatencies, 0.5),
      Percentile(deliveryLatencies, 0.99), Percentile(allLatencies, 0.5),
      Percentile(allLatencies, 0.99), closed);
  return closed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options = ParseOptions(argc, argv);
  RaiseFileLimit();
  try {
    if (options.Mode == "echo") return RunEcho(options);
    if (options.Mode == "idle") return RunIdle(options);
    if (options.Mode == "handshake") return RunHandshake(options);
    if (options.Mode == "firstbyte") return RunFirstByte(options);
    if (options.Mode == "fanout") return RunFanout(options);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  Fail("unknown mode " + options.Mode);
}
