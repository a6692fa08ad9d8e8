// ctest-labels: x75 loopback
// T.70 over X.75 between two CAPI 2.0 applications on the loopback lines:
// the header each DATA_B3_REQ goes out with (M and Q carried, D not), the
// DATA_B3_IND each received packet becomes (packets shorter than the
// header dropped, never handed up with a wrapped length), RESET_B3_REQ
// refused, and a second B3 connection on the same channel after a
// disconnection using the dispatcher registered for it.
#include <gtest/gtest.h>

#include <vector>

#include "morvane/bchannel/t70.h"
#include "tests/bchannel/x75_loopback_env.h"

namespace morvane {
namespace {

using namespace x75test;

// Keeps the information fields of the I frames a link sends.
class SentFields : public X75FrameTap {
 public:
  bool OnFrame(Direction direction, const uint8_t* frame, uint32_t length) override {
    if (direction == kSent && length >= 2 && (frame[1] & 0x01) == 0) fields.emplace_back(frame + 2, frame + length);
    return true;
  }
  std::vector<Frame> fields;
};

class T70Test : public X75LoopbackTest {
 protected:
  void SetUp() override {
    X75LoopbackTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Build());
    p = ConnectX75(1);
    ASSERT_NE(p.ncciA, 0u);
    ASSERT_NE(p.ncciB, 0u);
  }
  void TearDown() override {
    if (B2X75* link = p.plciA ? LinkOf(p.plciA) : nullptr) link->SetFrameTap(nullptr);
    if (p.plciA) Clear(p.a, p.plciA->Address());
    if (p.plciB) Clear(p.b, p.plciB->Address());
    X75LoopbackTest::TearDown();
  }
  // Moves the clock until `app` has messages; all of them.
  static std::vector<Fetched> Collect(Application20* app) {
    std::vector<Fetched> all;
    for (int tick = 0; tick < 20; ++tick) {
      AdvanceClockAndRun(20);
      const std::vector<Fetched> now = FetchAll(app);
      all.insert(all.end(), now.begin(), now.end());
    }
    return all;
  }

  Pair p;
};

TEST_F(T70Test, HeaderCarriesMAndQButNotD) {
  struct Case {
    uint16_t flags;
    Frame expected;
  };
  const Case cases[] = {
      {0x00, {0x01, 0x00, 0x5A}}, {0x01, {0x01, 0x40, 0x5A}}, {0x02, {0x01, 0x80, 0x5A}},
      {0x03, {0x01, 0xC0, 0x5A}}, {0x04, {0x01, 0x00, 0x5A}}, {0x07, {0x01, 0xC0, 0x5A}},
  };
  SentFields tap;
  LinkOf(p.plciA)->SetFrameTap(&tap);
  static const uint8_t kData[1] = {0x5A};
  uint16_t handle = 1;
  for (const Case& c : cases) {
    ASSERT_EQ(Put(p.a, DataB3Req(p.a->ApplId(), handle, p.ncciA, kData, 1, handle, c.flags)), 0);
    ++handle;
  }
  Collect(p.a);
  const std::vector<Fetched> heard = WithCommand(Collect(p.b), kDataB3Ind);
  ASSERT_EQ(tap.fields.size(), std::size(cases));
  ASSERT_EQ(heard.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].flags);
    EXPECT_EQ(tap.fields[i], cases[i].expected);
    // What the far end makes of it: the Q and M flags come back.
    EXPECT_EQ(ReadDataInd(heard[i]).flags, cases[i].flags & 0x03);
    EXPECT_EQ(ReadDataInd(heard[i]).length, 1);
  }
}

TEST_F(T70Test, ReceivedPacketsBecomeBlocksAndShortOnesAreDropped) {
  struct Case {
    Frame packet;
    bool delivered;
    Frame data;
    uint16_t flags;
  };
  const Case cases[] = {
      {{0x01, 0x80, 0x41}, true, {0x41}, 0x02},
      {{0x01, 0xC0}, true, {}, 0x03},
      {{0x01, 0x40, 'a', 'b'}, true, {'a', 'b'}, 0x01},
      {{0x07, 0x3F, 'c'}, true, {'c'}, 0x00},  // octet 1 is not examined, bits 5-0 ignored
      {{0x01}, false, {}, 0},
      {{}, false, {}, 0},
  };
  BDispatchBase* dispatcher = ChannelB3Dispatcher(ChannelOf(p.plciB));
  ASSERT_NE(dispatcher, nullptr);
  auto* call = dynamic_cast<BCallRefT70*>(static_cast<BDispatch*>(dispatcher)->CurrentCallRef());
  ASSERT_NE(call, nullptr);
  for (const Case& c : cases) {
    Frame bytes = c.packet;
    RefPtr<Packet> packet(new (MORVANE_HERE) BufferPacket(bytes.data(), uint16_t(bytes.size()), nullptr));
    PostPacket(dispatcher, dispatcher->Link(), MSG_DATA_IND, packet.get());
  }
  RunWorkerUntilIdle();
  const std::vector<Fetched> heard = WithCommand(FetchAll(p.b), kDataB3Ind);
  size_t next = 0;
  for (const Case& c : cases) {
    if (!c.delivered) continue;
    SCOPED_TRACE(next);
    ASSERT_LT(next, heard.size());
    const DataInd ind = ReadDataInd(heard[next++]);
    EXPECT_EQ(ind.flags, c.flags);
    ASSERT_EQ(ind.length, c.data.size());
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), ind.data));
    EXPECT_EQ(Put(p.b, DataB3Resp(p.b->ApplId(), 1, p.ncciB, ind.handle)), 0);
  }
  EXPECT_EQ(next, heard.size());
  EXPECT_EQ(call->ShortPackets(), 2u);
}

TEST_F(T70Test, ResetIsRefusedAndASecondConnectionUsesTheSameDispatcher) {
  ASSERT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kResetB3Req, 3, p.ncciA)), 0);
  const std::vector<Fetched> reset = FetchAll(p.a);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].Word(12), 0x300D);

  BChannel* channel = ChannelOf(p.plciA);
  BDispatchT70* first = BDispatchT70::Registered(channel);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kDisconnectB3Req, 4, p.ncciA)), 0);
  for (Application20* app : {p.a, p.b}) {
    const std::vector<Fetched> got = AwaitCommand(app, kDisconnectB3Ind);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(Put(app, AddressOnly(app->ApplId(), kDisconnectB3Resp, 1, got.back().Address())), 0);
  }
  RunWorkerUntilIdle();
  EXPECT_EQ(BDispatchT70::Registered(channel), first);

  ASSERT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kConnectB3Req, 5, p.plciA->Address())), 0);
  const std::vector<Fetched> offer = AwaitCommand(p.b, kConnectB3Ind);
  ASSERT_FALSE(offer.empty());
  EXPECT_EQ(Put(p.b, ConnectB3Resp(p.b->ApplId(), 6, offer.back().Address(), 0)), 0);
  EXPECT_FALSE(AwaitCommand(p.a, kConnectB3ActiveInd).empty());
  EXPECT_EQ(BDispatchT70::Registered(channel), first);
  EXPECT_EQ(ChannelB3Dispatcher(channel), first);
}

}  // namespace
}  // namespace morvane
