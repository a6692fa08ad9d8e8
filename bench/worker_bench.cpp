// Deferred calls and timers: the cost of posting and running calls on the
// driver task (on the bench thread, and as a round trip through
// WorkerThread), and of starting, stopping and expiring timers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "morvane/orlune/event.h"
#include "morvane/orlune/timer.h"

namespace morvane {
namespace {

void Nothing(void*) {}

// The driver task runs on the bench thread: no thread switches measured.
void BM_PostAndRunDeferredCalls(benchmark::State& state) {
  InitDriverTask();
  std::vector<DeferredCall> calls(size_t(state.range(0)));
  for (auto _ : state) {
    for (DeferredCall& call : calls) PostDeferredCall(&call, Nothing, nullptr, 0);
    RunReadyTasks();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PostAndRunDeferredCalls)->Arg(1)->Arg(16)->Arg(256);

// A post from another thread until the worker has run it.
void BM_WorkerRoundTrip(benchmark::State& state) {
  InitDriverTask();
  StartWorker();
  std::atomic<uint64_t> runs{0};
  DeferredCall call;
  uint64_t expected = 0;
  for (auto _ : state) {
    PostDeferredCall(&call, [](void* r) { static_cast<std::atomic<uint64_t>*>(r)->fetch_add(1); }, &runs, 0);
    ++expected;
    while (runs.load() != expected) {
    }
  }
  HoldDriverTask();
  StopWorker();
  ReleaseDriverTask();
}
BENCHMARK(BM_WorkerRoundTrip)->UseRealTime();

// Start and stop one timer while `range(0)` others wait, spread over time.
void BM_TimerStartStop(benchmark::State& state) {
  InitDriverTask();
  std::vector<std::unique_ptr<Timer>> waiting;
  for (int64_t i = 0; i < state.range(0); ++i) {
    waiting.push_back(std::make_unique<Timer>());
    waiting.back()->Start(uint32_t(60000 + i * 10));
  }
  Timer timer;
  for (auto _ : state) {
    timer.Start(60000 + uint32_t(state.range(0)) * 5);
    timer.Stop();
  }
}
BENCHMARK(BM_TimerStartStop)->Arg(0)->Arg(16)->Arg(256);

// Start `range(0)` timers that are due at once, post their expiries and
// run them.
class NullTimer : public Timer {
 public:
  void OnTimer() override {}
};

void BM_TimerExpire(benchmark::State& state) {
  InitDriverTask();
  std::vector<NullTimer> timers(size_t(state.range(0)));
  for (auto _ : state) {
    for (NullTimer& timer : timers) timer.Start(0);
    RunTimers();
    RunReadyTasks();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TimerExpire)->Arg(1)->Arg(64);

}  // namespace
}  // namespace morvane
