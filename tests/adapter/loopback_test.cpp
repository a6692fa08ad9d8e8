// ctest-labels: loopback mainroad
// The loopback adapter: its two lines as the configuration builds them, the
// B-channel slots and their 64-sample exchange on the software clock, the
// D-channel transfer and the joint layer-1 activation, switching the
// adapter on and off, and audio that crosses from one line to the other
// (DTMF read by spandsp, call-progress cadences read by our detector).
#include "morvane/adapter/loopback.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvane/adapter/controller.h"
#include "morvane/adapter/samples.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "tests/adapter/loopback_env.h"

namespace morvane {
namespace {

using morvane::testing::Bytes;
using testing_support::Attach;
using testing_support::MessageCodes;
using testing_support::PacketBytes;
using testing_support::Counter;
using testing_support::Delivery;
using testing_support::kIdleByte;
using testing_support::LoopbackTest;
using testing_support::NewRecorder;
using testing_support::ReportLog;
using testing_support::ScriptHandler;


// ---------------------------------------------------------------------------
// Construction

struct RowCase {
  size_t row;
  uint32_t channels;
  uint32_t usable;
};

class LoopbackRows : public LoopbackTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(LoopbackRows, BuildsTwoLinesWithTheRowsChannels) {
  const RowCase& c = GetParam();
  LoopbackAdapter* adapter = Build(c.row);
  ASSERT_NE(adapter, nullptr);
  EXPECT_STREQ(adapter->Name(), "LoopbackAdap");
  ASSERT_EQ(adapter->ControllerCount(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    LoopbackCtrl* line = adapter->Line(i);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(adapter->ControllerAt(i), line);
    EXPECT_STREQ(line->ObjectName(), "LoopbackCtrl");
    EXPECT_STREQ(line->manufacturer, "Halvern Telekommunikation");
    EXPECT_EQ(line->SlotBase(), i * 32);
    EXPECT_EQ(line->BChannelCount(), c.channels);
    EXPECT_EQ(line->UsableMask32(), c.usable);
    EXPECT_STREQ(line->BChannelAt(0)->ObjectName(), "BChannel");
    // Whatever kind is asked for, the line answers its D channel.
    EXPECT_EQ(line->GetChannel(2), line->DChannelOf());
    EXPECT_EQ(line->GetChannel(7), line->DChannelOf());
    EXPECT_NE(line->CapiNumber(), 0u);
  }
  EXPECT_EQ(adapter->State(), ADAPTER_ON);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoopbackRows,
                         ::testing::Values(RowCase{kModelRowLoopbackBri, 2, 0x6},
                                           RowCase{kModelRowLoopbackPri, 30, 0xFFFEFFFE}));

TEST_F(LoopbackTest, FactoryGivesNoAdapterForOtherModels) {
  AdapterContext context;
  context.row = &ModelTable[25];
  EXPECT_EQ(LoopbackAdapterFactory(context), nullptr);
  context.row = nullptr;
  EXPECT_EQ(LoopbackAdapterFactory(context), nullptr);
}

// ---------------------------------------------------------------------------
// B-channel slots

// The same position on both lines, bound: a on line 0, b on line 1, each
// with a script handler playing what it is given, or with none (nullopt):
// such a channel carries nothing.
class LoopbackPair : public LoopbackTest {
 protected:
  using Play = std::optional<ScriptHandler::Producer>;
  static constexpr std::nullopt_t kNoHandler = std::nullopt;
  static Play Listens() { return ScriptHandler::Producer{}; }

  // False when the adapter could not be built.
  bool BindPair(uint16_t position, Play playA, Play playB) {
    adapter = Build();
    if (!adapter) return false;
    a = Bind(adapter, 0, position);
    b = Bind(adapter, 1, position);
    if (playA) ha = Attach(a, std::move(*playA));
    if (playB) hb = Attach(b, std::move(*playB));
    return true;
  }
  // The handlers go before the heap is checked for leaks.
  void TearDown() override {
    ha.Reset();
    hb.Reset();
    LoopbackTest::TearDown();
  }

  LoopbackAdapter* adapter = nullptr;
  LoopbackBChannel* a = nullptr;
  LoopbackBChannel* b = nullptr;
  RefPtr<ScriptHandler> ha;
  RefPtr<ScriptHandler> hb;
};

TEST_F(LoopbackPair, PositionOneOfEachLineExchangesSamplesWithOneBlockOfDelay) {
  ASSERT_TRUE(BindPair(1, Counter(), Counter()));
  EXPECT_EQ(adapter->SlotChannel(1), a);
  EXPECT_EQ(adapter->SlotChannel(33), b);
  EXPECT_EQ(adapter->OccupiedSlots(), 2);

  Run(200);  // 1,600 samples: 25 blocks
  for (auto* heard : {&ha->received, &hb->received}) {
    ASSERT_EQ(heard->size(), 25u * 64);
    // The first block was sent before anyone sent anything.
    EXPECT_EQ(Bytes(heard->begin(), heard->begin() + 64), Bytes(64, kIdleByte));
    for (size_t i = 64; i < heard->size(); ++i) ASSERT_EQ((*heard)[i], uint8_t(i - 64)) << "sample " << i;
  }
}

TEST_F(LoopbackPair, AShortBlockIsCompletedWithItsLastByte) {
  ASSERT_TRUE(BindPair(2, Counter(10), Listens()));

  Run(20);  // 160 samples: two blocks, the first of them idle
  ASSERT_EQ(hb->received.size(), 128u);
  Bytes expected(64, kIdleByte);
  for (uint8_t i = 0; i < 10; ++i) expected.push_back(i);
  expected.insert(expected.end(), 54, uint8_t{9});
  EXPECT_EQ(hb->received, expected);
  EXPECT_EQ(a->FillByte(), 19) << "the last byte of the block sent last";
}

// A bound channel without a handler carries nothing: the line sends its
// silence for it without running its sample path. Once a handler joins, its
// bytes go over from the next block on, with the same one block of delay.
TEST_F(LoopbackPair, AChannelCarryingNothingSendsSilenceUntilItsHandlerJoins) {
  ASSERT_TRUE(BindPair(1, kNoHandler, Listens()));
  {
    DriverLockGuard lock;
    EXPECT_TRUE(a->CarriesNothing());
    EXPECT_FALSE(b->CarriesNothing());
  }
  const uint8_t silence = a->SilenceOctet();
  ASSERT_NE(silence, kIdleByte);

  Run(80);  // ten blocks
  Bytes expected(64, kIdleByte);
  expected.insert(expected.end(), 9 * 64, silence);
  EXPECT_EQ(hb->received, expected);
  EXPECT_EQ(a->FillByte(), silence);

  ha = Attach(a, Counter());
  {
    DriverLockGuard lock;
    EXPECT_FALSE(a->CarriesNothing());
  }
  Run(80);  // ten more: the silence sent last, then the counter
  expected.insert(expected.end(), 64, silence);
  for (size_t i = 0; i < 9 * 64; ++i) expected.push_back(uint8_t(i));
  EXPECT_EQ(hb->received, expected);
}

// Each line sends its own law's silence for a channel carrying nothing,
// also when channels of both lines carry nothing in the same block.
TEST_F(LoopbackTest, ChannelsCarryingNothingSendTheSilenceOfTheirOwnLine) {
  using namespace morvane::testing;
  const uint32_t channels = ModelTable[kModelRowLoopbackBri].channels;
  const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
                           AdapterRec(CodeOfRow(kModelRowLoopbackBri), kNoLocation, 0,
                                      {CapiLine({Dword(cfgkey::NTMode, 0), Dword(cfgkey::AudioCode, 2)}, channels),
                                       CapiLine({Dword(cfgkey::NTMode, 1), Dword(cfgkey::AudioCode, 1)}, channels)})});
  ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
  RunWorkerUntilIdle();
  LoopbackAdapter* adapter = nullptr;
  for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
    if (auto* found = dynamic_cast<LoopbackAdapter*>(static_cast<Adapter*>(it->value))) adapter = found;
  }
  ASSERT_NE(adapter, nullptr);
  // Line 0 position 1 and line 1 position 2 carry nothing; their
  // counterparts listen.
  LoopbackBChannel* quietMu = Bind(adapter, 0, 1, 0);
  LoopbackBChannel* quietA = Bind(adapter, 1, 2, 1);
  auto hearsMu = Attach(Bind(adapter, 1, 1, 0));
  auto hearsA = Attach(Bind(adapter, 0, 2, 1));
  const uint8_t muSilence = quietMu->SilenceOctet();
  const uint8_t aSilence = quietA->SilenceOctet();
  ASSERT_NE(muSilence, aSilence);

  Run(40);  // five blocks
  Bytes expectedMu(64, kIdleByte);
  expectedMu.insert(expectedMu.end(), 4 * 64, muSilence);
  Bytes expectedA(64, kIdleByte);
  expectedA.insert(expectedA.end(), 4 * 64, aSilence);
  EXPECT_EQ(hearsMu->received, expectedMu);
  EXPECT_EQ(hearsA->received, expectedA);
}

// A channel that carries nothing is left out of the blocks. Woken by a
// handler, it sends from the very next block and hears its counterpart's
// block of the tick before: nothing lost, nothing heard twice, either way.
TEST_F(LoopbackPair, AChannelWakingFromQuietMissesNoSampleEitherWay) {
  ASSERT_TRUE(BindPair(1, kNoHandler, Counter()));
  const uint8_t silence = a->SilenceOctet();

  Run(80);  // ten blocks
  EXPECT_NE(adapter->QuietSlots() & (uint64_t{1} << 1), 0u) << "a carries nothing";
  ha = Attach(a, Counter());
  EXPECT_EQ(adapter->QuietSlots() & (uint64_t{1} << 1), 0u) << "a handler wakes it at once";
  Run(80);  // ten more

  Bytes heardByB(64, kIdleByte);
  heardByB.insert(heardByB.end(), 10 * 64, silence);
  for (size_t i = 0; i < 9 * 64; ++i) heardByB.push_back(uint8_t(i));
  EXPECT_EQ(hb->received, heardByB);
  // b counted on while a was quiet: a hears b's tenth block first.
  Bytes heardByA;
  for (size_t i = 9 * 64; i < 19 * 64; ++i) heardByA.push_back(uint8_t(i));
  EXPECT_EQ(ha->received, heardByA);
}

// What wakes a quiet channel other than a handler: digits. Its
// counterpart hears the first samples of it one block after the wake, as
// from a channel that was never left out.
struct WakeCase {
  const char* name;
  void (*wake)(LoopbackBChannel* channel);
};

class LoopbackWake : public LoopbackPair, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(LoopbackWake, TheCounterpartHearsTheWokenChannelFromTheNextBlock) {
  ASSERT_TRUE(BindPair(1, kNoHandler, Listens()));
  const uint8_t silence = a->SilenceOctet();
  Run(40);  // five blocks
  ASSERT_NE(adapter->QuietSlots() & (uint64_t{1} << 1), 0u);

  GetParam().wake(a);
  EXPECT_EQ(adapter->QuietSlots() & (uint64_t{1} << 1), 0u);
  Run(40);  // five more: the silence sent last, then the woken channel
  ASSERT_EQ(hb->received.size(), 10u * 64);
  EXPECT_EQ(Bytes(hb->received.begin() + 64, hb->received.begin() + 6 * 64), Bytes(5 * 64, silence));
  EXPECT_NE(Bytes(hb->received.begin() + 6 * 64, hb->received.begin() + 7 * 64), Bytes(64, silence))
      << "the first block after the wake was lost";
}

INSTANTIATE_TEST_SUITE_P(Causes, LoopbackWake,
                         ::testing::Values(WakeCase{"Digits", [](LoopbackBChannel* a) { a->QueueDtmf("5", 1, 60, 60); }}),
                         [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

// Raw B-channel data is traced only while TRACE_FLAG_NO_BDATA is set: each
// direction of a channel collects what crossed the line into records of
// 512 bytes (the channel's id, then the bytes).
TEST_F(LoopbackPair, RawBlocksAreTracedOnlyWhileBDataIsTraced) {
  ASSERT_TRUE(BindPair(1, Counter(), Listens()));
  auto rawRecords = [] {
    std::vector<uint8_t> stream;
    uint8_t chunk[4096];
    while (size_t n = TraceRing::Read(chunk, sizeof chunk)) stream.insert(stream.end(), chunk, chunk + n);
    TraceRecordReader reader(stream.data(), stream.size());
    std::vector<std::pair<uint16_t, Bytes>> records;
    for (TraceRecordView view; reader.Next(&view);) {
      if (view.header.type != TRACE_B_TX && view.header.type != TRACE_B_RX) continue;
      records.emplace_back(view.header.type, Bytes(view.payload, view.payload + view.header.length));
    }
    return records;
  };

  SetTraceFlags(1);
  (void)rawRecords();
  Run(64);  // eight blocks each way: 512 bytes
  EXPECT_TRUE(rawRecords().empty()) << "traced without B data";

  SetTraceFlags(1 | TRACE_FLAG_NO_BDATA);
  (void)rawRecords();
  Run(64);
  const auto records = rawRecords();
  SetTraceFlags(0);
  auto find = [&](uint16_t type, uint32_t id) -> const Bytes* {
    for (const auto& [recordType, bytes] : records) {
      if (recordType == type && bytes.size() == 4 + 512 && bytes[0] == uint8_t(id) && bytes[1] == uint8_t(id >> 8) &&
          bytes[2] == uint8_t(id >> 16) && bytes[3] == uint8_t(id >> 24))
        return &bytes;
    }
    return nullptr;
  };
  const Bytes* sent = find(TRACE_B_TX, a->Id());
  const Bytes* heard = find(TRACE_B_RX, b->Id());
  const Bytes* silence = find(TRACE_B_RX, a->Id());
  ASSERT_TRUE(sent && heard && silence) << records.size() << " records";
  // a counts on; b hears a's blocks one block late; a hears the silence
  // the line sends for b.
  for (size_t i = 5; i < sent->size(); ++i) {
    ASSERT_EQ((*sent)[i], uint8_t((*sent)[i - 1] + 1)) << "byte " << i;
    ASSERT_EQ((*heard)[i], uint8_t((*sent)[i] - 64)) << "byte " << i;
  }
  EXPECT_EQ(Bytes(silence->begin() + 4, silence->end()), Bytes(512, a->SilenceOctet()));
}

TEST_F(LoopbackTest, FreeingAPositionEmptiesItsSlotAndTheLastOneStopsTheClock) {
  LoopbackAdapter* adapter = Build();
  ASSERT_NE(adapter, nullptr);
  const uint32_t clientsBefore = SoftClockClients();
  LoopbackBChannel* a = Bind(adapter, 0, 1);
  LoopbackBChannel* b = Bind(adapter, 1, 2);
  EXPECT_EQ(SoftClockClients(), clientsBefore + 1);
  a->SetSlot(kNoChannel);
  EXPECT_EQ(adapter->SlotChannel(1), nullptr);
  EXPECT_EQ(a->SampleIndex(), kNoSampleIndex);
  EXPECT_EQ(SoftClockClients(), clientsBefore + 1);
  b->SetSlot(1);  // moves: out of slot 34, into slot 33
  EXPECT_EQ(adapter->SlotChannel(34), nullptr);
  EXPECT_EQ(adapter->SlotChannel(33), b);
  b->SetSlot(kNoChannel);
  EXPECT_EQ(adapter->OccupiedSlots(), 0);
  EXPECT_EQ(SoftClockClients(), clientsBefore);
}

// The tick in any slot order: channels bound on both lines in the order a
// case gives, some playing a tagged stream and some carrying nothing, then
// some of them leaving. Every playing channel hears its counterpart (the
// same position on the other line) one block late: its stream, its silence,
// or the idle code of an empty slot; a counterpart that left is heard once
// more with the block it sent last, then the slot is idle.
struct SlotBinding {
  size_t line;
  uint16_t position;
  bool plays;  // a handler with a tagged stream, or none: the channel carries nothing
};

struct TickCase {
  const char* name;
  std::vector<SlotBinding> bound;  // in binding order
  std::vector<size_t> leaving;     // indices into `bound`
};

// Block k of the stream tagged t: 64 times t * 16 + k (t below 9, k below 16:
// never the idle code or a line's silence).
uint8_t TagByte(size_t tag, size_t block) { return uint8_t(tag * 16 + block); }

ScriptHandler::Producer Tagged(size_t tag) {
  auto block = std::make_shared<size_t>(0);
  return [tag, block](uint8_t* out, uint16_t room) {
    std::memset(out, TagByte(tag, (*block)++), room);
    return room;
  };
}

class LoopbackTick : public LoopbackTest, public ::testing::WithParamInterface<TickCase> {};

TEST_P(LoopbackTick, EachChannelHearsItsCounterpartWhateverTheSlotOrder) {
  const TickCase& c = GetParam();
  LoopbackAdapter* adapter = Build(kModelRowLoopbackPri);
  ASSERT_NE(adapter, nullptr);
  std::vector<LoopbackBChannel*> channels;
  std::vector<RefPtr<ScriptHandler>> handlers;
  size_t used[2] = {};
  for (size_t i = 0; i < c.bound.size(); ++i) {
    const SlotBinding& b = c.bound[i];
    channels.push_back(Bind(adapter, b.line, b.position, used[b.line]++));
    handlers.push_back(b.plays ? Attach(channels.back(), Tagged(i + 1)) : RefPtr<ScriptHandler>());
  }
  auto counterpart = [&](size_t i) -> std::optional<size_t> {
    for (size_t j = 0; j < c.bound.size(); ++j) {
      if (c.bound[j].line != c.bound[i].line && c.bound[j].position == c.bound[i].position) return j;
    }
    return std::nullopt;
  };
  auto left = [&](size_t i) { return std::find(c.leaving.begin(), c.leaving.end(), i) != c.leaving.end(); };
  // What channel i hears in block k (10 blocks before the leaving, 5 after).
  auto heard = [&](size_t i, size_t k) -> uint8_t {
    const std::optional<size_t> j = counterpart(i);
    if (!j || k == 0 || (left(*j) && k > 10)) return kIdleByte;
    return c.bound[*j].plays ? TagByte(*j + 1, k - 1) : channels[*j]->SilenceOctet();
  };

  Run(80);
  for (size_t i : c.leaving) channels[i]->SetSlot(kNoChannel);
  Run(40);
  for (size_t i = 0; i < c.bound.size(); ++i) {
    if (!handlers[i]) continue;
    Bytes expected;
    const size_t blocks = left(i) ? 10 : 15;
    for (size_t k = 0; k < blocks; ++k) expected.insert(expected.end(), 64, heard(i, k));
    EXPECT_EQ(handlers[i]->received, expected) << "line " << c.bound[i].line << " position " << c.bound[i].position;
  }
  EXPECT_EQ(adapter->OccupiedSlots(), c.bound.size() - c.leaving.size());
}

INSTANTIATE_TEST_SUITE_P(
    Orders, LoopbackTick,
    ::testing::Values(
        TickCase{"Ascending", {{0, 1, true}, {1, 1, true}, {0, 2, true}, {1, 3, false}}, {}},
        TickCase{"EdgeSlotsScrambled",
                 {{1, 31, true}, {0, 0, true}, {0, 17, false}, {0, 31, true}, {1, 0, true}, {1, 17, true},
                  {1, 5, true}},
                 {3, 2}},
        TickCase{"SecondLineFirstThenItLeaves",
                 {{1, 30, true}, {1, 1, true}, {0, 30, true}, {0, 1, false}},
                 {0, 1}}),
    [](const ::testing::TestParamInfo<TickCase>& info) { return std::string(info.param.name); });

TEST_F(LoopbackTest, SwitchingOnClearsAllSlotsAndSwitchingOffStopsTheDChannelTransfers) {
  LoopbackAdapter* adapter = Build();
  ASSERT_NE(adapter, nullptr);
  Bind(adapter, 0, 1);
  Bind(adapter, 1, 1);
  adapter->Line(0)->DChannelOf()->StartTransmit();
  adapter->Line(1)->DChannelOf()->StartTransmit();
  EXPECT_TRUE(adapter->TransferPending(0));
  EXPECT_TRUE(adapter->TransferPending(1));

  adapter->SetState(ADAPTER_STANDBY);
  EXPECT_FALSE(adapter->TransferPending(0));
  EXPECT_FALSE(adapter->TransferPending(1));
  EXPECT_EQ(adapter->OccupiedSlots(), 2) << "leaving on keeps the slots";
  adapter->Line(0)->DChannelOf()->StartTransmit();
  EXPECT_FALSE(adapter->TransferPending(0)) << "no transfer while the adapter is not on";

  adapter->SetState(ADAPTER_ON);
  EXPECT_EQ(adapter->OccupiedSlots(), 0);
  for (size_t slot = 0; slot < LoopbackAdapter::kSlots; ++slot) EXPECT_EQ(adapter->SlotChannel(slot), nullptr);
  EXPECT_EQ(SoftClockClients(), 0u);
  EXPECT_EQ(adapter->State(), ADAPTER_ON);
}

TEST_F(LoopbackTest, ABChannelConnectsTwentyMillisecondsAfterActivation) {
  LoopbackAdapter* adapter = Build();
  ASSERT_NE(adapter, nullptr);
  LoopbackBChannel* a = Bind(adapter, 0, 1);
  std::vector<Delivery> log;
  auto user = NewRecorder(&log);
  a->EnableChannel(kB1Transparent, 8, 64, user.get());
  EXPECT_NE(a->GetDataHandler(), nullptr);

  // The received blocks reach the user too; only the connection matters here.
  const auto connection = [&log] {
    std::vector<uint16_t> codes;
    for (uint16_t code : MessageCodes(log)) {
      if (code != MSG_DATA_IND) codes.push_back(code);
    }
    return codes;
  };
  PostMessage(a, user.get(), MSG_CONNECT_REQ, 0);
  Run(19);
  EXPECT_EQ(connection(), std::vector<uint16_t>{});
  EXPECT_EQ(a->Connected(), 0);
  Run(1);
  EXPECT_EQ(connection(), std::vector<uint16_t>{MSG_CONNECT_IND});
  EXPECT_EQ(a->Connected(), 1);

  PostMessage(a, user.get(), MSG_DISCONNECT_REQ, 0);
  RunWorkerUntilIdle();
  EXPECT_EQ(connection(), (std::vector<uint16_t>{MSG_CONNECT_IND, MSG_DISCONNECT_IND}));
  a->DisableChannel();
  RunWorkerUntilIdle();
}

// ---------------------------------------------------------------------------
// D channels

TEST_F(LoopbackTest, ALayerOneRequestActivatesBothLinesAndFramesCrossAfterTenMilliseconds) {
  LoopbackAdapter* adapter = Build();
  ASSERT_NE(adapter, nullptr);
  Run(600);  // the lines' hardware comes up
  LoopbackDChannel* d0 = adapter->Line(0)->DChannelOf();
  LoopbackDChannel* d1 = adapter->Line(1)->DChannelOf();
  std::vector<Delivery> log0, log1;
  auto u0 = NewRecorder(&log0, "User0");
  auto u1 = NewRecorder(&log1, "User1");
  d0->EnableChannel(kB1Hdlc, 8, 260, u0.get());
  d1->EnableChannel(kB1Hdlc, 8, 260, u1.get());
  RunWorkerUntilIdle();
  log0.clear();
  log1.clear();

  PostMessage(d0, u0.get(), MSG_CONNECT_REQ, 0);
  RunWorkerUntilIdle();
  EXPECT_EQ(d0->Layer1(), DChannel::kL1Activated);
  EXPECT_EQ(d1->Layer1(), DChannel::kL1Activated);
  EXPECT_EQ(d0->Activated(), 1);
  EXPECT_EQ(d1->Activated(), 1);
  EXPECT_EQ(MessageCodes(log0), std::vector<uint16_t>{MSG_CONNECT_IND});
  EXPECT_EQ(MessageCodes(log1), std::vector<uint16_t>{MSG_CONNECT_IND});

  // 40 bytes: two pieces of the transfer, one frame at the other end.
  Bytes frame;
  for (uint8_t i = 0; i < 40; ++i) frame.push_back(uint8_t(0xA0 + i));
  RefPtr<Packet> packet(new (MORVANE_HERE) DataPacket(nullptr, frame.data(), uint16_t(frame.size())));
  log0.clear();
  log1.clear();
  std::vector<Bytes> arrived;
  u1->onMessage = [&arrived](Message* m) {
    if (m->code == MSG_DATA_IND) arrived.push_back(PacketBytes(m->packet));
  };
  PostPacket(d0, u0.get(), MSG_DATA_REQ, packet.get());
  RunWorkerUntilIdle();
  EXPECT_TRUE(adapter->TransferPending(0));
  Run(9);
  EXPECT_TRUE(log1.empty());
  Run(1);
  EXPECT_EQ(MessageCodes(log1), std::vector<uint16_t>{MSG_DATA_IND});
  EXPECT_EQ(arrived, std::vector<Bytes>{frame});
  EXPECT_EQ(MessageCodes(log0), std::vector<uint16_t>{MSG_DATA_CONF});

  // Either line may deactivate both.
  PostMessage(d1, u1.get(), MSG_DISCONNECT_REQ, 0);
  Run(600);
  EXPECT_EQ(d0->Activated(), 0);
  EXPECT_EQ(d1->Activated(), 0);
  EXPECT_EQ(d0->Layer1(), DChannel::kL1Deactivated);
  d0->DisableChannel();
  d1->DisableChannel();
  RunWorkerUntilIdle();
}

// Both D channels opened in HDLC mode with `buffers` receive buffers of
// kMaxFrame bytes; each user keeps the frames it receives, and holds their
// packets while `hold` is set.
class LoopbackFrames : public LoopbackTest {
 protected:
  static constexpr uint16_t kMaxFrame = 260;

  struct Side {
    LoopbackDChannel* channel = nullptr;
    RefPtr<testing_support::Recorder> user;
    std::vector<Delivery> log;
    std::vector<Bytes> arrived;
    std::vector<RefPtr<Packet>> held;
    bool hold = false;
  };

  void Open(uint16_t buffers) {
    adapter_ = Build();
    ASSERT_NE(adapter_, nullptr);
    Run(600);
    for (size_t i = 0; i < 2; ++i) {
      Side& side = sides_[i];
      side.channel = adapter_->Line(i)->DChannelOf();
      side.user = NewRecorder(&side.log, i == 0 ? "User0" : "User1");
      side.user->onMessage = [&side](Message* m) {
        if (m->code != MSG_DATA_IND) return;
        side.arrived.push_back(PacketBytes(m->packet));
        if (side.hold) side.held.emplace_back(m->packet);
      };
      side.channel->EnableChannel(kB1Hdlc, buffers, kMaxFrame, side.user.get());
    }
    RunWorkerUntilIdle();
    PostMessage(sides_[0].channel, sides_[0].user.get(), MSG_CONNECT_REQ, 0);
    RunWorkerUntilIdle();
    for (Side& side : sides_) side.log.clear();
  }
  void TearDown() override {
    for (Side& side : sides_) {
      side.held.clear();
      if (side.channel) side.channel->DisableChannel();
    }
    RunWorkerUntilIdle();
    for (Side& side : sides_) side.user.Reset();
    LoopbackTest::TearDown();
  }

  // A frame of `length` bytes counting up from `first`.
  static Bytes Frame(uint16_t length, uint8_t first) {
    Bytes frame(length);
    for (uint16_t i = 0; i < length; ++i) frame[i] = uint8_t(first + i);
    return frame;
  }
  void Send(size_t from, const Bytes& frame) {
    RefPtr<Packet> packet(new (MORVANE_HERE) DataPacket(nullptr, frame.data(), uint16_t(frame.size())));
    PostPacket(sides_[from].channel, sides_[from].user.get(), MSG_DATA_REQ, packet.get());
  }

  LoopbackAdapter* adapter_ = nullptr;
  Side sides_[2];
};

struct FrameCase {
  const char* name;
  uint16_t length;
  bool arrives;  // false: longer than the receiving side's buffers
};

class LoopbackFrameSizes : public LoopbackFrames, public ::testing::WithParamInterface<FrameCase> {};

// Sizes around the 32-byte piece the transfer counts in, the largest frame
// the other side takes and one byte more; each direction, each frame with a
// small one before and after, so that frame boundaries show.
TEST_P(LoopbackFrameSizes, AFrameCrossesWholeBetweenItsNeighboursInBothDirections) {
  Open(8);
  for (size_t from = 0; from < 2; ++from) {
    Side& to = sides_[from ^ 1];
    for (Side& side : sides_) side.log.clear();
    const Bytes before = Frame(3, 0x10);
    const Bytes frame = Frame(GetParam().length, 0x40);
    const Bytes after = Frame(5, 0xE0);
    Send(from, before);
    Send(from, frame);
    Send(from, after);
    RunWorkerUntilIdle();
    Run(10);
    std::vector<Bytes> expected{before};
    if (GetParam().arrives) expected.push_back(frame);
    expected.push_back(after);
    EXPECT_EQ(to.arrived, expected) << "from line " << from;
    EXPECT_EQ(to.channel->DroppedFrames(), 0u);
    EXPECT_EQ(MessageCodes(sides_[from].log),
              std::vector<uint16_t>(3, MSG_DATA_CONF)) << "from line " << from;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LoopbackFrameSizes,
                         ::testing::Values(FrameCase{"One", 1, true}, FrameCase{"PieceLessOne", 31, true},
                                           FrameCase{"Piece", 32, true}, FrameCase{"PieceAndOne", 33, true},
                                           FrameCase{"TwoPieces", 64, true}, FrameCase{"TwoPiecesAndOne", 65, true},
                                           FrameCase{"Largest", 260, true}, FrameCase{"TooLong", 261, false}),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// The receiving side's buffers bound what it takes: frames beyond them are
// lost, and once the user gives the buffers back the next frames arrive.
TEST_F(LoopbackFrames, FramesBeyondTheReceiversBuffersAreDroppedUntilTheyReturn) {
  Open(2);
  Side& to = sides_[1];
  to.hold = true;
  for (uint8_t i = 0; i < 4; ++i) Send(0, Frame(uint16_t(33 + i), uint8_t(i << 4)));
  RunWorkerUntilIdle();
  Run(10);
  EXPECT_EQ(to.arrived, (std::vector<Bytes>{Frame(33, 0x00), Frame(34, 0x10)}));
  EXPECT_EQ(to.channel->DroppedFrames(), 2u);
  EXPECT_EQ(MessageCodes(sides_[0].log), std::vector<uint16_t>(4, MSG_DATA_CONF));

  to.hold = false;
  to.held.clear();
  RunWorkerUntilIdle();
  Send(0, Frame(65, 0x80));
  RunWorkerUntilIdle();
  Run(10);
  EXPECT_EQ(to.arrived.back(), Frame(65, 0x80));
  EXPECT_EQ(to.arrived.size(), 3u);
  EXPECT_EQ(to.channel->DroppedFrames(), 2u);
}

// ---------------------------------------------------------------------------
// HDLC B channels between frames

// Position 1 of both lines in HDLC mode; each user keeps the frames it
// receives. Between frames a channel sends the flag fill and hears its
// counterpart's: the line passes such blocks without their sample path,
// which must change nothing a frame shows.
class LoopbackHdlc : public LoopbackTest {
 protected:
  struct Side {
    LoopbackBChannel* channel = nullptr;
    RefPtr<testing_support::Recorder> user;
    std::vector<Delivery> log;
    std::vector<Bytes> arrived;
  };

  void Open() {
    adapter_ = Build();
    ASSERT_NE(adapter_, nullptr);
    for (size_t i = 0; i < 2; ++i) {
      Side& side = sides_[i];
      side.channel = Bind(adapter_, i, 1);
      side.user = NewRecorder(&side.log, i == 0 ? "User0" : "User1");
      side.user->onMessage = [&side](Message* m) {
        if (m->code == MSG_DATA_IND && m->packet && m->packet->Info() == kReceiveGood)
          side.arrived.push_back(PacketBytes(m->packet));
      };
      side.channel->EnableChannel(kB1Hdlc, 8, 260, side.user.get());
    }
    RunWorkerUntilIdle();
  }
  void TearDown() override {
    for (Side& side : sides_) {
      if (side.channel) side.channel->DisableChannel();
    }
    RunWorkerUntilIdle();
    for (Side& side : sides_) side.user.Reset();
    LoopbackTest::TearDown();
  }
  void Send(size_t from, const Bytes& frame) {
    RefPtr<Packet> packet(new (MORVANE_HERE) DataPacket(nullptr, frame.data(), uint16_t(frame.size())));
    PostPacket(sides_[from].channel, sides_[from].user.get(), MSG_DATA_REQ, packet.get());
    RunWorkerUntilIdle();
  }
  // Whether the line may pass the channel's next blocks: the one it sends
  // and the row of its counterpart's fill it hears.
  bool Passes(size_t side) {
    DriverLockGuard lock;
    LoopbackBChannel* own = sides_[side].channel;
    return own->PassIdleTx() && own->IgnoresRun(sides_[side ^ 1].channel->FillByte());
  }
  // Whether the line leaves the side's channel out of its blocks.
  bool LeftOut(size_t side) const { return (adapter_->QuietSlots() >> kSlotOf[side]) & 1; }

  static constexpr unsigned kSlotOf[2] = {1, LoopbackAdapter::kSlotsPerLine + 1};

  LoopbackAdapter* adapter_ = nullptr;
  Side sides_[2];
};

// Frames of lengths that leave the fill after them in every bit phase, each
// after an idle stretch of its own length, in both directions: every frame
// arrives whole, and once the fill has settled the line passes the idle
// blocks of both channels.
TEST_F(LoopbackHdlc, FramesCrossWholeAfterIdleStretchesOfAnyLength) {
  Open();
  Run(100);  // the lead fill goes out
  EXPECT_TRUE(Passes(0));
  EXPECT_TRUE(Passes(1));
  EXPECT_TRUE(LeftOut(0) && LeftOut(1)) << "idle and deaf to the fill they hear";
  const uint16_t lengths[] = {3, 1, 7, 31, 64, 65, 120, 200, 5, 13};
  const uint64_t idleMs[] = {0, 8, 16, 24, 40, 8, 100, 0, 300, 16};
  std::vector<Bytes> expected[2];
  for (size_t i = 0; i < std::size(lengths); ++i) {
    SCOPED_TRACE(i);
    const size_t from = i % 2;
    Bytes frame(lengths[i]);
    for (uint16_t k = 0; k < lengths[i]; ++k) frame[k] = uint8_t(0x7E * (i + 1) + k * 31);  // flags and ones inside
    Run(idleMs[i]);
    Send(from, frame);
    {
      DriverLockGuard lock;
      EXPECT_FALSE(sides_[from].channel->PassIdleTx()) << "a frame waits";
    }
    EXPECT_FALSE(LeftOut(from)) << "a frame to send takes the channel back";
    expected[from ^ 1].push_back(frame);
    Run(120);
    EXPECT_EQ(sides_[from ^ 1].arrived, expected[from ^ 1]);
    EXPECT_TRUE(Passes(0));
    EXPECT_TRUE(Passes(1));
    EXPECT_TRUE(LeftOut(0) && LeftOut(1));
  }
  for (Side& side : sides_) {
    const std::vector<uint16_t> codes = MessageCodes(side.log);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), MSG_DATA_CONF), std::ptrdiff_t(std::size(lengths) / 2));
    EXPECT_EQ(side.channel->DroppedFrames(), 0u);
  }
}

// Frames for a reference encoder, all ready from the start.
class QueuedFrames : public HdlcFrameSource {
 public:
  explicit QueuedFrames(std::vector<Bytes> frames) : frames_(std::move(frames)) {}
  bool BeginFrame() override {
    if (next_ == frames_.size()) return false;
    current_ = &frames_[next_++];
    position_ = 0;
    return true;
  }
  bool NextOctet(uint8_t* octet) override {
    if (position_ == current_->size()) return false;
    *octet = (*current_)[position_++];
    return true;
  }

 private:
  std::vector<Bytes> frames_;
  size_t next_ = 0;
  const Bytes* current_ = nullptr;
  size_t position_ = 0;
};

// The line passes blocks of settled fill (the lead fill, the fill between
// frames) as rows of one octet without the sender's sample path; what the
// other line hears is still the encoder's line block by block (a short
// block completed with its last octet), here with frames queued before the
// lead fill is out and frames that leave the fill in another bit phase.
TEST_F(LoopbackHdlc, TheOtherLineHearsTheEncodersLineThroughThePassedFill) {
  Open();
  const RefPtr<ScriptHandler> heard = Attach(sides_[1].channel);
  const std::vector<Bytes> frames = {{0x01, 0x7E, 0xFF, 0x3F}, {0xFF, 0xFF, 0xFF}, Bytes(70, 0x5A)};
  for (const Bytes& frame : frames) Send(0, frame);
  constexpr size_t kBlocks = 25;
  Run(kBlocks * 8);

  HdlcEncoder encoder(0x7E, 8);
  QueuedFrames source(frames);
  Bytes expected(LoopbackAdapter::kBlock, kIdleByte);  // heard before anything was sent
  uint8_t last = sides_[0].channel->SilenceOctet();
  for (size_t block = 1; block < kBlocks; ++block) {
    uint8_t out[LoopbackAdapter::kBlock];
    const uint16_t n = encoder.Encode(out, LoopbackAdapter::kBlock, source);
    if (n != 0) last = out[n - 1];
    std::fill(out + n, std::end(out), last);
    expected.insert(expected.end(), std::begin(out), std::end(out));
  }
  EXPECT_EQ(heard->received, expected);
  EXPECT_EQ(sides_[0].channel->FillByte(), last);
}

// Once a block of its lead fill went out settled, a channel deaf to what it
// hears is left out for the whole blocks of lead fill it has left. A frame
// queued meanwhile, at any point of the lead fill, and a reset that starts
// the fill again (the channel owes nothing of the old one) must still put
// on the line what sending every block puts there: the same play traced
// (where no channel is left out) and untraced gives the listener the same
// octets.
TEST_F(LoopbackHdlc, LeftOutLeadFillPutsOnTheLineWhatSendingEveryBlockDoes) {
  Open();
  // The listener hears every row; its own is mark idle (its one octet,
  // completed with that), which the sender's decoder holds on.
  const RefPtr<ScriptHandler> heard = Attach(sides_[1].channel, [sent = false](uint8_t* out, uint16_t room) mutable {
    if (sent || room == 0) return uint16_t{0};
    sent = true;
    out[0] = 0xFF;
    return uint16_t{1};
  });
  uint64_t elapsed = 0;
  auto run = [&](uint64_t ms) {
    Run(ms);
    elapsed += ms;
  };
  auto play = [&](bool traced) {
    // Both plays start alike: the lead fill out, at the same point of the
    // clock.
    sides_[0].channel->Deactivate();
    RunWorkerUntilIdle();
    run(120);
    run(40 - elapsed % 40);
    SetTraceFlags(traced ? 1 | TRACE_FLAG_NO_BDATA : 0);
    bool leftOut = false;
    heard->received.clear();
    for (uint64_t ms : {0, 4, 8, 12, 16, 20, 28, 36, 44, 60}) {
      SCOPED_TRACE(ms);
      sides_[0].channel->Deactivate();  // its handler begins again with the lead fill
      RunWorkerUntilIdle();
      for (uint64_t step = 0; step < ms; step += 4) {
        run(4);
        leftOut |= LeftOut(0);
      }
      Send(0, Bytes(uint8_t(3 + ms), uint8_t(ms * 7 + 1)));
      run(120);
      // Reset while left out: the fill begins again, owing nothing.
      sides_[0].channel->Deactivate();
      RunWorkerUntilIdle();
      run(12 + ms % 16);
      leftOut |= LeftOut(0);
      sides_[0].channel->Deactivate();
      RunWorkerUntilIdle();
      run(4);
      Send(0, Bytes(uint8_t(5 + ms), uint8_t(ms * 5 + 3)));
      run(120);
    }
    SetTraceFlags(0);
    return std::pair(heard->received, leftOut);
  };
  const auto untraced = play(false);
  const auto traced = play(true);
  EXPECT_TRUE(untraced.second) << "the lead fill was left out";
  EXPECT_FALSE(traced.second);
  ASSERT_GT(untraced.first.size(), 1000u);
  EXPECT_EQ(untraced.first, traced.first);
}

// A channel left out as deaf to its counterpart's fill is taken back once
// that row changes: the counterpart's next bytes reach its decoder in the
// block after they were sent, as if it had never been left out.
TEST_F(LoopbackHdlc, AChangedRowTakesADeafListenerBack) {
  Open();
  Run(100);
  ASSERT_TRUE(LeftOut(0));
  // A counter deaf to runs itself: the listener's row is left alone, so
  // only the change of the row it hears can take the listener back.
  struct DeafCounter : ScriptHandler {
    using ScriptHandler::ScriptHandler;
    bool IgnoresRun(uint8_t) const override { return true; }
  };
  const RefPtr<DeafCounter> counting(new (MORVANE_HERE) DeafCounter(sides_[1].channel, Counter()));
  sides_[1].channel->SetDataHandler(counting.get());
  Run(20);  // two blocks: the counter's first is written, then heard
  EXPECT_FALSE(LeftOut(0)) << "a row of many octets keeps it in";
  {
    DriverLockGuard lock;
    EXPECT_FALSE(sides_[0].channel->IgnoresRun(sides_[1].channel->FillByte())) << "the decoder left the flags";
  }
}

struct TakeBackCase {
  const char* name;
  void (*cause)(LoopbackBChannel* channel);
};

class LoopbackHdlcTakeBack : public LoopbackHdlc, public ::testing::WithParamInterface<TakeBackCase> {};

// Whatever may make a left-out HDLC channel send or hear again takes it
// back at once; a deactivation resets its handler, which sends its lead
// fill again.
TEST_P(LoopbackHdlcTakeBack, WhateverMayMakeTheChannelWorkTakesItBack) {
  Open();
  Run(100);
  ASSERT_TRUE(LeftOut(0));
  GetParam().cause(sides_[0].channel);
  EXPECT_FALSE(LeftOut(0));
  EXPECT_TRUE(LeftOut(1)) << "its counterpart hears the same row yet";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, LoopbackHdlcTakeBack,
    ::testing::Values(TakeBackCase{"Deactivation", [](LoopbackBChannel* c) { c->Deactivate(); }},
                      TakeBackCase{"Digits", [](LoopbackBChannel* c) { c->QueueDtmf("1", 1, 40, 40); }},
                      TakeBackCase{"FillFlag",
                                   [](LoopbackBChannel* c) {
                                     DriverLockGuard lock;
                                     c->SetFill(!c->Fill());
                                   }},
                      TakeBackCase{"IdleOctet",
                                   [](LoopbackBChannel* c) {
                                     DriverLockGuard lock;
                                     c->SetIdleOctet(uint8_t(c->IdleOctet() ^ 0xFF));
                                   }},
                      TakeBackCase{"AnotherHandler",
                                   [](LoopbackBChannel* c) {
                                     c->SetDataHandler(MakeDataHandler<TransHdl>(MORVANE_HERE, c, uint16_t{260}).get());
                                   }}),
    [](const ::testing::TestParamInfo<TakeBackCase>& info) { return std::string(info.param.name); });

struct KeepsPathCase {
  const char* name;
  void (*apply)(LoopbackBChannel* channel);
  bool hearingPasses;  // only the sending side is concerned
};

class LoopbackHdlcKeeps : public LoopbackHdlc, public ::testing::WithParamInterface<KeepsPathCase> {};

// Anything besides the handler on a channel keeps its blocks on the sample
// path even between frames (the fill flag only those it sends).
TEST_P(LoopbackHdlcKeeps, AnythingBesidesTheHandlerKeepsTheSamplePath) {
  Open();
  Run(100);
  ASSERT_TRUE(Passes(0));
  GetParam().apply(sides_[0].channel);
  {
    DriverLockGuard lock;
    EXPECT_FALSE(sides_[0].channel->PassIdleTx());
    EXPECT_EQ(sides_[0].channel->IgnoresRun(sides_[1].channel->FillByte()), GetParam().hearingPasses);
  }
  SetTraceFlags(0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackHdlcKeeps,
    ::testing::Values(KeepsPathCase{"DtmfQueued", [](LoopbackBChannel* c) { c->QueueDtmf("1", 1, 40, 40); }, false},
                      KeepsPathCase{"FillFlag", [](LoopbackBChannel* c) { c->SetFill(true); }, true},
                      KeepsPathCase{"BDataTraced", [](LoopbackBChannel*) { SetTraceFlags(1 | TRACE_FLAG_NO_BDATA); }, false}),
    [](const ::testing::TestParamInfo<KeepsPathCase>& info) { return std::string(info.param.name); });

struct HandlerWorkCase {
  const char* name;
  void (*work)(LoopbackBChannel* channel);
  bool sendPasses;
  bool hearingPasses;
};

class LoopbackHdlcWork : public LoopbackHdlc, public ::testing::WithParamInterface<HandlerWorkCase> {};

// The line keeps what a channel's handler said of an idle block from block
// to block. Once the handler has worked on a block, or another handler has
// come, the line must ask again: the old answer may no longer hold.
TEST_P(LoopbackHdlcWork, AnIdleFindingHoldsOnlyUntilTheHandlerWorksOrChanges) {
  Open();
  Run(100);
  ASSERT_TRUE(Passes(1));
  ASSERT_TRUE(Passes(1)) << "asked again with nothing changed";
  {
    DriverLockGuard lock;
    GetParam().work(sides_[1].channel);
    EXPECT_EQ(sides_[1].channel->PassIdleTx(), GetParam().sendPasses);
    EXPECT_EQ(sides_[1].channel->IgnoresRun(sides_[0].channel->FillByte()), GetParam().hearingPasses);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackHdlcWork,
    ::testing::Values(
        // A flag and the start of a frame: the next flag would end it.
        HandlerWorkCase{"HearsAFrameBegin",
                        [](LoopbackBChannel* c) {
                          uint8_t block[LoopbackAdapter::kBlock];
                          std::fill(std::begin(block), std::end(block), uint8_t{0x55});
                          block[0] = 0x7E;
                          c->WriteRxHeld(block, LoopbackAdapter::kBlock, 0);
                        },
                        true, false},
        HandlerWorkCase{"GetsATransparentHandler",
                        [](LoopbackBChannel* c) {
                          c->SetDataHandler(MakeDataHandler<TransHdl>(MORVANE_HERE, c, uint16_t{260}).get());
                        },
                        false, false}),
    [](const ::testing::TestParamInfo<HandlerWorkCase>& info) { return std::string(info.param.name); });

class QuietEvents : public ConnectionEvents {
 public:
  void DtmfInd(uint16_t) override {}
  void EchoCancellerInd(uint16_t) override {}
};

struct AddedWorkCase {
  const char* name;
  void (*add)(LoopbackBChannel* channel, LoopbackBChannel* other, ConnectionEvents* user);
  void (*remove)(LoopbackBChannel* channel, LoopbackBChannel* other, ConnectionEvents* user);
};

class LoopbackHdlcAddedWork : public LoopbackHdlc, public ::testing::WithParamInterface<AddedWorkCase> {
 protected:
  // The plain path as the line asks it on every block.
  bool LineFindsPlain(size_t side) {
    DriverLockGuard lock;
    return sides_[side].channel->PlainPathUntraced();
  }
};

// The line remembers from block to block that a channel's samples are
// plain. Work put on them after the line has passed the channel's idle
// blocks for a while takes its blocks back onto the sample path at once;
// once the work is gone and done, the line passes them again.
TEST_P(LoopbackHdlcAddedWork, TakesTheChannelOffThePlainPathUntilItIsGone) {
  Open();
  Run(100);
  ASSERT_TRUE(LineFindsPlain(0));
  ASSERT_TRUE(Passes(0));
  QuietEvents user;
  LoopbackBChannel* channel = sides_[0].channel;
  LoopbackBChannel* other = sides_[1].channel;
  GetParam().add(channel, other, &user);
  EXPECT_FALSE(LineFindsPlain(0));
  EXPECT_TRUE(LineFindsPlain(1)) << "the other channel keeps its own finding";
  Run(40);
  EXPECT_FALSE(LineFindsPlain(0)) << "blocks on the sample path do not make the work go";
  GetParam().remove(channel, other, &user);
  Run(300);
  EXPECT_TRUE(LineFindsPlain(0));
  EXPECT_TRUE(Passes(0));
}

// The work of each case, added and removed.
using Ch = LoopbackBChannel*;
using Ev = ConnectionEvents*;
void NoWork(Ch, Ch, Ev) {}
void QueueDigits(Ch c, Ch, Ev) { c->QueueDtmf("15", 2, 60, 60); }
void PlayTone(Ch c, Ch, Ev) {
  const uint8_t steps[] = {10, 10};
  c->SetToneSignal(425, 0, 8192, XString::FromBytes(steps, 2), 1);
}
void StopTone(Ch c, Ch, Ev) { c->SetToneSignal(0, 0, 0, XString(), 0); }
void LevelOn(Ch c, Ch, Ev) { c->SetEchoCanceller(1); }
void LevelOff(Ch c, Ch, Ev) { c->SetEchoCanceller(0); }
void Listen(Ch c, Ch, Ev u) { PhysicalLayer::AddDtmfListener(c, u, 1); }
void StopListening(Ch c, Ch, Ev u) { PhysicalLayer::RemoveDtmfListener(c, u); }
void CancelEcho(Ch c, Ch, Ev u) { c->AddAec(u, 1, 0, 0); }
void StopCancelling(Ch c, Ch, Ev u) { c->RemoveAec(u); }
void Switch(Ch c, Ch o, Ev) { c->ConnectSwitching(switching::kPartnersToLine | switching::kOwnToLine, o); }
void Unswitch(Ch c, Ch o, Ev) { c->DisconnectSwitchingPartner(o); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackHdlcAddedWork,
    ::testing::Values(AddedWorkCase{"DtmfQueued", QueueDigits, NoWork}, AddedWorkCase{"ToneSignal", PlayTone, StopTone},
                      AddedWorkCase{"LevelControl", LevelOn, LevelOff},
                      AddedWorkCase{"DtmfListener", Listen, StopListening},
                      AddedWorkCase{"EchoCanceller", CancelEcho, StopCancelling},
                      AddedWorkCase{"Switching", Switch, Unswitch}),
    [](const ::testing::TestParamInfo<AddedWorkCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Audio across the loopback

struct LawCase {
  const char* name;
  uint32_t audioCode;  // 0: the protocol's default (A-law here), 2: mu-law
};

class LoopbackAudio : public LoopbackTest, public ::testing::WithParamInterface<LawCase> {
 protected:
  // Both lines with the law of the case.
  LoopbackAdapter* BuildWithLaw() {
    using namespace morvane::testing;
    const uint32_t code = GetParam().audioCode;
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
                             AdapterRec(CodeOfRow(kModelRowLoopbackBri), kNoLocation, 0,
                                        {CapiLine({Dword(cfgkey::AudioCode, code)}, 2),
                                         CapiLine({Dword(cfgkey::NTMode, 1), Dword(cfgkey::AudioCode, code)}, 2)})});
    if (!ApplyConfiguration(block.data(), block.size())) return nullptr;
    RunWorkerUntilIdle();
    auto* adapter = dynamic_cast<LoopbackAdapter*>(static_cast<Adapter*>(AdapterMap.First()->value));
    if (adapter && code == 2) {
      EXPECT_EQ(adapter->Line(1)->Law(), &MuLawRecord);
    }
    return adapter;
  }
};

TEST_P(LoopbackAudio, DtmfQueuedOnOneLineIsReadBySpandspFromTheOther) {
  LoopbackAdapter* adapter = BuildWithLaw();
  ASSERT_NE(adapter, nullptr);
  LoopbackBChannel* a = Bind(adapter, 0, 1);
  LoopbackBChannel* b = Bind(adapter, 1, 1);
  auto hb = Attach(b);
  const char kDigits[] = "0123456789*#ABCD";
  a->QueueDtmf(kDigits, 16, 70, 70);
  Run(16 * 140 + 200);

  const CompandingLaw* law = adapter->Line(1)->Law();
  std::vector<int16_t> linear;
  for (uint8_t byte : hb->received) linear.push_back(law->expand[byte]);
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  dtmf_rx(rx, linear.data(), int(linear.size()));
  char heard[64] = {};
  dtmf_rx_get(rx, heard, sizeof heard - 1);
  dtmf_rx_free(rx);
  EXPECT_STREQ(heard, kDigits);
  EXPECT_EQ(a->DtmfEntries(), 0);
}

// Call-progress cadences played with SetToneSignal on one line and matched
// on the other. Steps are in 10 ms; the detector measures a tone about one
// block (12.75 ms) short and a pause one block long.
struct CadenceCase {
  const char* name;
  std::vector<uint8_t> steps;
  uint32_t ms;
  uint16_t code;
};

constexpr uint8_t OnMs10(uint8_t tens) { return uint8_t(0x80 | tens); }

const CadenceCase kCadences[] = {
    {"dial", {OnMs10(100)}, 1600, 130},
    {"special", {OnMs10(24), 25, OnMs10(24), 25, OnMs10(24), 48}, 4000, 131},
    {"ringback", {OnMs10(100), 100, 100, 100}, 8000, 134},
    {"busy", {OnMs10(50), 50}, 5000, 136},
    {"congestion", {OnMs10(17), 50}, 3000, 137},
};

TEST_P(LoopbackAudio, CadencesPlayedOnOneLineAreReportedOnTheOther) {
  for (const CadenceCase& c : kCadences) {
    SCOPED_TRACE(c.name);
    LoopbackAdapter* adapter = BuildWithLaw();
    ASSERT_NE(adapter, nullptr);
    LoopbackBChannel* a = Bind(adapter, 0, 1);
    LoopbackBChannel* b = Bind(adapter, 1, 1);
    ReportLog log;
    PhysicalLayer::AddDtmfListener(b, &log, 1);
    a->SetToneSignal(425, 0, 8192, XString::FromBytes(c.steps.data(), c.steps.size()), 1);
    Run(c.ms);
    std::vector<uint16_t> cadences;
    for (uint16_t code : log.codes) {
      if (code >= 130 && code <= 137) cadences.push_back(code);
    }
    ASSERT_FALSE(cadences.empty()) << log.Text();
    EXPECT_EQ(cadences.front(), c.code) << log.Text();
    for (uint16_t code : cadences) EXPECT_EQ(code, c.code) << log.Text();
    PhysicalLayer::RemoveDtmfListener(b, &log);
    a->SetSlot(kNoChannel);
    b->SetSlot(kNoChannel);
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
  }
}

INSTANTIATE_TEST_SUITE_P(Laws, LoopbackAudio, ::testing::Values(LawCase{"ALaw", 0}, LawCase{"MuLaw", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane
