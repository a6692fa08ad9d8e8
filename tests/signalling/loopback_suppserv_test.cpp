// ctest-labels: dss1 suppserv loopback
// Ours against ours on a loopback adapter (line 0 user role, line 1 network
// role with NTMode 1): the caller's application holds and retrieves its call
// with FACILITY_REQ selector 3; the network answers both itself. The caller
// hears FACILITY_CONF, then the result as FACILITY_IND; its B3 connection
// goes with the hold and a new one comes up after the retrieve; a second
// hold in the held state is refused with 0x3010. Time moves only on the
// settable clock.
#include <gtest/gtest.h>

#include <vector>

#include "morvane/signalling/extdss1_machine.h"
#include "tests/signalling/loopback_call_env.h"

namespace morvane {
namespace {

using namespace capitest;

using UserState = ExternalDss1Machine::State;

class LoopbackSuppServTest : public LoopbackCallTest {
 protected:
  // FACILITY_REQ selector 3 {function, {}} on the PLCI; the confirmation's
  // SS Info.
  static uint16_t Request(Application20* app, uint32_t plci, uint16_t function) {
    EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), kFacilityReq, 0x31,
                               Join({Le32(plci), Le16(3), S(Join({Le16(function), S({})}))}))),
              0);
    const std::vector<Fetched> all = FetchAll(app);
    for (const Fetched& f : all) {
      if (f.Command() != kFacilityConf) continue;
      EXPECT_EQ(f.Word(12), 0) << "Info";
      return f.bytes.size() >= 22 ? f.Word(20) : 0xFFFF;
    }
    ADD_FAILURE() << "no FACILITY_CONF: " << Names(all);
    return 0xFFFF;
  }

  // The results the application got: {function, info}; DISCONNECT_B3_IND
  // is answered and counted.
  std::vector<std::pair<uint16_t, uint16_t>> Results(Application20* app) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const Fetched& f : WithoutInfo(FetchAll(app))) {
      if (f.Command() == kDisconnectB3Ind) {
        ++b3Cleared;
        EXPECT_EQ(Put(app, AddressOnly(app->ApplId(), kDisconnectB3Resp, f.Number(), f.Address())), 0);
        continue;
      }
      if (f.Command() == kFacilityInd && f.bytes.size() >= 20 && f.Word(12) == 3) out.emplace_back(f.Word(15), f.Word(18));
    }
    return out;
  }

  int b3Cleared = 0;
};

TEST_F(LoopbackSuppServTest, CallerHoldsAndRetrievesThroughFacilityRequests) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Pair p = Call(kB1Hdlc64);
  ASSERT_FALSE(HasFailure());
  auto* terminal = dynamic_cast<ExternalDSS1Base*>(p.plciA->GetCallRef());
  ASSERT_NE(terminal, nullptr);

  EXPECT_EQ(Request(p.a, p.plciA->Address(), 3), 0x3010) << "retrieve of an active call";
  EXPECT_EQ(Request(p.a, p.plciA->Address(), 2), 0);
  AdvanceClockAndRun(200);
  EXPECT_EQ(Results(p.a), (std::vector<std::pair<uint16_t, uint16_t>>{{2, 0}}));
  EXPECT_EQ(p.plciA->State(), PLCI20::kHeld);
  EXPECT_EQ(terminal->CallState(), uint8_t(UserState::CallHeld));
  EXPECT_EQ(b3Cleared, 1) << "the held call's B3 connection goes";
  AdvanceClockAndRun(200);
  EXPECT_FALSE(p.plciA->HasNcci());
  EXPECT_EQ(Request(p.a, p.plciA->Address(), 2), 0x3010) << "hold of a held call";

  EXPECT_EQ(Request(p.a, p.plciA->Address(), 3), 0);
  AdvanceClockAndRun(200);
  EXPECT_EQ(Results(p.a), (std::vector<std::pair<uint16_t, uint16_t>>{{3, 0}}));
  EXPECT_EQ(p.plciA->State(), PLCI20::kConnected);
  EXPECT_EQ(terminal->CallState(), uint8_t(UserState::Active));
  // The retrieved call has a B3 link again: a new B3 connection comes up.
  EXPECT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kConnectB3Req, 7, p.plciA->Address())), 0);
  Settle();
  const std::vector<Fetched> b3 = WithoutInfo(FetchAll(p.a));
  ASSERT_FALSE(b3.empty());
  EXPECT_EQ(b3[0].Command(), kConnectB3Conf);
  EXPECT_EQ(b3[0].Word(12), 0);

  Clearing first, second;
  Clear(p.a, p.plciA->Address(), p.b, &first, &second);
  EXPECT_EQ(first.reason, kReasonNormalClearing);
  AdvanceClockAndRun(1000);
  FetchAll(p.a);
  FetchAll(p.b);
  EXPECT_EQ(p.a->ConnectionCount(), 0u);
  EXPECT_EQ(p.b->ConnectionCount(), 0u);
}

}  // namespace
}  // namespace morvane
