// ctest-labels: boards boards-usb
// The "Velmora Pipit" USB S0 adapter's own work, with its register writes
// and OUT packets recorded instead of sent: the start-up pacing (the 512th
// IN packet, 72 idle packets, nothing answered before the OUT pipe's first
// completion), the packet counts cut to whole frames with an answer that
// claims exactly what it carries, the status packet holding the D channel
// back, the transceiver command, the monitor lists, the LED phases and a
// failed device start.
#include "morvane/boards/quenbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/core/msg_fixture.h"
#include "tests/support/runtime_env.h"

namespace morvane::testing {
namespace {

using testing_support::DriverRuntimeTest;
using testing_support::TraceEntry;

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
  bool PutPacket(const uint8_t* packet, uint32_t length) override {
    if (refuse) return false;
    out.emplace_back(packet, packet + length);
    return true;
  }
  void GiveF7() {
    for (uint16_t e : {0, 17, 20}) OnLayer1State(e);
  }

  std::vector<Reg> regs;
  std::vector<std::vector<uint8_t>> out;
  bool refuse = false;

  static Adapter* Build(const AdapterContext& context) { return new (MORVANE_HERE) ObservedPipit(context); }
};

class PipitTest : public DriverRuntimeTest {
 protected:
  void SetUp() override {
    DriverRuntimeTest::SetUp();
    ConformanceTest = 0;
    factories_.Set({kRowPipit}, &ObservedPipit::Build);
  }
  void TearDown() override {
    delete device_;
    device_ = nullptr;
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    ConformanceTest = 0;
    DriverRuntimeTest::TearDown();
  }
  ObservedPipit* Build(std::vector<Bytes> options = {}) {
    Bytes lineOptions = Dword(cfgkey::NTMode, 0);
    Bytes adapterOptions;
    for (const Bytes& o : options) adapterOptions.insert(adapterOptions.end(), o.begin(), o.end());
    Bytes rec = AdapterRec(CodeOfRow(kRowPipit), 0x10, 0, {adapterOptions, CapiLine({lineOptions}, 2)});
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), rec});
    if (!ApplyConfiguration(block.data(), block.size())) return nullptr;
    RunWorkerUntilIdle();
    device_ = new (MORVANE_HERE) TestDevice(kRowPipit, 0x10, 0);
    device_->SetDeviceState(ADAPTER_STANDBY);
    device_->BindAdapter();
    pipit_ = dynamic_cast<ObservedPipit*>(device_->BoundAdapter());
    RunWorkerUntilIdle();
    return pipit_;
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
  void Feed(const std::vector<uint8_t>& packet) { pipit_->HandleDataPacket(packet.data(), uint32_t(packet.size())); }
  static std::vector<uint8_t> Packet(uint8_t count) {
    std::vector<uint8_t> p(37, 0xFF);
    p[0] = count;
    return p;
  }

  ScopedFactories factories_;
  TestDevice* device_ = nullptr;
  ObservedPipit* pipit_ = nullptr;
};

TEST_F(PipitTest, FactoryBuildsTheAdapterWithItsName) {
  ASSERT_NE(Build(), nullptr);
  EXPECT_STREQ(pipit_->Name(), "Velmora Pipit");
  EXPECT_EQ(std::string(pipit_->manufacturer), "Halvern Telekommunikation");
  EXPECT_EQ(pipit_->LineTestWish(), 40u);
  EXPECT_EQ(pipit_->GetAdapter(), static_cast<Adapter*>(pipit_));
}

TEST_F(PipitTest, The512thInPacketStartsThePacingAndPrefillsTheOutSide) {
  ASSERT_NE(Build(), nullptr);
  for (int i = 0; i < 511; ++i) Feed(Packet(32));
  EXPECT_TRUE(pipit_->regs.empty());
  EXPECT_TRUE(pipit_->out.empty());
  Feed(Packet(32));
  EXPECT_EQ(pipit_->regs, (std::vector<ObservedPipit::Reg>{{0, 1}}));
  ASSERT_EQ(pipit_->out.size(), 72u);
  for (const auto& p : pipit_->out)
    ASSERT_EQ(p, std::vector<uint8_t>(UsbS0Controller::kIdlePacket, UsbS0Controller::kIdlePacket + 37));
  // Dropped until the OUT pipe has completed once.
  for (int i = 0; i < 10; ++i) Feed(Packet(32));
  EXPECT_EQ(pipit_->out.size(), 72u);
  pipit_->SetOutReady();
  for (int i = 0; i < 3; ++i) Feed(Packet(32));
  EXPECT_EQ(pipit_->out.size(), 75u);
  EXPECT_EQ(pipit_->out.back().size(), 37u);
}

TEST_F(PipitTest, CountsAreCutToWholeFramesAndTheAnswerClaimsWhatItCarries) {
  ASSERT_NE(Build(), nullptr);
  pipit_->SetOutReady();
  struct Case {
    std::vector<uint8_t> packet;
    uint8_t answered;
  };
  const Case cases[] = {
      {Packet(32), 32},
      {Packet(36), 36},
      {Packet(0), 0},
      {Packet(5), 4},
      {Packet(35), 32},
      {Packet(37), 36},
      {Packet(255), 36},
      {{}, 0},                         // empty packet: an empty answer
      {{8}, 0},                        // the count alone
      {{8, 0xFF, 0xFF, 0xFF}, 0},      // 4 bytes: not one whole frame
      {{8, 0xFF, 0xFF, 0xFF, 0xE3}, 4},  // one frame of the eight claimed
  };
  for (const Case& c : cases) {
    pipit_->out.clear();
    Feed(c.packet);
    ASSERT_EQ(pipit_->out.size(), 1u);
    EXPECT_EQ(pipit_->out[0].size(), 37u);
    EXPECT_EQ(pipit_->out[0][0], c.answered) << "packet of " << c.packet.size() << " bytes";
    for (size_t i = 1 + c.answered; i < 37; ++i) ASSERT_EQ(pipit_->out[0][i], 0) << "nothing past the frames";
  }
}

TEST_F(PipitTest, RefusedOutPacketIsTracedAndTheStreamGoesOn) {
  ASSERT_NE(Build(), nullptr);
  pipit_->SetOutReady();
  (void)Texts();
  pipit_->refuse = true;
  Feed(Packet(32));
  EXPECT_TRUE(Has(Texts(), "Oops, PutPacket = FALSE"));
  pipit_->refuse = false;
  Feed(Packet(32));
  EXPECT_EQ(pipit_->out.size(), 1u);
}

TEST_F(PipitTest, StatusBitHoldsTheDChannelBack) {
  ASSERT_NE(Build(), nullptr);
  pipit_->GiveF7();
  const uint8_t notReady[2] = {0x01, 0x00};
  const uint8_t ready[2] = {0x00, 0x00};
  const uint8_t other[2] = {0xFE, 0x00};
  pipit_->HandleStatusPacket(ready, 2);
  EXPECT_TRUE(pipit_->IsLayer1Ready());
  pipit_->HandleStatusPacket(notReady, 2);
  EXPECT_FALSE(pipit_->IsLayer1Ready());
  EXPECT_EQ(pipit_->D()->NextTxPacket(), nullptr);
  pipit_->HandleStatusPacket(notReady, 0);  // empty: changes nothing
  EXPECT_FALSE(pipit_->IsLayer1Ready());
  pipit_->HandleStatusPacket(other, 1);
  EXPECT_TRUE(pipit_->IsLayer1Ready()) << "only bit 0 counts";
}

TEST_F(PipitTest, TransceiverCommandIsRegisterOne) {
  ASSERT_NE(Build(), nullptr);
  pipit_->TransceiverCommand(1);
  pipit_->TransceiverCommand(0);
  EXPECT_EQ(pipit_->regs, (std::vector<ObservedPipit::Reg>{{1, 9}, {1, 1}}));
}

TEST_F(PipitTest, FailedDeviceStartLeavesTheAdapterOff) {
  ASSERT_NE(Build(), nullptr);
  (void)Texts();
  const uint16_t before = pipit_->State();
  HoldDriverTask();
  pipit_->SetState(ADAPTER_ON);
  ReleaseDriverTask();
  RunWorkerUntilIdle();
  EXPECT_TRUE(Has(Texts(), "USBStartDevice failed"));
  EXPECT_EQ(pipit_->State(), before);
  EXPECT_TRUE(pipit_->regs.empty());
}

TEST_F(PipitTest, ActivationGivesTheMonitorListAndDeactivationWithoutPipesDoesNotWait) {
  for (uint32_t conformance : {0u, 1u}) {
    ConformanceTest = conformance;
    ASSERT_NE(Build(), nullptr);
    HoldDriverTask();
    pipit_->DoActivateHardware();
    ReleaseDriverTask();
    EXPECT_EQ(pipit_->regs.front(), (ObservedPipit::Reg{0, 0}));
    EXPECT_EQ(pipit_->regs.back(), (ObservedPipit::Reg{1, 9}));
    EXPECT_EQ(pipit_->LedMode(), 1);
    EXPECT_EQ(pipit_->StartCountdown(), 512u);
    EXPECT_TRUE(pipit_->LedTimerRunning());
    std::vector<std::vector<uint8_t>> messages;
    uint8_t buffer[15];
    {
      DriverLockGuard lock;
      while (uint16_t n = pipit_->NextMonitorMessage(buffer, 15)) messages.emplace_back(buffer, buffer + n);
    }
    std::vector<std::vector<uint8_t>> expected = {{0x81, 0x80}, {0x84, 0x04}};
    if (conformance) expected.push_back({0x82, 0x0E});
    EXPECT_EQ(messages, expected);
    pipit_->regs.clear();
    HoldDriverTask();
    pipit_->DoDeactivateHardware();
    ReleaseDriverTask();
    EXPECT_EQ(pipit_->regs, (std::vector<ObservedPipit::Reg>{{18, 0}, {0, 0}}));
    EXPECT_FALSE(pipit_->LedTimerRunning());
    delete device_;
    device_ = nullptr;
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
  }
}

TEST_F(PipitTest, WithoutLineTestWishTheTestPassesAtOnceAndTheLedsGoSteady) {
  ASSERT_NE(Build({Dword(cfgkey::BootTimeout, 0)}), nullptr);
  EXPECT_EQ(pipit_->LineTestWish(), 0u);
  HoldDriverTask();
  pipit_->DoActivateHardware();
  pipit_->ActivateTimeout();
  ReleaseDriverTask();
  RunWorkerUntilIdle();
  EXPECT_EQ(pipit_->LedMode(), 2);
  HoldDriverTask();
  pipit_->DoDeactivateHardware();
  ReleaseDriverTask();
}

TEST_F(PipitTest, LedPhases) {
  ASSERT_NE(Build(), nullptr);
  HoldDriverTask();
  pipit_->DoActivateHardware();
  ReleaseDriverTask();
  std::vector<uint8_t> bits;
  for (int i = 0; i < 32; ++i) {
    pipit_->OnLedTimer();
    ASSERT_EQ(pipit_->LedBits(), 0) << "dark at first, tick " << i;
  }
  for (int i = 0; i < 4; ++i) {
    pipit_->OnLedTimer();
    bits.push_back(pipit_->LedBits());
  }
  EXPECT_EQ(bits, (std::vector<uint8_t>{0x20, 0x40, 0x20, 0x40})) << "fast alternation";
  for (int i = 0; i < 28; ++i) pipit_->OnLedTimer();
  EXPECT_EQ(pipit_->LedPhase(), 0x8000u);
  // Mode 2, B1 in use: the first LED blinks, the second stays on.
  pipit_->OnTestResult(1);
  EXPECT_EQ(pipit_->LedMode(), 2);
  {
    DriverLockGuard lock;
    pipit_->SetMux(pipit_->B(0), 0xFFFF, 1);
  }
  std::vector<uint8_t> steady;
  for (int i = 0; i < 4; ++i) {
    pipit_->OnLedTimer();
    steady.push_back(pipit_->LedBits());
  }
  EXPECT_EQ(steady, (std::vector<uint8_t>{0x60, 0x20, 0x60, 0x20}));
  EXPECT_GE(pipit_->LedPhase(), 0x8000u);
  EXPECT_LT(pipit_->LedPhase(), 0xC000u);
  HoldDriverTask();
  pipit_->DoDeactivateHardware();
  ReleaseDriverTask();
}

}  // namespace
}  // namespace morvane::testing
