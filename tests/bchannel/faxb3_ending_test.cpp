// ctest-labels: faxb3 bchannel capi
// A fax connection whose call is cleared while a page is on the line ends
// with the call, on the settable clock: the DISCONNECT_B3_IND comes at
// once, before the DISCONNECT_IND, not when the engine's own timers give up
// on the remote (which held the call and the channel until then); and a
// received block that cannot be stored ends the session with 0x3318.
#include <gtest/gtest.h>

#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "tests/bchannel/faxb3_env.h"
#include "tests/bchannel/t4_page.h"

namespace morvane::faxb3test {
namespace {

class FaxClearing : public FaxLoopbackTest {
 protected:
  // Steps both stations until the receiver holds page data.
  static bool RunUntilPageArrives(FaxStation& sender, FaxStation& receiver) {
    for (uint32_t t = 0; t < 60000; t += 20) {
      sender.Step();
      receiver.Step();
      if (!receiver.Received().empty()) return true;
      AdvanceClockAndRun(20);
    }
    return false;
  }

  // Clears `app`'s call and answers what both applications get, as an
  // application does, until each has its DISCONNECT_IND or `boundMs` of
  // line time (far inside any of the engine's timers) passed: the
  // messages each got.
  std::pair<std::vector<uint16_t>, std::vector<uint16_t>> ClearAndFollow(Application20* app, uint32_t plci,
                                                                         Application20* other, uint32_t boundMs = 1000) {
    EXPECT_EQ(Put(app, AddressAndStruct(app->ApplId(), kDisconnectReq, 9, plci)), 0);
    std::pair<std::vector<uint16_t>, std::vector<uint16_t>> seen;
    for (uint32_t t = 0; t < boundMs; t += 20) {
      Answer(app, &seen.first);
      Answer(other, &seen.second);
      AdvanceClockAndRun(20);
    }
    return seen;
  }

  static void Answer(Application20* app, std::vector<uint16_t>* seen) {
    uint32_t ncci = 0;
    for (const Fetched& f : FetchAll(app)) {
      seen->push_back(f.Command());
      AnswerB3(app, f, &ncci);
      if (f.Command() == kDataB3Ind) Put(app, DataB3Resp(app->ApplId(), 1, f.Address(), ReadDataInd(f).handle));
      if (f.Command() == kDisconnectInd) Put(app, AddressOnly(app->ApplId(), kDisconnectResp, 1, f.Address()));
    }
  }
};

struct ClearingCase {
  const char* name;
  bool senderClears;  // else the receiving side clears its call
};

class FaxCallCleared : public FaxClearing, public ::testing::WithParamInterface<ClearingCase> {};

// The position of `command` in `seen`, or seen.size().
size_t Position(const std::vector<uint16_t>& seen, uint16_t command) {
  return size_t(std::find(seen.begin(), seen.end(), command) - seen.begin());
}

TEST_P(FaxCallCleared, DisconnectB3FollowsTheClearingAtOnce) {
  const std::vector<SffPage> pages = {TestPage(1728, 200, 7, false)};
  const Calls calls = PlaceCalls(FaxProtocol(4, 0, 0, "A", ""), FaxProtocol(4, 0, 1, "B", "", 2));
  ASSERT_NE(calls.plciCallee, nullptr);
  FaxStation sender(calls.caller, MakeSff(pages));
  FaxStation receiver(calls.callee, {});
  RequestB3(calls);
  ASSERT_TRUE(RunUntilPageArrives(sender, receiver)) << "no page started";

  Application20* clearing = GetParam().senderClears ? calls.caller : calls.callee;
  Application20* other = GetParam().senderClears ? calls.callee : calls.caller;
  PLCI20* plci = GetParam().senderClears ? calls.plciCaller : calls.plciCallee;
  const auto [seen, remote] = ClearAndFollow(clearing, plci->Address(), other);
  ASSERT_LT(Position(seen, kDisconnectInd), seen.size()) << "not cleared: " << ::testing::PrintToString(seen);
  EXPECT_LT(Position(seen, kDisconnectB3Ind), Position(seen, kDisconnectInd)) << "clearing side";
  // The other line's call is a call of its own: it stays, and its engine
  // only hears the line fall silent.
  EXPECT_EQ(Position(remote, kDisconnectInd), remote.size());
  AdvanceClockAndRun(200);
  RunWorkerUntilIdle();
}

INSTANTIATE_TEST_SUITE_P(Sides, FaxCallCleared,
                         ::testing::Values(ClearingCase{"SenderClears", true}, ClearingCase{"ReceiverClears", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A block maker that fails once `failAt` blocks were made.
struct FailingBlocks {
  static inline unsigned made = 0;
  static inline unsigned failAt = 0;
  static Packet* Make(const uint8_t* bytes, uint16_t length) {
    if (made++ >= failAt) return nullptr;
    return new (MORVANE_HERE) BufferPacket(bytes, length, nullptr);
  }
};

class FaxBlockFailure : public FaxClearing, public ::testing::WithParamInterface<unsigned> {
 protected:
  void TearDown() override {
    SetFaxBlockMaker(nullptr);
    FaxClearing::TearDown();
  }
};

// A received block that cannot be allocated ends the session with 0x3318:
// the application never takes a document with a hole in it for a whole
// one. The first block (the document header) and one in mid-page fail.
TEST_P(FaxBlockFailure, EndsTheSessionWith3318) {
  FailingBlocks::made = 0;
  FailingBlocks::failAt = GetParam();
  SetFaxBlockMaker(&FailingBlocks::Make);
  const std::vector<SffPage> pages = {TestPage(1728, 120, 11, false), TestPage(1728, 80, 12, false)};
  const Calls calls = PlaceCalls(FaxProtocol(4, 0, 0, "A", ""), FaxProtocol(4, 0, 1, "B", "", 2));
  ASSERT_NE(calls.plciCallee, nullptr);
  FaxStation sender(calls.caller, MakeSff(pages), 256);
  FaxStation receiver(calls.callee, {});
  RequestB3(calls);
  ASSERT_TRUE(RunFax(sender, receiver));
  EXPECT_GT(FailingBlocks::made, FailingBlocks::failAt) << "no block failed";
  EXPECT_EQ(receiver.Reason(), 0x3318);
  EXPECT_NE(sender.Reason(), 0) << "the sender was told the document arrived";
  ClearCalls(calls);
  RunWorkerUntilIdle();
}

INSTANTIATE_TEST_SUITE_P(Blocks, FaxBlockFailure, ::testing::Values(0u, 3u));

}  // namespace
}  // namespace morvane::faxb3test
