// ctest-labels: x75 loopback
// A megabyte of random data each way between two CAPI 2.0 applications over
// the two lines of a loopback adapter with X.75 below the B3 protocol: it
// arrives byte for byte, block for block and in order, with one DATA_B3_CONF
// per block and the window full at times; and the same with a lossy tap
// dropping one frame in 50 of every kind in each direction, recovered by
// REJ and T1 without a block lost or doubled.
#include <gtest/gtest.h>

#include <string>

#include "tests/bchannel/x75_loopback_env.h"

namespace morvane {
namespace {

using namespace x75test;

struct Case {
  const char* name;
  uint16_t b3;
  uint32_t dropEvery;  // 0: no loss
};

class MegabyteOverX75 : public X75LoopbackTest, public ::testing::WithParamInterface<Case> {};

TEST_P(MegabyteOverX75, ArrivesWholeInOrderAndOnce) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Build());
  LossyTap tapA(c.dropEvery), tapB(c.dropEvery);
  Pair p = ConnectX75(c.b3, [&](Pair& pair) {
    // The links exist once the calls are up; the taps see the SABM already.
    if (B2X75* link = LinkOf(pair.plciA)) link->SetFrameTap(&tapA);
    if (B2X75* link = LinkOf(pair.plciB)) link->SetFrameTap(&tapB);
  });
  ASSERT_NE(p.ncciA, 0u);
  ASSERT_NE(p.ncciB, 0u);
  ASSERT_NE(LinkOf(p.plciA), nullptr);
  EXPECT_EQ(LinkOf(p.plciA)->CommandAddress(), 0x01);  // the caller's SABM went to address 1
  EXPECT_EQ(LinkOf(p.plciB)->CommandAddress(), 0x03);

  DataEndpoint a = Endpoint(p.a, RandomBytes(1 << 20, 41), NCCI20::kFlagDeliveryConfirmation, 51);
  DataEndpoint b = Endpoint(p.b, RandomBytes(1 << 20, 42), 0, 52);
  a.Attach(p.ncciA);
  b.Attach(p.ncciB);
  ExchangeFrames(a, b);
  ASSERT_FALSE(HasFailure());
  for (const auto& [to, from] : {std::pair{&b, &a}, std::pair{&a, &b}}) {
    EXPECT_TRUE(to->Received() == from->Data());
    EXPECT_EQ(to->ReceivedBlocks(), from->Blocks());
    EXPECT_EQ(from->Confirmed(), from->Blocks().size());
    EXPECT_EQ(from->MaxOutstanding(), kWindow);
    EXPECT_GT(from->WindowFull(), 10u);
    EXPECT_TRUE(from->Others().empty());
  }
  if (c.dropEvery) {
    for (const LossyTap* tap : {&tapA, &tapB}) {
      EXPECT_GT(tap->Dropped(0), 100u) << "I frames";
      EXPECT_GT(tap->Dropped(1), 10u) << "RR frames";
      // Recovered by REJ and by T1 polls.
      EXPECT_GT(tap->Seen(3), 10u) << "REJ frames";
      EXPECT_GT(tap->Polls(), 0u);
    }
  }
  for (PLCI20* plci : {p.plciA, p.plciB}) {
    if (B2X75* link = LinkOf(plci)) link->SetFrameTap(nullptr);
  }
  EXPECT_EQ(CallLevel(Clear(p.a, p.plciA->Address()), kB1Hdlc64),
            (std::vector<uint16_t>{kDisconnectConf, kDisconnectB3Ind, kDisconnectInd}));
  Clear(p.b, p.plciB->Address());
}

INSTANTIATE_TEST_SUITE_P(B3Protocols, MegabyteOverX75,
                         ::testing::Values(Case{"Transparent", 0, 0}, Case{"TransparentLossy", 0, 50},
                                           Case{"T70", 1, 0}, Case{"T70Lossy", 1, 50},
                                           Case{"Iso8208", 2, 0}, Case{"Iso8208Lossy", 2, 50}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane
