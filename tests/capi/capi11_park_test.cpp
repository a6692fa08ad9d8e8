// ctest-labels: capi11 capi suppserv
// Suspend and resume of a CAPI 1.1 application's call by its manufacturer
// functions 24 and 25, over the loopback adapter with real LAPD and DSS1 on
// both lines: line 0 in the user role, where the CAPI 1.1 application
// calls, and line 1 in the network role with NTMode 2, where a CAPI 2.0
// application has the call and decides on the terminal's SUSPEND (selector
// 0x83, function 4). The confirmation is all the CAPI 1.1 application is
// told of its request: a suspend the network refuses leaves its call
// active; an accepted one parks the call, which ends it here with
// DISCONNECT_IND. A resume makes a PLCI at once, which the network's
// refusal ends with DISCONNECT_IND and the cause in 1TR6 coding, and its
// acceptance connects as an outgoing call does (CONNECT_ACTIVE_IND, then
// B3 and data); on a line whose signalling cannot resume at all the PLCI
// ends at once with that answer instead of waiting for good. Time moves
// only on the settable clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/capi/applic11.h"
#include "morvane/capi/ncci11.h"
#include "morvane/capi/plci11.h"
#include "morvane/signalling/1tr6.h"
#include "morvane/signalling/ext1tr6.h"
#include "morvane/signalling/int1tr6.h"
#include "tests/signalling/loopback_call_env.h"

namespace morvane {
namespace {

using namespace capitest;

constexpr uint16_t kFacilityInd20 = 0x8280;
constexpr uint16_t kFacilityResp20 = 0x8380;
constexpr uint16_t kSelectorNetworkSide = 0x83;
constexpr uint16_t kFunctionSuspend = 4;
constexpr uint16_t kFunctionResume = 5;
constexpr uint16_t kConnectActiveInd11 = 0x0203;
constexpr uint16_t kDisconnectInd11 = 0x0204;
constexpr uint16_t kDisconnectB3Ind11 = 0x0284;
constexpr uint16_t kSelectB3Conf11 = 0x0180;
constexpr uint16_t kConnectB3ActiveInd11 = 0x0283;

class Capi11ParkTest : public LoopbackCallTest {
 protected:
  Capi11ParkTest() {
    Install1tr6();
    InstallPlci11Handlers();
    InstallNcci11Handlers();
  }
  ~Capi11ParkTest() override { Capi11RequestHandlers() = Capi11Handlers(); }

  // Both lines on `dChanProt` (0 DSS1, 4 1TR6); the network line lets its
  // applications decide on the terminal's requests.
  void BuildLines(uint32_t dChanProt = 0) {
    using namespace morvane::testing;
    factories_.Set({kModelRowLoopbackBri, kModelRowLoopbackPri}, LoopbackAdapterFactory);
    const uint32_t channels = ModelTable[kModelRowLoopbackBri].channels;
    const Bytes block =
        Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
             AdapterRec(ModelTable[kModelRowLoopbackBri].modelCode, kNoLocation, 0,
                        {CapiLine({Dword(cfgkey::NTMode, 0), Dword(cfgkey::DChanProt, dChanProt)}, channels),
                         CapiLine({Dword(cfgkey::NTMode, 2), Dword(cfgkey::DChanProt, dChanProt)}, channels)})});
    ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
    RunWorkerUntilIdle();
    for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      if (auto* adapter = dynamic_cast<LoopbackAdapter*>(static_cast<Adapter*>(it->value))) adapter_ = adapter;
    }
    ASSERT_NE(adapter_, nullptr);
    user_ = adapter_->Line(0);
    network_ = adapter_->Line(1);
    const Register11Result r = Application11::Register11(nullptr, nullptr, 100, 2, 7, 2048);
    ASSERT_NE(r.application, nullptr);
    registered_.push_back(r.application);
    a_ = r.application;
    b_ = Register(2, kWindow, kMaxLength);
    ASSERT_NE(b_, nullptr);
    ASSERT_EQ(Put(b_, ListenReq(b_->ApplId(), network_->CapiNumber(), kInfoCauseAndProgress, kAllCips)), 0);
    FetchAll(b_);
  }

  Bytes Msg11(uint16_t command, const Bytes& params) { return CapiMsg(a_->ApplId(), command, ++number_, params); }
  uint8_t Controller11() const { return uint8_t(user_->CapiNumber() - 1); }

  // Runs the clock until the CAPI 1.1 application has a message.
  std::vector<Fetched> Await11(uint32_t ms = 5000) {
    std::vector<Fetched> got;
    for (uint32_t t = 0; t < ms && got.empty(); t += 10) {
      AdvanceClockAndRun(10);
      got = FetchAll(a_);
    }
    return got;
  }
  // The CAPI 2.0 application's next message that is not INFO_IND.
  std::vector<Fetched> Await20() {
    std::vector<Fetched> got;
    for (uint32_t t = 0; t < 5000 && got.empty(); t += 10) {
      AdvanceClockAndRun(10);
      got = WithoutInfo(FetchAll(b_));
    }
    return got;
  }

  // The CAPI 1.1 application calls; the CAPI 2.0 application answers. Both
  // PLCIs, the CAPI 1.1 one active.
  void ActiveCall(uint16_t* plci11, uint32_t* plci20) {
    ASSERT_EQ(Put(a_, Msg11(kConnectReq11, Join({Bytes{Controller11(), 0x83}, Le32(0), Bytes{7, 0, '1'},
                                                  S({0x81, '2'})}))),
              0);
    std::vector<Fetched> got = FetchAll(a_);
    ASSERT_EQ(Commands(got), std::vector<uint16_t>{kConnectConf11});
    ASSERT_EQ(got[0].Word(10), 0);
    *plci11 = got[0].Word(8);
    got = Await20();
    ASSERT_EQ(Commands(got), std::vector<uint16_t>{kConnectInd}) << Names(got);
    *plci20 = got[0].Address();
    // With NTMode 2 the application answers the terminal's SETUP itself.
    ASSERT_EQ(Put(b_, AddressAndStruct(b_->ApplId(), kAlertReq, 2, *plci20)), 0);
    ASSERT_EQ(Put(b_, ConnectResp(b_->ApplId(), 3, *plci20, 0, BProtocolStruct(kB1Hdlc64, 1, 0))), 0);
    got = Await11();
    ASSERT_EQ(Commands(got), std::vector<uint16_t>{kConnectActiveInd11});
    ASSERT_EQ(Put(a_, Msg11(kConnectActiveResp11, Le16(*plci11))), 0);
    AnswerB();
    ASSERT_EQ(dynamic_cast<PLCI11*>(a_->FindConnection(*plci11))->State(), PLCI11::kActive);
  }

  // The CAPI 2.0 application answers what its call brings.
  std::vector<uint16_t> AnswerB() {
    std::vector<uint16_t> seen;
    for (const Fetched& f : WithoutInfo(FetchAll(b_))) {
      seen.push_back(f.Command());
      if (f.Command() == kConnectActiveInd) Put(b_, AddressOnly(b_->ApplId(), kConnectActiveResp, 1, f.Address()));
      if (f.Command() == kConnectB3Ind) Put(b_, ConnectB3Resp(b_->ApplId(), 1, f.Address(), 0));
      if (f.Command() == kConnectB3ActiveInd) {
        ncci20_ = f.Address();
        Put(b_, AddressOnly(b_->ApplId(), kConnectB3ActiveResp, 1, f.Address()));
      }
      if (f.Command() == kDataB3Ind) {
        const DataInd data = ReadDataInd(f);
        received20_.emplace_back(data.data, data.data + data.length);
        Put(b_, DataB3Resp(b_->ApplId(), 1, f.Address(), data.handle));
      }
      if (f.Command() == kDisconnectB3Ind) Put(b_, AddressOnly(b_->ApplId(), kDisconnectB3Resp, 1, f.Address()));
      if (f.Command() == kDisconnectInd) Put(b_, AddressOnly(b_->ApplId(), kDisconnectResp, 1, f.Address()));
    }
    return seen;
  }

  // The terminal's SUSP or RES as the CAPI 2.0 application hears it: its
  // PLCI, after checking the function and the call identity.
  uint32_t NetworkSideRequest(uint16_t function, const Bytes& identity) {
    std::vector<Fetched> got;
    for (uint32_t t = 0; t < 5000; t += 10) {
      AdvanceClockAndRun(10);
      for (const Fetched& f : WithoutInfo(FetchAll(b_))) {
        if (f.Command() == kFacilityInd20) {
          got.push_back(f);
        } else if (f.Command() == kConnectB3ActiveInd || f.Command() == kConnectActiveInd) {
          Put(b_, AddressOnly(b_->ApplId(), uint16_t(f.Command() | 0x0100), 1, f.Address()));
        }
      }
      if (!got.empty()) break;
    }
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return 0;
    const Fetched& f = got[0];
    EXPECT_EQ(f.Word(12), kSelectorNetworkSide);
    EXPECT_EQ(Bytes(f.bytes.begin() + 15, f.bytes.end()), Join({Le16(function), S(identity)}));
    return f.Address();
  }
  void AnswerNetworkSide(uint32_t plci, uint16_t function, uint16_t reject) {
    EXPECT_EQ(Put(b_, CapiMsg(b_->ApplId(), kFacilityResp20, 7,
                              Join({Le32(plci), Le16(kSelectorNetworkSide), S(Join({Le16(function),
                                                                                     S(Join({Le16(reject), S({})}))}))}))),
              0);
  }

  // The network side's application accepts the CAPI 1.1 application's
  // SUSPEND of its active call, which the application hears as the end of
  // its call; the PLCI is gone once it answers.
  void ParkAccepted(uint16_t plci11) {
    ASSERT_EQ(Put(a_, Msg11(kManufacturerReq11, Join({Bytes{24}, Le16(plci11), S({'p', 'k'})}))), 0);
    EXPECT_EQ(Commands(FetchAll(a_)), std::vector<uint16_t>{kManufacturerConf11});
    AnswerNetworkSide(NetworkSideRequest(kFunctionSuspend, {'p', 'k'}), kFunctionSuspend, 0);
    const std::vector<Fetched> got = Await11();
    ASSERT_EQ(Commands(got), std::vector<uint16_t>{kDisconnectInd11}) << "the parked call is gone here";
    EXPECT_EQ(got[0].Word(8), plci11);
    ASSERT_EQ(Put(a_, Msg11(kDisconnectResp11, Le16(plci11))), 0);
    EXPECT_EQ(a_->FindConnection(plci11), nullptr);
    // The network side's PLCI of the parked call ends as well.
    for (int round = 0; round < 50 && b_->ConnectionCount() != 0; ++round) {
      AdvanceClockAndRun(20);
      AnswerB();
    }
    EXPECT_EQ(b_->ConnectionCount(), 0u) << "the network side's PLCI of the parked call";
  }

  // MANUFACTURER_REQ 25 with the parked call's identity: the confirmation
  // names a new PLCI at once, under way until the network answers.
  void AskResume(uint16_t* resumed) {
    ASSERT_EQ(Put(a_, Msg11(kManufacturerReq11, Join({Bytes{25, Controller11()}, Le32(0), S({'p', 'k'})}))), 0);
    const std::vector<Fetched> got = FetchAll(a_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Command(), kManufacturerConf11);
    EXPECT_EQ(got[0].bytes[8], 25);
    EXPECT_EQ(got[0].Word(11), 0) << "Info";
    *resumed = got[0].Word(9);
    auto* plci = dynamic_cast<PLCI11*>(a_->FindConnection(*resumed));
    ASSERT_NE(plci, nullptr);
    EXPECT_EQ(plci->State(), PLCI11::kOutgoing);
  }

  // Both applications clear what is left of their calls.
  void ClearAll(uint16_t plci11, uint32_t plci20) {
    Put(a_, Msg11(kDisconnectReq11, Join({Le16(plci11), Bytes{0}})));
    bool asked = false;
    for (int round = 0; round < 400; ++round) {
      AdvanceClockAndRun(20);
      for (const Fetched& f : FetchAll(a_)) {
        if (f.Command() == kDisconnectB3Ind11) Put(a_, Msg11(kDisconnectB3Resp11, Le16(f.Word(8))));
        if (f.Command() == kDisconnectInd11) Put(a_, Msg11(kDisconnectResp11, Le16(f.Word(8))));
      }
      const std::vector<uint16_t> seen = AnswerB();
      if (!asked && !seen.empty()) {
        asked = true;
        Put(b_, AddressAndStruct(b_->ApplId(), kDisconnectReq, 9, plci20));
      }
      if (a_->ConnectionCount() == 0 && b_->ConnectionCount() == 0) return;
    }
    ADD_FAILURE() << "the calls did not clear";
  }

  Application11* a_ = nullptr;
  Application20* b_ = nullptr;
  uint32_t ncci20_ = 0;                  // the network side's active B3 connection
  std::vector<Bytes> received20_;        // the data blocks it was given
  uint16_t number_ = 0;
};

// SUSP refused by the network side's application: the confirmation said 0,
// nothing more comes, and the call stays active.
TEST_F(Capi11ParkTest, SuspendRefusedLeavesTheCallActive) {
  ASSERT_NO_FATAL_FAILURE(BuildLines());
  uint16_t plci11 = 0;
  uint32_t plci20 = 0;
  ASSERT_NO_FATAL_FAILURE(ActiveCall(&plci11, &plci20));
  ASSERT_EQ(Put(a_, Msg11(kManufacturerReq11, Join({Bytes{24}, Le16(plci11), S({'p', 'k'})}))), 0);
  std::vector<Fetched> got = FetchAll(a_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Command(), kManufacturerConf11);
  EXPECT_EQ(got[0].Params(), Join({Bytes{24}, Le16(plci11), Le16(0)}));
  const uint32_t asked = NetworkSideRequest(kFunctionSuspend, {'p', 'k'});
  EXPECT_EQ(asked, plci20);
  AnswerNetworkSide(asked, kFunctionSuspend, 0x34AF);
  EXPECT_TRUE(Await11(1000).empty()) << "the outcome is not indicated";
  auto* plci = dynamic_cast<PLCI11*>(a_->FindConnection(plci11));
  ASSERT_NE(plci, nullptr);
  EXPECT_EQ(plci->State(), PLCI11::kActive);
  EXPECT_NE(plci->Call(), nullptr);
  ClearAll(plci11, plci20);
}

// SUSPEND accepted: the call is parked, which the CAPI 1.1 application
// hears as the end of its call. RESUME with the same identity then makes a
// new PLCI at once; the network line hands the RESUME to its application,
// whose refusal ends the new PLCI with DISCONNECT_IND.
TEST_F(Capi11ParkTest, SuspendAcceptedThenResumeRefusedByTheNetwork) {
  ASSERT_NO_FATAL_FAILURE(BuildLines());
  uint16_t plci11 = 0;
  uint32_t plci20 = 0;
  ASSERT_NO_FATAL_FAILURE(ActiveCall(&plci11, &plci20));
  ASSERT_NO_FATAL_FAILURE(ParkAccepted(plci11));
  uint16_t resumed = 0;
  ASSERT_NO_FATAL_FAILURE(AskResume(&resumed));
  AnswerNetworkSide(NetworkSideRequest(kFunctionResume, {'p', 'k'}), kFunctionResume, 0x34A9);
  std::vector<Fetched> got = Await11();
  ASSERT_EQ(Commands(got), std::vector<uint16_t>{kDisconnectInd11});
  EXPECT_EQ(got[0].Word(8), resumed);
  CauseRecord expected{kCodingEtsi, 0x34A9};  // temporary failure
  To1tr6Cause(&expected);
  EXPECT_EQ(got[0].Word(10), expected.value) << "the refusal's cause in 1TR6 coding";
  ASSERT_EQ(Put(a_, Msg11(kDisconnectResp11, Le16(resumed))), 0);
  EXPECT_EQ(a_->FindConnection(resumed), nullptr);
  AdvanceClockAndRun(1000);
  AnswerB();
  EXPECT_EQ(a_->ConnectionCount(), 0u);
  EXPECT_FALSE(PLCI11::NumberInUse(resumed));
}

// SUSPEND accepted, then RESUME accepted by the network side's
// application: the new PLCI hears the connection of its call as an
// outgoing call does (CONNECT_ACTIVE_IND, active with CONNECT_ACTIVE_RESP)
// and carries data on the resumed call's B channel; clearing leaves no
// connection on either side.
TEST_F(Capi11ParkTest, SuspendAcceptedThenResumeAcceptedCarriesData) {
  ASSERT_NO_FATAL_FAILURE(BuildLines());
  uint16_t plci11 = 0;
  uint32_t plci20 = 0;
  ASSERT_NO_FATAL_FAILURE(ActiveCall(&plci11, &plci20));
  ASSERT_NO_FATAL_FAILURE(ParkAccepted(plci11));
  uint16_t resumed = 0;
  ASSERT_NO_FATAL_FAILURE(AskResume(&resumed));
  const uint32_t network = NetworkSideRequest(kFunctionResume, {'p', 'k'});
  AnswerNetworkSide(network, kFunctionResume, 0);
  std::vector<Fetched> got = Await11();
  ASSERT_EQ(Commands(got), std::vector<uint16_t>{kConnectActiveInd11}) << "the resumed call is connected";
  EXPECT_EQ(got[0].Params(), Join({Le16(resumed), Bytes{0}}));
  auto* plci = dynamic_cast<PLCI11*>(a_->FindConnection(resumed));
  ASSERT_NE(plci, nullptr);
  EXPECT_EQ(plci->State(), PLCI11::kOutgoing) << "active only with CONNECT_ACTIVE_RESP";
  ASSERT_EQ(Put(a_, Msg11(kConnectActiveResp11, Le16(resumed))), 0);
  EXPECT_EQ(plci->State(), PLCI11::kActive);
  EXPECT_TRUE(plci->HasBChannel()) << "the resumed call's channel";

  // Transparent B3 over the default X.75 link; the CAPI 1.1 side connects.
  ASSERT_EQ(Put(a_, Msg11(kSelectB3ProtocolReq11, Join({Le16(resumed), Bytes{4}, S({})}))), 0);
  got = FetchAll(a_);
  ASSERT_EQ(Commands(got), std::vector<uint16_t>{kSelectB3Conf11});
  EXPECT_EQ(got[0].Word(10), 0) << "Info";
  ASSERT_EQ(Put(a_, Msg11(kConnectB3Req11, Join({Le16(resumed), S({})}))), 0);
  got = FetchAll(a_);
  ASSERT_EQ(Commands(got), std::vector<uint16_t>{kConnectB3Conf11});
  EXPECT_EQ(got[0].Word(12), 0) << "Info";
  const uint16_t ncci11 = got[0].Word(10);
  bool active11 = false;
  for (int round = 0; round < 250 && !(active11 && ncci20_); ++round) {
    AdvanceClockAndRun(20);
    AnswerB();
    for (const Fetched& f : FetchAll(a_)) {
      if (f.Command() != kConnectB3ActiveInd11) continue;
      EXPECT_EQ(f.Word(8), ncci11);
      active11 = true;
      Put(a_, Msg11(kConnectB3ActiveResp11, Le16(ncci11)));
    }
  }
  ASSERT_TRUE(active11) << "CONNECT_B3_ACTIVE_IND on the CAPI 1.1 side";
  ASSERT_NE(ncci20_, 0u) << "CONNECT_B3_ACTIVE_IND on the network side";

  static const uint8_t blocks[3][5] = {{'r', 'e', 's', 'u', 'm'}, {1, 2, 3, 4, 5}, {0x7E, 0x7D, 0, 0xFF, 0x11}};
  for (uint8_t i = 0; i < 3; ++i) {
    ASSERT_EQ(Put(a_, Msg11(kDataB3Req11, Join({Le16(ncci11), Le16(5), Le32(0), Bytes{uint8_t(i + 1)}, Le16(0),
                                                 Le64(reinterpret_cast<uintptr_t>(blocks[i]))}))),
              0);
  }
  for (int round = 0; round < 250 && received20_.size() < 3; ++round) {
    AdvanceClockAndRun(20);
    AnswerB();
    for (const Fetched& f : WithCommand(FetchAll(a_), kDataB3Conf11)) EXPECT_EQ(f.Word(11), 0) << "Info";
  }
  ASSERT_EQ(received20_.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(received20_[i], Bytes(blocks[i], blocks[i] + 5)) << int(i);

  ClearAll(resumed, network);
  EXPECT_EQ(a_->ConnectionCount(), 0u);
  EXPECT_EQ(b_->ConnectionCount(), 0u);
  EXPECT_FALSE(PLCI11::NumberInUse(resumed));
}

// A 1TR6 terminal line has no RES to send: the line's call refuses the
// resume as it is asked, and the PLCI the confirmation named ends with that
// answer (0x300E) instead of staying in its outgoing state for good.
TEST_F(Capi11ParkTest, ResumeOnALineThatCannotResumeEndsThePlciAtOnce) {
  ASSERT_NO_FATAL_FAILURE(BuildLines(4));
  ASSERT_EQ(Put(a_, Msg11(kManufacturerReq11, Join({Bytes{25, Controller11()}, Le32(0), S({'p', 'k'})}))), 0);
  const std::vector<Fetched> got = FetchAll(a_);
  ASSERT_EQ(Commands(got), (std::vector<uint16_t>{kManufacturerConf11, kDisconnectInd11}));
  EXPECT_EQ(got[0].Word(11), 0) << "Info";
  const uint16_t resumed = got[0].Word(9);
  EXPECT_EQ(got[1].Word(8), resumed);
  EXPECT_EQ(got[1].Word(10), 0x300E);
  ASSERT_EQ(Put(a_, Msg11(kDisconnectResp11, Le16(resumed))), 0);
  EXPECT_EQ(a_->ConnectionCount(), 0u);
  RunWorkerUntilIdle();
  EXPECT_FALSE(PLCI11::NumberInUse(resumed));
}

}  // namespace
}  // namespace morvane
