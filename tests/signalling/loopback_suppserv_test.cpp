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

// Resume, CONF Begin and CCBS Call addressed to the user line's controller
// make a real call through its dispatcher and a PLCI that answers them. The
// network refuses the terminal's RESUME (its cause comes back as the
// Resume's result, then DISCONNECT_IND); the user side's calls do not take
// CONF Begin or CCBS Call, so their PLCIs clear with 0x300E instead of
// waiting for ever.
struct ControllerRequestCase {
  const char* name;
  uint16_t function;
  Bytes parameter;                 // the supplementary-service struct, whole
  bool resultFirst;                // FACILITY_IND of the function before DISCONNECT_IND
  uint16_t reason;                 // of DISCONNECT_IND; 0: a cause of the network (0x34xx)
};

TEST_F(LoopbackSuppServTest, ControllerRequestsMakeARealCallAndPlci) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const Bytes ccbs = S(Join({Le16(3), Le16(1), Le16(0), S({}), S({}), S({}), S({}), S({})}));
  const ControllerRequestCase cases[] = {
      {"Resume", 5, S(S({'4', '2'})), true, 0},
      {"CONF Begin", 0x17, S(Le32(3)), false, 0x300E},
      {"CCBS Call", 0x12, ccbs, false, 0x300E},
  };
  // A call first brings the data link up.
  Pair p = Call(kB1Hdlc64);
  ASSERT_FALSE(HasFailure());
  Application20* app = p.a;
  const size_t connectionsOfTheCall = app->ConnectionCount();
  for (const ControllerRequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), kFacilityReq, 0x32,
                               Join({Le32(user_->CapiNumber()), Le16(3), S(Join({Le16(c.function), c.parameter}))}))),
              0);
    std::vector<Fetched> got = WithoutInfo(Await(app));
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got[0].Command(), kFacilityConf) << Names(got);
    EXPECT_EQ(got[0].Word(12), 0) << "Info";
    EXPECT_EQ(got[0].Word(20), 0) << "SS Info";
    const uint32_t plci = got[0].Address();
    EXPECT_NE(plci & 0xFF00, 0u) << "the confirmation names the new PLCI";
    for (uint32_t t = 0; t < 10000 && WithCommand(got, kDisconnectInd).empty(); t += 10) {
      AdvanceClockAndRun(10);
      for (const Fetched& f : WithoutInfo(FetchAll(app))) got.push_back(f);
    }
    const std::vector<Fetched> results = WithCommand(got, kFacilityInd);
    const std::vector<Fetched> ends = WithCommand(got, kDisconnectInd);
    ASSERT_EQ(ends.size(), 1u) << Names(got);
    EXPECT_EQ(ends[0].Address(), plci);
    if (c.resultFirst) {
      ASSERT_EQ(results.size(), 1u) << Names(got);
      EXPECT_EQ(results[0].Word(15), c.function);
      EXPECT_EQ(results[0].Word(18) & 0xFF00, 0x3400) << "the network's cause";
      EXPECT_EQ(ends[0].Word(12), results[0].Word(18));
    } else {
      EXPECT_TRUE(results.empty()) << Names(got);
      EXPECT_EQ(ends[0].Word(12), c.reason);
    }
    EXPECT_EQ(Put(app, AddressOnly(app->ApplId(), kDisconnectResp, ends[0].Number(), plci)), 0);
    AdvanceClockAndRun(200);
    FetchAll(app);
    EXPECT_EQ(app->ConnectionCount(), connectionsOfTheCall) << "the new PLCI is gone";
  }
  Clearing first, second;
  Clear(p.a, p.plciA->Address(), p.b, &first, &second);
  AdvanceClockAndRun(1000);
  FetchAll(p.a);
  FetchAll(p.b);
  EXPECT_EQ(p.a->ConnectionCount(), 0u);
}

// A Resume that is the line's first use: nobody on the network line answers
// the TEI request, so the data link never comes up and the RESUME cannot
// go. The Resume fails with the link's reason (layer 2 error) both in its
// result and in DISCONNECT_IND, never with a normal clearing whose result
// 0 reads as a resumed call, and the PLCI goes.
TEST_F(LoopbackSuppServTest, ResumeWhoseDataLinkNeverComesUpFailsWithTheLinkReason) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Application20* app = Register(2, kWindow, kMaxLength);
  EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), kFacilityReq, 0x32,
                             Join({Le32(user_->CapiNumber()), Le16(3), S(Join({Le16(5), S(S({'4', '2'}))}))}))),
            0);
  std::vector<Fetched> got = WithoutInfo(FetchAll(app));
  ASSERT_EQ(Commands(got), std::vector<uint16_t>{kFacilityConf}) << Names(got);
  EXPECT_EQ(got[0].Word(20), 0) << "SS Info";
  const uint32_t plci = got[0].Address();
  // The TEI procedure gives up after its three attempts of 5 s.
  for (uint32_t t = 0; t < 20000 && WithCommand(got, kDisconnectInd).empty(); t += 10) {
    AdvanceClockAndRun(10);
    for (const Fetched& f : WithoutInfo(FetchAll(app))) got.push_back(f);
  }
  const std::vector<Fetched> results = WithCommand(got, kFacilityInd);
  const std::vector<Fetched> ends = WithCommand(got, kDisconnectInd);
  ASSERT_EQ(results.size(), 1u) << Names(got);
  ASSERT_EQ(ends.size(), 1u) << Names(got);
  EXPECT_EQ(results[0].Address(), plci);
  EXPECT_EQ(results[0].Word(15), 5) << "the Resume's result";
  EXPECT_EQ(results[0].Word(18), 0x3302) << "layer 2 error";
  EXPECT_EQ(ends[0].Address(), plci);
  EXPECT_EQ(ends[0].Word(12), 0x3302);
  EXPECT_EQ(Put(app, AddressOnly(app->ApplId(), kDisconnectResp, ends[0].Number(), plci)), 0);
  AdvanceClockAndRun(200);
  FetchAll(app);
  EXPECT_EQ(app->ConnectionCount(), 0u) << "the PLCI is gone";
}

}  // namespace
}  // namespace morvane
