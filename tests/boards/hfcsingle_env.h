// The single-port HFC board as the driver builds it, on the simulated PCI
// bus, its chip played by the register model with the FIFO window in the
// common buffer the driver allocated, and its S/T interface on a simulated
// S0 bus. The test moves time: each millisecond of the settable clock runs
// 8 frames of the bus and serves the chip's interrupt while it is asserted,
// so no test waits in real time for a protocol timer.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/boards/hfcsingle.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/lock.h"
#include "platform/bus.h"
#include "platform/bus_sim.h"
#include "platform/sim_hfcsingle.h"
#include "platform/sim_s0bus.h"
#include "tests/adapter/adapter_env.h"
#include "tests/core/msg_fixture.h"
#include "tests/support/runtime_env.h"

namespace morvane::testing {

inline constexpr size_t kRowMoorSingle = 40;
inline constexpr size_t kRowMoorSingleNt = 41;

// The board's device as the host's is: common buffers from the bus's DMA
// memory, configuration space through the PCI function (the chip answers
// its own bytes).
class HfcSingleBusDevice : public TestDevice {
 public:
  HfcSingleBusDevice(size_t row, uint32_t location1, platform::sim::SimPciFunction* function,
                     platform::sim::SimHfcSingle* chip)
      : TestDevice(row, 0x10, location1), function_(function), chip_(chip) {}
  bool AllocateCommonBuffer(uint32_t size, CommonBuffer* buffer) override {
    *buffer = CommonBuffer{};
    void* memory = platform::MmAllocateContiguousMemory(size_t(size) + 4096, 0xFFFFFFFF);
    if (!memory) return false;
    buffer->address = memory;
    buffer->allocation = memory;
    buffer->physical = uint32_t(platform::MmGetPhysicalAddress(memory));
    return true;
  }
  void FreeCommonBuffer(CommonBuffer* buffer) override {
    if (buffer->allocation) platform::MmFreeContiguousMemory(buffer->allocation);
    *buffer = CommonBuffer{};
  }
  void ReadConfigSpace(void* buffer, uint32_t offset, uint32_t length) override {
    const std::vector<uint8_t> space = function_->ConfigSpace();
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < length; ++i) {
      const uint32_t at = offset + i;
      if (!chip_->ReadConfig(at, &out[i])) out[i] = at < space.size() ? space[at] : 0xFF;
    }
  }
  void WriteConfigSpace(const void* buffer, uint32_t offset, uint32_t length) override {
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < length; ++i) chip_->WriteConfig(offset + i, in[i]);
  }

 private:
  platform::sim::SimPciFunction* function_;
  platform::sim::SimHfcSingle* chip_;
};

// The fixture on any base that runs the driver (the plain runtime, or the
// CAPI one for tests with applications).
template <class Base>
class HfcSingleFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    ConformanceTest = 0;
    pci_ = std::make_unique<platform::sim::SimBus>();
    function_ = pci_->AddPciFunction({0x1397, 0xB700, 0x1397, 0xB700, 0x020400, 1},
                                     {{true, platform::sim::SimHfcSingle::kIoLength}}, &chip_);
    chip_.AttachTo(function_);
  }
  void TearDown() override {
    delete device_;
    device_ = nullptr;
    board_ = nullptr;
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    pci_.reset();
    Base::TearDown();
  }

  // The board of the terminal (or network) model, its chip on the bus;
  // its line gets the options given besides NTMode.
  HfcSingleAdapter* Build(bool nt, std::initializer_list<Bytes> lineOptions = {}) {
    chip_.Connect(&s0_, platform::sim::S0Role::kTerminal);
    const size_t row = nt ? kRowMoorSingleNt : kRowMoorSingle;
    const uint32_t location1 = nt ? 0x1397B701 : 0x1397B700;
    const Bytes line = CapiLine({Dword(cfgkey::NTMode, nt), Cat(lineOptions)}, 2);
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), AdapterRec(CodeOfRow(row), 0x10, location1, {line})});
    if (!ApplyConfiguration(block.data(), block.size())) return nullptr;
    RunWorkerUntilIdle();
    device_ = new (MORVANE_HERE) HfcSingleBusDevice(row, location1, function_, &chip_);
    device_->Resources().portBase = uint16_t(function_->BarBase(0));
    device_->Resources().interrupt = uint16_t(function_->Vector());
    device_->SetDeviceState(ADAPTER_STANDBY);
    device_->BindAdapter();
    board_ = dynamic_cast<HfcSingleAdapter*>(device_->BoundAdapter());
    RunWorkerUntilIdle();
    return board_;
  }

  void SwitchOn() {
    HoldDriverTask();
    board_->SetState(ADAPTER_ON);
    ReleaseDriverTask();
    RunWorkerUntilIdle();
  }

  // Serves the chip's interrupt while it is asserted (a bounded number of
  // times: a storm fails the test instead of hanging it).
  void ServeInterrupts() {
    for (int i = 0; i < 1000 && chip_.InterruptAsserted(); ++i) {
      DriverLockGuard lock;
      board_->OnInterrupt();
    }
    EXPECT_FALSE(chip_.InterruptAsserted()) << "interrupt storm";
  }

  // `ms` milliseconds: the clock, 8 frames of the bus each, the interrupt,
  // the worker, and what else the test runs each millisecond.
  void Run(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) {
      AdvanceClockAndRun(1);
      s0_.RunFrames(8);
      ServeInterrupts();
      RunWorkerUntilIdle();
      if (everyMs_) everyMs_();
    }
  }

  std::function<void()> everyMs_;
  // The bus outlives the chip whose end it holds.
  platform::sim::S0Bus s0_;
  platform::sim::SimHfcSingle chip_;
  std::unique_ptr<platform::sim::SimBus> pci_;
  platform::sim::SimPciFunction* function_ = nullptr;
  HfcSingleBusDevice* device_ = nullptr;
  HfcSingleAdapter* board_ = nullptr;
};

using HfcSingleSimTest = HfcSingleFixture<testing_support::DriverRuntimeTest>;

}  // namespace morvane::testing
