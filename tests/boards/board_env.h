// What the in-process board fixtures share: a PCI board as the driver
// builds it from a configuration block, bound to a device on the simulated
// PCI bus, its chip played by a model and, where it has one, its S/T
// interface on a simulated S0 bus. The test moves time: each millisecond of
// the settable clock runs 8 frames of the bus and serves the chip's
// interrupt while it is asserted, so no test waits in real time for a
// protocol timer.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "morvane/adapter/adapter.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "platform/bus.h"
#include "platform/bus_sim.h"
#include "platform/sim_s0bus.h"
#include "tests/adapter/adapter_env.h"
#include "tests/core/msg_fixture.h"
#include "tests/support/runtime_env.h"

namespace morvane::testing {

// What the board tests hear and run on.
using testing_support::Delivery;
using testing_support::DriverRuntimeTest;
using testing_support::Recorder;
using testing_support::TraceEntry;

// A device whose common buffers are DMA memory of the simulated bus (the
// chip's model reaches them through the bus's translation), as the host's
// are.
class DmaMemoryDevice : public TestDevice {
 public:
  DmaMemoryDevice(size_t row, uint32_t location1) : TestDevice(row, 0x10, location1) {}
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
};

// The fixture on any base that runs the driver (the plain runtime, or the
// CAPI one for tests with applications): `Board` is what the driver builds,
// `Device` what the test binds it to, `Chip` the model on the PCI function.
template <class Base, class Board, class Device, class Chip>
class BoardFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    ConformanceTest = 0;
    pci_ = std::make_unique<platform::sim::SimBus>();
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

  // Applies a block with the CAPI service on and a board of `row` with
  // the children given (its options and lines).
  bool ApplyBoard(size_t row, uint32_t location1, std::initializer_list<Bytes> children) {
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), AdapterRec(CodeOfRow(row), 0x10, location1, children)});
    if (!ApplyConfiguration(block.data(), block.size())) return false;
    RunWorkerUntilIdle();
    return true;
  }

  // Binds `device` (the fixture's from now on) with the PCI function's
  // ports and, if `withInterrupt`, its interrupt; the board the driver
  // built for it, or null.
  Board* Bind(Device* device, bool withInterrupt = true) {
    device_ = device;
    device_->Resources().portBase = uint16_t(function_->BarBase(0));
    if (withInterrupt) device_->Resources().interrupt = uint16_t(function_->Vector());
    device_->SetDeviceState(ADAPTER_STANDBY);
    device_->BindAdapter();
    board_ = dynamic_cast<Board*>(device_->BoundAdapter());
    RunWorkerUntilIdle();
    return board_;
  }

  // Switches the board as the system does: with the driver task held,
  // which the start's waits release meanwhile.
  void SwitchTo(uint16_t state) {
    HoldDriverTask();
    board_->SetState(state);
    ReleaseDriverTask();
    RunWorkerUntilIdle();
  }
  void SwitchOn() { SwitchTo(ADAPTER_ON); }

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
  ScopedFactories factories_;
  // The bus outlives the chip whose end it holds.
  platform::sim::S0Bus s0_;
  Chip chip_;
  std::unique_ptr<platform::sim::SimBus> pci_;
  platform::sim::SimPciFunction* function_ = nullptr;
  Device* device_ = nullptr;
  Board* board_ = nullptr;
};

}  // namespace morvane::testing
