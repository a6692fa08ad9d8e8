// ctest-labels: boards boards-usb
// The "Velmora Pipit" USB S0 adapter's own work, with its register writes
// and OUT packets recorded instead of sent: the start-up pacing (the 512th
// IN packet, 72 idle packets, nothing answered before the OUT pipe's first
// completion), the packet counts cut to whole frames with an answer that
// claims exactly what it carries, the status packet holding the D channel
// back, the transceiver command, the monitor lists, the LED phases and a
// failed device start.
#include "tests/boards/pipit_env.h"

namespace morvane::testing {
namespace {

// Each test plugs in a board with Build, calls the driver's entry points directly and compares
// what the double recorded. Hardware activation, deactivation and state changes are bracketed by
// HoldDriverTask and ReleaseDriverTask, and RunWorkerUntilIdle follows where a result depends on
// queued work. Tests that expect an answer to an IN packet call SetOutReady first, and those that
// activate the hardware deactivate it before they end.
TEST_F(PipitTest, FactoryBuildsTheAdapterWithItsName) {
  ASSERT_NE(Build(), nullptr);
  EXPECT_STREQ(pipit_->Name(), "Velmora Pipit");
  EXPECT_EQ(std::string(pipit_->manufacturer), "Halvern Telekommunikation");
  // This is the value without a BootTimeout option; a BootTimeout of 0 turns it into 0.
  EXPECT_EQ(pipit_->LineTestWish(), 40u);
  // The cast compares the address of the Adapter base, which may differ from that of the whole
  // object.
  EXPECT_EQ(pipit_->GetAdapter(), static_cast<Adapter*>(pipit_));
}

TEST_F(PipitTest, The512thInPacketStartsThePacingAndPrefillsTheOutSide) {
  ASSERT_NE(Build(), nullptr);
  // One packet short of the threshold, so a start that comes too early would show up in regs or
  // out.
  for (int i = 0; i < 511; ++i) Feed(DataPacketOf(32));
  EXPECT_TRUE(pipit_->regs.empty());
  EXPECT_TRUE(pipit_->out.empty());
  Feed(DataPacketOf(32));
  EXPECT_EQ(pipit_->regs, (std::vector<ObservedPipit::Reg>{{0, 1}}));
  ASSERT_EQ(pipit_->out.size(), 72u);
  for (const auto& p : pipit_->out)
    ASSERT_EQ(p, std::vector<uint8_t>(UsbS0Controller::kIdlePacket, UsbS0Controller::kIdlePacket + 37));
  // Dropped until the OUT pipe has completed once.
  for (int i = 0; i < 10; ++i) Feed(DataPacketOf(32));
  EXPECT_EQ(pipit_->out.size(), 72u);
  pipit_->SetOutReady();
  for (int i = 0; i < 3; ++i) Feed(DataPacketOf(32));
  // 72 prefilled packets plus one answer for each of the last three; the ten dropped packets are
  // not answered later.
  EXPECT_EQ(pipit_->out.size(), 75u);
  EXPECT_EQ(pipit_->out.back().size(), 37u);
}

// The answered count is the smallest of the claimed count, the bytes behind it and 36, rounded
// down to a multiple of 4. A claim of 35 gives 32 and 37 gives 36, while a claim of 8 with only 3
// bytes behind it gives 0.
TEST_F(PipitTest, CountsAreCutToWholeFramesAndTheAnswerClaimsWhatItCarries) {
  ASSERT_NE(Build(), nullptr);
  pipit_->SetOutReady();
  struct Case {
    std::vector<uint8_t> packet;
    uint8_t answered;
  };
  const Case cases[] = {
      {DataPacketOf(32), 32},
      {DataPacketOf(36), 36},
      {DataPacketOf(0), 0},
      {DataPacketOf(5), 4},
      {DataPacketOf(35), 32},
      {DataPacketOf(37), 36},
      {DataPacketOf(255), 36},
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
    // The input is padded with 0xFF, so input bytes copied past the last whole frame would show
    // here as non-zero.
    for (size_t i = 1 + c.answered; i < 37; ++i) ASSERT_EQ(pipit_->out[0][i], 0) << "nothing past the frames";
  }
}

TEST_F(PipitTest, RefusedOutPacketIsTracedAndTheStreamGoesOn) {
  ASSERT_NE(Build(), nullptr);
  pipit_->SetOutReady();
  (void)Texts();
  pipit_->refuse = true;
  Feed(DataPacketOf(32));
  EXPECT_TRUE(Has(Texts(), "Oops, PutPacket = FALSE"));
  pipit_->refuse = false;
  Feed(DataPacketOf(32));
  // Only the second packet's answer is there: the refused one was not recorded, and it is not sent
  // again later.
  EXPECT_EQ(pipit_->out.size(), 1u);
}

TEST_F(PipitTest, StatusBitHoldsTheDChannelBack) {
  ASSERT_NE(Build(), nullptr);
  // Layer 1 is brought up first, so that from here on readiness turns on the status packets alone.
  pipit_->GiveF7();
  const uint8_t notReady[2] = {0x01, 0x00};
  const uint8_t ready[2] = {0x00, 0x00};
  // Every bit but bit 0 is set. It is later passed with length 1, which shows that one byte is
  // enough.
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
  // The argument shows up in bit 3: 1 writes 9 (8 + 1) and 0 writes 1.
  EXPECT_EQ(pipit_->regs, (std::vector<ObservedPipit::Reg>{{1, 9}, {1, 1}}));
}

TEST_F(PipitTest, FailedDeviceStartLeavesTheAdapterOff) {
  ASSERT_NE(Build(), nullptr);
  (void)Texts();
  // The state is taken before the request, since the failed start has to end in the same one.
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
    // Just the first and the last write are pinned; what activation writes between them is left
    // open.
    EXPECT_EQ(pipit_->regs.front(), (ObservedPipit::Reg{0, 0}));
    EXPECT_EQ(pipit_->regs.back(), (ObservedPipit::Reg{1, 9}));
    EXPECT_EQ(pipit_->LedMode(), 1);
    // The countdown matches the 512 IN packets that pass before the pacing starts.
    EXPECT_EQ(pipit_->StartCountdown(), 512u);
    EXPECT_TRUE(pipit_->LedTimerRunning());
    std::vector<std::vector<uint8_t>> messages;
    uint8_t buffer[15];
    {
      DriverLockGuard lock;
      while (uint16_t n = pipit_->NextMonitorMessage(buffer, 15)) messages.emplace_back(buffer, buffer + n);
    }
    std::vector<std::vector<uint8_t>> expected = {{0x81, 0x80}, {0x84, 0x04}};
    // The conformance setting adds a third message at the end and leaves the first two as they
    // are. It is set before Build, so each pass runs a board created under its own setting.
    if (conformance) expected.push_back({0x82, 0x0E});
    EXPECT_EQ(messages, expected);
    // Cleared so that the comparison below sees the shutdown writes alone, in their order.
    pipit_->regs.clear();
    HoldDriverTask();
    pipit_->DoDeactivateHardware();
    ReleaseDriverTask();
    EXPECT_EQ(pipit_->regs, (std::vector<ObservedPipit::Reg>{{18, 0}, {0, 0}}));
    EXPECT_FALSE(pipit_->LedTimerRunning());
    // The board is removed completely so that the next pass can plug it in again at the same
    // place; the pointer is cleared so that it cannot be deleted twice.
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
  // Activation alone leaves the mode at 1. The step to 2 comes from ActivateTimeout, with no test
  // result handed in.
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
  // With the 32 dark ticks and the 4 alternating ones this makes 64 ticks since activation, where
  // the phase stands at 0x8000.
  for (int i = 0; i < 28; ++i) pipit_->OnLedTimer();
  EXPECT_EQ(pipit_->LedPhase(), 0x8000u);
  // Mode 2, B1 in use: the first LED blinks, the second stays on.
  pipit_->OnTestResult(1);
  EXPECT_EQ(pipit_->LedMode(), 2);
  {
    DriverLockGuard lock;
    // The mux is changed under the driver lock, which is released again before the timer ticks
    // below.
    pipit_->SetMux(pipit_->B(0), 0xFFFF, 1);
  }
  std::vector<uint8_t> steady;
  for (int i = 0; i < 4; ++i) {
    pipit_->OnLedTimer();
    steady.push_back(pipit_->LedBits());
  }
  // 0x60 is both LED bits together: 0x40 toggles with each tick while 0x20 stays set.
  EXPECT_EQ(steady, (std::vector<uint8_t>{0x60, 0x20, 0x60, 0x20}));
  EXPECT_GE(pipit_->LedPhase(), 0x8000u);
  // In this mode the phase keeps 10 as its top two bits, so ticking does not carry it back into
  // the dark or fast ranges.
  EXPECT_LT(pipit_->LedPhase(), 0xC000u);
  HoldDriverTask();
  // Activation started the LED timer, and deactivation is what stops it.
  pipit_->DoDeactivateHardware();
  ReleaseDriverTask();
}

}  // namespace
}  // namespace morvane::testing
