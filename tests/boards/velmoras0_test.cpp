// ctest-labels: boards boards-dsp
// The multi-port S0 board with DSP and CPLD in-process above the simulated
// bus: switching on (EEPROM, CPLD left alone, programmed, retried with
// doubled waits or refused, DSP boot order and its acknowledge), the
// parameter memory held to the DSP's map, the B slots, the clock port, and
// the interrupt path against a DSP that misbehaves.
#include "morvane/boards/velmoras0.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/orlune/lock.h"
#include "platform/paths.h"
#include "platform/sim_velmoras0.h"
#include "tests/adapter/loopback_env.h"
#include "tests/boards/cpld_stream_builder.h"
#include "tests/boards/trace_texts.h"
#include "tests/system/bus_env.h"

namespace morvane {
namespace {

using morvane::testing::Bytes;
using morvane::testing::DrainTracedTexts;
using morvane::testing::HasText;
using morvane::testing::HasTextStarting;
using platform::sim::SimVelmoraS0;
using namespace velmoras0;

// What AddBoard needs to describe one model: the name gives the model code and the device
// description, the subsystem id goes into both the configuration record and the PCI identity, and
// nt makes port 1 the network side.
struct BoardRow {
  const char* name;
  uint32_t subsystem;
  unsigned ports;
  bool nt;
};
constexpr BoardRow kLisk2Nt = {"Velmora Lisk 2 NT", 0x12340304, 2, true};
constexpr BoardRow kLisk4 = {"Velmora Lisk 4", 0x12340302, 4, false};

// Each test gets its own state folder with a valid DSP image but no CPLD file, so a board switches
// on only if its CPLD already carries the expected user code or the test writes a stream. Tests
// shape the simulated board through setUpBoard, then call AddBoard.
class VelmoraS0Test : public testing::BusDriverTest {
 protected:
  void SetUp() override {
    BusDriverTest::SetUp();
    state_ = testing_support::ScratchDir() + "/velmoras0-state";
    std::filesystem::create_directories(state_ + "/firmware");
    platform::SetStateDirectory(state_);
    platform::SetFirmwareDirectory("");
    // Written before any board is added, because switching on reads the image. Tests that want
    // another size overwrite it.
    WriteFile(kDspFile, Program());
  }
  void TearDown() override {
    // A test that removes its board itself must set pdo_ to null, or the same device would be
    // removed a second time here.
    if (pdo_) Remove(pdo_);
    BusDriverTest::TearDown();
    platform::SetStateDirectory("");
    std::filesystem::remove_all(state_);
  }

  // A repeating byte pattern of the requested length. The default size is the one the driver
  // accepts, 7136 bytes, so kProgramWords - 1 gives the 7134 bytes of the short-program case.
  static Bytes Program(size_t words = kProgramWords) {
    Bytes image(words * 2);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
    return image;
  }
  // Opening the stream truncates an earlier file, so a shorter image really replaces a longer one.
  // The stream closes on return, before a following AddBoard lets the driver read the file.
  void WriteFile(const char* name, const Bytes& bytes) {
    std::ofstream out(state_ + "/firmware/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  std::string FirmwareFile(const char* name) const { return state_ + "/firmware/" + name; }

  // Applies the configuration, builds the simulated board, plugs it into the bus and starts the
  // driver on it, then returns the adapter found in AdapterMap, or null. The adapter is returned
  // even when switching on failed, so callers check State(). An earlier board must be removed
  // first, since board_ is replaced here and the search takes the first match.
  VelmoraS0Adapter* AddBoard(const BoardRow& row = kLisk2Nt) {
    using namespace morvane::testing;
    Bytes lines;  // port 1 of an NT model the network side
    // For kLisk2Nt this gives NTMode 0 for port 0 and 1 for port 1; for kLisk4 all four ports get
    // 0. Each port has two B channels.
    for (unsigned p = 0; p < row.ports; ++p) {
      const Bytes line = CapiLine({Dword(cfgkey::NTMode, row.nt && p == 1 ? 1 : 0)}, 2);
      lines.insert(lines.end(), line.begin(), line.end());
    }
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), AdapterRec(ComputeModelCode(row.name), 0xFFFF, row.subsystem, {lines})});
    EXPECT_TRUE(ApplyConfiguration(block.data(), block.size()));
    board_ = std::make_unique<SimVelmoraS0>(row.ports);
    // Runs before the function is on the bus, so the EEPROM, TAP and DSP behaviour is already in
    // place when the driver first looks at the board.
    setUpBoard(*board_);
    function_ = bus_->AddPciFunction(SimVelmoraS0::Identity(row.subsystem), SimVelmoraS0::Bars(), board_.get());
    board_->SetFunction(function_);
    pdo_ = function_->Pdo();
    char hardwareId[64];
    std::snprintf(hardwareId, sizeof hardwareId, "PCI\\VEN_104C&DEV_AC60&SUBSYS_%08X", row.subsystem);
    AddAndStart(pdo_, function_->Resources(), row.name, hardwareId);
    Settle();
    // The map belongs to the driver, so it is walked under DriverLock; the guard releases it on
    // either return.
    DriverLockGuard lock;
    for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it))
      if (auto* adapter = dynamic_cast<VelmoraS0Adapter*>(static_cast<Adapter*>(it->value))) return adapter;
    return nullptr;
  }

  // Must be set before AddBoard to have an effect. It stays set for later AddBoard calls in the
  // same test, so loops over cases assign it anew on each pass.
  std::function<void(SimVelmoraS0&)> setUpBoard = [](SimVelmoraS0&) {};
  std::string state_;
  std::unique_ptr<SimVelmoraS0> board_;
  platform::sim::SimPciFunction* function_ = nullptr;
  platform::DEVICE_OBJECT* pdo_ = nullptr;
};

TEST_F(VelmoraS0Test, MatchingCpldIsLeftAloneAndTheDspBootsInOrder) {
  setUpBoard = [](SimVelmoraS0& board) {
    // The serial number lies low byte first from EEPROM address 32: 21 43 05 00 reads as
    // 0x00054321.
    const uint8_t serial[4] = {0x21, 0x43, 0x05, 0x00};
    for (size_t i = 0; i < 4; ++i) board.SetEeprom(32 + i, serial[i]);
  };
  DrainTracedTexts();
  VelmoraS0Adapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->State(), 2);
  EXPECT_EQ(adapter->SerialNumber, 0x054321u);
  // The steps of one boot attempt, in the order the DSP needs them. A failed attempt repeats all
  // four, which the block base test counts.
  EXPECT_EQ(board_->BootSteps(), (std::vector<std::string>{"reset", "boot", "program", "start"}));
  EXPECT_TRUE(board_->DspRunning());
  // The write that unmasks the board's interrupt; the HostBehind test uses the same value at the
  // same register to lift the mask.
  EXPECT_EQ(board_->ControlWrite(0x08), 0xC0000001u);
  EXPECT_EQ(board_->Tap().Count().userCodeReads, 1u);
  // The user code was read once and matched, so no cell is written, and the absent CPLD file does
  // not keep the board off.
  EXPECT_EQ(board_->Tap().Count().cellWrites, 0u);
  ASSERT_EQ(adapter->ControllerCount(), 2u);
  EXPECT_STREQ(adapter->Port(1)->manufacturer, "Halvern Telekommunikation");
  // A port's block lies 0x100 words after that of the port before it; the interrupt tests reach
  // port 1 at kPort0 + 0x100 in the same way.
  EXPECT_EQ(adapter->Port(1)->BlockBase(), 0x2900);
  // Activation: terminal and network ring commands.
  EXPECT_EQ(board_->Commands(0), (std::vector<uint16_t>{0x8181, 0x8402, 0x8004}));
  EXPECT_EQ(board_->Commands(1), (std::vector<uint16_t>{0x8180, 0x8402, 0x8004}));
  const auto texts = DrainTracedTexts();
  EXPECT_TRUE(HasText(texts, "SubVendor = 12340304"));
  EXPECT_TRUE(HasText(texts, "Creating VelmoraS0Controller 01"));
  EXPECT_FALSE(HasTextStarting(texts, "  -- CPLD USERCODE"));
  // Removed here rather than in TearDown so that the register write made on removal can still be
  // checked; board_ outlives the device.
  Remove(pdo_);
  pdo_ = nullptr;
  // Removal leaves the interrupt masked: this is the mask write that the HostBehind test makes by
  // hand.
  EXPECT_EQ(board_->ControlWrite(0x0C), 0xC4000001u);
}

// One state of the CPLD and its file, with the expected outcome. A code of 0 or a floating TDO
// stands for a TAP that does not answer, and corruptWrites is the number of stores that came too
// early for the part.
struct CpldCase {
  const char* name;
  uint32_t code;
  bool floating;
  uint32_t programClocks;  // the TAP's; the stream waits 10 clocks a store
  enum { kGood, kNone, kTruncated } file;
  bool on;
  const char* trace;  // %s: the CPLD file's path
  uint32_t corruptWrites;
};

// A part needing 40 clocks takes the stream at the first attempt, one needing 60 spoils one write
// before the doubled waits suffice, and one needing a million spoils seven before the driver gives
// up and the board stays off.
TEST_F(VelmoraS0Test, CpldIsProgrammedOnlyFromACheckedStreamAndNeverOnNoTap) {
  const CpldCase cases[] = {
      {"programmed at once", 0x11111111, false, 40, CpldCase::kGood, true, "  -- CPLD USERCODE = 11111111, Current = 38443644", 0},
      {"doubled waits", 0x11111111, false, 60, CpldCase::kGood, true, "  -- CPLD USERCODE = 11111111, Current = 38443644", 1},
      {"never", 0x11111111, false, 1000000, CpldCase::kGood, false, "Error programming CPLD", 7},
      {"floating TDO", 0, true, 0, CpldCase::kGood, false, "Failed to enable Velmora Lisk 2 NT: CPLD does not answer, not programmed", 0},
      {"no TAP", 0, false, 0, CpldCase::kGood, false, "Failed to enable Velmora Lisk 2 NT: CPLD does not answer, not programmed", 0},
      {"file missing", 0x11111111, false, 0, CpldCase::kNone, false, "Failed to enable Velmora Lisk 2 NT: CPLD program %s missing", 0},
      {"file truncated", 0x11111111, false, 0, CpldCase::kTruncated, false, "Failed to enable Velmora Lisk 2 NT: CPLD program %s refused at record ", 0},
  };
  for (const CpldCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so the stream of the case before must go, or the missing-file
    // case would find it.
    std::filesystem::remove(FirmwareFile(kCpldFile));
    const Bytes stream = testing::SyntheticCpldProgram(kUserCode, 10);
    if (c.file == CpldCase::kGood) WriteFile(kCpldFile, stream);
    // Cutting five bytes off the end leaves the beginning of the stream intact, so the refusal
    // shows that the driver checks it to the end before it programs anything.
    if (c.file == CpldCase::kTruncated) WriteFile(kCpldFile, Bytes(stream.begin(), stream.end() - 5));
    setUpBoard = [&c](SimVelmoraS0& board) {
      board.Tap().SetUserCode(c.code);
      board.Tap().SetStuckTdo(c.floating);
      board.Tap().SetProgramClocks(c.programClocks);
    };
    DrainTracedTexts();
    VelmoraS0Adapter* adapter = AddBoard();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->State() == 2, c.on);
    EXPECT_EQ(board_->DspRunning(), c.on);
    EXPECT_EQ(board_->Tap().Count().corruptWrites, c.corruptWrites);
    if (c.on) {
      EXPECT_EQ(board_->Tap().UserCode(), kUserCode);
    }
    // With no usable stream or no answering TAP, not one cell may be written, as a half-programmed
    // CPLD would be worse than an old one. The case that never succeeds is left out, since it does
    // write.
    if (c.file != CpldCase::kGood || c.floating || c.code == 0) {
      EXPECT_EQ(board_->Tap().Count().cellWrites, 0u);
    }
    char text[512];
    std::snprintf(text, sizeof text, c.trace, FirmwareFile(kCpldFile).c_str());
    // Compared by its beginning only, because the refusal text goes on with a record number.
    EXPECT_TRUE(HasTextStarting(DrainTracedTexts(), text)) << text;
    Remove(pdo_);
    pdo_ = nullptr;
  }
}

// One answer of the DSP to its start word, or one size of its program file. A base of -1 leaves
// the block base unstuck, and a null trace means no failure text is expected.
struct BootCase {
  const char* name;
  int base;  // what 0x2780 shows after the start word
  size_t words;
  bool on;
  const char* trace;
};

// The driver takes a block base from 0x3000 to 0x3FFF as the DSP's acknowledge, so the cases sit
// on both sides of each limit.
TEST_F(VelmoraS0Test, DspAnswersOnlyWithABlockBaseFrom0x3000) {
  const BootCase cases[] = {
      {"0x2FFF", 0x2FFF, kProgramWords, false, "Failed to boot DSP"},
      {"0x3000", 0x3000, kProgramWords, true, nullptr},
      {"0x3FFF", 0x3FFF, kProgramWords, true, nullptr},
      {"0x4000", 0x4000, kProgramWords, false, "Failed to boot DSP"},
      {"short program", -1, kProgramWords - 1, false, "Failed to enable Velmora Lisk 2 NT: DSP program %s has 7134 bytes, not 7136"},
  };
  for (const BootCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(kDspFile, Program(c.words));
    setUpBoard = [&c](SimVelmoraS0& board) { board.StickBlockBase(c.base); };
    DrainTracedTexts();
    VelmoraS0Adapter* adapter = AddBoard();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->State() == 2, c.on);
    // A file of the wrong size is refused before the DSP is touched, a good base needs one
    // attempt, and a bad base is tried four times. With four steps an attempt, that makes 0, 4 or
    // 16 boot steps.
    const size_t tries = c.words != kProgramWords ? 0 : c.on ? 1 : 4;
    EXPECT_EQ(board_->BootSteps().size(), 4 * tries);
    if (c.trace) {
      char text[512];
      std::snprintf(text, sizeof text, c.trace, FirmwareFile(kDspFile).c_str());
      EXPECT_TRUE(HasText(DrainTracedTexts(), text)) << text;
    }
    Remove(pdo_);
    pdo_ = nullptr;
  }
}

TEST_F(VelmoraS0Test, MissingOrInvalidEepromKeepsTheBoardOff) {
  for (auto [state, text] : {std::pair<uint8_t, const char*>{0x00, "Serial EEPROM not found"}, {0xC0, "Serial EEPROM invalid"}}) {
    // The init-capture copies the value, since C++17 does not let a lambda capture a structured
    // binding directly.
    setUpBoard = [state = state](SimVelmoraS0& board) { board.SetEepromState(state); };
    DrainTracedTexts();
    VelmoraS0Adapter* adapter = AddBoard();
    ASSERT_NE(adapter, nullptr);
    EXPECT_NE(adapter->State(), 2);
    EXPECT_TRUE(HasText(DrainTracedTexts(), std::string("Failed to enable Velmora Lisk 2 NT: ") + text));
    // The EEPROM is checked before the DSP is booted, so a failure there leaves no boot step
    // behind.
    EXPECT_TRUE(board_->BootSteps().empty());
    Remove(pdo_);
    pdo_ = nullptr;
  }
}

// The offset counts 16-bit words and the length counts bytes, low byte first: four bytes at 0x3FFE
// fill 0x3FFE with 0x1234 and 0x3FFF, the last word of the map, with 0x5678.
TEST_F(VelmoraS0Test, ParameterMemoryStaysInsideTheDspMap) {
  VelmoraS0Adapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  const uint8_t data[4] = {0x34, 0x12, 0x78, 0x56};
  adapter->WriteEeprom(data, 0x3FFE, 4);
  EXPECT_EQ(board_->Memory(0x3FFE), 0x1234);
  EXPECT_EQ(board_->Memory(0x3FFF), 0x5678);
  uint8_t back[4] = {};
  adapter->ReadEeprom(back, 0x3FFE, 4);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(data, data + 4));
  struct Refused {
    uint32_t offset, length;
  } refused[] = {{0x3FFF, 4}, {0x4000, 2}, {0xFFFFFFFF, 2}, {0, 0x10000}};
  // Marks the word that an address wrapped round to 0, or the oversized transfer from 0, would
  // overwrite.
  board_->SetMemory(0x0000, 0xAAAA);
  for (const Refused& r : refused) {
    std::vector<uint8_t> bytes(r.length, 0x55);
    adapter->WriteEeprom(bytes.data(), r.offset, r.length);
    adapter->ReadEeprom(bytes.data(), r.offset, r.length);
    // An accepted write read back would leave 0x55 here too, so the memory checks after the loop
    // are needed as well.
    EXPECT_EQ(bytes, std::vector<uint8_t>(r.length, 0x55)) << r.offset;
  }
  EXPECT_EQ(board_->Memory(0x3FFF), 0x5678);
  EXPECT_EQ(board_->Memory(0x0000), 0xAAAA);
}

// Slots are numbered two to a port: port 3 has slot 6 for line channel 1 and slot 7 for line
// channel 2. Line channel 0 means not connected.
TEST_F(VelmoraS0Test, MuxingFromLineChannelOneToTwoMovesTheSlot) {
  VelmoraS0Adapter* adapter = AddBoard(kLisk4);
  ASSERT_NE(adapter, nullptr);
  VelmoraS0Controller* port = adapter->Port(3);
  IomBChannel* channel = port->B(0);
  port->SetMux(channel, 0, 1);
  EXPECT_EQ(adapter->Slot(6), channel);
  // Puts something other than idle into slot 6, so that the 0xFFFF found later must come from the
  // move.
  for (uint16_t base : kTxBuffers) board_->SetMemory(uint16_t(base + 32 * 6), 0x1111);
  DrainTracedTexts();
  port->SetMux(channel, 1, 2);
  EXPECT_EQ(adapter->Slot(6), nullptr);
  EXPECT_EQ(adapter->Slot(7), channel);
  // Each slot has 32 words in every transmit buffer. The first word of the slot left and the last
  // word of the slot taken are looked at: the old slot must not go on sending stale data, and the
  // new one must start idle.
  for (uint16_t base : kTxBuffers) {
    EXPECT_EQ(board_->Memory(uint16_t(base + 32 * 6)), 0xFFFF);
    EXPECT_EQ(board_->Memory(uint16_t(base + 32 * 7 + 31)), 0xFFFF);
  }
  EXPECT_TRUE(HasTextStarting(DrainTracedTexts(), "03 SetMux("));
}

TEST_F(VelmoraS0Test, ClockPortIsHandedOnAndNeverTakenInMasterMode) {
  VelmoraS0Adapter* adapter = AddBoard(kLisk4);
  ASSERT_NE(adapter, nullptr);
  DrainTracedTexts();
  adapter->Port(0)->SetClock();
  // Port 0 already holds the clock, so port 2's request only waits; it is served when port 0 lets
  // go.
  adapter->Port(2)->SetClock();
  EXPECT_EQ(adapter->ClockPort(), 0);
  // The port's usual terminal command 0x8181 with bit 0x40 added; giving the clock back sends
  // 0x8181 again.
  EXPECT_EQ(board_->Commands(0).back(), 0x81C1);
  adapter->Port(0)->ClrClock();
  EXPECT_EQ(adapter->ClockPort(), 2);
  EXPECT_EQ(board_->Commands(0).back(), 0x8181);
  EXPECT_EQ(board_->Commands(2).back(), 0x81C1);
  const auto texts = DrainTracedTexts();
  EXPECT_TRUE(HasText(texts, "SetClock 00"));
  EXPECT_TRUE(HasText(texts, "ClrClock 00"));
  EXPECT_TRUE(HasText(texts, "SetClock 02"));
  // Frees the clock first, so that the -1 at the end shows that port 1's request was not taken in
  // master mode.
  adapter->Port(2)->ClrClock();
  adapter->MasterMode = 1;
  adapter->Port(1)->SetClock();
  EXPECT_EQ(adapter->ClockPort(), -1);
}

// ---- the interrupt path against a misbehaving DSP ---------------------------

class VelmoraS0InterruptTest : public VelmoraS0Test {
 protected:
  // Raises the board's interrupt without switching a block and waits until the driver has served
  // it. What a test wrote into DSP memory beforehand is what the service finds.
  void Serve() {
    board_->Signal();
    Settle();
  }
  static constexpr uint16_t kPort0 = kPortBlocks;
};

TEST_F(VelmoraS0InterruptTest, CiCodesMoveTheMachineAndNtIgnoresNotReady) {
  VelmoraS0Adapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  // One bit for each port: bits 0 and 1 report both ports as not ready.
  board_->SetMemory(kNotReady, 0x0003);
  // The code sits above the two lowest bits of the word, so 12 is stored as 0x30 and 15 as 0x3C.
  board_->SetMemory(kPort0 + kCiReceived, 12 << 2);          // activated
  board_->SetMemory(kPort0 + 0x100 + kCiReceived, 12 << 2);
  Serve();
  EXPECT_EQ(adapter->Port(0)->L1State(), IomController::kF7);
  EXPECT_EQ(adapter->Port(1)->L1State(), IomController::kF7);
  EXPECT_EQ(adapter->Port(0)->NotReady(), 1);
  EXPECT_EQ(adapter->Port(1)->NotReady(), 0) << "the network side ignores its bit";
  EXPECT_EQ(board_->Memory(kPort0 + kCiCommand), adapter->Port(0)->CiOut());
  board_->SetMemory(kPort0 + kCiReceived, 15 << 2);  // deactivated
  Serve();
  EXPECT_EQ(adapter->Port(0)->L1State(), 10);
}

TEST_F(VelmoraS0InterruptTest, HostileReceivePiecesAreRefusedAndBounded) {
  VelmoraS0Adapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  DrainTracedTexts();
  // A piece claiming 65 bytes; the write index 40 pieces ahead.
  board_->SetMemory(kPort0 + kRxPieces[0], 65);
  board_->SetMemory(kPort0 + kRxPieces[1], 0xFFFF);
  board_->SetMemory(kPort0 + kRxRead, 0);
  board_->SetMemory(kPort0 + kRxWrite, 40);
  Serve();
  // Refused pieces are still consumed: the read index moves from 0 to 2, so a bad piece cannot
  // block the queue, and a write index of 40 cannot keep the interrupt service in a long loop.
  EXPECT_EQ(board_->Memory(kPort0 + kRxRead), 2) << "two pieces a service at most";
  const auto texts = DrainTracedTexts();
  EXPECT_TRUE(HasText(texts, "00: D piece of 0041 bytes refused"));
  EXPECT_TRUE(HasText(texts, "00: D piece of FFFF bytes refused"));
}

TEST_F(VelmoraS0InterruptTest, BlocksMoveOnlyWhenTheBaseChangesAndStaysInTheMap) {
  VelmoraS0Adapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  VelmoraS0Controller* port = adapter->Port(0);
  port->SetMux(port->B(0), 0, 1);
  // The first service exchanges at the base the boot left (0x3000).
  const uint16_t tx = uint16_t(0x3000 + kTxBlockOffset);
  Serve();
  EXPECT_NE(board_->Memory(tx), 0x1234);
  // A DSP whose base sticks brings no exchange, however often it signals.
  board_->SetMemory(tx, 0x1234);
  // The same base as the one last served, so the driver sees no new block and the marker must
  // survive.
  board_->StickBlockBase(0x3000);
  for (int i = 0; i < 3; ++i) board_->SwitchBlock();
  Settle();
  EXPECT_EQ(board_->Memory(tx), 0x1234);
  // Moving again, the slot's transmit block is written at every new base.
  board_->StickBlockBase(-1);
  // The base alternates between 0x3000 and 0x3200, and the marker lies in the block at 0x3000, so
  // it takes two switches before that block is written again.
  board_->SwitchBlock();  // 0x3200
  Settle();
  board_->SwitchBlock();  // 0x3000
  Settle();
  EXPECT_NE(board_->Memory(tx), 0x1234);
  // A base whose transmit blocks would leave the map.
  DrainTracedTexts();
  // Both bases would pass the range check at boot, so the exchange must check the room behind them
  // itself: 0x3E00 leaves 0x200 words to the end of the map, 0x3F00 only 0x100. Exactly one trace
  // is expected from the two services.
  board_->SetMemory(kBlockBase, 0x3E00);
  Serve();
  board_->SetMemory(kBlockBase, 0x3F00);
  Serve();
  const auto texts = DrainTracedTexts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.find("block base") != std::string::npos; }), 1);
}

// A bus run in real time asks the board whether its host is behind: from
// the switch of a block until the host has acknowledged it and finished
// its service, and never while the host keeps the interrupt masked.
TEST_F(VelmoraS0InterruptTest, TheBoardHoldsItsBusUntilTheHostHasServedTheSwitchedBlock) {
  VelmoraS0Adapter* adapter = AddBoard();
  ASSERT_NE(adapter, nullptr);
  // Lets the work left over from switching on finish, so that the board starts this test with
  // nothing outstanding.
  Settle();
  EXPECT_FALSE(board_->HostBehind());
  {
    DriverLockGuard lock;  // the driver's interrupt service waits for it
    board_->SwitchBlock();
    EXPECT_TRUE(board_->HostBehind()) << "switched, not yet acknowledged";
    board_->WriteBar(0, 0x0C, 4, 0xC4000001);  // masked
    EXPECT_FALSE(board_->HostBehind()) << "a host that masks the board holds nothing";
    // Unmasked again, the board is still behind: the driver could not acknowledge the block while
    // this test holds DriverLock.
    board_->WriteBar(0, 0x08, 4, 0xC0000001);
    EXPECT_TRUE(board_->HostBehind());
  }
  // The lock was released at the end of the block above, so the waiting interrupt service can now
  // acknowledge the switch and finish.
  Settle();
  EXPECT_FALSE(board_->HostBehind()) << "served in full";
}

}  // namespace
}  // namespace morvane
