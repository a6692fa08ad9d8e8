// The single-port HFC board as the driver builds it, on the simulated PCI
// bus, its chip played by the register model with the FIFO window in the
// common buffer the driver allocated, and its S/T interface on a simulated
// S0 bus. The test moves time: each millisecond of the settable clock runs
// 8 frames of the bus and serves the chip's interrupt while it is asserted,
// so no test waits in real time for a protocol timer.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "morvane/boards/hfcsingle.h"
#include "platform/sim_hfcsingle.h"
#include "tests/boards/board_env.h"

namespace morvane::testing {

inline constexpr size_t kRowMoorSingle = 40;
inline constexpr size_t kRowMoorSingleNt = 41;

// The board's device as the host's is: common buffers from the bus's DMA
// memory, configuration space through the PCI function (the chip answers
// its own bytes).
class HfcSingleBusDevice : public DmaMemoryDevice {
 public:
  HfcSingleBusDevice(size_t row, uint32_t location1, platform::sim::SimPciFunction* function,
                     platform::sim::SimHfcSingle* chip)
      : DmaMemoryDevice(row, location1), function_(function), chip_(chip) {}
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
class HfcSingleFixture
    : public BoardFixture<Base, HfcSingleAdapter, HfcSingleBusDevice, platform::sim::SimHfcSingle> {
  using Fixture = BoardFixture<Base, HfcSingleAdapter, HfcSingleBusDevice, platform::sim::SimHfcSingle>;

 protected:
  using Fixture::board_;
  using Fixture::chip_;
  using Fixture::device_;
  using Fixture::everyMs_;
  using Fixture::function_;
  using Fixture::pci_;
  using Fixture::Run;
  using Fixture::s0_;
  using Fixture::ServeInterrupts;
  using Fixture::SwitchOn;

  void SetUp() override {
    Fixture::SetUp();
    function_ = pci_->AddPciFunction({0x1397, 0xB700, 0x1397, 0xB700, 0x020400, 1},
                                     {{true, platform::sim::SimHfcSingle::kIoLength}}, &chip_);
    chip_.AttachTo(function_);
  }

  // The board of the terminal (or network) model, its chip on the bus;
  // its line gets the options given besides NTMode.
  HfcSingleAdapter* Build(bool nt, std::initializer_list<Bytes> lineOptions = {}) {
    chip_.Connect(&s0_, platform::sim::S0Role::kTerminal);
    const size_t row = nt ? kRowMoorSingleNt : kRowMoorSingle;
    const uint32_t location1 = nt ? 0x1397B701 : 0x1397B700;
    if (!this->ApplyBoard(row, location1, {CapiLine({Dword(cfgkey::NTMode, nt), Cat(lineOptions)}, 2)})) return nullptr;
    return this->Bind(new (MORVANE_HERE) HfcSingleBusDevice(row, location1, function_, &chip_));
  }
};

using HfcSingleSimTest = HfcSingleFixture<testing_support::DriverRuntimeTest>;

}  // namespace morvane::testing
