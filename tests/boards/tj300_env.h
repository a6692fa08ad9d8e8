// The TJ300 card as the driver builds it (model row 45), on the simulated
// PCI bus with its register model, the transceiver a terminal end of a
// simulated S0 bus whose network end the test plays. Time moves by the
// settable clock: each millisecond runs 8 frames of the bus and serves the
// card's interrupt while it is asserted.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morvane/boards/pisdnpci.h"
#include "platform/sim_tj300.h"
#include "tests/boards/board_env.h"

namespace morvane::testing {

inline constexpr size_t kRowLisk = 45;

// The card with a hook for the test: while `script` answers a value (not
// -1) for a port read, the read gets that instead of the chip's answer;
// for the line chip's indirect data port the register addressed is given.
class ObservedTj300 : public Tj300Controller {
 public:
  explicit ObservedTj300(const AdapterContext& context) : RefObject("Velmora Lisk"), Tj300Controller(context) {}

  std::function<int(uint16_t offset, uint8_t indirect)> script;

  uint8_t In8(uint16_t offset) override {
    const uint8_t reg = address_;
    if (offset == kChipWindow + 4) ++address_;
    if (script) {
      const int value = script(offset, reg);
      if (value >= 0) return uint8_t(value);
    }
    return Tj300Controller::In8(offset);
  }
  void Out8(uint16_t offset, uint8_t value) override {
    if (offset == kChipWindow) address_ = value;
    if (offset == kChipWindow + 4) ++address_;
    Tj300Controller::Out8(offset, value);
  }

  static Adapter* Build(const AdapterContext& context) { return new (MORVANE_HERE) ObservedTj300(context); }

 private:
  uint8_t address_ = 0;
};

// A device whose common buffer is DMA memory of the simulated bus, or
// none.
class DmaDevice : public DmaMemoryDevice {
 public:
  DmaDevice(size_t row, uint32_t location1) : DmaMemoryDevice(row, location1) {}
  bool AllocateCommonBuffer(uint32_t size, CommonBuffer* buffer) override {
    *buffer = CommonBuffer{};
    if (!giveMemory || !DmaMemoryDevice::AllocateCommonBuffer(size, buffer)) return false;
    ++allocations;
    return true;
  }
  void FreeCommonBuffer(CommonBuffer* buffer) override {
    if (!buffer->allocation) return;
    DmaMemoryDevice::FreeCommonBuffer(buffer);
    ++frees;
  }
  bool giveMemory = true;
  int allocations = 0;
  int frees = 0;
};

// The network end of the bus: records frames and B octets, sends a
// counter on B1 and a fixed octet on B2.
class NetworkEnd : public platform::sim::S0Client {
 public:
  void OnS0Frame(const uint8_t* data, size_t length, bool good) override {
    if (good) frames.emplace_back(data, data + length);
  }
  void OnS0Octets(uint8_t tx[2], const uint8_t rx[2]) override {
    tx[0] = counter_++;
    tx[1] = 0x5A;
    b1.push_back(rx[0]);
    b2.push_back(rx[1]);
  }
  std::vector<Bytes> frames;
  Bytes b1, b2;

 private:
  uint8_t counter_ = 0;
};

// The card on any base that runs the driver (the plain runtime, or the
// CAPI one for tests with applications); the bus's network end is left to
// the test.
template <class Base>
class Tj300Fixture : public BoardFixture<Base, ObservedTj300, DmaDevice, platform::sim::SimTj300> {
  using Fixture = BoardFixture<Base, ObservedTj300, DmaDevice, platform::sim::SimTj300>;

 protected:
  void SetUp() override {
    Fixture::SetUp();
    this->function_ = this->pci_->AddPciFunction({0x1397, 0x3000, 0x1397, 0x3001, 0x020400, 1},
                                                 platform::sim::SimTj300::Bars(), &this->chip_);
    this->chip_.SetFunction(this->function_);
    this->chip_.OnInterrupt([] {});  // served by the test
    this->chip_.Connect(&this->s0_);
    this->factories_.Set({kRowLisk}, &ObservedTj300::Build);
  }

  ObservedTj300* Build(bool memory = true) {
    if (!this->ApplyBoard(kRowLisk, 0, {CapiLine({Dword(cfgkey::NTMode, 0)}, 2)})) return nullptr;
    auto* device = new (MORVANE_HERE) DmaDevice(kRowLisk, 0);
    device->giveMemory = memory;
    return this->Bind(device);
  }

  void SwitchOff() { this->SwitchTo(ADAPTER_OFF); }

  ObservedTj300*& card_ = this->board_;  // the card, as its tests call it
};

class Tj300Test : public Tj300Fixture<DriverRuntimeTest> {
 protected:
  void SetUp() override {
    Tj300Fixture::SetUp();
    nt_ = s0_.AddEnd(platform::sim::S0Role::kNetwork, &network_);
    nt_->Release();
  }

  // The D channel on, its layer 1 activated through the bus.
  void LineUp(Recorder* user) {
    Run(600);
    card_->D()->EnableChannel(kB1Hdlc, 8, 512, user);
    card_->D()->Activate();
    Run(100);
  }

  // Whether a text record so far held `text` (the records read are kept).
  bool Traced(const std::string& text) {
    for (const TraceEntry& r : OfType(Records(), TRACE_TEXT)) texts_.emplace_back(r.payload.begin(), r.payload.end());
    for (const std::string& t : texts_)
      if (t.find(text) != std::string::npos) return true;
    return false;
  }
  void ForgetTraces() {
    (void)Records();
    texts_.clear();
  }

  std::vector<std::string> texts_;
  NetworkEnd network_;
  platform::sim::S0End* nt_ = nullptr;
};

}  // namespace morvane::testing
