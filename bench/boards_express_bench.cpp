// The ring exchange of an express E1 board with four lines of 30 channels:
// one interrupt's pass over all 128 slots of a ring half (120 of them with
// a transparent channel, the rest filled with idle), in host memory as the
// bus-master buffer. range(0) is Latency in ms (2, 4, 8, 16: 16 to 128
// bytes per slot and half). The time per iteration is one half's exchange,
// under DriverLock as in the interrupt; "ns_per_channel_block" is that time
// per channel, "percent_of_block" the time against the half's period (the
// goal: below 10 %). The line poll that follows in the interrupt talks to
// the framer and is not part of this.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "morvane/boards/express.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

constexpr size_t kGrauk4Row = 18;
constexpr uint32_t kGrauk4 = 0x12340103;

void StartRuntimeOnce() {
  static bool started = [] {
    testing_support::StartInlineRuntime({.debugPrint = false});
    return true;
  }();
  (void)started;
}

class CommonBufferDevice : public testing::TestDevice {
 public:
  CommonBufferDevice() : TestDevice(0, 0x10, 0) {}
  bool AllocateCommonBuffer(uint32_t size, CommonBuffer* buffer) override {
    memory_.assign(size + 4096, 0);
    buffer->address = memory_.data();
    buffer->allocation = memory_.data();
    buffer->physical = 0x10004000;
    return true;
  }
  void FreeCommonBuffer(CommonBuffer* buffer) override { *buffer = CommonBuffer{}; }

 private:
  std::vector<uint8_t> memory_;
};

class Sink : public MsgTarget {
 public:
  Sink() : RefObject("Sink"), MsgTarget("Sink", 0, 0) {}
  void MessageProc(Message*) override {}
};

void BM_ExpressInterrupt(benchmark::State& state) {
  StartRuntimeOnce();
  const uint32_t latency = uint32_t(state.range(0));
  using namespace testing;
  const Bytes block = AdapterRec(CodeOfRow(kGrauk4Row), 0x10, kGrauk4, {Dword(cfgkey::Latency, latency)});
  AdapterContext context = TestDevice::ContextFor(kGrauk4Row, 0x10, kGrauk4);
  context.first = block.data() + 16;
  context.end = block.data() + block.size();
  auto* board = new (MORVANE_HERE) ExpressE1Adapter(context, "Velmora Grauk 4", 4, 30);
  board->AddRef();
  // A window of plain memory: the framer's identification stands in its
  // data register, everything else reads back what was written.
  static uint8_t window[0x200];
  window[express::kChipHigh] = 0x35;
  CommonBufferDevice device;
  BusResources resources;
  resources.memory0 = window;
  board->SetBusAccess(&device, &resources);
  HoldDriverTask();
  board->SetState(ADAPTER_ON);
  ReleaseDriverTask();
  RefPtr<Sink> sink(new (MORVANE_HERE) Sink());
  std::vector<BChannel*> channels;
  for (size_t line = 0; line < 4; ++line) {
    Controller* controller = board->ControllerAt(line);
    for (size_t b = 0; b < controller->BChannelCount(); ++b) {
      BChannel* channel = controller->BChannelAt(b);
      channel->SetActive(1);
      channel->EnableChannel(kB1Transparent, 8, uint16_t(board->Latency), sink.get());
      channel->SetSlot(uint16_t(b < 15 ? b + 1 : b + 2));
      channels.push_back(channel);
    }
  }
  testing_support::RunTasksUntilIdle();
  uint32_t half = 0;
  std::chrono::nanoseconds held{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      DriverLockGuard lock;
      board->ExchangeHalf(half);
    }
    held += std::chrono::steady_clock::now() - start;
    half = half ? 0 : board->HalfBytes();
    state.PauseTiming();
    testing_support::RunTasksUntilIdle();
    state.ResumeTiming();
  }
  const double perInterruptNs = double(held.count()) / double(state.iterations());
  state.counters["slots_running"] = board->RunningSlots();
  state.counters["bytes_per_slot"] = board->Latency;
  state.counters["ns_per_channel_block"] = perInterruptNs / double(channels.size());
  state.counters["percent_of_block"] = perInterruptNs / (double(board->BlockMs()) * 1e6) * 100.0;
  for (BChannel* channel : channels) {
    channel->SetSlot(BChannel::kUnbound);
    channel->DisableChannel();
    channel->SetActive(0);
  }
  HoldDriverTask();
  board->SetState(ADAPTER_OFF);
  ReleaseDriverTask();
  board->Shutdown();
  board->Release();
  testing_support::RunTasksUntilIdle();
}
BENCHMARK(BM_ExpressInterrupt)->Arg(2)->Arg(4)->Arg(8)->Arg(16);

}  // namespace
}  // namespace morvane
