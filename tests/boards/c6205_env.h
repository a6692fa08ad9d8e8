// A C6205 board in-process above the simulated bus: the PCI port and DSP
// played by SimC6205, the adapter bound to a device whose common buffers
// are the bus's DMA memory, switched as the system does. The test moves
// the DSP's line frames itself (LineFrameTx/LineFrameRx) and serves the
// board's interrupt while it is asserted.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "morvane/boards/c6205.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/lock.h"
#include "platform/bus.h"
#include "platform/bus_sim.h"
#include "platform/pnp.h"
#include "platform/sim_c6205.h"
#include "tests/adapter/loopback_env.h"
#include "tests/boards/c6205_parts.h"
#include "tests/boards/tj300_env.h"

namespace morvane::testing {

// The two-line board of the tests, booting its synthetic program.
class C6205TestBoard : public C6205PlainBoard {
 public:
  explicit C6205TestBoard(const AdapterContext& context) : RefObject("C6205 Test"), C6205PlainBoard(context, 2, true) {}
  static Adapter* Build(const AdapterContext& context) { return new (MORVANE_HERE) C6205TestBoard(context); }
};

class C6205Fixture : public DriverRuntimeTest {
 protected:
  static constexpr size_t kRow = kModelRowDspBoard;

  void SetUp() override {
    DriverRuntimeTest::SetUp();
    ConformanceTest = 0;
    pci_ = std::make_unique<platform::sim::SimBus>();
    function_ = pci_->AddPciFunction(platform::sim::SimC6205::Identity(0), platform::sim::SimC6205::Bars(), &chip_);
    chip_.SetFunction(function_);
  }
  void TearDown() override {
    delete device_;
    device_ = nullptr;
    board_ = nullptr;
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    pci_.reset();
    DriverRuntimeTest::TearDown();
  }

  // Applies a block with one board of row 0 (its factory `factory`) and
  // the adapter options given, binds it to a device on the PCI function.
  Adapter* AddBoard(AdapterFactory factory, std::initializer_list<Bytes> options = {}, uint32_t subsystem = 0,
                    bool withLines = true) {
    factories_.Set({kRow}, factory);
    Bytes children = Cat(options);
    if (withLines) children = Cat({children, CapiLine({}, 30), CapiLine({}, 30)});
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), AdapterRec(CodeOfRow(kRow), 0x10, subsystem, {children})});
    if (!ApplyConfiguration(block.data(), block.size())) return nullptr;
    RunWorkerUntilIdle();
    device_ = new (MORVANE_HERE) DmaDevice(kRow, subsystem);
    BusResources& r = device_->Resources();
    r.portBase = uint16_t(function_->BarBase(2));
    r.memory0Bus = function_->BarBase(0);
    r.memory0 = static_cast<uint8_t*>(platform::MmMapIoSpace(function_->BarBase(0), c6205::kWindow0Bytes));
    r.memory1Bus = function_->BarBase(1);
    r.memory1 = static_cast<uint8_t*>(platform::MmMapIoSpace(function_->BarBase(1), c6205::kWindow1Bytes));
    r.interrupt = uint16_t(function_->Vector());
    device_->SetDeviceState(ADAPTER_STANDBY);
    device_->BindAdapter();
    RunWorkerUntilIdle();
    return device_->BoundAdapter();
  }
  C6205TestBoard* AddTestBoard(std::initializer_list<Bytes> options = {}) {
    board_ = dynamic_cast<C6205TestBoard*>(AddBoard(&C6205TestBoard::Build, options));
    return board_;
  }

  void SwitchTo(Adapter* adapter, uint16_t state) {
    HoldDriverTask();
    adapter->SetState(state);
    ReleaseDriverTask();
    RunWorkerUntilIdle();
  }

  // Serves the board's interrupt while the chip asserts it (bounded).
  void ServeInterrupts() {
    for (int i = 0; i < 100 && chip_.InterruptAsserted(); ++i) {
      DriverLockGuard lock;
      board_->OnInterrupt();
    }
  }

  // `frames` line frames on line 0: what the line sends on channel
  // `channel` is kept in `sent`, and it hears `heard(frame)` there.
  template <class Heard>
  void RunFrames(uint32_t frames, uint32_t channel, Heard heard, Bytes* sent = nullptr) {
    for (uint32_t f = 0; f < frames; ++f) {
      uint8_t rx[32] = {};
      rx[channel] = heard(frame_++);
      chip_.LineFrameRx(0, rx, 32);
      // This transmit closes the frame (the next one's slot goes out).
      uint8_t tx[32];
      std::fill(std::begin(tx), std::end(tx), uint8_t(0xEE));
      chip_.LineFrameTx(0, tx, 32);
      if (sent) sent->push_back(tx[channel]);
      ServeInterrupts();
    }
    RunWorkerUntilIdle();
  }

  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const auto& r : Records()) {
      if (r.type == TRACE_TEXT) texts.push_back(r.Text());
    }
    return texts;
  }
  static bool Has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  ScopedFactories factories_;
  platform::sim::SimC6205 chip_;
  std::unique_ptr<platform::sim::SimBus> pci_;
  platform::sim::SimPciFunction* function_ = nullptr;
  DmaDevice* device_ = nullptr;
  C6205TestBoard* board_ = nullptr;
  uint32_t frame_ = 0;
};

}  // namespace morvane::testing
