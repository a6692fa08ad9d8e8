// ctest-labels: boards boards-e1
// The QuadFALC framer layer on simulated framer channels joined by an E1
// line: the register writes of every framing and coding row, the rows that
// do not exist, frame alignment and alarms as the line produces them, the
// clock choice across lines, slips, the receive FIFO's block counts, the
// command wait, the line-status record and D-channel frames that cross the
// line in both directions. Time moves only on the settable clock.
#include "morvane/boards/falc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/core/packet.h"
#include "tests/adapter/loopback_env.h"
#include "tests/boards/falc_env.h"

namespace morvane {
namespace {

using testing_falc::FalcTest;
using testing_falc::LineSetup;
using testing_falc::Pairs;
using testing_falc::RegisterWrite;
using testing_falc::SimFalcAdapter;
using testing_falc::SimFalcLine;
using testing_support::MessageCodes;
using testing_support::NewRecorder;
using testing_support::PacketBytes;
using morvane::testing::Bytes;

// The line's status record in the status area: byte 4 holds the alarm in
// bits 0-1, bytes 8-11 count the slips.
constexpr size_t kStatusLineState = 4;
constexpr size_t kStatusEvents = 8;

// Copies the four bytes out with memcpy, so the record needs no particular alignment; the value is
// read in the byte order of the host that runs the test.
uint32_t StatusEvents(const Controller* line) {
  uint32_t v;
  std::memcpy(&v, line->StatusRecord() + kStatusEvents, 4);
  return v;
}

// ---------------------------------------------------------------------------
// Framing records

struct RowCase {
  // A 0 in framing or coding asks for the default that goes with dChanProt; a nonzero value stands
  // as given. Row {4, 0, 13} therefore keeps framing 4 and takes only its coding from protocol 13.
  uint32_t framing, coding, dChanProt;
  const char* record;  // the record's writes, FMR1 with the board's 0x02
  const char* slot;    // RTR and TTR of the D-channel slot
  const char* xsw;     // register 0x20 as the first unsynchronised report leaves it
  uint32_t usable, usableType2;
};

// One bit for each time slot. 0xFFFEFFFE leaves out slots 0 and 16, the second being the D
// channel's; with LineType 2 slot 16 becomes usable and only slot 0 stays out.
constexpr uint32_t kE1Usable = 0xFFFEFFFE, kE1UsableType2 = 0xFFFFFFFE;
// Bits 24 to 31 are clear in both masks. The plain mask has bits 1 to 23 set, 23 slots; LineType 2
// adds bit 0 and makes it 24.
constexpr uint32_t kT1Usable = 0x00FFFFFE, kT1UsableType2 = 0x00FFFFFF;

// The slot column follows from eight slots to a register, highest bit first, with receive
// registers from 0C and transmit registers from 10. E1 slot 16 falls in the third register of each
// group (0E=80, 12=80), T1 slot 24 in the fourth (0F=80, 13=80). The last column is the value
// register 0x20 already had with bit 0x20 added: 16 becomes 36 and 14 becomes 34, while the BF
// written before an E1 record has that bit already.
const RowCase kRows[] = {
    {1, 1, 0, "26=7B 27=03 28=00 14=7E 1C=A0 1D=42 1E=01 31=00", "0E=80 12=80", "20=BF", kE1Usable, kE1UsableType2},
    {1, 2, 0, "26=7B 27=03 28=00 14=7E 1C=F0 1D=42 1E=01 31=00", "0E=80 12=80", "20=BF", kE1Usable, kE1UsableType2},
    {2, 1, 0, "26=7B 27=03 28=00 14=7E 1C=A0 1D=4A 1E=C1 31=00", "0E=80 12=80", "20=BF", kE1Usable, kE1UsableType2},
    {2, 2, 0, "26=7B 27=03 28=00 14=7E 1C=F0 1D=4A 1E=C1 31=00", "0E=80 12=80", "20=BF", kE1Usable, kE1UsableType2},
    {3, 1, 0, "26=D7 27=22 28=00 14=7E 1C=A0 1D=92 1E=00 20=16 21=00 3A=01", "0F=80 13=80", "20=36", kT1Usable,
     kT1UsableType2},
    {3, 3, 0, "26=D7 27=22 28=00 14=7E 1C=F0 1D=92 1E=00 20=16 21=00 3A=01", "0F=80 13=80", "20=36", kT1Usable,
     kT1UsableType2},
    {4, 1, 0, "26=D7 27=22 28=00 14=7E 1C=A0 1D=92 1E=00 20=14 21=00 3A=01", "0F=80 13=80", "20=34", kT1Usable,
     kT1UsableType2},
    {4, 3, 0, "26=D7 27=22 28=00 14=7E 1C=F0 1D=92 1E=00 20=14 21=00 3A=01", "0F=80 13=80", "20=34", kT1Usable,
     kT1UsableType2},
    {5, 1, 0, "26=D7 27=22 28=00 14=7E 1C=A0 1D=9A 1E=60 20=16 21=02 3A=01", "0F=80 13=80", "20=36", kT1Usable,
     kT1UsableType2},
    {5, 3, 0, "26=D7 27=22 28=00 14=7E 1C=F0 1D=9A 1E=60 20=16 21=02 3A=01", "0F=80 13=80", "20=36", kT1Usable,
     kT1UsableType2},
    // Framing and coding 0: the defaults of DChanProt.
    {0, 0, 2, "26=7B 27=03 28=00 14=7E 1C=F0 1D=4A 1E=C1 31=00", "0E=80 12=80", "20=BF", kE1Usable, kE1UsableType2},
    {0, 0, 5, "26=D7 27=22 28=00 14=7E 1C=F0 1D=9A 1E=60 20=16 21=02 3A=01", "0F=80 13=80", "20=36", kT1Usable,
     kT1UsableType2},
    {0, 0, 13, "26=D7 27=22 28=00 14=7E 1C=F0 1D=92 1E=00 20=16 21=00 3A=01", "0F=80 13=80", "20=36", kT1Usable,
     kT1UsableType2},
    {0, 0, 17, "26=7B 27=03 28=00 14=7E 1C=F0 1D=42 1E=01 31=00", "0E=80 12=80", "20=BF", kE1Usable, kE1UsableType2},
    {0, 0, 18, "26=7B 27=03 28=00 14=7E 1C=F0 1D=4A 1E=C1 31=00", "0E=80 12=80", "20=BF", kE1Usable, kE1UsableType2},
    // Only the missing one of the two is taken from the defaults.
    {4, 0, 13, "26=D7 27=22 28=00 14=7E 1C=F0 1D=92 1E=00 20=14 21=00 3A=01", "0F=80 13=80", "20=34", kT1Usable,
     kT1UsableType2},
};

// FalcTest already brings the gtest fixture base, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second such base.
class FalcRows : public FalcTest, public ::testing::WithParamInterface<RowCase> {};

// Compares the whole write log, not the final register contents, so a write that is added, lost or
// moved fails the row even if the chip would end up in the same state.
TEST_P(FalcRows, SwitchingOnWritesTheBoardPartTheRecordAndTheHdlcSetUpInOrder) {
  const RowCase& c = GetParam();
  SimFalcAdapter* adapter = Build({0, c.framing, c.coding, c.dChanProt}, {1, c.framing, c.coding, c.dChanProt, 2});
  ASSERT_NE(adapter, nullptr);
  SimFalcLine* user = adapter->lines[0];
  // The parts stand in the order they must be written: six board registers, 20=BF, the framing
  // record, the HDLC set-up with the D-channel slot in its middle, then the report. 28=40 near the
  // end is the user side switching its transmitter off because it sees no signal.
  const std::string expected = std::string("14=7E 15=CE 16=10 17=68 18=FF 19=FF 20=BF ") + c.record +
                               " 03=88 0A=04 8D=00 " + c.slot + " 02=51 87=02 28=40 " + c.xsw;
  EXPECT_EQ(user->writes, Pairs(expected));
  EXPECT_TRUE(user->Active());
  EXPECT_EQ(user->UsableMask32(), c.usable);
  // The network side leaves its transmitter on; LineType 2 has the other mask.
  const std::string network = std::string("14=7E 15=CE 16=10 17=68 18=FF 19=FF 20=BF ") + c.record +
                              " 03=88 0A=04 8D=00 " + c.slot + " 02=51 87=02 " + c.xsw;
  EXPECT_EQ(adapter->lines[1]->writes, Pairs(network));
  EXPECT_EQ(adapter->lines[1]->UsableMask32(), c.usableType2);
}

INSTANTIATE_TEST_SUITE_P(Rows, FalcRows, ::testing::ValuesIn(kRows));

struct EmptyCase {
  uint32_t framing, coding;
};

TEST_F(FalcTest, CombinationsWithoutARecordLeaveTheLineInactiveAndUnwritten) {
  // The first five pairs join a known framing to a coding of the other standard, such as E1
  // framing 1 with coding 3 or T1 framing 3 with coding 2. The last two use framing numbers that
  // have no row at all.
  const EmptyCase cases[] = {{1, 3}, {2, 3}, {3, 2}, {4, 2}, {5, 2}, {6, 1}, {7, 2}};
  for (const EmptyCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "framing " << c.framing << " coding " << c.coding);
    EXPECT_EQ(FindFalcFraming(c.framing, c.coding, 0), nullptr);
    // A default fills only the value that is 0: doubleframe with the B8ZS
    // of DChanProt 13 has no record either.
    EXPECT_EQ(FindFalcFraming(1, 0, 13), nullptr);
    // Build still succeeds here: a line without a framing record does not keep the adapter from
    // being created, it just stays inactive.
    SimFalcAdapter* adapter = Build({0, c.framing, c.coding}, {1, c.framing, c.coding});
    ASSERT_NE(adapter, nullptr);
    // Line time and interrupt service pass before the log is checked, so the empty log also shows
    // that serving an inactive line writes nothing.
    Run(5);
    SimFalcLine* line = adapter->lines[0];
    EXPECT_FALSE(line->Active());
    EXPECT_TRUE(line->writes.empty());
    // An inactive framer answers its D channel for every kind.
    EXPECT_EQ(line->GetChannel(5), line->DChannelOf());
    EXPECT_EQ(line->GetChannel(2), line->DChannelOf());
    // The E1 line holds pointers to chips that are members of the adapter's lines, so both ends
    // are detached before the adapter is shut down.
    line_.Attach(0, nullptr);
    line_.Attach(1, nullptr);
    // The adapter has to be gone before the next round, because Build searches the adapter map and
    // returns the first SimFalcAdapter it meets. Until that Build has set adapter_ again, Run and
    // Serve must not be called.
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
  }
}

// CountB counts usable slots, not the width of the range. LowB 3 with CountB 5 gives bits 3 to 7,
// which is 0xF8; LowB 15 with CountB 3 gives 15, 17 and 18, since the D channel's slot 16 is
// stepped over without being counted.
TEST_F(FalcTest, ScaledPriTakesItsSlotsAroundTheDChannel) {
  struct Case {
    uint32_t lowB, countB, usable;
  } const cases[] = {
      {3, 5, 0x000000F8},                           // slots 3-7
      {15, 3, (1u << 15) | (1u << 17) | (1u << 18)},  // 15, then past slot 16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "LowB " << c.lowB << " CountB " << c.countB);
    LineSetup setup{0, 2, 2};
    setup.more = {{cfgkey::ScaledPRI, 1}, {cfgkey::LowB, c.lowB}, {cfgkey::CountB, c.countB}};
    SimFalcAdapter* adapter = Build(setup, {1, 2, 2});
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->lines[0]->UsableMask32(), c.usable);
    line_.Attach(0, nullptr);
    line_.Attach(1, nullptr);
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
  }
}

// ---------------------------------------------------------------------------
// Alarms and synchronisation on the line

TEST_F(FalcTest, AlarmTableByTheUpperNibbleOfFrs0) {
  // The order of the texts shows the precedence of the bits. Bit 0x20 gives red whatever else is
  // set, then 0x40 gives blue, then 0x10 yellow. Bit 0x80 decides only when it stands alone: entry
  // 8 is loss of signal, while entries 9 to 15 repeat 1 to 7.
  const char* const texts[16] = {"No alarms", "Yellow alarm",   "Red alarm",    "Red alarm",
                                 "Blue alarm", "Blue alarm",    "Red alarm",    "Red alarm",
                                 "Loss of signal", "Yellow alarm", "Red alarm",  "Red alarm",
                                 "Blue alarm", "Blue alarm",    "Red alarm",    "Red alarm"};
  const uint16_t events[16] = {0, 4, 6, 6, 5, 5, 6, 6, 3, 4, 6, 6, 5, 5, 6, 6};
  for (unsigned nibble = 0; nibble < 16; ++nibble) {
    // The low nibble is filled with ones to show that it has no influence on the lookup.
    const FalcAlarm& alarm = FalcAlarmOf(uint8_t(nibble << 4 | 0x0F));
    EXPECT_STREQ(alarm.text, texts[nibble]) << nibble;
    EXPECT_EQ(alarm.event, events[nibble]) << nibble;
  }
}

TEST_F(FalcTest, TwoLinesSynchroniseOnMultiframesAndOnlyTheUserLineTakesTheClock) {
  SimFalcAdapter* adapter = Build({0, 2, 2}, {1, 2, 2});
  ASSERT_NE(adapter, nullptr);
  // Reading the trace here discards what was recorded during Build, so the texts checked below
  // come from the 20 ms that follow.
  Records();
  Run(20);
  const std::vector<std::string> texts = Texts(Records());
  auto has = [&texts](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
  char user[64], network[64];
  std::snprintf(user, sizeof user, "Ctrl %02X: Multiframing synchronized", unsigned(adapter->lines[0]->LineNumber()));
  std::snprintf(network, sizeof network, "Ctrl %02X: Multiframing synchronized",
                unsigned(adapter->lines[1]->LineNumber()));
  EXPECT_TRUE(has(user));
  EXPECT_TRUE(has(network));
  EXPECT_EQ(adapter->lines[0]->DChannelOf()->Layer1Up(), 1);
  EXPECT_EQ(adapter->lines[1]->DChannelOf()->Layer1Up(), 1);
  // The network-side line never clocks the board.
  EXPECT_EQ(adapter->selections, std::vector<uint8_t>{0});
  EXPECT_EQ(adapter->ClockLine(), 0);
  EXPECT_EQ(adapter->SynchronisedLines(), 0x01);
  // Synchronised lines stop sending the remote alarm.
  EXPECT_EQ(adapter->lines[0]->chip.Written(0x20) & 0x20, 0);
  EXPECT_EQ(adapter->lines[1]->chip.Written(0x20) & 0x20, 0);
}

TEST_F(FalcTest, UnpluggingGivesLossOfSignalAndSwitchesOnlyTheUserTransmitterOff) {
  SimFalcAdapter* adapter = Build({0, 2, 2}, {1, 2, 2});
  ASSERT_NE(adapter, nullptr);
  Run(20);
  Records();
  line_.SetPlugged(false);
  Run(5);
  const auto alarms = TextsStartingWith("Ctrl ");
  EXPECT_NE(std::find_if(alarms.begin(), alarms.end(),
                         [](const std::string& t) { return t.find(": Loss of signal") != std::string::npos; }),
            alarms.end());
  // The cable carries both directions, so both ends lose their signal and both must drop layer 1.
  for (SimFalcLine* line : adapter->lines) {
    EXPECT_EQ(line->DChannelOf()->Layer1Up(), 0);
    EXPECT_EQ(line->StatusRecord()[kStatusLineState] & 3, 0);  // loss of signal
  }
  // Bit 0x40 of register 0x28 switches the transmitter off. The network side has to keep sending:
  // if both ends fell silent, neither would see a signal on reconnection and the user side would
  // have nothing to wake it.
  EXPECT_EQ(adapter->lines[0]->chip.Written(0x28), 0x40);
  EXPECT_EQ(adapter->lines[1]->chip.Written(0x28), 0x00);
  EXPECT_EQ(adapter->ClockLine(), FalcAdapter::kNoClockLine);

  // The network side's signal brings the user side's transmitter back.
  line_.SetPlugged(true);
  Run(10);
  for (SimFalcLine* line : adapter->lines) EXPECT_EQ(line->DChannelOf()->Layer1Up(), 1);
  EXPECT_EQ(adapter->lines[0]->chip.Written(0x28), 0x00);
  EXPECT_EQ(adapter->selections, (std::vector<uint8_t>{0, 0}));
}

TEST_F(FalcTest, AisReadsBlueAlarmWithoutLosingFrameAlignment) {
  SimFalcAdapter* adapter = Build({0, 2, 2}, {1, 2, 2});
  ASSERT_NE(adapter, nullptr);
  Run(20);
  Records();
  line_.InjectAis(1, true);
  Run(5);
  char blue[64];
  std::snprintf(blue, sizeof blue, "Ctrl %02X: Blue alarm", unsigned(adapter->lines[0]->LineNumber()));
  // AIS is outside the sync mask: the line stays the clock line and sends
  // no remote alarm, but layer 1 goes down.
  EXPECT_EQ(TextsStartingWith("Ctrl "), std::vector<std::string>{blue});
  EXPECT_EQ(adapter->lines[0]->StatusRecord()[kStatusLineState] & 3, 2);  // blue
  EXPECT_EQ(adapter->lines[0]->DChannelOf()->Layer1Up(), 0);
  EXPECT_EQ(adapter->lines[1]->DChannelOf()->Layer1Up(), 1);
  EXPECT_EQ(adapter->ClockLine(), 0);
  uint8_t record[16];
  adapter->lines[0]->GetLineStatus(record);
  // The blue alarm is bit 0x40 of FRS0. This framing's sync mask is 0xA2, and with the remote
  // alarm bit 0x10 the filter is 0xB2, so 0x40 & 0xB2 leaves 0.
  EXPECT_EQ(record[1], 0x00);  // FRS0 within the sync mask and the remote alarm

  line_.InjectAis(1, false);
  Run(5);
  EXPECT_EQ(adapter->lines[0]->DChannelOf()->Layer1Up(), 1);
  EXPECT_EQ(adapter->lines[1]->DChannelOf()->Layer1Up(), 1);
}

TEST_F(FalcTest, Crc4AgainstDoubleframesSynchronisesOnBasicFramesUntilTheSignalGoes) {
  SimFalcAdapter* adapter = Build({0, 2, 2}, {1, 1, 2});
  ASSERT_NE(adapter, nullptr);
  Records();
  Run(20);
  char text[64];
  std::snprintf(text, sizeof text, "Ctrl %02X: Doubleframing synchronized", unsigned(adapter->lines[0]->LineNumber()));
  const auto texts = TextsStartingWith("Ctrl ");
  EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end());
  // Bit 0x02, the multiframe part of the mask, has been dropped, so its absence no longer counts
  // as lost synchronisation.
  EXPECT_EQ(adapter->lines[0]->SyncMask(), 0xA0);
  EXPECT_EQ(adapter->lines[0]->DChannelOf()->Layer1Up(), 1);
  line_.SetPlugged(false);
  Run(2);
  // Losing the signal restores the full mask, so the next signal is tried for multiframes again
  // and a far end that has changed to CRC-4 is not held to basic frames.
  EXPECT_EQ(adapter->lines[0]->SyncMask(), 0xA2);
}

TEST_F(FalcTest, Frs0Nibbles8And9ThroughTheInterrupt) {
  SimFalcAdapter* adapter = Build({0, 2, 2}, {1, 2, 2});
  ASSERT_NE(adapter, nullptr);
  Run(20);
  SimFalcLine* line = adapter->lines[0];
  struct Case {
    // Starting from a synchronised line, each value differs from the state that the case before it
    // left, and the last one returns the line to no alarms.
    uint8_t frs0;
    const char* text;
  } const cases[] = {{0x90, "Yellow alarm"}, {0x80, "Loss of signal"}, {0x00, "No alarms"}};
  for (const Case& c : cases) {
    Records();
    // Three reads lead to the alarm: 0x04 in the summary register 0x6E points to 0x6A, whose bit
    // 0x04 reports a status change, and then FRS0 at 0x4C gives the state itself.
    line->forced = {{0x6E, 0x04}, {0x6A, 0x04}, {0x4C, c.frs0}};
    EXPECT_EQ(line->OnInterrupt(), 1u);
    // The fixed values do not clear when read as an interrupt register would, so they are removed
    // after the one call; otherwise the line would go on reporting work.
    line->forced.clear();
    char text[64];
    std::snprintf(text, sizeof text, "Ctrl %02X: %s", unsigned(line->LineNumber()), c.text);
    const auto texts = TextsStartingWith("Ctrl ");
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << c.text;
  }
}

TEST_F(FalcTest, ClockHandsOverToTheLowestOtherSynchronisedLineAndFallsBackToNone) {
  SimFalcAdapter* adapter = Build({0, 2, 2}, {0, 2, 2});
  ASSERT_NE(adapter, nullptr);
  // Each user line faces a network side of its own.
  platform::sim::SimFalcChannel far0, far1;
  for (platform::sim::SimFalcChannel* far : {&far0, &far1}) {
    // The far ends have no driver behind them, so they are programmed by hand with the CRC-4 and
    // HDB3 values of the framing table. 20=9F is the usual BF without bit 0x20, so no remote alarm
    // is sent, and 28=00 leaves the transmitter on.
    for (auto [reg, value] : Pairs("1C=F0 1D=4A 1E=C1 20=9F 28=00")) far->Write(reg, value);
  }
  platform::sim::E1Line second;
  // Takes the place of the adapter's second chip, which Build had put at this end; that chip moves
  // to the second E1 line.
  line_.Attach(1, &far0);
  second.Attach(0, &adapter->lines[1]->chip);
  second.Attach(1, &far1);
  second.SetPlugged(false);
  // The fixture's Run moves only line_, so this one steps both E1 lines by the same eight frames
  // before the interrupts are served and the clock advances.
  auto run = [&](int ms) {
    for (int i = 0; i < ms; ++i) {
      line_.RunFrames(8);
      second.RunFrames(8);
      Serve();
      AdvanceClockAndRun(1);
    }
  };
  run(10);
  EXPECT_EQ(adapter->selections, std::vector<uint8_t>{0});
  second.SetPlugged(true);
  run(10);
  // Both lines are now possible sources, yet the selection list has not grown: a line that comes
  // into sync does not displace the one in use.
  EXPECT_EQ(adapter->SynchronisedLines(), 0x03);
  EXPECT_EQ(adapter->selections, std::vector<uint8_t>{0});
  Records();
  line_.SetPlugged(false);
  run(5);
  char clr[32], set[32];
  std::snprintf(clr, sizeof clr, "Adap %02X: ClrClock 00", unsigned(adapter->Number()));
  std::snprintf(set, sizeof set, "Adap %02X: SetClock 01", unsigned(adapter->Number()));
  // The order is part of the check: the lost line is cleared before the next one is selected.
  EXPECT_EQ(TextsStartingWith("Adap "), (std::vector<std::string>{clr, set}));
  EXPECT_EQ(adapter->selections, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(adapter->ClockLine(), 1);
  second.SetPlugged(false);
  run(5);
  EXPECT_EQ(adapter->ClockLine(), FalcAdapter::kNoClockLine);
  // The board keeps its last selection.
  EXPECT_EQ(adapter->selections, (std::vector<uint8_t>{0, 1}));
  // far0 is a local variable and line_ a member of the fixture that outlives it, so the pointer
  // has to be taken back before the test returns.
  line_.Attach(1, nullptr);
}

TEST_F(FalcTest, MasterModeKeepsTheBoardOnItsOwnClockAndSlipsAreCountedWhileInSync) {
  using namespace morvane::testing;
  // MasterMode goes into the adapter record, not into a line record, because it concerns the clock
  // of the whole board.
  SimFalcAdapter* adapter = Build({0, 2, 2}, {1, 2, 2}, Dword(cfgkey::MasterMode, 1));
  ASSERT_NE(adapter, nullptr);
  // 1,000 ppm: one slip every 1,000 frames (125 ms).
  line_.SetClockOffsetPpm(1, 1000);
  Run(20);
  EXPECT_TRUE(adapter->selections.empty());
  Records();
  // 260 ms are 2,080 frames, enough for two slips on each side. Counted with the 20 ms before,
  // 2,240 frames have passed, still short of a third slip, so the totals in the status records are
  // 2 as well.
  Run(260);
  const auto texts = TextsStartingWith("Ctrl ");
  const auto slips = std::count_if(texts.begin(), texts.end(),
                                   [](const std::string& t) { return t.find(": RxSlip (") != std::string::npos; });
  EXPECT_EQ(slips, 4);  // two on each side
  EXPECT_EQ(StatusEvents(adapter->lines[0]), 2u);
  EXPECT_EQ(StatusEvents(adapter->lines[1]), 2u);
  // Slips while the signal is gone are not reported.
  line_.SetPlugged(false);
  Run(2);
  // Feeds in a slip interrupt by hand: 0x08 in 0x6E points to 0x6B, where bit 0x01 reports the
  // slip. FRS0 is not fixed and still shows the unplugged line, so the count must stay at 2.
  adapter->lines[0]->forced = {{0x6E, 0x08}, {0x6B, 0x01}};
  adapter->lines[0]->OnInterrupt();
  adapter->lines[0]->forced.clear();
  EXPECT_EQ(StatusEvents(adapter->lines[0]), 2u);
}

TEST_F(FalcTest, ATakenClockLineDoesNotSlip) {
  SimFalcAdapter* adapter = Build({0, 2, 2}, {1, 2, 2});
  ASSERT_NE(adapter, nullptr);
  line_.SetClockOffsetPpm(1, 1000);
  Run(300);
  EXPECT_EQ(StatusEvents(adapter->lines[0]), 0u);
  EXPECT_EQ(StatusEvents(adapter->lines[1]), 0u);
}

// ---------------------------------------------------------------------------
// Receive FIFO, commands and the line-status record

TEST_F(FalcTest, AFrameEndReadsTheLowBitsOfRbclLessTheStatusOctet) {
  SimFalcAdapter* adapter = Build({0, 2, 2}, {1, 2, 2});
  ASSERT_NE(adapter, nullptr);
  Run(20);
  SimFalcLine* line = adapter->lines[0];
  struct Case {
    uint8_t rbcl;
    // The count is the low five bits of RBCL, with 0 standing for a full block of 32, less one for
    // the status octet. So 0x40 gives 32 - 1 = 31, 0x22 gives 2 - 1 = 1, and 0x21 holds the status
    // octet alone and gives 0.
    uint32_t reads;
  } const cases[] = {{0x40, 31}, {0x00, 31}, {0x21, 0}, {0x22, 1}, {0x1F, 30}, {0xFF, 30}};
  for (const Case& c : cases) {
    // 0x01 in 0x6E points to 0x68, where bit 0x80 marks the end of a frame; 0x65 and 0x66 are the
    // two halves of the byte count.
    line->forced = {{0x6E, 0x01}, {0x68, 0x80}, {0x65, 0xA0}, {0x66, c.rbcl}};
    line->reads.clear();
    line->writes.clear();
    EXPECT_EQ(line->OnInterrupt(), 1u);
    line->forced.clear();
    // The simulated line reads its FIFO byte by byte through ReadReg, so the number of reads of
    // register 0x00 is the number of bytes fetched.
    EXPECT_EQ(line->reads[0x00], c.reads) << unsigned(c.rbcl);
    // The block is released by the command 02=80 even when no data byte was read, so the FIFO can
    // take the next one.
    EXPECT_EQ(line->writes, (std::vector<RegisterWrite>{{0x02, 0x80}})) << unsigned(c.rbcl);
  }
  // A pool-full block is always 32 bytes.
  line->forced = {{0x6E, 0x01}, {0x68, 0x01}};
  line->reads.clear();
  line->OnInterrupt();
  line->forced.clear();
  EXPECT_EQ(line->reads[0x00], 32u);
}

TEST_F(FalcTest, ACommandWaitsAtMost100000PollsThenTracesAndWritesNothing) {
  SimFalcAdapter* adapter = Build({0, 2, 2}, {1, 2, 2});
  ASSERT_NE(adapter, nullptr);
  SimFalcLine* line = adapter->lines[0];
  Records();
  line->writes.clear();
  // The limit is tested from both sides: with 100,000 busy polls the wait ends without a free
  // register, with 99,999 the last permitted poll finds it free and the command is written.
  line->chip.HoldCommandBusy(100000);
  EXPECT_FALSE(line->WriteCmd(0x02, 0x80));
  EXPECT_TRUE(line->writes.empty());
  char text[64];
  std::snprintf(text, sizeof text, "Ctrl %02X: writeCmd(02,80) timeout", unsigned(line->LineNumber()));
  EXPECT_EQ(TextsStartingWith("Ctrl "), std::vector<std::string>{text});
  line->chip.HoldCommandBusy(99999);
  EXPECT_TRUE(line->WriteCmd(0x02, 0x80));
  EXPECT_EQ(line->writes, (std::vector<RegisterWrite>{{0x02, 0x80}}));
  EXPECT_TRUE(TextsStartingWith("Ctrl ").empty());
}

TEST_F(FalcTest, TheLineStatusRecordLatchesTheCountersAndShowsTheAlarmBits) {
  // AMI against HDB3: every frame carries code violations.
  SimFalcAdapter* adapter = Build({0, 2, 1}, {1, 2, 2});
  ASSERT_NE(adapter, nullptr);
  Run(20);
  uint8_t record[16];
  // The first call only empties the counters, so the second one reports exactly the 10 ms between
  // them.
  adapter->lines[0]->GetLineStatus(record);
  Run(10);
  // The filler makes any byte that GetLineStatus leaves unwritten show up as 0xEE in the
  // comparison.
  std::memset(record, 0xEE, sizeof record);
  adapter->lines[0]->writes.clear();
  adapter->lines[0]->GetLineStatus(record);
  EXPECT_EQ(adapter->lines[0]->writes, (std::vector<RegisterWrite>{{0x60, 0x3F}}));
  // Byte 4 is 80 because 10 ms are 80 frames and each frame adds one to that counter.
  const uint8_t expected[16] = {15, 0, 0, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(record, record + 16), Bytes(expected, expected + 16));

  // E1 against T1: no frame alignment; FEC counts frames, byte 1 shows LFA.
  line_.Attach(1, nullptr);
  platform::sim::SimFalcChannel t1;
  for (auto [reg, value] : Pairs("1C=F0 1D=92 20=16 28=00")) t1.Write(reg, value);
  line_.Attach(1, &t1);
  Run(2);
  adapter->lines[0]->GetLineStatus(record);
  Run(4);
  adapter->lines[0]->GetLineStatus(record);
  EXPECT_EQ(record[1], 0x20);
  // The count is 16 bits wide, low byte first. The call before it cleared the counter, and 4 ms of
  // eight frames each give 32.
  EXPECT_EQ(record[2] | record[3] << 8, 32);
  EXPECT_EQ(record[15], 0);
  line_.Attach(1, nullptr);
}

TEST_F(FalcTest, TheChannelAnsweredFollowsActivityAndKind) {
  SimFalcAdapter* adapter = Build({0, 2, 2}, {1, 2, 2});
  ASSERT_NE(adapter, nullptr);
  SimFalcLine* line = adapter->lines[0];
  ASSERT_TRUE(line->Active());
  // On an active line kind 2 gets the D channel and the other kinds tried get null. After Stop,
  // kind 5 is answered with the D channel too, as on a line that never became active.
  EXPECT_EQ(line->GetChannel(2), line->DChannelOf());
  EXPECT_EQ(line->GetChannel(5), nullptr);
  EXPECT_EQ(line->GetChannel(7), nullptr);
  line->Stop();
  EXPECT_EQ(line->GetChannel(5), line->DChannelOf());
  // The stop table: everything masked, transmitter off, framing cleared.
  line->writes.clear();
  line->Initialize(16);
  line->Stop();
  const auto stop = Pairs(
      "14=FF 15=FF 16=FF 17=FF 18=FF 19=FF 26=7B 27=03 28=40 03=00 1C=00 1D=00 1E=00 31=00 0C=00 0D=00 0E=00 0F=00 "
      "10=00 11=00 12=00 13=00 20=BF");
  ASSERT_GE(line->writes.size(), stop.size());
  // Compares only the tail of the log, because the writes of Initialize come before those of Stop
  // and their number does not matter here.
  EXPECT_EQ(std::vector<RegisterWrite>(line->writes.end() - long(stop.size()), line->writes.end()), stop);
}

// ---------------------------------------------------------------------------
// D-channel frames over the line

// The D channel on every standard the line carries: slot 16 of an E1
// frame, channel 24 of a T1 frame (ESF or SF).
struct DChannelLine {
  // Becomes part of the test's name, so it must be unique and may hold only letters, digits and
  // underscores.
  const char* name;
  uint32_t framing, coding;
};
class FalcDChannelLines : public FalcTest, public ::testing::WithParamInterface<DChannelLine> {};

TEST_P(FalcDChannelLines, DChannelFramesCrossTheLineByteExactInBothDirections) {
  const DChannelLine& c = GetParam();
  SimFalcAdapter* adapter = Build({0, c.framing, c.coding}, {1, c.framing, c.coding});
  ASSERT_NE(adapter, nullptr);
  Run(600);  // the activation time of the lines
  FalcDChannel* d0 = adapter->lines[0]->DChannelOf();
  FalcDChannel* d1 = adapter->lines[1]->DChannelOf();
  std::vector<testing_support::Delivery> log0, log1;
  auto u0 = NewRecorder(&log0, "User0");
  auto u1 = NewRecorder(&log1, "User1");
  d0->EnableChannel(kB1Hdlc, 8, 260, u0.get());
  d1->EnableChannel(kB1Hdlc, 8, 260, u1.get());
  PostMessage(d0, u0.get(), MSG_CONNECT_REQ, 0);
  PostMessage(d1, u1.get(), MSG_CONNECT_REQ, 0);
  RunWorkerUntilIdle();
  EXPECT_EQ(d0->Layer1(), DChannel::kL1Activated);
  EXPECT_EQ(d1->Layer1(), DChannel::kL1Activated);
  std::vector<Bytes> at0, at1;
  u0->onMessage = [&at0](Message* m) {
    if (m->code == MSG_DATA_IND) at0.push_back(PacketBytes(m->packet));
  };
  u1->onMessage = [&at1](Message* m) {
    if (m->code == MSG_DATA_IND) at1.push_back(PacketBytes(m->packet));
  };
  // Lengths around the FIFO's 32-byte blocks (frame, FCS and status octet).
  const size_t lengths[] = {3, 29, 30, 31, 61, 100, 250};
  std::vector<Bytes> sent0, sent1;
  for (size_t length : lengths) {
    Bytes a, b;
    for (size_t i = 0; i < length; ++i) {
      // The two directions carry different patterns, and this one also depends on the length, so
      // frames that were swapped, echoed or cut cannot compare equal.
      a.push_back(uint8_t(i * 7 + length));
      b.push_back(uint8_t(0xFF - i));
    }
    sent0.push_back(a);
    sent1.push_back(b);
    RefPtr<Packet> pa(new (MORVANE_HERE) DataPacket(nullptr, a.data(), uint16_t(a.size())));
    RefPtr<Packet> pb(new (MORVANE_HERE) DataPacket(nullptr, b.data(), uint16_t(b.size())));
    PostPacket(d0, u0.get(), MSG_DATA_REQ, pa.get());
    PostPacket(d1, u1.get(), MSG_DATA_REQ, pb.get());
  }
  RunWorkerUntilIdle();
  // The D channel moves one byte per frame, or 8 bytes a millisecond. The 504 data bytes of one
  // direction need about 63 ms, so 400 ms leave ample room for flags, FCS and stuffed bits.
  Run(400);
  // Comparing the whole lists checks the number and order of the frames as well as their contents.
  EXPECT_EQ(at1, sent0);
  EXPECT_EQ(at0, sent1);
  // The channels are closed and the worker drained while the recorders and the vectors they fill
  // still exist.
  d0->DisableChannel();
  d1->DisableChannel();
  RunWorkerUntilIdle();
}

INSTANTIATE_TEST_SUITE_P(Lines, FalcDChannelLines,
                         ::testing::Values(DChannelLine{"E1Crc4Hdb3", 2, 2}, DChannelLine{"T1EsfB8zs", 3, 3},
                                           DChannelLine{"T1SfAmi", 4, 1}),
                         [](const ::testing::TestParamInfo<DChannelLine>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// ---------------------------------------------------------------------------
// Hostile chips

TEST_F(FalcTest, AChipWhoseStatusNeverSettlesGetsBoundedServices) {
  SimFalcAdapter* adapter = Build({0, 2, 2}, {1, 2, 2});
  ASSERT_NE(adapter, nullptr);
  Run(20);
  SimFalcLine* line = adapter->lines[0];
  // Every interrupt bit, every alarm, a busy command register, RBCL 0.
  line->forced = {{0x6E, 0xFF}, {0x68, 0xFF}, {0x69, 0xFF}, {0x6A, 0xFF}, {0x6B, 0xFF},
                  {0x6C, 0xFF}, {0x4C, 0xFF}, {0x65, 0x00}, {0x66, 0x00}, {0x64, 0x04}};
  Records();
  for (int call = 0; call < 3; ++call) {
    line->reads.clear();
    EXPECT_EQ(line->OnInterrupt(), 1u);
    // Bits 0x80 and 0x01 of 0x68 are both set, yet one block is fetched per call, sized as a frame
    // end: an RBCL of 0 gives 31 bytes, not the 32 of a full pool.
    EXPECT_EQ(line->reads[0x00], 31u);
    // Two commands (receive done, transmitter reset), each given up after
    // 100,000 polls; the transmit path finds no room.
    EXPECT_EQ(line->reads[0x64], 2u * FalcController::kCommandPolls + 1u);
  }
  line->forced.clear();
  const auto texts = TextsStartingWith("Ctrl ");
  const auto timeouts = std::count_if(texts.begin(), texts.end(),
                                      [](const std::string& t) { return t.find("timeout") != std::string::npos; });
  // Three services with two abandoned commands each.
  EXPECT_EQ(timeouts, 6);
  // With loss of signal in FRS0 no slip is counted.
  EXPECT_EQ(StatusEvents(line), 0u);
  EXPECT_EQ(line->DChannelOf()->Layer1Up(), 0);
}

TEST_F(FalcTest, AnAlarmThatFlapsLeavesClockAndLayerOneWithTheLastState) {
  SimFalcAdapter* adapter = Build({0, 2, 2}, {1, 2, 2});
  ASSERT_NE(adapter, nullptr);
  Run(20);
  SimFalcLine* line = adapter->lines[0];
  ASSERT_EQ(adapter->selections, std::vector<uint8_t>{0});
  Records();
  for (int flap = 0; flap < 1000; ++flap) {
    // Even rounds report loss of signal and odd rounds a clear line, so the last of the 1,000,
    // round 999, leaves the line without an alarm.
    line->forced = {{0x6E, 0x04}, {0x6A, 0x04}, {0x4C, uint8_t(flap % 2 == 0 ? 0x80 : 0x00)}};
    line->OnInterrupt();
  }
  line->forced.clear();
  RunWorkerUntilIdle();
  const auto texts = TextsStartingWith("Ctrl ");
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.find(": Loss of signal") != std::string::npos; }),
            500);
  EXPECT_EQ(line->DChannelOf()->Layer1Up(), 1);
  EXPECT_EQ(adapter->ClockLine(), 0);
  EXPECT_EQ(adapter->SynchronisedLines(), 0x01);
  // One selection from the first synchronisation and one for each of the 500 recoveries.
  EXPECT_EQ(adapter->selections.size(), 501u);
  EXPECT_EQ(line->chip.Written(0x28), 0x00);
  EXPECT_EQ(line->StatusRecord()[kStatusLineState] & 3, 0);
}

}  // namespace
}  // namespace morvane
