// ctest-labels: boards boards-dsp
// The Velmora6205 E1 board in-process above the simulated bus: the factory's
// variants, the switch-on (the DSP program from its firmware file, the
// QuadFALC found through the DSP's external memory and set up on all four
// framer channels), the line start, the LEDs following synchronisation,
// the clock line, and B-channel bytes that cross the E1 line through both
// lines' DSP slots.
#include "morvane/boards/velmora6205.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "platform/paths.h"
#include "platform/sim_e1line.h"
#include "platform/sim_velmora6205.h"
#include "tests/adapter/loopback_env.h"
#include "tests/system/bus_env.h"

namespace morvane {
namespace {

using morvane::testing::Bytes;
using platform::sim::SimVelmora6205;

// Reading empties the ring, so a test calls this once before the action to discard older texts and
// again afterwards to see only what the action traced.
std::vector<std::string> TracedTexts() {
  std::vector<uint8_t> stream;
  uint8_t block[4096];
  while (size_t n = TraceRing::Read(block, sizeof block)) stream.insert(stream.end(), block, block + n);
  TraceRecordReader reader(stream.data(), stream.size());
  std::vector<std::string> texts;
  TraceRecordView view;
  while (reader.Next(&view)) {
    if ((view.header.type & 0x7FFF) != TRACE_TEXT) continue;
    std::string text(view.payload, view.payload + view.header.length);
    if (!text.empty() && text.back() == '\0') text.pop_back();
    texts.push_back(text);
  }
  return texts;
}

bool Contains(const std::vector<std::string>& texts, const std::string& wanted) {
  return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

// The registers a framer channel's set-up writes, in order.
const std::vector<std::pair<uint8_t, uint8_t>> kChannelInit = {
    {0x80, 0x00}, {0x81, 0x57}, {0x82, 0x57}, {0x83, 0x57}, {0x84, 0x01}, {0x37, 0x30}, {0x26, 0x7B}, {0x27, 0x03},
    {0x28, 0x40}, {0x38, 0x0A}, {0x39, 0x15}, {0x3E, 0xC2}, {0x40, 0x00}, {0x45, 0x00}, {0x22, 0x00}, {0x23, 0x04},
    {0x24, 0x00}, {0x25, 0x04}, {0x21, 0x1C}, {0x46, 0x40}, {0x09, 0x18},
};

// Fixture with one simulated board and one E1 line. A test writes the program file, calls
// AddBoard, and calls Join and Run only if it needs traffic on the line.
class Velmora6205Test : public testing::BusDriverTest {
 protected:
  void SetUp() override {
    state_ = testing_support::ScratchDir() + "/velmora6205-state";
    std::filesystem::create_directories(state_ + "/firmware");
    // Set before the base class starts, and reset only after it has been torn down, so the
    // firmware path points into the scratch directory for as long as the driver runs.
    platform::SetStateDirectory(state_);
    BusDriverTest::SetUp();
  }
  void TearDown() override {
    // The line holds pointers to the board's framers, so both ends are detached before the device
    // is removed.
    line_.Attach(0, nullptr);
    line_.Attach(1, nullptr);
    // Null in a test that never called AddBoard, such as the variant test.
    if (pdo_) Remove(pdo_);
    BusDriverTest::TearDown();
    platform::SetStateDirectory("");
    std::filesystem::remove_all(state_);
  }

  // Byte i is i * 7 + 3 cut to eight bits, so the file begins 3, 10, 17, 24. The default size is
  // the two program parts counted in 4-byte words; any other size gives a file that the switch-on
  // refuses.
  void WriteProgram(size_t bytes = (velmora6205::kPartOne + velmora6205::kPartTwo) * 4) {
    std::filesystem::create_directories(state_ + "/firmware");
    std::ofstream out(Velmora6205FirmwarePath(), std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < bytes; ++i) out.put(char(uint8_t(i * 7 + 3)));
  }

  // Applies the configuration, puts the board on the bus, starts it and returns the adapter found
  // in the driver's map, or null if there is none. An adapter that failed to switch on is still
  // returned, so callers check State() themselves.
  Velmora6205Adapter* AddBoard(const char* description = "Velmora Karst 2 B NT", uint32_t subsystem = 0x12340112,
                               std::initializer_list<Bytes> options = {}) {
    using namespace morvane::testing;
    // The first line gets NTMode 0 and the second NTMode 1, so the two can face each other when
    // Join connects them. Extra options go ahead of both line records.
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
                             AdapterRec(ComputeModelCode(description), 0xFFFF, subsystem,
                                        {Cat(options), CapiLine({Dword(cfgkey::NTMode, 0)}, 30),
                                         CapiLine({Dword(cfgkey::NTMode, 1)}, 30)})});
    EXPECT_TRUE(ApplyConfiguration(block.data(), block.size()));
    function_ = bus_->AddPciFunction(SimVelmora6205::Identity(subsystem), SimVelmora6205::Bars(), &board_);
    // The board can learn its function only after the bus has created it, and must know it before
    // the device starts below.
    board_.SetFunction(function_);
    pdo_ = function_->Pdo();
    char hardwareId[64];
    std::snprintf(hardwareId, sizeof hardwareId, "PCI\\VEN_104C&DEV_A106&SUBSYS_%08X", subsystem);
    AddAndStart(pdo_, function_->Resources(), description, hardwareId);
    Settle();
    DriverLockGuard lock;
    // The map holds adapters under their base class, so the cast picks out the first one of this
    // board's type. The lock covers the walk.
    for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      if (auto* adapter = dynamic_cast<Velmora6205Adapter*>(static_cast<Adapter*>(it->value))) return adapter;
    }
    return nullptr;
  }

  void Join() {
    line_.Attach(0, &board_.Framer(0));
    line_.Attach(1, &board_.Framer(1));
  }
  // Eight E1 frames of 125 microseconds make one millisecond, so line and clock move in step:
  // Run(40) carries 320 frames. The driver settles after each batch, before the clock moves on.
  void Run(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) {
      line_.RunFrames(8);
      Settle();
      Advance(1);
    }
  }

  std::string state_;
  SimVelmora6205 board_;
  platform::sim::SimPciFunction* function_ = nullptr;
  platform::DEVICE_OBJECT* pdo_ = nullptr;
  platform::sim::E1Line line_;
};

TEST_F(Velmora6205Test, SwitchingOnBootsTheDspAndSetsUpAllFourFramerChannels) {
  WriteProgram();
  // Drops texts from before the switch-on, so the SubVendor line found below must come from this
  // start.
  TracedTexts();
  Velmora6205Adapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  EXPECT_STREQ(adapter->Name(), "Velmora Karst 2 B");
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  EXPECT_TRUE(board_.Running());
  EXPECT_EQ(board_.Peripheral(0x04), 0xF57F1523u);
  EXPECT_EQ(board_.Peripheral(0x10), 0x30F30323u);
  EXPECT_EQ(board_.UnselectedAccesses(), 0u);
  EXPECT_TRUE(Contains(TracedTexts(), "SubVendor = 12340112"));
  // The global clock set-up on channel 0, then every channel's table; the
  // two lines wrote theirs again at their start (LIM0 by NTMode).
  const uint8_t gcm[6] = {0x00, 0x58, 0xD2, 0xC2, 0x05, 0x10};
  // Six consecutive registers, 0x92 to 0x97, must hold the six bytes in order.
  for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(board_.Framer(0).Written(uint8_t(0x92 + i)), gcm[i]);
  EXPECT_EQ(board_.Framer(0).Written(0x08), 0x01);  // IPC
  for (unsigned channel = 0; channel < 4; ++channel) {
    SCOPED_TRACE(channel);
    // The lines' framing set-up changes some of the table on theirs.
    for (const auto& [reg, value] : kChannelInit) {
      // Only channels 2 and 3, which carry no line on this variant, still hold the whole table.
      if (channel >= 2) {
        EXPECT_EQ(board_.Framer(channel).Written(reg), value) << int(reg);
      }
    }
    // Gives 0x30, 0x70, 0xB0 and 0xF0 for channels 0 to 3. The next register counts 0, 2, 4, 6,
    // and the last one sets channel 0 apart from the others.
    EXPECT_EQ(board_.Framer(channel).Written(0x44), uint8_t(0x30 + 0x40 * channel));
    EXPECT_EQ(board_.Framer(channel).Written(0x3F), 2 * channel);
    EXPECT_EQ(board_.Framer(channel).Written(0x36), channel == 0 ? 0 : 1);
  }
  // The literal checks the formula above at its highest channel: 0x30 + 0xC0.
  EXPECT_EQ(board_.Framer(3).Written(0x44), 0xF0);
  for (unsigned line = 0; line < 2; ++line) {
    Velmora6205Controller* controller = adapter->Line(line);
    ASSERT_NE(controller, nullptr);
    EXPECT_STREQ(controller->manufacturer, "Halvern Telekommunikation");
    EXPECT_EQ(controller->BChannelCount(), 30u);
    EXPECT_TRUE(controller->Active());
    EXPECT_EQ(board_.Framer(line).Written(0x14), 0x7E);  // the board's line-init pairs
    EXPECT_EQ(board_.Framer(line).Written(0x18), 0x3F);
  }
}

TEST_F(Velmora6205Test, LinesThatSynchroniseLightTheirLedAndTakeTheClock) {
  WriteProgram();
  Velmora6205Adapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  Join();
  Run(40);
  EXPECT_EQ(adapter->Line(0)->DChannelOf()->Layer1Up(), 1);
  EXPECT_EQ(adapter->Line(1)->DChannelOf()->Layer1Up(), 1);
  EXPECT_EQ(adapter->LedCounter(0), 0x80);
  EXPECT_EQ(adapter->LedCounter(1), 0x80);
  EXPECT_EQ(board_.LedRegister(), 0x000Au);
  EXPECT_EQ(board_.ClockLine(), 0);
  // Loss of signal: each line's LED goes dark before its remote alarm.
  line_.SetPlugged(false);
  Run(20);
  EXPECT_EQ(adapter->Line(0)->DChannelOf()->Layer1Up(), 0);
  EXPECT_EQ(board_.LedRegister(), 0u);
  EXPECT_EQ(adapter->LedCounter(0), 0x00);
}

TEST_F(Velmora6205Test, BChannelBytesCrossTheLineThroughBothLinesDspSlots) {
  WriteProgram();
  Velmora6205Adapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  Join();
  Run(20);
  auto* from = adapter->Line(0)->Channel(0);
  auto* to = adapter->Line(1)->Channel(0);
  // Both ends use time slot 3, because a byte sent in one E1 slot arrives in the same slot at the
  // far end.
  from->SetSlot(3);
  to->SetSlot(3);
  // For slot 3, entry 132 must hold 12 and entry 13 must hold 133.
  EXPECT_EQ(board_.Crossbar(132), 3u * 4 + 0);
  EXPECT_EQ(board_.Crossbar(3 * 4 + 1), 133u);
  auto sender = testing_support::Attach(from, testing_support::Counter());
  auto receiver = testing_support::Attach(to);
  Run(60);
  Bytes heard;
  {
    // The received bytes are copied under the driver lock, and the checks then work on the copy.
    DriverLockGuard lock;
    heard = receiver->received;
  }
  // Other bytes may arrive before the pattern, so the comparison starts at the first zero. Its 200
  // bytes stay below 256, so the counter does not wrap within them.
  const auto start = std::find(heard.begin(), heard.end(), uint8_t(0));
  ASSERT_NE(start, heard.end());
  const size_t at = size_t(start - heard.begin());
  ASSERT_GE(heard.size() - at, 200u);
  for (size_t i = 0; i < 200; ++i) ASSERT_EQ(heard[at + i], uint8_t(i)) << i;
  // Both channels give up their slots, after which no DSP slot may be left running.
  from->SetSlot(c6205::kNone);
  to->SetSlot(c6205::kNone);
  EXPECT_EQ(adapter->RunningSlots(), 0u);
}

// One way for the switch-on to fail: the size of the program file, the chip version the board
// reports, and the text the driver must trace.
struct OffCase {
  const char* name;
  int bytes;  // -1: no file
  uint8_t version;
  const char* text;  // %s: the firmware path
};

// The sizes lie one byte below and one 4-byte word above the required 6368. The last case has a
// file of the right size, so the start gets past the file check and fails on version 3 instead.
const OffCase kOffCases[] = {
    {"NoProgram", -1, 2, "Failed to enable Velmora Karst 2 B: DSP program %s missing"},
    {"ShortProgram", 6367, 2, "Failed to enable Velmora Karst 2 B: DSP program %s has 6367 bytes, not 6368"},
    {"LongProgram", 6372, 2, "Failed to enable Velmora Karst 2 B: DSP program %s has 6372 bytes, not 6368"},
    {"NoQuadFalc", 6368, 3, "No QuadFALC found"},
};

// Adds the parameter interface to the existing fixture, which is not parameterised itself.
class Velmora6205Off : public Velmora6205Test, public ::testing::WithParamInterface<OffCase> {};

TEST_P(Velmora6205Off, TheBoardStaysOffParkedAndSaysWhy) {
  const OffCase& c = GetParam();
  // With -1 nothing is written, and the firmware directory stays empty.
  if (c.bytes >= 0) WriteProgram(size_t(c.bytes));
  // Must come before AddBoard, which already starts the board.
  board_.SetVersion(c.version);
  TracedTexts();
  Velmora6205Adapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  EXPECT_NE(adapter->State(), ADAPTER_ON);
  // The parked state is the same in all four cases. The test file begins with bytes 3, 10, 17, 24,
  // so a first word of 0x12 does not come from it.
  EXPECT_EQ(board_.ProgramWord(0), 0x12u);
  EXPECT_EQ(board_.Hdcr(), 1u);
  char text[512];
  // The case without %s simply leaves the path argument unused.
  std::snprintf(text, sizeof text, c.text, Velmora6205FirmwarePath().c_str());
  EXPECT_TRUE(Contains(TracedTexts(), text)) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, Velmora6205Off, ::testing::ValuesIn(kOffCases),
                         [](const ::testing::TestParamInfo<OffCase>& info) { return std::string(info.param.name); });

// Calls the factory directly, with no device on the bus. Unknown ids, among them 0x1234010E right
// beside the valid 0x1234010F, must give null.
TEST_F(Velmora6205Test, TheSubsystemIdChoosesTheVariant) {
  struct Case {
    uint32_t id;
    const char* name;
    size_t lines;
  } const cases[] = {
      {0x12340109, "Velmora Karst 4", 4},   {0x1234010F, "Velmora Karst 1 B", 1}, {0x12340110, "Velmora Karst 1 B", 1},
      {0x12340111, "Velmora Karst 2 B", 2}, {0x12340112, "Velmora Karst 2 B", 2}, {0x12340101, nullptr, 0},
      {0, nullptr, 0},                      {0x1234010E, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id);
    AdapterContext context;
    context.Location1 = c.id;
    // The row is the same for every case, so only the id in Location1 can decide the variant.
    context.row = &ModelTable[54];
    Adapter* built = CreateVelmora6205Adapter(context);
    if (!c.name) {
      EXPECT_EQ(built, nullptr);
      continue;
    }
    ASSERT_NE(built, nullptr);
    // Keeps the adapter alive through the checks and Shutdown, until the end of this pass.
    RefPtr<Adapter> hold(built);
    EXPECT_STREQ(built->Name(), c.name);
    EXPECT_EQ(built->ControllerCount(), c.lines);
    built->Shutdown();
  }
}

}  // namespace
}  // namespace morvane
