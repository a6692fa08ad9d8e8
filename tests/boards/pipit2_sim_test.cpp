// ctest-labels: boards boards-usb
// The device model of the "Velmora Pipit 2" on its own, as the host's
// packets reach it: its descriptors, the register writes that start its S/T
// controller in either role on a simulated S0 bus, D frames both ways with
// their check sequence, the B octets of each millisecond, and the faults a
// test injects (cut packets, broken OUT packets).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/sim_e1line.h"
#include "platform/sim_pipit2.h"
#include "platform/sim_s0bus.h"

namespace platform::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// The other end of the bus: records good frames and B octets, sends a
// counter on B1 and 0x5A on B2.
class FarEnd : public S0Client {
 public:
  void OnS0Frame(const uint8_t* data, size_t length, bool good) override {
    if (good) frames.emplace_back(data, data + length);
  }
  void OnS0Octets(uint8_t tx[2], const uint8_t rx[2]) override {
    tx[0] = counter_++;
    tx[1] = 0x5A;
    b1.push_back(rx[0]);
  }
  std::vector<Bytes> frames;
  Bytes b1;

 private:
  uint8_t counter_ = 0;
};

class Pipit2SimTest : public ::testing::Test {
 protected:
  // The model on the bus in `network` role or as a terminal, the far end
  // the other side, started as the driver starts it.
  void Start(bool network) {
    model_.Connect(&bus_);
    far_ = bus_.AddEnd(network ? S0Role::kTerminal : S0Role::kNetwork, &farEnd_);
    far_->Release();
    Write(0x14, 0x01);
    Write(0x32, network ? 0x01 : 0x00);
    Write(0x31, network ? 0x44 : 0x40);
    Write(0x30, 0x00);
  }
  void Write(uint8_t reg, uint8_t value) {
    EXPECT_EQ(model_.VendorRequest(0, value, reg, false, nullptr, nullptr), USBD_STATUS_SUCCESS);
  }
  // One millisecond: 8 bus frames, then the IN packet, then `out`.
  Bytes Millisecond(const Bytes& out = {0, 0, 0}) {
    bus_.RunFrames(8);
    uint8_t packet[SimPipit2::kPacket];
    uint32_t length = 0;
    EXPECT_TRUE(model_.In(SimPipit2::kDataIn, packet, sizeof packet, &length));
    EXPECT_EQ(model_.Out(SimPipit2::kDataOut, out.data(), uint32_t(out.size())), USBD_STATUS_SUCCESS);
    return Bytes(packet, packet + length);
  }
  uint8_t StateOf(const Bytes& packet) { return packet.empty() ? 0 : uint8_t(packet[0] >> 4); }

  S0Bus bus_;
  SimPipit2 model_;
  FarEnd farEnd_;
  S0End* far_ = nullptr;
};

TEST_F(Pipit2SimTest, DescriptorOffersInterfaceZeroAlternateOneWithTwoIsochronousEndpoints) {
  const Bytes d = model_.ConfigurationDescriptor();
  ASSERT_GE(d.size(), 9u);
  EXPECT_EQ(size_t(d[2] | d[3] << 8), d.size());
  // Interface 0 alternate 1 and its two endpoints.
  const Bytes alternate1 = {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 1, 2};
  const auto at = std::search(d.begin(), d.end(), alternate1.begin(), alternate1.end());
  ASSERT_NE(at, d.end());
  const Bytes endpoints(at + 9, d.end());
  const Bytes expected = {7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, 1, 64, 0, 1,
                          7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x01, 1, 64, 0, 1};
  EXPECT_EQ(endpoints, expected);
}

TEST_F(Pipit2SimTest, VendorRequestsWriteRegistersLedsAndDsp) {
  Write(0x37, 0x6C);
  EXPECT_EQ(model_.Register(0x37), 0x6C);
  EXPECT_EQ(model_.VendorRequest(2, 3, 0, false, nullptr, nullptr), USBD_STATUS_SUCCESS);
  EXPECT_EQ(model_.Leds(), 3);
  EXPECT_EQ(model_.VendorRequest(3, 0, 0, false, nullptr, nullptr), USBD_STATUS_SUCCESS);
  EXPECT_EQ(model_.DspStarts(), 1u);
  EXPECT_EQ(model_.VendorRequest(9, 0, 0, false, nullptr, nullptr), USBD_STATUS_STALL_PID) << "unknown request";
}

TEST_F(Pipit2SimTest, TerminalActivatesToF7AndFramesCrossBothWays) {
  Start(false);
  Write(0x30, 0x60);
  Bytes packet;
  for (int ms = 0; ms < 100 && StateOf(packet) != 7; ++ms) packet = Millisecond();
  ASSERT_EQ(StateOf(packet), 7) << "F7 reported in the state nibble";

  // Out: a 20-byte frame in sections of 14 and 6, the second marked.
  Bytes frame(20);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(0x10 + i);
  Bytes first = {0, 0, 14};
  first.insert(first.end(), frame.begin(), frame.begin() + 14);
  Bytes second = {0, 0, 0x16};
  second.insert(second.end(), frame.begin() + 14, frame.end());
  Millisecond(first);
  Millisecond(second);
  for (int ms = 0; ms < 40; ++ms) Millisecond();
  ASSERT_EQ(farEnd_.frames.size(), 1u);
  EXPECT_EQ(farEnd_.frames[0], frame);

  // In: the far end's frame comes with its check sequence, mark 8 at its end.
  const Bytes in = {0x02, 0x01, 0x7F, 0x55};
  far_->SendFrame(in.data(), in.size());
  Bytes got;
  bool ended = false;
  for (int ms = 0; ms < 60 && !ended; ++ms) {
    const Bytes p = Millisecond();
    ASSERT_GE(p.size(), 5u);
    size_t at = 2;
    at += 1 + (p[at] & 0x0F);
    at += 1 + (p[at] & 0x0F);
    const uint8_t head = p[at];
    got.insert(got.end(), p.begin() + long(at) + 1, p.begin() + long(at) + 1 + (head & 0x0F));
    ended = (head >> 4) == 8;
  }
  ASSERT_TRUE(ended);
  Bytes expected = in;
  const uint16_t fcs = HdlcFcs(in.data(), in.size());
  expected.push_back(uint8_t(fcs));
  expected.push_back(uint8_t(fcs >> 8));
  EXPECT_EQ(got, expected);
}

TEST_F(Pipit2SimTest, NetworkSideReachesG3) {
  Start(true);
  Write(0x30, 0x60);
  Bytes packet;
  for (int ms = 0; ms < 200 && StateOf(packet) != 3; ++ms) packet = Millisecond();
  EXPECT_EQ(StateOf(packet), 3);
  for (int ms = 0; ms < 10; ++ms) Millisecond();
  EXPECT_EQ(far_->State(), 7);
}

TEST_F(Pipit2SimTest, BOctetsOfEachMillisecondBothWays) {
  Start(false);
  Write(0x30, 0x60);
  for (int ms = 0; ms < 100; ++ms) Millisecond();
  Write(0x31, 0x41);  // line channel 1 on
  Millisecond();
  const Bytes packet = Millisecond({8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0});
  ASSERT_GE(packet.size(), 3u);
  EXPECT_EQ(packet[2], 8) << "8 octets of B1 a millisecond";
  EXPECT_EQ(packet[3 + 8], 0) << "B2 off";
  farEnd_.b1.clear();
  Millisecond();
  Millisecond();
  // One octet a frame, in order, the last one held while nothing new came.
  const Bytes sent = {1, 2, 3, 4, 5, 6, 7, 8, 8};
  EXPECT_NE(std::search(farEnd_.b1.begin(), farEnd_.b1.end(), sent.begin(), sent.end()), farEnd_.b1.end());
}

TEST_F(Pipit2SimTest, CutPacketsAndBrokenOutPackets) {
  Start(false);
  model_.CutNextPackets(2, 1);
  EXPECT_EQ(Millisecond().size(), 1u);
  EXPECT_EQ(Millisecond().size(), 1u);
  EXPECT_GE(Millisecond().size(), 5u);
  const uint64_t before = model_.BrokenOutPackets();
  const Bytes broken[] = {{}, {5, 1}, {0, 0}, {0, 0, 3, 1}};
  for (const Bytes& out : broken) EXPECT_EQ(model_.Out(SimPipit2::kDataOut, out.data(), uint32_t(out.size())),
                                            USBD_STATUS_SUCCESS);
  EXPECT_EQ(model_.BrokenOutPackets() - before, 4u);
}

}  // namespace
}  // namespace platform::sim
