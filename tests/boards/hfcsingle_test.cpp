// ctest-labels: boards boards-s0
// The single-port HFC board with its FIFOs in host memory: the window's
// alignment in the common buffer, serial number and version from the
// configuration space, the bounded reset wait and interrupt loop, the Z
// wrap of the B rings, the room check of the D transmit ring, a D frame
// over 384 bytes refused whole, the LED table and the network states.
// The registers sit behind a scripted chip on the simulated PCI bus; the
// test plays the chip's side of the FIFO window.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "morvane/boards/hfcsingle.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "platform/bus_sim.h"
#include "tests/adapter/adapter_env.h"
#include "tests/boards/board_env.h"
#include "tests/core/msg_fixture.h"
#include "tests/support/runtime_env.h"

namespace morvane::testing {
namespace {

using testing_support::Delivery;
using testing_support::DriverRuntimeTest;
using testing_support::Recorder;

constexpr size_t kRowMoor = 40;
constexpr size_t kRowMoorNt = 41;

// Registers: a byte select at +4, data at +0; reads of 0x70, 0x78 and 0xC0
// come from the test.
class ScriptChip : public platform::sim::PciModel {
 public:
  uint32_t ReadBar(unsigned, uint32_t offset, unsigned) override {
    if (offset != 0) return 0xFF;
    if (selected == 0x70) return resetStatus;
    if (selected == 0x78) return interrupt ? interrupt() : 0;
    if (selected == 0xC0) return state;
    return 0;
  }
  void WriteBar(unsigned, uint32_t offset, unsigned, uint32_t value) override {
    if (offset == 4) {
      selected = uint8_t(value);
    } else if (offset == 0) {
      writes.push_back({selected, uint8_t(value)});
    } else if (offset == 1 || offset == 3) {
      leds[offset] = uint8_t(value);
    }
  }
  bool Wrote(uint8_t reg, uint8_t value) const {
    for (auto [r, v] : writes)
      if (r == reg && v == value) return true;
    return false;
  }
  uint8_t selected = 0;
  uint8_t resetStatus = 0;
  uint8_t state = 0;
  std::function<uint8_t()> interrupt;
  std::vector<std::pair<uint8_t, uint8_t>> writes;
  std::map<uint32_t, uint8_t> leds;
};

// The board's device: a common buffer at a chosen physical address, and a
// configuration space that answers 0x2C and keeps 0x80.
class SingleDevice : public TestDevice {
 public:
  SingleDevice(size_t row, uint32_t location1, uint32_t physical, uint32_t id)
      : TestDevice(row, 0x10, location1), physical_(physical), id_(id) {}
  bool AllocateCommonBuffer(uint32_t size, CommonBuffer* buffer) override {
    memory_.assign(size + 4096, 0);
    buffer->address = memory_.data();
    buffer->allocation = memory_.data();
    buffer->physical = physical_;
    return true;
  }
  void FreeCommonBuffer(CommonBuffer* buffer) override {
    ++frees;
    buffer->address = nullptr;
  }
  void ReadConfigSpace(void* buffer, uint32_t offset, uint32_t length) override {
    if (offset == 0x2C && length == 4) std::memcpy(buffer, &id_, 4);
  }
  void WriteConfigSpace(const void* buffer, uint32_t offset, uint32_t length) override {
    if (offset == 0x80 && length == 4) std::memcpy(&window, buffer, 4);
  }
  uint8_t* Memory() { return memory_.data(); }
  uint32_t window = 0;
  int frees = 0;

 private:
  std::vector<uint8_t> memory_;
  uint32_t physical_;
  uint32_t id_;
};

class HfcSingleTest : public BoardFixture<DriverRuntimeTest, HfcSingleAdapter, SingleDevice, ScriptChip> {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    function_ = pci_->AddPciFunction({0x1397, 0xB700, 0, 0, 0x020400, 1}, {{true, 8}}, &chip_);
  }

  HfcSingleAdapter* Build(bool nt, uint32_t physical = 0x10005000, uint32_t id = 0xFFFFFFFF) {
    const size_t row = nt ? kRowMoorNt : kRowMoor;
    const uint32_t location1 = nt ? 0x1397B701 : 0x1397B700;
    if (!ApplyBoard(row, location1, {CapiLine({Dword(cfgkey::NTMode, nt)}, 2)})) return nullptr;
    return Bind(new (MORVANE_HERE) SingleDevice(row, location1, physical, id), /*withInterrupt=*/false);
  }
  // The lines' channels come on after the activation time.
  void Run600() { AdvanceClockAndRun(600); }
  // The chip reports its state and raises the state interrupt.
  void Enter(uint8_t state) {
    chip_.state = state;
    chip_.interrupt = [n = 1]() mutable -> uint8_t { return n-- > 0 ? 0x40 : 0; };
    DriverLockGuard lock;
    board_->OnInterrupt();
  }
};

TEST_F(HfcSingleTest, WindowIsTheFirst32KBoundaryInTheBuffer) {
  struct Case {
    uint32_t physical;
    uint32_t window;
    uint32_t offset;
  };
  for (const Case& c : {Case{0x10005000, 0x10008000, 0x3000}, Case{0x10008000, 0x10008000, 0},
                        Case{0x20000001, 0x20008000, 0x7FFF}}) {
    SCOPED_TRACE(c.physical);
    ASSERT_NE(Build(false, c.physical), nullptr);
    SwitchOn();
    ASSERT_EQ(board_->State(), ADAPTER_ON);
    EXPECT_EQ(board_->WindowPhysical(), c.window);
    EXPECT_EQ(board_->Window() - device_->Memory(), ptrdiff_t(c.offset)) << "the virtual address moves alike";
    EXPECT_EQ(device_->window, c.window) << "configuration offset 0x80";
    HoldDriverTask();
    board_->SetState(ADAPTER_OFF);
    ReleaseDriverTask();
    EXPECT_EQ(device_->window, 0u) << "withdrawn before the memory goes";
    EXPECT_EQ(device_->frees, 1);
    TearDown();
    SetUp();
  }
}

TEST_F(HfcSingleTest, SerialNumberAndVersionFromTheConfigurationSpace) {
  struct Case {
    uint32_t id;
    uint32_t serial;
    uint16_t version;
  };
  for (const Case& c : {Case{0xAB012345, 0x012345, 0xAB}, Case{0x12FFFFFF, 0x7FFFFF, 0x12},
                        Case{0x00800000, 0, 0}, Case{0xFFFFFFFF, 0xFFFFFFFF, 0}}) {
    SCOPED_TRACE(c.id);
    ASSERT_NE(Build(false, 0x10008000, c.id), nullptr);
    SwitchOn();
    EXPECT_EQ(board_->SerialNumber, c.serial);
    EXPECT_EQ(board_->BoardWord, c.version);
    TearDown();
    SetUp();
  }
}

// Register 0x70 that never clears: the line is not activated (traced), the
// driver task goes on; once the chip leaves reset the next activation works.
TEST_F(HfcSingleTest, ChipStuckInResetFailsTheLineActivationAfterABoundedWait) {
  ASSERT_NE(Build(false), nullptr);
  chip_.resetStatus = 0x02;
  SwitchOn();
  EXPECT_FALSE(board_->Activated());
  bool traced = false;
  for (const auto& r : OfType(Records(), TRACE_TEXT)) {
    const std::string text(r.payload.begin(), r.payload.end());
    traced = traced || text.find("stays in reset") != std::string::npos;
  }
  EXPECT_TRUE(traced);
  chip_.resetStatus = 0x00;
  board_->DoActivateHardware();
  EXPECT_TRUE(board_->Activated());
  RunWorkerUntilIdle();
}

TEST_F(HfcSingleTest, InterruptStormEndsAtItsBound) {
  ASSERT_NE(Build(false), nullptr);
  SwitchOn();
  ASSERT_TRUE(board_->Activated());
  chip_.interrupt = []() -> uint8_t { return 0xFF; };
  uint32_t claimed;
  {
    DriverLockGuard lock;
    claimed = board_->OnInterrupt();
  }
  EXPECT_EQ(claimed, 1u);
  EXPECT_EQ(board_->InterruptBoundsHit(), 1u);
  chip_.interrupt = nullptr;
  DriverLockGuard lock;
  EXPECT_EQ(board_->OnInterrupt(), 0u) << "nothing pending is not the board's";
}

// Z1 = 0x0210, Z2 = 0x1E90: 384 bytes across the ring's wrap; priming keeps
// 8; running drops 128 (reported) and exchanges 256.
TEST_F(HfcSingleTest, BRingWrapsFrom0x2000To0x200) {
  ASSERT_NE(Build(false), nullptr);
  SwitchOn();
  Run600();
  auto* b1 = static_cast<HfcSingleBChannel*>(board_->BChannelAt(0));
  b1->SetSlot(1);
  ASSERT_EQ(b1->SwitchedOn(), 1);
  HfcSingleFifo rx = board_->BFifo(1, false);
  const unsigned r = *rx.f2 & 0x1F;
  rx.SetZ1(r, 0x0210);
  rx.SetZ2(r, 0x1E90);
  {
    DriverLockGuard lock;
    EXPECT_FALSE(b1->Exchange());
  }
  EXPECT_EQ(b1->State(), HfcSingleBChannel::kRunning);
  EXPECT_EQ(rx.Z2(r), 0x0208) << "8 stay";
  rx.SetZ2(r, 0x1E90);
  const uint16_t queued = b1->QueuedBlocks();
  {
    DriverLockGuard lock;
    EXPECT_TRUE(b1->Exchange()) << "128 dropped";
  }
  EXPECT_EQ(rx.Z2(r), 0x0210) << "all read";
  EXPECT_EQ(b1->QueuedBlocks(), queued + 2);
  EXPECT_EQ(HfcSingleBChannel::Advance(0x1FFF, 1), 0x200);
  EXPECT_EQ(HfcSingleBChannel::Advance(0x1F00, 0x200), 0x0300);
  b1->SetSlot(BChannel::kUnbound);
}

// A fresh window holds zeros: the chip's F1 without the bit 4 the driver
// writes, Z values below the B ring. The D receive FIFO reads as empty (no
// frames made of stale bytes), and a B receive ring whose read end is 0
// holds only what the chip wrote from the ring's first byte on.
TEST_F(HfcSingleTest, FreshWindowCountersAreReadAsTheChipMeansThem) {
  ASSERT_NE(Build(false), nullptr);
  SwitchOn();
  Run600();
  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  HfcSingleDChannel* d = board_->D();
  d->EnableChannel(kB1Hdlc, 8, 512, user.get());
  HfcSingleFifo drx = board_->DFifo(false);
  ASSERT_EQ(*drx.f1, 0x00);
  ASSERT_EQ(*drx.f2, 0x10) << "emptied by the driver";
  {
    DriverLockGuard lock;
    d->ServiceRx();
  }
  EXPECT_EQ(*drx.f2, 0x10) << "no frame taken";
  EXPECT_EQ(drx.Z2(0), 0);
  RunWorkerUntilIdle();
  for (const Delivery& delivery : log) EXPECT_NE(delivery.code, MSG_DATA_IND);

  auto* b1 = static_cast<HfcSingleBChannel*>(board_->BChannelAt(0));
  b1->SetSlot(1);
  ASSERT_EQ(b1->SwitchedOn(), 1);
  HfcSingleFifo rx = board_->BFifo(1, false);
  const unsigned r = *rx.f2 & 0x1F;
  rx.SetZ1(r, 0x0208);  // the chip wrote 8 bytes from the ring's start
  ASSERT_EQ(rx.Z2(r), 0x0000);
  {
    DriverLockGuard lock;
    EXPECT_FALSE(b1->Exchange());
  }
  EXPECT_EQ(b1->State(), HfcSingleBChannel::kRunning);
  EXPECT_EQ(rx.Z2(r), 0x0200) << "all 8 stay";
  b1->SetSlot(BChannel::kUnbound);
  d->DisableChannel();
  RunWorkerUntilIdle();
}

// Two long frames: the second waits until the first has left the ring
// instead of overwriting it; a frame over 384 bytes is refused whole.
TEST_F(HfcSingleTest, DTransmitWaitsForRoomAndRefusesOverlongFrames) {
  ASSERT_NE(Build(false), nullptr);
  SwitchOn();
  Run600();
  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  HfcSingleDChannel* d = board_->D();
  d->EnableChannel(kB1Hdlc, 8, 512, user.get());
  chip_.state = 7;  // the line is up: frames go at once
  d->Activate();
  RunWorkerUntilIdle();
  ASSERT_EQ(d->Layer1(), DChannel::kL1Activated);
  Bytes one(300, 0x11), two(300, 0x22), huge(400, 0x33);
  RefPtr<Packet> a(new (MORVANE_HERE) DataPacket(nullptr, one.data(), 300));
  RefPtr<Packet> b(new (MORVANE_HERE) DataPacket(nullptr, two.data(), 300));
  RefPtr<Packet> c(new (MORVANE_HERE) DataPacket(nullptr, huge.data(), 400));
  HfcSingleFifo tx = board_->DFifo(true);
  const uint8_t f1 = *tx.f1;
  const uint16_t start = tx.Z1(f1 & 0x0F);
  d->SendPacket(a.get());
  d->SendPacket(b.get());
  RunWorkerUntilIdle();
  {
    DriverLockGuard lock;
    d->ServiceTx();  // the chip asks again: still no room
  }
  EXPECT_EQ(uint8_t(*tx.f1 - f1) & 0x0F, 1) << "the second frame waits for room";
  for (uint16_t i = 0; i < 300; ++i) ASSERT_EQ(tx.data[(start + i) & 0x1FF], 0x11) << i;
  // The chip sends the first frame.
  *tx.f2 = *tx.f1;
  tx.SetZ2(*tx.f2 & 0x0F, tx.Z1(*tx.f1 & 0x0F));
  {
    DriverLockGuard lock;
    d->ServiceTx();
  }
  EXPECT_EQ(uint8_t(*tx.f1 - f1) & 0x0F, 2);
  *tx.f2 = *tx.f1;
  tx.SetZ2(*tx.f2 & 0x0F, tx.Z1(*tx.f1 & 0x0F));
  const uint8_t before = *tx.f1;
  d->SendPacket(c.get());
  RunWorkerUntilIdle();
  {
    DriverLockGuard lock;
    d->ServiceTx();  // the chip's transmit interrupt
  }
  EXPECT_EQ(*tx.f1, before) << "no piece of it left as a frame";
  EXPECT_EQ(d->DroppedLongFrames(), 1u);
  d->DisableChannel();
  RunWorkerUntilIdle();
}

TEST_F(HfcSingleTest, LedsFollowTheLineAndTheChannels) {
  ASSERT_NE(Build(false), nullptr);
  SwitchOn();
  struct Step {
    uint8_t event, state, on, blink;
  };
  const Step steps[] = {
      {HfcSingleAdapter::kLineUp, 1, 0x02, 0},   {HfcSingleAdapter::kB2On, 3, 0, 0},
      {HfcSingleAdapter::kB1On, 4, 0, 0x02},     {HfcSingleAdapter::kB2Off, 2, 0, 0},
      {HfcSingleAdapter::kLineDown, 0, 0x03, 0},
  };
  for (const Step& s : steps) {
    board_->LedEvent(s.event);
    EXPECT_EQ(board_->LedState(), s.state) << int(s.event);
    EXPECT_EQ(board_->OnMask(), s.on) << int(s.event);
    EXPECT_EQ(board_->BlinkMask(), s.blink) << int(s.event);
  }
  EXPECT_EQ(chip_.leds[1], 0x03);
  EXPECT_EQ(chip_.leds[3], 0x03);
}

TEST_F(HfcSingleTest, NetworkStatesWriteTheirCommandsAndReport) {
  ASSERT_NE(Build(true), nullptr);
  SwitchOn();
  Run600();
  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  board_->D()->EnableChannel(kB1Hdlc, 8, 512, user.get());
  Enter(1);
  chip_.writes.clear();
  Enter(2);
  EXPECT_TRUE(chip_.Wrote(0xC0, 0x80));
  EXPECT_TRUE(board_->G2TimerRunning());
  chip_.writes.clear();
  Enter(3);
  EXPECT_TRUE(chip_.Wrote(0xC0, 0x13));
  EXPECT_FALSE(board_->G2TimerRunning());
  EXPECT_EQ(board_->LedState(), 1) << "line up";
  Enter(2);
  EXPECT_EQ(board_->LedState(), 0) << "line down";
  EXPECT_TRUE(board_->G2TimerRunning());
  board_->D()->DisableChannel();
  RunWorkerUntilIdle();
}

}  // namespace
}  // namespace morvane::testing
