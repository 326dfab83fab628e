// Parse and write throughput of the JSON library on a console command and on a ~1 MiB document.
#include <benchmark/benchmark.h>

#include <string>

#include "kezJSON.h"

namespace {

const std::string kCommand = R"({"message":"start","params":{"host":"127.0.0.1","port":"8080"}})";

// Arrays of objects with strings and numbers, about 1 MiB in all.
std::string LargeDocument() {
  std::string text = "{\"rooms\":[";
  for (int room = 0; text.size() < (1 << 20); ++room) {
    if (room > 0) text += ',';
    text += "{\"id\":\"room" + std::to_string(room) +
            "\",\"created\":" + std::to_string(1700000000 + room) +
            ",\"load\":" + std::to_string(room % 100) + ".25,\"open\":true,\"members\":[";
    for (int member = 0; member < 4; ++member) {
      if (member > 0) text += ',';
      text += "{\"guid\":\"0123456789ABCDEF0123456789ABCDE" + std::to_string(member) +
              "\",\"port\":" + std::to_string(50000 + member) +
              ",\"sdp\":\"v=0\\r\\no=- 4611731400430051336 2 IN IP4 127.0.0.1\\r\\n\"}";
    }
    text += "]}";
  }
  text += "]}";
  return text;
}

void Parse(benchmark::State& state, const std::string& text) {
  TkezJSON document;
  for (auto _ : state) {
    document.Read(text);
    benchmark::DoNotOptimize(document.Count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void Write(benchmark::State& state, const std::string& text) {
  TkezJSON document;
  document.Read(text);
  if (document.Text() != text) state.SkipWithError("the document does not write back unchanged");
  for (auto _ : state) {
    std::string written = document.Text();
    benchmark::DoNotOptimize(written.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_ParseCommand(benchmark::State& state) {
  Parse(state, kCommand);
}
void BM_WriteCommand(benchmark::State& state) {
  Write(state, kCommand);
}
void BM_ParseLarge(benchmark::State& state) {
  static const std::string text = LargeDocument();
  Parse(state, text);
}
void BM_WriteLarge(benchmark::State& state) {
  static const std::string text = LargeDocument();
  Write(state, text);
}

}  // namespace

BENCHMARK(BM_ParseCommand);
BENCHMARK(BM_WriteCommand);
BENCHMARK(BM_ParseLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLarge)->Unit(benchmark::kMillisecond);
