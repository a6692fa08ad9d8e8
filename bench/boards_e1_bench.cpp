// Signal units per second through the SS7 link's engine on a QuadFALC
// line, in service: received MSUs through reception control to level 3,
// and units built by transmission control for the chip. The framer's
// registers answer "room in the FIFO" and take every write.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/boards/falc.h"
#include "morvane/core/msg.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

using namespace morvane::testing;

class BenchLine : public FalcController {
 public:
  BenchLine(const AdapterContext& context, FalcAdapter* adapter)
      : RefObject("BenchLine"), FalcController(context, "BenchLine", 0, 30, adapter) {}
  uint8_t ReadReg(uint8_t reg) override { return reg == falcreg::kSis ? 0x40 : 0; }
  void WriteReg(uint8_t, uint8_t) override {}
  void WriteFifo(uint8_t, const uint8_t*, uint32_t) override {}
};

class BenchAdapter : public VirtualAdapter, public FalcAdapter {
 public:
  explicit BenchAdapter(const AdapterContext& context)
      : RefObject("BenchAdap"), VirtualAdapter(context, "BenchAdap"), FalcAdapter(this) {
    RefPtr<BenchLine> made(new (MORVANE_HERE) BenchLine(context, this));
    if (made && AddController(made.get())) line = made.get();
  }
  BenchLine* line = nullptr;
};

class Sink : public MsgTarget {
 public:
  Sink() : RefObject("Level3"), MsgTarget("Level3", 0, 0) {}
  void MessageProc(Message*) override { ++received; }
  uint64_t received = 0;
};

BenchAdapter* g_adapter = nullptr;
Adapter* BenchFactory(const AdapterContext& context) { return g_adapter = new (MORVANE_HERE) BenchAdapter(context); }

// A line in signalling mode whose link is in service (driven by units as
// the far end would send them).
BenchLine* LineInService(Sink* sink) {
  static ScopedFactories factories({kModelRowLoopbackPri}, BenchFactory);
  const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
                           AdapterRec(CodeOfRow(kModelRowLoopbackPri), kNoLocation, 0,
                                      {CapiLine({Dword(cfgkey::HighZ, 2)}, 30)})});
  ApplyConfiguration(block.data(), block.size());
  testing_support::RunTasksUntilIdle();
  BenchLine* line = g_adapter->line;
  line->DChannelOf()->EnableChannel(kB1Signalling, 8, 300, sink);
  const uint8_t start[20] = {20, 0, 1, 0, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  line->DChannelOf()->ManufacturerReq(nullptr, start);
  const uint8_t sin[4] = {0xFF, 0xFF, 1, 1};
  line->ReceiveData(sin, 4, 0);
  testing_support::AdvanceClockInline(9000);
  const uint8_t fisu[3] = {0xFF, 0xFF, 0};
  line->ReceiveData(fisu, 3, 0);
  testing_support::RunTasksUntilIdle();
  return line;
}

void BM_Ss7UnitsReceived(benchmark::State& state) {
  static bool started = [] {
    testing_support::StartInlineRuntime({.testClock = true, .debugPrint = false});
    return true;
  }();
  (void)started;
  RefPtr<Sink> sink(new (MORVANE_HERE) Sink());
  BenchLine* line = LineInService(sink.get());
  std::vector<uint8_t> msu(3 + size_t(state.range(0)), 0x55);
  uint8_t fsn = 0;
  uint64_t units = 0;
  uint8_t out[303];
  for (auto _ : state) {
    msu[0] = 0xFF;  // nothing of ours to acknowledge
    msu[1] = uint8_t(0x80 | fsn);
    msu[2] = uint8_t(state.range(0) > 63 ? 63 : state.range(0));
    line->ReceiveData(msu.data(), uint16_t(msu.size()), 0);
    fsn = uint8_t((fsn + 1) & 0x7F);
    {
      DriverLockGuard lock;
      benchmark::DoNotOptimize(line->Link().NextUnit(out, sizeof out));
    }
    // Level 3 takes its data as fast as the channel's 8 receive buffers allow.
    if (++units % 8 == 0) testing_support::RunTasksUntilIdle();
  }
  testing_support::RunTasksUntilIdle();
  state.SetItemsProcessed(int64_t(units));
  // MSUs that reached level 3 (all of them while the link is in service).
  state.counters["delivered"] = double(sink->received);
  state.counters["in_service"] = line->Link().LscState() == 5 ? 1 : 0;
  line->DChannelOf()->DisableChannel();
  ShutdownAllAdapters();
  testing_support::RunTasksUntilIdle();
}
BENCHMARK(BM_Ss7UnitsReceived)->Arg(4)->Arg(60)->Arg(270);

}  // namespace
}  // namespace morvane
