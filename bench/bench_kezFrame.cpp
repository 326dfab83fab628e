// The frame codec's hot paths against memcpy of the same bytes, measured in the same run: the
// counter x_memcpy is this operation's time divided by memcpy's (1.0 = as fast as copying).
//   Unmask/N       unmasking N bytes in place (word at a time)
//   UTF8Ascii/N    validating N bytes of ASCII; UTF8Mixed/N text with 2- and 3-byte characters
//   Encode/N       building an unmasked frame (header + payload) as a server writes it
//   EncodeMasked/N building a masked frame as a client writes it
//   Decode/N       reading a masked frame of N payload bytes into its message (copy + unmask)
//   DecodeText/N   the same for a text frame of mixed text, its UTF-8 checked as it arrives
//   Deflate, Inflate  one permessage-deflate signalling message (~300 bytes of JSON)
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kezWebSocket_Extensions.h"
#include "kezWebSocket_Frame.h"

namespace {

constexpr uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

TBytes Ascii(size_t size) {
  TBytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(' ' + i % 95);
  return bytes;
}

TBytes Mixed(size_t size) {
  const std::string unit = "Grüße, ☃ and plain words; ";
  std::string text;
  while (text.size() < size) text += unit;
  text.resize(size);
  while (!kezWSIsValidUTF8({reinterpret_cast<const uint8_t*>(text.data()), text.size()}))
    text.pop_back();  // do not end inside a character
  return TBytes(text.begin(), text.end());
}

// CPU time of the calling thread, so that other processes on the machine count less.
double ThreadNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Nanoseconds memcpy takes for size bytes between two buffers: the best of a few short runs,
// taken right after the operation it is compared with.
double MemcpyNanos(size_t size) {
  TBytes from = Ascii(size);
  TBytes to(size);
  double best = 1e300;
  const int64_t n = std::max<int64_t>(16, (int64_t{16} << 20) / static_cast<int64_t>(size + 64));
  for (int trial = 0; trial < 5; ++trial) {
    const double start = ThreadNanos();
    for (int64_t i = 0; i < n; ++i) {
      std::memcpy(to.data(), from.data(), size);
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
    }
    best = std::min(best, (ThreadNanos() - start) / static_cast<double>(n));
  }
  return best;
}

// Runs op once per iteration over size bytes and reports its time as a multiple of memcpy's.
template <class Op>
void Measure(benchmark::State& state, size_t size, Op&& op) {
  int64_t n = 0;
  const double start = ThreadNanos();
  for (auto _ : state) {
    op();
    ++n;
  }
  const double nanos = ThreadNanos() - start;
  state.SetBytesProcessed(n * static_cast<int64_t>(size));
  if (n > 0) state.counters["x_memcpy"] = nanos / static_cast<double>(n) / MemcpyNanos(size);
}

void Memcpy(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  TBytes from = Ascii(size);
  TBytes to(size);
  Measure(state, size, [&] {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  });
}

void Unmask(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  TBytes data = Ascii(size);
  Measure(state, size, [&] {
    kezWSMask(data.data(), size, kKey, 0);
    benchmark::ClobberMemory();
  });
}

void UTF8Ascii(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const TBytes text = Ascii(size);
  Measure(state, size, [&] { benchmark::DoNotOptimize(kezWSIsValidUTF8(text)); });
}

void UTF8Mixed(benchmark::State& state) {
  const TBytes text = Mixed(static_cast<size_t>(state.range(0)));
  Measure(state, text.size(), [&] { benchmark::DoNotOptimize(kezWSIsValidUTF8(text)); });
}

void Encode(benchmark::State& state, bool masked) {
  const auto size = static_cast<size_t>(state.range(0));
  const TBytes payload = Ascii(size);
  TBytes frame;
  Measure(state, size, [&] {
    kezWSBuildFrame(frame, 0x82, payload, masked ? kKey : nullptr);
    benchmark::DoNotOptimize(frame.data());
  });
}

void EncodeUnmasked(benchmark::State& state) {
  Encode(state, false);
}

void EncodeMasked(benchmark::State& state) {
  Encode(state, true);
}

void Decode(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  TBytes frame;
  kezWSBuildFrame(frame, 0x82, Ascii(size), kKey);
  TkezWSFrameReader reader;
  reader.SetMaxMessageSize(0);
  Measure(state, size, [&] {
    std::span<const uint8_t> input(frame);
    while (true) {
      size_t consumed = 0;
      const TkezWSReadStatus status = reader.Read(input, consumed);
      input = input.subspan(consumed);
      if (status != rsIncomplete) break;
    }
    benchmark::DoNotOptimize(reader.Current().Payload().View().data());
    reader.Current().Clear();
  });
}

void DecodeText(benchmark::State& state) {
  const TBytes text = Mixed(static_cast<size_t>(state.range(0)));
  TBytes frame;
  kezWSBuildFrame(frame, 0x81, text, kKey);
  TkezWSFrameReader reader;
  reader.SetMaxMessageSize(0);
  reader.SetValidateUTF8(true);
  Measure(state, text.size(), [&] {
    std::span<const uint8_t> input(frame);
    while (true) {
      size_t consumed = 0;
      const TkezWSReadStatus status = reader.Read(input, consumed);
      input = input.subspan(consumed);
      if (status != rsIncomplete) break;
    }
    if (!reader.Current().FUTF8Checked) state.SkipWithError("text not checked");
    benchmark::DoNotOptimize(reader.Current().Payload().View().data());
    reader.Current().Clear();
  });
}

std::string Signalling(int n) {
  return "{\"cmd\":\"send\",\"msg\":\"{\\\"type\\\":\\\"candidate\\\",\\\"label\\\":0,"
         "\\\"id\\\":\\\"0\\\",\\\"candidate\\\":\\\"candidate:" +
         std::to_string(842163049 + 7919 * n) + " 1 udp 1677729535 198.51.100." +
         std::to_string(n % 250) + " " + std::to_string(40000 + n) +
         " typ srflx raddr 0.0.0.0 rport 0 generation 0\\\"}\",\"roomid\":\"room" +
         std::to_string(1000 + n % 7) + "\",\"clientid\":\"" + std::to_string(31415926 + n) + "\"}";
}

void Negotiate(TkezWSExtensions& set, TwsApplicationMode mode) {
  set.SetMode(mode);
  set.PerMessage_Deflate().SetEnabled(true);
  set.DecodeExtensions("permessage-deflate");
}

void Deflate(benchmark::State& state) {
  TkezWSExtensions server;
  Negotiate(server, appServer);
  std::vector<TBytes> messages;
  for (int n = 0; n < 64; ++n) {
    std::string text = Signalling(n);
    messages.emplace_back(text.begin(), text.end());
  }
  size_t next = 0;
  TBytes message;
  Measure(state, messages[0].size(), [&] {
    message = messages[next++ % messages.size()];
    server.WriteMessage(message);
    benchmark::DoNotOptimize(message.data());
  });
}

void Inflate(benchmark::State& state) {
  // What a client's compressor sends, inflated by the server in order (context takeover).
  TkezWSExtensions client;
  Negotiate(client, appClient);
  std::vector<TBytes> compressed;
  for (int n = 0; n < 4096; ++n) {
    std::string text = Signalling(n);
    TBytes message(text.begin(), text.end());
    client.WriteMessage(message);
    compressed.push_back(std::move(message));
  }
  auto server = std::make_unique<TkezWSExtensions>();
  Negotiate(*server, appServer);
  size_t next = 0;
  TBytes message;
  Measure(state, Signalling(0).size(), [&] {
    if (next == compressed.size()) {
      // Start a new connection so that the dictionaries match the compressor's again.
      state.PauseTiming();
      server = std::make_unique<TkezWSExtensions>();
      Negotiate(*server, appServer);
      next = 0;
      state.ResumeTiming();
    }
    message = compressed[next++];
    server->DecodeHeader(0xC1);
    server->ReadMessage(message);
    benchmark::DoNotOptimize(message.data());
  });
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(32)->Arg(4096)->Arg(1 << 20);
}

}  // namespace

BENCHMARK(Memcpy)->Apply(Sizes);
BENCHMARK(Unmask)->Apply(Sizes);
BENCHMARK(UTF8Ascii)->Apply(Sizes);
BENCHMARK(UTF8Mixed)->Apply(Sizes);
BENCHMARK(EncodeUnmasked)->Apply(Sizes);
BENCHMARK(EncodeMasked)->Apply(Sizes);
BENCHMARK(Decode)->Apply(Sizes);
BENCHMARK(DecodeText)->Apply(Sizes);
BENCHMARK(Deflate);
BENCHMARK(Inflate);
