// ctest-labels: boards boards-dsp
// The C6205 DSP board base in-process above the simulated PCI port: the
// switch-on and its failures, the DSP boot as the model records it, the
// EEPROM and the pin register, the block geometry, the B-channel exchange
// through the bus-master ring and the DSP's own ring, slots, crossbar,
// cadence path and LEDs, and the row-0 "Dummy" board.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/boards/c6205_env.h"

namespace morvane::testing {
namespace {

using platform::sim::SimC6205;
using Step = SimC6205::BootStep;

std::string Hex(const char* format, unsigned value) {
  char text[128];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

class C6205Test : public C6205Fixture {
 protected:
  C6205TestBoard* OnBoard(std::initializer_list<Bytes> options = {}) {
    C6205TestBoard* board = AddTestBoard(options);
    if (!board) return nullptr;
    SwitchTo(board, ADAPTER_ON);
    return board->State() == ADAPTER_ON ? board : nullptr;
  }
  C6205BChannel* ChannelOf(size_t line, size_t index) { return board_->lines[line]->Channel(index); }
};

TEST_F(C6205Test, SwitchingOnBootsTheDspInTheDocumentedOrder) {
  chip_.SetEepromWord(16, 0x3456);
  chip_.SetEepromWord(17, 0x0012);
  chip_.SetEepromWord(18, 0x0102);
  C6205TestBoard* board = OnBoard();
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->SerialNumber, 0x123456u);
  EXPECT_EQ(board->BoardWord, 0x0102);
  EXPECT_TRUE(chip_.Running());
  EXPECT_EQ(chip_.BootFault(), "");
  const uint32_t bus = board->BusMasterBuffer().physical;
  ASSERT_NE(bus, 0u);
  const std::vector<SimC6205::BootEvent> expected = {
      {Step::kPark, 0, 6},          {Step::kHdcr, 0, 3},        {Step::kProgram, 8, 1398},
      {Step::kData, 0, 192},        {Step::kMailbox, 0xBF00, bus}, {Step::kMailbox, 0xBF08, 0},
      {Step::kMailbox, 0xBF0C, 0},  {Step::kMailbox, 0xBF18, 4095}, {Step::kMailbox, 0xBF1C, 2u << 25},
      {Step::kStart, 0, SyntheticDspImage(1, 0)[0]}, {Step::kAck, 0xBF0C, 1},
  };
  EXPECT_EQ(chip_.BootRecord(), expected);
  // Word 1 of the image is never written: address 4 keeps the park slot.
  EXPECT_EQ(chip_.ProgramWord(4), 0u);
  EXPECT_EQ(chip_.ProgramWord(8), SyntheticDspImage(3, 0)[2]);
  EXPECT_EQ(chip_.Data(0), SyntheticDspImage(1401, 0)[1400]);
  EXPECT_EQ(board->SlotLimit(), 64);
  EXPECT_EQ(board->ReadPosition(), 0xFFFFFFFFu);
}

TEST_F(C6205Test, ADspThatNeverAcknowledgesLeavesTheBoardParkedAndFreesItsMemory) {
  chip_.RefuseStart(true);
  C6205TestBoard* board = AddTestBoard();
  ASSERT_NE(board, nullptr);
  Texts();
  SwitchTo(board, ADAPTER_ON);
  EXPECT_EQ(board->State(), ADAPTER_STANDBY);
  EXPECT_TRUE(Has(Texts(), "Hm, BootHelper failed for C6205 Test"));
  EXPECT_EQ(chip_.ProgramWord(0), 0x12u);  // parked
  EXPECT_EQ(chip_.Hdcr(), 1u);              // held in warm reset
  EXPECT_FALSE(chip_.InterruptAsserted());
  // The failed start keeps no bus-master memory; the next try takes it anew.
  EXPECT_EQ(device_->allocations, 1);
  EXPECT_EQ(device_->frees, 1);
  EXPECT_FALSE(board->HasBusMasterBuffer());
  chip_.RefuseStart(false);
  SwitchTo(board, ADAPTER_ON);
  EXPECT_EQ(board->State(), ADAPTER_ON);
  EXPECT_EQ(device_->allocations, 2);
  SwitchTo(board, ADAPTER_OFF);
  EXPECT_EQ(device_->frees, 2);
  EXPECT_EQ(chip_.ProgramWord(0), 0x12u);
}

TEST_F(C6205Test, AnImageWrittenBeforeTheResetIsRefusedByTheDsp) {
  C6205TestBoard* board = AddTestBoard();
  ASSERT_NE(board, nullptr);
  // Park and write the program with the DSP still held: the model wants
  // it after the reset, so the start word finds part one missing.
  const std::vector<uint32_t> image = SyntheticDspImage(1400, 192);
  board->WriteDsp(0, 0x12);
  for (uint32_t k = 2; k < 1400; ++k) board->WriteDsp(4 * k, image[k]);
  chip_.WriteBar(2, 4, 4, 3);
  board->WriteDsp(0, image[0]);
  EXPECT_FALSE(chip_.Running());
  EXPECT_EQ(chip_.BootFault(), "part one incomplete at word 2");
}

struct EnableFailure {
  const char* name;
  uint32_t hsrBits;
  bool memory;
  bool windows;
  const char* text;  // %s: the EECTL value or resources
};

const EnableFailure kEnableFailures[] = {
    {"NoEeprom", 0x00, true, true, "Failed to enable C6205 Test: Serial EEPROM not found (EECTL=00000004)"},
    {"Bit3Only", 0x08, true, true, "Failed to enable C6205 Test: Serial EEPROM not found (EECTL=00000004)"},
    {"Invalid", 0x18, true, true, "Failed to enable C6205 Test: Serial EEPROM invalid (EECTL=00000004)"},
    {"NoBusMaster", 0x10, false, true, "Failed to enable C6205 Test: Bus master memory"},
    {"NoWindows", 0x10, true, false, nullptr},
};

class C6205EnableFailure : public C6205Test, public ::testing::WithParamInterface<EnableFailure> {};

TEST_P(C6205EnableFailure, LeavesTheStateAndTheBoardAlone) {
  const EnableFailure& c = GetParam();
  chip_.SetEepromState(c.hsrBits);
  C6205TestBoard* board = AddTestBoard();
  ASSERT_NE(board, nullptr);
  device_->giveMemory = c.memory;
  if (!c.windows) device_->Resources().memory1 = nullptr;
  board->SetBusAccess(device_, &device_->Resources());
  Texts();
  SwitchTo(board, ADAPTER_ON);
  EXPECT_EQ(board->State(), ADAPTER_STANDBY);
  EXPECT_TRUE(chip_.BootRecord().empty());
  const auto texts = Texts();
  if (c.text) {
    EXPECT_TRUE(Has(texts, c.text)) << (texts.empty() ? "" : texts.front());
  } else {
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front().rfind("Failed to enable C6205 Test: PCI config invalid (", 0), 0u) << texts.front();
  }
  EXPECT_EQ(device_->allocations, device_->frees);
}

INSTANTIATE_TEST_SUITE_P(Cases, C6205EnableFailure, ::testing::ValuesIn(kEnableFailures),
                         [](const ::testing::TestParamInfo<EnableFailure>& info) { return std::string(info.param.name); });

TEST_F(C6205Test, EepromWithoutSerialNumberGivesNoneAndHardwareWordZero) {
  for (uint16_t word : {16, 17, 18}) chip_.SetEepromWord(word, 0xFFFF);
  C6205TestBoard* board = OnBoard();
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->SerialNumber, 0xFFFFFFFFu);
  EXPECT_EQ(board->BoardWord, 0);
}

TEST_F(C6205Test, EepromRequestsStayWithinTheThirtyTwoWordsAndThePinRegister) {
  C6205TestBoard* board = AddTestBoard();
  ASSERT_NE(board, nullptr);
  for (size_t i = 0; i < 32; ++i) chip_.SetEepromWord(i, uint16_t(0x1100 + i));
  uint8_t out[8] = {};
  board->ReadEeprom(out, 3, 4);
  EXPECT_EQ(Bytes(out, out + 4), Bytes({0x03, 0x11, 0x04, 0x11}));
  const uint8_t data[3] = {0xA1, 0xA2, 0xA3};
  board->WriteEeprom(data, 30, 3);
  EXPECT_EQ(chip_.EepromWord(30), 0xA2A1);
  EXPECT_EQ(chip_.EepromWord(31), 0x11A3);
  EXPECT_EQ(chip_.EepromWord(29), 0x111D);  // the rest written back unchanged
  // The pin register: 4 bytes when the count allows it.
  const uint8_t pins[4] = {0x00, 0x3E, 0x00, 0x00};
  board->WriteEeprom(pins, 1024, 4);
  EXPECT_EQ(chip_.PinRegister(), 0x3E00u);
  uint8_t back[4] = {};
  board->ReadEeprom(back, 1020, 4);
  EXPECT_EQ(Bytes(back, back + 4), Bytes(pins, pins + 4));

  struct Hostile {
    uint32_t index, count;
  } const hostile[] = {{32, 2}, {31, 3}, {0, 65}, {16, 40}, {33, 0}, {1000, 23}, {1022, 2}, {0xFFFFFFFF, 1},
                       {1024, 0}, {1024, 3}};
  for (const Hostile& h : hostile) {
    SCOPED_TRACE(::testing::Message() << h.index << "/" << h.count);
    const uint32_t commands = chip_.EepromCommands();
    const uint32_t pinsBefore = chip_.PinRegister();
    std::vector<uint8_t> buffer(h.count + 8, 0x5A);
    board->WriteEeprom(buffer.data(), h.index, h.count);
    board->ReadEeprom(buffer.data(), h.index, h.count);
    EXPECT_EQ(buffer, std::vector<uint8_t>(h.count + 8, 0x5A));
    EXPECT_EQ(chip_.EepromCommands(), commands);
    EXPECT_EQ(chip_.PinRegister(), pinsBefore);
  }
  EXPECT_EQ(chip_.EepromWord(0), 0x1100);
}

TEST_F(C6205Test, AnEepromThatNeverFinishesFailsTheRequestInsteadOfHanging) {
  C6205TestBoard* board = AddTestBoard();
  ASSERT_NE(board, nullptr);
  chip_.SetEepromWord(0, 0x1234);
  chip_.StallEeprom(true);
  Texts();
  uint8_t out[2] = {0x77, 0x77};
  board->ReadEeprom(out, 0, 2);
  EXPECT_EQ(out[0], 0x77);
  const uint8_t data[2] = {1, 2};
  board->WriteEeprom(data, 0, 2);
  EXPECT_EQ(chip_.EepromWord(0), 0x1234);
  EXPECT_TRUE(Has(Texts(), Hex("Adap %02X: EEPROM command 00000002 at 00000000 timed out", board->Number())));
  // A switch-on still works; the serial number stays unknown.
  SwitchTo(board, ADAPTER_ON);
  EXPECT_EQ(board->State(), ADAPTER_ON);
  EXPECT_EQ(board->SerialNumber, 0xFFFFFFFFu);
}

TEST(C6205Geometry, LatencyGivesTheBlockAndIsLimitedToSixteen) {
  struct Case {
    uint32_t latency, d, e, block, mask;
  } const cases[] = {
      {0, 2, 16, 2048, 4095},      {2, 2, 16, 2048, 4095},       {3, 3, 32, 4096, 8191},
      {4, 4, 32, 4096, 8191},      {8, 8, 64, 8192, 16383},      {16, 16, 128, 16384, 32767},
      {17, 16, 128, 16384, 32767}, {32, 16, 128, 16384, 32767},  {0xFFFFFFFF, 16, 128, 16384, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latency);
    const c6205::Geometry g = c6205::GeometryFor(c.latency);
    EXPECT_EQ(g.latency, c.d);
    EXPECT_EQ(g.cellBytes, c.e);
    EXPECT_EQ(g.blockSize, c.block);
    EXPECT_EQ(g.ringMask, c.mask);
    // Both rings stay within their half of the bus-master buffer.
    EXPECT_LE(g.ringMask + 1, c6205::kBusMasterTx);
  }
}

TEST_F(C6205Test, TheFirstBlockIsIdleAndAShortTransmitRepeatsItsLastByte) {
  ASSERT_NE(OnBoard(), nullptr);
  C6205BChannel* channel = ChannelOf(0, 0);
  channel->SetSlot(1);
  EXPECT_EQ(channel->DspPosition(), 132);
  EXPECT_EQ(chip_.Crossbar(132), 4u);  // channel 1 of line 0
  EXPECT_EQ(chip_.Crossbar(4), 132u);
  EXPECT_EQ(chip_.Data(c6205::kRunFlag), 1u);
  EXPECT_EQ(board_->SlotStateOf(0), c6205::kSlotStarting);
  // 3 bytes a block: 0, 1, 2, then 3, 4, 5 ...
  auto receiver = testing_support::Attach(channel, testing_support::Counter(3));
  Bytes sent;
  RunFrames(16, 1, [](uint32_t f) { return uint8_t(0x40 + f); }, &sent);
  // Block 1 was the starting slot's: sent idle, nothing delivered.
  EXPECT_EQ(board_->SlotStateOf(0), c6205::kSlotRunning);
  EXPECT_TRUE(receiver->received.empty());
  sent.clear();
  RunFrames(48, 1, [](uint32_t f) { return uint8_t(0x40 + f); }, &sent);
  ASSERT_EQ(receiver->received.size(), 48u);
  for (size_t i = 0; i < 48; ++i) EXPECT_EQ(receiver->received[i], uint8_t(0x50 + i));
  // The model plays its transmit side a block behind the ring: its idle
  // block, the starting slot's idle block, then 0, 1, 2 and the 2 thirteen
  // more times.
  ASSERT_EQ(sent.size(), 48u);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(sent[i], 0xFF) << i;
  const Bytes data(sent.begin() + 32, sent.end());
  Bytes expected = {0, 1, 2};
  expected.resize(16, 2);
  EXPECT_EQ(data, expected);
  EXPECT_EQ(channel->LastTransmitted(), 8);
  EXPECT_EQ(chip_.Data(c6205::kInterruptCount), 4u);
  channel->SetSlot(c6205::kNone);
}

TEST_F(C6205Test, WithoutBusMasteringTheDspRingCarriesBothDirections) {
  ASSERT_NE(OnBoard({Dword(cfgkey::BusMaster, 0)}), nullptr);
  EXPECT_EQ(chip_.Data(c6205::kBusAddress), 0u);
  C6205BChannel* channel = ChannelOf(1, 4);
  channel->SetSlot(7);
  EXPECT_EQ(chip_.Crossbar(channel->DspPosition()), 7u * 4 + 1);
  auto receiver = testing_support::Attach(channel, testing_support::Counter(16));
  // Line 1's frames: the test plays them on line 0's pacing and its own.
  Bytes sent;
  for (uint32_t f = 0; f < 16 * 6; ++f) {
    uint8_t tx[32] = {}, rx[32] = {};
    rx[7] = uint8_t(f);
    chip_.LineFrameRx(1, rx, 32);
    chip_.LineFrameTx(1, tx, 32);
    sent.push_back(tx[7]);
    ServeInterrupts();
  }
  RunWorkerUntilIdle();
  // Received blocks 2 and 3 (the first went to the starting slot).
  ASSERT_GE(receiver->received.size(), 32u);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(receiver->received[i], uint8_t(16 + i));
  // The cells the host wrote are sent when the DSP comes round to them.
  const auto first = std::find(sent.begin(), sent.end(), uint8_t(0));
  ASSERT_NE(first, sent.end());
  for (size_t i = 0; i < 16 && first + i != sent.end(); ++i) EXPECT_EQ(first[i], uint8_t(i));
  channel->SetSlot(c6205::kNone);
}

TEST_F(C6205Test, OnlyWholeBlocksAreExchangedAndAPartialOneWaits) {
  ASSERT_NE(OnBoard({Dword(cfgkey::Latency, 8)}), nullptr);
  EXPECT_EQ(chip_.Data(c6205::kRingMask), 16383u);
  C6205BChannel* channel = ChannelOf(0, 0);
  channel->SetSlot(1);
  auto receiver = testing_support::Attach(channel, testing_support::Counter(64));
  // One and a half blocks: one block is taken, the half waits.
  chip_.ForcePosition(8192 + 4096);
  ServeInterrupts();
  EXPECT_EQ(board_->ReadPosition(), 8192u);
  EXPECT_EQ(board_->TransmitPosition(), 8192u);
  EXPECT_EQ(chip_.Data(c6205::kTxPosition), 8192u);
  chip_.ForcePosition(8192 + 4096);
  ServeInterrupts();
  EXPECT_EQ(board_->ReadPosition(), 8192u);
  // The rest of that block, and the next one whole.
  chip_.ForcePosition(0);
  ServeInterrupts();
  EXPECT_EQ(board_->ReadPosition(), 0u);
  RunWorkerUntilIdle();
  EXPECT_EQ(receiver->received.size(), 64u);  // the first block went idle to the starting slot
  channel->SetSlot(c6205::kNone);
}

TEST_F(C6205Test, ADspPositionOutsideTheRingIsTracedOnceAndTheExchangeResynchronises) {
  ASSERT_NE(OnBoard(), nullptr);
  C6205BChannel* channel = ChannelOf(0, 0);
  channel->SetSlot(1);
  auto receiver = testing_support::Attach(channel, testing_support::Counter(16));
  Texts();
  chip_.ForcePosition(0x12345678);
  ServeInterrupts();
  chip_.ForcePosition(0xFFFFFFFF);
  ServeInterrupts();
  const std::string text = Hex("Adap %02X: DSP ring position 12345678 outside the ring (mask 00000FFF)", board_->Number());
  const auto texts = Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 1);
  EXPECT_EQ(board_->PositionFaults(), 2u);
  EXPECT_EQ(board_->ReadPosition(), 2048u);  // 0xFFFFFFFF masked, at its block
  RunWorkerUntilIdle();
  EXPECT_TRUE(receiver->received.empty());
  // A sane DSP again: the exchange goes on from there.
  chip_.ForcePosition(0);
  ServeInterrupts();
  EXPECT_EQ(board_->ReadPosition(), 0u);
  channel->SetSlot(c6205::kNone);
}

// A hostile DSP's ring positions, one after another from a running
// exchange: the read position stays within the ring and only whole blocks
// inside it reach the channel.
TEST_F(C6205Test, HostileRingPositionsKeepTheExchangeInsideTheRing) {
  ASSERT_NE(OnBoard(), nullptr);
  C6205BChannel* channel = ChannelOf(0, 0);
  channel->SetSlot(1);
  auto receiver = testing_support::Attach(channel, testing_support::Counter(16));
  struct Case {
    uint32_t position;
    uint32_t read;     // the read position after it
    size_t received;  // bytes the channel has then (the first block is the starting slot's)
  } const cases[] = {
      {0x00001000, 0x000, 0},  {0x00000800, 0x800, 0},  {0x00000800, 0x800, 0},  {0x00000FFF, 0x800, 0},
      {0x00001800, 0x800, 0},  {0xFFFFF800, 0x800, 0},  {0x00000000, 0x000, 16}, {0x7FFFFFFF, 0x800, 16},
      {0x00000001, 0x000, 32}, {0x00000000, 0x000, 32}, {0x00000800, 0x800, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.position);
    chip_.ForcePosition(c.position);
    ServeInterrupts();
    RunWorkerUntilIdle();
    EXPECT_EQ(board_->ReadPosition(), c.read);
    EXPECT_EQ(receiver->received.size(), c.received);
  }
  // Without the interrupt bit the board leaves the interrupt alone.
  for (int i = 0; i < 5; ++i) {
    DriverLockGuard lock;
    EXPECT_EQ(board_->OnInterrupt(), 0u);
  }
  EXPECT_EQ(board_->ReadPosition(), 0x800u);
  channel->SetSlot(c6205::kNone);
}

TEST_F(C6205Test, ReleasingTheLastSlotStopsTheExchangeAndTheNextStartsAtZero) {
  ASSERT_NE(OnBoard(), nullptr);
  C6205BChannel* a = ChannelOf(0, 0);
  C6205BChannel* b = ChannelOf(1, 0);
  a->SetSlot(1);
  b->SetSlot(1);
  EXPECT_EQ(board_->RunningSlots(), 2u);
  RunFrames(16 * 3, 1, [](uint32_t) { return uint8_t(0x33); });
  EXPECT_EQ(board_->ReadPosition(), 2048u);
  a->SetSlot(c6205::kNone);
  EXPECT_EQ(chip_.Data(c6205::kRunFlag), 1u);
  b->SetSlot(c6205::kNone);
  EXPECT_EQ(board_->RunningSlots(), 0u);
  EXPECT_EQ(chip_.Data(c6205::kRunFlag), 0u);
  EXPECT_EQ(board_->ReadPosition(), 0xFFFFFFFFu);
  chip_.ForcePosition(2048);
  ServeInterrupts();
  EXPECT_EQ(board_->ReadPosition(), 0xFFFFFFFFu);
  // Released slots come back oldest first, and both positions restart.
  chip_.SetData(c6205::kTxPosition, 0x777);
  b->SetSlot(2);
  EXPECT_EQ(b->DspPosition(), 132);  // slot 0, released first
  EXPECT_EQ(board_->ReadPosition(), 0u);
  EXPECT_EQ(board_->TransmitPosition(), 0u);
  EXPECT_EQ(chip_.Data(c6205::kTxPosition), 0u);
  EXPECT_EQ(chip_.Data(c6205::kRunFlag), 1u);
  a->SetSlot(2);
  EXPECT_EQ(a->DspPosition(), 133);
  b->SetSlot(c6205::kNone);
  a->SetSlot(c6205::kNone);
}

TEST_F(C6205Test, SlotsEndAtThirtyTwoPerLine) {
  ASSERT_NE(OnBoard(), nullptr);
  std::vector<C6205BChannel*> taken;
  for (size_t line = 0; line < 2; ++line) {
    for (size_t i = 0; i < 30; ++i) {
      C6205BChannel* channel = ChannelOf(line, i);
      channel->SetSlot(uint16_t(i + 1));
      taken.push_back(channel);
    }
  }
  EXPECT_EQ(board_->RunningSlots(), 60u);
  // Four slots are left of 64.
  for (int i = 0; i < 4; ++i) EXPECT_NE(board_->AllocateSlot(nullptr), c6205::kNone);
  EXPECT_EQ(board_->AllocateSlot(nullptr), c6205::kNone);
  for (C6205BChannel* channel : taken) channel->SetSlot(c6205::kNone);
}

TEST_F(C6205Test, CrossbarEntriesFollowThePositionFlags) {
  ASSERT_NE(OnBoard(), nullptr);
  board_->CrossbarOn(132, 5);
  EXPECT_EQ(chip_.Crossbar(132), 5u);
  EXPECT_EQ(chip_.Crossbar(5), 132u);
  board_->CrossbarOn(130, 6);
  EXPECT_EQ(chip_.Crossbar(6), 130u);
  EXPECT_EQ(chip_.Crossbar(130), 0u);
  board_->CrossbarOff(132, 5);
  EXPECT_EQ(chip_.Crossbar(132), 128u);
  EXPECT_EQ(chip_.Crossbar(5), 128u);
  Texts();
  board_->CrossbarOn(256, 7);
  board_->CrossbarOn(7, 300);
  EXPECT_EQ(chip_.Crossbar(7), 0u);
  const auto texts = Texts();
  EXPECT_TRUE(Has(texts, testing_support::Formatted("CrossbarOn(%p,%B,%B)", board_, 256u, 7u)));
}

TEST_F(C6205Test, TheCadencePathTakesTheEntryAndGivesItBack) {
  ASSERT_NE(OnBoard(), nullptr);
  C6205BChannel* channel = ChannelOf(1, 2);
  channel->SetCadencePath(true);  // no line time slot: nothing
  EXPECT_EQ(channel->SavedEntry(), 0xFF);
  channel->SetSlot(3);
  const uint32_t entry = 3 * 4 + 1;
  ASSERT_EQ(chip_.Crossbar(entry), 132u);
  channel->Spare19(1);
  EXPECT_EQ(chip_.Crossbar(entry), 130u);
  EXPECT_EQ(channel->SavedEntry(), 132);
  channel->Spare19(1);
  EXPECT_EQ(channel->SavedEntry(), 132);
  channel->Spare19(0);
  EXPECT_EQ(chip_.Crossbar(entry), 132u);
  EXPECT_EQ(channel->SavedEntry(), 0xFF);
  chip_.SetData(c6205::kCrossbar + 4 * entry, 0x99);
  channel->Spare19(0);
  EXPECT_EQ(chip_.Crossbar(entry), 0x99u);
  // The cadence tone reaches the line while the path is on.
  chip_.SetData(c6205::kCrossbar + 4 * entry, 132);
  channel->Spare19(1);
  uint8_t tx[32] = {};
  chip_.LineFrameTx(1, tx, 32);
  EXPECT_NE(tx[3], 0);
  channel->Spare19(0);
  channel->SetSlot(c6205::kNone);
}

TEST_F(C6205Test, LedsShowLineAndChannelsAndBlinkWithTwoOrMore) {
  ASSERT_NE(OnBoard(), nullptr);
  struct Step {
    uint8_t line, operation;
    uint8_t counter;
    uint16_t ledWord, blinkWord;
  } const steps[] = {
      {1, c6205::kLedLineUpOp, 0x80, 0x0008, 0},     {1, c6205::kLedChannelOn, 0x81, 0x000C, 0},
      {1, c6205::kLedChannelOn, 0x82, 0x0008, 0x0004}, {1, c6205::kLedChannelOn, 0x83, 0x0008, 0x0004},
      {1, c6205::kLedChannelOff, 0x82, 0x0008, 0x0004}, {1, c6205::kLedLineDown, 0x02, 0x0000, 0},
      {1, c6205::kLedChannelOff, 0x01, 0x0000, 0},    {1, c6205::kLedChannelOff, 0x00, 0x0000, 0},
      // A release the count never saw does not turn the line up.
      {1, c6205::kLedChannelOff, 0x00, 0x0000, 0},    {0, c6205::kLedLineUpOp, 0x80, 0x0002, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << int(s.line) << "/" << int(s.operation) << " -> " << int(s.counter));
    board_->SetLed(s.line, s.operation);
    EXPECT_EQ(board_->LedCounter(s.line), s.counter);
    EXPECT_EQ(board_->LedWord(), s.ledWord);
    EXPECT_EQ(board_->BlinkWord(), s.blinkWord);
  }
  // Two channels on line 0: 2 steadily, 1 blinking every 500 ms.
  board_->SetLed(0, c6205::kLedChannelOn);
  board_->SetLed(0, c6205::kLedChannelOn);
  board_->shown.clear();
  AdvanceClockAndRun(500);
  AdvanceClockAndRun(500);
  AdvanceClockAndRun(500);
  EXPECT_EQ(board_->shown, (std::vector<uint16_t>{0x0003, 0x0002, 0x0003}));
  board_->SetLed(0, c6205::kLedChannelOff);
  board_->shown.clear();
  AdvanceClockAndRun(1000);
  EXPECT_TRUE(board_->shown.empty());  // the timer stopped with the last blinking LED
  // Off, nothing changes.
  SwitchTo(board_, ADAPTER_OFF);
  board_->SetLed(0, c6205::kLedChannelOn);
  EXPECT_EQ(board_->LedCounter(0), 0x81);
}

TEST_F(C6205Test, AConnectedChannelCountsOnItsLineLed) {
  ASSERT_NE(OnBoard(), nullptr);
  board_->SetLed(0, c6205::kLedLineUpOp);
  ChannelOf(0, 0)->SetSlot(1);
  EXPECT_EQ(board_->LedCounter(0), 0x81);
  ChannelOf(0, 1)->SetSlot(2);
  EXPECT_EQ(board_->BlinkWord(), 0x0001);
  ChannelOf(0, 1)->SetSlot(c6205::kNone);
  ChannelOf(0, 0)->SetSlot(c6205::kNone);
  EXPECT_EQ(board_->LedCounter(0), 0x80);
  EXPECT_EQ(board_->LedWord(), 0x0002);
}

TEST_F(C6205Test, TheRowZeroBoardIsADummyThatNeverComesOnButAnswersTheEeprom) {
  AdapterContext context;
  context.Location1 = 0x12340109;
  context.row = &ModelTable[kRow];
  EXPECT_EQ(CreateC6205Adapter(context), nullptr);
  Adapter* dummy = AddBoard(&CreateC6205Adapter, {}, 0, false);
  ASSERT_NE(dummy, nullptr);
  EXPECT_STREQ(dummy->Name(), "Dummy");
  EXPECT_EQ(dummy->ControllerCount(), 0u);
  Texts();
  SwitchTo(dummy, ADAPTER_ON);
  EXPECT_NE(dummy->State(), ADAPTER_ON);
  const auto texts = Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back().find(": Enabling Dummy at "), 16u) << texts.back();
  EXPECT_EQ(chip_.ProgramWord(0), 0x12u);
  EXPECT_EQ(chip_.Hdcr(), 1u);
  chip_.SetEepromWord(5, 0xBEEF);
  uint8_t out[2] = {};
  dummy->ReadEeprom(out, 5, 2);
  EXPECT_EQ(out[0], 0xEF);
  EXPECT_EQ(out[1], 0xBE);
  const uint8_t data[2] = {0x34, 0x12};
  dummy->WriteEeprom(data, 6, 2);
  EXPECT_EQ(chip_.EepromWord(6), 0x1234);
  EXPECT_EQ(chip_.EepromWord(5), 0xBEEF);
}

}  // namespace
}  // namespace morvane::testing
