// ctest-labels: capi
// Two CAPI 2.0 applications connect a call each on a virtual channel of the
// line, the two channels wired back to back, and exchange DATA_B3 both ways
// through NCCI20 and the transparent B2 and B3 protocols: a megabyte of
// random data in each direction arrives unchanged and in order, with every
// request confirmed once with its own data handle and the window full at
// times; the calls clear with DISCONNECT_B3_IND before DISCONNECT_IND; and
// many connect and disconnect cycles leave nothing behind.
#include <gtest/gtest.h>

#include <vector>

#include "morvane/capi/ncci.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "tests/capi/plci20_env.h"

namespace morvane {
namespace {

using namespace capitest;

// The calls are on virtual channels of line 1, which the test wires back to
// back and moves by hand.
class DataB3LoopbackTest : public DataB3Test {
 protected:
  Pair Connect(uint16_t b1) {
    const Placement virtualChannel{1, VirtualChannelInfo()};
    return DataB3Test::Connect(b1, virtualChannel, virtualChannel);
  }

  static void Exchange(DataEndpoint& a, DataEndpoint& b, BackToBack& wire) {
    DataB3Test::Exchange(a, b, [&] { return wire.Step(256); });
  }

  DataEndpoint Endpoint(Application20* app, std::vector<uint8_t> data, uint16_t flags, uint32_t seed,
                        uint16_t minBlock) {
    return DataEndpoint(app, std::move(data), flags, seed, minBlock, kMaxLength, kWindow);
  }
};

TEST_F(DataB3LoopbackTest, MegabyteEachWayOverHdlcFraming) {
  Pair p = Connect(0);
  ASSERT_NE(p.ncciA, 0u);
  ASSERT_NE(p.ncciB, 0u);
  BackToBack wire(ChannelOf(p.plciA), ChannelOf(p.plciB));
  // Delivery confirmation on one side only: both kinds of confirmation run.
  DataEndpoint a = Endpoint(p.a, RandomBytes(1 << 20, 1), NCCI20::kFlagDeliveryConfirmation, 11, 64);
  DataEndpoint b = Endpoint(p.b, RandomBytes(1 << 20, 2), 0, 12, 64);
  a.Attach(p.ncciA);
  b.Attach(p.ncciB);
  Exchange(a, b, wire);
  ASSERT_FALSE(HasFailure());
  // Unchanged, in order, block for block.
  EXPECT_TRUE(b.Received() == a.Data());
  EXPECT_TRUE(a.Received() == b.Data());
  EXPECT_EQ(b.ReceivedBlocks(), a.Blocks());
  EXPECT_EQ(a.ReceivedBlocks(), b.Blocks());
  EXPECT_EQ(a.Confirmed(), a.Blocks().size());
  EXPECT_EQ(b.Confirmed(), b.Blocks().size());
  EXPECT_GT(a.Blocks().size(), 256u);  // the handles wrapped
  // The window was full at times and never exceeded.
  EXPECT_EQ(a.MaxOutstanding(), kWindow);
  EXPECT_GT(a.WindowFull(), 10u);
  EXPECT_EQ(b.MaxOutstanding(), kWindow);
  EXPECT_TRUE(a.Others().empty());
  EXPECT_TRUE(b.Others().empty());
  EXPECT_EQ(ChannelOf(p.plciA)->DroppedFrames(), 0u);
  EXPECT_EQ(ChannelOf(p.plciB)->DroppedFrames(), 0u);

  // Cleared at call level: DISCONNECT_B3_IND comes before DISCONNECT_IND.
  EXPECT_EQ(Clear(p.a, p.plciA->Address()),
            (std::vector<uint16_t>{kDisconnectConf, kDisconnectB3Ind, kDisconnectInd}));
  EXPECT_EQ(Clear(p.b, p.plciB->Address()),
            (std::vector<uint16_t>{kDisconnectConf, kDisconnectB3Ind, kDisconnectInd}));
  EXPECT_EQ(p.a->ConnectionCount(), 0u);
  EXPECT_EQ(p.b->ConnectionCount(), 0u);
}

TEST_F(DataB3LoopbackTest, TransparentFramingCarriesTheStreamInRegisteredBlocks) {
  Pair p = Connect(1);
  ASSERT_NE(p.ncciA, 0u);
  BackToBack wire(ChannelOf(p.plciA), ChannelOf(p.plciB));
  // Whole blocks of the registered length arrive: send a multiple of it.
  DataEndpoint a = Endpoint(p.a, RandomBytes(64 * kMaxLength, 3), 0, 13, 1);
  DataEndpoint b = Endpoint(p.b, RandomBytes(16 * kMaxLength, 4), 0, 14, 1);
  a.Attach(p.ncciA);
  b.Attach(p.ncciB);
  Exchange(a, b, wire);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(b.Received() == a.Data());
  EXPECT_TRUE(a.Received() == b.Data());
  for (uint16_t length : b.ReceivedBlocks()) EXPECT_EQ(length, kMaxLength);
}

TEST_F(DataB3LoopbackTest, BlockLongerThanRegisteredIsRefused) {
  Pair p = Connect(0);
  ASSERT_NE(p.ncciA, 0u);
  static const uint8_t bytes[kMaxLength + 1] = {};
  ASSERT_EQ(Put(p.a, DataB3Req(p.a->ApplId(), 5, p.ncciA, bytes, kMaxLength + 1, 3, 0)), 0);
  const std::vector<Fetched> all = FetchAll(p.a);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Command(), kDataB3Conf);
  EXPECT_EQ(all[0].Number(), 5);
  EXPECT_EQ(all[0].Word(12), 3);
  EXPECT_EQ(all[0].Word(14), 0x300C);
  // The registered length itself goes through.
  ASSERT_EQ(Put(p.a, DataB3Req(p.a->ApplId(), 6, p.ncciA, bytes, kMaxLength, 4, 0)), 0);
  EXPECT_EQ(FetchAll(p.a).at(0).Word(14), 0);
}

// The map and queue node pools keep the blocks they once took from the heap,
// so the heap's use grows whenever a cycle needs more nodes at once than any
// before it. Enough free nodes up front keep that growth out of the heap
// comparison; the nodes in use are compared on their own.
void WarmNodePools() {
  constexpr uint64_t kNodes = 512;
  OrderedMap map;
  Queue queue;
  for (uint64_t i = 1; i <= kNodes; ++i) {
    map.Insert(i, &map);
    queue.PushBack(&queue);
  }
  for (uint64_t i = 1; i <= kNodes; ++i) map.Remove(i);
  while (queue.Pop() != nullptr) {
  }
}

TEST_F(DataB3LoopbackTest, ManyConnectDisconnectCyclesLeaveNothingBehind) {
  WarmNodePools();
  uint32_t heapAfterFirst = 0;
  int32_t targetsAfterFirst = 0;
  size_t mapNodesAfterFirst = 0;
  size_t queueNodesAfterFirst = 0;
  for (int cycle = 0; cycle < 40; ++cycle) {
    SCOPED_TRACE(cycle);
    Pair p = Connect(cycle % 2 == 0 ? 0 : 1);
    ASSERT_NE(p.ncciA, 0u);
    ASSERT_NE(p.ncciB, 0u);
    BackToBack wire(ChannelOf(p.plciA), ChannelOf(p.plciB));
    DataEndpoint a = Endpoint(p.a, RandomBytes(4 * kMaxLength, uint32_t(cycle)), NCCI20::kFlagDeliveryConfirmation,
               uint32_t(cycle), 64);
    DataEndpoint b = Endpoint(p.b, RandomBytes(2 * kMaxLength, uint32_t(cycle + 100)), 0, uint32_t(cycle + 1), 64);
    a.Attach(p.ncciA);
    b.Attach(p.ncciB);
    Exchange(a, b, wire);
    ASSERT_FALSE(HasFailure());
    // One side ends the B3 connection first, the other only its call.
    ASSERT_EQ(Put(p.b, AddressAndStruct(p.b->ApplId(), kDisconnectB3Req, 3, p.ncciB)), 0);
    Clear(p.b, p.plciB->Address());
    Clear(p.a, p.plciA->Address());
    Unregister(p.a);
    Unregister(p.b);
    RunWorkerUntilIdle();
    EXPECT_EQ(NcciNumbersInUse(), 0u);
    if (cycle == 0) {
      heapAfterFirst = LocalHeap.CurUse();
      targetsAfterFirst = MsgTarget::LiveTargets();
      mapNodesAfterFirst = OrderedMap::PoolNodesInUse();
      queueNodesAfterFirst = Queue::PoolNodesInUse();
    }
  }
  EXPECT_EQ(LocalHeap.CurUse(), heapAfterFirst);
  EXPECT_EQ(MsgTarget::LiveTargets(), targetsAfterFirst);
  EXPECT_EQ(OrderedMap::PoolNodesInUse(), mapNodesAfterFirst);
  EXPECT_EQ(Queue::PoolNodesInUse(), queueNodesAfterFirst);
}

}  // namespace
}  // namespace morvane
