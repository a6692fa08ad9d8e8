// The E1 boards' hot paths.
//
// BM_Ss7UnitsReceived: signal units per second through the SS7 link's
// engine on a QuadFALC line, in service: received MSUs through reception
// control to level 3, and units built by transmission control for the
// chip. The framer's registers answer "room in the FIFO" and take every
// write.
//
// BM_VelmoraInterrupt: the interrupt of a Velmora PCI E1/T1 board with all
// 60 DSP channels switched in (both lines' 30 B channels), on the board's
// register model reached by a bus that costs nothing (a function call per
// register access). One iteration is one DSP block (16 bytes a channel,
// 2 ms of line time): the bridge acknowledged, the block address read,
// 60 × 8 words read and 60 × 8 words written through the 16-bit host port,
// the blocks queued to the channels, and both framers' interrupt status
// polled. The counter "percent_of_block" is the interrupt's time against
// the 2 ms it serves, the share of the line's time the board takes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/models.h"
#include "morvane/boards/falc.h"
#include "morvane/boards/velmora.h"
#include "morvane/core/msg.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/lock.h"
#include "platform/bus.h"
#include "platform/paths.h"
#include "platform/sim_e1line.h"
#include "platform/sim_velmora.h"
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

void StartRuntimeOnce() {
  static bool started = [] {
    testing_support::StartInlineRuntime({.testClock = true, .debugPrint = false});
    return true;
  }();
  (void)started;
}

void BM_Ss7UnitsReceived(benchmark::State& state) {
  StartRuntimeOnce();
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

// ---------------------------------------------------------------------------
// The Velmora interrupt

// The board's three windows as a bus back end: each access is a call into
// the register model.
class ModelBus : public platform::BusBackend {
 public:
  explicit ModelBus(platform::sim::SimVelmora* model) : model_(model) {
    const auto bars = platform::sim::SimVelmora::Bars();
    for (size_t i = 0; i < 3; ++i) windows_[i].assign(bars[i].length, 0);
  }
  uint8_t* Window(unsigned bar) { return windows_[bar].data(); }

  bool ReadPort(uint32_t, unsigned, uint32_t*) override { return false; }
  bool WritePort(uint32_t, unsigned, uint32_t) override { return false; }
  bool ReadRegister(const volatile void* address, unsigned width, uint32_t* value) override {
    unsigned bar;
    uint32_t offset;
    if (!Find(address, &bar, &offset)) return false;
    *value = model_->ReadBar(bar, offset, width);
    return true;
  }
  bool WriteRegister(volatile void* address, unsigned width, uint32_t value) override {
    unsigned bar;
    uint32_t offset;
    if (!Find(address, &bar, &offset)) return false;
    model_->WriteBar(bar, offset, width, value);
    return true;
  }
  void* AllocateContiguous(size_t, uint64_t, uint64_t*) override { return nullptr; }
  void FreeContiguous(void*) override {}
  uint64_t BusAddressOf(const void*) override { return 0; }

 private:
  bool Find(const volatile void* address, unsigned* bar, uint32_t* offset) const {
    const auto* at = reinterpret_cast<const volatile uint8_t*>(address);
    for (unsigned i = 0; i < 3; ++i) {
      const uint8_t* base = windows_[i].data();
      if (at >= base && at < base + windows_[i].size()) {
        *bar = i;
        *offset = uint32_t(at - base);
        return true;
      }
    }
    return false;
  }
  platform::sim::SimVelmora* model_;
  std::vector<uint8_t> windows_[3];
};

// The board's device: its configuration space is the model's, its
// interrupt is served by the benchmark.
class ModelDevice : public DeviceBase {
 public:
  ModelDevice(const AdapterContext& context, platform::sim::SimVelmora* model)
      : DeviceBase(context), model_(model) {}
  void ReadConfigSpace(void* buffer, uint32_t offset, uint32_t length) override {
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < length; ++i) {
      if (!model_->ReadConfig(offset + i, &bytes[i])) bytes[i] = 0xFF;
    }
  }
  void WriteConfigSpace(const void* buffer, uint32_t offset, uint32_t length) override {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < length; ++i) model_->WriteConfig(offset + i, bytes[i]);
  }
  bool ConnectInterrupt(int32_t) override { return true; }
  void DisconnectInterrupt(int32_t) override {}

 private:
  platform::sim::SimVelmora* model_;
};

// The driver's model-table row of the "Velmora Karst 2 NT".
size_t VelmoraRow() {
  const uint16_t code = ComputeModelCode("Velmora Karst 2 NT");
  for (size_t row = 0; row < kModelTableRows; ++row) {
    if (ModelTable[row].modelCode == code) return row;
  }
  return 0;
}
constexpr uint32_t kKarst2Nt = platform::sim::SimVelmora::kSubsystemKarst2Nt;
constexpr uint64_t kFramesPerBlock = 16;

// A state directory with a DSP program of the right size.
std::string ProgramDirectory() {
  char pattern[] = "/tmp/velmora-bench-XXXXXX";
  const char* made = mkdtemp(pattern);
  const std::string dir = made ? made : "/tmp";
  std::filesystem::create_directories(dir + "/firmware");
  std::ofstream out(dir + "/firmware/velmora-dsp.bin", std::ios::binary);
  for (size_t i = 0; i < velmora::kProgramWords * 2; ++i) out.put(char(uint8_t(i * 13 + 1)));
  return dir;
}

void BM_VelmoraInterrupt(benchmark::State& state) {
  StartRuntimeOnce();
  const std::string dir = ProgramDirectory();
  platform::SetStateDirectory(dir);
  platform::sim::SimVelmora model(2);
  model.SetEeprom(32, 0x01);
  ModelBus bus(&model);
  platform::SetBusBackend(&bus);
  platform::sim::E1Line line;
  line.Attach(0, &model.Framer(0));
  line.Attach(1, &model.Framer(1));

  using namespace testing;
  const size_t row = VelmoraRow();
  const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1),
                           AdapterRec(CodeOfRow(row), kNoLocation, kKarst2Nt,
                                      {CapiLine({Dword(cfgkey::NTMode, 0)}, 30),
                                       CapiLine({Dword(cfgkey::NTMode, 1)}, 30)})});
  ApplyConfiguration(block.data(), block.size());
  testing_support::RunTasksUntilIdle();
  auto* device = new (MORVANE_HERE) ModelDevice(TestDevice::ContextFor(row, 0x10, kKarst2Nt), &model);
  const auto bars = platform::sim::SimVelmora::Bars();
  BusResources& resources = device->Resources();
  resources.interrupt = 11;
  resources.memory0Bus = 0xE0000000;
  resources.memory1Bus = 0xE0010000;
  resources.memory2Bus = 0xE0020000;
  resources.memory0 = bus.Window(0);
  resources.memory1 = bus.Window(1);
  resources.memory2 = bus.Window(2);
  device->SetDeviceState(ADAPTER_ON);
  // Switching on runs on the driver task in the driver (its waits release
  // the task): here the benchmark's thread holds it for the while.
  HoldDriverTask();
  device->BindAdapter();
  ReleaseDriverTask();
  testing_support::RunTasksUntilIdle();
  auto* adapter = dynamic_cast<VelmoraAdapter*>(device->BoundAdapter());
  if (!adapter || adapter->State() != ADAPTER_ON) {
    state.SkipWithError("the board did not switch on");
  } else {
    for (size_t l = 0; l < 2; ++l) {
      for (size_t i = 0; i < 30; ++i) adapter->Line(l)->BChannelAt(i)->SetSlot(uint16_t(i + 1));
    }
    testing_support::RunTasksUntilIdle();
    uint64_t blocks = 0;
    std::chrono::nanoseconds held{0};
    for (auto _ : state) {
      state.PauseTiming();
      line.RunFrames(kFramesPerBlock);  // the DSP hands over its next block
      state.ResumeTiming();
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(adapter->OnInterrupt());
      held += std::chrono::steady_clock::now() - start;
      state.PauseTiming();
      testing_support::RunTasksUntilIdle();  // the channels' rings, later on the worker
      state.ResumeTiming();
      ++blocks;
    }
    const double perBlockNs = blocks ? double(held.count()) / double(blocks) : 0;
    state.counters["interrupt_ns"] = perBlockNs;
    state.counters["percent_of_block"] = perBlockNs / 2e6 * 100.0;
    state.counters["dsp_channels"] = adapter->ActiveDspChannels();
    state.counters["dsp_blocks"] = double(model.Blocks());
    state.SetItemsProcessed(int64_t(blocks));
    for (size_t l = 0; l < 2; ++l) {
      for (size_t i = 0; i < 30; ++i) adapter->Line(l)->BChannelAt(i)->SetSlot(BChannel::kUnbound);
    }
  }
  line.Attach(0, nullptr);
  line.Attach(1, nullptr);
  delete device;  // the board goes: its adapter is switched off
  testing_support::RunTasksUntilIdle();
  ShutdownAllAdapters();
  testing_support::RunTasksUntilIdle();
  platform::SetBusBackend(nullptr);
  platform::SetStateDirectory("");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_VelmoraInterrupt)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvane
