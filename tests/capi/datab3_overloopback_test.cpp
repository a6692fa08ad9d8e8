// ctest-labels: capi loopback
// Two CAPI 2.0 applications each place a channel-only call on a B channel of
// one line of a loopback adapter (the same position on both lines, so the
// adapter wires the two channels together) and exchange DATA_B3 both ways
// through NCCI20 and the transparent B2 and B3 protocols, paced by the
// adapter's 20 ms clock: a megabyte of random data in each direction arrives
// unchanged and in order with HDLC framing and with transparent framing,
// every request confirmed once with its own data handle and the window full
// at times; a block longer than the registered length is refused; the calls
// clear with DISCONNECT_B3_IND before DISCONNECT_IND and give their channels
// back; and many connect and disconnect cycles leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvane/signalling/callref.h"
#include "tests/capi/loopback_data_env.h"

namespace morvane {
namespace {

using namespace capitest;

class DataB3OverLoopbackTest : public LoopbackDataB3Test {
 protected:
  // The calls take the n-th B channel of each line: they land in the
  // adapter's slots of the same position and hear each other.
  Pair Connect(uint16_t b1, unsigned n = 1) {
    return DataB3Test::Connect(b1, {user_->CapiNumber(), AllocatedChannelInfo(n)},
                               {network_->CapiNumber(), AllocatedChannelInfo(n)});
  }
};

struct Framing {
  const char* name;
  uint16_t b1;
};

class MegabyteOverLoopback : public DataB3OverLoopbackTest, public ::testing::WithParamInterface<Framing> {};

TEST_P(MegabyteOverLoopback, EachWayArrivesUnchangedAndTheCallsClearInOrder) {
  const uint16_t b1 = GetParam().b1;
  ASSERT_NO_FATAL_FAILURE(Build());
  Pair p = Connect(b1);
  ASSERT_NE(p.ncciA, 0u);
  ASSERT_NE(p.ncciB, 0u);
  // Each call is a channel-only call on a fixed B channel of its line.
  EXPECT_NE(dynamic_cast<FixChanCallRef*>(p.plciA->GetCallRef()), nullptr);
  EXPECT_NE(dynamic_cast<FixChanCallRef*>(p.plciB->GetCallRef()), nullptr);
  BChannel* channelA = ChannelOf(p.plciA);
  BChannel* channelB = ChannelOf(p.plciB);
  ASSERT_NE(channelA, nullptr);
  ASSERT_NE(channelB, nullptr);
  // The B channel at position 1 of each line, in slots 1 and 33.
  EXPECT_EQ(adapter_->SlotChannel(1), channelA);
  EXPECT_EQ(adapter_->SlotChannel(33), channelB);
  EXPECT_EQ(channelA->GetController(), user_);
  EXPECT_EQ(channelB->GetController(), network_);

  // Delivery confirmation asked for on one side only: with HDLC framing both
  // kinds of confirmation run (transparent framing always confirms delivery).
  DataEndpoint a = Endpoint(p.a, RandomBytes(1 << 20, 21), NCCI20::kFlagDeliveryConfirmation, 31);
  DataEndpoint b = Endpoint(p.b, RandomBytes(1 << 20, 22), 0, 32);
  a.Attach(p.ncciA);
  b.Attach(p.ncciB);
  Exchange(a, b, b1);
  ASSERT_FALSE(HasFailure());
  ExpectCarried(b, a, b1, channelA->SilenceOctet());
  ExpectCarried(a, b, b1, channelB->SilenceOctet());
  for (const DataEndpoint* end : {&a, &b}) {
    EXPECT_EQ(end->Confirmed(), end->Blocks().size());
    EXPECT_GT(end->Blocks().size(), 256u);  // the handles wrapped
    EXPECT_GT(end->ReceivedBlocks().size(), 256u);
    // The line is slower than the application: the window was full at
    // times and never exceeded.
    EXPECT_EQ(end->MaxOutstanding(), kWindow);
    EXPECT_GT(end->WindowFull(), 10u);
    EXPECT_TRUE(end->Others().empty());
  }
  EXPECT_EQ(channelA->DroppedFrames(), 0u);
  EXPECT_EQ(channelB->DroppedFrames(), 0u);
  EXPECT_EQ(channelA->DroppedBlocks(), 0u);
  EXPECT_EQ(channelB->DroppedBlocks(), 0u);

  // Cleared at call level: DISCONNECT_B3_IND comes before DISCONNECT_IND,
  // and the channels leave their slots.
  EXPECT_EQ(CallLevel(Clear(p.a, p.plciA->Address()), b1),
            (std::vector<uint16_t>{kDisconnectConf, kDisconnectB3Ind, kDisconnectInd}));
  EXPECT_EQ(CallLevel(Clear(p.b, p.plciB->Address()), b1),
            (std::vector<uint16_t>{kDisconnectConf, kDisconnectB3Ind, kDisconnectInd}));
  EXPECT_EQ(p.a->ConnectionCount(), 0u);
  EXPECT_EQ(p.b->ConnectionCount(), 0u);
  EXPECT_EQ(adapter_->OccupiedSlots(), 0);
}

INSTANTIATE_TEST_SUITE_P(Framings, MegabyteOverLoopback,
                         ::testing::Values(Framing{"Hdlc", kB1Hdlc64}, Framing{"Transparent", kB1Transparent64}),
                         [](const ::testing::TestParamInfo<Framing>& info) { return std::string(info.param.name); });

TEST_F(DataB3OverLoopbackTest, BlockLongerThanRegisteredIsRefusedAndTheRegisteredLengthCrosses) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Pair p = Connect(kB1Hdlc64);
  ASSERT_NE(p.ncciA, 0u);
  const std::vector<uint8_t> bytes = RandomBytes(kMaxLength + 1, 5);
  ASSERT_EQ(Put(p.a, DataB3Req(p.a->ApplId(), 5, p.ncciA, bytes.data(), kMaxLength + 1, 3, 0)), 0);
  const std::vector<Fetched> refused = FetchAll(p.a);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Command(), kDataB3Conf);
  EXPECT_EQ(refused[0].Number(), 5);
  EXPECT_EQ(refused[0].Word(12), 3);
  EXPECT_EQ(refused[0].Word(14), 0x300C);

  // The registered length itself goes through and arrives as one block.
  ASSERT_EQ(Put(p.a, DataB3Req(p.a->ApplId(), 6, p.ncciA, bytes.data(), kMaxLength, 4, 0)), 0);
  EXPECT_EQ(FetchAll(p.a).at(0).Word(14), 0);
  std::vector<Fetched> heard;
  for (int tick = 0; tick < 50 && heard.empty(); ++tick) {
    AdvanceClockAndRun(20);
    heard = WithCommand(FetchAll(p.b), kDataB3Ind);
  }
  ASSERT_EQ(heard.size(), 1u);
  const DataInd ind = ReadDataInd(heard[0]);
  ASSERT_EQ(ind.length, kMaxLength);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kMaxLength, ind.data));
}

// Cycles over every B channel of the lines, both framings and both ways of
// ending: the heap, the message targets, the NCCI numbers and the adapter's
// slots come back to what the first cycle left.
class CyclesOverLoopback : public DataB3OverLoopbackTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CyclesOverLoopback, LeaveNothingBehind) {
  const size_t row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Build(row));
  ASSERT_NO_FATAL_FAILURE(GrowNodePools(256));
  const unsigned channels = unsigned(ModelTable[row].channels);
  const int cycles = int(std::max(40u, 2 * channels));
  uint32_t heapAfterFirst = 0;
  int32_t targetsAfterFirst = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE(cycle);
    const uint16_t b1 = cycle % 2 == 0 ? kB1Hdlc64 : kB1Transparent64;
    const unsigned n = 1 + unsigned(cycle / 2) % channels;
    Pair p = Connect(b1, n);
    ASSERT_NE(p.ncciA, 0u);
    ASSERT_NE(p.ncciB, 0u);
    // The n-th channel of each line, in the slots of the same position.
    const uint16_t slot = ChannelOf(p.plciA)->Slot();
    EXPECT_EQ(ChannelOf(p.plciB)->Slot(), slot);
    EXPECT_EQ(adapter_->SlotChannel(slot), ChannelOf(p.plciA));
    EXPECT_EQ(adapter_->SlotChannel(32 + slot), ChannelOf(p.plciB));
    DataEndpoint a = Endpoint(p.a, RandomBytes(4 * kMaxLength, uint32_t(cycle)), NCCI20::kFlagDeliveryConfirmation,
                              uint32_t(cycle));
    DataEndpoint b = Endpoint(p.b, RandomBytes(2 * kMaxLength, uint32_t(cycle + 100)), 0, uint32_t(cycle + 1));
    a.Attach(p.ncciA);
    b.Attach(p.ncciB);
    Exchange(a, b, b1);
    ASSERT_FALSE(HasFailure());
    ExpectCarried(b, a, b1, ChannelOf(p.plciA)->SilenceOctet());
    ExpectCarried(a, b, b1, ChannelOf(p.plciB)->SilenceOctet());
    // One side ends the B3 connection first, the other only its call.
    Application20* first = cycle % 3 == 0 ? p.a : p.b;
    const uint32_t firstNcci = first == p.a ? p.ncciA : p.ncciB;
    ASSERT_EQ(Put(first, AddressAndStruct(first->ApplId(), kDisconnectB3Req, 3, firstNcci)), 0);
    Clear(first, (first == p.a ? p.plciA : p.plciB)->Address());
    Clear(first == p.a ? p.b : p.a, (first == p.a ? p.plciB : p.plciA)->Address());
    Unregister(p.a);
    Unregister(p.b);
    Settle();
    EXPECT_EQ(NcciNumbersInUse(), 0u);
    EXPECT_EQ(adapter_->OccupiedSlots(), 0);
    if (cycle == 0) {
      heapAfterFirst = LocalHeap.CurUse();
      targetsAfterFirst = MsgTarget::LiveTargets();
      DebugLines ignored;
      ReportHeap(false);  // what lives on from here has been listed
    }
  }
  EXPECT_EQ(LocalHeap.CurUse(), heapAfterFirst);
  EXPECT_EQ(MsgTarget::LiveTargets(), targetsAfterFirst);
  DebugLines report;
  ReportHeap(false);
  EXPECT_FALSE(report.Contains("Memory leaks detected"));
}

INSTANTIATE_TEST_SUITE_P(Rows, CyclesOverLoopback, ::testing::Values(kModelRowLoopbackBri, kModelRowLoopbackPri),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(info.param == kModelRowLoopbackBri ? "TwoChannels" : "ThirtyChannels");
                         });

}  // namespace
}  // namespace morvane
