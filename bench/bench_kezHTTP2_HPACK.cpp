// HPACK decoding and encoding against libnghttp2's HPACK, over the hpack-test-case stories,
// measured in the same run. The counter x_nghttp2 is our time divided by nghttp2's for the same
// work (below 1.0 = faster than nghttp2).
//   Decode        every block of the nghttp2 stories (Huffman and dynamic table), one context
//                 per story; ours delivers each field as owned strings, nghttp2 as references
//   Encode        every header list of the raw-data stories, one context per story, our
//                 table-size policy applied before each block as the frame layer does
//   *_nghttp2     the same work through nghttp2_hd_inflate_hd2 / nghttp2_hd_deflate_hd
#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kezHPackStories.h"
#include "kezHTTP2_HPACK.h"

namespace {

using kezHPackStories::Story;

const std::vector<Story>& DecodeStories() {
  static const std::vector<Story> stories =
      kezHPackStories::ReadStories(KEZ_HPACK_TEST_CASES, "nghttp2");
  return stories;
}

const std::vector<Story>& EncodeStories() {
  static const std::vector<Story> stories =
      kezHPackStories::ReadStories(KEZ_HPACK_TEST_CASES, "raw-data");
  return stories;
}

size_t WireBytes(const std::vector<Story>& stories) {
  size_t bytes = 0;
  for (const Story& story : stories)
    for (const auto& c : story) bytes += c.wire.size();
  return bytes;
}

size_t FieldBytes(const std::vector<Story>& stories) {
  size_t bytes = 0;
  for (const Story& story : stories)
    for (const auto& c : story)
      for (const auto& [name, value] : c.headers) bytes += name.size() + value.size();
  return bytes;
}

// CPU time of the calling thread, so that other processes on the machine count less.
double ThreadNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void Require(bool aCondition, const char* aWhat) {
  if (aCondition) return;
  std::fprintf(stderr, "bench_kezHTTP2_HPACK: %s\n", aWhat);
  std::abort();
}

void DecodeOurs() {
  TkezHTTP2_HeaderList list;
  for (const Story& story : DecodeStories()) {
    TkezHTTP2_HPACK decoder;
    for (const auto& c : story) {
      Require(decoder.Decode(c.wire, list), "our decoder failed");
      benchmark::DoNotOptimize(list.data());
    }
  }
}

void DecodeNghttp2() {
  for (const Story& story : DecodeStories()) {
    nghttp2_hd_inflater* inflater = nullptr;
    Require(nghttp2_hd_inflate_new(&inflater) == 0, "nghttp2_hd_inflate_new");
    for (const auto& c : story) {
      const uint8_t* in = c.wire.data();
      size_t left = c.wire.size();
      while (true) {
        nghttp2_nv nv;
        int flags = 0;
        const ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
        Require(n >= 0, "nghttp2 inflate failed");
        in += n;
        left -= static_cast<size_t>(n);
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) benchmark::DoNotOptimize(nv.value);
        if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
          nghttp2_hd_inflate_end_headers(inflater);
          break;
        }
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
      }
    }
    nghttp2_hd_inflate_del(inflater);
  }
}

// The raw-data header lists in each library's own input form, made before timing.
struct EncodeInput {
  std::vector<std::vector<TkezHTTP2_HeaderList>> ours;
  std::vector<std::vector<std::vector<nghttp2_nv>>> nghttp2;
};

const EncodeInput& EncodeInputs() {
  static const EncodeInput input = [] {
    EncodeInput in;
    for (const Story& story : EncodeStories()) {
      in.ours.emplace_back();
      in.nghttp2.emplace_back();
      for (const auto& c : story) {
        in.ours.back().emplace_back();
        in.nghttp2.back().emplace_back();
        for (const auto& [name, value] : c.headers) {
          in.ours.back().back().emplace_back(name, value);
          in.nghttp2.back().back().push_back(
              {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
               reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
               value.size(), NGHTTP2_NV_FLAG_NONE});
        }
      }
    }
    return in;
  }();
  return input;
}

void EncodeOurs() {
  TBytes block;
  for (const auto& story : EncodeInputs().ours) {
    TkezHTTP2_HPACK encoder;
    for (const auto& list : story) {
      block.clear();
      encoder.ApplyTableSizePolicy();
      encoder.Encode(list, block);
      benchmark::DoNotOptimize(block.data());
    }
  }
}

void EncodeNghttp2() {
  TBytes block;
  for (const auto& story : EncodeInputs().nghttp2) {
    nghttp2_hd_deflater* deflater = nullptr;
    Require(nghttp2_hd_deflate_new(&deflater, 4096) == 0, "nghttp2_hd_deflate_new");
    for (const auto& list : story) {
      block.resize(nghttp2_hd_deflate_bound(deflater, list.data(), list.size()));
      const ssize_t n =
          nghttp2_hd_deflate_hd(deflater, block.data(), block.size(), list.data(), list.size());
      Require(n >= 0, "nghttp2 deflate failed");
      benchmark::DoNotOptimize(block.data());
    }
    nghttp2_hd_deflate_del(deflater);
  }
}

// Best time of a few passes of the reference, taken right after the operation it is compared
// with.
template <class Op>
double BestNanos(Op&& op) {
  double best = 1e300;
  for (int trial = 0; trial < 5; ++trial) {
    const double start = ThreadNanos();
    op();
    best = std::min(best, ThreadNanos() - start);
  }
  return best;
}

template <class Ours, class Reference>
void Measure(benchmark::State& state, size_t bytes, Ours&& ours, Reference&& reference) {
  Require(bytes > 0, "no stories: is " KEZ_HPACK_TEST_CASES " there?");
  int64_t n = 0;
  double best = 1e300;
  for (auto _ : state) {
    const double start = ThreadNanos();
    ours();
    best = std::min(best, ThreadNanos() - start);
    ++n;
  }
  state.SetBytesProcessed(n * static_cast<int64_t>(bytes));
  state.counters["x_nghttp2"] = best / BestNanos(reference);
}

void Decode(benchmark::State& state) {
  Measure(state, WireBytes(DecodeStories()), DecodeOurs, DecodeNghttp2);
}

void Decode_nghttp2(benchmark::State& state) {
  for (auto _ : state) DecodeNghttp2();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(WireBytes(DecodeStories())));
}

void Encode(benchmark::State& state) {
  Measure(state, FieldBytes(EncodeStories()), EncodeOurs, EncodeNghttp2);
}

void Encode_nghttp2(benchmark::State& state) {
  for (auto _ : state) EncodeNghttp2();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(FieldBytes(EncodeStories())));
}

BENCHMARK(Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(Decode_nghttp2)->Unit(benchmark::kMillisecond);
BENCHMARK(Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(Encode_nghttp2)->Unit(benchmark::kMillisecond);

}  // namespace
