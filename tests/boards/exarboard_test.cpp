// ctest-labels: boards boards-dsp
// The Exar E1 board in-process above the simulated bus: the factory's
// variants; the CPLD at switch-on (left alone when its user code matches,
// programmed from the firmware stream, retried with doubled waits, given
// up after seven attempts with the dump, never touched when no CPLD
// answers or the stream is missing or damaged); the framer chip's
// identification; the clock register from start to stop; the T1 time-slot
// map; the LEDs; and both lines synchronising over a simulated E1 line.
#include "tests/boards/exar_board_env.h"

namespace morvane {
namespace {

using morvane::testing::Bytes;
using morvane::testing::ExarBoardTest;
using morvane::testing::DrainTracedTexts;
using morvane::testing::HasText;
using morvane::testing::CapiLine;
using morvane::testing::Dword;

TEST_F(ExarBoardTest, TheSubsystemIdChoosesTheVariant) {
  struct Case {
    uint32_t id;
    const char* name;
    size_t lines;
    uint32_t channels;
  } const cases[] = {
      {0x1234010A, "Velmora Dorne 1", 1, 30},  {0x1234010B, "Velmora Dorne 1", 1, 30},
      {0x1234010C, "Velmora Dorne 2", 2, 30},  {0x1234010D, "Velmora Dorne 2", 2, 30},
      {0x1234010E, "Velmora Dorne 4", 4, 30},  {0x12340113, "Velmora Dorne 10", 1, 10},
      {0x12340115, "Velmora Dorne 10", 1, 10}, {0x12340114, "Velmora Dorne 20", 1, 20},
      {0x12340116, "Velmora Dorne 20", 1, 20}, {0x12340117, "Velmora Fjell 1", 1, 30},
      {0x12340118, "Velmora Fjell 1", 1, 30},  {0x12340119, "Velmora Fjell 2", 2, 30},
      {0x1234011A, "Velmora Fjell 2", 2, 30},  {0x1234011B, "Velmora Fjell 4", 4, 30},
      {0x1234010F, nullptr, 0, 0},             {0x12340101, nullptr, 0, 0},
      {0, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id);
    const RefPtr<Adapter> built = testing::BuildVariant(CreateExarAdapter, 3, c.id);
    if (!c.name) {
      EXPECT_FALSE(built);
      continue;
    }
    ASSERT_TRUE(built);
    EXPECT_STREQ(built->Name(), c.name);
    ASSERT_EQ(built->ControllerCount(), c.lines);
    auto* exar = dynamic_cast<ExarAdapter*>(built.get());
    ASSERT_NE(exar, nullptr);
    for (size_t line = 0; line < c.lines; ++line) {
      EXPECT_STREQ(exar->Line(line)->manufacturer, "Halvern Telekommunikation");
      EXPECT_EQ(exar->Line(line)->CrossbarLineIndex(), ExarFramerChannel(uint8_t(line)));
      EXPECT_EQ(exar->LineAt(line), static_cast<C6205Controller*>(exar->Line(line)));
    }
    built->Shutdown();
  }
}

// ---------------------------------------------------------------------------
// The CPLD at switch-on

struct CpldCase {
  const char* name;
  uint32_t userCode;     // what the CPLD holds before the start
  bool floating;         // TDO floats high: no CPLD answers
  uint32_t clocks;       // Run-Test/Idle clocks a store needs
  int stream;            // 0 none, 1 the board's, 2 cut short, 3 another record count
  bool on;               // the board came on
  uint32_t cellWrites;   // stores that reached the CPLD's cells
  const char* text;      // a trace line the start wrote, "" none
};

// The synthetic stream waits 4 x 4 = 16 clocks per store on the first
// attempt and 32 on the second; it writes three cells.
const CpldCase kCpldCases[] = {
    {"CodeMatches", exar::kUserCode, false, 16, 0, true, 0, ""},
    {"Programmed", 0x41393330, false, 16, 1, true, 3, "  -- CPLD USERCODE = 41393330, Current = 41393331"},
    {"RetriedWithDoubledWaits", 0x41393330, false, 24, 1, true, 1 + 3, "  -- CPLD USERCODE = 41393330, Current = 41393331"},
    {"FailsAfterSeven", 0x41393330, false, 100000, 1, false, 7, "Error programming CPLD"},
    {"TdoFloating", exar::kUserCode, true, 16, 1, false, 0, "  -- CPLD USERCODE = FFFFFFFF, Current = 41393331"},
    {"UserCodeZero", 0, false, 16, 1, false, 0, "  -- CPLD USERCODE = 00000000, Current = 41393331"},
    {"StreamMissing", 0x41393330, false, 16, 0, false, 0, "  -- CPLD USERCODE = 41393330, Current = 41393331"},
    {"StreamCutShort", 0x41393330, false, 16, 2, false, 0, "  -- CPLD USERCODE = 41393330, Current = 41393331"},
    {"StreamOfAnotherBoard", 0x41393330, false, 16, 3, false, 0, "  -- CPLD USERCODE = 41393330, Current = 41393331"},
};

class ExarCpld : public ExarBoardTest, public ::testing::WithParamInterface<CpldCase> {};

TEST_P(ExarCpld, TheCpldIsCheckedAndProgrammedOnlyWhenItIsSafe) {
  const CpldCase& c = GetParam();
  testing::WriteFirmwareFile(Firmware(), exar::kDspFile, testing::SyntheticExarDspProgram());
  Bytes stream = testing::SyntheticExarCpldStream();
  if (c.stream == 2) stream.resize(stream.size() - 3);
  if (c.stream == 3) stream = testing::SyntheticExarCpldStream(exar::kUserCode, exar::kCpldRecords - 1);
  if (c.stream != 0) testing::WriteFirmwareFile(Firmware(), exar::kCpldFile, stream);
  chip_->Cpld().SetUserCode(c.userCode);
  chip_->Cpld().SetStuckTdo(c.floating);
  chip_->Cpld().SetProgramClocks(c.clocks);
  DrainTracedTexts();
  ExarAdapter* adapter = AddDorne2();
  ASSERT_NE(adapter, nullptr);
  const auto texts = DrainTracedTexts();
  EXPECT_EQ(adapter->State() == ADAPTER_ON, c.on);
  EXPECT_EQ(chip_->Running(), c.on);
  EXPECT_EQ(chip_->Cpld().Count().cellWrites, c.cellWrites);
  if (*c.text) {
    EXPECT_TRUE(HasText(texts, c.text)) << c.text;
  }
  if (c.on) {
    EXPECT_EQ(chip_->Cpld().UserCode(), exar::kUserCode);
    EXPECT_EQ(chip_->Cpld().Count().userCodeWrites, c.cellWrites > 0 ? 1u : 0u);
  } else {
    // A failed start leaves the user code as it was, the DSP parked and
    // held, and no bus-master buffer behind.
    EXPECT_EQ(chip_->Cpld().Count().userCodeWrites, 0u);
    EXPECT_TRUE(chip_->HeldInReset());
    EXPECT_FALSE(adapter->HasBusMasterBuffer());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExarCpld, ::testing::ValuesIn(kCpldCases),
                         [](const ::testing::TestParamInfo<CpldCase>& info) { return std::string(info.param.name); });

TEST_F(ExarBoardTest, TheSeventhFailedAttemptDumpsTheFailingComparison) {
  testing::WriteExarFirmware(state_);
  chip_->Cpld().SetProgramClocks(100000);
  DrainTracedTexts();
  ExarAdapter* adapter = AddDorne2();
  ASSERT_NE(adapter, nullptr);
  const auto texts = DrainTracedTexts();
  const auto error = std::find(texts.begin(), texts.end(), "Error programming CPLD");
  ASSERT_NE(error, texts.end());
  ASSERT_GE(texts.end() - error, 4);
  // The first cell read back: a store cut short keeps its bits inverted.
  EXPECT_EQ(error[1], "   src 78563412");
  EXPECT_EQ(error[2], "   dst 87A9CBED");
  EXPECT_EQ(error[3], "   msk FFFFFFFF");
}

// ---------------------------------------------------------------------------
// DSP, framer and clock

TEST_F(ExarBoardTest, AStartBootsTheDspAndSetsTheFramerUpAndTheClockFollowsTheLines) {
  testing::WriteExarFirmware(state_);
  DrainTracedTexts();
  ExarAdapter* adapter = AddDorne2();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  EXPECT_TRUE(chip_->Running());
  const auto texts = DrainTracedTexts();
  EXPECT_TRUE(HasText(texts, "SubVendor = 1234010C"));
  EXPECT_TRUE(HasText(texts, "  -- ChipID = 39/00"));
  using Writes = std::vector<std::pair<uint16_t, uint8_t>>;
  EXPECT_EQ(chip_->Framer().GlobalWrites(), (Writes{{0xFE0, 2}, {0xFE9, 3}, {0xFEA, 15}}));
  // The clock: the board's own after the CPLD step.
  EXPECT_EQ(chip_->ClockWrites(), std::vector<uint32_t>{36});
  // Every framer access is followed by one settling read.
  EXPECT_GT(chip_->SettlingReads(), 0u);

  // Joined, both lines synchronise; the user side (line 0, framer channel
  // 0) gives the board its clock, the network side never does.
  Join();
  Run(600);
  EXPECT_EQ(adapter->Line(0)->SyncState(), 2);
  EXPECT_EQ(adapter->Line(1)->SyncState(), 2);
  EXPECT_EQ(adapter->Line(0)->DChannelOf()->LineUp(), 1);
  EXPECT_EQ(adapter->Line(1)->DChannelOf()->LineUp(), 1);
  EXPECT_EQ(chip_->ClockRegister(), 32u);
  // Line 0 loses its signal: back to the board's own clock.
  line_.SetPlugged(false);
  Run(20);
  EXPECT_EQ(adapter->Line(0)->SyncState(), 0);
  EXPECT_EQ(chip_->ClockRegister(), 36u);
  // Switched off, the clock register says so.
  HoldDriverTask();
  adapter->SetState(ADAPTER_OFF);
  ReleaseDriverTask();
  Settle();
  EXPECT_EQ(chip_->ClockRegister(), 21u);
  EXPECT_EQ(chip_->ClockWrites(), (std::vector<uint32_t>{36, 32, 36, 21}));
}

TEST_F(ExarBoardTest, SetClockWritesTheRecoveredChannelByFramingAndTheOwnClockForNoLine) {
  testing::WriteExarFirmware(state_);
  UseLines(4);
  ExarAdapter* adapter = AddBoard("Velmora Dorne 4", 0x1234010E,
                                  {CapiLine({Dword(cfgkey::Framing, 2)}, 30), CapiLine({Dword(cfgkey::Framing, 3)}, 30),
                                   CapiLine({Dword(cfgkey::Framing, 0), Dword(cfgkey::DChanProt, 13)}, 30),
                                   CapiLine({Dword(cfgkey::Framing, 0), Dword(cfgkey::DChanProt, 17)}, 30)});
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  struct Case {
    uint8_t line, channel;
    uint32_t value;
  } const cases[] = {
      {0, 0, 32},      // E1
      {1, 2, 42},      // Framing 3: T1
      {2, 1, 41},      // DChanProt 13: framing 3 by default, T1
      {3, 3, 35},      // DChanProt 17: framing 1, E1
      {255, 3, 36},    // no line: the board's own clock whatever the channel
      {255, 255, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.line));
    adapter->SetClock(c.line, c.channel);
    EXPECT_EQ(chip_->ClockRegister(), c.value);
  }
}

TEST_F(ExarBoardTest, TheTimeSlotMapPutsT1ChannelFourOfLineOneAtPositionTwentyTwo) {
  testing::WriteExarFirmware(state_);
  UseLines(4);
  ExarAdapter* adapter = AddBoard("Velmora Dorne 4", 0x1234010E,
                                  {CapiLine({}, 30), CapiLine({Dword(cfgkey::Framing, 3), Dword(cfgkey::Coding, 3)}, 30),
                                   CapiLine({}, 30), CapiLine({}, 30)});
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  ExarController* t1 = adapter->Line(1);
  ASSERT_TRUE(t1->T1());
  EXPECT_EQ(t1->CrossbarLineIndex(), 2);
  struct Case {
    size_t line;
    uint32_t position, mapped;
  } const cases[] = {
      {1, 4, 22},  {1, 1, 6},    {1, 24, 126}, {1, 25, 256},  // T1: 24 channels on the 32-slot bus
      {0, 4, 16},  {2, 4, 17},   {3, 31, 127},                // E1: channel x 4 + line index
      {1, 128, 128}, {0, 132, 132}, {1, 200, 200},            // DSP positions stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.line << "/" << c.position);
    EXPECT_EQ(adapter->Line(c.line)->MapTimeSlot(c.position), c.mapped);
  }
  // A B channel on T1 channel 4 of line 1 joins crossbar position 22.
  auto* channel = static_cast<C6205BChannel*>(t1->BChannelAt(0));
  channel->SetSlot(4);
  ASSERT_EQ(channel->DspPosition(), c6205::kFirstSlotPosition);
  EXPECT_EQ(chip_->Crossbar(22), c6205::kFirstSlotPosition);
  EXPECT_EQ(chip_->Crossbar(c6205::kFirstSlotPosition), 22u);
  channel->SetSlot(c6205::kNone);
  EXPECT_EQ(chip_->Crossbar(22), c6205::kNoConnection);
}

struct ChipCase {
  const char* name;
  uint8_t id;
  bool on;
  std::vector<std::pair<uint16_t, uint8_t>> writes;
};

const ChipCase kChipCases[] = {
    {"Old", 0x35, true, {{0xFE0, 1}, {0xFE0, 2}, {0xFE9, 3}, {0xFEA, 15}}},
    {"A", 0x39, true, {{0xFE0, 2}, {0xFE9, 3}, {0xFEA, 15}}},
    {"B", 0x3A, true, {{0xFE0, 2}, {0xFE9, 3}, {0xFEA, 15}}},
    {"Unknown", 0x36, false, {}},
    {"NoChip", 0xFF, false, {}},
};

class ExarChip : public ExarBoardTest, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(ExarChip, TheFramerIdentificationDecidesTheStart) {
  const ChipCase& c = GetParam();
  testing::WriteExarFirmware(state_);
  chip_->Framer().SetChipId(c.id, 1);
  DrainTracedTexts();
  ExarAdapter* adapter = AddDorne2();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->State() == ADAPTER_ON, c.on);
  EXPECT_EQ(chip_->Framer().GlobalWrites(), c.writes);
  char text[32];
  std::snprintf(text, sizeof text, "  -- ChipID = %02X/01", unsigned(c.id));
  EXPECT_TRUE(HasText(DrainTracedTexts(), text));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExarChip, ::testing::ValuesIn(kChipCases),
                         [](const ::testing::TestParamInfo<ChipCase>& info) { return std::string(info.param.name); });

TEST_F(ExarBoardTest, AMissingOrWrongSizedDspProgramKeepsTheBoardOffAndNamesTheFile) {
  for (size_t words : {size_t(0), size_t(1431), size_t(1433)}) {
    SCOPED_TRACE(words);
    std::filesystem::remove_all(Firmware());
    testing::WriteFirmwareFile(Firmware(), exar::kCpldFile, testing::SyntheticExarCpldStream());
    if (words) testing::WriteFirmwareFile(Firmware(), exar::kDspFile, testing::SyntheticExarDspProgram(words));
    DrainTracedTexts();
    ExarAdapter* adapter = Find() ? Find() : AddDorne2();
    ASSERT_NE(adapter, nullptr);
    if (words != 0) {
      HoldDriverTask();
      adapter->SetState(ADAPTER_ON);
      ReleaseDriverTask();
      Settle();
    }
    EXPECT_NE(adapter->State(), ADAPTER_ON);
    const auto texts = DrainTracedTexts();
    const bool named = std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
      return t.find(exar::kDspFile) != std::string::npos;
    });
    EXPECT_TRUE(named);
    EXPECT_FALSE(chip_->Running());
  }
}

TEST_F(ExarBoardTest, TheLedRegisterShowsLinesUpAndBlinksWithTwoChannels) {
  testing::WriteExarFirmware(state_);
  ExarAdapter* adapter = AddDorne2();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  Join();
  Run(600);
  // Line 0 at crossbar index 0, line 1 at index 2: both up.
  EXPECT_EQ(chip_->LedRegister(), (2u << 0) | (2u << 4));
  auto* first = static_cast<C6205BChannel*>(adapter->Line(0)->BChannelAt(0));
  auto* second = static_cast<C6205BChannel*>(adapter->Line(0)->BChannelAt(1));
  first->SetSlot(1);
  EXPECT_EQ(chip_->LedRegister() & 3, 3u);
  second->SetSlot(2);
  const uint32_t a = chip_->LedRegister() & 3;
  Run(500);
  const uint32_t b = chip_->LedRegister() & 3;
  EXPECT_NE(a, b);
  EXPECT_TRUE((a == 2 && b == 3) || (a == 3 && b == 2));
  first->SetSlot(c6205::kNone);
  second->SetSlot(c6205::kNone);
  EXPECT_EQ(chip_->LedRegister() & 3, 2u);
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

using morvane::testing::Bytes;
using morvane::testing::ExarBoardTest;

// What `receiver` heard from a counting sender: from its first 0 on, the
// bytes must count on without a gap or a repeat.
size_t CountingRun(const RefPtr<testing_support::ScriptHandler>& receiver) {
  Bytes heard;
  {
    DriverLockGuard lock;
    heard = receiver->received;
  }
  const auto start = std::find(heard.begin(), heard.end(), uint8_t(0));
  size_t run = 0;
  for (auto it = start; it != heard.end() && *it == uint8_t(run); ++it) ++run;
  return run;
}

TEST_F(ExarBoardTest, BChannelBytesCrossTheLineUnchangedBothWaysThroughTheFramersBus) {
  testing::WriteExarFirmware(state_);
  ExarAdapter* adapter = AddDorne2();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  Join();
  Run(600);
  auto* a = adapter->Line(0)->Channel(0);
  auto* b = adapter->Line(1)->Channel(0);
  a->SetSlot(3);
  b->SetSlot(3);
  // Line 1 is crossbar line index 2.
  EXPECT_EQ(chip_->Crossbar(c6205::kFirstSlotPosition), 3u * 4 + 0);
  EXPECT_EQ(chip_->Crossbar(3 * 4 + 2), c6205::kFirstSlotPosition + 1);
  auto fromA = testing_support::Attach(a, testing_support::Counter());
  auto fromB = testing_support::Attach(b, testing_support::Counter());
  Run(300);
  // 300 ms of a 64 kbit/s channel: well over a thousand bytes each way.
  EXPECT_GE(CountingRun(fromB), 1000u);
  EXPECT_GE(CountingRun(fromA), 1000u);
  a->SetSlot(c6205::kNone);
  b->SetSlot(c6205::kNone);
  EXPECT_EQ(adapter->RunningSlots(), 0u);
}

}  // namespace
}  // namespace morvane
