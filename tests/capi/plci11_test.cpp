// ctest-labels: capi11 capi
// PLCI11: the CAPI 1.1 link of one call, driven through PUT_MESSAGE of a
// CAPI 1.1 application with a layer-3 call that records what it is asked.
// The refusals of CONNECT_REQ, the alert 500 ms after an unanswered offer
// (on the settable clock), each request in the states where it acts and
// where it does not, the reports of layer 3 and the driver-wide numbers.
#include "morvane/capi/plci11.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/capi/capi11_env.h"
#include "tests/support/runtime_env.h"

namespace morvane {
namespace {

using namespace capitest;
using Plci11Test = Capi11Test;

TEST_F(Plci11Test, OfferedCallIsIndicatedWithServiceEazAndCallerAndAlertedAfter500ms) {
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  Listen(app);
  RecordingCall* call = NewCall();
  PLCI11* plci = Offer11(app, call);
  ASSERT_NE(plci, nullptr);
  EXPECT_EQ(plci->State(), PLCI11::kOffered);
  const std::vector<Fetched> got = FetchAll(app);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Command(), kConnectInd11);
  const uint16_t number = uint16_t(plci->Address());
  // PLCI, controller 0, service, EAZ, the caller with the presentation
  // octet dropped and bit 8 set in the type.
  EXPECT_EQ(got[0].Params(), Join({Le16(number), Bytes{0}, Le16(kService), Bytes{kEaz}, S({0x81, '5', '5'})}));

  AdvanceClockAndRun(PLCI11::kAlertDelayMs - 1);
  EXPECT_TRUE(call->log.empty()) << "alerted early";
  AdvanceClockAndRun(1);
  EXPECT_EQ(call->log, std::vector<std::string>{"AlertReq"});
  AdvanceClockAndRun(5000);
  EXPECT_EQ(call->log.size(), 1u) << "alerted once";
}

// The application's answer within 500 ms stops the driver's alert.
TEST_F(Plci11Test, ConnectRespStopsTheAlertAndActsByItsRejectValue) {
  struct Case {
    const char* name;
    uint8_t reject;
    std::string request;
    int32_t state;
  };
  const Case cases[] = {
      {"accept", 0, "AcceptCall", PLCI11::kAccepted},
      {"reject 5", 5, "RejectCall 3405", PLCI11::kClearing},
      {"reject 0x3B", 0x3B, "RejectCall 343B", PLCI11::kClearing},
  };
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  Listen(app);
  for (const Case& c : cases) {
    RecordingCall* call = NewCall();
    PLCI11* plci = Offer11(app, call);
    ASSERT_NE(plci, nullptr) << c.name;
    FetchAll(app);
    AdvanceClockAndRun(100);
    EXPECT_EQ(Put(app, Msg(app, kConnectResp11, Join({Le16(plci->Address()), Bytes{c.reject}}))), 0);
    AdvanceClockAndRun(1000);
    EXPECT_EQ(call->log, std::vector<std::string>{c.request}) << c.name;
    EXPECT_EQ(plci->State(), c.state) << c.name;
    EXPECT_TRUE(FetchAll(app).empty()) << c.name << ": a response is not confirmed";
    call->Disconnected(0x3490);
    FetchAll(app);
    Put(app, Msg(app, kDisconnectResp11, Le16(plci->Address())));
  }
}

TEST_F(Plci11Test, ConnectReqRefusalsMakeNoPlci) {
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  struct Case {
    const char* name;
    Bytes message;
    uint16_t info;
  };
  const Case cases[] = {
      {"B channel bit 2", ConnectReq11(app, 0x04, 0, kEaz), 0x3101},
      {"B channel bit 5", ConnectReq11(app, 0x21, 0, kEaz), 0x3101},
      {"info mask bit 6", ConnectReq11(app, 0x01, 0x40, kEaz), 0x3102},
      {"info mask bit 30", ConnectReq11(app, 0x01, 0x40000000, kEaz), 0x3102},
      {"EAZ 'a'", ConnectReq11(app, 0x01, 0, 'a'), 0x3103},
      {"EAZ '/'", ConnectReq11(app, 0x01, 0, '/'), 0x3103},
      {"address past the end", ConnectReq11(app, 0x01, 0, kEaz, Bytes{5, '1'}), 0x2004},
      {"no address", ConnectReq11(app, 0x01, 0, kEaz, Bytes{}), 0x2004},
      {"controller 9", Msg(app, kConnectReq11, Join({Bytes{9, 1}, Le32(0), Bytes{7, 1, kEaz}, S({})})), 0x2001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Put(app, c.message), 0) << c.name;
    const std::vector<Fetched> got = FetchAll(app);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Command(), kConnectConf11) << c.name;
    EXPECT_EQ(got[0].Params(), Join({Le16(0), Le16(c.info)})) << c.name;
  }
  EXPECT_TRUE(MadeCalls().empty());
  EXPECT_EQ(app->FindConnection(1), nullptr);
}

TEST_F(Plci11Test, OutgoingCallBecomesActiveOnlyWithConnectActiveResp) {
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  PLCI11* plci = Dial(app);
  ASSERT_NE(plci, nullptr);
  ASSERT_EQ(MadeCalls().size(), 1u);
  RecordingCall* call = MadeCalls()[0].get();
  EXPECT_EQ(call->log, std::vector<std::string>{"ConnectReq"});
  EXPECT_EQ(plci->State(), PLCI11::kOutgoing);
  const uint16_t number = uint16_t(plci->Address());
  EXPECT_TRUE(PLCI11::NumberInUse(number));

  // GET_PARAMS before the call is offered or active: all values 0.
  Put(app, Msg(app, kGetParamsReq11, Le16(number)));
  std::vector<Fetched> got = FetchAll(app);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Params(), Join({Le16(number), Bytes{0, 0}, Le16(0x3204), Bytes{0}, Le16(0), Bytes{0}, S({})}));

  call->Connected();
  got = FetchAll(app);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Command(), kConnectActiveInd11);
  EXPECT_EQ(got[0].Params(), Join({Le16(number), Bytes{0}}));
  EXPECT_EQ(plci->State(), PLCI11::kOutgoing) << "the indication alone does not make the call active";

  Put(app, Msg(app, kConnectActiveResp11, Le16(number)));
  EXPECT_EQ(plci->State(), PLCI11::kActive);
  Put(app, Msg(app, kGetParamsReq11, Le16(number)));
  got = FetchAll(app);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Params(),
            Join({Le16(number), Bytes{0, 1}, Le16(0), Bytes{0}, Le16(kService), Bytes{kEaz}, S({0x81, '4', '2'})}));
}

// A call of a CAPI 1.1 application reaches the line with the bearer
// capability and the LLC its 1TR6 service stands for, besides the service
// itself: a DSS1 line describes a call by those elements alone, and its
// SETUP without a bearer capability is refused by the network.
class ServiceRecordingCall : public RecordingCall {
 public:
  explicit ServiceRecordingCall(Controller* line) : RefObject("ServiceRecordingCall"), RecordingCall(line) {}
  uint32_t ConnectReq(ServiceRecord& service, NumberRecord& numbers, CallParams& params) override {
    given = service;
    return RecordingCall::ConnectReq(service, numbers, params);
  }
  ServiceRecord given;
};

TEST_F(Plci11Test, OutgoingCallCarriesTheElementsOfItsService) {
  struct Case {
    const char* name;
    uint8_t additional;
    Bytes bc;
    Bytes llc;
  };
  const Case cases[] = {
      {"64 kbit/s data, additional octet 0x55", 0x55, {0x88, 0x90}, {}},
      {"64 kbit/s data, additional octet 0xC5", 0xC5, {0x88, 0x90}, {0x88, 0x90, 0x21, 0x48, 0x00, 0xB8}},
  };
  GetLineSignalling().createCallDSS1 = [](Controller* line, const LinkAddress&, uint32_t) -> TargetOrInfo {
    MadeCalls().emplace_back(new (MORVANE_HERE) ServiceRecordingCall(line));
    return MadeCalls().back().get();
  };
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Put(app, Msg(app, kConnectReq11, Join({Bytes{0, 1}, Le32(0), Bytes{7, c.additional, kEaz}, S({0x81, '4'})}))),
              0);
    const std::vector<Fetched> got = FetchAll(app);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].Word(10), 0) << "CONNECT_CONF Info";
    auto* call = dynamic_cast<ServiceRecordingCall*>(MadeCalls().back().get());
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(call->log, std::vector<std::string>{"ConnectReq"});
    EXPECT_EQ(call->given.service1tr6, uint16_t(c.additional << 8 | 7));
    EXPECT_TRUE(call->given.flags & kServiceHas1tr6);
    EXPECT_TRUE(call->given.flags & kServiceHasElements);
    EXPECT_EQ(Bytes(call->given.bc.Data(), call->given.bc.Data() + call->given.bc.Length()), c.bc);
    EXPECT_EQ(Bytes(call->given.llc.Data(), call->given.llc.Data() + call->given.llc.Length()), c.llc);
    call->given = ServiceRecord();
  }
}

// A DSS1 line names an offered call's channel in the call's parameters, not
// in its service record: the PLCI takes its B channel from there, so the
// application can select its protocols; a call with no channel named
// anywhere has none.
TEST_F(Plci11Test, OfferedCallTakesItsBChannelFromTheCallsChannelIdentification) {
  struct Case {
    const char* name;
    Bytes serviceChannel;
    Bytes paramsChannel;
    uint8_t bChannel;
    uint16_t selectInfo;
  };
  const Case cases[] = {
      {"channel in the call's parameters (DSS1)", {}, {0x89}, 0x89, 0},
      {"channel in the service record (1TR6)", {0x8A}, {0x89}, 0x8A, 0},
      {"no channel named", {}, {}, 0, 0x3207},
  };
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  Listen(app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCall* call = NewCall();
    ServiceRecord service;
    service.Init(0);
    service.service1tr6 = kService;
    service.flags |= kServiceHas1tr6;
    service.channelId = XString::FromBytes(c.serviceChannel.data(), c.serviceChannel.size());
    NumberRecord numbers;
    numbers.Init(0);
    numbers.leadingDigit = kEaz;
    CallParams params;
    params.Init();
    params.channelId = XString::FromBytes(c.paramsChannel.data(), c.paramsChannel.size());
    auto* plci = dynamic_cast<PLCI11*>(app->ConnectInd(line1, call, &service, &numbers, &params));
    service.Free();
    numbers.Free();
    params.Free();
    ASSERT_NE(plci, nullptr);
    const uint16_t n = uint16_t(plci->Address());
    FetchAll(app);
    Put(app, Msg(app, kGetParamsReq11, Le16(n)));
    Put(app, Msg(app, kSelectB2ProtocolReq11, Join({Le16(n), Bytes{2}, S({})})));
    const std::vector<Fetched> got = FetchAll(app);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes[11], c.bChannel) << "GET_PARAMS_CONF B channel";
    EXPECT_EQ(got[1].Word(10), c.selectInfo) << "SELECT_B2_PROT_CONF Info";
    EXPECT_EQ(plci->HasBChannel(), c.bChannel != 0);
  }
}

// DISCONNECT_REQ is confirmed with 0 whatever the state; only in states
// 1-4 does it clear the call. The call's end is indicated with the cause
// in 1TR6 coding, and DISCONNECT_RESP releases the PLCI and its number.
TEST_F(Plci11Test, ClearingByTheApplicationAndByTheLine) {
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  PLCI11* plci = Dial(app);
  ASSERT_NE(plci, nullptr);
  RecordingCall* call = MadeCalls()[0].get();
  const uint16_t number = uint16_t(plci->Address());
  for (int round = 0; round < 2; ++round) {
    Put(app, Msg(app, kDisconnectReq11, Join({Le16(number), Bytes{0x10}})));
    const std::vector<Fetched> got = FetchAll(app);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Command(), kDisconnectConf11);
    EXPECT_EQ(got[0].Params(), Join({Le16(number), Le16(0)})) << "round " << round;
  }
  EXPECT_EQ(call->log, (std::vector<std::string>{"ConnectReq", "DisconnectReq 3410"})) << "cleared once";
  EXPECT_EQ(plci->State(), PLCI11::kClearing);

  call->Disconnected(0x3490);  // normal clearing in the line's coding
  std::vector<Fetched> got = FetchAll(app);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Command(), kDisconnectInd11);
  EXPECT_EQ(got[0].Params(), Join({Le16(number), Le16(0)})) << "normal clearing is 0";
  EXPECT_EQ(plci->State(), PLCI11::kDown);
  call->Disconnected(0x3491);
  EXPECT_TRUE(FetchAll(app).empty()) << "indicated once";

  Put(app, Msg(app, kDisconnectResp11, Le16(number)));
  EXPECT_EQ(call->log.back(), "ReleaseCall");
  EXPECT_EQ(app->FindConnection(number), nullptr);
  RunWorkerUntilIdle();
  EXPECT_FALSE(PLCI11::NumberInUse(number));
}

TEST_F(Plci11Test, CauseOfTheLineIsIndicatedIn1tr6Coding) {
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  PLCI11* plci = Dial(app);
  ASSERT_NE(plci, nullptr);
  MadeCalls()[0]->Disconnected(0x3491);  // user busy
  const std::vector<Fetched> got = FetchAll(app);
  ASSERT_EQ(got.size(), 1u);
  CauseRecord expected{kCodingEtsi, 0x3491};
  To1tr6Cause(&expected);
  EXPECT_NE(expected.value, 0x3491) << "the conversion changes the cause";
  EXPECT_EQ(got[0].Word(10), expected.value);
}

// The requests of an active call, each with its confirmation.
TEST_F(Plci11Test, RequestsOfAnActiveCall) {
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  PLCI11* plci = Active(app);
  ASSERT_NE(plci, nullptr);
  ASSERT_EQ(plci->State(), PLCI11::kActive);
  const uint16_t n = uint16_t(plci->Address());
  Bytes dlpd9600 = {0x00, 0x08, 0x03, 0x01, 0x08, 0x07, 0xC5};
  struct Case {
    const char* name;
    Bytes message;
    uint16_t confirmation;
    uint16_t info;
  };
  const Case cases[] = {
      {"DATA_REQ", Msg(app, kDataReq11, Join({Le16(n), S({1, 2})})), kDataConf11, 0x3203},
      {"INFO_REQ bit 31", Msg(app, kInfoReq11, Join({Le16(n), Le32(0x80000001)})), kInfoConf11, 0},
      {"INFO_REQ bit 6", Msg(app, kInfoReq11, Join({Le16(n), Le32(0x40)})), kInfoConf11, 0x3102},
      {"SELECT_B2 8 at 9600", Msg(app, kSelectB2ProtocolReq11, Join({Le16(n), Bytes{8}, S(dlpd9600)})),
       kSelectB2Conf11, 0},
      {"SELECT_B2 4", Msg(app, kSelectB2ProtocolReq11, Join({Le16(n), Bytes{4}, S({})})), kSelectB2Conf11, 0x3105},
      {"SELECT_B2 DLPD of 33", Msg(app, kSelectB2ProtocolReq11, Join({Le16(n), Bytes{2}, S(Bytes(33, 1))})),
       kSelectB2Conf11, 0x2007},
      {"SELECT_B2 DLPD past the end", Msg(app, kSelectB2ProtocolReq11, Join({Le16(n), Bytes{2, 9, 1}})),
       kSelectB2Conf11, 0x2007},
      {"SELECT_B3 4", Msg(app, kSelectB3ProtocolReq11, Join({Le16(n), Bytes{4}, S({})})), kSelectB3Conf11, 0},
      {"SELECT_B3 9", Msg(app, kSelectB3ProtocolReq11, Join({Le16(n), Bytes{9}, S({})})), kSelectB3Conf11, 0x3107},
      {"CONNECT_INFO", Msg(app, kConnectInfoReq11, Join({Le16(n), S({0x81, '9'})})), kConnectInfoConf11, 0},
      // The call's channel is not there in this test: no B3 link.
      {"LISTEN_B3", Msg(app, kListenB3Req11, Le16(n)), kListenB3Conf11, 0x3204},
      {"suspend", Msg(app, kManufacturerReq11, Join({Bytes{24}, Le16(n), S({'a'})})), kManufacturerConf11, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Put(app, c.message), 0) << c.name;
    const std::vector<Fetched> got = FetchAll(app);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Command(), c.confirmation) << c.name;
    const size_t infoAt = c.confirmation == kManufacturerConf11 ? 11 : 10;
    EXPECT_EQ(got[0].Word(infoAt), c.info) << c.name;
  }
  EXPECT_EQ(plci->InfoMask(), 0x80000001u) << "the refused mask left the accepted one";
  BProtocol& protocol = plci->GetBProtocol();
  EXPECT_EQ(protocol.b1Protocol, 2);
  EXPECT_EQ(protocol.b2Protocol, 1) << "the refused selections left it";
  EXPECT_EQ(protocol.b1Config[0] | protocol.b1Config[1] << 8, 9600);
  EXPECT_EQ(protocol.b3Protocol, 0);
  EXPECT_TRUE(MadeCalls().back()->log.back() != "InfoReq") << "no overlap sending once active";
}

// The requests that need a B channel, an outgoing call in progress or the
// active state, asked where they cannot act.
TEST_F(Plci11Test, RequestsWhereTheyCannotAct) {
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  Listen(app);
  RecordingCall* call = NewCall();
  PLCI11* noChannel = Offer11(app, call, 0x88);  // bits 0-1 clear: no B channel
  ASSERT_NE(noChannel, nullptr);
  FetchAll(app);
  const uint16_t n = uint16_t(noChannel->Address());
  struct Case {
    const char* name;
    Bytes message;
    uint16_t confirmation;
    uint16_t info;
  };
  const Case cases[] = {
      {"SELECT_B2 without B channel", Msg(app, kSelectB2ProtocolReq11, Join({Le16(n), Bytes{2}, S({})})),
       kSelectB2Conf11, 0x3207},
      {"SELECT_B3 without B channel", Msg(app, kSelectB3ProtocolReq11, Join({Le16(n), Bytes{4}, S({})})),
       kSelectB3Conf11, 0x3209},
      {"LISTEN_B3 without B channel", Msg(app, kListenB3Req11, Le16(n)), kListenB3Conf11, 0x3204},
      {"suspend while offered", Msg(app, kManufacturerReq11, Join({Bytes{24}, Le16(n), S({})})), kManufacturerConf11,
       0x2001},
      {"CONNECT_INFO while offered", Msg(app, kConnectInfoReq11, Join({Le16(n), S({0x81, '9'})})), kConnectInfoConf11,
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Put(app, c.message), 0) << c.name;
    const std::vector<Fetched> got = FetchAll(app);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Command(), c.confirmation) << c.name;
    const size_t infoAt = c.confirmation == kManufacturerConf11 ? 11 : 10;
    EXPECT_EQ(got[0].Word(infoAt), c.info) << c.name;
  }
  EXPECT_TRUE(call->log.empty()) << "nothing reached the call";
  EXPECT_EQ(noChannel->State(), PLCI11::kOffered);
}

// A LISTEN_B3_REQ before the call is active is kept for CONNECT_ACTIVE_RESP.
TEST_F(Plci11Test, ListenB3BeforeActiveIsKept) {
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  PLCI11* plci = Dial(app);
  ASSERT_NE(plci, nullptr);
  Put(app, Msg(app, kListenB3Req11, Le16(plci->Address())));
  const std::vector<Fetched> got = FetchAll(app);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Word(10), 0);
  EXPECT_TRUE(plci->ListenB3Pending());
}

// A released application clears its calls: an offered one is ignored, an
// active one disconnected; the line's end then releases the PLCI at once.
TEST_F(Plci11Test, ReleasedApplicationClearsItsCalls) {
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  RecordingCall* activeCall = nullptr;
  PLCI11* active = Active(app, &activeCall);
  ASSERT_NE(active, nullptr);
  RecordingCall* offeredCall = NewCall();
  ASSERT_NE(Offer11(app, offeredCall), nullptr);
  RefPtr<PLCI11> hold(active);
  const uint32_t number = active->Address();
  Release(app);
  EXPECT_EQ(offeredCall->log, std::vector<std::string>{"IgnoreCall 2007"});
  EXPECT_EQ(activeCall->log.back(), "DisconnectReq 0080");
  activeCall->Disconnected(0x3490);
  EXPECT_EQ(activeCall->log.back(), "ReleaseCall");
  EXPECT_EQ(hold->Call(), nullptr);
  hold.Reset();
  RunWorkerUntilIdle();
  EXPECT_FALSE(PLCI11::NumberInUse(number));
}

// A call the line ended whose DISCONNECT_IND the application never
// answered is let go when the application is released.
TEST_F(Plci11Test, ReleasedApplicationLetsGoOfAnEndedCall) {
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  PLCI11* plci = Dial(app);
  ASSERT_NE(plci, nullptr);
  RecordingCall* call = MadeCalls()[0].get();
  const uint32_t number = plci->Address();
  call->Disconnected(0x3490);
  ASSERT_EQ(plci->State(), PLCI11::kDown);
  Release(app);
  EXPECT_EQ(call->log.back(), "ReleaseCall");
  RunWorkerUntilIdle();
  EXPECT_FALSE(PLCI11::NumberInUse(number));
}

// PLCI numbers are unique across the CAPI 1.1 applications of the driver.
TEST_F(Plci11Test, PlciNumbersAreDriverWide) {
  Application11* first = Register11();
  Application11* second = Register11();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  PLCI11* a = Dial(first);
  PLCI11* b = Dial(second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->Address(), b->Address());
  EXPECT_GE(a->Address(), 1u);
  EXPECT_LE(b->Address(), 255u);
  // The other application's number is not found through this one.
  Put(first, Msg(first, kDisconnectReq11, Join({Le16(b->Address()), Bytes{0}})));
  const std::vector<Fetched> got = FetchAll(first);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Word(10), 0x2002);
}

}  // namespace
}  // namespace morvane
