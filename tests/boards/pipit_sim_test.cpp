// ctest-labels: boards boards-usb
// The "Velmora Pipit" driver against its device model on a simulated S0
// bus, packet by packet without the USB pipes: each millisecond the bus
// runs 8 frames, the model's IN packet goes to the driver and the driver's
// answer back to the model's OUT endpoint. The line activates only because
// the transceiver acknowledges the monitor bytes; D frames then cross the
// bus both ways through the driver's own HDLC, and the model's descriptors,
// registers and hostile packets are checked on their own.
#include <spandsp.h>

#include "morvane/core/packet.h"
#include "platform/sim_pipit.h"
#include "tests/boards/pipit_env.h"

namespace morvane::testing {
namespace {

using platform::sim::S0Bus;
using platform::sim::S0End;
using platform::sim::S0Role;
using platform::sim::SimPipit;
using testing_support::Delivery;
using testing_support::Recorder;

class Network : public platform::sim::S0Client {
 public:
  void OnS0Frame(const uint8_t* data, size_t length, bool good) override {
    if (good) frames.emplace_back(data, data + length);
  }
  // B1: a counter out, what the terminal sent kept.
  void OnS0Octets(uint8_t tx[2], const uint8_t rx[2]) override {
    tx[0] = counter++;
    heard.push_back(rx[0]);
  }
  std::vector<Bytes> frames;
  Bytes heard;
  uint8_t counter = 0;
};

class PipitSimTest : public PipitTest {
 protected:
  void SetUp() override {
    PipitTest::SetUp();
    model_.Connect(&s0_);
    nt_ = s0_.AddEnd(S0Role::kNetwork, &network_);
    nt_->Release();
  }

  // One millisecond: 8 bus frames, the IN packet to the driver, the status
  // when the model has one.
  void Run(unsigned ms) {
    for (unsigned i = 0; i < ms; ++i) {
      s0_.RunFrames(8);
      uint8_t packet[SimPipit::kPacket];
      uint32_t length = 0;
      if (model_.In(SimPipit::kDataIn, packet, sizeof packet, &length)) pipit_->HandleDataPacket(packet, length);
      uint8_t status[2];
      if (model_.In(SimPipit::kStatusIn, status, sizeof status, &length)) pipit_->HandleStatusPacket(status, length);
      RunWorkerUntilIdle();
    }
  }
  void Start() {
    ASSERT_NE(Build(), nullptr);
    pipit_->toDevice = [this](const uint8_t* p, uint32_t n) {
      return model_.Out(SimPipit::kDataOut, p, n) == platform::USBD_STATUS_SUCCESS;
    };
    HoldDriverTask();
    pipit_->DoActivateHardware();
    ReleaseDriverTask();
    Run(512);
    pipit_->SetOutReady();  // the OUT pipe's first completion
  }

  S0Bus s0_;
  SimPipit model_;
  Network network_;
  S0End* nt_ = nullptr;
};

TEST_F(PipitSimTest, ModelDescribesItsEndpointsAndTakesRegisterWrites) {
  const std::vector<uint8_t> d = model_.ConfigurationDescriptor();
  ASSERT_GE(d.size(), 9u);
  EXPECT_EQ(size_t(d[2] | d[3] << 8), d.size());
  std::vector<std::pair<uint8_t, uint8_t>> endpoints;  // address, type
  for (size_t at = 0; at + 1 < d.size() && d[at] > 0; at += d[at])
    if (d[at + 1] == 5) endpoints.push_back({d[at + 2], d[at + 3]});
  EXPECT_EQ(endpoints, (std::vector<std::pair<uint8_t, uint8_t>>{{0x83, 1}, {0x04, 1}, {0x85, 3}}));
  struct Case {
    uint8_t request;
    uint16_t value, index;
    bool in;
    uint32_t length;
    bool ok;
  };
  const Case cases[] = {
      {4, 0, 18, false, 1, true}, {4, 0, 0, false, 1, true}, {4, 0, 19, false, 1, true},
      {4, 0, 200, false, 1, false}, {5, 0, 1, false, 1, false}, {4, 0, 1, false, 0, false}, {4, 0, 1, true, 1, false},
  };
  for (const Case& c : cases) {
    uint8_t data = 0x40;
    uint32_t length = c.length;
    const bool ok = model_.VendorRequest(c.request, c.value, c.index, c.in, &data, &length) ==
                    platform::USBD_STATUS_SUCCESS;
    EXPECT_EQ(ok, c.ok) << int(c.request) << "/" << c.index;
  }
  EXPECT_EQ(model_.Register(18), 0x40);
}

// The status endpoint reports a change once; a driver that starts over
// (new pipes, its flag back at "not ready") sets the transceiver up again
// with register 1 and hears the status again although nothing changed.
TEST_F(PipitSimTest, StatusIsReportedOnceAndAgainAfterTheTransceiverIsSetUp) {
  uint8_t status[SimPipit::kStatusPacket] = {0xAA, 0xAA};
  uint32_t length = 0;
  ASSERT_TRUE(model_.In(SimPipit::kStatusIn, status, sizeof status, &length));
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(status[0], 0) << "ready";
  EXPECT_FALSE(model_.In(SimPipit::kStatusIn, status, sizeof status, &length)) << "nothing new";
  uint8_t nine = 9;
  uint32_t one = 1;
  ASSERT_EQ(model_.VendorRequest(SimPipit::kRegisterRequest, 0, 0, false, &nine, &one), platform::USBD_STATUS_SUCCESS);
  EXPECT_FALSE(model_.In(SimPipit::kStatusIn, status, sizeof status, &length)) << "register 0 is not the transceiver";
  ASSERT_EQ(model_.VendorRequest(SimPipit::kRegisterRequest, 0, SimPipit::kTransceiverRegister, false, &nine, &one),
            platform::USBD_STATUS_SUCCESS);
  status[0] = 0xAA;
  ASSERT_TRUE(model_.In(SimPipit::kStatusIn, status, sizeof status, &length));
  EXPECT_EQ(status[0], 0);
  model_.SetNotReady(true);
  ASSERT_TRUE(model_.In(SimPipit::kStatusIn, status, sizeof status, &length));
  EXPECT_EQ(status[0], 1) << "a change is reported";
}

TEST_F(PipitSimTest, HostilePacketsToTheModelAreCut) {
  // Counts past the bytes, not whole frames, above 36, empty packets.
  const std::vector<std::vector<uint8_t>> packets = {{}, {36}, {8, 1, 2, 3, 4, 5}, {255, 1, 2, 3, 4}, {3, 1, 2, 3}};
  for (const auto& p : packets) EXPECT_EQ(model_.Out(SimPipit::kDataOut, p.data(), uint32_t(p.size())), 0);
  model_.ShortNextPacket();
  s0_.RunFrames(8);
  uint8_t packet[SimPipit::kPacket];
  uint32_t length = 0;
  ASSERT_TRUE(model_.In(SimPipit::kDataIn, packet, sizeof packet, &length));
  EXPECT_LT(length, 1u + packet[0]) << "the short packet claims more than it holds";
}

TEST_F(PipitSimTest, LineActivatesThroughTheMonitorHandshakeAndDFramesCross) {
  Start();
  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  std::vector<Bytes> received;
  user->onMessage = [&](Message* m) {
    if (m->code != MSG_DATA_IND || !m->packet) return;
    Bytes frame;
    for (const Packet* p = m->packet; p; p = p->Next()) frame.insert(frame.end(), p->Data(), p->Data() + p->Length());
    received.push_back(frame);
  };
  pipit_->D()->SetActive(1);
  pipit_->D()->EnableChannel(kB1Hdlc, 8, 512, user.get());
  // Every step of the handshake waits for the answer behind the 72
  // packets the OUT side runs ahead.
  Run(1500);
  EXPECT_EQ(model_.MonitorBytes(), (std::vector<uint8_t>{0x81, 0x80, 0x84, 0x04}));
  EXPECT_EQ(pipit_->NotReady(), 0) << "the status endpoint reported the transceiver ready";
  pipit_->D()->Activate();
  Run(500);
  ASSERT_EQ(pipit_->L1State(), IomController::kF7);
  EXPECT_EQ(model_.End()->State(), 7);
  ASSERT_EQ(pipit_->D()->Layer1(), DChannel::kL1Activated);

  Bytes out(40);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7);
  RefPtr<Packet> a(new (MORVANE_HERE) DataPacket(nullptr, out.data(), uint16_t(out.size())));
  pipit_->D()->SendPacket(a.get());
  Run(400);  // 16 kbit/s, and the OUT side runs 72 packets ahead
  ASSERT_EQ(network_.frames.size(), 1u);
  EXPECT_EQ(network_.frames[0], out);

  Bytes in(60);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(0xC0 ^ i);
  nt_->SendFrame(in.data(), in.size());
  Run(200);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], in);
  pipit_->D()->DisableChannel();
  HoldDriverTask();
  pipit_->DoDeactivateHardware();
  ReleaseDriverTask();
  RunWorkerUntilIdle();
}

TEST_F(PipitSimTest, WithoutMonitorAnswersNoLineLeavesTheStartStates) {
  model_.SilenceMonitor(true);
  Start();
  (void)Texts();
  Run(1200);
  EXPECT_TRUE(Has(Texts(), "Monitor timeout!"));
  EXPECT_TRUE(model_.MonitorBytes().empty());
  EXPECT_LT(pipit_->L1State(), 10) << "still shown as F0";
  HoldDriverTask();
  pipit_->DoDeactivateHardware();
  ReleaseDriverTask();
}

// A transparent B1 channel through the model, once the line is up: what
// the user sends reaches the network end whole and in order, and the
// network end's octets reach the user, in order.
TEST_F(PipitSimTest, TransparentB1CarriesOctetsBothWays) {
  Start();
  pipit_->D()->SetActive(1);
  Run(1500);
  pipit_->D()->Activate();
  Run(500);
  ASSERT_EQ(pipit_->L1State(), IomController::kF7);

  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  Bytes fromLine;
  user->onMessage = [&](Message* m) {
    if (m->code != MSG_DATA_IND) return;
    for (const Packet* p = m->packet; p; p = p->Next()) fromLine.insert(fromLine.end(), p->Data(), p->Data() + p->Length());
  };
  BChannel* b1 = pipit_->B(0);
  HoldDriverTask();
  b1->SetSlot(1);
  b1->EnableChannel(kB1Transparent, 8, 256, user.get());
  ReleaseDriverTask();
  Run(100);
  Bytes sent(512);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 5 + 1);
  RefPtr<Packet> packet(new (MORVANE_HERE) DataPacket(nullptr, sent.data(), uint16_t(sent.size())));
  PostPacket(b1, user.get(), MSG_DATA_REQ, packet.get());
  Run(300);  // 64 ms of octets behind the 72 packets the OUT side runs ahead
  const Bytes& heard = network_.heard;
  EXPECT_NE(std::search(heard.begin(), heard.end(), sent.begin(), sent.end()), heard.end())
      << "the user's octets reach the line whole";
  ASSERT_GE(fromLine.size(), 256u) << "the line's octets reach the user";
  for (size_t i = 1; i < fromLine.size(); ++i)
    ASSERT_EQ(uint8_t(fromLine[i] - fromLine[i - 1]), 1) << "the network end's counter in order, at " << i;
  HoldDriverTask();
  b1->DisableChannel();
  b1->SetSlot(BChannel::kUnbound);
  ReleaseDriverTask();
  HoldDriverTask();
  pipit_->DoDeactivateHardware();
  ReleaseDriverTask();
  RunWorkerUntilIdle();
}

}  // namespace
}  // namespace morvane::testing
