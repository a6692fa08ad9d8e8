// ctest-labels: boards boards-usb
// The "Velmora Pipit 2" driver above the simulated USB bus with the
// adapter's device model, its S/T controller a terminal on an S0 bus whose
// network end the test plays: the device started in interface 0 alternate
// 1, the activation registers, packets each millisecond through the
// driver's own isochronous pipes, the I.430 state reaching the driver, a
// stalled IN pipe that restarts while the packets go on, and an adapter
// unplugged while its pipes run.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "morvane/boards/velmorausb.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/system/usbpipe.h"
#include "platform/sim_pipit2.h"
#include "platform/sim_s0bus.h"
#include "tests/core/msg_fixture.h"
#include "tests/system/bus_env.h"

namespace morvane::testing {
namespace {

class Pipit2UsbTest : public BusDriverTest {
 protected:
  void SetUp() override {
    BusDriverTest::SetUp();
    model_.Connect(&s0_);
    far_ = s0_.AddEnd(platform::sim::S0Role::kNetwork, &farEnd_);
    far_->Release();
    usb_ = bus_->AddUsbDevice(&model_);
    model_.SetDevice(usb_);
    device_ = AddAndStart(usb_->Pdo(), {}, "Velmora Pipit 2");
    ASSERT_NE(device_, nullptr);
    // Past the pipes' first start frames: the packet stream runs steadily.
    Run(200);
    adapter_ = dynamic_cast<PICUSBController*>(device_->BoundAdapter());
    ASSERT_NE(adapter_, nullptr);
  }
  // Milliseconds of the bus and the line together.
  void Run(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) {
      platform::TestClock::AdvanceMs(1);
      s0_.RunFrames(8);
      Settle();
    }
  }
  uint8_t LastState() {
    DriverLockGuard lock;
    return adapter_->LastState();
  }

  platform::sim::S0Bus s0_;
  platform::sim::SimPipit2 model_;
  // The network end: sends 0x5A on B1 and keeps what it hears there.
  struct FarEnd : platform::sim::S0Client {
    void OnS0Octets(uint8_t tx[2], const uint8_t rx[2]) override {
      tx[0] = 0x5A;
      heard.push_back(rx[0]);
    }
    std::vector<uint8_t> heard;
  } farEnd_;
  platform::sim::S0End* far_ = nullptr;
  platform::sim::SimUsbDevice* usb_ = nullptr;
  OSDevice* device_ = nullptr;
  PICUSBController* adapter_ = nullptr;
};

TEST_F(Pipit2UsbTest, StartsInAlternateOneAndTradesPacketsEachMillisecond) {
  EXPECT_TRUE(usb_->Configured());
  const platform::USBD_INTERFACE_INFORMATION* selected = device_->Usb().SelectedInterface();
  ASSERT_NE(selected, nullptr);
  EXPECT_EQ(selected->AlternateSetting, 1);
  ASSERT_EQ(selected->NumberOfPipes, 2u);
  EXPECT_EQ(selected->Pipes()[0].PipeType, platform::UsbdPipeTypeIsochronous);
  EXPECT_EQ(model_.Register(0x37), 0x0E) << "terminal mode";
  EXPECT_EQ(model_.Register(0x31), 0x40);
  const uint64_t in = model_.InPackets(), out = model_.OutPackets();
  Run(100);
  EXPECT_GE(model_.InPackets() - in, 90u);
  EXPECT_GE(model_.OutPackets() - out, 90u);
  EXPECT_EQ(model_.BrokenOutPackets(), 0u) << "every answer is three whole sections";

  // The network side activates: F7 reaches the driver.
  far_->Activate();
  Run(200);
  EXPECT_EQ(LastState(), 7);
}

TEST_F(Pipit2UsbTest, BChannelOctetsFromTheLineReachTheUser) {
  far_->Activate();
  Run(600);  // past the activation timer: the channels are active
  ASSERT_EQ(LastState(), 7);
  std::vector<testing_support::Delivery> log;
  RefPtr<testing_support::Recorder> user(new (MORVANE_HERE) testing_support::Recorder(&log));
  BChannel* b1 = adapter_->BChannelAt(0);
  HoldDriverTask();
  b1->SetSlot(1);
  b1->EnableChannel(kB1Transparent, 8, 16, user.get());
  ReleaseDriverTask();
  EXPECT_EQ(adapter_->OnLineChannel(1), b1);
  size_t fromLine = 0;
  user->onMessage = [&](Message* m) {
    if (m->code != MSG_DATA_IND) return;
    for (const Packet* p = m->packet; p; p = p->Next())
      for (uint16_t i = 0; i < p->Length(); ++i) fromLine += p->Data()[i] == 0x5A;
  };
  Run(100);
  EXPECT_EQ(model_.Register(0x31), 0x41) << "line channel 1 connected";
  EXPECT_GT(fromLine, 400u) << "the far end's octets reach the channel's user";
  HoldDriverTask();
  b1->DisableChannel();
  b1->SetSlot(BChannel::kUnbound);
  ReleaseDriverTask();
  Run(10);
}

// Octets the channel's user sends reach the line whole and in order, and
// soon: the OUT stream runs right behind the IN packets it answers rather
// than where the pipe first asked to start, a hundred frames on.
TEST_F(Pipit2UsbTest, BChannelOctetsFromTheUserReachTheLineSoonAndWhole) {
  far_->Activate();
  Run(600);
  ASSERT_EQ(LastState(), 7);
  std::vector<testing_support::Delivery> log;
  RefPtr<testing_support::Recorder> user(new (MORVANE_HERE) testing_support::Recorder(&log));
  BChannel* b1 = adapter_->BChannelAt(0);
  HoldDriverTask();
  b1->SetSlot(1);
  b1->EnableChannel(kB1Transparent, 8, 16, user.get());
  ReleaseDriverTask();
  Run(100);  // the OUT stream carries the channel's idle fill by now

  std::vector<uint8_t> sent;
  for (uint8_t i = 1; i <= 64; ++i) sent.push_back(uint8_t(i * 3));
  const size_t postedAt = farEnd_.heard.size();
  RefPtr<Packet> packet(new (MORVANE_HERE) DataPacket(nullptr, sent.data(), uint16_t(sent.size())));
  PostPacket(b1, user.get(), MSG_DATA_REQ, packet.get());
  Run(200);
  const std::vector<uint8_t>& heard = farEnd_.heard;
  const auto at = std::search(heard.begin() + ptrdiff_t(postedAt), heard.end(), sent.begin(), sent.end());
  ASSERT_NE(at, heard.end()) << "the user's octets reach the line in one piece";
  const size_t lateMs = size_t(at - heard.begin() - ptrdiff_t(postedAt)) / 8;
  // One IN request (8 ms) to be answered, one OUT request to be sent, and
  // the channel's own buffering: well under the hundred frames of lead.
  EXPECT_LE(lateMs, 40u) << "octets reached the line " << lateMs << " ms after they were sent";
  HoldDriverTask();
  b1->DisableChannel();
  b1->SetSlot(BChannel::kUnbound);
  ReleaseDriverTask();
  Run(10);
}

TEST_F(Pipit2UsbTest, StalledInPipeRestartsAndPacketsGoOn) {
  Run(50);
  usb_->Stall(0x81);
  Run(50);
  const uint64_t in = model_.InPackets();
  far_->Activate();
  Run(200);
  EXPECT_GE(model_.InPackets() - in, 140u);
  EXPECT_EQ(LastState(), 7) << "the state after the stall still reaches the driver";
}

TEST_F(Pipit2UsbTest, ShortPacketsCarryNoDataAndBreakNothing) {
  far_->Activate();
  Run(200);
  ASSERT_EQ(LastState(), 7);
  model_.CutNextPackets(50, 1);
  Run(100);
  EXPECT_EQ(LastState(), 7) << "a packet of one byte carries no state";
  EXPECT_EQ(model_.BrokenOutPackets(), 0u);
}

TEST_F(Pipit2UsbTest, UnpluggedAdapterLeavesNoPipes) {
  Run(50);
  model_.Unplug();
  Run(50);
  EXPECT_EQ(usb_->UrbsInFlight(), 0u);
  Remove(usb_->Pdo());
  Settle();
  EXPECT_EQ(USBPipe::LivePipes(), 0u);
}

}  // namespace
}  // namespace morvane::testing
