// ctest-labels: boards boards-e1
// The Velmora PCI E1/T1 board in-process above the simulated bus: the
// factory's variants, switching on (windows, EEPROM, the DSP program from
// its firmware file, the lines' set-up), the crossbar and its verified
// writes, the DSP's parameter memory, the table of DSP channels, and B
// channel data that crosses the E1 line through both lines' DSP channels.
#include "morvane/boards/velmora.h"

#include <gtest/gtest.h>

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
#include "platform/sim_velmora.h"
#include "tests/adapter/loopback_env.h"
#include "tests/boards/trace_texts.h"
#include "tests/system/bus_env.h"

namespace morvane {
namespace {

using morvane::testing::Bytes;
using platform::sim::SimVelmora;

// Every text traced since the last call.
std::vector<std::string> TracedTexts() { return testing::DrainTracedTexts(); }

bool Contains(const std::vector<std::string>& texts, const std::string& wanted) {
  return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

// A DSP image of the right size: its content does not matter to the board.
Bytes SyntheticProgram(size_t words = velmora::kProgramWords) {
  Bytes image(words * 2);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 1);
  return image;
}

class VelmoraTest : public testing::BusDriverTest {
 protected:
  void SetUp() override {
    state_ = testing_support::ScratchDir() + "/velmora-state";
    std::filesystem::create_directories(state_ + "/firmware");
    platform::SetStateDirectory(state_);
    BusDriverTest::SetUp();
  }
  void TearDown() override {
    line_.Attach(0, nullptr);
    line_.Attach(1, nullptr);
    if (pdo_) Remove(pdo_);
    BusDriverTest::TearDown();
    platform::SetStateDirectory("");
    std::filesystem::remove_all(state_);
  }

  void WriteProgram(const Bytes& image) {
    std::filesystem::create_directories(state_ + "/firmware");
    std::ofstream out(DspFirmwarePath(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  }

  // Adds the board with the subsystem id and starts it; the adapter the
  // driver built for it, or null.
  VelmoraAdapter* AddBoard(const char* description = "Velmora Karst 2 NT", uint32_t subsystem = 0x12340106) {
    // Line 0 the user side, line 1 the network side, for the board at its
    // location.
    using namespace morvane::testing;
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
                             AdapterRec(ComputeModelCode(description), 0xFFFF, subsystem,
                                        {CapiLine({Dword(cfgkey::NTMode, 0)}, 30),
                                         CapiLine({Dword(cfgkey::NTMode, 1)}, 30)})});
    EXPECT_TRUE(ApplyConfiguration(block.data(), block.size()));
    function_ = bus_->AddPciFunction(SimVelmora::Identity(subsystem), SimVelmora::Bars(), &board_);
    board_.SetFunction(function_);
    pdo_ = function_->Pdo();
    char hardwareId[64];
    std::snprintf(hardwareId, sizeof hardwareId, "PCI\\VEN_104C&DEV_AC60&SUBSYS_%08X", subsystem);
    AddAndStart(pdo_, function_->Resources(), description, hardwareId);
    Settle();
    return Find();
  }

  static VelmoraAdapter* Find() {
    DriverLockGuard lock;
    for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      if (auto* adapter = dynamic_cast<VelmoraAdapter*>(static_cast<Adapter*>(it->value))) return adapter;
    }
    return nullptr;
  }

  // Joins the board's two lines and lets `ms` pass: frames, interrupts and
  // the driver's work, one millisecond at a time.
  void Join() {
    line_.Attach(0, &board_.Framer(0));
    line_.Attach(1, &board_.Framer(1));
  }
  void Run(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) {
      line_.RunFrames(8);
      Settle();
      Advance(1);
    }
  }

  std::string state_;
  SimVelmora board_;
  platform::sim::SimPciFunction* function_ = nullptr;
  platform::DEVICE_OBJECT* pdo_ = nullptr;
  platform::sim::E1Line line_;
};

TEST_F(VelmoraTest, SwitchingOnReadsTheEepromBootsTheDspAndSetsUpBothLines) {
  WriteProgram(SyntheticProgram());
  const uint8_t serial[4] = {0x56, 0x34, 0x12, 0x00};
  for (size_t i = 0; i < 4; ++i) board_.SetEeprom(32 + i, serial[i]);
  board_.SetEeprom(36, 0x02);
  board_.SetEeprom(37, 0x01);
  TracedTexts();
  VelmoraAdapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  EXPECT_STREQ(adapter->Name(), "Velmora Karst 2 NT");
  EXPECT_EQ(adapter->State(), ADAPTER_ON);
  EXPECT_EQ(adapter->SerialNumber, 0x123456u);
  EXPECT_EQ(adapter->BoardWord, 0x0102);
  EXPECT_TRUE(board_.DspRunning());
  ASSERT_EQ(adapter->ControllerCount(), 2u);
  for (unsigned line = 0; line < 2; ++line) {
    EXPECT_STREQ(adapter->Line(line)->manufacturer, "Halvern Telekommunikation");
    EXPECT_EQ(board_.Framer(line).Written(0x44), 0x30);
    EXPECT_EQ(board_.Framer(line).Written(0x3F), line * 2);
    EXPECT_EQ(board_.Framer(line).Written(0x8C), 0x08);
    EXPECT_EQ(board_.Framer(line).Written(0x36), line);  // the network side's line interface
    EXPECT_TRUE(adapter->Line(line)->Active());
  }
  const auto texts = TracedTexts();
  EXPECT_TRUE(Contains(texts, "SubVendor = 12340106"));
  EXPECT_TRUE(Contains(texts, "Creating VelmoraController 00"));
  EXPECT_TRUE(Contains(texts, "Creating VelmoraController 01"));

  // Joined, both lines synchronise and the first takes the clock.
  Join();
  Run(30);
  EXPECT_EQ(adapter->Line(0)->DChannelOf()->Layer1Up(), 1);
  EXPECT_EQ(adapter->Line(1)->DChannelOf()->Layer1Up(), 1);
  EXPECT_EQ(board_.ClockSource(), 0);
  EXPECT_GT(board_.Blocks(), 0u);
}

struct OffCase {
  const char* name;
  bool program;
  size_t words;
  uint8_t eeprom;
  const char* text;  // after "Failed to enable Velmora Karst 2 NT: "; %s the firmware path
};

const OffCase kOffCases[] = {
    {"NoProgram", false, 0, 0x80, "DSP program %s missing"},
    {"ShortProgram", true, 2933, 0x80, "DSP program %s has 5866 bytes, not 5868"},
    {"LongProgram", true, 2935, 0x80, "DSP program %s has 5870 bytes, not 5868"},
    {"EepromInvalid", true, 2934, 0xC0, "Serial EEPROM invalid"},
    {"NoEeprom", true, 2934, 0x40, "Serial EEPROM not found"},
    {"NoEepromAtAll", true, 2934, 0x00, "Serial EEPROM not found"},
};

class VelmoraOff : public VelmoraTest, public ::testing::WithParamInterface<OffCase> {};

TEST_P(VelmoraOff, TheBoardStaysOffAndSaysWhy) {
  const OffCase& c = GetParam();
  if (c.program) WriteProgram(SyntheticProgram(c.words));
  board_.SetEepromState(c.eeprom);
  TracedTexts();
  VelmoraAdapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  EXPECT_NE(adapter->State(), ADAPTER_ON);
  EXPECT_FALSE(board_.DspRunning());
  char text[512];
  std::snprintf(text, sizeof text, c.text, DspFirmwarePath().c_str());
  EXPECT_TRUE(Contains(TracedTexts(), std::string("Failed to enable Velmora Karst 2 NT: ") + text));
  // A channel switched in while the board is off takes a table entry but
  // no count, and no crossbar entry is written.
  auto* channel = static_cast<VelmoraBChannel*>(adapter->Line(0)->BChannelAt(0));
  channel->SetSlot(1);
  EXPECT_EQ(adapter->DspChannel(0), channel);
  EXPECT_EQ(adapter->ActiveDspChannels(), 0);
  EXPECT_EQ(board_.CrossbarWrites(), 0u);
  channel->SetSlot(VelmoraBChannel::kNone);
  EXPECT_EQ(adapter->DspChannel(0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, VelmoraOff, ::testing::ValuesIn(kOffCases),
                         [](const ::testing::TestParamInfo<OffCase>& info) { return std::string(info.param.name); });

TEST_F(VelmoraTest, CrossbarEntriesByPositionKindAndAStuckDspGivesUp) {
  WriteProgram(SyntheticProgram());
  VelmoraAdapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  adapter->CrossbarOn(70, 5);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 70), 5);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 5), 70);
  adapter->CrossbarOn(66, 6);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 6), 66);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 66), 0);
  const uint32_t before = board_.CrossbarWrites();
  adapter->CrossbarOn(128, 5);  // invalid position: nothing
  EXPECT_EQ(board_.CrossbarWrites(), before);
  adapter->CrossbarOff(70, 5);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 70), 64);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 5), 64);

  // A DSP that never takes the value: a few tries, then a trace.
  board_.StickCrossbar(0x1234);
  TracedTexts();
  const uint32_t writes = board_.CrossbarWrites();
  EXPECT_FALSE(adapter->WriteCrossbar(7, 70));
  EXPECT_EQ(board_.CrossbarWrites() - writes, uint32_t(velmora::kCrossbarTries));
  char text[64];
  std::snprintf(text, sizeof text, "Adap %02X: crossbar entry 07 stays off 0046", unsigned(adapter->Number()));
  EXPECT_TRUE(Contains(TracedTexts(), text));
}

TEST_F(VelmoraTest, ParameterMemoryReachesOnlyTheDspMemoryMap) {
  WriteProgram(SyntheticProgram());
  VelmoraAdapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  const uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
  adapter->WriteEeprom(data, 0x3000, 4);
  EXPECT_EQ(board_.Memory(0x3000), 0x2211);
  EXPECT_EQ(board_.Memory(0x3001), 0x4433);
  uint8_t back[4] = {};
  adapter->ReadEeprom(back, 0x3000, 4);
  EXPECT_EQ(Bytes(back, back + 4), Bytes(data, data + 4));
  adapter->BootDSP(data, 2);
  EXPECT_EQ(board_.Memory(velmora::kBootBlock), 0x2211);
  // The last word of the map is in, a word past it is not; an address
  // beyond the map or a length below one word does nothing.
  adapter->WriteEeprom(data, 0xFFFF, 2);
  EXPECT_EQ(board_.Memory(0xFFFF), 0x2211);
  struct Case {
    uint32_t offset, length;
  } const refused[] = {{0xFFFF, 4}, {0x10000, 2}, {0xFFFFFFFF, 2}, {0x3000, 1}, {0x3000, 0}, {0, 0x20002}};
  for (const Case& c : refused) {
    SCOPED_TRACE(::testing::Message() << c.offset << "/" << c.length);
    std::vector<uint8_t> big(c.length + 2, 0x5A);
    adapter->WriteEeprom(big.data(), c.offset, c.length);
    std::vector<uint8_t> out(c.length + 2, 0xEE);
    adapter->ReadEeprom(out.data(), c.offset, c.length);
    EXPECT_EQ(out, std::vector<uint8_t>(c.length + 2, 0xEE));
  }
  EXPECT_EQ(board_.Memory(0x3000), 0x2211);
  EXPECT_EQ(board_.Memory(0x0000), 0);
  adapter->WriteEeprom(nullptr, 0x3000, 4);
  adapter->ReadEeprom(nullptr, 0x3000, 4);
}

TEST_F(VelmoraTest, BChannelBytesCrossTheLineThroughTheDspAndShortBlocksRepeatTheLastByte) {
  WriteProgram(SyntheticProgram());
  VelmoraAdapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  Join();
  Run(10);
  auto* from = static_cast<VelmoraBChannel*>(adapter->Line(0)->BChannelAt(0));
  auto* to = static_cast<VelmoraBChannel*>(adapter->Line(1)->BChannelAt(0));
  from->SetSlot(3);
  to->SetSlot(3);
  EXPECT_EQ(from->LineSlot(), 3);
  EXPECT_EQ(to->LineSlot(), 35);
  EXPECT_EQ(from->DspPosition(), 68);
  EXPECT_EQ(to->DspPosition(), 69);
  EXPECT_EQ(adapter->ActiveDspChannels(), 2);
  EXPECT_EQ(board_.ActiveChannels(), 2);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 68), 3);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 3), 68);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 69), 35);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 35), 69);

  // 5 bytes per 16-byte block: the rest of each block repeats the fifth.
  auto next = std::make_shared<uint8_t>(1);
  auto sender = testing_support::Attach(from, [next](uint8_t* out, uint16_t room) {
    const uint16_t n = std::min<uint16_t>(room, 5);
    for (uint16_t i = 0; i < n; ++i) out[i] = (*next)++;
    return n;
  });
  auto receiver = testing_support::Attach(to);
  Run(40);
  Bytes heard;
  {
    // The channel hands its blocks over on the bus's interrupt thread too,
    // under DriverLock.
    DriverLockGuard lock;
    heard = receiver->received;
  }
  ASSERT_GE(heard.size(), 64u);
  // Find the first block the sender made, then check whole blocks.
  const auto start = std::find(heard.begin(), heard.end(), uint8_t(1));
  ASSERT_NE(start, heard.end());
  const size_t at = size_t(start - heard.begin());
  ASSERT_GE(heard.size() - at, 48u);
  uint8_t value = 1;
  for (size_t block = 0; block < 3; ++block) {
    for (size_t i = 0; i < 16; ++i) {
      const uint8_t expected = i < 5 ? uint8_t(value + i) : uint8_t(value + 4);
      EXPECT_EQ(heard[at + 16 * block + i], expected) << "block " << block << " byte " << i;
    }
    value = uint8_t(value + 5);
  }
  from->SetSlot(VelmoraBChannel::kNone);
  to->SetSlot(VelmoraBChannel::kNone);
  EXPECT_EQ(adapter->ActiveDspChannels(), 0);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 3), 64);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 68), 64);
}

TEST_F(VelmoraTest, AChannelTakenAgainSendsTheIdleCodeNotTheLastByteOfItsPreviousUse) {
  WriteProgram(SyntheticProgram());
  VelmoraAdapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  Join();
  Run(10);
  auto* from = static_cast<VelmoraBChannel*>(adapter->Line(0)->BChannelAt(0));
  auto* to = static_cast<VelmoraBChannel*>(adapter->Line(1)->BChannelAt(0));
  from->SetSlot(3);
  to->SetSlot(3);
  // A handler that always has something to send, ending in 0x7E (as an
  // HDLC handler sends flags while it has no frame).
  auto sender = testing_support::Attach(from, [](uint8_t* out, uint16_t room) -> uint16_t {
    if (room < 3) return 0;
    out[0] = 0x11;
    out[1] = 0x22;
    out[2] = 0x7E;
    return 3;
  });
  auto receiver = testing_support::Attach(to);
  // The channel hands its blocks over on the bus's interrupt thread too,
  // under DriverLock: the test reads what was heard under it.
  auto heard = [](const RefPtr<testing_support::ScriptHandler>& handler) {
    DriverLockGuard lock;
    return handler->received;
  };
  auto heardFlag = [&] {
    const Bytes bytes = heard(receiver);
    return std::find(bytes.begin(), bytes.end(), uint8_t(0x7E)) != bytes.end();
  };
  for (int ms = 0; ms < 200 && !heardFlag(); ms += 10) Run(10);
  ASSERT_TRUE(heardFlag());
  from->SetSlot(VelmoraBChannel::kNone);
  to->SetSlot(VelmoraBChannel::kNone);
  Run(10);  // what the DSP still held of the first use is sent
  // The next use of both channels, nothing to send yet: the line hears
  // idle, not the last byte of the previous use repeated.
  from->SetSlot(3);
  to->SetSlot(3);
  auto again = testing_support::Attach(to);
  for (int ms = 0; ms < 200 && heard(again).size() < 64; ms += 10) Run(10);
  const Bytes idle = heard(again);
  ASSERT_GE(idle.size(), 64u);
  for (size_t i = 0; i < idle.size(); ++i) ASSERT_EQ(idle[i], 0xFF) << "byte " << i;
}

TEST_F(VelmoraTest, TheSubsystemIdChoosesTheVariant) {
  struct Case {
    uint32_t id;
    const char* name;
    size_t lines;
  } const cases[] = {
      {0x12340101, "Velmora Karst 1", 1},    {0x12340102, "Velmora Karst 1", 1},
      {0xEFBEADDE, "Velmora Karst 1", 1},    {0x12340103, "Velmora Karst 2", 2},
      {0x12340104, "Velmora Karst 2", 2},    {0x12340105, "Velmora Karst 1 NT", 1},
      {0x12340107, "Velmora Karst 1 NT", 1}, {0x12340106, "Velmora Karst 2 NT", 2},
      {0x12340108, "Velmora Karst 2 NT", 2}, {0x12340109, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id);
    AdapterContext context;
    context.Location1 = c.id;
    context.row = &ModelTable[46];
    Adapter* built = CreateVelmoraAdapter(context);
    if (!c.name) {
      EXPECT_EQ(built, nullptr);
      continue;
    }
    ASSERT_NE(built, nullptr);
    RefPtr<Adapter> hold(built);
    EXPECT_STREQ(built->Name(), c.name);
    EXPECT_EQ(built->ControllerCount(), c.lines);
    built->Shutdown();
  }
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

TEST_F(VelmoraTest, TheCadencePathTakesTheSlotsEntryAndGivesItBack) {
  WriteProgram(SyntheticProgram());
  VelmoraAdapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  auto* channel = static_cast<VelmoraBChannel*>(adapter->Line(0)->BChannelAt(0));
  // Without a line time slot there is nothing to switch.
  channel->Spare19(1);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 3), 0);
  channel->SetSlot(3);
  ASSERT_EQ(board_.Memory(velmora::kCrossbar + 3), 68);
  channel->Spare19(1);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 3), 66);
  channel->Spare19(1);  // already on: the saved entry stays the channel's
  channel->Spare19(0);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 3), 68);
  channel->Spare19(0);  // already off: nothing written
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 3), 68);
  channel->SetSlot(VelmoraBChannel::kNone);
}

TEST_F(VelmoraTest, SixtyDspChannelsServeBothLinesAndAFreedOneIsTakenAgain) {
  WriteProgram(SyntheticProgram());
  VelmoraAdapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->State(), ADAPTER_ON);
  std::vector<VelmoraBChannel*> channels;
  for (size_t line = 0; line < 2; ++line) {
    for (size_t i = 0; i < 30; ++i) {
      auto* channel = static_cast<VelmoraBChannel*>(adapter->Line(line)->BChannelAt(i));
      channel->SetSlot(uint16_t(i + 1));
      channels.push_back(channel);
    }
  }
  EXPECT_EQ(adapter->ActiveDspChannels(), 60);
  EXPECT_EQ(board_.ActiveChannels(), 60);
  EXPECT_EQ(channels.back()->DspPosition(), 68 + 59);
  // The lowest free DSP channel goes to the next channel switched in.
  channels[0]->SetSlot(VelmoraBChannel::kNone);
  EXPECT_EQ(adapter->ActiveDspChannels(), 59);
  EXPECT_EQ(adapter->DspChannel(0), nullptr);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 1), 64);
  channels[0]->SetSlot(1);
  EXPECT_EQ(channels[0]->DspPosition(), 68);
  EXPECT_EQ(adapter->ActiveDspChannels(), 60);
  EXPECT_EQ(board_.Memory(velmora::kCrossbar + 1), 68);
  for (VelmoraBChannel* channel : channels) channel->SetSlot(VelmoraBChannel::kNone);
  EXPECT_EQ(adapter->ActiveDspChannels(), 0);
}

}  // namespace
}  // namespace morvane
