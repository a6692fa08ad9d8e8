// ctest-labels: boards boards-usb
// The device model of the "Velmora Pipit 2" on its own, as the host's
// packets reach it: its descriptors, the register writes that start its S/T
// controller in either role on a simulated S0 bus, D frames both ways with
// their check sequence, the B octets of each millisecond through the FIFO's
// start level, the line held while it runs ahead of the USB side (its
// quiet counted in bus frames), the faults a test injects (cut packets,
// broken OUT packets), and a USB side that never waits for the line's lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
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

// B octets: 8 a millisecond from the line into the IN packet; the OUT
// packets' octets play out one a frame, in order, once the channel's FIFO
// has filled to its start level (0xFF on the line until then), the last one
// held when nothing new came. A channel switched off drops what it holds:
// its next call starts from the idle code again, not the old call's tail.
TEST_F(Pipit2SimTest, BOctetsOfEachMillisecondBothWaysFromTheFifosStartLevel) {
  Start(false);
  Write(0x30, 0x60);
  for (int ms = 0; ms < 100; ++ms) Millisecond();
  Write(0x31, 0x41);  // line channel 1 on
  Millisecond();
  Bytes sent;
  auto section = [&sent](uint8_t count) {
    Bytes out = {count};
    for (uint8_t i = 0; i < count; ++i) {
      sent.push_back(uint8_t(sent.size() + 1));
      out.push_back(sent.back());
    }
    out.insert(out.end(), {0, 0});
    return out;
  };
  const Bytes first = Millisecond(section(14));
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[2], 8) << "8 octets of B1 a millisecond";
  EXPECT_EQ(first[3 + 8], 0) << "B2 off";
  while (sent.size() + 14 < SimPipit2::kStartLevel) Millisecond(section(14));
  EXPECT_EQ(std::count(farEnd_.b1.begin(), farEnd_.b1.end(), 0xFF), ptrdiff_t(farEnd_.b1.size()))
      << "nothing played below the start level";
  farEnd_.b1.clear();
  Millisecond(section(uint8_t(SimPipit2::kStartLevel - sent.size())));
  for (int ms = 0; ms < 40; ++ms) Millisecond();
  // One octet a frame, in order, the last one held while nothing new came.
  Bytes expected = sent;
  expected.push_back(sent.back());
  const auto at = std::search(farEnd_.b1.begin(), farEnd_.b1.end(), expected.begin(), expected.end());
  ASSERT_NE(at, farEnd_.b1.end());
  EXPECT_TRUE(std::all_of(farEnd_.b1.begin(), at, [](uint8_t b) { return b == 0xFF; }));

  // Off with octets still queued, then on again: the old octets are gone.
  Millisecond(section(14));
  Write(0x31, 0x40);
  Millisecond();
  Write(0x31, 0x41);
  farEnd_.b1.clear();
  for (int ms = 0; ms < 10; ++ms) Millisecond();
  EXPECT_EQ(std::count(farEnd_.b1.begin(), farEnd_.b1.end(), 0xFF), ptrdiff_t(farEnd_.b1.size()))
      << "a channel switched on again starts from the idle code";
}

// The bus's frame counter, as the model reads it.
struct BusFrames : UsbFrameCounter {
  uint32_t FrameNumber() const override { return frame; }
  uint32_t frame = 0xFFFFFFF0;  // near the wrap
};

// The line runs on its own thread beside the USB bus's; it waits while it
// has run more than 3 ms (24 frames) ahead of the IN packets taken, and not
// before the USB side has started, once the bus has run 20 frames without
// an IN packet, or after the device was unplugged. Time alone counts for
// nothing: a host descheduled for a while has run no bus frames, and the
// line waits for it rather than taking it for a pulled cable.
TEST_F(Pipit2SimTest, LineWaitsWhileItRunsAheadOfTheUsbSide) {
  platform::ScopedTestClock clock(1'000'000'000);
  BusFrames busFrames;
  model_.CountFramesOn(&busFrames);
  Start(false);
  bus_.RunFrames(64);
  EXPECT_FALSE(model_.HoldsLine()) << "no IN packet taken yet";
  uint8_t packet[SimPipit2::kPacket];
  uint32_t length = 0;
  auto in = [&] { EXPECT_TRUE(model_.In(SimPipit2::kDataIn, packet, sizeof packet, &length)); };
  in();
  struct Step {
    uint32_t lineFrames;
    uint32_t packets;
    uint32_t busFrames;  // before the packets
    uint64_t clockMs;    // the host descheduled: time passes, the bus runs nothing
    bool holds;
  } const steps[] = {
      {8, 1, 1, 0, false},    // in step
      {24, 0, 3, 0, false},   // 3 ms ahead: still fine
      {1, 0, 0, 0, true},     // one frame more: the line waits
      {0, 1, 1, 0, false},    // the USB side takes a packet
      {16, 0, 2, 0, true},    // ahead again
      {0, 0, 0, 500, true},   // the host late by half a second: not gone
      {0, 0, 17, 0, true},    // the bus ran 19 frames without a packet
      {0, 0, 2, 0, false},    // 21: the USB side is quiet, the line runs by itself
      {0, 1, 1, 0, false},    // back: counted afresh from here
      {24, 0, 0, 0, false},   //
      {8, 0, 0, 0, true},     //
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    platform::TestClock::AdvanceMs(steps[i].clockMs);
    busFrames.frame += steps[i].busFrames;
    bus_.RunFrames(steps[i].lineFrames);
    for (uint32_t p = 0; p < steps[i].packets; ++p) in();
    EXPECT_EQ(model_.HoldsLine(), steps[i].holds) << "step " << i;
  }
  model_.Unplug();
  EXPECT_FALSE(model_.HoldsLine()) << "an unplugged device holds nothing";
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

// The host runs the line and the USB bus on threads of their own, and a PCI
// board on the same line (the TJ300) reaches the USB bus's lock from the
// line's frames for its DMA and interrupts. A USB request that waited for
// the line's lock under the USB bus's would close the circle and stop the
// host: the USB side finishes while another thread holds the line, and what
// it asked of the S/T end happens at the next bus frame.
TEST_F(Pipit2SimTest, UsbSideFinishesWhileTheLineIsBusyAndActsAtTheNextFrame) {
  Start(false);
  Millisecond();
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread line([&] {
    std::lock_guard<std::recursive_mutex> busy(bus_.Mutex());
    std::unique_lock<std::mutex> lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return held; });
  }
  const Bytes frame = {0x02, 0x01, 0x7F};
  auto usb = std::async(std::launch::async, [&] {
    Write(0x30, 0x60);  // activation asked
    Bytes out = {0, 0, uint8_t(0x10 | frame.size())};
    out.insert(out.end(), frame.begin(), frame.end());
    uint8_t packet[SimPipit2::kPacket];
    uint32_t length = 0;
    EXPECT_TRUE(model_.In(SimPipit2::kDataIn, packet, sizeof packet, &length));
    EXPECT_EQ(model_.Out(SimPipit2::kDataOut, out.data(), uint32_t(out.size())), USBD_STATUS_SUCCESS);
  });
  const bool finished = usb.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  line.join();
  usb.wait();
  ASSERT_TRUE(finished) << "the USB side waited for the line's lock";

  EXPECT_EQ(model_.End()->State(), 3) << "nothing done to the end before the next bus frame";
  bus_.RunFrames(1);
  EXPECT_EQ(model_.End()->State(), 4) << "the activation request reached the end with the next frame";
  far_->Activate();
  for (int ms = 0; ms < 100 && farEnd_.frames.empty(); ++ms) Millisecond();
  ASSERT_EQ(farEnd_.frames.size(), 1u) << "the finished D frame went out on the line";
  EXPECT_EQ(farEnd_.frames[0], frame);
}

}  // namespace
}  // namespace platform::sim
