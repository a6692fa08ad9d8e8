// ctest-labels: boards boards-s0
// The single-port HFC board against its chip model on the simulated S0
// bus, the far end a bare end of the bus that the test plays: activation
// as terminal and as network side, D-channel frames both ways through the
// memory FIFOs (the rings wrapping many times), B-channel bytes both ways,
// and the hostile chip: stuck in reset, an interrupt storm, interrupts
// while the board is off.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvane/core/packet.h"
#include "tests/adapter/loopback_env.h"
#include "tests/boards/hfcsingle_env.h"

namespace morvane::testing {
namespace {

using platform::sim::S0Role;
using testing_support::Delivery;
using testing_support::Recorder;

// The far end: records its states, the frames it heard and the B1 bytes;
// sends a counter on B1.
class FarEnd : public platform::sim::S0Client {
 public:
  void OnS0State(uint8_t state) override { states.push_back(state); }
  void OnS0Frame(const uint8_t* data, size_t length, bool good) override {
    if (good) frames.emplace_back(data, data + length);
    else ++badFrames;
  }
  void OnS0Octets(uint8_t tx[2], const uint8_t rx[2]) override {
    heardB1.push_back(rx[0]);
    tx[0] = next++;
  }
  std::vector<uint8_t> states;
  std::vector<Bytes> frames;
  int badFrames = 0;
  Bytes heardB1;
  uint8_t next = 0;
};

Bytes Frame(size_t length, uint8_t seed) {
  Bytes frame(length);
  for (size_t i = 0; i < length; ++i) frame[i] = uint8_t(seed + i * 7);
  return frame;
}

// Whether `heard` holds a run of `length` counter bytes (each one more
// than the last).
bool HasCounterRun(const Bytes& heard, size_t length) {
  size_t run = 1;
  for (size_t i = 1; i < heard.size(); ++i) {
    run = heard[i] == uint8_t(heard[i - 1] + 1) ? run + 1 : 1;
    if (run >= length) return true;
  }
  return false;
}

class HfcSingleChipTest : public HfcSingleSimTest {
 protected:
  // The board on the bus with the far end on the other side, its D channel
  // open to a recorder and layer 1 asked up.
  void BringUp(bool nt) {
    far_ = s0_.AddEnd(nt ? S0Role::kTerminal : S0Role::kNetwork, &peer_);
    ASSERT_NE(far_, nullptr);
    far_->Release();
    ASSERT_NE(Build(nt), nullptr);
    SwitchOn();
    ASSERT_EQ(chip_.Window(), board_->WindowPhysical()) << "the chip got the window";
    Run(600);
    user_ = new (MORVANE_HERE) Recorder(&log_);
    user_->onMessage = [this](Message* m) {
      if (m->code == MSG_DATA_IND && m->packet) received_.push_back(testing_support::PacketBytes(m->packet));
    };
    board_->D()->EnableChannel(kB1Hdlc, 8, 512, user_.get());
    board_->D()->Activate();
    Run(100);
  }
  void TearDown() override {
    if (board_ && user_) board_->D()->DisableChannel();
    RunWorkerUntilIdle();
    user_ = nullptr;
    HfcSingleSimTest::TearDown();
  }

  void CheckActivation(bool nt, uint8_t ours, uint8_t theirs);

  FarEnd peer_;
  platform::sim::S0End* far_ = nullptr;
  std::vector<Delivery> log_;
  RefPtr<Recorder> user_;
  std::vector<Bytes> received_;
};

// The line comes up (both ends active, LEDs "line up") and goes down when
// the far end's cable is pulled.
void HfcSingleChipTest::CheckActivation(bool nt, uint8_t ours, uint8_t theirs) {
  BringUp(nt);
  EXPECT_EQ(board_->D()->Layer1(), DChannel::kL1Activated);
  EXPECT_EQ(board_->LastState(), ours);
  EXPECT_EQ(far_->State(), theirs);
  EXPECT_EQ(board_->LedState(), 1) << "line up";
  EXPECT_EQ(chip_.Leds(), 0x02);
  EXPECT_EQ(chip_.DmaFaults(), 0u);
  far_->Plug(false);
  Run(50);
  EXPECT_NE(board_->D()->Layer1(), DChannel::kL1Activated);
  EXPECT_EQ(board_->LedState(), 0) << "line down";
  EXPECT_EQ(chip_.Leds(), 0x03);
}

TEST_F(HfcSingleChipTest, TerminalSideComesUpAndGoesDown) { CheckActivation(false, 7, 3); }

TEST_F(HfcSingleChipTest, NetworkSideComesUpAndGoesDown) { CheckActivation(true, 3, 7); }

// Frames of 3 to 260 bytes each way, more than the 512-byte rings hold in
// all: every one arrives whole, in order, and good.
TEST_F(HfcSingleChipTest, DFramesCrossBothWaysThroughTheMemoryRings) {
  BringUp(false);
  ASSERT_EQ(board_->D()->Layer1(), DChannel::kL1Activated);
  std::vector<Bytes> down, up;
  for (size_t i = 0; i < 12; ++i) {
    down.push_back(Frame(std::vector<size_t>{3, 40, 260, 128}[i % 4], uint8_t(i)));
    up.push_back(Frame(std::vector<size_t>{260, 5, 77, 200}[i % 4], uint8_t(0x80 + i)));
  }
  for (const Bytes& frame : down) far_->SendFrame(frame.data(), frame.size());
  std::vector<RefPtr<Packet>> packets;
  for (const Bytes& frame : up) {
    packets.emplace_back(new (MORVANE_HERE) DataPacket(nullptr, frame.data(), uint16_t(frame.size())));
    board_->D()->SendPacket(packets.back().get());
  }
  Run(1500);
  EXPECT_EQ(received_, down);
  EXPECT_EQ(peer_.frames, up);
  EXPECT_EQ(peer_.badFrames, 0);
  EXPECT_EQ(chip_.LostFrames(), 0u);
  EXPECT_EQ(chip_.DmaFaults(), 0u);
}

// B1 on: the far end's counter reaches the channel's handler, and the
// handler's counter reaches the far end, each as one unbroken run; switched
// off and on again, the channel starts over with the idle code.
TEST_F(HfcSingleChipTest, BChannelBytesCrossBothWays) {
  BringUp(false);
  ASSERT_EQ(board_->D()->Layer1(), DChannel::kL1Activated);
  auto* b1 = static_cast<HfcSingleBChannel*>(board_->BChannelAt(0));
  b1->SetActive(1);
  b1->SetSlot(1);
  ASSERT_EQ(b1->SwitchedOn(), 1);
  auto handler = testing_support::Attach(b1, testing_support::Counter());
  Run(300);
  EXPECT_EQ(b1->State(), HfcSingleBChannel::kRunning);
  Bytes heard;
  {
    DriverLockGuard lock;
    heard = handler->received;
  }
  EXPECT_GE(heard.size(), 1024u);
  EXPECT_TRUE(HasCounterRun(heard, 1024)) << "the far end's bytes, none lost or doubled";
  EXPECT_TRUE(HasCounterRun(peer_.heardB1, 1024)) << "the channel's bytes reach the wire in order";
  EXPECT_EQ(chip_.DmaFaults(), 0u);
  b1->SetSlot(BChannel::kUnbound);
  EXPECT_EQ(b1->State(), HfcSingleBChannel::kStopped);
  Run(20);

  // On again with nothing to send: the wire carries the idle code, nothing
  // of the first use.
  auto silent = testing_support::Attach(b1);
  peer_.heardB1.clear();
  b1->SetSlot(1);
  ASSERT_EQ(b1->SwitchedOn(), 1);
  Run(100);
  ASSERT_FALSE(peer_.heardB1.empty());
  EXPECT_EQ(peer_.heardB1, Bytes(peer_.heardB1.size(), 0xFF));
  b1->SetSlot(BChannel::kUnbound);
}

// The hostile chip: each fault leaves the driver in charge.
TEST_F(HfcSingleChipTest, HostileChipCannotHoldTheDriver) {
  // Stuck in reset: the line is not activated, the driver task goes on.
  chip_.StickInReset(true);
  ASSERT_NE(Build(false), nullptr);
  SwitchOn();
  EXPECT_FALSE(board_->Activated());
  chip_.StickInReset(false);
  board_->DoActivateHardware();
  ASSERT_TRUE(board_->Activated());
  RunWorkerUntilIdle();

  // A storm: one interrupt ends at its bound.
  chip_.Storm(true);
  {
    DriverLockGuard lock;
    EXPECT_EQ(board_->OnInterrupt(), 1u);
  }
  EXPECT_EQ(board_->InterruptBoundsHit(), 1u);
  chip_.Storm(false);

  // Off: whatever the chip says, the interrupt is not the board's, and the
  // chip's registers are not touched.
  HoldDriverTask();
  board_->SetState(ADAPTER_STANDBY);
  ReleaseDriverTask();
  RunWorkerUntilIdle();
  chip_.Storm(true);
  const uint64_t resets = chip_.Resets();
  for (int i = 0; i < 3; ++i) {
    DriverLockGuard lock;
    EXPECT_EQ(board_->OnInterrupt(), 0u);
  }
  EXPECT_EQ(chip_.Resets(), resets);
  EXPECT_EQ(chip_.Window(), 0u) << "the window is withdrawn while off";
  chip_.Storm(false);
}

}  // namespace
}  // namespace morvane::testing
