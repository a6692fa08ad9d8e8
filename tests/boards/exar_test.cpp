// ctest-labels: boards boards-e1
// The Exar framer layer behind a test board window: the register programs
// of the framing and coding rows with the feature bits, the empty rows,
// usable channels, alarms, synchronisation and the clock choice, CRC-4
// interworking, the alarm-change limiter, and the D channel's FIFOs with
// hostile status values (0xFF empty, counts above 96, a status that never
// settles). Time moves only on the settable clock.
#include "morvane/boards/exarbase.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "morvane/adapter/virtadap.h"
#include "morvane/core/packet.h"
#include "tests/adapter/loopback_env.h"
#include "platform/sim_e1line.h"
#include "tests/boards/falc_env.h"

namespace morvane {
namespace {

using morvane::testing::Bytes;
using testing_support::NewRecorder;
using testing_support::PacketBytes;

struct Write16 {
  uint16_t reg;
  uint8_t value;
  bool operator==(const Write16&) const = default;
};

// The board window: registers keep what is written; reads of a register
// with a script take the script's next value (the last one stays).
class TestWindow : public E1ClockControl {
 public:
  explicit TestWindow(Adapter* adapter) : E1ClockControl(adapter) {}
  // A script takes precedence over the stored register, and its last value is never removed: {s,
  // 0} answers s once and then 0 for good, while {v} answers v forever. Reads are counted whether
  // scripted or not, and a register that was never written reads as 0.
  uint8_t ReadReg(uint16_t reg) override {
    ++reads[reg];
    auto it = scripts.find(reg);
    if (it != scripts.end() && !it->second.empty()) {
      const uint8_t value = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return value;
    }
    auto r = regs.find(reg);
    return r != regs.end() ? r->second : 0;
  }
  // The log keeps the order and repetition of the writes, which the map alone would lose. Writing
  // does not touch a script, so a scripted register goes on answering from its script.
  void WriteReg(uint16_t reg, uint8_t value) override {
    writes.push_back({reg, value});
    regs[reg] = value;
  }
  // The clock calls are only recorded, so the tests see each choice of line in order, the framer
  // channel beside it, and 255/255 for no line at all.
  void SetClock(uint8_t line, uint8_t channel) override { clocks.emplace_back(line, channel); }
  void AdaptLocalClock(uint8_t line, int slips) override { adapted.emplace_back(line, slips); }

  std::map<uint16_t, uint8_t> regs;
  std::map<uint16_t, std::deque<uint8_t>> scripts;
  std::map<uint16_t, uint32_t> reads;
  std::vector<Write16> writes;
  std::vector<std::pair<uint8_t, uint8_t>> clocks;
  std::vector<std::pair<uint8_t, int>> adapted;
};

// The adapter is its own register window: both framers get this object as the window they read and
// write, so all their accesses land in one set of maps and one log.
class TestExarAdapter : public VirtualAdapter, public TestWindow {
 public:
  explicit TestExarAdapter(const AdapterContext& context)
      : RefObject("ExarTestAdap"), VirtualAdapter(context, "ExarTestAdap"), TestWindow(this) {
    for (uint8_t index = 0; index < 2; ++index) {
      // lines holds plain pointers that stay usable only as long as the adapter keeps its
      // controllers. An entry remains null if its framer could not be made or added.
      RefPtr<ExarFramer> line(new (MORVANE_HERE) ExarFramer(context, "ExarLine", index, 30, this));
      if (line && AddController(line.get())) lines[index] = line.get();
    }
  }
  ExarFramer* lines[2] = {};
};

// A chip of the newer revision answers 0x3A and 1 at 0x1FE and 0x1FF.
bool g_newChip = false;

Adapter* ExarFactory(const AdapterContext& context) {
  auto* adapter = new (MORVANE_HERE) TestExarAdapter(context);
  // The revision values go straight into the map, which keeps them out of the write log. The
  // framers already exist at this point, so the revision has to be read after construction for
  // these values to count.
  if (g_newChip) {
    adapter->regs[0x1FE] = 0x3A;
    adapter->regs[0x1FF] = 0x01;
  }
  return adapter;
}

class ExarTest : public testing_support::DriverRuntimeTest {
 protected:
  void SetUp() override {
    DriverRuntimeTest::SetUp();
    // The loopback PRI model's factory is replaced, so that the ordinary configuration path builds
    // the test adapter and the framers start as they do under the driver.
    factories_.Set({kModelRowLoopbackPri}, ExarFactory);
    ConformanceTest = 0;
  }
  void TearDown() override {
    // The adapters go first and the worker then runs dry, so that no queued work is left for the
    // base class to tear down under. ConformanceTest is global and would otherwise carry over into
    // the next test.
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    ConformanceTest = 0;
    DriverRuntimeTest::TearDown();
  }
  // Builds a two-line board from a configuration block and lets the worker finish, so the starting
  // register programs are already in the log on return. The result is null when the block is
  // refused or no test adapter appears. The search takes the first match, so a test that builds
  // twice must shut the earlier adapter down before building again.
  TestExarAdapter* Build(const testing_falc::LineSetup& a, const testing_falc::LineSetup& b, Bytes options = {}) {
    using namespace morvane::testing;
    auto line = [](const testing_falc::LineSetup& s) {
      Bytes o = Cat({Dword(cfgkey::NTMode, s.ntMode), Dword(cfgkey::Framing, s.framing),
                     Dword(cfgkey::Coding, s.coding), Dword(cfgkey::DChanProt, s.dChanProt),
                     Dword(cfgkey::LineType, s.lineType)});
      for (const auto& [key, value] : s.more) o = Cat({o, Dword(key, value)});
      return Record(CFG_LINE, Cat({o, Container(CFG_CAPI_SERVICE, {Dword(cfgkey::Channels, 30)})}));
    };
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
                             AdapterRec(CodeOfRow(kModelRowLoopbackPri), kNoLocation, 0, {options, line(a), line(b)})});
    if (!ApplyConfiguration(block.data(), block.size())) return nullptr;
    RunWorkerUntilIdle();
    for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      if (auto* adapter = dynamic_cast<TestExarAdapter*>(static_cast<Adapter*>(it->value))) return adapter;
    }
    return nullptr;
  }
  // The writes of framer channel `channel` (framer and LIU registers) as
  // "reg=value" with the channel's bases taken off.
  static std::string Program(const TestExarAdapter* adapter, uint8_t channel) {
    std::string out;
    for (const Write16& w : adapter->writes) {
      uint16_t reg = w.reg;
      // This range has to be tested first: LIU registers lie below 0x1000 for every channel, so
      // the test on the top four bits would credit them all to channel 0. For channel 2, 0xF21
      // becomes F01 here, and 0x2100 becomes 100 in the branch below.
      if (reg >= 0xF00 && reg < 0x1000) {
        // LIU registers: 0xF00 plus channel x 0x10.
        if (((reg >> 4) & 0x0F) != channel) continue;
        reg = uint16_t(reg - channel * 0x10);
      } else if ((reg >> 12) == channel) {
        reg = uint16_t(reg & 0xFFF);
      } else {
        continue;
      }
      char text[16];
      std::snprintf(text, sizeof text, "%s%03X=%02X", out.empty() ? "" : " ", unsigned(reg), unsigned(w.value));
      out += text;
    }
    return out;
  }
  static std::vector<std::string> TextsStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const testing_support::TraceEntry& r : Records()) {
      if (r.type != TRACE_TEXT) continue;
      const std::string t = r.Text();
      if (t.compare(0, prefix.size(), prefix) == 0) out.push_back(t);
    }
    return out;
  }
  // An interrupt with the block status, alarm status and HDLC status given.
  static void Interrupt(TestExarAdapter* adapter, size_t line, uint8_t s, uint8_t a, uint8_t h = 0) {
    const uint16_t base = uint16_t(ExarFramerChannel(uint8_t(line)) * 0x1000);
    adapter->scripts[uint16_t(base + 0xB00)] = {s, 0};
    adapter->regs[uint16_t(base + 0xB02)] = a;
    adapter->scripts[uint16_t(base + 0xB06)] = {h, 0};
    adapter->lines[line]->OnInterrupt();
  }

  morvane::testing::ScopedFactories factories_;
};

// E1 CRC-4 HDB3 and T1 ESF with CRC-6 B8ZS, as a user-side line: every row
// of both programs in order.
TEST_F(ExarTest, TheProgramsOfAnE1AndAT1LineAreWrittenRowByRow) {
  TestExarAdapter* adapter = Build({0, 2, 2}, {0, 5, 3});
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->lines[0]->Features(), 0x08);
  EXPECT_EQ(Program(adapter, 0),
            "100=18 101=00 107=8E 108=10 109=04 10A=00 10B=43 10C=00 11A=01 120=06 122=16 310=0F 370=0F B01=72 "
            "B03=05 B07=58 B09=21 B0B=10 B0D=FF B0F=00 B11=00 B13=07 B17=00 B19=00 B27=00 B29=00 B41=00 F00=3B "
            "F01=F0 F02=08 F04=00");
  // Line 1 runs framer channel 2.
  EXPECT_EQ(adapter->lines[1]->Features(), 0x19);
  EXPECT_TRUE(adapter->lines[1]->T1());
  EXPECT_EQ(Program(adapter, 2),
            "100=58 101=00 107=00 108=00 109=00 10A=01 10B=D5 10C=01 11A=01 120=06 122=16 317=0F 350=D0 "
            "357=B3 377=0F B01=72 B03=05 B07=58 B09=21 B0B=00 B0F=00 B11=00 B13=00 B17=00 B19=00 B27=00 B29=00 "
            "B41=03 F00=28 F01=C0 F02=08 F04=00");
}

struct FeatureCase {
  const char* name;
  uint32_t framing, coding, dChanProt, ntMode, highZ;
  bool newChip, conformance;
  uint8_t features;
  const char* rows;  // 100, 101, F01 and F02 as written
};

// Comparing rows gives the feature bits: 0x01 T1, 0x02 network side, 0x04 AMI, 0x08 CRC-4 or ESF,
// 0x10 CRC-6, 0x20 new chip, 0x40 high impedance, 0x80 conformance test. T1 CRC-6 with AMI is thus
// 0x01 + 0x04 + 0x08 + 0x10 = 0x1D. With framing and coding both 0 the D-channel protocol decides:
// 5 gives the same 0x19 as framing 5 with coding 3.
const FeatureCase kFeatureCases[] = {
    {"E1 doubleframe AMI", 1, 1, 0, 0, 0, false, false, 0x04, "100=18 101=03 F01=F0 F02=08"},
    {"E1 doubleframe HDB3", 1, 2, 0, 0, 0, false, false, 0x00, "100=18 101=00 F01=F0 F02=08"},
    {"E1 CRC-4 AMI", 2, 1, 0, 0, 0, false, false, 0x0C, "100=18 101=03 F01=F0 F02=08"},
    {"T1 ESF AMI", 3, 1, 0, 0, 0, false, false, 0x0D, "100=58 101=03 F01=C0 F02=08"},
    {"T1 ESF B8ZS", 3, 3, 0, 0, 0, false, false, 0x09, "100=58 101=00 F01=C0 F02=08"},
    {"T1 SF AMI", 4, 1, 0, 0, 0, false, false, 0x05, "100=58 101=03 F01=C0 F02=08"},
    {"T1 SF B8ZS", 4, 3, 0, 0, 0, false, false, 0x01, "100=58 101=00 F01=C0 F02=08"},
    {"T1 CRC-6 AMI", 5, 1, 0, 0, 0, false, false, 0x1D, "100=58 101=03 F01=C0 F02=08"},
    {"DChanProt 5", 0, 0, 5, 0, 0, false, false, 0x19, "100=58 101=00 F01=C0 F02=08"},
    {"DChanProt 17", 0, 0, 17, 0, 0, false, false, 0x00, "100=18 101=00 F01=F0 F02=08"},
    {"DChanProt 30", 0, 0, 30, 0, 0, false, false, 0x08, "100=18 101=00 F01=F0 F02=08"},
    {"network side", 2, 2, 0, 1, 0, false, false, 0x0A, "100=0A 101=00 F01=F0 F02=08"},
    {"new chip", 2, 2, 0, 0, 0, true, false, 0x28, "100=18 101=00 F01=30 F02=08"},
    {"new chip T1", 3, 3, 0, 0, 0, true, false, 0x29, "100=58 101=00 F01=00 F02=08"},
    {"high impedance", 2, 2, 0, 0, 1, false, false, 0x48, "100=18 101=00 F01=00 F02=00"},
    {"both", 2, 2, 0, 0, 1, true, false, 0x68, "100=18 101=00 F01=C0 F02=00"},
    {"conformance test AMI", 1, 1, 0, 0, 0, false, true, 0x84, "100=18 101=23 F01=F0 F02=08"},
    {"conformance test", 1, 2, 0, 0, 0, false, true, 0x80, "100=18 101=20 F01=F0 F02=08"},
};

class ExarFeatures : public ExarTest, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(ExarFeatures, TheFeatureWordChoosesTheRows) {
  const FeatureCase& c = GetParam();
  ConformanceTest = c.conformance ? 1 : 0;
  testing_falc::LineSetup setup{c.ntMode, c.framing, c.coding, c.dChanProt};
  setup.more = {{cfgkey::HighZ, c.highZ}};
  g_newChip = c.newChip;
  TestExarAdapter* adapter = Build(setup, {0, 2, 2});
  // The factory reads this flag during Build alone, and it is cleared before the first assertion,
  // so a failing case cannot pass the new revision on to the next.
  g_newChip = false;
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->lines[0]->Features(), c.features);
  std::string rows;
  for (const Write16& w : adapter->writes) {
    if (w.reg != 0x100 && w.reg != 0x101 && w.reg != 0xF01 && w.reg != 0xF02) continue;
    char text[16];
    std::snprintf(text, sizeof text, "%s%03X=%02X", rows.empty() ? "" : " ", unsigned(w.reg), unsigned(w.value));
    rows += text;
  }
  EXPECT_EQ(rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Rows, ExarFeatures, ::testing::ValuesIn(kFeatureCases));

TEST_F(ExarTest, AnEmptyEntryIsTracedAndLeavesTheChipUnprogrammed) {
  // The first two pairs are valid values that do not belong together, E1 framing with B8ZS and T1
  // framing with HDB3; the other two go beyond the framings up to 5 and codings up to 3 used
  // elsewhere. The adapter is still built in each case, and only the line's program is absent.
  for (auto [framing, coding] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 3}, {3, 2}, {6, 1}, {2, 4}}) {
    SCOPED_TRACE(::testing::Message() << framing << "/" << coding);
    Records();
    TestExarAdapter* adapter = Build({0, framing, coding}, {0, 2, 2});
    ASSERT_NE(adapter, nullptr);
    char text[64];
    std::snprintf(text, sizeof text, "Ctrl %02X: Invalid framing/coding specification",
                  unsigned(adapter->lines[0]->LineNumber()));
    EXPECT_EQ(TextsStartingWith("Ctrl " + std::string(text).substr(5, 2) + ": I"), std::vector<std::string>{text});
    EXPECT_EQ(Program(adapter, 0), "");
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
  }
}

TEST_F(ExarTest, ScaledPriCutsTheUsableSlots) {
  struct Case {
    // The mask has one bit per time slot. Five channels from slot 3 give bits 3 to 7, which is
    // 0xF8; three channels from slot 15 give 15, 17 and 18, because slot 16 is the D channel's and
    // is stepped over without being counted.
    uint32_t lowB, countB, usable;
  } const cases[] = {{3, 5, 0x000000F8}, {15, 3, (1u << 15) | (1u << 17) | (1u << 18)}};
  for (const Case& c : cases) {
    testing_falc::LineSetup setup{0, 2, 2};
    setup.more = {{cfgkey::ScaledPRI, 1}, {cfgkey::LowB, c.lowB}, {cfgkey::CountB, c.countB}};
    TestExarAdapter* adapter = Build(setup, {0, 2, 2});
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->lines[0]->UsableMask32(), c.usable) << c.lowB;
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
  }
}

TEST_F(ExarTest, AlarmsSynchronisationAndTheClockFollowTheLines) {
  TestExarAdapter* adapter = Build({0, 2, 2}, {0, 2, 2});
  ASSERT_NE(adapter, nullptr);
  // Both lines without alarm: pending, then synchronized 250 ms later.
  Interrupt(adapter, 0, 0x02, 0x00);
  Interrupt(adapter, 1, 0x02, 0x00);
  EXPECT_EQ(adapter->lines[0]->SyncState(), 1);
  AdvanceClockAndRun(249);
  EXPECT_EQ(adapter->lines[0]->SyncState(), 1);
  AdvanceClockAndRun(1);
  EXPECT_EQ(adapter->lines[0]->SyncState(), 2);
  EXPECT_EQ(adapter->lines[0]->DChannelOf()->LineUp(), 1);
  // Both lines are synchronized by now, yet there is one clock entry: the first usable line keeps
  // the clock and the second does not take it over.
  EXPECT_EQ(adapter->clocks, (std::vector<std::pair<uint8_t, uint8_t>>{{0, 0}}));
  // The starting program wrote 72 here, so synchronisation adds bit 3.
  EXPECT_EQ(adapter->regs[0xB01], 0x7A);
  // Bits 4 and 6: the highest wins, "Blue alarm"; the clock goes to line 1.
  Records();
  // Losing the line is acted on at once, unlike synchronisation, which had to wait out its 250 ms:
  // the texts and the move of the clock are checked without advancing the time.
  Interrupt(adapter, 0, 0x02, 0x50);
  const auto texts = TextsStartingWith("Ctrl ");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find(": Blue alarm"), std::string::npos);
  EXPECT_NE(texts[1].find(": Synchronization lost"), std::string::npos);
  EXPECT_EQ(adapter->lines[0]->StatusRecord()[4] & 3, 2);
  EXPECT_EQ(adapter->clocks, (std::vector<std::pair<uint8_t, uint8_t>>{{0, 0}, {1, 2}}));
  // Line 1 loses its signal too: back to the internal clock.
  Interrupt(adapter, 1, 0x02, 0x10);
  EXPECT_EQ(adapter->clocks.back(), (std::pair<uint8_t, uint8_t>{255, 255}));
  EXPECT_EQ(adapter->ClockLine(), E1ClockControl::kNoClockLine);
}

TEST_F(ExarTest, ANetworkSideLineNeverClocksTheBoard) {
  TestExarAdapter* adapter = Build({1, 2, 2}, {0, 2, 2});
  ASSERT_NE(adapter, nullptr);
  Interrupt(adapter, 0, 0x02, 0x00);
  AdvanceClockAndRun(300);
  EXPECT_EQ(adapter->lines[0]->SyncState(), 2);
  EXPECT_TRUE(adapter->clocks.empty());
}

TEST_F(ExarTest, Crc4InterworkingRewritesTheFramingWithoutCrc4) {
  TestExarAdapter* adapter = Build({0, 2, 2}, {0, 2, 2});
  ASSERT_NE(adapter, nullptr);
  adapter->writes.clear();
  // This register must be set before the interrupt that reads it. Against the starting program,
  // 107 goes from 8E to 02, 108 from 10 to 50, 109 from 04 to 84 and B0B from 10 to 00; the log
  // was cleared, so nothing else may be rewritten.
  adapter->regs[0xB0A] = 0x10;
  Interrupt(adapter, 0, 0x02, 0x00);
  adapter->regs[0xB0A] = 0;
  EXPECT_EQ(Program(adapter, 0), "107=02 108=50 109=84 B0B=00");
}

TEST_F(ExarTest, EighteenQuickAlarmChangesPauseTheAlarmInterruptsForHalfASecond) {
  TestExarAdapter* adapter = Build({0, 2, 2}, {0, 2, 2});
  ASSERT_NE(adapter, nullptr);
  adapter->writes.clear();
  // The first change, then 17 more within 100 ms of each other.
  for (int change = 0; change < 18; ++change) {
    Interrupt(adapter, 0, 0x02, change % 2 ? 0x10 : 0x00);
    AdvanceClockAndRun(10);
  }
  EXPECT_EQ(Program(adapter, 0).find("B03=00"), std::string::npos);
  // The eighteenth quick change pauses them.
  Interrupt(adapter, 0, 0x02, 0x20);
  EXPECT_NE(Program(adapter, 0).find("B03=00"), std::string::npos);
  adapter->writes.clear();
  // The empty program at 499 ms shows that nothing is written during the pause; one millisecond
  // later B03 gets back the 05 of the starting program.
  AdvanceClockAndRun(499);
  EXPECT_EQ(Program(adapter, 0), "");
  AdvanceClockAndRun(1);
  EXPECT_EQ(Program(adapter, 0), "B03=05");
}

// ---------------------------------------------------------------------------
// The D channel's FIFOs

class ExarFifoTest : public ExarTest {
 protected:
  // The line has to be synchronized before the D channel is used, and 600 ms is well beyond the
  // 250 ms this takes. The recorder then becomes the channel's user and collects the payload of
  // each MSG_DATA_IND in frames.
  void SetUpLine() {
    adapter = Build({0, 2, 2}, {0, 2, 2});
    ASSERT_NE(adapter, nullptr);
    Interrupt(adapter, 0, 0x02, 0x00);
    AdvanceClockAndRun(600);
    d = adapter->lines[0]->DChannelOf();
    user = NewRecorder(&log, "User");
    user->onMessage = [this](Message* m) {
      if (m->code == MSG_DATA_IND) frames.push_back(PacketBytes(m->packet));
    };
    d->EnableChannel(kB1Hdlc, 8, 300, user.get());
    PostMessage(d, user.get(), MSG_CONNECT_REQ, 0);
    RunWorkerUntilIdle();
  }
  void TearDown() override {
    // The channel lets go of its user and the worker delivers what is still queued before the
    // recorder is released; only then does the base class shut the adapter down. d is null if the
    // set-up did not get that far.
    if (d) d->DisableChannel();
    RunWorkerUntilIdle();
    user.Reset();
    ExarTest::TearDown();
  }
  TestExarAdapter* adapter = nullptr;
  ExarDChannel* d = nullptr;
  std::vector<testing_support::Delivery> log;
  RefPtr<testing_support::Recorder> user;
  std::vector<Bytes> frames;
};

// A frame with its FCS, as the FIFO holds it.
Bytes WithFcs(Bytes frame) {
  const uint16_t fcs = platform::sim::HdlcFcs(frame.data(), frame.size());
  frame.push_back(uint8_t(fcs));
  frame.push_back(uint8_t(fcs >> 8));
  return frame;
}

TEST_F(ExarFifoTest, ReceiveBlocksEndAFrameBelowNinetySixBytesOrWhenTheStatusStays) {
  SetUpLine();
  Bytes frame(150);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
  const Bytes wire = WithFcs(frame);  // 152 octets: 96 + 56
  std::deque<uint8_t> fifo(wire.begin(), wire.end());
  // The FIFO is one register read repeatedly, so the script hands out the frame octet by octet,
  // and the second interrupt carries on where the first stopped.
  adapter->scripts[0x600] = fifo;
  // A block of exactly 96 with H bits 0-1 clear goes on as not ending.
  adapter->scripts[0x115] = {96, 96, 0xFF};
  Interrupt(adapter, 0, 0x02, 0x00, 0x08);
  RunWorkerUntilIdle();
  EXPECT_TRUE(frames.empty());
  // The count appears twice because a status is accepted once two readings agree; 0xFF then ends
  // the loop. 56 is below 96 and so ends the frame, which reaches the user without its two FCS
  // octets.
  adapter->scripts[0x115] = {56, 56, 0xFF};
  Interrupt(adapter, 0, 0x02, 0x00, 0x08);
  RunWorkerUntilIdle();
  EXPECT_EQ(frames, std::vector<Bytes>{frame});
}

TEST_F(ExarFifoTest, HostileReceiveStatusesAreBounded) {
  SetUpLine();
  // The limits are upper bounds over both FIFOs, 0x600 and 0x700 together. The low seven bits of
  // 0x7F ask for 127 octets and those of 0xFE for 126, and each block must stop at 96.
  struct Case {
    const char* name;
    std::deque<uint8_t> statuses;
    uint32_t fifoReads;  // at most
  } const cases[] = {
      {"0xFF is an empty FIFO", {0xFF}, 0},
      {"a count above 96 reads 96", {0x7F, 0x7F}, 96},
      {"FIFO 1 above 96 reads 96", {0xFF - 0x80 + 0x80 - 1, 0xFE}, 96 + 96},
      {"a status that never settles", {1, 2}, ExarFramer::kReceiveRounds * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<uint8_t> script;
    // Alternating statuses for the unsettled case.
    if (c.statuses.size() == 2 && c.statuses[0] == 1) {
      // The script is long because its last value repeats forever: a short one would soon give two
      // equal readings and count as settled.
      for (int i = 0; i < 500; ++i) script.push_back(uint8_t(1 + (i & 1)));
    } else {
      script = c.statuses;
    }
    adapter->scripts[0x115] = script;
    // Cleared for each case so that the counts cover this interrupt alone; a register that was not
    // read counts as 0.
    adapter->reads.clear();
    Interrupt(adapter, 0, 0x02, 0x00, 0x08);
    EXPECT_LE(adapter->reads[0x600] + adapter->reads[0x700], c.fifoReads);
    EXPECT_LE(adapter->reads[0x115], uint32_t(ExarFramer::kReceiveRounds + 2));
  }
}

TEST_F(ExarFifoTest, AFrameGoesOutInBlocksOfNinetySixAndATimeoutAborts) {
  SetUpLine();
  // 200 octets leave as 96 + 96 + 8. Register 0x114 takes the block's length, and 0x113 is 3 while
  // more follows and 1 for the last block.
  Bytes frame(200, 0x3C);
  RefPtr<Packet> packet(new (MORVANE_HERE) DataPacket(nullptr, frame.data(), uint16_t(frame.size())));
  adapter->writes.clear();
  PostPacket(d, user.get(), MSG_DATA_REQ, packet.get());
  RunWorkerUntilIdle();
  // First block: 96 octets, more follows.
  EXPECT_EQ(adapter->regs[0x114], 96);
  EXPECT_EQ(adapter->regs[0x113], 3);
  EXPECT_EQ(adapter->lines[0]->TransmitState(), 2);
  // The chip takes more of the frame (0x10), a completed frame would be 0x40.
  Interrupt(adapter, 0, 0x02, 0x00, 0x10);
  EXPECT_EQ(adapter->regs[0x114], 96);
  Interrupt(adapter, 0, 0x02, 0x00, 0x10);
  EXPECT_EQ(adapter->regs[0x114], 8);
  EXPECT_EQ(adapter->regs[0x113], 1);
  EXPECT_EQ(adapter->lines[0]->TransmitState(), 1);
  uint32_t fifoWrites = 0;
  for (const Write16& w : adapter->writes) fifoWrites += w.reg == 0x600;
  // Exactly 200, not 202: the FCS is not written into the FIFO by the driver.
  EXPECT_EQ(fifoWrites, 200u);
  // No completion: 250 ms later the timeout aborts, and with nothing more
  // to send the transmitter goes idle.
  Records();
  AdvanceClockAndRun(250);
  char text[64];
  std::snprintf(text, sizeof text, "Ctrl %02X: Oops, TxAbort", unsigned(adapter->lines[0]->LineNumber()));
  EXPECT_EQ(TextsStartingWith(text), std::vector<std::string>{text});
  EXPECT_EQ(adapter->lines[0]->TransmitState(), 0);
}

TEST_F(ExarFifoTest, TheTimeoutPollsAFramerThatNeverStopsAskingOnlyABoundedNumberOfTimes) {
  SetUpLine();
  Bytes frame(10, 0x11);
  RefPtr<Packet> packet(new (MORVANE_HERE) DataPacket(nullptr, frame.data(), uint16_t(frame.size())));
  PostPacket(d, user.get(), MSG_DATA_REQ, packet.get());
  RunWorkerUntilIdle();
  // A script with one value never runs out, so each poll finds work again and only the handler's
  // own limit can end the loop. Ten octets fit into one block, and with no completion interrupt
  // the timeout is sure to come.
  adapter->scripts[0xB00] = {0x02};  // always work
  Records();
  AdvanceClockAndRun(250);
  // The script has to go before the tear-down, so that later reads of the status no longer report
  // endless work.
  adapter->scripts.erase(0xB00);
  const auto texts = TextsStartingWith("Ctrl ");
  const auto polls = std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
    return t.find("Interrupts in TimeoutHandler") != std::string::npos;
  });
  // Each round leaves one trace text, so their number is the number of polls, and it must reach
  // the limit exactly.
  EXPECT_EQ(polls, ExarFramer::kTimeoutRounds);
}

}  // namespace
}  // namespace morvane
