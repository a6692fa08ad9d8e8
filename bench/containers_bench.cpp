// The driver's containers against the standard ones: OrderedMap vs std::map
// and Queue vs std::deque, on the patterns the driver uses (insert, find and
// remove by address-like keys; FIFO queueing); and PointerSet, the
// live-object registry, on the same keys as OrderedMap.
#include <benchmark/benchmark.h>

#include <deque>
#include <map>
#include <random>
#include <vector>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/pointerset.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/xstring.h"

namespace {

using morvane::OrderedMap;
using morvane::Queue;

// The driver heap does not grow by itself: give it room for the largest run.
void EnsureHeap() {
  static const bool ready = [] {
    static int owner;
    morvane::LocalHeap.AddChunk(&owner, 8u << 20);
    return true;
  }();
  (void)ready;
}

std::vector<uint64_t> Keys(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<uint64_t> keys(n);
  for (auto& key : keys) key = (rng() & 0x0000FFFFFFFFFFF0ull) | 0xFFFF000000000000ull;  // like kernel addresses
  return keys;
}

void BM_OrderedMapInsertFindRemove(benchmark::State& state) {
  EnsureHeap();
  const auto keys = Keys(static_cast<size_t>(state.range(0)));
  OrderedMap map;
  for (auto _ : state) {
    for (uint64_t key : keys) map.Insert(key, &map);
    for (uint64_t key : keys) benchmark::DoNotOptimize(map.Find(key));
    for (uint64_t key : keys) map.Remove(key);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_OrderedMapInsertFindRemove)->Arg(64)->Arg(1024)->Arg(16384);

void BM_StdMapInsertFindRemove(benchmark::State& state) {
  const auto keys = Keys(static_cast<size_t>(state.range(0)));
  std::map<uint64_t, void*> map;
  for (auto _ : state) {
    for (uint64_t key : keys) map[key] = &map;
    for (uint64_t key : keys) benchmark::DoNotOptimize(map.find(key));
    for (uint64_t key : keys) map.erase(key);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_StdMapInsertFindRemove)->Arg(64)->Arg(1024)->Arg(16384);

// Its operations run under the caller's hold of DriverLock: one hold per
// round here, as a post or a delivery takes it once for everything it does.
void BM_PointerSetInsertFindRemove(benchmark::State& state) {
  const auto keys = Keys(static_cast<size_t>(state.range(0)));
  morvane::PointerSet set;
  for (auto _ : state) {
    morvane::DriverLockGuard lock;
    for (uint64_t key : keys) set.Insert(reinterpret_cast<const void*>(key));
    for (uint64_t key : keys) benchmark::DoNotOptimize(set.Contains(reinterpret_cast<const void*>(key)));
    for (uint64_t key : keys) set.Remove(reinterpret_cast<const void*>(key));
  }
  set.Clear();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_PointerSetInsertFindRemove)->Arg(64)->Arg(1024)->Arg(16384);

void BM_QueuePushPop(benchmark::State& state) {
  EnsureHeap();
  Queue queue;
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < depth; ++i) queue.PushBack(&queue);
    for (int i = 0; i < depth; ++i) benchmark::DoNotOptimize(queue.Pop());
  }
  state.SetItemsProcessed(state.iterations() * depth);
}
BENCHMARK(BM_QueuePushPop)->Arg(8)->Arg(256);

void BM_StdDequePushPop(benchmark::State& state) {
  std::deque<void*> queue;
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < depth; ++i) queue.push_back(&queue);
    for (int i = 0; i < depth; ++i) {
      benchmark::DoNotOptimize(queue.front());
      queue.pop_front();
    }
  }
  state.SetItemsProcessed(state.iterations() * depth);
}
BENCHMARK(BM_StdDequePushPop)->Arg(8)->Arg(256);

void BM_XStringCopyAndAppend(benchmark::State& state) {
  EnsureHeap();
  const morvane::XString base = morvane::XString::FromBytes("0123456789abcdef", 16);
  for (auto _ : state) {
    morvane::XString copy = base;  // shares
    copy.Append("x", 1);          // copies on write
    benchmark::DoNotOptimize(copy.Data());
  }
}
BENCHMARK(BM_XStringCopyAndAppend);

}  // namespace
