// The platform calls the driver makes on every lock, message and timer.
#include <benchmark/benchmark.h>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/pool.h"
#include "platform/spinlock.h"
#include "platform/thread.h"

namespace platform {
namespace {

// Each benchmark times one platform primitive in a tight loop, on the bench thread alone except
// for the ping-pong, which adds a partner thread. The objects involved are set up before the loop,
// so only the calls themselves are counted.
void BM_CurrentThreadNumber(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CurrentThreadNumber());
}
BENCHMARK(BM_CurrentThreadNumber);

void BM_KeQueryInterruptTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(KeQueryInterruptTime());
}
BENCHMARK(BM_KeQueryInterruptTime);

void BM_SpinLockUncontended(benchmark::State& state) {
  KSpinLock lock;
  for (auto _ : state) {
    lock.Acquire();
    lock.Release();
  }
}
BENCHMARK(BM_SpinLockUncontended);

void BM_SynchronizationEventSetThenWait(benchmark::State& state) {
  KEvent event(EventType::Synchronization, false);
  for (auto _ : state) {
    event.Set();
    // A synchronization event resets when a wait is satisfied, so this wait with a zero timeout
    // takes the signal just set and the next pass starts unsignalled.
    benchmark::DoNotOptimize(event.Wait(0));
  }
}
BENCHMARK(BM_SynchronizationEventSetThenWait);

// The worker's wake-up: one thread sets, the other waits.
void BM_EventPingPong(benchmark::State& state) {
  KEvent ping(EventType::Synchronization, false);
  KEvent pong(EventType::Synchronization, false);
  bool stop = false;
  auto partner = SystemThread::Create(
      [&] {
        for (;;) {
          ping.Wait();
          if (stop) return;
          pong.Set();
        }
      },
      "pong");
  // One iteration is a full round trip, hence two wake-ups.
  for (auto _ : state) {
    ping.Set();
    pong.Wait();
  }
  // The flag is written before the last Set and read after the partner's Wait returns, so the
  // event orders the two accesses. Join must come before the return, since the partner uses these
  // locals by reference.
  stop = true;
  ping.Set();
  partner->Join();
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_PoolAllocateFree(benchmark::State& state) {
  const uint32_t tag = PoolTag("HLVD");
  const size_t size = size_t(state.range(0));
  for (auto _ : state) {
    void* block = ExAllocatePoolWithTag(PoolType::NonPaged, size, tag);
    benchmark::DoNotOptimize(block);
    ExFreePoolWithTag(block, tag);
  }
}
BENCHMARK(BM_PoolAllocateFree)->Arg(64)->Arg(32 * 1024);

void DpcRoutine(KDpc*, void* context) { ++*static_cast<int*>(context); }

void BM_DpcQueue(benchmark::State& state) {
  int runs = 0;
  KDpc dpc;
  dpc.Initialize(DpcRoutine, &runs);
  for (auto _ : state) dpc.Queue();
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_DpcQueue);

}  // namespace
}  // namespace platform
