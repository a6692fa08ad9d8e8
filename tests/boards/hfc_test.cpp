// ctest-labels: boards boards-s0
// The multi-port HFC boards at register level, on the chip model: the
// chip's start by variant and flags, the bounded waits (busy bit, frame
// counter) and the bounded interrupt, I.430 state changes on terminal and
// network ports with the flood guard, the D-channel transmit pieces, the
// B-channel priming and running exchange, LEDs, EEPROM pages, and the
// block length by Latency.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/core/packet.h"
#include "tests/boards/hfc_env.h"

namespace morvane::testing {
namespace {

using platform::sim::S0Role;
using Write = platform::sim::SimHfcMulti::Write;
using Event = ObservedHfcS0Adapter::Event;

std::vector<Write> W(std::initializer_list<std::pair<int, int>> pairs) {
  std::vector<Write> out;
  for (auto [reg, value] : pairs) out.push_back({uint8_t(reg), uint8_t(value)});
  return out;
}

// The writes of InitChip as the model saw them, from the first write on,
// without the status polls (which are reads).
TEST_F(HfcBoardTest, InitChipWritesByVariantAndFlags) {
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  SwitchOn();
  ASSERT_EQ(board_->State(), ADAPTER_ON);
  const std::vector<Write> common = W({{0x12, 0}, {0x13, 0}, {0x11, 0}, {0x16, 0x08}});
  struct Case {
    uint8_t flags;
    std::vector<Write> expected;
  };
  auto cat = [](std::initializer_list<std::vector<Write>> parts) {
    std::vector<Write> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Write> tail = W({{0x31, 0x80}, {0x33, 0x40}, {0x30, 0x00}});
  const Case cases[] = {
      // Variant 0 with the board flag: the multi-port PCI board.
      {0x08, cat({W({{0x01, 0}, {0x0C, 0x80}, {0x00, 0x08}, {0x00, 0x00}, {0x0D, 0x07}, {0x46, 0x10}, {0x38, 0x78},
                     {0x39, 0x00}, {0x14, 0xA0}, {0x15, 0x00}, {0x14, 0x90}, {0x15, 0x20}, {0x14, 0x01},
                     {0x02, 0x01}}),
                  common, tail})},
      // The same with MasterMode.
      {0x0C, cat({W({{0x01, 0}, {0x0C, 0x80}, {0x00, 0x08}, {0x00, 0x00}, {0x0D, 0x07}, {0x46, 0x10}, {0x38, 0x78},
                     {0x39, 0x00}, {0x14, 0xA0}, {0x15, 0x0C}, {0x14, 0x90}, {0x15, 0x20}, {0x14, 0x01},
                     {0x02, 0x01}}),
                  common, tail})},
      // Variant 1 with the board flag.
      {0x09, cat({W({{0x01, 0}, {0x00, 0x08}, {0x00, 0x00}, {0x0D, 0x04}, {0x14, 0xA0}, {0x15, 0x00}, {0x14, 0x90},
                     {0x15, 0x20}, {0x14, 0x01}, {0x17, 0x10}, {0x02, 0x02}}),
                  common, W({{0x35, 0xF8}}), tail})},
      // Variant 1 without it.
      {0x01, cat({W({{0x01, 0}, {0x00, 0x08}, {0x00, 0x00}, {0x0D, 0x04}, {0x14, 0xA0}, {0x15, 0x00}, {0x14, 0x90},
                     {0x15, 0x20}, {0x14, 0x00}, {0x17, 0x10}, {0x02, 0x40}}),
                  common, W({{0x35, 0xF8}}), tail})},
      // Variant 1 with MasterMode only: no 0x17 row.
      {0x05, cat({W({{0x01, 0}, {0x00, 0x08}, {0x00, 0x00}, {0x0D, 0x04}, {0x14, 0xA0}, {0x15, 0x0C}, {0x14, 0x90},
                     {0x15, 0x20}, {0x14, 0x00}, {0x02, 0x40}}),
                  common, W({{0x35, 0xF8}}), tail})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.flags));
    chip_.ClearWrites();
    chip_.RecordWrites(true);
    EXPECT_TRUE(board_->InitChip(c.flags, 0, 0, 0x20));
    chip_.RecordWrites(false);
    EXPECT_EQ(chip_.Writes(), c.expected);
    EXPECT_EQ(board_->FifoStatusBase(), (c.flags & 3) == 0 ? 0xC8 : 0x20);
  }
}

TEST_F(HfcBoardTest, FrameCounterThatNeverRunsFailsTheStartAfterABoundedWait) {
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  chip_.StopFrameCounter(true);
  const uint64_t before = GetTickMs64();
  SwitchOn();
  EXPECT_EQ(board_->State(), ADAPTER_STANDBY) << "the adapter keeps its state";
  EXPECT_LE(GetTickMs64() - before, 20u + HfcChip::kFrameCounterPolls * 10u);
  bool traced = false;
  for (const TraceEntry& r : OfType(Records(), TRACE_TEXT)) {
    const std::string text(r.payload.begin(), r.payload.end());
    traced = traced || text.find("frame counter") != std::string::npos;
  }
  EXPECT_TRUE(traced);
  // Once the chip runs, the board starts.
  chip_.StopFrameCounter(false);
  SwitchOn();
  EXPECT_EQ(board_->State(), ADAPTER_ON);
}

TEST_F(HfcBoardTest, BusyBitThatNeverClearsIsTracedAndTheCallerGoesOn) {
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  SwitchOn();
  chip_.StickBusy(true);
  EXPECT_FALSE(board_->writeBusy(0x0E, 0x01));
  EXPECT_EQ(board_->BusyTimeouts(), 1u);
  chip_.StickBusy(false);
  EXPECT_TRUE(board_->writeBusy(0x0E, 0x01));
  EXPECT_EQ(board_->BusyTimeouts(), 1u);
}

// A chip that never stops reporting work: each interrupt ends at its bound
// (traced once) and the next one goes on; Z counters out of range and
// receive data forever stay within the buffers and the ring.
TEST_F(HfcBoardTest, HostileChipCannotHoldTheInterrupt) {
  struct Case {
    const char* name;
    std::function<uint8_t(uint8_t)> reads;
    uint32_t claimed;
    bool boundHit;
  };
  const Case cases[] = {
      {"nothing pending", [](uint8_t) -> uint8_t { return 0; }, 0, false},
      {"every source at once", [](uint8_t reg) -> uint8_t { return reg == 0x1C ? 0x00 : 0xFF; }, 1, true},
      {"receive data available forever",
       [](uint8_t reg) -> uint8_t {
         switch (reg) {
           case 0x10: return 0x01;
           case 0xC8: return 0x02;  // port 0 receive FIFO
           case 0x04: return 0x20;
           case 0x0C: return 0x01;
           default: return 0x00;
         }
       },
       1, true},
      {"timer with Z counters out of range",
       [](uint8_t reg) -> uint8_t {
         switch (reg) {
           case 0x11: return 0x02;
           case 0x04:
           case 0x05: return 0xFF;
           default: return 0x00;
         }
       },
       1, true},
  };
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  SwitchOn();
  Run(600);
  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  Line(0)->D()->EnableChannel(kB1Hdlc, 8, 300, user.get());
  auto* b1 = static_cast<HfcBChannel*>(Line(0)->BChannelAt(0));
  b1->SetSlot(1);
  ASSERT_EQ(b1->SwitchedOn(), 1);
  ASSERT_NE(board_->TimerUsers(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t bounds = board_->ServiceBoundsHit();
    board_->hostile = c.reads;
    uint32_t claimed;
    {
      DriverLockGuard lock;
      claimed = board_->OnInterrupt();
    }
    board_->hostile = nullptr;
    EXPECT_EQ(claimed, c.claimed);
    EXPECT_EQ(board_->ServiceBoundsHit() > bounds, c.boundHit);
    EXPECT_LE(b1->QueuedBlocks(), BChannel::kRingBlocks);
    RunWorkerUntilIdle();
  }
  Line(0)->D()->DisableChannel();
  RunWorkerUntilIdle();
}

TEST_F(HfcBoardTest, SpuriousInterruptsWhileOffAreNotTheBoards) {
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  {
    DriverLockGuard lock;
    EXPECT_EQ(board_->OnInterrupt(), 0u) << "never switched on";
  }
  SwitchOn();
  HoldDriverTask();
  board_->SetState(ADAPTER_STANDBY);
  ReleaseDriverTask();
  // A chip that claims everything: the board must not even look.
  board_->hostile = [](uint8_t) -> uint8_t { return 0xFF; };
  chip_.ClearWrites();
  chip_.RecordWrites(true);
  {
    DriverLockGuard lock;
    EXPECT_EQ(board_->OnInterrupt(), 0u) << "switched off";
  }
  chip_.RecordWrites(false);
  board_->hostile = nullptr;
  EXPECT_TRUE(chip_.Writes().empty());
}

// Terminal side: the states a port passes and what each change reports.
TEST_F(HfcBoardTest, TerminalStateChangesReportAsTheyShould) {
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  Cable({S0Role::kTerminal, S0Role::kTerminal});
  SwitchOn();
  Run(5);
  board_->events.clear();
  struct Step {
    uint8_t state;
    std::vector<Event> events;
  };
  const Step steps[] = {
      {6, {}},
      {7, {{0, HfcChip::kLineUp}}},  // F6 -> F7: active once
      {8, {}},
      {7, {}},                         // F7 -> F8 -> F7: nothing further
      {3, {{0, HfcChip::kLineDown}}},  // F7 -> F3: inactive
      {4, {}},
      {3, {}},  // F4 -> F3: nothing
  };
  platform::sim::S0End* end = chip_.End(0);
  for (const Step& step : steps) {
    SCOPED_TRACE(int(step.state));
    board_->events.clear();
    end->Load(step.state);
    Run(1);
    EXPECT_EQ(Line(0)->LastState(), step.state);
    EXPECT_EQ(board_->events, step.events);
  }
}

TEST_F(HfcBoardTest, StateZeroIsReleasedAndReportsNothing) {
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  Cable({S0Role::kTerminal, S0Role::kTerminal});
  SwitchOn();
  Run(5);
  board_->events.clear();
  chip_.ClearWrites();
  chip_.RecordWrites(true);
  chip_.End(0)->Load(0);
  Run(1);
  chip_.RecordWrites(false);
  const std::vector<Write> writes = chip_.Writes();
  EXPECT_NE(std::find(writes.begin(), writes.end(), Write{0x30, 0x00}), writes.end());
  EXPECT_TRUE(board_->events.empty());
}

// Network side: G2 starts the 8 s supervision, G3 stops it and reports
// active, back to G2 reports inactive and supervises again; a port left in
// G2 for 8 s is deactivated (unless the line keeps layer 2 up).
TEST_F(HfcBoardTest, NetworkStateChangesAndTheG2Supervision) {
  lineOptions_ = Dword(cfgkey::Layer2State, 0);
  ASSERT_NE(Build(kRowMoor2Nt, 0x12340304, {1, 1}), nullptr);
  Cable({S0Role::kNetwork});
  SwitchOn();
  Run(5);
  platform::sim::S0End* end = chip_.End(0);
  end->Load(1);
  Run(1);
  board_->events.clear();
  end->Load(2);
  Run(1);
  EXPECT_TRUE(Line(0)->G2TimerRunning());
  EXPECT_TRUE(board_->events.empty());
  chip_.ClearWrites();
  chip_.RecordWrites(true);
  end->Load(3);
  Run(1);
  chip_.RecordWrites(false);
  EXPECT_FALSE(Line(0)->G2TimerRunning());
  EXPECT_EQ(board_->events, (std::vector<Event>{{0, HfcChip::kLineUp}}));
  const std::vector<Write> writes = chip_.Writes();
  EXPECT_NE(std::find(writes.begin(), writes.end(), Write{0x30, 0x00}), writes.end());
  board_->events.clear();
  end->Load(2);
  Run(1);
  EXPECT_EQ(board_->events, (std::vector<Event>{{0, HfcChip::kLineDown}}));
  EXPECT_TRUE(Line(0)->G2TimerRunning());
  // The supervision ends in a deactivation request.
  chip_.ClearWrites();
  chip_.RecordWrites(true);
  Run(HfcController::kG2Ms);
  chip_.RecordWrites(false);
  const std::vector<Write> later = chip_.Writes();
  EXPECT_NE(std::find(later.begin(), later.end(), Write{0x30, 0x40}), later.end());
}

TEST_F(HfcBoardTest, G2SupervisionLeavesALineThatKeepsLayer2Up) {
  lineOptions_ = Dword(cfgkey::Layer2State, 1);
  ASSERT_NE(Build(kRowMoor2Nt, 0x12340304, {1, 1}), nullptr);
  Cable({S0Role::kNetwork});
  SwitchOn();
  Run(5);
  chip_.End(0)->Load(2);
  Run(1);
  ASSERT_TRUE(Line(0)->G2TimerRunning());
  chip_.ClearWrites();
  chip_.RecordWrites(true);
  Run(HfcController::kG2Ms + 10);
  chip_.RecordWrites(false);
  const std::vector<Write> writes = chip_.Writes();
  EXPECT_EQ(std::find(writes.begin(), writes.end(), Write{0x30, 0x40}), writes.end());
}

// 19 state events less than 100 ms apart: all handled, the 19th mutes the
// port; the flood timer unmutes it after 500 ms and reads the state again.
// Events 100 ms apart never mute.
TEST_F(HfcBoardTest, FloodGuardMutesAFastPortAndNotASlowOne) {
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  Cable({S0Role::kTerminal, S0Role::kTerminal});
  SwitchOn();
  Run(200);  // the start's own events lie far behind
  platform::sim::S0End* end = chip_.End(0);
  const uint8_t bit = Line(0)->PortBit();
  for (int i = 0; i < 19; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(board_->FloodMask() & bit);
    end->Load(i % 2 ? 6 : 4);
    Run(10);
  }
  EXPECT_FALSE(board_->FloodMask() & bit) << "muted after the 19th";
  EXPECT_TRUE(Line(0)->FloodTimerRunning());
  end->Load(7);  // unseen while muted
  Run(100);
  EXPECT_NE(Line(0)->LastState(), 7);
  Run(HfcController::kFloodMs);
  EXPECT_TRUE(board_->FloodMask() & bit);
  EXPECT_EQ(Line(0)->LastState(), 7) << "read again when the muting ends";

  for (int i = 0; i < 25; ++i) {
    end->Load(i % 2 ? 6 : 4);
    Run(HfcController::kFloodGapMs);
    ASSERT_TRUE(board_->FloodMask() & bit) << i;
  }
}

TEST_F(HfcBoardTest, GetChannelAnswersTheDChannelForEveryKind) {
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  for (uint16_t kind : {0, 1, 2, 3, 0xFFFF}) EXPECT_EQ(Line(1)->GetChannel(kind), Line(1)->D());
}

TEST_F(HfcBoardTest, BlockLengthAndTimerValueByLatency) {
  struct Case {
    uint32_t latency;
    uint16_t block;
    uint8_t timer;
  };
  for (const Case& c : {Case{1, 16, 3}, Case{2, 16, 3}, Case{3, 32, 4}, Case{4, 32, 4}, Case{5, 64, 5},
                        Case{8, 64, 5}, Case{16, 128, 6}, Case{20, 128, 6}}) {
    EXPECT_EQ(HfcS0Adapter::BlockLengthFor(c.latency), c.block) << c.latency;
    EXPECT_EQ(HfcS0Adapter::TimerValueFor(c.block), c.timer) << c.latency;
  }
  ASSERT_NE(Build(kRowMoor4, 0x12340302, {0, 0, 0, 0}, {Dword(cfgkey::Latency, 5)}), nullptr);
  EXPECT_EQ(board_->BlockLength(), 64);
  EXPECT_EQ(board_->TimerValue(), 5);
  EXPECT_EQ(Line(3)->BChannelAt(1)->BlockSize(), 64);
}

TEST_F(HfcBoardTest, FactoryBuildsTheBoardBySubsystemId) {
  struct Case {
    uint32_t subsystem;
    uint32_t ports;
    const char* name;
  };
  for (const Case& c : {Case{0x12340301, 2, "Velmora Moor 2"}, Case{0x12340303, 8, "Velmora Moor 8"},
                        Case{0x12340305, 4, "Velmora Moor 4 NT"}, Case{0x99, 0, "Dummy Adapter II"}}) {
    const HfcS0Kind kind = HfcS0KindOf(c.subsystem);
    EXPECT_EQ(kind.ports, c.ports);
    EXPECT_STREQ(kind.name, c.name);
  }
  ASSERT_NE(Build(kRowDummyII, 0x99, {}), nullptr);
  EXPECT_EQ(board_->ControllerCount(), 0u);
  SwitchOn();
  EXPECT_EQ(board_->State(), ADAPTER_ON) << "starts and serves no line";
}

// A 300-byte frame leaves in pieces of 128, 64, 64 and 44, closed with the
// last; the next frame waits until the first has left the chip. Both go
// over the bus to the network port of the same board, whole.
TEST_F(HfcBoardTest, LongFrameLeavesInPiecesAndTheNextWaits) {
  ASSERT_NE(Build(kRowMoor2Nt, 0x12340304, {0, 1}), nullptr);
  Cable({S0Role::kTerminal, S0Role::kNetwork});
  SwitchOn();
  Run(600);  // the lines' channels come on after the activation time
  std::vector<Delivery> teLog, ntLog;
  RefPtr<Recorder> teUser(new (MORVANE_HERE) Recorder(&teLog));
  RefPtr<Recorder> ntUser(new (MORVANE_HERE) Recorder(&ntLog));
  HfcDChannel* te = Line(0)->D();
  HfcDChannel* nt = Line(1)->D();
  nt->EnableChannel(kB1Hdlc, 8, 512, ntUser.get());
  te->EnableChannel(kB1Hdlc, 8, 512, teUser.get());
  te->Activate();
  Run(100);
  ASSERT_EQ(te->Layer1(), DChannel::kL1Activated);
  ASSERT_EQ(nt->Layer1(), DChannel::kL1Activated);
  Bytes big(300);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
  board_->dataWrites.clear();
  RefPtr<Packet> first(new (MORVANE_HERE) DataPacket(nullptr, big.data(), uint16_t(big.size())));
  RefPtr<Packet> second(new (MORVANE_HERE) DataPacket(nullptr, big.data(), 10));
  ASSERT_TRUE(first && second);
  std::vector<Bytes> frames;
  ntUser->onMessage = [&](Message* m) {
    if (m->code != MSG_DATA_IND || !m->packet) return;
    Bytes frame;
    for (const Packet* p = m->packet; p; p = p->Next()) frame.insert(frame.end(), p->Data(), p->Data() + p->Length());
    frames.push_back(frame);
  };
  te->SendPacket(first.get());
  te->SendPacket(second.get());
  Run(5);
  EXPECT_EQ(te->TxState(), 2) << "the first frame is closed and waits to leave";
  EXPECT_EQ(board_->dataWrites, (std::vector<uint32_t>{128, 64, 64, 44}));
  Run(400);
  EXPECT_EQ(board_->dataWrites, (std::vector<uint32_t>{128, 64, 64, 44, 10}));
  EXPECT_EQ(frames, (std::vector<Bytes>{big, Bytes(big.begin(), big.begin() + 10)}));
  te->DisableChannel();
  nt->DisableChannel();
  RunWorkerUntilIdle();
}

// Priming: 7 bytes leave the channel waiting; 40 bytes with L = 16 drop 32
// and write two blocks of 0xFF. Running: of 50 bytes 48 are taken, the
// oldest 16 dropped, two blocks queued and two written back.
TEST_F(HfcBoardTest, BChannelPrimesThenRunsTwoBlocksAhead) {
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  SwitchOn();
  ASSERT_EQ(board_->BlockLength(), 16);
  auto* b1 = static_cast<HfcBChannel*>(Line(0)->BChannelAt(0));
  b1->SetActive(1);
  b1->SetSlot(1);
  ASSERT_EQ(b1->State(), HfcBChannel::kPriming);
  ASSERT_EQ(b1->SwitchedOn(), 1);
  const uint8_t rx = uint8_t(2 * (16 + b1->Index()) + 1);
  const uint8_t tx = uint8_t(rx - 1);
  chip_.FeedFifo(rx, Bytes(7, 0x11));
  {
    DriverLockGuard lock;
    b1->Exchange();
  }
  EXPECT_EQ(b1->State(), HfcBChannel::kPriming);
  chip_.FeedFifo(rx, Bytes(33, 0x22));
  board_->dataWrites.clear();
  {
    DriverLockGuard lock;
    b1->Exchange();
  }
  EXPECT_EQ(b1->State(), HfcBChannel::kRunning);
  EXPECT_EQ(chip_.FifoContents(rx).size(), 8u) << "8 stay in the FIFO";
  EXPECT_EQ(chip_.FifoContents(tx), Bytes(32, 0xFF));

  // Running: 8 left + 42 new = 50 bytes.
  Bytes fresh;
  for (int i = 0; i < 42; ++i) fresh.push_back(uint8_t(0x40 + i));
  chip_.FeedFifo(rx, fresh);
  const uint16_t queued = b1->QueuedBlocks();
  {
    DriverLockGuard lock;
    b1->Exchange();
  }
  EXPECT_EQ(b1->QueuedBlocks(), queued + 2);
  EXPECT_EQ(chip_.FifoContents(rx).size(), 2u) << "the rest of a block waits";
  EXPECT_EQ(chip_.FifoContents(tx).size(), 32u + 32u);
  b1->SetSlot(BChannel::kUnbound);
  EXPECT_EQ(b1->State(), HfcBChannel::kStopped);
}

// LEDs of a 4-port board: port 1 up with one B channel lights bits 2 and 3;
// with two, bit 3 steady and bit 2 blinking; line down darkens both. On an
// 8-port board port 5 uses bit 2 and blinks with a B channel.
TEST_F(HfcBoardTest, LedsShowLineAndChannelsPerPort) {
  ASSERT_NE(Build(kRowMoor4, 0x12340302, {0, 0, 0, 0}), nullptr);
  SwitchOn();
  struct Step {
    uint8_t event;
    uint8_t on, blink;
  };
  const Step steps[] = {
      {HfcChip::kLineUp, 0x08, 0x00},      {HfcChip::kBChannelOn, 0x0C, 0x00},
      {HfcChip::kBChannelOn, 0x08, 0x04},  {HfcChip::kBChannelOff, 0x0C, 0x00},
      {HfcChip::kBChannelOn, 0x08, 0x04},  {HfcChip::kLineDown, 0x00, 0x00},
      {HfcChip::kBChannelOff, 0x00, 0x00}, {HfcChip::kBChannelOff, 0x00, 0x00},
      {HfcChip::kBChannelOff, 0x00, 0x00}, {HfcChip::kLineUp, 0x08, 0x00},
  };
  for (const Step& s : steps) {
    board_->OnPortEvent(1, s.event);
    EXPECT_EQ(board_->OnMask(), s.on) << int(s.event);
    EXPECT_EQ(board_->BlinkMask(), s.blink) << int(s.event);
  }
  EXPECT_EQ(chip_.Leds(), 0x08) << "the output as the chip latched it";
}

TEST_F(HfcBoardTest, EightPortBoardBlinksOneLedPerPort) {
  ASSERT_NE(Build(kRowMoor8, 0x12340303, std::vector<uint32_t>(8, 0)), nullptr);
  SwitchOn();
  board_->OnPortEvent(5, HfcChip::kLineUp);
  EXPECT_EQ(board_->OnMask(), 0x04);
  board_->OnPortEvent(5, HfcChip::kBChannelOn);
  EXPECT_EQ(board_->OnMask(), 0x00);
  EXPECT_EQ(board_->BlinkMask(), 0x04);
  EXPECT_TRUE(board_->BlinkTimerRunning());
  const uint8_t before = chip_.Leds();
  Run(HfcS0Adapter::kBlinkMs);
  EXPECT_NE(chip_.Leds(), before) << "the blink phase turned";
  board_->OnPortEvent(5, HfcChip::kBChannelOff);
  EXPECT_FALSE(board_->BlinkTimerRunning());
}

// Six bytes from address 2 form the pages {2, 3, 4, 5} and {6, 7}; the board
// reads back what it wrote; switching on takes the serial number and
// version word from the EEPROM.
TEST_F(HfcBoardTest, EepromPagesAndSerialNumber) {
  Bytes contents(128, 0xFF);
  contents[0x50] = 0x21;
  contents[0x51] = 0x43;
  contents[0x52] = 0x05;
  contents[0x53] = 0x00;
  contents[0x54] = 0x07;
  contents[0x55] = 0x01;
  chip_.SetEeprom(contents);
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  SwitchOn();
  EXPECT_EQ(board_->SerialNumber, 0x054321u);
  EXPECT_EQ(board_->BoardWord, 0x0107);
  const Bytes data = {1, 2, 3, 4, 5, 6};
  board_->WriteEeprom(data.data(), 2, uint32_t(data.size()));
  EXPECT_EQ(chip_.EepromPages(), (std::vector<Bytes>{{2, 3, 4, 5}, {6, 7}}));
  Bytes back(8);
  board_->ReadEeprom(back.data(), 0, 8);
  EXPECT_EQ(back, (Bytes{0xFF, 0xFF, 1, 2, 3, 4, 5, 6}));
}

TEST_F(HfcBoardTest, SilentEepromMeansNoSerialNumber) {
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  SwitchOn();
  EXPECT_EQ(board_->SerialNumber, 0xFFFFFFFFu);
  EXPECT_EQ(board_->BoardWord, 0);
}

}  // namespace
}  // namespace morvane::testing

namespace morvane::testing {
namespace {

// A pulled cable takes both ports' lines down (terminal F7 -> F8 -> F3,
// network G3 -> G2) and the D channels hear it; plugged back, the network
// side's INFO 2 brings both up again without a request.
TEST_F(HfcBoardTest, PulledCableTakesTheLinesDownAndPluggingBackBringsThemUp) {
  ASSERT_NE(Build(kRowMoor2Nt, 0x12340304, {0, 1}), nullptr);
  Cable({S0Role::kTerminal, S0Role::kNetwork});
  SwitchOn();
  Run(600);
  std::vector<Delivery> teLog, ntLog;
  RefPtr<Recorder> teUser(new (MORVANE_HERE) Recorder(&teLog));
  RefPtr<Recorder> ntUser(new (MORVANE_HERE) Recorder(&ntLog));
  HfcDChannel* te = Line(0)->D();
  HfcDChannel* nt = Line(1)->D();
  nt->EnableChannel(kB1Hdlc, 8, 512, ntUser.get());
  te->EnableChannel(kB1Hdlc, 8, 512, teUser.get());
  te->Activate();
  Run(100);
  ASSERT_EQ(te->Layer1(), DChannel::kL1Activated);
  board_->events.clear();
  chip_.End(0)->Plug(false);
  Run(50);
  EXPECT_EQ(board_->events, (std::vector<Event>{{1, HfcChip::kLineDown}, {0, HfcChip::kLineDown}}));
  EXPECT_EQ(Line(0)->LastState(), 3);
  EXPECT_EQ(Line(1)->LastState(), 2);
  EXPECT_NE(te->Layer1(), DChannel::kL1Activated);
  board_->events.clear();
  chip_.End(0)->Plug(true);
  Run(50);
  EXPECT_EQ(Line(0)->LastState(), 7);
  EXPECT_EQ(Line(1)->LastState(), 3);
  EXPECT_EQ(board_->events, (std::vector<Event>{{1, HfcChip::kLineUp}, {0, HfcChip::kLineUp}}));
  te->DisableChannel();
  nt->DisableChannel();
  RunWorkerUntilIdle();
}

// A B channel bound to another line channel is switched off and on again
// on the chip channel of its new position; the same position changes
// nothing.
TEST_F(HfcBoardTest, RebindingMovesTheChannelToTheChipChannelOfItsNewPosition) {
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  SwitchOn();
  auto* b = static_cast<HfcBChannel*>(Line(1)->BChannelAt(0));
  b->SetActive(1);
  auto channelWrites = [&] {
    std::vector<uint8_t> out;
    for (const Write& w : chip_.Writes())
      if (w.reg == 0xFC) out.push_back(w.value);
    return out;
  };
  chip_.ClearWrites();
  chip_.RecordWrites(true);
  b->SetSlot(1);
  EXPECT_EQ(channelWrites(), (std::vector<uint8_t>{8, 9})) << "B1 of port 1, both directions";
  EXPECT_EQ(b->SwitchedOn(), 1);
  chip_.ClearWrites();
  b->SetSlot(2);
  EXPECT_EQ(channelWrites(), (std::vector<uint8_t>{8, 9, 10, 11})) << "off on B1, on on B2";
  EXPECT_EQ(b->SwitchedOn(), 2);
  EXPECT_EQ(Line(1)->Control0() & 0x03, 0x02);
  chip_.ClearWrites();
  b->SetSlot(2);
  EXPECT_TRUE(channelWrites().empty());
  chip_.RecordWrites(false);
  b->SetSlot(BChannel::kUnbound);
  EXPECT_EQ(b->SwitchedOn(), 0);
  EXPECT_EQ(Line(1)->Control0() & 0x03, 0);
}

}  // namespace
}  // namespace morvane::testing

namespace morvane::testing {
namespace {

// Standby to off neither programs nor masks the chip; on to standby masks
// its interrupts.
TEST_F(HfcBoardTest, StandbyToOffLeavesTheChipAlone) {
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  ASSERT_EQ(board_->State(), ADAPTER_STANDBY);
  chip_.ClearWrites();
  chip_.RecordWrites(true);
  HoldDriverTask();
  board_->SetState(ADAPTER_OFF);
  ReleaseDriverTask();
  EXPECT_TRUE(chip_.Writes().empty());
  SwitchOn();
  chip_.ClearWrites();
  HoldDriverTask();
  board_->SetState(ADAPTER_STANDBY);
  ReleaseDriverTask();
  chip_.RecordWrites(false);
  const std::vector<Write> writes = chip_.Writes();
  EXPECT_NE(std::find(writes.begin(), writes.end(), Write{0x13, 0x00}), writes.end());
  EXPECT_NE(std::find(writes.begin(), writes.end(), Write{0x11, 0x00}), writes.end());
}

// A layer-1 request on a port already in F7 is answered at once; on a port
// in F4 only the state interrupt answers it.
TEST_F(HfcBoardTest, ActivationRequestAnsweredAtOnceOnlyWhenTheLineIsUp) {
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  Cable({S0Role::kTerminal, S0Role::kTerminal});
  SwitchOn();
  Run(600);
  std::vector<Delivery> log0, log1;
  RefPtr<Recorder> user0(new (MORVANE_HERE) Recorder(&log0));
  RefPtr<Recorder> user1(new (MORVANE_HERE) Recorder(&log1));
  HfcDChannel* up = Line(0)->D();
  HfcDChannel* waiting = Line(1)->D();
  up->EnableChannel(kB1Hdlc, 8, 512, user0.get());
  waiting->EnableChannel(kB1Hdlc, 8, 512, user1.get());
  // The states change; their interrupt is not served before the requests.
  chip_.End(0)->Load(7);
  chip_.End(1)->Load(4);
  ASSERT_NE(up->Layer1(), DChannel::kL1Activated);
  up->RequestLayer1(1);
  waiting->RequestLayer1(1);
  RunWorkerUntilIdle();
  EXPECT_EQ(up->Layer1(), DChannel::kL1Activated);
  EXPECT_NE(waiting->Layer1(), DChannel::kL1Activated);
  up->DisableChannel();
  waiting->DisableChannel();
  RunWorkerUntilIdle();
}

// In conformance-test mode the chip start routes the PCM channels of every
// registered port: FIFO, HDLC setting 0xDE, channel, slot and the route.
TEST_F(HfcBoardTest, ConformanceTestRoutesThePcmChannels) {
  ASSERT_NE(Build(kRowMoor2, 0x12340301, {0, 0}), nullptr);
  SwitchOn();
  ConformanceTest = 1;
  chip_.ClearWrites();
  chip_.RecordWrites(true);
  EXPECT_TRUE(board_->InitChip(0x08, 0, 0, 0x20));
  chip_.RecordWrites(false);
  ConformanceTest = 0;
  std::vector<Write> routing;
  for (const Write& w : chip_.Writes())
    if (w.reg == 0xFC || w.reg == 0xD0 || w.reg == 0x10 || w.reg == 0xFA) routing.push_back(w);
  std::vector<Write> expected;
  uint8_t slot = 0;
  for (uint8_t port = 0; port < 2; ++port) {
    for (uint8_t i = 0; i < 4; ++i) {
      const uint8_t channel = uint8_t(8 * port + i);
      expected.push_back({0xFA, 0xDE});
      expected.push_back({0xFC, channel});
      expected.push_back({0x10, slot++});
      expected.push_back({0xD0, uint8_t(channel | 0x40)});
    }
  }
  EXPECT_EQ(routing, expected);
}

}  // namespace
}  // namespace morvane::testing
