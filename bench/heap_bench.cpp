// The driver heap against glibc malloc on the same request streams: a window
// of live blocks where every new allocation frees the oldest one, so small
// requests recycle class free lists and large ones split and merge.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <random>
#include <vector>

#include "morvane/orlune/allocate.h"
#include "platform/debug.h"

namespace {

using morvane::AllocHeap;
using morvane::FreeMemory;

constexpr size_t kWindow = 64;

// Mostly small objects (messages, strings, map nodes), some data buffers,
// a few large blocks.
std::vector<size_t> MixedSizes() {
  std::mt19937 rng(42);
  std::vector<size_t> sizes(4096);
  for (auto& size : sizes) {
    const unsigned kind = rng() % 100;
    size = kind < 80 ? 8 + rng() % 224 : kind < 97 ? 240 + rng() % 2000 : 4000 + rng() % 12000;
  }
  return sizes;
}

std::vector<size_t> SmallSizes() {
  std::mt19937 rng(7);
  std::vector<size_t> sizes(4096);
  for (auto& size : sizes) size = 8 + rng() % 224;
  return sizes;
}

template <typename Alloc, typename Free>
void RunWindow(benchmark::State& state, const std::vector<size_t>& sizes, Alloc alloc, Free free) {
  std::array<void*, kWindow> live{};
  size_t i = 0;
  for (auto _ : state) {
    void*& slot = live[i % kWindow];
    free(slot);
    slot = alloc(sizes[i % sizes.size()]);
    benchmark::DoNotOptimize(slot);
    ++i;
  }
  for (void* p : live) free(p);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void DriverHeap(benchmark::State& state, const std::vector<size_t>& sizes) {
  morvane::CreateLocalHeap(uint32_t(state.range(0)));
  RunWindow(
      state, sizes, [](size_t n) { return AllocHeap(n, __FILE__, __LINE__); }, [](void* p) { FreeMemory(p); });
  platform::SetDbgPrintSink([](const char*) {});  // the unload report is not a result
  morvane::FreeLocalHeap();
  platform::SetDbgPrintSink({});
}

void Malloc(benchmark::State& state, const std::vector<size_t>& sizes) {
  RunWindow(
      state, sizes, [](size_t n) { return std::calloc(1, n); }, [](void* p) { std::free(p); });
}

void BM_DriverHeapMixed(benchmark::State& state) { DriverHeap(state, MixedSizes()); }
void BM_MallocMixed(benchmark::State& state) { Malloc(state, MixedSizes()); }
void BM_DriverHeapSmall(benchmark::State& state) { DriverHeap(state, SmallSizes()); }
void BM_MallocSmall(benchmark::State& state) { Malloc(state, SmallSizes()); }

// Argument: "HeapDebug" (0 plain, 3 guards, 7 guards and chain checks).
BENCHMARK(BM_DriverHeapMixed)->Arg(0)->Arg(3)->Arg(7);
BENCHMARK(BM_MallocMixed);
BENCHMARK(BM_DriverHeapSmall)->Arg(0)->Arg(3);
BENCHMARK(BM_MallocSmall);

// Fixed lengths for counting instructions with callgrind: the runs above
// stop by time, so their counts mix different numbers of steps and starts.
// The difference between the two lengths over the 100,000 steps between
// them is the cost of one step (one release and one allocation).
BENCHMARK(BM_DriverHeapMixed)->Name("BM_DriverHeapMixedCounted/20k")->Arg(0)->Arg(3)->Arg(7)->Iterations(20000);
BENCHMARK(BM_DriverHeapMixed)->Name("BM_DriverHeapMixedCounted/120k")->Arg(0)->Arg(3)->Arg(7)->Iterations(120000);
BENCHMARK(BM_DriverHeapSmall)->Name("BM_DriverHeapSmallCounted/20k")->Arg(0)->Arg(3)->Iterations(20000);
BENCHMARK(BM_DriverHeapSmall)->Name("BM_DriverHeapSmallCounted/120k")->Arg(0)->Arg(3)->Iterations(120000);

}  // namespace
