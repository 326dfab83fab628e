// Our WebSocket client (TkezWSClient) as a load generator, for scripts/bench-client.sh:
//
//   kezClientLoad echo      -port P [-host H] [-c N] [-d D] [-size S] [-seconds T] [-binary]
//   kezClientLoad handshake -port P [-host H] [-tls] [-c N] [-seconds T]
//   kezClientLoad idle      -port P [-host H] [-c N] [-seconds T]
//
// echo: N clients, each with D messages of S bytes in flight (text, or binary with -binary):
// every echo is answered with the next message from the client's read thread. After a second of
// warm-up it counts the echoes for T seconds.
// handshake: N threads each connect a new client, wait for its handshake and disconnect it
// (close frame and answer), over and over for T seconds. -tls connects with wss:// (the
// certificate not checked: the run makes its own).
// idle: opens N clients, then holds them T seconds; prints this process's resident memory per
// client and the CPU time it used while holding them.
//
// Output is one line of "name=value" pairs, as bench/kezLoadClient and bench/kezBeastLoadClient
// print.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kezWebSocket_Client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TOptions {
  std::string Mode;
  std::string Host = "127.0.0.1";
  int Port = 0;
  int Connections = 1;
  int InFlight = 1;
  size_t Size = 32;
  bool Binary = false;
  double Seconds = 5;
  bool TLS = false;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "kezClientLoad: %s\n", what.c_str());
  std::exit(2);
}

TOptions ParseOptions(int argc, char** argv) {
  if (argc < 2) Fail("usage: kezClientLoad echo|handshake|idle -port P [...]");
  TOptions options;
  options.Mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value of " + name);
      return argv[++i];
    };
    if (name == "-host") {
      options.Host = value();
    } else if (name == "-port") {
      options.Port = std::stoi(value());
    } else if (name == "-c") {
      options.Connections = std::stoi(value());
    } else if (name == "-size") {
      options.Size = std::stoul(value());
    } else if (name == "-seconds") {
      options.Seconds = std::stod(value());
    } else if (name == "-d") {
      options.InFlight = std::stoi(value());
    } else if (name == "-binary") {
      options.Binary = true;
    } else if (name == "-tls") {
      options.TLS = true;
    } else {
      Fail("unknown switch " + name);
    }
  }
  if (options.Port <= 0) Fail("-port is required");
  return options;
}

void Configure(TkezWSClient& aClient, const TOptions& aOptions) {
  aClient.SetURL(std::string(aOptions.TLS ? "wss://" : "ws://") + aOptions.Host + ":" +
                 std::to_string(aOptions.Port) + "/");
  aClient.Extensions().PerMessage_Deflate().SetEnabled(false);
  aClient.TLSOptions().VerifyCertificate = false;
}

// The measured window, shared by every connection's read thread.
struct TWindow {
  std::atomic<bool> Measuring{false};
  std::atomic<bool> Stopping{false};
};

class TConnection {
 public:
  TConnection(const TOptions& aOptions, TWindow& aWindow)
      : FPayload(aOptions.Size, 'x'), FBinary(aOptions.Binary), FWindow(aWindow) {
    Configure(FClient, aOptions);
    FClient.OnMessage = [this](TkezWSConnection*, const std::string& text) { OnEcho(text.size()); };
    FClient.OnBinary = [this](TkezWSConnection*, TMemoryStream& data) {
      OnEcho(static_cast<size_t>(data.Size()));
    };
  }

  bool Connect() { return FClient.Connect(10000); }
  void Disconnect() { FClient.Disconnect(5000); }

  void SendNext() {
    {
      std::lock_guard<std::mutex> hold(FLock);
      FSent.push_back(Clock::now());
    }
    if (!FBinary) {
      FClient.WriteData(FPayload);
      return;
    }
    TMemoryStream stream;
    stream.Write(FPayload.data(), static_cast<int64_t>(FPayload.size()));
    stream.SetPosition(0);
    FClient.WriteData(stream);
  }

  // The latencies measured so far; taken once sending has stopped.
  std::vector<double> TakeLatencies() {
    std::lock_guard<std::mutex> hold(FLock);
    return std::move(FLatencies);
  }

 private:
  void OnEcho(size_t aSize) {
    if (aSize != FPayload.size()) Fail("echo of the wrong size");
    {
      std::lock_guard<std::mutex> hold(FLock);
      if (FSent.empty()) Fail("echo of a message never sent");
      const Clock::time_point sent = FSent.front();
      FSent.pop_front();
      if (FWindow.Measuring.load()) {
        FLatencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
    }
    if (!FWindow.Stopping.load()) SendNext();
  }

  TkezWSClient FClient;
  const std::string FPayload;
  const bool FBinary;
  TWindow& FWindow;
  std::mutex FLock;
  std::deque<Clock::time_point> FSent;  // under FLock, in the order sent
  std::vector<double> FLatencies;       // under FLock
};

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return values[index];
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

double CPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int RunHandshakes(const TOptions& options) {
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> handshakes{0};
  std::atomic<uint64_t> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(options.Connections));
  const Clock::time_point from = Clock::now();
  for (int i = 0; i < options.Connections; ++i) {
    threads.emplace_back([&] {
      while (!stopping.load()) {
        TkezWSClient client;
        Configure(client, options);
        if (client.Connect(10000)) {
          ++handshakes;
          client.Disconnect(5000);
        } else {
          ++failures;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(options.Seconds));
  stopping = true;
  const uint64_t counted = handshakes.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  for (auto& thread : threads) thread.join();
  std::printf("mode=handshake concurrency=%d handshakes_per_s=%.0f failures=%llu\n",
              options.Connections, static_cast<double>(counted) / seconds,
              static_cast<unsigned long long>(failures.load()));
  return failures.load() == 0 ? 0 : 1;
}

int RunIdle(const TOptions& options) {
  const long before = ResidentKiB();
  std::vector<std::unique_ptr<TkezWSClient>> clients;
  for (int i = 0; i < options.Connections; ++i) {
    clients.push_back(std::make_unique<TkezWSClient>());
    Configure(*clients.back(), options);
    if (!clients.back()->Connect(10000)) Fail("connection " + std::to_string(i) + " refused");
  }
  const long after = ResidentKiB();
  const double cpuFrom = CPUSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.Seconds));
  const double cpu = CPUSeconds() - cpuFrom;
  std::printf(
      "mode=idle connections=%d rss_before_kib=%ld rss_after_kib=%ld kib_per_connection=%.1f "
      "client_cpu_s=%.3f\n",
      options.Connections, before, after,
      static_cast<double>(after - before) / std::max(1, options.Connections), cpu);
  std::fflush(stdout);
  // The sockets close with the process: a thousand orderly disconnects measure nothing here.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  if (options.Mode == "handshake") return RunHandshakes(options);
  if (options.Mode == "idle") return RunIdle(options);
  if (options.Mode != "echo") Fail("unknown mode " + options.Mode);
  TWindow window;
  std::vector<std::unique_ptr<TConnection>> connections;
  for (int i = 0; i < options.Connections; ++i) {
    connections.push_back(std::make_unique<TConnection>(options, window));
    if (!connections.back()->Connect()) Fail("connection " + std::to_string(i) + " refused");
  }
  for (int i = 0; i < options.InFlight; ++i) {
    for (auto& connection : connections) connection->SendNext();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  window.Measuring = true;
  const Clock::time_point from = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.Seconds));
  window.Measuring = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  window.Stopping = true;
  std::vector<double> latencies;
  size_t fewest = SIZE_MAX;
  for (auto& connection : connections) {
    std::vector<double> own = connection->TakeLatencies();
    fewest = std::min(fewest, own.size());
    latencies.insert(latencies.end(), own.begin(), own.end());
  }
  const size_t messages = latencies.size();
  std::printf(
      "mode=echo connections=%d inflight=%d size=%zu messages_per_s=%.0f mbytes_per_s=%.2f "
      "p50_us=%.0f p99_us=%.0f fewest_echoes=%zu\n",
      options.Connections, options.InFlight, options.Size, static_cast<double>(messages) / seconds,
      static_cast<double>(messages * options.Size) / seconds / 1e6, Percentile(latencies, 0.5),
      Percentile(latencies, 0.99), fewest);
  std::fflush(stdout);
  for (auto& connection : connections) connection->Disconnect();
  return 0;
}
