// ctest-labels: boards boards-e1
// The simulated E1/T1 line: what a receiving line interface reports for
// each way the two ends can differ (signal, AIS, framing, CRC-4, coding,
// remote alarm), slips from a clock offset and their absence on a
// loop-timed end, HDLC frames on a time slot with their FCS octets, a
// corrupted frame reported as bad, and the tap's pcapng read by tshark.
#include "platform/sim_e1line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/udp_pcap.h"

namespace platform::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// An end that sends a scripted HDLC stream on one slot and keeps what it
// hears.
class TestEnd : public E1Endpoint {
 public:
  // The frame callback holds this object's address, so an end must stay where it was built. Entry
  // i of goods is the verdict on entry i of frames, and each frame is kept with its two FCS
  // octets.
  explicit TestEnd(E1Framing framing = E1Framing::kE1Crc4, E1Coding coding = E1Coding::kHdb3)
      : framing_(framing), coding_(coding) {
    hdlc.OnFrame([this](const uint8_t* frame, size_t length, bool good) {
      frames.emplace_back(frame, frame + length);
      goods.push_back(good);
    });
  }
  E1Framing Framing() const override { return framing_; }
  E1Coding Coding() const override { return coding_; }
  bool SendsRemoteAlarm() const override { return remoteAlarm; }
  bool LoopTimed() const override { return loopTimed; }
  bool SendsSignal() const override { return signal; }
  // Every slot first gets its own number, so that the far end can check that slots arrive in
  // place; then the scripted slot is overwritten with the next octet of the HDLC stream. One call
  // moves that stream on by one octet, so N line frames carry N octets of it.
  void TransmitFrame(uint8_t* slots, size_t count) override {
    sentCount = count;
    for (size_t i = 0; i < count; ++i) slots[i] = uint8_t(i);
    if (slot < count) slots[slot] = hdlc.NextOctet();
    // The flip waits for an octet other than 0x7E, since an idle flag belongs to no frame, and
    // disarms itself after one hit, so that a single bit of the stream is wrong.
    if (corruptNext && slots[slot] != 0x7E) {
      slots[slot] ^= 0x10;
      corruptNext = false;
    }
  }
  // The status is kept even when no slots come with it, and a count of zero is how the tests
  // recognise that no frame was delivered. slots may be null, hence the check before it is read.
  void ReceiveFrame(const uint8_t* slots, size_t count, const E1RxStatus& s) override {
    last = s;
    lastCount = count;
    if (s.slip) slips.push_back(s.slip);
    if (slots && slot < count) {
      lastSlot1 = slots[1];
      hdlc.Receive(slots[slot]);
    }
  }

  E1Framing framing_;
  E1Coding coding_;
  bool remoteAlarm = false;
  bool loopTimed = false;
  bool signal = true;
  bool corruptNext = false;
  size_t slot = 16;
  HdlcSlot hdlc;
  E1RxStatus last;
  size_t lastCount = 0, sentCount = 0;
  uint8_t lastSlot1 = 0;
  std::vector<int> slips;
  std::vector<Bytes> frames;
  std::vector<bool> goods;
};

struct StatusCase {
  const char* name;
  E1Framing a, b;
  E1Coding codingA, codingB;
  bool plugged, aisAtB, raiAtB, bSilent;
  // What end A receives.
  bool los, ais, lof, rai, noCrc4, cv, frame;
};

// A missing CRC-4 multiframe is reported just by the end that expects one: A with CRC-4 against
// doubleframes sets noCrc4, the reverse pairing sets nothing. Loss of signal, AIS and loss of
// frame come without a frame, while remote alarm, missing CRC-4 and code violations leave the
// frame delivered.
const StatusCase kStatusCases[] = {
    {"alike", E1Framing::kE1Crc4, E1Framing::kE1Crc4, E1Coding::kHdb3, E1Coding::kHdb3, true, false, false, false,
     false, false, false, false, false, false, true},
    {"unplugged", E1Framing::kE1Crc4, E1Framing::kE1Crc4, E1Coding::kHdb3, E1Coding::kHdb3, false, false, false,
     false, true, false, false, false, false, false, false},
    {"far transmitter off", E1Framing::kE1Crc4, E1Framing::kE1Crc4, E1Coding::kHdb3, E1Coding::kHdb3, true, false,
     false, true, true, false, false, false, false, false, false},
    {"AIS", E1Framing::kE1Crc4, E1Framing::kE1Crc4, E1Coding::kHdb3, E1Coding::kHdb3, true, true, false, false, false,
     true, false, false, false, false, false},
    {"remote alarm", E1Framing::kE1Crc4, E1Framing::kE1Crc4, E1Coding::kHdb3, E1Coding::kHdb3, true, false, true,
     false, false, false, false, true, false, false, true},
    {"E1 against T1", E1Framing::kE1Crc4, E1Framing::kT1Esf, E1Coding::kHdb3, E1Coding::kB8zs, true, false, false,
     false, false, false, true, false, false, false, false},
    {"SF against ESF", E1Framing::kT1Sf, E1Framing::kT1Esf, E1Coding::kB8zs, E1Coding::kB8zs, true, false, false,
     false, false, false, true, false, false, false, false},
    {"CRC-4 against doubleframes", E1Framing::kE1Crc4, E1Framing::kE1Doubleframe, E1Coding::kHdb3, E1Coding::kHdb3,
     true, false, false, false, false, false, false, false, true, false, true},
    {"doubleframes against CRC-4", E1Framing::kE1Doubleframe, E1Framing::kE1Crc4, E1Coding::kHdb3, E1Coding::kHdb3,
     true, false, false, false, false, false, false, false, false, false, true},
    {"AMI against HDB3", E1Framing::kE1Crc4, E1Framing::kE1Crc4, E1Coding::kAmi, E1Coding::kHdb3, true, false, false,
     false, false, false, false, false, false, true, true},
};

TEST(E1Line, TheReceiverReportsHowTheEndsDiffer) {
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.name);
    TestEnd a(c.a, c.codingA), b(c.b, c.codingB);
    b.signal = !c.bSilent;
    E1Line line;
    line.Attach(0, &a);
    line.Attach(1, &b);
    line.SetPlugged(c.plugged);
    line.InjectAis(1, c.aisAtB);
    line.InjectRemoteAlarm(1, c.raiAtB);
    line.RunFrames(1);
    EXPECT_EQ(a.last.lossOfSignal, c.los);
    EXPECT_EQ(a.last.ais, c.ais);
    EXPECT_EQ(a.last.lossOfFrame, c.lof);
    EXPECT_EQ(a.last.remoteAlarm, c.rai);
    EXPECT_EQ(a.last.noCrc4Multiframe, c.noCrc4);
    EXPECT_EQ(a.last.codeViolation, c.cv);
    EXPECT_EQ(a.lastCount != 0, c.frame);
    // Slot 1 carries the number 1 from the sender, so a shifted or blank frame fails here; without
    // a frame lastSlot1 would keep its initial 0.
    if (c.frame) {
      EXPECT_EQ(a.lastSlot1, 1);
    }
  }
}

TEST(E1Line, AnEndWithoutAFarEndHasNoSignalAndT1CarriesTwentyFourSlots) {
  TestEnd a(E1Framing::kT1Esf, E1Coding::kB8zs), b(E1Framing::kT1Esf, E1Coding::kB8zs);
  E1Line line;
  // With end 1 left empty the line still serves end 0 and reports loss of signal to it. Attaching
  // the second end later is enough to clear that; the line needs no restart.
  line.Attach(0, &a);
  line.RunFrames(1);
  EXPECT_TRUE(a.last.lossOfSignal);
  line.Attach(1, &b);
  line.RunFrames(1);
  EXPECT_FALSE(a.last.lossOfSignal);
  EXPECT_EQ(a.lastCount, 24u);
  EXPECT_EQ(a.sentCount, 24u);
}

TEST(E1Line, AClockOffsetSlipsBothWaysAtItsRateUnlessTheReceiverTakesTheLineClock) {
  struct Case {
    int32_t ppmB;
    bool aLoopTimed;
    uint64_t frames;
    size_t slipsA;
    int signA;
  } const cases[] = {
      {100, false, 25000, 2, -1},   // B fast: A loses a frame every 10,000
      {-250, false, 10000, 2, 1},   // B slow: A repeats one every 4,000
      {100, true, 25000, 0, 0},     // A runs on B's clock
      {0, false, 25000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ppmB << " ppm, loop timed " << c.aLoopTimed);
    TestEnd a, b;
    a.loopTimed = c.aLoopTimed;
    E1Line line;
    line.Attach(0, &a);
    line.Attach(1, &b);
    line.SetClockOffsetPpm(1, c.ppmB);
    // A slip falls due when the drift reaches one whole frame: 100 ppm over 25,000 frames is 2.5
    // frames, so two slips, and 250 ppm over 10,000 frames is 2.5 as well. The half frame left
    // over keeps the expected count away from a boundary.
    line.RunFrames(c.frames);
    ASSERT_EQ(a.slips.size(), c.slipsA);
    // The two ends slip equally often in opposite directions: where A loses a frame, B repeats
    // one. With A on B's clock neither end slips.
    EXPECT_EQ(b.slips.size(), c.slipsA);
    for (int s : a.slips) EXPECT_EQ(s, c.signA);
    for (int s : b.slips) EXPECT_EQ(s, -c.signA);
  }
}

TEST(E1Line, HdlcFramesCrossOnTheirSlotWithTheirFcsAndACorruptedOneIsBad) {
  TestEnd a, b;
  E1Line line;
  line.Attach(0, &a);
  line.Attach(1, &b);
  // 0x7E and 0xFF in the data force bit stuffing, while 0x7D has no special meaning in
  // bit-oriented HDLC and must pass unchanged. With f2 and both FCS pairs there are 310 octets to
  // send, so 800 line frames leave ample room for flags and stuffed bits.
  const Bytes f1 = {0x00, 0x01, 0x7E, 0x7D, 0xFF, 0x10};
  Bytes f2(300);
  for (size_t i = 0; i < f2.size(); ++i) f2[i] = uint8_t(i);
  a.hdlc.Send(f1.data(), f1.size());
  a.hdlc.Send(f2.data(), f2.size());
  line.RunFrames(800);
  ASSERT_EQ(b.frames.size(), 2u);
  Bytes want1 = f1;
  // The FCS travels low octet first, which is why the expected frame is extended in that order.
  const uint16_t fcs = HdlcFcs(f1.data(), f1.size());
  want1.push_back(uint8_t(fcs));
  want1.push_back(uint8_t(fcs >> 8));
  EXPECT_EQ(b.frames[0], want1);
  EXPECT_EQ(Bytes(b.frames[1].begin(), b.frames[1].end() - 2), f2);
  EXPECT_EQ(b.goods, (std::vector<bool>{true, true}));
  // The FCS of the frame with its FCS is the constant residue.
  EXPECT_EQ(HdlcFcs(b.frames[0].data(), b.frames[0].size()), uint16_t(~0xF0B8 & 0xFFFF));

  // Two line frames let the transmission get under way before the flip is armed. The damaged frame
  // is still delivered, as the third one, and only its verdict tells it from a good one.
  a.hdlc.Send(f1.data(), f1.size());
  line.RunFrames(2);
  a.corruptNext = true;
  line.RunFrames(40);
  ASSERT_EQ(b.frames.size(), 3u);
  EXPECT_FALSE(b.goods[2]);
}

TEST(E1Line, ARepeatedFrameGoesOutAgainUntilAnotherIsQueued) {
  TestEnd a, b;
  E1Line line;
  line.Attach(0, &a);
  line.Attach(1, &b);
  const Bytes fisu = {0xFF, 0xFF, 0x00};
  a.hdlc.SetRepeat(true);
  a.hdlc.Send(fisu.data(), fisu.size());
  // With its FCS and a flag this frame takes about six octets, so 100 line frames hold roughly
  // sixteen copies; ten is a lower bound that leaves room for stuffed bits.
  line.RunFrames(100);
  EXPECT_GE(b.frames.size(), 10u);
  const Bytes other = {0x80, 0x80, 0x01, 0x03};
  a.hdlc.SetRepeat(false);
  a.hdlc.Send(other.data(), other.size());
  const size_t before = b.frames.size();
  line.RunFrames(70);
  // A copy already under way may still finish first, so the last frame is examined and not the
  // exact count. The second run of 70 line frames then shows that the new frame is sent once and
  // not repeated.
  ASSERT_GT(b.frames.size(), before);
  EXPECT_EQ(Bytes(b.frames.back().begin(), b.frames.back().end() - 2), other);
  const size_t after = b.frames.size();
  line.RunFrames(70);
  EXPECT_EQ(b.frames.size(), after);
}

TEST(E1Line, TheTapWritesTheSlotsFramesAsLapdThatTsharkReads) {
  if (!morvane::test_support::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  morvane::test_support::CaptureDir dir;
  const std::string path = dir.File("tap.pcapng");
  TestEnd a, b;
  E1Line line;
  line.Attach(0, &a);
  line.Attach(1, &b);
  ASSERT_TRUE(line.Tap(path, 16));
  // SABME from the user side (command, SAPI 0, TEI 0), UA back.
  const Bytes sabme = {0x00, 0x01, 0x7F};
  // The answer has the same address octets as the command, because in LAPD the C/R bit is 0 both
  // in a user's command and in the network's response.
  const Bytes ua = {0x00, 0x01, 0x73};
  a.hdlc.Send(sabme.data(), sabme.size());
  // The SABME gets 20 line frames to itself before the UA is queued, which fixes the order of the
  // two rows in the capture.
  line.RunFrames(20);
  b.hdlc.Send(ua.data(), ua.size());
  line.RunFrames(20);
  line.StopTap();
  EXPECT_EQ(line.TappedFrames(), 2u);
  const auto rows = morvane::test_support::TsharkRows(
      path, {"lapd.direction", "lapd.sapi", "lapd.control", "_ws.expert.severity"});
  ASSERT_EQ(rows.size(), 2u);
  // Direction 0 is user to network: end 0 plays the user side.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"0", "0", "0x007f", ""}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"1", "0", "0x0073", ""}));
  for (const auto& row : rows) EXPECT_FALSE(morvane::test_support::HasWarning(row[3]));
}

}  // namespace
}  // namespace platform::sim
