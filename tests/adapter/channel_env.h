// Shared by the channel tests: the driver runtime on the settable clock, a
// configured line to hang channels on (user or network side, with or
// without Layer2State), channels that record what they are asked to do, and
// a user that records the messages it gets.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/adapter/physlayr.h"
#include "morvane/orlune/driver.h"
#include "tests/adapter/adapter_env.h"
#include "tests/core/msg_fixture.h"

namespace morvane::testing_support {

using morvane::testing::Bytes;

// Rows for a terminal-side line and for one that may run the network side.
inline constexpr ModelTableRow kUserSideRow{nullptr, 0x1111, 0, MODEL_BUS_VIRTUAL, 0, 0x0003, 0x81, 1, 2};
inline constexpr ModelTableRow kNetworkSideRow{nullptr, 0x2222, 0, MODEL_BUS_VIRTUAL, 0, 0x1003, 0x81, 1, 2};

// A D channel whose board side is a log.
class TestDChannel : public DChannel {
 public:
  explicit TestDChannel(Controller* line) : RefObject("DChannel"), DChannel(line) {}
  void RequestLayer1(uint16_t on) override { requests.push_back(on); }
  void StartTransmit() override { ++transmitStarts; }

  // The test's way into the machine: state, timer and hardware flag as a
  // board would leave them.
  void Force(uint8_t state, bool active) {
    l1State_ = state;
    active_ = active ? 1 : 0;
  }
  void StartTimerFor(uint32_t ms) { timer_.Start(ms, nullptr, [](void*) {}); }
  uint32_t TimerDue() const { return timer_.DueTick(); }
  void Bind(MsgTarget* user, uint16_t buffers = 8, uint16_t size = 260) { BindUser(user, buffers, size); }

  std::vector<uint16_t> requests;
  int transmitStarts = 0;
};

// The line test fixture: a fresh configuration (CAPI and RAS service), lines
// built from option records, and at the end everything shut down.
class ChannelTest : public DriverRuntimeTest {
 protected:
  void SetUp() override {
    DriverRuntimeTest::SetUp();
    const Bytes block = morvane::testing::Cat(
        {morvane::testing::Dword(CFG_CAPI_SERVICE, 1), morvane::testing::Dword(CFG_RAS_SERVICE, 1)});
    ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
    ConformanceTest = 0;
  }
  void TearDown() override {
    lines_.clear();
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    blocks_.clear();
    ProtocolFactories() = ChannelProtocolFactories();
    DriverRuntimeTest::TearDown();
  }

  // A basic-rate line; `layer2` sets Layer2State 2 and switches the line
  // on, so that the option reads as set.
  Controller* Line(bool networkSide, bool layer2, std::initializer_list<Bytes> more = {}) {
    using namespace morvane::testing;
    std::vector<Bytes> options(more);
    options.push_back(Dword(cfgkey::NTMode, networkSide ? 1 : 0));
    if (layer2) options.push_back(Dword(cfgkey::Layer2State, 2));
    Bytes joined;
    for (const Bytes& o : options) joined.insert(joined.end(), o.begin(), o.end());
    const ModelTableRow* row = networkSide ? &kNetworkSideRow : &kUserSideRow;
    blocks_.push_back(AdapterRec(row->modelCode, kNoLocation, 0, {CapiLine({joined}, 2)}));
    Bytes& bytes = blocks_.back();
    const AdapterContext context = MakeAdapterContext(AdapterRecord::From(bytes.data(), bytes.size()), row);
    RefPtr<Controller> line(new (MORVANE_HERE) Controller(context, "TestLine", 0, 2));
    if (layer2) line->SetControllerState(2);
    lines_.push_back(line);
    return line.get();
  }

  std::deque<Bytes> blocks_;
  std::vector<RefPtr<Controller>> lines_;
};

// The codes a recorder got, in order.
inline std::vector<uint16_t> Codes(const std::vector<Delivery>& log) {
  std::vector<uint16_t> codes;
  for (const Delivery& d : log) codes.push_back(d.code);
  return codes;
}

inline Bytes BytesOf(const Packet* packet) {
  Bytes out;
  for (const Packet* p = packet; p; p = p->Next()) out.insert(out.end(), p->Data(), p->Data() + p->Length());
  return out;
}

}  // namespace morvane::testing_support
