// Lookups in the connection-index shape: identifiers of 32 hex digits, buckets by first digit,
// with and without the per-bucket cache, for a small set of busy identifiers among many.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "SysUtils.h"
#include "kezWebSocket_Classes_Queues.h"

namespace {

std::vector<std::string> Identifiers(size_t count) {
  std::mt19937_64 random(42);
  std::vector<std::string> ids;
  for (size_t i = 0; i < count; ++i) ids.push_back(IntToHex(random(), 16) + IntToHex(random(), 16));
  return ids;
}

void BM_CacheQueueListLookup(benchmark::State& state) {
  const auto items = static_cast<size_t>(state.range(0));
  TkezCacheQueueList list;
  list.SetCacheSize(static_cast<uint32_t>(state.range(1)));
  std::vector<std::string> ids = Identifiers(items);
  for (const auto& id : ids) {
    auto* item = new TkezQueueItemBase;
    item->SetID(id);
    list.AddItem(item);
  }
  // Busy identifiers are the most recently added ones: the end of each bucket's scan.
  std::vector<std::string> busy(ids.end() - 32, ids.end());
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.GetItem(busy[next]));
    next = (next + 1) % busy.size();
  }
}
BENCHMARK(BM_CacheQueueListLookup)->ArgsProduct({{100, 1000, 10000}, {0, 100}});

}  // namespace
