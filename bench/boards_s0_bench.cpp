// The timer tick of a multi-port HFC board: an 8-port board with all 16 B
// channels running, served on one timer interrupt per block, on a bus that
// costs nothing (register access is a function call into an always-ready
// chip: two blocks waiting in every receive FIFO). range(0) is Latency in
// ms (2, 4, 8, 16: blocks of 16, 32, 64, 128 bytes). The time per iteration
// is one interrupt, which holds DriverLock for its whole run; the counter
// "percent_of_block" is that time against the block period (Latency ms),
// the share of the line's time the tick takes (the goal: below 10 %), and
// "lock_hold_ns" the DriverLock hold per tick.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "morvane/boards/hfcs0.h"
#include "morvane/boards/pisdnpci.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

class FreeBusBoard : public HfcS0Adapter {
 public:
  FreeBusBoard(const AdapterContext& context)
      : RefObject("Velmora Moor 8"), HfcS0Adapter(context, 8, "Velmora Moor 8") {}

  void Tick() { timerPending_ = true; }
  // The board's service without its switch-on (which would program the
  // chip through ports this bus does not have).
  uint32_t OnInterrupt() override {
    DriverLockGuard lock;
    return Service() ? 1 : 0;
  }

  uint8_t ReadReg(uint8_t reg) override {
    if (reg == 0x11) {
      const bool pending = timerPending_;
      timerPending_ = false;
      return pending ? 0x02 : 0x00;
    }
    return 0;
  }
  uint16_t ReadReg16(uint8_t reg) override { return reg == 0x04 ? uint16_t(2 * BlockLength()) : 0; }
  uint32_t ReadReg32(uint8_t) override { return 0; }
  void ReadBlock(uint8_t, uint8_t* buffer, uint32_t count) override { std::memset(buffer, 0x55, count); }
  void WriteReg(uint8_t, uint8_t) override {}
  void WriteBlock(uint8_t, const uint8_t*, uint32_t) override {}

 private:
  bool timerPending_ = false;
};

void StartRuntimeOnce() {
  static bool started = [] {
    testing_support::StartInlineRuntime({.debugPrint = false});
    return true;
  }();
  (void)started;
}

void BM_TimerTick(benchmark::State& state) {
  StartRuntimeOnce();
  const uint32_t latency = uint32_t(state.range(0));
  // Latency is an adapter option: the board's record carries it.
  using namespace testing;
  const Bytes block = AdapterRec(CodeOfRow(35), 0x10, 0x12340303, {Dword(cfgkey::Latency, latency)});
  AdapterContext context = TestDevice::ContextFor(35, 0x10, 0x12340303);
  context.first = block.data() + 16;
  context.end = block.data() + block.size();
  auto* board = new (MORVANE_HERE) FreeBusBoard(context);
  board->AddRef();
  for (size_t port = 0; port < 8; ++port) {
    auto* line = static_cast<HfcController*>(board->ControllerAt(port));
    for (size_t b = 0; b < 2; ++b) {
      auto* channel = static_cast<HfcBChannel*>(line->BChannelAt(b));
      channel->SetActive(1);
      channel->SetSlot(uint16_t(b + 1));
      DriverLockGuard lock;
      channel->Exchange();  // primed: running from now on
    }
  }
  std::chrono::nanoseconds held{0};
  for (auto _ : state) {
    board->Tick();
    {
      const auto start = std::chrono::steady_clock::now();
      DriverLockGuard lock;
      benchmark::DoNotOptimize(board->OnInterrupt());
      held += std::chrono::steady_clock::now() - start;
    }
    state.PauseTiming();
    testing_support::RunTasksUntilIdle();
    state.ResumeTiming();
  }
  state.counters["block_bytes"] = board->BlockLength();
  // DriverLock is held for the whole service: its hold is the tick's time.
  const double perTickNs = double(held.count()) / double(state.iterations());
  state.counters["lock_hold_ns"] = perTickNs;
  state.counters["percent_of_block"] = perTickNs / (double(latency) * 1e6) * 100.0;
  for (size_t port = 0; port < 8; ++port) {
    auto* line = static_cast<HfcController*>(board->ControllerAt(port));
    for (size_t b = 0; b < 2; ++b) {
      line->BChannelAt(b)->SetSlot(BChannel::kUnbound);
      line->BChannelAt(b)->SetActive(0);
    }
  }
  board->Shutdown();
  board->Release();
  testing_support::RunTasksUntilIdle();
}
BENCHMARK(BM_TimerTick)->Arg(2)->Arg(4)->Arg(8)->Arg(16);

// The TJ300 card's half-ring interrupt with both B channels running: 128
// samples each way per channel through the DMA rings, on a bus that costs
// nothing (the DMA status says one half is done, the line chip never asks).
// "percent_of_block" is the interrupt's time against the 16 ms of a half
// ring.
class FreeBusTj300 : public Tj300Controller {
 public:
  explicit FreeBusTj300(const AdapterContext& context) : RefObject("Velmora Lisk"), Tj300Controller(context) {}
  uint8_t In8(uint16_t offset) override {
    if (offset == kDmaStatus) return (half_ ^= 1) ? 0x04 : 0x08;
    return offset == kAuxStatus ? 0xFF : 0x00;
  }
  void Out8(uint16_t, uint8_t) override {}
  void Out32(uint16_t, uint32_t) override {}

 private:
  int half_ = 0;
};

class CommonBufferDevice : public testing::TestDevice {
 public:
  CommonBufferDevice() : TestDevice(45, 0x10, 0) {}
  bool AllocateCommonBuffer(uint32_t size, CommonBuffer* buffer) override {
    memory_.assign(size, 0);
    buffer->address = memory_.data();
    buffer->allocation = memory_.data();
    buffer->physical = 0x10004000;
    return true;
  }
  void FreeCommonBuffer(CommonBuffer*) override {}

 private:
  std::vector<uint8_t> memory_;
};

void BM_Tj300HalfRing(benchmark::State& state) {
  StartRuntimeOnce();
  CommonBufferDevice device;
  auto* card = new (MORVANE_HERE) FreeBusTj300(testing::TestDevice::ContextFor(45, 0x10, 0));
  card->AddRef();
  BusResources resources;
  resources.portBase = 0xD000;
  card->SetBusAccess(&device, &resources);
  HoldDriverTask();
  card->SetState(ADAPTER_ON);
  ReleaseDriverTask();
  testing_support::RunTasksUntilIdle();
  for (size_t b = 0; b < 2; ++b) {
    card->BChannelAt(b)->SetActive(1);
    card->BChannelAt(b)->SetSlot(uint16_t(b + 1));
  }
  std::chrono::nanoseconds held{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      DriverLockGuard lock;
      benchmark::DoNotOptimize(card->OnInterrupt());
    }
    held += std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    testing_support::RunTasksUntilIdle();
    state.ResumeTiming();
  }
  const double perInterruptNs = double(held.count()) / double(state.iterations());
  state.counters["lock_hold_ns"] = perInterruptNs;
  state.counters["percent_of_block"] = perInterruptNs / 16e6 * 100.0;
  for (size_t b = 0; b < 2; ++b) {
    card->BChannelAt(b)->SetSlot(BChannel::kUnbound);
    card->BChannelAt(b)->SetActive(0);
  }
  HoldDriverTask();
  card->SetState(ADAPTER_OFF);
  ReleaseDriverTask();
  card->Shutdown();
  card->Release();
  testing_support::RunTasksUntilIdle();
}
BENCHMARK(BM_Tj300HalfRing);

}  // namespace
}  // namespace morvane
