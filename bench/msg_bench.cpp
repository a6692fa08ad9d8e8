// Message posting throughput: posting messages (with and without a packet)
// and delivering them through the driver task, on the bench thread so that
// no thread switch is measured; and the same across WorkerThread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "morvane/core/msg.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/trace.h"

namespace morvane {
namespace {

class Sink : public MsgTarget {
 public:
  explicit Sink(uint16_t traceType = 0) : MsgTarget("Sink", traceType, 0) {}
  void MessageProc(Message*) override { delivered.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<uint64_t> delivered{0};
};

void EnsureRuntime() {
  static const bool ready = [] {
    CreateLocalHeap(0);
    static int owner;
    LocalHeap.AddChunk(&owner, 8u << 20);
    TraceRing::Init();
    InitDriverTask();
    return true;
  }();
  (void)ready;
}

// range(0) messages to one target per pass, then one drain.
void BM_PostAndDeliver(benchmark::State& state) {
  EnsureRuntime();
  RefPtr<Sink> sink(new (MORVANE_HERE) Sink);
  RefPtr<Sink> sender(new (MORVANE_HERE) Sink);
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) PostMessage(sink.get(), sender.get(), MSG_CONNECT_IND, 0);
    RunReadyTasks();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PostAndDeliver)->Arg(1)->Arg(64)->Arg(1024);

// A fresh 64-byte frame per message, as layer 3 sends them; range(1) = 1
// with the message and packet records written.
void BM_PostPacketAndDeliver(benchmark::State& state) {
  EnsureRuntime();
  SetTraceFlags(uint32_t(state.range(1)));
  RefPtr<Sink> sink(new (MORVANE_HERE) Sink(TRACE_D_TX));
  uint8_t frame[64] = {};
  std::vector<uint8_t> stream(1 << 16);
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) {
      PostPacket(sink.get(), nullptr, MSG_DATA_REQ, MakePacket(nullptr, frame, sizeof frame));
    }
    RunReadyTasks();
    while (TraceRing::Read(stream.data(), stream.size())) {
    }
  }
  SetTraceFlags(0);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PostPacketAndDeliver)->Args({64, 0})->Args({64, 1});

// Several targets, one message each: one drain call per target.
void BM_FanOut(benchmark::State& state) {
  EnsureRuntime();
  std::vector<RefPtr<Sink>> sinks;
  for (int64_t i = 0; i < state.range(0); ++i) sinks.emplace_back(new (MORVANE_HERE) Sink);
  for (auto _ : state) {
    for (auto& sink : sinks) PostMessage(sink.get(), nullptr, MSG_DATA_CONF, 0);
    RunReadyTasks();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FanOut)->Arg(16)->Arg(256);

// Posts from the bench thread, delivered on WorkerThread.
void BM_PostToWorker(benchmark::State& state) {
  EnsureRuntime();
  StartWorker();
  RefPtr<Sink> sink(new (MORVANE_HERE) Sink);
  uint64_t posted = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) PostMessage(sink.get(), nullptr, MSG_CONNECT_IND, 0);
    posted += uint64_t(state.range(0));
    while (sink->delivered.load(std::memory_order_relaxed) != posted) {
    }
  }
  HoldDriverTask();
  StopWorker();
  ReleaseDriverTask();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PostToWorker)->Arg(1)->Arg(256)->UseRealTime();

}  // namespace
}  // namespace morvane
