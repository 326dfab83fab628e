// Mask matching as the server runs it: request-line masks over header lines, and a mask with
// many stars over a long line that never matches (the worst case of the star retry).
#include <benchmark/benchmark.h>

#include <string>

#include "Masks.h"

static void BM_MatchesMask_RequestLine(benchmark::State& state) {
  const std::string line = "GET /kez/req/auth/session/0123456789ABCDEF HTTP/1.1";
  for (auto _ : state) {
    benchmark::DoNotOptimize(MatchesMask(line, "*HTTP/1.*"));
    benchmark::DoNotOptimize(MatchesMask(line, "GET *"));
    benchmark::DoNotOptimize(MatchesMask(line, "POST /kez/xhr/*"));
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_MatchesMask_RequestLine);

static void BM_MatchesMask_ManyStarsNoMatch(benchmark::State& state) {
  const std::string line(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(MatchesMask(line, "*a*a*a*a*a*a*a*a*b"));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MatchesMask_ManyStarsNoMatch)->Arg(256)->Arg(4096);
