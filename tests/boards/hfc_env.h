// A multi-port HFC board as the driver builds it, on the simulated PCI bus,
// its chip played by the register model and its ports on a simulated S0
// bus. The test moves time: each millisecond of the settable clock runs 8
// frames of the bus and serves the chip's interrupt while it is asserted,
// so no test waits in real time for a protocol timer.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morvane/boards/hfcs0.h"
#include "platform/sim_hfcmulti.h"
#include "tests/boards/board_env.h"

namespace morvane::testing {

inline constexpr size_t kRowMoor2 = 33;
inline constexpr size_t kRowMoor4 = 34;
inline constexpr size_t kRowMoor8 = 35;
inline constexpr size_t kRowMoor2Nt = 36;
inline constexpr size_t kRowDummyII = 39;

// The board with the hooks a test listens at: port events and the block
// writes of the FIFO data register.
class ObservedHfcS0Adapter : public HfcS0Adapter {
 public:
  struct Event {
    uint8_t port;
    uint8_t event;
    bool operator==(const Event&) const = default;
  };
  ObservedHfcS0Adapter(const AdapterContext& context, uint32_t ports, const char* name)
      : RefObject(name), HfcS0Adapter(context, ports, name) {}

  void OnPortEvent(uint8_t port, uint8_t event) override {
    events.push_back({port, event});
    HfcS0Adapter::OnPortEvent(port, event);
  }
  void WriteBlock(uint8_t reg, const uint8_t* buffer, uint32_t count) override {
    if (reg == 0x80) dataWrites.push_back(count);
    HfcS0Adapter::WriteBlock(reg, buffer, count);
  }

  // A hostile chip: while set, every register read answers this instead.
  std::function<uint8_t(uint8_t reg)> hostile;
  uint8_t ReadReg(uint8_t reg) override { return hostile ? hostile(reg) : HfcS0Adapter::ReadReg(reg); }
  uint16_t ReadReg16(uint8_t reg) override {
    return hostile ? uint16_t(hostile(reg) | hostile(uint8_t(reg + 1)) << 8) : HfcS0Adapter::ReadReg16(reg);
  }
  void ReadBlock(uint8_t reg, uint8_t* buffer, uint32_t count) override {
    if (!hostile) return HfcS0Adapter::ReadBlock(reg, buffer, count);
    for (uint32_t i = 0; i < count; ++i) buffer[i] = hostile(reg);
  }

  std::vector<Event> events;
  std::vector<uint32_t> dataWrites;

  static Adapter* Build(const AdapterContext& context) {
    const HfcS0Kind kind = HfcS0KindOf(context.Location1);
    return new (MORVANE_HERE) ObservedHfcS0Adapter(context, kind.ports, kind.name);
  }
};

class HfcBoardTest
    : public BoardFixture<DriverRuntimeTest, ObservedHfcS0Adapter, TestDevice, platform::sim::SimHfcMulti> {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    function_ = pci_->AddPciFunction({0x1397, 0x08B4, 0x1234, 0x0304, 0x020400, 1}, {{true, 8}}, &chip_);
    factories_.Set({kRowMoor2, kRowMoor4, kRowMoor8, kRowMoor2Nt, kRowDummyII}, &ObservedHfcS0Adapter::Build);
  }

  // Applies a block with the board of `row` (lines with the NTMode values
  // given, adapter options added) and binds a device with the chip's ports.
  ObservedHfcS0Adapter* Build(size_t row, uint32_t location1, const std::vector<uint32_t>& ntModes,
                              std::initializer_list<Bytes> adapterOptions = {}) {
    Bytes lines;
    for (uint32_t nt : ntModes) {
      const Bytes line = CapiLine({Dword(cfgkey::NTMode, nt), lineOptions_}, 2);
      lines.insert(lines.end(), line.begin(), line.end());
    }
    if (!ApplyBoard(row, location1, {Cat(adapterOptions), lines})) return nullptr;
    return Bind(new (MORVANE_HERE) TestDevice(row, 0x10, location1));
  }

  // The ports on the bus: each port's role by its line's NTMode.
  void Cable(const std::vector<platform::sim::S0Role>& roles) {
    for (size_t p = 0; p < roles.size(); ++p) chip_.Connect(uint8_t(p), &s0_, roles[p]);
  }

  HfcController* Line(size_t port) const { return static_cast<HfcController*>(board_->ControllerAt(port)); }

  Bytes lineOptions_;  // added to every line Build writes
};

}  // namespace morvane::testing
