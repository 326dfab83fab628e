// The reference client of scripts/bench-client.sh, on Boost.Beast: one thread per connection
// doing blocking writes and reads (the model of our client, whose read thread answers each
// echo).
//
//   kezBeastLoadClient echo      -port P [-host H] [-c N] [-d D] [-size S] [-seconds T] [-binary]
//   kezBeastLoadClient handshake -port P [-host H] [-c N] [-seconds T]
//   kezBeastLoadClient idle      -port P [-host H] [-c N] [-seconds T]
//
// The modes are those of bench/kezClientLoad (plain only), with the same output.
#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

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
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "kezBeastLoadClient: %s\n", what.c_str());
  std::exit(2);
}

TOptions ParseOptions(int argc, char** argv) {
  if (argc < 2) Fail("usage: kezBeastLoadClient echo|handshake|idle -port P [...]");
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
    } else {
      Fail("unknown switch " + name);
    }
  }
  if (options.Port <= 0) Fail("-port is required");
  return options;
}

struct TShared {
  std::mutex Lock;
  std::condition_variable Changed;
  int Open = 0;  // under Lock
  std::atomic<bool> Measuring{false};
  std::atomic<bool> Stopping{false};
};

void Open(const TOptions& options, asio::io_context& context,
          websocket::stream<tcp::socket>& stream) {
  tcp::resolver resolver(context);
  asio::connect(stream.next_layer(), resolver.resolve(options.Host, std::to_string(options.Port)));
  stream.next_layer().set_option(tcp::no_delay(true));
  stream.handshake(options.Host, "/");
}

// One connection's thread: connect, handshake, then write and read until told to stop; with D
// in flight it writes D messages first, then one for every echo read.
void Run(const TOptions& options, TShared& shared, std::vector<double>& latencies) {
  asio::io_context context;
  websocket::stream<tcp::socket> stream(context);
  Open(options, context, stream);
  stream.binary(options.Binary);
  {
    std::lock_guard<std::mutex> hold(shared.Lock);
    ++shared.Open;
    shared.Changed.notify_all();
  }
  const std::string payload(options.Size, 'x');
  beast::flat_buffer buffer;
  std::deque<Clock::time_point> sent;
  for (int i = 0; i < options.InFlight; ++i) {
    sent.push_back(Clock::now());
    stream.write(asio::buffer(payload));
  }
  while (!shared.Stopping.load()) {
    stream.read(buffer);
    if (buffer.size() != payload.size()) Fail("echo of the wrong size");
    buffer.consume(buffer.size());
    if (shared.Measuring.load()) {
      latencies.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - sent.front()).count());
    }
    sent.pop_front();
    sent.push_back(Clock::now());
    stream.write(asio::buffer(payload));
  }
  beast::error_code ignored;
  stream.close(websocket::close_code::normal, ignored);
}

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
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(options.Connections));
  const Clock::time_point from = Clock::now();
  for (int i = 0; i < options.Connections; ++i) {
    threads.emplace_back([&] {
      try {
        while (!stopping.load()) {
          asio::io_context context;
          websocket::stream<tcp::socket> stream(context);
          Open(options, context, stream);
          ++handshakes;
          stream.close(websocket::close_code::normal);
          // The server's close frame, then the end of the stream.
          beast::flat_buffer buffer;
          beast::error_code closed;
          stream.read(buffer, closed);
        }
      } catch (const std::exception& e) {
        Fail(std::string("handshake failed: ") + e.what());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(options.Seconds));
  stopping = true;
  const uint64_t counted = handshakes.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  for (auto& thread : threads) thread.join();
  std::printf("mode=handshake concurrency=%d handshakes_per_s=%.0f failures=0\n",
              options.Connections, static_cast<double>(counted) / seconds);
  return 0;
}

// Each connection waits in a blocking read on a thread of its own, as our client's do.
int RunIdle(const TOptions& options) {
  const long before = ResidentKiB();
  TShared shared;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(options.Connections));
  for (int i = 0; i < options.Connections; ++i) {
    threads.emplace_back([&] {
      try {
        asio::io_context context;
        websocket::stream<tcp::socket> stream(context);
        Open(options, context, stream);
        {
          std::lock_guard<std::mutex> hold(shared.Lock);
          ++shared.Open;
          shared.Changed.notify_all();
        }
        beast::flat_buffer buffer;
        stream.read(buffer);
      } catch (const std::exception&) {
        // The process ends under it.
      }
    });
    threads.back().detach();
  }
  {
    std::unique_lock<std::mutex> hold(shared.Lock);
    if (!shared.Changed.wait_for(hold, std::chrono::seconds(60),
                                 [&] { return shared.Open == options.Connections; })) {
      Fail("connections did not open");
    }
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
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  if (options.Mode == "handshake") return RunHandshakes(options);
  if (options.Mode == "idle") return RunIdle(options);
  if (options.Mode != "echo") Fail("unknown mode " + options.Mode);
  TShared shared;
  std::vector<std::vector<double>> latencies(static_cast<size_t>(options.Connections));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(options.Connections));
  for (int i = 0; i < options.Connections; ++i) {
    threads.emplace_back([&, i] {
      try {
        Run(options, shared, latencies[static_cast<size_t>(i)]);
      } catch (const std::exception& e) {
        Fail(std::string("connection failed: ") + e.what());
      }
    });
  }
  {
    std::unique_lock<std::mutex> hold(shared.Lock);
    if (!shared.Changed.wait_for(hold, std::chrono::seconds(30),
                                 [&] { return shared.Open == options.Connections; })) {
      Fail("connections did not open");
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  shared.Measuring = true;
  const Clock::time_point from = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.Seconds));
  shared.Measuring = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  shared.Stopping = true;
  for (auto& thread : threads) thread.join();
  std::vector<double> all;
  size_t fewest = SIZE_MAX;
  for (auto& own : latencies) {
    fewest = std::min(fewest, own.size());
    all.insert(all.end(), own.begin(), own.end());
  }
  std::printf(
      "mode=echo connections=%d inflight=%d size=%zu messages_per_s=%.0f mbytes_per_s=%.2f "
      "p50_us=%.0f p99_us=%.0f fewest_echoes=%zu\n",
      options.Connections, options.InFlight, options.Size,
      static_cast<double>(all.size()) / seconds,
      static_cast<double>(all.size() * options.Size) / seconds / 1e6, Percentile(all, 0.5),
      Percentile(all, 0.99), fewest);
  return 0;
}
