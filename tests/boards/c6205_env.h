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
#include "tests/boards/tj300_env.h"

namespace morvane::testing {

// A synthetic DSP program: part one and part two of the stated sizes, its
// content meaningless to the model (which runs native behaviour).
inline std::vector<uint32_t> SyntheticDspImage(uint32_t partOne, uint32_t partTwo) {
  std::vector<uint32_t> image(partOne + partTwo);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint32_t(0x9E3779B9u * (i + 1));
  return image;
}

// A plain line on the C6205 base: a Controller with the DSP side beside it.
class C6205TestLine : public Controller, public C6205Controller {
 public:
  C6205TestLine(const AdapterContext& context, C6205Adapter* board, uint8_t index)
      : RefObject("C6205TestLine"), Controller(context, "C6205TestLine", index, 30), C6205Controller(board, index) {
    AddChannels(this);
  }
};

// A board of the base with two lines whose start boots a synthetic
// program; it keeps the LED words it is asked to show.
class C6205TestBoard : public C6205Adapter {
 public:
  static constexpr uint32_t kPartOne = 1400;
  static constexpr uint32_t kPartTwo = 192;

  explicit C6205TestBoard(const AdapterContext& context) : RefObject("C6205 Test"), C6205Adapter(context, "C6205 Test") {
    for (uint8_t index = 0; index < 2; ++index) {
      RefPtr<C6205TestLine> line(new (MORVANE_HERE) C6205TestLine(context, this, index));
      if (!line || !AddController(line.get())) continue;
      SetLine(index, line.get());
      lines[index] = line.get();
    }
  }
  static Adapter* Build(const AdapterContext& context) { return new (MORVANE_HERE) C6205TestBoard(context); }

  uint32_t StartBoard() override {
    const std::vector<uint32_t> image = SyntheticDspImage(kPartOne, kPartTwo);
    return BootHelper(image.data(), kPartOne, kPartTwo) ? 1 : 0;
  }
  void UpdateLEDs() override { shown.push_back(uint16_t((BlinkPhase() & BlinkWord()) | LedWord())); }

  C6205TestLine* lines[2] = {};
  std::vector<uint16_t> shown;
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
