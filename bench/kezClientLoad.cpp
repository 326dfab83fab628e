// Our WebSocket client (TkezWSClient) as a load generator, for scripts/bench-client.sh:
//
//   kezClientLoad -port P [-host H] [-c N] [-size S] [-seconds T]
//
// N clients, each with one text message of S bytes in flight: every echo is answered with the
// next message from the client's read thread. After a second of warm-up it counts the echoes
// for T seconds and prints one line of "name=value" pairs: messages per second and the latency
// percentiles in µs, as bench/kezLoadClient and bench/kezBeastLoadClient do.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kezWebSocket_Client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TOptions {
  std::string Host = "127.0.0.1";
  int Port = 0;
  int Connections = 1;
  size_t Size = 32;
  double Seconds = 5;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "kezClientLoad: %s\n", what.c_str());
  std::exit(2);
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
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
    } else {
      Fail("unknown switch " + name);
    }
  }
  if (options.Port <= 0) Fail("-port is required");
  return options;
}

// The measured window, shared by every connection's read thread.
struct TWindow {
  std::atomic<bool> Measuring{false};
  std::atomic<bool> Stopping{false};
};

class TConnection {
 public:
  TConnection(const TOptions& aOptions, TWindow& aWindow)
      : FPayload(aOptions.Size, 'x'), FWindow(aWindow) {
    FClient.SetURL("ws://" + aOptions.Host + ":" + std::to_string(aOptions.Port) + "/");
    FClient.Extensions().PerMessage_Deflate().SetEnabled(false);
    FClient.OnMessage = [this](TkezWSConnection*, const std::string& text) { OnEcho(text); };
  }

  bool Connect() { return FClient.Connect(10000); }
  void Disconnect() { FClient.Disconnect(5000); }

  void SendNext() {
    {
      std::lock_guard<std::mutex> hold(FLock);
      FSent = Clock::now();
    }
    FClient.WriteData(FPayload);
  }

  // The latencies measured so far; taken once sending has stopped.
  std::vector<double> TakeLatencies() {
    std::lock_guard<std::mutex> hold(FLock);
    return std::move(FLatencies);
  }

 private:
  void OnEcho(const std::string& text) {
    if (text.size() != FPayload.size()) Fail("echo of the wrong size");
    {
      std::lock_guard<std::mutex> hold(FLock);
      if (FWindow.Measuring.load()) {
        FLatencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - FSent).count());
      }
    }
    if (!FWindow.Stopping.load()) SendNext();
  }

  TkezWSClient FClient;
  const std::string FPayload;
  TWindow& FWindow;
  std::mutex FLock;
  Clock::time_point FSent;         // under FLock
  std::vector<double> FLatencies;  // under FLock
};

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  TWindow window;
  std::vector<std::unique_ptr<TConnection>> connections;
  for (int i = 0; i < options.Connections; ++i) {
    connections.push_back(std::make_unique<TConnection>(options, window));
    if (!connections.back()->Connect()) Fail("connection " + std::to_string(i) + " refused");
  }
  for (auto& connection : connections) connection->SendNext();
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
      "mode=echo connections=%d size=%zu messages_per_s=%.0f p50_us=%.0f p99_us=%.0f "
      "fewest_echoes=%zu\n",
      options.Connections, options.Size, static_cast<double>(messages) / seconds,
      Percentile(latencies, 0.5), Percentile(latencies, 0.99), fewest);
  std::fflush(stdout);
  for (auto& connection : connections) connection->Disconnect();
  return 0;
}
