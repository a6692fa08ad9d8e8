// Trace writes per second, with tracing switched on and off. A reader drains
// the ring every 64 writes (counted in), so writes are not measured against
// a full ring that refuses them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "morvane/orlune/trace.h"

namespace {

using namespace morvane;

class RingScope {
 public:
  explicit RingScope(uint32_t flags) {
    SetDebugPrint(false);
    TraceRing::Free();
    TraceRing::Init();
    TraceRing::AddChunk(8192, this);
    TraceRing::AddChunk(8192, this);
    SetTraceFlags(flags);
  }
  ~RingScope() {
    SetTraceFlags(0);
    TraceRing::Free();
  }
  void DrainSometimes(int64_t i) {
    if ((i & 63) == 63) {
      while (TraceRing::Read(block_.data(), block_.size())) {
      }
    }
  }

 private:
  std::vector<uint8_t> block_ = std::vector<uint8_t>(32768);
};

// Message texts (type 8): dropped before formatting while tracing is off.
void BM_TraceMessageText(benchmark::State& state) {
  RingScope ring(uint32_t(state.range(0)));
  int64_t i = 0;
  for (auto _ : state) {
    Trace(TRACE_TEXT_MSG, "Message %W to %s (%p) param %D", unsigned(i), "DispatchDSS1", &ring, unsigned(i));
    ring.DrainSometimes(i++);
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_TraceMessageText)->Arg(0)->Arg(1)->ArgName("flags");

// General text (type 6) is kept whatever the flags say.
void BM_TraceGeneralText(benchmark::State& state) {
  RingScope ring(uint32_t(state.range(0)));
  int64_t i = 0;
  for (auto _ : state) {
    Trace(TRACE_TEXT, "Constructing %s (%p)", "Controller", &ring);
    ring.DrainSometimes(i++);
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_TraceGeneralText)->Arg(0)->Arg(1)->ArgName("flags");

// A D-channel frame record: copied straight into the ring.
void BM_TraceFrame(benchmark::State& state) {
  RingScope ring(uint32_t(state.range(0)));
  const std::vector<uint8_t> frame(uint32_t(state.range(1)), 0x55);
  int64_t i = 0;
  for (auto _ : state) {
    TraceData(TRACE_D_TX, frame.data(), uint16_t(frame.size()), 0x80000001);
    ring.DrainSometimes(i++);
  }
  state.SetItemsProcessed(i);
  state.SetBytesProcessed(i * int64_t(frame.size()));
}
BENCHMARK(BM_TraceFrame)->Args({0, 32})->Args({1, 32})->Args({1, 260})->ArgNames({"flags", "bytes"});

void BM_FormatText(benchmark::State& state) {
  char text[kTraceTextSize];
  const uint8_t bytes[] = {0x02, 0xFF, 0x03, 0x08, 0x01, 0x05, 0x05};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        FormatString(text, "PLCI %D: %s cause %B data %P", 0x101u, "CONNECT_IND", 0x90u, bytes, int(sizeof bytes)));
  }
}
BENCHMARK(BM_FormatText);

}  // namespace
