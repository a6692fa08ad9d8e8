// ctest-labels: boards boards-s0
// The simulated S0 bus on its own, frame by frame: layer-1 activation from
// either side and its loss when a cable is pulled, D-channel frames through
// the HDLC codec both ways (also a frame whose bits are stuffed), two
// terminals that contend for the D channel by the echo rule, B1 and B2
// octets each way, the pcapng capture, and the bus on its own thread
// catching up after the clock jumped without one burst.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sim_s0bus.h"

namespace platform::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// An end's chip: records states and frames, sends a counter on B1 and a
// fixed octet on B2.
class Recorder : public S0Client {
 public:
  explicit Recorder(uint8_t b2 = 0x55) : b2_(b2) {}
  void OnS0State(uint8_t state) override { states.push_back(state); }
  void OnS0Frame(const uint8_t* data, size_t length, bool good) override {
    (good ? frames : bad).emplace_back(data, data + length);
  }
  void OnS0FrameSent() override { ++sent; }
  void OnS0Octets(uint8_t tx[2], const uint8_t rx[2]) override {
    tx[0] = counter_++;
    tx[1] = b2_;
    b1.push_back(rx[0]);
    b2.push_back(rx[1]);
  }
  std::vector<uint8_t> states;
  std::vector<Bytes> frames;
  std::vector<Bytes> bad;
  size_t sent = 0;
  Bytes b1, b2;

 private:
  uint8_t counter_ = 0;
  uint8_t b2_;
};

struct Bus {
  S0Bus bus;
  Recorder ntChip{0x33};
  Recorder teChip{0x55};
  S0End* nt = bus.AddEnd(S0Role::kNetwork, &ntChip);
  S0End* te = bus.AddEnd(S0Role::kTerminal, &teChip);
  Bus() {
    nt->Release();
    te->Release();
  }
  void Activate() {
    te->Activate();
    bus.RunFrames(80);
    ASSERT_EQ(nt->State(), 3);
    ASSERT_EQ(te->State(), 7);
  }
};

TEST(S0Bus, EndsLeaveResetInTheirDeactivatedState) {
  S0Bus bus;
  Recorder a, b;
  S0End* nt = bus.AddEnd(S0Role::kNetwork, &a);
  S0End* te = bus.AddEnd(S0Role::kTerminal, &b);
  EXPECT_EQ(bus.AddEnd(S0Role::kNetwork, nullptr), nullptr) << "one network side per bus";
  EXPECT_EQ(nt->State(), 0);
  nt->Release();
  te->Release();
  bus.RunFrames(100);
  EXPECT_EQ(nt->State(), 1);
  EXPECT_EQ(te->State(), 3);
  EXPECT_EQ(nt->Sending(), S0Info::kInfo0);
}

// Activation from either side runs through the same signals; each row is
// the states an end passes.
TEST(S0Bus, ActivationFromEitherSide) {
  struct Case {
    bool fromTerminal;
    std::vector<uint8_t> ntStates, teStates;
  };
  const Case cases[] = {
      {true, {1, 2, 3}, {3, 4, 6, 7}},
      {false, {1, 2, 3}, {3, 6, 7}},
  };
  for (const Case& c : cases) {
    Bus b;
    (c.fromTerminal ? b.te : b.nt)->Activate();
    b.bus.RunFrames(80);
    EXPECT_EQ(b.ntChip.states, c.ntStates) << c.fromTerminal;
    EXPECT_EQ(b.teChip.states, c.teStates) << c.fromTerminal;
    EXPECT_EQ(b.nt->Sending(), S0Info::kInfo4);
    EXPECT_EQ(b.te->Sending(), S0Info::kInfo3);
  }
}

TEST(S0Bus, NetworkSideWaitsInG2UntilAllowedToGoOn) {
  Bus b;
  b.nt->AllowG2ToG3(false);
  b.te->Activate();
  b.bus.RunFrames(200);
  EXPECT_EQ(b.nt->State(), 2);
  EXPECT_EQ(b.te->State(), 6);
  b.nt->AllowG2ToG3(true);
  b.bus.RunFrames(40);
  EXPECT_EQ(b.nt->State(), 3);
  EXPECT_EQ(b.te->State(), 7);
}

TEST(S0Bus, PulledCableTakesBothSidesDownAndPluggingBackComesUpAgain) {
  Bus b;
  b.Activate();
  b.te->Plug(false);
  b.bus.RunFrames(40);
  EXPECT_EQ(b.nt->State(), 2) << "lost INFO 3";
  EXPECT_EQ(b.te->State(), 3) << "lost INFO 4, through F8";
  EXPECT_EQ(b.teChip.states.back(), 3);
  EXPECT_EQ(b.teChip.states[b.teChip.states.size() - 2], 8);
  b.te->Plug(true);
  b.bus.RunFrames(40);
  EXPECT_EQ(b.nt->State(), 3);
  EXPECT_EQ(b.te->State(), 7);
}

TEST(S0Bus, NetworkDeactivationGoesThroughG4ToG1) {
  Bus b;
  b.Activate();
  b.nt->Deactivate();
  b.bus.RunFrames(40);
  EXPECT_EQ(b.nt->State(), 1);
  EXPECT_EQ(b.te->State(), 3);
  const std::vector<uint8_t> tail(b.ntChip.states.end() - 2, b.ntChip.states.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{4, 1}));
}

// Frames both ways, among them one full of 0xFF and 0x7E that needs bit
// stuffing and a long one.
TEST(S0Bus, FramesCrossBothWaysThroughTheCodec) {
  Bus b;
  b.Activate();
  Bytes sabme = {0x00, 0x81, 0x7F};
  Bytes stuffed(40, 0xFF);
  stuffed[3] = 0x7E;
  Bytes longFrame(260);
  for (size_t i = 0; i < longFrame.size(); ++i) longFrame[i] = uint8_t(i * 7);
  for (const Bytes* f : {&sabme, &stuffed, &longFrame}) b.te->SendFrame(f->data(), f->size());
  b.nt->SendFrame(sabme.data(), sabme.size());
  b.nt->SendFrame(longFrame.data(), longFrame.size());
  b.bus.RunFrames(8000);
  EXPECT_EQ(b.ntChip.frames, (std::vector<Bytes>{sabme, stuffed, longFrame}));
  EXPECT_EQ(b.teChip.frames, (std::vector<Bytes>{sabme, longFrame}));
  EXPECT_TRUE(b.ntChip.bad.empty());
  EXPECT_EQ(b.teChip.sent, 3u);
  EXPECT_EQ(b.ntChip.sent, 2u);
  EXPECT_EQ(b.te->FramesQueued(), 0u);
}

TEST(S0Bus, FramesWaitForLayer1AndGoOnceItIsUp) {
  Bus b;
  const Bytes frame = {0x02, 0x01, 0x01, 0x00};
  b.te->SendFrame(frame.data(), frame.size());
  b.bus.RunFrames(400);
  EXPECT_TRUE(b.ntChip.frames.empty());
  b.Activate();
  b.bus.RunFrames(400);
  EXPECT_EQ(b.ntChip.frames, std::vector<Bytes>{frame});
}

// Two terminals start at the same moment: the echo channel lets one win
// bit by bit; the other backs off, and both frames arrive whole, once each.
TEST(S0Bus, TwoTerminalsContendByTheEchoRule) {
  Bus b;
  Recorder second;
  S0End* te2 = b.bus.AddEnd(S0Role::kTerminal, &second);
  te2->Release();
  b.Activate();
  b.bus.RunFrames(40);
  ASSERT_EQ(te2->State(), 7);
  // The same address, then different octets: the collision comes late.
  const Bytes one = {0x00, 0x81, 0x01, 0x00, 0xFF, 0x10};
  const Bytes two = {0x00, 0x81, 0x01, 0x00, 0x00, 0x20};
  b.te->SendFrame(one.data(), one.size());
  te2->SendFrame(two.data(), two.size());
  b.bus.RunFrames(2000);
  ASSERT_EQ(b.ntChip.frames.size(), 2u);
  EXPECT_TRUE(b.ntChip.bad.empty()) << "no frame is spoilt on the wire";
  EXPECT_EQ(b.ntChip.frames[0], two) << "a 0 wins on the wire";
  EXPECT_EQ(b.ntChip.frames[1], one);
  EXPECT_EQ(b.te->Collisions() + te2->Collisions(), 1u);
  EXPECT_EQ(b.te->Collisions(), 1u);
}

TEST(S0Bus, BOctetsCrossBothWaysWhileActive) {
  Bus b;
  b.bus.RunFrames(20);
  EXPECT_TRUE(b.ntChip.b1.empty()) << "no octets while layer 1 is down";
  b.Activate();
  b.ntChip.b1.clear();
  b.teChip.b1.clear();
  b.teChip.b2.clear();
  b.ntChip.b2.clear();
  b.bus.RunFrames(300);
  ASSERT_GE(b.teChip.b1.size(), 256u);
  // Each side hears the other's counter running without a gap.
  for (size_t i = 1; i < b.teChip.b1.size(); ++i) EXPECT_EQ(uint8_t(b.teChip.b1[i] - b.teChip.b1[i - 1]), 1u);
  for (size_t i = 2; i < b.ntChip.b1.size(); ++i) EXPECT_EQ(uint8_t(b.ntChip.b1[i] - b.ntChip.b1[i - 1]), 1u);
  EXPECT_EQ(b.teChip.b2.back(), 0x33);
  EXPECT_EQ(b.ntChip.b2.back(), 0x55);
}

TEST(S0Bus, CaptureHoldsEveryFrameWithItsDirection) {
  const std::filesystem::path dir = std::filesystem::path(MORVANE_BINARY_DIR) / "boards";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "s0bus-unit.pcapng").string();
  Bus b;
  ASSERT_TRUE(b.bus.Capture(path));
  b.Activate();
  const Bytes up = {0x00, 0x81, 0x7F};
  const Bytes down = {0x00, 0x81, 0x73};
  b.te->SendFrame(up.data(), up.size());
  b.nt->SendFrame(down.data(), down.size());
  b.bus.RunFrames(400);
  EXPECT_EQ(b.bus.CapturedFrames(), 2u);
  b.bus.StopCapture();
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(file.size(), 28u + 20u);
  EXPECT_EQ(file[0], 0x0A);
  // The interface block right after the 28-byte section header: LAPD.
  EXPECT_EQ(file[28 + 8] | file[28 + 9] << 8, 203);
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string out = path + ".txt";
  const std::string command = "tshark -r " + path + " -T fields -e lapd.control.u_modifier_cmd -e lapd.control.u_modifier_resp > " + out;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream text(out);
  const std::string shown((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
  // SABME read as a command of the user side, UA as the network's response.
  EXPECT_EQ(shown, "0x1b\t\n\t0x18\n");
}


// Waits (bounded, in real time) until the bus thread sleeps in its timed
// wait on the settable clock, that is until its pass is over.
bool BusAsleep() {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (TestClock::TimedWaiters() < 1) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// After the host stalled the line must not run the frames it owes in one
// burst: the chip's timer would fire in each and the driver would hand
// over block after block faster than its worker takes them. The bus makes
// up the time over several passes, each at most 4 ms of frames, and loses
// none of it.
TEST(S0Bus, ThreadCatchesUpAfterAClockJumpOverSeveralPasses) {
  ScopedTestClock clock(1000 * 10000ull);
  S0Bus bus;
  Recorder chip;
  bus.AddEnd(S0Role::kTerminal, &chip)->Release();
  bus.Start();
  ASSERT_TRUE(BusAsleep());
  ASSERT_EQ(bus.Frames(), 0u);
  TestClock::AdvanceMs(100);  // 800 frames owed
  ASSERT_TRUE(BusAsleep());
  uint64_t before = bus.Frames();
  EXPECT_GT(before, 0u);
  EXPECT_LE(before, 32u) << "the jump ran in one pass";
  uint32_t passes = 1;
  for (; passes < 200 && bus.Frames() < 800 + 8 * (passes - 1); ++passes) {
    TestClock::AdvanceMs(1);
    ASSERT_TRUE(BusAsleep());
    const uint64_t now = bus.Frames();
    EXPECT_LE(now - before, 32u) << "pass " << passes;
    before = now;
  }
  // Every frame owed ran: 100 ms and a millisecond per later pass.
  EXPECT_EQ(bus.Frames(), 800 + 8 * (passes - 1));
  EXPECT_GT(passes, 10u);
  bus.Stop();
}

}  // namespace
}  // namespace platform::sim
