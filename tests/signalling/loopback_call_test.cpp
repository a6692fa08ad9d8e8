// ctest-labels: e2e dss1
// Whole calls inside one process: two CAPI applications on the two lines of
// a loopback adapter, line 0 in the user role and line 1 in the network
// role, with real LAPD and DSS1 on the D channels between them and data on
// the B channel. The caller's CONNECT_REQ becomes a SETUP that the network
// side offers to the listening application; ALERT_REQ and CONNECT_RESP
// travel back as ALERTING and CONNECT; a megabyte each way crosses the B
// channel unchanged with HDLC and with transparent framing; either side
// clears, and each application hears the reason the other side gave. The
// other way round, the network line's application calls the terminal on
// basic and primary rate. A caller with early B3 hears the network's
// ringback and busy tones in their cadences.
// Time moves only on the settable clock.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "morvane/bchannel/tones.h"
#include "tests/signalling/loopback_call_env.h"

namespace morvane {
namespace {

using namespace capitest;

struct CallCase {
  const char* name;
  uint16_t b1;
  bool callerClears;
};

class MegabyteCall : public LoopbackCallTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(MegabyteCall, CarriesAMegabyteEachWayAndClearsWithTheRightReasons) {
  const CallCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Build());
  Pair p = Call(c.b1);
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(p.ncciA, 0u);
  // Real calls of both roles, not channel-only ones.
  EXPECT_NE(dynamic_cast<ExternalDSS1*>(p.plciA->GetCallRef()), nullptr);
  EXPECT_NE(dynamic_cast<InternalDSS1*>(p.plciB->GetCallRef()), nullptr);
  BChannel* channelA = ChannelOf(p.plciA);
  BChannel* channelB = ChannelOf(p.plciB);
  ASSERT_NE(channelA, nullptr);
  ASSERT_NE(channelB, nullptr);
  // The network chose the channel, the same position on both lines.
  EXPECT_EQ(channelA->Slot(), channelB->Slot());
  EXPECT_EQ(adapter_->SlotChannel(channelA->Slot()), channelA);
  EXPECT_EQ(adapter_->SlotChannel(32 + channelB->Slot()), channelB);

  DataEndpoint a = Endpoint(p.a, RandomBytes(1 << 20, 41), NCCI20::kFlagDeliveryConfirmation, 51);
  DataEndpoint b = Endpoint(p.b, RandomBytes(1 << 20, 42), 0, 52);
  a.Attach(p.ncciA);
  b.Attach(p.ncciB);
  Exchange(a, b, c.b1);
  ASSERT_FALSE(HasFailure());
  ExpectCarried(b, a, c.b1, channelA->SilenceOctet());
  ExpectCarried(a, b, c.b1, channelB->SilenceOctet());

  Application20* first = c.callerClears ? p.a : p.b;
  Application20* second = c.callerClears ? p.b : p.a;
  const uint32_t firstPlci = (c.callerClears ? p.plciA : p.plciB)->Address();
  Clearing firstSide, secondSide;
  Clear(first, firstPlci, second, &firstSide, &secondSide);
  EXPECT_EQ(firstSide.reason, kReasonNormalClearing);
  EXPECT_EQ(secondSide.reason, kReasonNormalClearing);
  EXPECT_EQ(CallLevel(firstSide.seen, c.b1),
            (std::vector<uint16_t>{kDisconnectConf, kDisconnectB3Ind, kDisconnectInd}));
  EXPECT_EQ(CallLevel(secondSide.seen, c.b1), (std::vector<uint16_t>{kDisconnectB3Ind, kDisconnectInd}));
  AdvanceClockAndRun(1000);
  EXPECT_EQ(p.a->ConnectionCount(), 0u);
  EXPECT_EQ(p.b->ConnectionCount(), 0u);
  EXPECT_EQ(adapter_->OccupiedSlots(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MegabyteCall,
                         ::testing::Values(CallCase{"HdlcCallerClears", kB1Hdlc64, true},
                                           CallCase{"TransparentCalleeClears", kB1Transparent64, false}),
                         [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// CONNECT_RESP rejects: the caller hears the cause the called application
// chose, and nothing is left of either call.
struct RejectCase {
  uint16_t reject;
  uint16_t reason;
};

class RejectedCall : public LoopbackCallTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectedCall, CallerHearsTheCauseTheCalledApplicationChose) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Application20* caller = Register(2, kWindow, kMaxLength);
  Application20* callee = Register(2, kWindow, kMaxLength);
  ASSERT_EQ(Put(callee, ListenReq(callee->ApplId(), network_->CapiNumber(), 0, kAllCips)), 0);
  FetchAll(callee);
  ASSERT_EQ(Put(caller, ConnectReq(caller->ApplId(), 1, user_->CapiNumber(), BProtocolStruct(kB1Hdlc64, 1, 0),
                                   Empty(), kCipTelephony)),
            0);
  FetchAll(caller);
  const std::vector<Fetched> offered = Await(callee);
  ASSERT_EQ(Commands(offered), std::vector<uint16_t>{kConnectInd}) << Names(offered);
  ASSERT_EQ(Put(callee, ConnectResp(callee->ApplId(), 2, offered[0].Address(), GetParam().reject)), 0);
  Clearing callerSide, calleeSide;
  for (int round = 0; round < 200 && (callerSide.reason == 0xFFFF || calleeSide.reason == 0xFFFF); ++round) {
    AdvanceClockAndRun(20);
    Answer(caller, &callerSide);
    Answer(callee, &calleeSide);
  }
  EXPECT_EQ(callerSide.seen, std::vector<uint16_t>{kDisconnectInd});
  EXPECT_EQ(callerSide.reason, GetParam().reason);
  EXPECT_EQ(calleeSide.seen, std::vector<uint16_t>{kDisconnectInd});
  AdvanceClockAndRun(1000);
  EXPECT_EQ(caller->ConnectionCount(), 0u);
  EXPECT_EQ(callee->ConnectionCount(), 0u);
  EXPECT_EQ(adapter_->OccupiedSlots(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rejects, RejectedCall,
                         ::testing::Values(RejectCase{2, kReasonNormalClearing}, RejectCase{3, kReasonUserBusy},
                                           RejectCase{4, kReasonChannelUnavailable},
                                           RejectCase{7, kReasonIncompatibleDestination}));

// The other way round: the application on the network line calls the
// terminal on the user line, whose application answers.
class NetworkToUserCall : public LoopbackCallTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(NetworkToUserCall, TerminalAnswersAndEitherSideHearsTheClearing) {
  ASSERT_NO_FATAL_FAILURE(Build(GetParam()));
  Application20* network = Register(2, kWindow, kMaxLength);
  Application20* terminal = Register(2, kWindow, kMaxLength);
  ASSERT_EQ(Put(terminal, ListenReq(terminal->ApplId(), user_->CapiNumber(), 0, kAllCips)), 0);
  FetchAll(terminal);
  ASSERT_EQ(Put(network, ConnectReq(network->ApplId(), 1, network_->CapiNumber(), BProtocolStruct(kB1Hdlc64, 1, 0),
                                    Empty(), kCipUnrestricted)),
            0);
  const std::vector<Fetched> conf = FetchAll(network);
  ASSERT_EQ(Commands(conf), std::vector<uint16_t>{kConnectConf}) << Names(conf);
  EXPECT_EQ(conf[0].Word(12), 0);
  const std::vector<Fetched> offered = Await(terminal);
  ASSERT_EQ(Commands(offered), std::vector<uint16_t>{kConnectInd}) << Names(offered);
  ASSERT_EQ(Put(terminal, AddressAndStruct(terminal->ApplId(), kAlertReq, 2, offered[0].Address())), 0);
  ASSERT_EQ(Put(terminal, ConnectResp(terminal->ApplId(), 3, offered[0].Address(), 0,
                                      BProtocolStruct(kB1Hdlc64, 1, 0))),
            0);
  // A primary-rate terminal waits two seconds after its data link came up
  // before it sends.
  const std::vector<Fetched> n = Await(network);
  AdvanceClockAndRun(100);
  const std::vector<Fetched> t = FetchAll(terminal);
  EXPECT_EQ(Commands(n), std::vector<uint16_t>{kConnectActiveInd}) << Names(n);
  EXPECT_EQ(Commands(t), (std::vector<uint16_t>{kAlertConf, kConnectActiveInd, kConnectB3Ind})) << Names(t);
  Clearing networkSide, terminalSide;
  Clear(network, conf[0].Address(), terminal, &networkSide, &terminalSide);
  EXPECT_EQ(networkSide.reason, kReasonNormalClearing);
  EXPECT_EQ(terminalSide.reason, kReasonNormalClearing);
  AdvanceClockAndRun(1000);
  EXPECT_EQ(network->ConnectionCount(), 0u);
  EXPECT_EQ(terminal->ConnectionCount(), 0u);
  EXPECT_EQ(adapter_->OccupiedSlots(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, NetworkToUserCall, ::testing::Values(kModelRowLoopbackBri, kModelRowLoopbackPri),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(info.param == kModelRowLoopbackBri ? "BasicRate" : "PrimaryRate");
                         });

// What the caller hears before the call is answered: the network side of a
// voice call plays the ringback tone, and the busy tone when the called
// application turns the call down. The caller listens with early B3 (info
// mask bit 9) on a transparent channel and reads the tones' frequency and
// cadence out of the DATA_B3 it gets.
class InBandTones : public LoopbackCallTest {
 protected:
  // The power of one frequency in a stretch of samples (Goertzel), per
  // sample.
  static double ToneEnergy(const std::vector<int16_t>& s, size_t begin, size_t end, double hz) {
    const double k = 2 * std::cos(2 * M_PI * hz / 8000);
    double q1 = 0, q2 = 0;
    for (size_t i = begin; i < end; ++i) {
      const double q0 = k * q1 - q2 + s[i];
      q2 = q1;
      q1 = q0;
    }
    const double n = double(end - begin);
    return (q1 * q1 + q2 * q2 - k * q1 * q2) / (n * n);
  }

  // The heard samples in 50 ms windows: whether each carries the tone.
  static std::vector<bool> Windows(const std::vector<int16_t>& s, double hz) {
    std::vector<bool> on;
    for (size_t at = 0; at + 400 <= s.size(); at += 400) on.push_back(ToneEnergy(s, at, at + 400, hz) > 1e4);
    return on;
  }

  // The lengths, in ms, of the runs of windows; the first and the last run
  // are cut by the recording and left out.
  static std::vector<int> Runs(const std::vector<bool>& on, bool value) {
    std::vector<int> runs;
    size_t i = 0;
    while (i < on.size() && on[i] == on[0]) ++i;
    while (i < on.size()) {
      size_t j = i;
      while (j < on.size() && on[j] == on[i]) ++j;
      if (j < on.size() && on[i] == value) runs.push_back(int(j - i) * 50);
      i = j;
    }
    return runs;
  }

  // Runs the clock for `ms`, answering what the caller gets; the audio it
  // heard, expanded from the line's law.
  std::vector<int16_t> Listen(Application20* app, uint32_t ms, std::vector<uint16_t>* others) {
    std::vector<int16_t> heard;
    for (uint32_t t = 0; t < ms; t += 20) {
      AdvanceClockAndRun(20);
      for (const Fetched& f : WithoutInfo(FetchAll(app))) {
        if (f.Command() != kDataB3Ind) {
          others->push_back(f.Command());
          continue;
        }
        const DataInd ind = ReadDataInd(f);
        for (uint16_t i = 0; i < ind.length; ++i) heard.push_back(ExpandLineByte(ind.data[i]));
        EXPECT_EQ(Put(app, DataB3Resp(app->ApplId(), 1, ind.ncci, ind.handle)), 0);
      }
    }
    return heard;
  }
};

TEST_F(InBandTones, CallerHearsRingbackWhileItRingsAndBusyWhenTurnedDown) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Application20* caller = Register(2, kWindow, kMaxLength);
  Application20* callee = Register(2, kWindow, kMaxLength);
  ASSERT_EQ(Put(caller, ListenReq(caller->ApplId(), user_->CapiNumber(), kInfoCauseAndProgress, 0)), 0);
  ASSERT_EQ(Put(callee, ListenReq(callee->ApplId(), network_->CapiNumber(), 0, kAllCips)), 0);
  FetchAll(caller);
  FetchAll(callee);
  ASSERT_EQ(Put(caller, ConnectReq(caller->ApplId(), 1, user_->CapiNumber(), BProtocolStruct(kB1Transparent64, 1, 0),
                                   Empty(), kCipTelephony)),
            0);
  const std::vector<Fetched> conf = FetchAll(caller);
  ASSERT_EQ(Commands(conf), std::vector<uint16_t>{kConnectConf}) << Names(conf);
  const uint32_t plci = conf[0].Address();
  const std::vector<Fetched> offered = Await(callee);
  ASSERT_EQ(Commands(offered), std::vector<uint16_t>{kConnectInd}) << Names(offered);
  ASSERT_EQ(Put(callee, AddressAndStruct(callee->ApplId(), kAlertReq, 2, offered[0].Address())), 0);
  AdvanceClockAndRun(200);
  FetchAll(callee);
  const std::vector<Fetched> progress = WithoutInfo(FetchAll(caller));
  EXPECT_TRUE(progress.empty()) << Names(progress);
  EXPECT_FALSE(infos_.empty()) << "the caller heard of the call's progress";

  // Early B3 on the ringing call.
  ASSERT_EQ(Put(caller, AddressAndStruct(caller->ApplId(), kConnectB3Req, 3, plci)), 0);
  std::vector<uint16_t> others;
  const std::vector<int16_t> ringing = Listen(caller, 9000, &others);
  EXPECT_EQ(others, (std::vector<uint16_t>{kConnectB3Conf, kConnectB3ActiveInd}));
  const std::vector<bool> ringOn = Windows(ringing, 425);
  for (int run : Runs(ringOn, true)) EXPECT_NEAR(run, 1000, 60) << "ringback on";
  for (int run : Runs(ringOn, false)) EXPECT_NEAR(run, 3000, 60) << "ringback off";
  EXPECT_GE(Runs(ringOn, false).size(), 1u);
  EXPECT_GE(Runs(ringOn, true).size(), 1u);

  // Turned down as busy: the caller hears of the DISCONNECT and the busy
  // tone, until it clears.
  ASSERT_EQ(Put(callee, ConnectResp(callee->ApplId(), 4, offered[0].Address(), 3)), 0);
  others.clear();
  infos_.clear();
  const std::vector<int16_t> busy = Listen(caller, 4000, &others);
  EXPECT_TRUE(others.empty()) << "the call waits for the caller";
  bool disconnectReported = false;
  for (const Fetched& f : infos_) disconnectReported |= f.Word(12) == 0x8045;
  EXPECT_TRUE(disconnectReported);
  const std::vector<bool> busyOn = Windows(busy, 425);
  for (int run : Runs(busyOn, true)) EXPECT_NEAR(run, 500, 60) << "busy on";
  for (int run : Runs(busyOn, false)) EXPECT_NEAR(run, 500, 60) << "busy off";
  EXPECT_GE(Runs(busyOn, true).size(), 2u);

  Clearing callerSide, calleeSide;
  Clear(caller, plci, callee, &callerSide, &calleeSide);
  EXPECT_EQ(callerSide.reason, kReasonUserBusy);
  AdvanceClockAndRun(1000);
  EXPECT_EQ(caller->ConnectionCount(), 0u);
  EXPECT_EQ(callee->ConnectionCount(), 0u);
}

}  // namespace
}  // namespace morvane
