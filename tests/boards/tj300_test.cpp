// ctest-labels: boards boards-s0
// The TJ300 card (model row 45) against its register model on the
// simulated PCI and S0 buses: the line chip's start-up table, the I.430
// state table, activation and D frames both ways over the bus (a frame
// through the 64-byte FIFO in several passes, a frame over 384 bytes
// refused whole, a received frame longer than the 32-byte receive block),
// the bounded receive loop, the B paths and the DMA rings, tones, levels,
// the facility path and interrupts while the card is off.
#include "tests/boards/tj300_env.h"

#include <algorithm>
#include <cstring>

#include "morvane/core/packet.h"

namespace morvane::testing {
namespace {

using Write = platform::sim::SimTj300::Write;

constexpr uint16_t kWindow = Tj300Controller::kChipWindow;

std::vector<Write> WritesTo(const std::vector<Write>& writes, std::initializer_list<uint8_t> regs) {
  std::vector<Write> out;
  for (const Write& w : writes)
    if (std::find(regs.begin(), regs.end(), w.reg) != regs.end()) out.push_back(w);
  return out;
}

TEST_F(Tj300Test, StartUpTableProgramsTheLineChipInOrder) {
  ASSERT_NE(Build(), nullptr);
  chip_.RecordWrites(true);
  SwitchOn();
  ASSERT_EQ(card_->State(), ADAPTER_ON);
  const std::vector<Write> expected = {
      {0xA5, 0x01}, {0xA6, 0x40}, {0xA7, 0x58}, {0x86, 0x0B}, {0x87, 0xFF}, {0x92, 0x03}, {0x90, 0xFE},
      {0x91, 0xFF}, {0x92, 0xFF}, {0x93, 0xA0}, {0x84, 0x80}, {0x85, 0x01}, {0xC0, 0x47}, {0xC8, 0x01},
      {0x45, 0x60}, {0x46, 0x70}, {0x47, 0x00}, {0x48, 0x00}, {0x63, 0x08}, {0x64, 0x08}, {0x64, 0x08},
      {0x65, 0x08}, {0x65, 0x99}, {0x66, 0x00}, {0x66, 0x7C}, {0x67, 0x8B}, {0x67, 0x00}, {0x68, 0x00},
      {0x68, 0x20}, {0x69, 0x20}, {0x69, 0x4F}, {0x6A, 0x00}, {0x6C, 0x40}, {0x21, 0x01}, {0xA3, 0x40},
  };
  const std::vector<Write> writes = chip_.Writes();
  ASSERT_GE(writes.size(), expected.size());
  EXPECT_EQ(std::vector<Write>(writes.begin(), writes.begin() + long(expected.size())), expected);
  EXPECT_EQ(chip_.Port(0x00), 0x30) << "out of reset";
  EXPECT_EQ(chip_.Port(0x02), 0xDF);
  EXPECT_EQ(chip_.Port(0x05), 0x20) << "the line chip may interrupt";
  EXPECT_EQ(card_->L1State(), Tj300Controller::kF3) << "the transceiver runs, deactivated";
  EXPECT_EQ(card_->Connected(), 0x40);
  EXPECT_EQ(std::string(card_->manufacturer), "Halvern Telekommunikation");
  SwitchOff();
  EXPECT_EQ(chip_.Port(0x00), 7);
  EXPECT_EQ(device_->frees, 1) << "the common buffer goes with the card";
}

TEST_F(Tj300Test, WithoutBusMasterMemoryTheCardStaysOff) {
  ASSERT_NE(Build(false), nullptr);
  SwitchOn();
  EXPECT_EQ(card_->State(), ADAPTER_STANDBY);
  EXPECT_TRUE(Traced("Failed to enable Velmora Lisk: Bus master memory"));
  DriverLockGuard lock;
  EXPECT_EQ(card_->OnInterrupt(), 0u);
}

// Every old state with the codes that matter: the new state, the text and
// what layer 1 reports. Code 7 goes to F2 with the character '9'; from F7
// code 1 both leaves F7 and reports the loss.
TEST_F(Tj300Test, StateTableMovesTheI430State) {
  ASSERT_NE(Build(), nullptr);
  SwitchOn();
  Run(600);
  struct Case {
    uint8_t oldF;
    uint8_t code;
    uint8_t newF;
    const char* text;  // null: no change, nothing traced
    int layer1Up;      // -1: as before
  };
  const Case cases[] = {
      {2, 1, 3, "F3 (was F2)", -1}, {2, 5, 7, "F7 (was F2)", 1}, {3, 4, 6, "F6 (was F3)", -1},
      {3, 1, 3, nullptr, -1},       {4, 1, 3, "F3 (was F4)", 0}, {5, 7, 2, "F9 (was F5)", -1},
      {6, 1, 3, "F3 (was F6)", 0},  {7, 5, 7, nullptr, 1},       {7, 1, 3, "F3 (was F7)", 0},
      {7, 2, 4, "F4 (was F7)", 1},  {7, 0, 2, "F2 (was F7)", 1}, {8, 0, 2, "F2 (was F8)", -1},
      {8, 5, 7, "F7 (was F8)", 1},  {2, 7, 2, nullptr, -1},
  };
  int code = 1;
  card_->script = [&code](uint16_t offset, uint8_t reg) -> int {
    return offset == kWindow + 4 && reg == 0xA1 ? code : -1;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.oldF) + " code " + std::to_string(c.code));
    code = 7;  // to F2 from anywhere
    card_->OnLayer1State();
    code = c.oldF - 2;
    card_->OnLayer1State();
    ASSERT_EQ(card_->L1State(), 8 * (c.oldF - 2));
    const uint16_t before = card_->D()->layer1Up;
    ForgetTraces();
    code = c.code;
    card_->OnLayer1State();
    EXPECT_EQ(card_->L1State(), 8 * (c.newF - 2));
    if (c.text) {
      EXPECT_TRUE(Traced(std::string("I.430 state ") + c.text)) << c.text;
    } else {
      EXPECT_FALSE(Traced("I.430 state"));
    }
    EXPECT_EQ(card_->D()->layer1Up, c.layer1Up < 0 ? before : uint16_t(c.layer1Up));
    EXPECT_EQ((card_->AuxOutputs() & 0x40) != 0, card_->D()->layer1Up != 0) << "the layer-1 output follows";
  }
  card_->script = nullptr;
}

// Over the bus: activation to F7 with the network end in G3; a 300-byte
// frame through the 64-byte FIFO in several passes; a 400-byte frame
// refused whole (nothing of it on the wire) without blocking the next; a
// received 100-byte frame longer than the 32-byte receive block arrives
// whole and checked.
TEST_F(Tj300Test, DFramesCrossTheBusBothWays) {
  ASSERT_NE(Build(), nullptr);
  SwitchOn();
  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  std::vector<Bytes> received;
  user->onMessage = [&](Message* m) {
    if (m->code != MSG_DATA_IND || !m->packet) return;
    Bytes frame;
    for (const Packet* p = m->packet; p; p = p->Next()) frame.insert(frame.end(), p->Data(), p->Data() + p->Length());
    received.push_back(frame);
  };
  LineUp(user.get());
  ASSERT_EQ(card_->L1State(), Tj300Controller::kF7);
  ASSERT_EQ(nt_->State(), 3);
  ASSERT_EQ(card_->D()->Layer1(), DChannel::kL1Activated);
  EXPECT_EQ(card_->AuxOutputs() & 0x40, 0x40);

  Bytes big(300), huge(400, 0x33), small(20, 0x44);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  RefPtr<Packet> a(new (MORVANE_HERE) DataPacket(nullptr, big.data(), uint16_t(big.size())));
  RefPtr<Packet> b(new (MORVANE_HERE) DataPacket(nullptr, huge.data(), uint16_t(huge.size())));
  RefPtr<Packet> c(new (MORVANE_HERE) DataPacket(nullptr, small.data(), uint16_t(small.size())));
  card_->D()->SendPacket(a.get());
  Run(250);  // 16 kbit/s: 2 bytes a millisecond
  ASSERT_EQ(network_.frames.size(), 1u);
  EXPECT_EQ(network_.frames[0], big);
  card_->D()->SendPacket(b.get());
  card_->D()->SendPacket(c.get());
  Run(250);
  EXPECT_EQ(card_->RefusedFrames(), 1u);
  EXPECT_TRUE(Traced("D frame over 384 bytes refused"));
  ASSERT_EQ(network_.frames.size(), 2u) << "no piece of the long frame left as a frame";
  EXPECT_EQ(network_.frames[1], small);

  Bytes in(100);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(0xC0 ^ i);
  nt_->SendFrame(in.data(), in.size());
  Run(100);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], in);
  card_->D()->DisableChannel();
  RunWorkerUntilIdle();
}

// A transmit error resets the transmitter (0x21 = 0x81, then 0x01) before
// the next frame goes.
TEST_F(Tj300Test, TransmitErrorResetsTheTransmitter) {
  ASSERT_NE(Build(), nullptr);
  SwitchOn();
  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  LineUp(user.get());
  ASSERT_EQ(card_->L1State(), Tj300Controller::kF7);
  chip_.StickTransmitError(true);
  chip_.RecordWrites(true);
  Bytes frame(10, 0x66);
  RefPtr<Packet> p(new (MORVANE_HERE) DataPacket(nullptr, frame.data(), uint16_t(frame.size())));
  card_->D()->SendPacket(p.get());
  RunWorkerUntilIdle();
  const std::vector<Write> d = WritesTo(chip_.Writes(), {0x21, 0x85, 0x86});
  ASSERT_GE(d.size(), 4u);
  EXPECT_EQ(d[0], (Write{0x21, 0x81}));
  EXPECT_EQ(d[1], (Write{0x21, 0x01}));
  EXPECT_EQ(d[d.size() - 2], (Write{0x85, 10})) << "then the frame's length, low byte first";
  EXPECT_EQ(d[d.size() - 1], (Write{0x86, 0}));
  chip_.StickTransmitError(false);
  card_->D()->DisableChannel();
  RunWorkerUntilIdle();
}

// A chip that reports receive data for ever: one interrupt ends after its
// bound with a trace, and the bytes went on in blocks of at most 32.
TEST_F(Tj300Test, ReceiveLoopIsBoundedPerInterrupt) {
  ASSERT_NE(Build(), nullptr);
  SwitchOn();
  card_->script = [](uint16_t offset, uint8_t) -> int {
    if (offset == 0x07) return 0x00;  // the line chip asks
    if (offset == kWindow + 4 * 7) return 0x02;
    if (offset == kWindow + 4 * 4) return 0x55;
    return -1;
  };
  uint32_t claimed;
  {
    DriverLockGuard lock;
    claimed = card_->OnInterrupt();
  }
  card_->script = nullptr;
  EXPECT_EQ(claimed, 1u);
  EXPECT_EQ(card_->RxBoundsHit(), 1u);
  EXPECT_TRUE(Traced("D receive still busy"));
}

// Hostile chips: every interrupt ends, and the channels' receive rings
// stay within their size. A DMA status stuck at one half exchanges one
// block per interrupt; stuck at both is an overrun every time; a line chip
// that always asks, with a FIFO status of all ones, is served up to the
// receive bound; a status of all zeros is not the card's interrupt.
TEST_F(Tj300Test, HostileChipCannotHoldTheInterrupt) {
  ASSERT_NE(Build(), nullptr);
  SwitchOn();
  card_->B(0)->SetSlot(1);
  card_->B(1)->SetSlot(2);
  struct Case {
    const char* name;
    std::function<int(uint16_t, uint8_t)> script;
    uint32_t claimed;
  };
  const Case cases[] = {
      {"DMA half stuck", [](uint16_t o, uint8_t) { return o == 0x06 ? 0x04 : o == 0x07 ? 0xFF : -1; }, 1},
      {"DMA both halves stuck", [](uint16_t o, uint8_t) { return o == 0x06 ? 0x0C : o == 0x07 ? 0xFF : -1; }, 1},
      {"everything all ones but the request", [](uint16_t o, uint8_t) { return o == 0x07 ? 0x00 : 0xFF; }, 1},
      {"everything zero", [](uint16_t o, uint8_t) { return o == 0x07 ? 0xFF : 0x00; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card_->script = c.script;
    for (int i = 0; i < 40; ++i) {
      DriverLockGuard lock;
      ASSERT_EQ(card_->OnInterrupt(), c.claimed);
    }
    card_->script = nullptr;
    for (unsigned b = 0; b < 2; ++b) {
      EXPECT_LE(card_->B(b)->QueuedBlocks(), BChannel::kRingBlocks);
      EXPECT_LE(card_->B(b)->QueuedBytes(), BChannel::kRingBytes);
    }
    RunWorkerUntilIdle();
  }
  card_->B(0)->SetSlot(BChannel::kUnbound);
  card_->B(1)->SetSlot(BChannel::kUnbound);
}

TEST_F(Tj300Test, SetTonesWritesStepsAndMode) {
  ASSERT_NE(Build(), nullptr);
  SwitchOn();
  struct Case {
    uint32_t f1, f2;
    std::vector<Write> writes;
  };
  const Case cases[] = {
      {440, 0, {{0x67, 56}, {0x68, 0}, {0x6A, 8}}},
      {440, 440, {{0x67, 56}, {0x68, 56}, {0x6A, 4}}},
      {0, 0, {{0x6A, 0}}},
      {1000, 0, {{0x67, 130}, {0x68, 0}, {0x6A, 8}}},
      {64000, 0, {{0x6A, 0}}},  // at the sample clock: no step, no division by zero
      {65535, 65535, {{0x6A, 0}}},
      {64000, 440, {{0x67, 0}, {0x68, 56}, {0x6A, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.f1) + "," + std::to_string(c.f2));
    chip_.ClearWrites();
    chip_.RecordWrites(true);
    card_->SetToneFrequencies(uint16_t(c.f1), uint16_t(c.f2));
    EXPECT_EQ(chip_.Writes(), c.writes);
  }
}

TEST_F(Tj300Test, LevelsAndAudioSwitchPickTheirTableEntries) {
  ASSERT_NE(Build(), nullptr);
  SwitchOn();
  struct Case {
    std::function<void()> call;
    std::vector<Write> writes;
  };
  const Case cases[] = {
      {[&] { card_->SetOutputLevel(0); }, {{0x65, 0xAA}, {0x66, 0xAA}}},
      {[&] { card_->SetOutputLevel(1023); }, {{0x65, 0x0F}, {0x66, 0x00}}},
      {[&] { card_->SetOutputLevel(5000); }, {{0x65, 0x0F}, {0x66, 0x00}}},
      {[&] { card_->SetOutputLevel(360); }, {{0x65, 0x99}, {0x66, 0x00}}},  // index 20
      {[&] { card_->SetInputLevel(0); }, {{0x63, 0x08}, {0x64, 0x08}}},
      {[&] { card_->SetInputLevel(512); }, {{0x63, 0xF2}, {0x64, 0x10}}},  // index 12
      {[&] { card_->SetInputLevel(0xFFFF); }, {{0x63, 0x0E}, {0x64, 0x00}}},
      {[&] { card_->SetAudioSwitch(1); }, {{0x6C, 0x48}}},
      {[&] { card_->SetAudioSwitch(0); }, {{0x6C, 0x40}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    chip_.ClearWrites();
    chip_.RecordWrites(true);
    cases[i].call();
    EXPECT_EQ(chip_.Writes(), cases[i].writes);
  }
}

// B1Channel on line channel 1: code 0x61, value 5 (connected bit 0 and
// DMA); on 2: 0x62 and 6; B2Channel the same codes in 0x7n. The first path
// with DMA starts it with a buffer of 0xFF and the rings programmed; the
// last one stops it.
TEST_F(Tj300Test, PathsFollowTheBoundLineChannelAndDriveTheDma) {
  ASSERT_NE(Build(), nullptr);
  SwitchOn();
  struct Case {
    unsigned channel;
    uint16_t slot;
    uint8_t code;
    uint8_t value;
    uint8_t connected;
  };
  const Case cases[] = {
      {0, 1, 0x61, 5, 0x41}, {0, 2, 0x62, 6, 0x42}, {1, 1, 0x71, 5, 0x41}, {1, 2, 0x72, 6, 0x42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channel) + " on " + std::to_string(c.slot));
    Tj300BChannel* b = card_->B(c.channel);
    b->SetSlot(c.slot);
    EXPECT_EQ(chip_.Indirect(uint8_t(0x41 + c.channel)), c.code);
    EXPECT_EQ(card_->Record(c.channel).value, c.value);
    EXPECT_EQ(card_->Connected(), c.connected);
    EXPECT_EQ(card_->DmaRunning(), 1 << c.channel);
    EXPECT_TRUE(chip_.DmaRunning());
    EXPECT_EQ(chip_.Port(0x04), 0x0C);
    EXPECT_EQ(card_->AuxOutputs() & 0x80, 0x80) << "a B channel connected";
    const uint32_t p = card_->BufferPhysical();
    EXPECT_EQ(chip_.Ring(0), p);
    EXPECT_EQ(chip_.Ring(1), p + 0x1FC);
    EXPECT_EQ(chip_.Ring(2), p + 0x3FC);
    EXPECT_EQ(chip_.Ring(4), p + 0x400);
    EXPECT_EQ(chip_.Ring(6), p + 0x7FC);
    b->SetSlot(BChannel::kUnbound);
    EXPECT_EQ(card_->Record(c.channel).value, 0);
    EXPECT_EQ(card_->Connected(), 0x40);
    EXPECT_EQ(card_->DmaRunning(), 0);
    EXPECT_FALSE(chip_.DmaRunning());
    EXPECT_EQ(chip_.Port(0x04), 0);
    EXPECT_EQ(card_->AuxOutputs() & 0x80, 0);
  }
  // Both on: the first starts the DMA with a buffer full of 0xFF.
  card_->B(0)->SetSlot(1);
  const uint8_t* buffer = card_->Buffer();
  EXPECT_TRUE(std::all_of(buffer, buffer + Tj300Controller::kBufferSize, [](uint8_t v) { return v == 0xFF; }));
  card_->B(1)->SetSlot(2);
  EXPECT_EQ(card_->Connected(), 0x43);
  card_->B(0)->SetSlot(BChannel::kUnbound);
  EXPECT_TRUE(chip_.DmaRunning()) << "B2 still runs";
  card_->B(1)->SetSlot(BChannel::kUnbound);
  EXPECT_FALSE(chip_.DmaRunning());
}

// One half of the rings by a scripted DMA status: the running channel's
// 128 samples (byte 0 of the receive words) go to its receive ring, its
// transmit block without data is its last byte (0xFF at start) and the
// other path's byte is 0xFF; both halves at once is an overrun that moves
// nothing.
TEST_F(Tj300Test, DmaHalfExchangesOneBlockAndAnOverrunMovesNothing) {
  ASSERT_NE(Build(), nullptr);
  SwitchOn();
  Tj300BChannel* b1 = card_->B(0);
  b1->SetSlot(1);
  uint8_t* buffer = card_->Buffer();
  for (unsigned k = 0; k < 256; ++k) {
    buffer[0x400 + 4 * k] = uint8_t(k);
    buffer[0x400 + 4 * k + 1] = uint8_t(~k);
  }
  std::memset(buffer, 0x00, 0x400);
  int status = 0;
  card_->script = [&status](uint16_t offset, uint8_t) -> int {
    if (offset == 0x06) return status;
    if (offset == 0x07) return 0xFF;
    return -1;
  };
  auto interrupt = [&](int s) {
    status = s;
    DriverLockGuard lock;
    return card_->OnInterrupt();
  };
  const uint16_t queued = b1->QueuedBytes();
  EXPECT_EQ(interrupt(0x08), 1u);
  EXPECT_EQ(b1->QueuedBytes(), queued + 128) << "the second half's samples";
  for (unsigned k = 128; k < 256; ++k) {
    ASSERT_EQ(buffer[4 * k + 1], 0xFF) << "B2 is not running: " << k;
    ASSERT_EQ(buffer[4 * k], card_->Dma(0).lastTx) << "padded with the last byte: " << k;
  }
  EXPECT_EQ(buffer[0], 0x00) << "the first half untouched";
  ForgetTraces();
  EXPECT_EQ(interrupt(0x0C), 1u);
  EXPECT_EQ(b1->QueuedBytes(), queued + 128);
  EXPECT_EQ(card_->Overruns(), 1u);
  EXPECT_TRUE(Traced("TJ300 DMA Overrun"));
  EXPECT_EQ(interrupt(0x30), 0u);
  EXPECT_TRUE(Traced("TJ300 PCI Interrupt 30"));
  card_->script = nullptr;
  b1->SetSlot(BChannel::kUnbound);
}

// Over the bus with the line up: what the network end sends on B1 runs
// through the chip's DMA into byte 0 of the receive ring in order, and the
// card's transmit ring reaches the network end.
TEST_F(Tj300Test, BOctetsRunThroughTheRings) {
  ASSERT_NE(Build(), nullptr);
  SwitchOn();
  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  LineUp(user.get());
  ASSERT_EQ(card_->L1State(), Tj300Controller::kF7);
  Tj300BChannel* b1 = card_->B(0);
  b1->SetSlot(1);
  EXPECT_EQ(chip_.Indirect(0xA3), 0x41) << "line channel 1 connected in F7";
  Run(50);
  const uint8_t* rx = card_->Buffer() + 0x400;
  unsigned steps = 0;
  for (unsigned k = 1; k < 256; ++k) steps += uint8_t(rx[4 * k] - rx[4 * (k - 1)]) == 1 ? 1 : 0;
  EXPECT_GE(steps, 250u) << "the network's counter, sample by sample (one wrap of the ring)";
  for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(rx[4 * k + 1], 0xFF) << "nothing on the second path";
  network_.b1.clear();
  Run(40);
  ASSERT_FALSE(network_.b1.empty());
  EXPECT_TRUE(std::all_of(network_.b1.begin(), network_.b1.end(),
                          [&](uint8_t v) { return v == card_->Dma(0).lastTx; }))
      << "an idle channel repeats its last byte";
  b1->SetSlot(BChannel::kUnbound);
  card_->D()->DisableChannel();
  RunWorkerUntilIdle();
}

TEST_F(Tj300Test, FacilityPathIsHeldByOneChannelAtATime) {
  ASSERT_NE(Build(), nullptr);
  SwitchOn();
  Tj300BChannel* b1 = card_->B(0);
  Tj300BChannel* b2 = card_->B(1);
  b1->SetSlot(1);
  b2->SetSlot(2);
  EXPECT_EQ(b1->ChannelFacility(), 0u);
  EXPECT_EQ(card_->FacilityHolder(), b1);
  EXPECT_EQ(chip_.Indirect(0x41), 0x31) << "the tone and facility path";
  EXPECT_EQ(b2->ChannelFacility(), 2u);
  EXPECT_EQ(chip_.Indirect(0x42), 0x72) << "unchanged";
  EXPECT_EQ(card_->ClaimFacility(0, b2), 2u) << "not the holder";
  EXPECT_EQ(card_->ClaimFacility(0, b1), 0u);
  EXPECT_EQ(card_->FacilityHolder(), nullptr);
  b2->Spare19(1);
  EXPECT_EQ(chip_.Indirect(0x6A), 4) << "the cadence tone";
  EXPECT_EQ(chip_.Indirect(0x42), 0x32);
  b2->Spare19(0);
  EXPECT_EQ(chip_.Indirect(0x6A), 0);
  EXPECT_EQ(chip_.Indirect(0x42), 0);
  b1->SetSlot(BChannel::kUnbound);
  b2->SetSlot(BChannel::kUnbound);
}

TEST_F(Tj300Test, CrossbarJoinsTheLineChannelsInTheChip) {
  ASSERT_NE(Build(), nullptr);
  SwitchOn();
  card_->B(0)->SetSlot(1);
  card_->CrossbarOn(1, 2);
  EXPECT_EQ(chip_.Indirect(0x41), 0x12);
  EXPECT_EQ(chip_.Indirect(0x42), 0x00);
  EXPECT_EQ(chip_.Indirect(0xA3) & 3, 3);
  EXPECT_TRUE(Traced("CrossbarOn(01,02,"));
  card_->CrossbarOff(1, 2);
  EXPECT_EQ(chip_.Indirect(0x41), 0x61) << "B1's own path again";
  EXPECT_EQ(card_->Connected(), 0x41);
  card_->B(0)->SetSlot(BChannel::kUnbound);
}

// Interrupts before the card is on and after it went off are not its own
// and touch nothing.
TEST_F(Tj300Test, InterruptsWhileOffAreNotClaimed) {
  ASSERT_NE(Build(), nullptr);
  card_->script = [](uint16_t, uint8_t) -> int { return 0x00; };  // everything pending
  {
    DriverLockGuard lock;
    EXPECT_EQ(card_->OnInterrupt(), 0u);
  }
  card_->script = nullptr;
  SwitchOn();
  SwitchOff();
  card_->script = [](uint16_t, uint8_t) -> int { return 0x00; };
  DriverLockGuard lock;
  EXPECT_EQ(card_->OnInterrupt(), 0u);
  card_->script = nullptr;
}

}  // namespace
}  // namespace morvane::testing
