// The C6205 boards' exchange.
//
// BM_C6205Exchange: the interrupt of the C6205 board base for 8 lines of 30
// channels (two four-line boards, 240 DSP slots running) at Latency 2, 4,
// 8 and 16 ms, in bus-master mode, on a bus whose windows are plain memory
// (a register access costs a function call). One iteration is one block of
// both boards: the host interrupt acknowledged, the interrupt counter and
// the DSP's ring position read, every slot's cells gathered from the
// bus-master buffer, queued to its channel, its transmit block asked for,
// padded and scattered, the transmit position written. The counters:
// "channel_block", the time of one channel's block, and
// "percent_of_block", the interrupt's time against the block period it
// serves (the goal is below 10 %; the library prints it with the unit
// "s" of an inverted rate: 0.3s reads 0.3 %).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "morvane/boards/c6205.h"
#include "morvane/orlune/lock.h"
#include "platform/bus.h"
#include "tests/boards/c6205_parts.h"
#include "tests/fuzz/board_fuzz_env.h"

namespace morvane {
namespace {

using namespace morvane::testing;

// Ports answer "interrupt raised, EEPROM good"; the windows are memory
// (every page of window 0 the same).
class MemoryBus : public platform::BusBackend {
 public:
  bool ReadPort(uint32_t, unsigned, uint32_t* value) override {
    *value = c6205::kHsrInterrupt | c6205::kHsrEepromRead;
    return true;
  }
  bool WritePort(uint32_t, unsigned, uint32_t) override { return true; }
  bool ReadRegister(const volatile void* address, unsigned width, uint32_t* value) override {
    uint8_t* at = Claimed(address);
    if (!at) return false;
    *value = 0;
    std::memcpy(value, at, width);
    // EECTL reports every command done.
    if (at == window1.data() + c6205::kEectl) *value |= c6205::kEectlDone;
    return true;
  }
  bool WriteRegister(volatile void* address, unsigned width, uint32_t value) override {
    uint8_t* at = Claimed(address);
    if (at) std::memcpy(at, &value, width);
    return at != nullptr;
  }
  void* AllocateContiguous(size_t, uint64_t, uint64_t*) override { return nullptr; }
  void FreeContiguous(void*) override {}
  uint64_t BusAddressOf(const void*) override { return 0; }

  uint8_t* Claimed(const volatile void* address) {
    auto* at = const_cast<uint8_t*>(static_cast<const volatile uint8_t*>(address));
    for (std::vector<uint8_t>* window : {&window0, &window1}) {
      if (at >= window->data() && at < window->data() + window->size()) return at;
    }
    return nullptr;
  }

  std::vector<uint8_t> window0 = std::vector<uint8_t>(c6205::kWindow0Bytes);
  std::vector<uint8_t> window1 = std::vector<uint8_t>(c6205::kWindow1Bytes);
};

uint32_t g_latency = 2;
Adapter* BenchFactory(const AdapterContext& context) { return new (MORVANE_HERE) C6205PlainBoard(context, 4, false); }

// Two four-line boards at `latency`, on, every channel switched to a slot.
std::vector<C6205PlainBoard*> Boards(MemoryBus* bus, std::vector<board_fuzz::ExactBufferDevice*>* devices) {
  static ScopedFactories factories;
  factories.Set({kModelRowDspBoard}, BenchFactory);
  Bytes lines;
  for (int i = 0; i < 4; ++i) lines = Cat({lines, CapiLine({}, 30)});
  const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1),
                           AdapterRec(CodeOfRow(kModelRowDspBoard), 0x10, 0, {Dword(cfgkey::Latency, g_latency), lines}),
                           AdapterRec(CodeOfRow(kModelRowDspBoard), 0x11, 0, {Dword(cfgkey::Latency, g_latency), lines})});
  ApplyConfiguration(block.data(), block.size());
  testing_support::RunTasksUntilIdle();
  std::vector<C6205PlainBoard*> boards;
  for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
    auto* board = dynamic_cast<C6205PlainBoard*>(static_cast<Adapter*>(it->value));
    if (!board) continue;
    auto* device = new (MORVANE_HERE) board_fuzz::ExactBufferDevice(kModelRowDspBoard, 0x10, 0);
    devices->push_back(device);
    BusResources resources;
    resources.portBase = 0xD000;
    resources.memory0 = bus->window0.data();
    resources.memory1 = bus->window1.data();
    board->SetBusAccess(device, &resources);
    HoldDriverTask();
    board->SetState(ADAPTER_ON);
    ReleaseDriverTask();
    for (C6205PlainLine* line : board->lines) {
      for (size_t i = 0; line && i < line->BChannelCount(); ++i) line->Channel(i)->SetSlot(uint16_t(i + 1));
    }
    boards.push_back(board);
  }
  testing_support::RunTasksUntilIdle();
  return boards;
}

void BM_C6205Exchange(benchmark::State& state) {
  static bool started = [] {
    testing_support::StartInlineRuntime({.testClock = true, .debugPrint = false});
    return true;
  }();
  (void)started;
  g_latency = uint32_t(state.range(0));
  MemoryBus bus;
  platform::SetBusBackend(&bus);
  std::vector<board_fuzz::ExactBufferDevice*> devices;
  std::vector<C6205PlainBoard*> boards = Boards(&bus, &devices);
  const c6205::Geometry geometry = boards.front()->Geometry();
  uint32_t position = 0;
  uint64_t blocks = 0;
  for (auto _ : state) {
    position = (position + geometry.blockSize) & geometry.ringMask;
    std::memcpy(bus.window0.data() + c6205::kDspPosition, &position, 4);
    for (C6205PlainBoard* board : boards) {
      DriverLockGuard lock;
      benchmark::DoNotOptimize(board->OnInterrupt());
    }
    // The worker takes the received blocks now and then, off the clock.
    if (++blocks % 8 == 0) {
      state.PauseTiming();
      testing_support::RunTasksUntilIdle();
      state.ResumeTiming();
    }
  }
  const double slots = double(boards.size()) * 120;
  const double period = double(geometry.cellBytes) / 8.0 / 1000.0;  // seconds: 8 bytes a millisecond
  // Seconds (shown with their SI prefix) per channel block, and per cent of
  // the block period.
  state.counters["channel_block"] = benchmark::Counter(double(state.iterations()) * slots,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["percent_of_block"] = benchmark::Counter(double(state.iterations()) * period / 100.0,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["running_slots"] = double(boards.front()->RunningSlots() + boards.back()->RunningSlots());
  ShutdownAllAdapters();
  testing_support::RunTasksUntilIdle();
  for (auto* device : devices) delete device;
  platform::SetBusBackend(nullptr);
}
BENCHMARK(BM_C6205Exchange)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvane
