// ctest-labels: boards boards-usb
// The IOM-2 controller base over hand-made frames: C/I codes counted only
// when seen twice, the I.430 machine (an action that feeds an event back
// finds the state already reached), the monitor channel with its MX/MR
// handshake and its timeout, the D channel bit by bit and the idle line
// below F7. Frames are counted, not timed: no test waits for a clock.
#include "morvane/boards/iombase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/core/msg_fixture.h"
#include "tests/support/runtime_env.h"

namespace morvane::testing {
namespace {

using testing_support::DriverRuntimeTest;
using testing_support::TraceEntry;

constexpr size_t kRowPipit = 42;

// The base with its hooks recorded.
class ObservedIom : public IomAdapter {
 public:
  explicit ObservedIom(const AdapterContext& context) : RefObject("IOM"), IomAdapter(context, "IOM") {}

  void OnLayer1State(uint16_t event) override {
    events.push_back(event);
    IomAdapter::OnLayer1State(event);
  }
  void TransceiverCommand(uint16_t on) override {
    calls.push_back(on ? "TC1" : "TC0");
    IomAdapter::TransceiverCommand(on);
  }
  void SetClock() override {
    calls.push_back("SetClock");
    IomAdapter::SetClock();
  }
  void ClrClock() override {
    calls.push_back("ClrClock");
    IomAdapter::ClrClock();
  }
  void OnMonitorMessage(const uint8_t* data, uint16_t length) override {
    received.emplace_back(data, data + length);
  }
  void GiveMonitorList(const uint8_t* list) { SetMonitorList(list); }

  std::vector<uint16_t> events;
  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> received;

  static Adapter* Build(const AdapterContext& context) { return new (MORVANE_HERE) ObservedIom(context); }
};

// A D-channel data handler that always has the same byte to send.
class RepeatHandler : public DataHandler {
 public:
  RepeatHandler(PhysicalLayer* owner, uint8_t value) : DataHandler("Repeat", owner, 32), value_(value) {}
  uint16_t WriteData(LineBlock* block) override {
    std::fill(block->data, block->data + block->length, value_);
    return block->length;
  }

 private:
  uint8_t value_;
};

// One frame as the transceiver sends it: the control byte is built in
// order (D bits 7-6, C/I 5-2, MR 1, MX 0; MR and MX active at 0) and
// travels bit-reversed, as does the monitor byte.
struct FrameSpec {
  uint8_t ci = 15;
  bool mx = false;
  bool mr = false;
  uint8_t d = 3;
  uint8_t monitor = 0xFF;
  uint8_t b1 = 0x11;
  uint8_t b2 = 0x22;
};

std::vector<uint8_t> Frame(const FrameSpec& f) {
  const uint8_t control = uint8_t((f.d << 6) | (f.ci << 2) | (f.mr ? 0 : 2) | (f.mx ? 0 : 1));
  return {f.b1, f.b2, IomController::Reverse(f.monitor), IomController::Reverse(control)};
}

struct Sent {
  uint8_t b1, b2, monitor, ci, d;
  bool mx, mr;
};

Sent Decode(const uint8_t* s) {
  const uint8_t control = IomController::Reverse(s[3]);
  return {s[0], s[1], IomController::Reverse(s[2]), uint8_t((control >> 2) & 0x0F), uint8_t(control >> 6),
          (control & 1) == 0, (control & 2) == 0};
}

class IomTest : public DriverRuntimeTest {
 protected:
  void SetUp() override {
    DriverRuntimeTest::SetUp();
    factories_.Set({kRowPipit}, &ObservedIom::Build);
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1),
                             AdapterRec(CodeOfRow(kRowPipit), 0x10, 0, {CapiLine({Dword(cfgkey::NTMode, 0)}, 2)})});
    ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
    RunWorkerUntilIdle();
    device_ = new (MORVANE_HERE) TestDevice(kRowPipit, 0x10, 0);
    device_->SetDeviceState(ADAPTER_STANDBY);
    device_->BindAdapter();
    iom_ = dynamic_cast<ObservedIom*>(device_->BoundAdapter());
    ASSERT_NE(iom_, nullptr);
    RunWorkerUntilIdle();
    (void)Records();
  }
  void TearDown() override {
    delete device_;
    device_ = nullptr;
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    DriverRuntimeTest::TearDown();
  }

  // Processes one frame in place and answers what was sent.
  Sent Run(const FrameSpec& f) {
    std::vector<uint8_t> frame = Frame(f);
    DriverLockGuard lock;
    iom_->ProcessFrames(frame.data(), frame.data(), uint32_t(frame.size()));
    return Decode(frame.data());
  }
  Sent RunMany(const FrameSpec& f, unsigned count) {
    Sent last{};
    for (unsigned i = 0; i < count; ++i) last = Run(f);
    return last;
  }
  void Events(const std::vector<uint16_t>& events) {
    for (uint16_t e : events) iom_->OnLayer1State(e);
  }
  // The line in F7 the way the issue lists it: an activation request, C/I
  // 12 twice, then the end of the (empty) monitor list.
  void ReachF7() {
    Events({0, 17, 20});
    ASSERT_EQ(iom_->L1State(), IomController::kF7);
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const TraceEntry& r : OfType(Records(), TRACE_TEXT)) {
      std::string t(r.payload.begin(), r.payload.end());
      if (!t.empty() && t.back() == '\0') t.pop_back();
      out.push_back(t);
    }
    return out;
  }
  static bool Has(const std::vector<std::string>& texts, const std::string& wanted) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(wanted) != t.npos; });
  }

  ScopedFactories factories_;
  TestDevice* device_ = nullptr;
  ObservedIom* iom_ = nullptr;
};

TEST_F(IomTest, CiCodeCountsOnlyWhenSeenInTwoFramesInARow) {
  struct Case {
    std::vector<uint8_t> codes;
    std::vector<uint16_t> events;
  };
  const Case cases[] = {
      {{8, 12, 12}, {17}},
      {{8, 12, 8}, {}},
      {{12}, {}},
      {{12, 12, 12, 12}, {17}},  // accepted once, then unchanged
      {{15, 15}, {}},            // the start value is already accepted
      {{3, 3}, {21}},
      {{0, 0, 8, 8}, {12, 16}},
  };
  for (const Case& c : cases) {
    {
      DriverLockGuard lock;
      iom_->ResetIom();
    }
    iom_->events.clear();
    for (uint8_t code : c.codes) Run({.ci = code});
    std::vector<uint16_t> ciEvents;
    for (uint16_t e : iom_->events)
      if (e != IomController::kEndOfMonitorList) ciEvents.push_back(e);
    EXPECT_EQ(ciEvents, c.events) << "codes starting " << int(c.codes[0]) << ", " << c.codes.size() << " frames";
  }
}

TEST_F(IomTest, StateMachineRows) {
  struct Case {
    const char* name;
    std::vector<uint16_t> events;
    uint16_t state;
    uint16_t ciOut;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"activation request, 12 twice, end of list", {0, 17, 20}, 16, 0x20, {"TC0", "SetClock"}},
      {"F7, code 0 twice", {0, 17, 20, 12}, 12, 0x00, {"TC0", "SetClock", "ClrClock"}},
      {"end of list after 15: F3", {15, 20}, 12, 0x00, {"TC0"}},
      {"end of list after 16 with request: F6", {0, 16, 20}, 15, 0x20, {"TC0"}},
      {"deactivation request withdraws", {0, 4}, 0, 0x04, {}},
      {"F7 info 4 again keeps F7", {0, 17, 20, 17}, 16, 0x20, {"TC0", "SetClock", "SetClock"}},
      {"F7 to F8 on lost framing", {0, 17, 20, 14}, 17, 0x20, {"TC0", "SetClock"}},
      {"F7 SLIP changes nothing", {0, 17, 20, 21}, 16, 0x20, {"TC0", "SetClock"}},
      {"unknown and blank events ignored", {1, 13, 22, 4, 12}, 0, 0x04, {}},
      // F1 with an activation request: A7 commands the transceiver on, which
      // feeds event 15 back; it must find F2 already stored (F2 + 15 = F4).
      {"A7's fed-back event finds F2", {15, 20, 18, 0}, 13, 0x20, {"TC0", "TC1", "TC0"}},
  };
  for (const Case& c : cases) {
    {
      DriverLockGuard lock;
      iom_->ResetIom();
    }
    iom_->calls.clear();
    Events(c.events);
    EXPECT_EQ(iom_->L1State(), c.state) << c.name;
    EXPECT_EQ(iom_->CiOut(), c.ciOut) << c.name;
    EXPECT_EQ(iom_->calls, c.calls) << c.name;
  }
}

TEST_F(IomTest, StateChangesOfTheShownDigitAreTraced) {
  Events({15, 20, 18, 0});
  const std::vector<std::string> texts = Texts();
  EXPECT_TRUE(Has(texts, "I.430 state F3 (was F0)"));
  EXPECT_TRUE(Has(texts, "I.430 state F1 (was F3)"));
  EXPECT_TRUE(Has(texts, "I.430 state F2 (was F1)"));
  EXPECT_TRUE(Has(texts, "I.430 state F4 (was F2)"));
  Events({21});
  EXPECT_FALSE(Has(Texts(), "IOM SLIP")) << "only in F7";
  Events({17});
  Events({21});
  EXPECT_TRUE(Has(Texts(), "0: IOM SLIP"));
}

TEST_F(IomTest, ActivationOverTheFramesReachesF7WhenTheEmptyMonitorListEnds) {
  iom_->D()->Activate();  // no user: nothing happens
  EXPECT_EQ(iom_->L1State(), 0);
  Events({0});
  EXPECT_EQ(iom_->L1State(), 1);
  Run({.ci = 12});
  Run({.ci = 12});
  EXPECT_EQ(iom_->L1State(), 9);
  EXPECT_EQ(IomController::Digit(iom_->L1State()), '0');
  // The monitor machine waits 1000 frames once the start states are left
  // behind, then asks for the list: the empty list ends at once.
  RunMany({.ci = 12}, 999);
  EXPECT_EQ(iom_->L1State(), 9);
  Run({.ci = 12});
  EXPECT_EQ(iom_->MonitorState(), 1);
  Run({.ci = 12});
  EXPECT_EQ(iom_->L1State(), IomController::kF7);
  EXPECT_EQ(iom_->calls.back(), "SetClock");
  EXPECT_FALSE(iom_->HasMonitorList());
  iom_->events.clear();
  RunMany({.ci = 12}, 10);
  EXPECT_TRUE(iom_->events.empty()) << "the list is gone: no second event 20";
  {
    DriverLockGuard lock;
    iom_->ResetIom();
  }
  EXPECT_TRUE(iom_->HasMonitorList());
}

TEST_F(IomTest, BelowF7EveryFrameIsIdle) {
  {
    DriverLockGuard lock;
    iom_->SetMux(iom_->B(0), 0xFFFF, 1);
    iom_->SetMux(iom_->B(1), 0xFFFF, 2);
  }
  iom_->D()->SetDataHandler(RefPtr<DataHandler>(new (MORVANE_HERE) RepeatHandler(iom_->D(), 0x00)).get());
  Events({0, 17});
  for (int i = 0; i < 20; ++i) {
    const Sent s = Run({.ci = 12, .d = 0, .b1 = 0x00, .b2 = 0x00});
    ASSERT_EQ(s.b1, 0xFF);
    ASSERT_EQ(s.b2, 0xFF);
    ASSERT_EQ(s.d, 3);
  }
  iom_->D()->SetDataHandler(nullptr);
}

TEST_F(IomTest, DByteLeavesTwoBitsPerFrameLowBitFirst) {
  ReachF7();
  iom_->D()->SetDataHandler(RefPtr<DataHandler>(new (MORVANE_HERE) RepeatHandler(iom_->D(), 0x7E)).get());
  std::vector<uint8_t> bits;
  for (int i = 0; i < 8; ++i) bits.push_back(Run({.ci = 12}).d);
  EXPECT_EQ(bits, (std::vector<uint8_t>{1, 3, 3, 2, 1, 3, 3, 2}));
  iom_->D()->SetDataHandler(nullptr);
}

TEST_F(IomTest, MonitorMessageIsSentWithTheHandshake) {
  static const uint8_t list[] = {2, 0x81, 0x80, 0};
  Events({15});  // state 4: the monitor machine may run
  iom_->GiveMonitorList(list);
  RunMany({.ci = 15}, 999);
  Sent s = Run({.ci = 15});
  EXPECT_EQ(iom_->MonitorState(), 1);
  s = Run({.ci = 15});
  EXPECT_EQ(s.monitor, 0x81);
  EXPECT_TRUE(s.mx);
  // Acknowledged: the second byte with MX inactive, then active again.
  s = Run({.ci = 15, .mr = true});
  EXPECT_EQ(s.monitor, 0x80);
  EXPECT_FALSE(s.mx);
  s = Run({.ci = 15, .mr = true});
  EXPECT_TRUE(s.mx);
  s = Run({.ci = 15, .mr = false});
  s = Run({.ci = 15, .mr = true});
  EXPECT_FALSE(s.mx) << "end of message: MX inactive";
  EXPECT_EQ(s.monitor, 0xFF);
  RunMany({.ci = 15}, 3);
  EXPECT_EQ(iom_->MonitorState(), 0);
  // The list's end comes with the next message asked for: state 4 → F3.
  RunMany({.ci = 15}, 502);
  EXPECT_EQ(iom_->L1State(), 12);
}

TEST_F(IomTest, UnansweredMonitorMessageTimesOutAfter4000Frames) {
  static const uint8_t list[] = {2, 0x81, 0x80, 0};
  Events({15});
  iom_->GiveMonitorList(list);
  RunMany({.ci = 15}, 1001);
  ASSERT_EQ(iom_->MonitorState(), 2);
  (void)Texts();
  RunMany({.ci = 15}, 3999);
  EXPECT_FALSE(Has(Texts(), "Monitor timeout!"));
  const Sent s = Run({.ci = 15});
  EXPECT_TRUE(Has(Texts(), "0: Monitor timeout!"));
  EXPECT_EQ(s.monitor, 0xFF);
  EXPECT_FALSE(s.mx);
  EXPECT_EQ(iom_->MonitorState(), 0);
  EXPECT_EQ(iom_->MonitorCounter(), IomController::kMonitorRestFrames);
  EXPECT_NE(iom_->L1State(), 12) << "without an answer no line leaves the start states";
}

TEST_F(IomTest, ReceivedMonitorMessageKeepsFifteenBytes) {
  struct Case {
    size_t length;
    size_t kept;
  };
  for (const Case c : {Case{2, 2}, Case{15, 15}, Case{20, 15}}) {
    {
      DriverLockGuard lock;
      iom_->ResetIom();
    }
    iom_->received.clear();
    for (size_t i = 0; i < c.length; ++i) {
      const Sent ack = Run({.mx = true, .monitor = uint8_t(0xA0 + i)});
      EXPECT_TRUE(ack.mr) << "byte " << i << " acknowledged";
      Run({.mx = false});
    }
    RunMany({}, 3);
    ASSERT_EQ(iom_->received.size(), 1u) << c.length;
    EXPECT_EQ(iom_->received[0].size(), c.kept);
    EXPECT_EQ(iom_->received[0][0], 0xA0);
  }
}

TEST_F(IomTest, HostileFrameLengthsTouchOnlyWholeFrames) {
  for (uint32_t length : {0u, 1u, 3u, 5u, 7u, 37u}) {
    std::vector<uint8_t> in(40, 0x5A), out(40, 0xEE);
    {
      DriverLockGuard lock;
      iom_->ProcessFrames(in.data(), out.data(), length);
    }
    const uint32_t whole = length - length % 4;
    for (uint32_t i = whole; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << length << " at " << i;
  }
  DriverLockGuard lock;
  iom_->ProcessFrames(nullptr, nullptr, 8);
}

}  // namespace
}  // namespace morvane::testing
