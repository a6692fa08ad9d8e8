// ctest-labels: boards boards-dsp
// The express boards in-process above the simulated bus, their logic played
// by SimExpress: the factories' variants, switching on (parameter memory,
// the block geometry from Latency, the rings), a failing start that gives
// the bus-master buffer back, the slot table with its idle fill and control
// bit, the ring halves an interrupt serves, the LEDs, the clock choice and
// the local clock trim, and the E1 lines synchronising on a line between
// two framer channels of one board.
#include "morvane/boards/express.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "platform/sim_e1line.h"
#include "platform/sim_express.h"
#include "tests/adapter/loopback_env.h"
#include "tests/boards/e1_board_env.h"
#include "tests/boards/trace_texts.h"
#include "tests/system/bus_env.h"

namespace morvane {
namespace {

using morvane::testing::Bytes;
using platform::sim::SimExpress;

using morvane::testing::Contains;
using morvane::testing::TracedTexts;

constexpr uint32_t kGrauk2 = 0x12340102;
constexpr uint32_t kGrauk4 = 0x12340103;
constexpr uint32_t kNebb2 = 0x12340201;

class ExpressTest : public testing::PciBoardTest<ExpressAdapter, SimExpress> {
 protected:
  // Applies the board's record (adapter options, then lines with a CAPI
  // service) and starts the board on the bus; the adapter, or null.
  ExpressAdapter* AddBoard(SimExpress::Kind kind, const char* description, uint32_t subsystem, unsigned lines,
                           Bytes options = {}, std::vector<Bytes> lineOptions = {}, bool withWindow = true) {
    using namespace morvane::testing;
    Bytes children = options;
    for (unsigned i = 0; i < lines; ++i) {
      const Bytes o = i < lineOptions.size() ? lineOptions[i] : Bytes{};
      children = Cat({children, CapiLine({o}, kind == SimExpress::Kind::kE1 ? 30 : 2)});
    }
    const Bytes block =
        Cat({Dword(CFG_CAPI_SERVICE, 1), AdapterRec(ComputeModelCode(description), 0xFFFF, subsystem, {children})});
    if (!chip_) chip_ = std::make_unique<SimExpress>(kind, lines);
    return Plug(block, description, subsystem, SimExpress::Identity(subsystem),
                withWindow ? SimExpress::Bars() : std::vector<platform::sim::BarLayout>{});
  }
  ExpressE1Adapter* AddE1(uint32_t subsystem = kGrauk2, unsigned lines = 2, Bytes options = {},
                          std::vector<Bytes> lineOptions = {}) {
    return dynamic_cast<ExpressE1Adapter*>(
        AddBoard(SimExpress::Kind::kE1, "Velmora Grauk 2", subsystem, lines, options, lineOptions));
  }

  // The bytes of the bus-master buffer.
  static uint8_t* Host(ExpressAdapter* adapter) { return static_cast<uint8_t*>(adapter->Buffer().address); }
  static ExpressBChannel* Channel(ExpressAdapter* adapter, size_t line, size_t index) {
    return static_cast<ExpressBChannel*>(adapter->ControllerAt(line)->BChannelAt(index));
  }
  // One interrupt as the board's device delivers it.
  static uint32_t Interrupt(ExpressAdapter* adapter) {
    DriverLockGuard lock;
    return adapter->OnInterrupt();
  }
};

struct KindCase {
  uint32_t subsystem;
  bool e1;
  uint32_t lines;
  uint32_t channels;
  const char* name;
};

// The ends of both ranges and every named identification.
const KindCase kKinds[] = {
    {0x12340100, true, 0, 0, nullptr},
    {0x12340101, true, 1, 30, "Velmora Grauk 1"},
    {0x12340102, true, 2, 30, "Velmora Grauk 2"},
    {0x12340103, true, 4, 30, "Velmora Grauk 4"},
    {0x12340104, true, 1, 30, "Velmora Grauk 1"},
    {0x12340105, true, 2, 30, "Velmora Grauk 2"},
    {0x12340106, true, 1, 10, "Velmora Grauk 10"},
    {0x12340107, true, 1, 10, "Velmora Grauk 10"},
    {0x12340108, true, 1, 20, "Velmora Grauk 20"},
    {0x12340109, true, 1, 20, "Velmora Grauk 20"},
    {0x1234010A, true, 0, 0, nullptr},
    {0x12340200, false, 0, 0, nullptr},
    {0x12340201, false, 2, 2, "Velmora Nebb 2"},
    {0x12340202, false, 4, 2, "Velmora Nebb 4"},
    {0x12340203, false, 8, 2, "Velmora Nebb 8"},
    {0x12340204, false, 2, 2, "Velmora Nebb 2"},
    {0x12340205, false, 4, 2, "Velmora Nebb 4"},
    {0x12340206, false, 8, 2, "Velmora Nebb 8"},
    {0x12340207, false, 1, 2, "Velmora Nebb 1"},
    {0x12340208, false, 1, 2, "Velmora Nebb 1"},
    {0x12340209, false, 0, 0, nullptr},
};

TEST(ExpressKinds, EverySubsystemIdentificationNamesItsBoardOrNone) {
  for (const KindCase& c : kKinds) {
    const ExpressKind kind = c.e1 ? ExpressE1KindOf(c.subsystem) : ExpressS0KindOf(c.subsystem);
    SCOPED_TRACE(c.subsystem);
    EXPECT_EQ(kind.lines, c.lines);
    if (c.lines == 0) continue;
    EXPECT_EQ(kind.channels, c.channels);
    EXPECT_STREQ(kind.name, c.name);
  }
}

TEST_F(ExpressTest, SwitchingOnReadsTheParameterMemoryAndStartsTheRings) {
  chip_ = std::make_unique<SimExpress>(SimExpress::Kind::kE1, 2);
  chip_->SetParameter(0, 0x5678);
  chip_->SetParameter(1, 0x0012);
  chip_->SetParameter(2, 0x0304);
  TracedTexts();
  ExpressE1Adapter* adapter = AddE1();
  ASSERT_NE(adapter, nullptr);
  EXPECT_STREQ(adapter->Name(), "Velmora Grauk 2");
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  EXPECT_EQ(adapter->SerialNumber, 0x125678u);
  EXPECT_EQ(adapter->BoardWord, 0x0304);
  EXPECT_TRUE(chip_->DmaRunning());
  EXPECT_EQ(chip_->RowsPerHalf(), 4u);
  EXPECT_EQ(chip_->Control(), 0x10);
  EXPECT_EQ(chip_->Trim(), 759);
  ASSERT_EQ(adapter->ControllerCount(), 2u);
  EXPECT_STREQ(adapter->ControllerAt(1)->manufacturer, "Halvern Telekommunikation");
  EXPECT_EQ(adapter->ControllerAt(0)->BChannelCount(), 30u);
  const auto texts = TracedTexts();
  EXPECT_TRUE(Contains(texts, "SubVendor = 12340102"));
  EXPECT_TRUE(Contains(texts, "  -- ChipID = 35/00"));
  // Off again: the transfer stops, the board is held in reset and its
  // buffer goes back.
  HoldDriverTask();
  adapter->SetState(ADAPTER_OFF);
  ReleaseDriverTask();
  EXPECT_FALSE(chip_->DmaRunning());
  EXPECT_EQ(chip_->Control(), 0x11);
  EXPECT_EQ(bus_->CommonBuffersInUse(), 0u);
}

TEST_F(ExpressTest, ASerialNumberAboveTheRangeAndAnErasedBoardWordReadAsNone) {
  chip_ = std::make_unique<SimExpress>(SimExpress::Kind::kE1, 2);
  chip_->SetParameter(0, 0x0000);
  chip_->SetParameter(1, 0x0080);
  ExpressE1Adapter* adapter = AddE1();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->SerialNumber, 0xFFFFFFFFu);
  EXPECT_EQ(adapter->BoardWord, 0);
}

struct LatencyCase {
  uint32_t latency;
  uint32_t perChannel;  // the adapter's Latency afterwards
  uint32_t half;
};

// Above 16 ms the four ring halves would overrun the 64 KB buffer: the
// block stays at 16 ms.
const LatencyCase kLatencies[] = {
    {2, 16, 2048}, {3, 32, 4096}, {5, 64, 8192}, {16, 128, 16384}, {17, 128, 16384}, {40, 128, 16384},
};

class ExpressLatency : public ExpressTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(ExpressLatency, TheBlockFollowsLatencyAndTheRingsFitTheBuffer) {
  const LatencyCase& c = GetParam();
  using namespace morvane::testing;
  ExpressE1Adapter* adapter = AddE1(kGrauk2, 2, Dword(cfgkey::Latency, c.latency));
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  EXPECT_EQ(adapter->Latency, c.perChannel);
  EXPECT_EQ(adapter->HalfBytes(), c.half);
  EXPECT_EQ(Channel(adapter, 0, 0)->BlockSize(), c.perChannel);
  EXPECT_EQ(chip_->RowsPerHalf(), c.half / 512);
  EXPECT_LE(4 * adapter->HalfBytes(), express::kBufferBytes);
  // A whole turn of both rings reaches only the buffer.
  chip_->RunFrames(8 * chip_->RowsPerHalf());
  EXPECT_EQ(chip_->DmaFaults(), 0u);
  EXPECT_EQ(chip_->Halves(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpressLatency, ::testing::ValuesIn(kLatencies),
                         [](const ::testing::TestParamInfo<LatencyCase>& info) {
                           return "Latency" + std::to_string(info.param.latency);
                         });

// A start that fails after the buffer was taken gives it back, and the
// board stays off; a later start takes one buffer only.
TEST_F(ExpressTest, AFailingStartFreesTheBusMasterBuffer) {
  struct Case {
    SimExpress::Kind kind;
    const char* description;
    uint32_t subsystem;
    const char* trace;
  };
  const Case cases[] = {
      {SimExpress::Kind::kE1, "Velmora Grauk 2", kGrauk2, "  -- ChipID = 00/00"},
      {SimExpress::Kind::kS0, "Velmora Nebb 2", kNebb2, "ChipID = 00/FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    chip_ = std::make_unique<SimExpress>(c.kind, 2);
    chip_->SetChipId(0x00);
    TracedTexts();
    ExpressAdapter* adapter = AddBoard(c.kind, c.description, c.subsystem, 2);
    ASSERT_NE(adapter, nullptr);
    EXPECT_NE(adapter->State(), ADAPTER_ON);
    EXPECT_TRUE(Contains(TracedTexts(), c.trace));
    EXPECT_EQ(bus_->CommonBuffersInUse(), 0u);
    EXPECT_FALSE(chip_->DmaRunning());
    EXPECT_EQ(Interrupt(adapter), 0u);
    Remove(pdo_);
    pdo_ = nullptr;
    chip_.reset();
  }
}

// A board whose window the system did not map stays off before it takes
// any memory.
TEST_F(ExpressTest, ABoardWithoutItsWindowStaysOff) {
  TracedTexts();
  ExpressAdapter* adapter = AddBoard(SimExpress::Kind::kE1, "Velmora Grauk 2", kGrauk2, 2, {}, {}, false);
  ASSERT_NE(adapter, nullptr);
  EXPECT_NE(adapter->State(), ADAPTER_ON);
  EXPECT_TRUE(Contains(TracedTexts(), "-- Invalid configuration"));
  EXPECT_EQ(bus_->CommonBuffersInUse(), 0u);
}

TEST_F(ExpressTest, TheFirstSlotFillsTheBufferWithIdleAndTheLastClearsTheControlBit) {
  ExpressE1Adapter* adapter = AddE1();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  const size_t used = 4 * adapter->HalfBytes();
  std::memset(Host(adapter), 0x00, used);
  ExpressBChannel* first = Channel(adapter, 0, 0);
  first->SetSlot(1);
  // Line 0's channel 1: slot 4; line 1 runs framer channel 2.
  EXPECT_EQ(adapter->SlotChannel(4), first);
  EXPECT_EQ(adapter->RunningSlots(), 1u);
  EXPECT_EQ(chip_->Control() & 0x02, 0x02);
  EXPECT_EQ(std::count(Host(adapter), Host(adapter) + used, 0xFF), ptrdiff_t(used));
  std::memset(Host(adapter), 0x00, used);
  ExpressBChannel* second = Channel(adapter, 1, 0);
  second->SetSlot(17);
  EXPECT_EQ(adapter->SlotChannel(17 * 4 + 2), second);
  EXPECT_EQ(adapter->RunningSlots(), 2u);
  EXPECT_EQ(Host(adapter)[0], 0x00) << "only the first slot fills the buffer";
  second->SetSlot(BChannel::kUnbound);
  EXPECT_EQ(adapter->SlotChannel(17 * 4 + 2), nullptr);
  EXPECT_EQ(chip_->Control() & 0x02, 0x02);
  first->SetSlot(BChannel::kUnbound);
  EXPECT_EQ(adapter->RunningSlots(), 0u);
  EXPECT_EQ(chip_->Control(), 0x10);
  EXPECT_EQ(first->Connected(), 0);
}

TEST_F(ExpressTest, S0SlotsFollowTheLineAndSwitchTheChipsPcmConnection) {
  ExpressAdapter* adapter = AddBoard(SimExpress::Kind::kS0, "Velmora Nebb 2", kNebb2, 2);
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  ExpressBChannel* channel = Channel(adapter, 1, 1);
  channel->SetSlot(2);
  EXPECT_EQ(adapter->SlotChannel(3), channel);
  auto* line = dynamic_cast<ExpressS0Controller*>(adapter->ControllerAt(1));
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->Control0() & 0x03, 0x02);
  EXPECT_EQ(line->Control2() & 0x03, 0x02);
  // Line channel 0 is no B channel.
  line->MapSlot(0, channel);
  EXPECT_EQ(adapter->RunningSlots(), 1u);
  channel->SetSlot(BChannel::kUnbound);
  EXPECT_EQ(line->Control0() & 0x03, 0x00);
  EXPECT_EQ(adapter->RunningSlots(), 0u);
}

// Status 0x03 names both halves: the second is served, the first is left.
// The hostile cases: bits beside the halves, and a status stuck on.
TEST_F(ExpressTest, AnInterruptServesOneHalfAndAcknowledgesItsStatus) {
  ExpressE1Adapter* adapter = AddE1();
  ASSERT_NE(adapter, nullptr);
  const uint32_t half = adapter->HalfBytes();
  struct Case {
    uint8_t status;
    int served;  // offset of the half that gets idle words (-1: neither)
  };
  // Bits other than the two halves' are acknowledged and touch no half; a
  // status that never clears is served again and again, each time bounded.
  const Case cases[] = {{0x03, int(half)}, {0x02, 0}, {0x01, int(half)}, {0xFC, -1}, {0xFF, int(half)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.status));
    for (int round = 0; round < 3; ++round) {
      std::memset(Host(adapter), 0x00, 2 * half);
      chip_->StickStatus(c.status);
      EXPECT_EQ(Interrupt(adapter), 1u);
      for (uint32_t offset : {0u, half}) {
        const uint8_t wanted = int(offset) == c.served ? 0xFF : 0x00;
        EXPECT_EQ(std::count(Host(adapter) + offset, Host(adapter) + offset + half, wanted), ptrdiff_t(half));
      }
    }
  }
  chip_->StickStatus(-1);
  // A board that has nothing to say is not interrupting.
  EXPECT_EQ(Interrupt(adapter), 0u);
}

struct LedStep {
  uint8_t line;
  uint8_t operation;
  uint8_t leds;   // the LED word
  uint8_t blink;  // the blink word
};

TEST_F(ExpressTest, LedsOfATwoLineBoardShowLineAndChannels) {
  ExpressE1Adapter* adapter = AddE1();
  ASSERT_NE(adapter, nullptr);
  const LedStep steps[] = {
      {1, 1, 0x08, 0x00}, {1, 2, 0x0C, 0x00}, {1, 2, 0x08, 0x04}, {0, 1, 0x0A, 0x04},
      {1, 3, 0x0E, 0x00}, {1, 3, 0x0A, 0x00}, {1, 3, 0x0A, 0x00}, {1, 0, 0x02, 0x00},
  };
  for (const LedStep& s : steps) {
    adapter->SetLed(s.line, s.operation);
    EXPECT_EQ(adapter->LedWord(), s.leds) << int(s.line) << "/" << int(s.operation);
    EXPECT_EQ(adapter->BlinkWord(), s.blink) << int(s.line) << "/" << int(s.operation);
    EXPECT_EQ(chip_->Leds(), uint8_t(s.leds | (s.blink & adapter->BlinkPhase())));
  }
}

// Four lines share the LEDs of two: lines 0 and 1 the upper bits of fields
// 0 and 1, lines 2 and 3 the lower bits of the same fields; a line with a
// channel in use blinks.
TEST_F(ExpressTest, LedsOfAFourLineBoardAreSharedAndBlink) {
  chip_ = std::make_unique<SimExpress>(SimExpress::Kind::kE1, 4);
  ExpressAdapter* adapter = AddBoard(SimExpress::Kind::kE1, "Velmora Grauk 4", kGrauk4, 4);
  ASSERT_NE(adapter, nullptr);
  EXPECT_TRUE(adapter->SharedLeds());
  const LedStep steps[] = {
      {0, 1, 0x02, 0x00}, {1, 1, 0x0A, 0x00}, {2, 1, 0x0B, 0x00}, {3, 1, 0x0F, 0x00}, {2, 2, 0x0E, 0x01},
  };
  for (const LedStep& s : steps) {
    adapter->SetLed(s.line, s.operation);
    EXPECT_EQ(adapter->LedWord(), s.leds) << int(s.line);
    EXPECT_EQ(adapter->BlinkWord(), s.blink) << int(s.line);
  }
  EXPECT_TRUE(adapter->BlinkTimerRunning());
  const uint8_t before = chip_->Leds();
  Advance(500);
  EXPECT_EQ(uint8_t(before ^ chip_->Leds()), 0x01);
  adapter->SetLed(2, 3);
  EXPECT_FALSE(adapter->BlinkTimerRunning());
  EXPECT_EQ(chip_->Leds(), 0x0F);
}

// The framer reports every slip while synchronised; armed at start, the
// board remembers the first reporting line and tunes its oscillator once by
// that line's second report.
TEST_F(ExpressTest, TheSecondSlipReportOfTheFirstLineTrimsTheLocalClock) {
  using namespace morvane::testing;
  ExpressE1Adapter* adapter = AddE1(kGrauk2, 2, {}, {Bytes{}, Cat({Dword(cfgkey::Framing, 3), Dword(cfgkey::Coding, 3)})});
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->TuningState(), ExpressE1Adapter::kArmed);
  TracedTexts();
  adapter->AdaptLocalClock(1, -1);
  EXPECT_EQ(adapter->TuningState(), ExpressE1Adapter::kWaiting);
  adapter->AdaptLocalClock(0, -5);  // another line's report changes nothing
  adapter->AdaptLocalClock(1, -3);
  EXPECT_EQ(chip_->Trim(), 753);
  EXPECT_EQ(adapter->TuningState(), ExpressE1Adapter::kIdle);
  adapter->AdaptLocalClock(1, 4);  // tuned once only
  EXPECT_TRUE(Contains(TracedTexts(), "AdaptLocalClock(01, -3)"));
  EXPECT_EQ(chip_->Trims(), (std::vector<uint16_t>{759, 753}));

  // A line's clock: its framer channel in bits 2-3, 0x20 for a T1 line;
  // back on the own clock the tuning is armed again.
  adapter->SetClock(1, 2);
  EXPECT_EQ(chip_->Control(), 0x28);
  adapter->SetClock(E1ClockControl::kNoClockLine, E1ClockControl::kNoClockLine);
  EXPECT_EQ(chip_->Control(), 0x10);
  EXPECT_EQ(adapter->TuningState(), ExpressE1Adapter::kArmed);
  EXPECT_EQ(chip_->Trims(), (std::vector<uint16_t>{759, 753, 759}));
  const auto texts = TracedTexts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.rfind("Adap ", 0) == 0 && t.find(": SetClock FF/FF") != std::string::npos;
  }));
}

// Line 0 (user side) and line 1 (network side) of one board on an E1 line
// between their framer channels: both synchronise through the ring
// interrupts' line poll, the user side takes its clock from its line, and
// the LEDs show both lines up.
TEST_F(ExpressTest, TwoLinesOfOneBoardSynchroniseThroughTheRingInterrupt) {
  using namespace morvane::testing;
  ExpressE1Adapter* adapter = AddE1(kGrauk2, 2, {}, {Dword(cfgkey::NTMode, 0), Dword(cfgkey::NTMode, 1)});
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  line_.Attach(0, &chip_->E1End(0));
  line_.Attach(1, &chip_->E1End(1));
  for (int ms = 0; ms < 600; ++ms) {
    line_.RunFrames(8);
    Settle();
    Advance(1);
  }
  auto* line0 = dynamic_cast<ExpressE1Controller*>(adapter->ControllerAt(0));
  auto* line1 = dynamic_cast<ExpressE1Controller*>(adapter->ControllerAt(1));
  ASSERT_TRUE(line0 && line1);
  EXPECT_EQ(line0->SyncState(), 2);
  EXPECT_EQ(line1->SyncState(), 2);
  EXPECT_EQ(adapter->LedWord(), 0x0A);
  EXPECT_EQ(chip_->Control() & 0x3C, 0x00) << "the user side's framer channel 0 gives the clock";
  EXPECT_GE(chip_->Halves(), 290u);
}

}  // namespace
}  // namespace morvane
