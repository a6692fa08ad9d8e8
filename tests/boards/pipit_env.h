// The "Velmora Pipit" driver with its register writes and OUT packets
// recorded (or handed to a device model) instead of sent over USB.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/boards/quenbox.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/core/msg_fixture.h"
#include "tests/boards/usb_board_env.h"
#include "tests/support/runtime_env.h"

namespace morvane::testing {

using testing_support::DriverRuntimeTest;
using testing_support::TraceEntry;

// The test double overrides the driver's two outlets, so what the driver emits lands in regs and
// out, or goes on to toDevice. The fixture assembles a configuration for this board, plugs it in
// through the base fixture and keeps the driver in pipit_. A test calls Build first, because Feed
// uses pipit_ unchecked, then pushes IN packets and reads back the recorded vectors or the trace
// texts.
constexpr size_t kRowPipit = 42;

class ObservedPipit : public UsbS0Controller {
 public:
  struct Reg {
    uint8_t reg;
    uint8_t value;
    bool operator==(const Reg&) const = default;
  };
  explicit ObservedPipit(const AdapterContext& context) : RefObject(kName), UsbS0Controller(context) {}

  void WriteRegister(uint8_t reg, uint8_t value) override { regs.push_back({reg, value}); }
  // refuse is tested before toDevice, so a refused packet is neither delivered nor recorded. With
  // toDevice set, its result is the driver's result and out stays as it was.
  bool PutPacket(const uint8_t* packet, uint32_t length) override {
    if (refuse) return false;
    if (toDevice) return toDevice(packet, length);
    out.emplace_back(packet, packet + length);
    return true;
  }
  // When set, OUT packets go here instead of being recorded.
  std::function<bool(const uint8_t*, uint32_t)> toDevice;
  void GiveF7() {
    for (uint16_t e : {0, 17, 20}) OnLayer1State(e);
  }

  std::vector<Reg> regs;
  std::vector<std::vector<uint8_t>> out;
  bool refuse = false;

  static Adapter* Build(const AdapterContext& context) { return new (MORVANE_HERE) ObservedPipit(context); }
};

class PipitTest : public UsbBoardTest<ObservedPipit> {
 protected:
  PipitTest() : UsbBoardTest(kRowPipit) {}

  // Each option is appended to one adapter-level block, while NTMode 0 goes into the line's own
  // block. The result is null when Plug yields no ObservedPipit, so callers assert it before use.
  ObservedPipit* Build(std::vector<Bytes> options = {}) {
    Bytes lineOptions = Dword(cfgkey::NTMode, 0);
    Bytes adapterOptions;
    for (const Bytes& o : options) adapterOptions.insert(adapterOptions.end(), o.begin(), o.end());
    Bytes rec = AdapterRec(CodeOfRow(kRowPipit), 0x10, 0, {adapterOptions, CapiLine({lineOptions}, 2)});
    pipit_ = dynamic_cast<ObservedPipit*>(Plug(Cat({Dword(CFG_CAPI_SERVICE, 1), rec}), 0x10, 0));
    return pipit_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const TraceEntry& r : OfType(Records(), TRACE_TEXT)) {
      std::string t(r.payload.begin(), r.payload.end());
      // One trailing NUL is dropped; the empty check comes first because back() on an empty string
      // is undefined.
      if (!t.empty() && t.back() == '\0') t.pop_back();
      out.push_back(t);
    }
    return out;
  }
  static bool Has(const std::vector<std::string>& texts, const std::string& wanted) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(wanted) != t.npos; });
  }
  void Feed(const std::vector<uint8_t>& packet) { pipit_->HandleDataPacket(packet.data(), uint32_t(packet.size())); }
  // The packet has 37 bytes whatever count says, so a count of 255 claims more than the 36 bytes
  // that follow it.
  static std::vector<uint8_t> DataPacketOf(uint8_t count) {
    std::vector<uint8_t> p(37, 0xFF);
    p[0] = count;
    return p;
  }

  ObservedPipit* pipit_ = nullptr;
};

}  // namespace morvane::testing
