// ctest-labels: dss1 suppserv loopback
// Ours against ours on a loopback adapter (line 0 user role, line 1 network
// role with NTMode 1): the caller's application holds and retrieves its call
// with FACILITY_REQ selector 3; the network answers both itself. The caller
// hears FACILITY_CONF, then the result as FACILITY_IND; its B3 connection
// goes with the hold and a new one comes up after the retrieve; a second
// hold in the held state is refused with 0x3010. Time moves only on the
// settable clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "morvane/signalling/extdss1_machine.h"
#include "tests/signalling/loopback_call_env.h"

namespace morvane {
namespace {

using namespace capitest;

using UserState = ExternalDss1Machine::State;

class LoopbackSuppServTest : public LoopbackCallTest {
 protected:
  // FACILITY_REQ selector 3 {function, parameter} on the PLCI; the
  // confirmation's SS Info.
  static uint16_t Request(Application20* app, uint32_t plci, uint16_t function, const Bytes& parameter = S({})) {
    EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), kFacilityReq, 0x31,
                               Join({Le32(plci), Le16(3), S(Join({Le16(function), parameter}))}))),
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
// Resume's result, then DISCONNECT_IND). CONF Begin and CCBS Call place a
// new call whose SETUP carries their invocation: the network line's
// application is offered it and refuses it, and the new PLCI clears with
// the network's cause.
struct ControllerRequestCase {
  const char* name;
  uint16_t function;
  Bytes parameter;  // the supplementary-service struct, whole
  bool offered;     // the network's application is offered a new call (else the Resume's result comes first)
};

TEST_F(LoopbackSuppServTest, ControllerRequestsMakeARealCallAndPlci) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const Bytes ccbs = S(Join({Le16(3), Le16(1), Le16(0), S({}), S({}), S({}), S({}), S({})}));
  const ControllerRequestCase cases[] = {
      {"Resume", 5, S(S({'4', '2'})), false},
      {"CONF Begin", 0x17, S(Le32(3)), true},
      {"CCBS Call", 0x12, ccbs, true},
  };
  // A call first brings the data link up.
  Pair p = Call(kB1Hdlc64);
  ASSERT_FALSE(HasFailure());
  Application20* app = p.a;
  for (const ControllerRequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), kFacilityReq, 0x32,
                               Join({Le32(user_->CapiNumber()), Le16(3), S(Join({Le16(c.function), c.parameter}))}))),
              0);
    std::vector<Fetched> got = WithoutInfo(FetchAll(app));
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got[0].Command(), kFacilityConf) << Names(got);
    EXPECT_EQ(got[0].Word(12), 0) << "Info";
    EXPECT_EQ(got[0].Word(20), 0) << "SS Info";
    const uint32_t plci = got[0].Address();
    EXPECT_NE(plci & 0xFF00, 0u) << "the confirmation names the new PLCI";
    if (c.offered) {
      std::vector<Fetched> network;
      for (uint32_t t = 0; t < 2000 && WithCommand(network, kConnectInd).empty(); t += 10) {
        AdvanceClockAndRun(10);
        for (const Fetched& f : WithoutInfo(FetchAll(p.b))) network.push_back(f);
      }
      const std::vector<Fetched> offers = WithCommand(network, kConnectInd);
      ASSERT_EQ(offers.size(), 1u) << Names(network);
      EXPECT_EQ(Put(p.b, ConnectResp(p.b->ApplId(), offers[0].Number(), offers[0].Address(), 3)), 0);
    }
    for (uint32_t t = 0; t < 10000 && WithCommand(got, kDisconnectInd).empty(); t += 10) {
      AdvanceClockAndRun(10);
      for (const Fetched& f : WithoutInfo(FetchAll(app))) got.push_back(f);
    }
    const std::vector<Fetched> results = WithCommand(got, kFacilityInd);
    const std::vector<Fetched> ends = WithCommand(got, kDisconnectInd);
    ASSERT_EQ(ends.size(), 1u) << Names(got);
    EXPECT_EQ(ends[0].Address(), plci);
    EXPECT_EQ(ends[0].Word(12) & 0xFF00, 0x3400) << "the network's cause";
    if (!c.offered) {
      ASSERT_EQ(results.size(), 1u) << Names(got);
      EXPECT_EQ(results[0].Word(15), c.function);
      EXPECT_EQ(ends[0].Word(12), results[0].Word(18));
    }
    EXPECT_EQ(Put(app, AddressOnly(app->ApplId(), kDisconnectResp, ends[0].Number(), plci)), 0);
    AdvanceClockAndRun(200);
    FetchAll(app);
    WithoutInfo(FetchAll(p.b));
  }
  Clearing first, second;
  Clear(p.a, p.plciA->Address(), p.b, &first, &second);
  AdvanceClockAndRun(1000);
  FetchAll(p.a);
  FetchAll(p.b);
  // The invocations of the refused calls end with their supervision.
  AdvanceClockAndRun(60000);
  FetchAll(p.a);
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

// The loopback adapter whose network line (1) leaves a terminal's
// supplementary services to its applications (NTMode 2).
class LoopbackTerminalServicesTest : public LoopbackSuppServTest {
 protected:
  void BuildNetworkMode(uint32_t ntMode) {
    using namespace morvane::testing;
    factories_.Set({kModelRowLoopbackBri, kModelRowLoopbackPri}, LoopbackAdapterFactory);
    const uint32_t channels = ModelTable[kModelRowLoopbackBri].channels;
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
                             AdapterRec(ModelTable[kModelRowLoopbackBri].modelCode, kNoLocation, 0,
                                        {CapiLine({Dword(cfgkey::NTMode, 0)}, channels),
                                         CapiLine({Dword(cfgkey::NTMode, ntMode)}, channels)})});
    ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
    RunWorkerUntilIdle();
    for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      if (auto* adapter = dynamic_cast<LoopbackAdapter*>(static_cast<Adapter*>(it->value))) adapter_ = adapter;
    }
    ASSERT_NE(adapter_, nullptr);
    user_ = adapter_->Line(0);
    network_ = adapter_->Line(1);
  }

  // The clock runs in 10 ms steps until `app` has had a message of
  // `command` (at most `ms`); the messages up to that one, INFO_IND
  // answered and left out. What came after it stays queued.
  std::vector<Fetched> AwaitCommand(Application20* app, uint16_t command, uint32_t ms = 5000) {
    std::vector<Fetched> got;
    for (uint32_t t = 0; t < ms; t += 10) {
      for (Fetched f = Fetch(app); !f.bytes.empty(); f = Fetch(app)) {
        for (const Fetched& kept : WithoutInfo({f})) got.push_back(kept);
        if (!got.empty() && got.back().Command() == command) return got;
      }
      AdvanceClockAndRun(10);
    }
    return got;
  }

  // FACILITY_RESP selector 0x83 {function, {answer, Additional Info}}.
  static Bytes TerminalResp(Application20* app, const Fetched& ind, uint16_t function, uint16_t answer) {
    const Bytes additionalInfo = S(Join({S({}), S({}), S({}), S({}), S({})}));
    return CapiMsg(app->ApplId(), kFacilityResp, ind.Number(),
                   Join({Le32(ind.Address()), Le16(0x83), S(Join({Le16(function), S(Join({Le16(answer), additionalInfo}))}))}));
  }

  // The first FACILITY_IND of `selector` and `function` among `all`.
  static const Fetched* FacilityInd(const std::vector<Fetched>& all, uint16_t selector, uint16_t function) {
    for (const Fetched& f : all) {
      if (f.Command() == kFacilityInd && f.bytes.size() >= 17 && f.Word(12) == selector && f.Word(15) == function)
        return &f;
    }
    return nullptr;
  }
};

// Ours against ours: the user line's application suspends its call and
// resumes it with FACILITY_REQ selector 3; the network line (NTMode 2) hands
// the terminal's SUSPEND and RESUME to its application as selector 0x83
// functions 4 and 5, whose FACILITY_RESP decides. Accepted, the suspended
// call is gone on both sides and comes back as a new PLCI on each, active,
// with a B3 connection; refused, the caller hears the refusal's cause.
struct ParkCase {
  const char* name;
  uint16_t suspendAnswer;  // the network application's answer to the SUSPEND
  uint16_t resumeAnswer;   // ... and to the RESUME
};

TEST_F(LoopbackTerminalServicesTest, SuspendAndResumeAreAnsweredByTheNetworkLinesApplication) {
  const ParkCase cases[] = {
      {"both accepted", 0, 0},
      {"suspend refused", 0x3496, 0},
      {"resume refused", 0, 0x34A9},
  };
  const Bytes identity = S({'4', '2'});
  for (const ParkCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(BuildNetworkMode(2));
    Pair p = Call(kB1Hdlc64);
    ASSERT_FALSE(HasFailure());

    // SUSPEND: the network's application hears it with the call identity.
    EXPECT_EQ(Request(p.a, p.plciA->Address(), 4, identity), 0);
    std::vector<Fetched> network = AwaitCommand(p.b, kFacilityInd);
    const Fetched* suspend = FacilityInd(network, 0x83, 4);
    ASSERT_NE(suspend, nullptr) << Names(network);
    EXPECT_EQ(suspend->Address(), p.plciB->Address());
    EXPECT_EQ(Bytes(suspend->bytes.begin() + 17, suspend->bytes.end()), identity);
    EXPECT_EQ(Put(p.b, TerminalResp(p.b, *suspend, 4, c.suspendAnswer)), 0);
    std::vector<Fetched> user = AwaitCommand(p.a, kFacilityInd);
    const Fetched* suspended = FacilityInd(user, 3, 4);
    ASSERT_NE(suspended, nullptr) << Names(user);
    EXPECT_EQ(suspended->Word(18), c.suspendAnswer) << "the Suspend's result";
    if (c.suspendAnswer != 0) {
      AdvanceClockAndRun(200);
      EXPECT_EQ(p.plciA->State(), PLCI20::kConnected) << "the call goes on";
      Clearing first, second;
      Clear(p.a, p.plciA->Address(), p.b, &first, &second);
      EXPECT_EQ(first.reason, kReasonNormalClearing);
      TearDown();
      SetUp();
      continue;
    }
    // The suspended call is gone for both applications.
    Clearing userSide, networkSide;
    for (int round = 0; round < 100 && (userSide.reason == 0xFFFF || networkSide.reason == 0xFFFF); ++round) {
      AdvanceClockAndRun(20);
      Answer(p.a, &userSide);
      Answer(p.b, &networkSide);
    }
    EXPECT_NE(userSide.reason, 0xFFFF) << "the user side's PLCI ends";
    EXPECT_NE(networkSide.reason, 0xFFFF) << "the network side's PLCI ends";
    AdvanceClockAndRun(200);
    FetchAll(p.a);
    FetchAll(p.b);
    EXPECT_EQ(p.a->ConnectionCount(), 0u);
    EXPECT_EQ(p.b->ConnectionCount(), 0u);

    // RESUME: addressed to the user line's controller; the network's
    // application gets a new PLCI with the call identity.
    EXPECT_EQ(Put(p.a, CapiMsg(p.a->ApplId(), kFacilityReq, 0x40,
                               Join({Le32(user_->CapiNumber()), Le16(3), S(Join({Le16(5), S(identity)}))}))),
              0);
    user = WithoutInfo(FetchAll(p.a));
    ASSERT_EQ(Commands(user), std::vector<uint16_t>{kFacilityConf}) << Names(user);
    EXPECT_EQ(user[0].Word(20), 0) << "SS Info";
    const uint32_t resumedA = user[0].Address();
    network = AwaitCommand(p.b, kFacilityInd);
    const Fetched* resume = FacilityInd(network, 0x83, 5);
    ASSERT_NE(resume, nullptr) << Names(network);
    EXPECT_EQ(Bytes(resume->bytes.begin() + 17, resume->bytes.end()), identity);
    const uint32_t resumedB = resume->Address();
    EXPECT_NE(resumedB & 0xFF00, 0u) << "a PLCI of its own";
    EXPECT_EQ(Put(p.b, TerminalResp(p.b, *resume, 5, c.resumeAnswer)), 0);

    user = AwaitCommand(p.a, c.resumeAnswer == 0 ? uint16_t(kFacilityInd) : uint16_t(kDisconnectInd));
    const Fetched* resumed = FacilityInd(user, 3, 5);
    ASSERT_NE(resumed, nullptr) << Names(user);
    EXPECT_EQ(resumed->Address(), resumedA);
    EXPECT_EQ(resumed->Word(18), c.resumeAnswer) << "the Resume's result";
    if (c.resumeAnswer != 0) {
      const std::vector<Fetched> ends = WithCommand(user, kDisconnectInd);
      ASSERT_EQ(ends.size(), 1u) << Names(user);
      EXPECT_EQ(ends[0].Word(12), c.resumeAnswer);
      EXPECT_EQ(Put(p.a, AddressOnly(p.a->ApplId(), kDisconnectResp, ends[0].Number(), resumedA)), 0);
      AdvanceClockAndRun(500);
      Clearing ignored;
      Answer(p.b, &ignored);
      AdvanceClockAndRun(200);
      FetchAll(p.a);
      FetchAll(p.b);
      EXPECT_EQ(p.a->ConnectionCount(), 0u);
      EXPECT_EQ(p.b->ConnectionCount(), 0u) << "the refused PLCI goes";
      TearDown();
      SetUp();
      continue;
    }
    // The resumed call is active on both sides: a B3 connection comes up.
    network = AwaitCommand(p.b, kConnectActiveInd, 200);
    ASSERT_FALSE(WithCommand(network, kConnectActiveInd).empty()) << Names(network);
    EXPECT_EQ(Put(p.b, AddressOnly(p.b->ApplId(), kConnectActiveResp, 1, resumedB)), 0);
    EXPECT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kConnectB3Req, 7, resumedA)), 0);
    network = AwaitCommand(p.b, kConnectB3Ind, 500);
    const std::vector<Fetched> b3 = WithCommand(network, kConnectB3Ind);
    ASSERT_EQ(b3.size(), 1u) << Names(network);
    EXPECT_EQ(Put(p.b, ConnectB3Resp(p.b->ApplId(), 8, b3[0].Address(), 0)), 0);
    user = AwaitCommand(p.a, kConnectB3ActiveInd, 500);
    EXPECT_FALSE(WithCommand(user, kConnectB3ActiveInd).empty()) << Names(user);

    Clearing first, second;
    Clear(p.a, resumedA, p.b, &first, &second);
    EXPECT_EQ(first.reason, kReasonNormalClearing);
    AdvanceClockAndRun(1000);
    FetchAll(p.a);
    FetchAll(p.b);
    EXPECT_EQ(p.a->ConnectionCount(), 0u);
    EXPECT_EQ(p.b->ConnectionCount(), 0u);
    TearDown();
    SetUp();
  }
}

// Ours against ours: the network line's application calls the user line;
// the user's application deflects the offered call (FACILITY_REQ selector 3
// function 0x0D); the network line (NTMode 2) hands the terminal's
// CallDeflection to the calling application as selector 0x83 function 0x0D
// with the number, and that application's FACILITY_RESP decides what the
// terminal hears: the return result (the deflection's result 0) or a return
// error whose value is the answer's low octet (0x3600 + value).
TEST_F(LoopbackTerminalServicesTest, TerminalDeflectionIsAnsweredAfterTheApplicationsResponse) {
  struct Case {
    const char* name;
    uint16_t answer;  // of the network line's application
    uint16_t result;  // the deflection's result on the user side
  };
  const Case cases[] = {
      {"accepted", 0, 0},
      {"refused as not available", 3, 0x3603},
      {"refused with a reason whose low octet is the error", 0x340C, 0x360C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(BuildNetworkMode(2));
    Application20* terminal = Register(2, kWindow, kMaxLength);
    Application20* caller = Register(2, kWindow, kMaxLength);
    EXPECT_EQ(Put(terminal, ListenReq(terminal->ApplId(), user_->CapiNumber(), kInfoCauseAndProgress, kAllCips)), 0);
    EXPECT_EQ(Commands(FetchAll(terminal)), std::vector<uint16_t>{kListenConf});
    EXPECT_EQ(Put(caller, ConnectReq(caller->ApplId(), 1, network_->CapiNumber(), BProtocolStruct(kB1Hdlc64, 1, 0),
                                     Empty(), kCipUnrestricted)),
              0);
    std::vector<Fetched> callerSaw = WithoutInfo(FetchAll(caller));
    ASSERT_EQ(Commands(callerSaw), std::vector<uint16_t>{kConnectConf}) << Names(callerSaw);
    const uint32_t callerPlci = callerSaw[0].Address();
    std::vector<Fetched> offered = AwaitCommand(terminal, kConnectInd);
    ASSERT_FALSE(WithCommand(offered, kConnectInd).empty()) << Names(offered);
    const uint32_t terminalPlci = offered.back().Address();
    EXPECT_EQ(Put(terminal, AddressAndStruct(terminal->ApplId(), kAlertReq, 2, terminalPlci)), 0);
    AdvanceClockAndRun(200);
    WithoutInfo(FetchAll(terminal));
    WithoutInfo(FetchAll(caller));

    const Bytes number = S({0x00, '7', '7', '1'});  // unknown type
    EXPECT_EQ(Request(terminal, terminalPlci, 0x0D, S(Join({Le16(1), number, S({})}))), 0);
    callerSaw = AwaitCommand(caller, kFacilityInd);
    const Fetched* deflect = FacilityInd(callerSaw, 0x83, 0x0D);
    ASSERT_NE(deflect, nullptr) << Names(callerSaw);
    EXPECT_EQ(deflect->Address(), callerPlci);
    EXPECT_EQ(deflect->Word(18), 1) << "presentation allowed";
    const Bytes told(deflect->bytes.begin() + 20, deflect->bytes.end());
    EXPECT_NE(std::search(told.begin(), told.end(), number.end() - 3, number.end()), told.end())
        << "the deflected-to digits";
    EXPECT_TRUE(WithCommand(WithoutInfo(FetchAll(terminal)), kFacilityInd).empty()) << "the terminal waits";
    EXPECT_EQ(Put(caller, CapiMsg(caller->ApplId(), kFacilityResp, deflect->Number(),
                                  Join({Le32(callerPlci), Le16(0x83), S(Join({Le16(0x0D), S(Le16(c.answer))}))}))),
              0);
    const std::vector<Fetched> terminalSaw = AwaitCommand(terminal, kFacilityInd, 500);
    const Fetched* result = FacilityInd(terminalSaw, 3, 0x0D);
    ASSERT_NE(result, nullptr) << Names(terminalSaw);
    EXPECT_EQ(result->Word(18), c.result);
    // A second answer to the same indication tells the terminal nothing more.
    EXPECT_EQ(Put(caller, CapiMsg(caller->ApplId(), kFacilityResp, deflect->Number(),
                                  Join({Le32(callerPlci), Le16(0x83), S(Join({Le16(0x0D), S(Le16(0))}))}))),
              0);
    AdvanceClockAndRun(200);
    EXPECT_TRUE(WithCommand(WithoutInfo(FetchAll(terminal)), kFacilityInd).empty());

    Clearing first, second;
    Clear(caller, callerPlci, terminal, &first, &second);
    EXPECT_NE(second.reason, 0xFFFF);
    AdvanceClockAndRun(1000);
    FetchAll(caller);
    FetchAll(terminal);
    EXPECT_EQ(caller->ConnectionCount(), 0u);
    EXPECT_EQ(terminal->ConnectionCount(), 0u);
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace morvane
