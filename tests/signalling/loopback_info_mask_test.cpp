// ctest-labels: e2e dss1 mainroad
// The elements and message types of a call reach its application as
// INFO_IND under the bits of the info mask it listened with, and only
// those: the call on the line asks the PLCI once per message which bits it
// may want and leaves the other elements unreported. A caller on the user
// line places a call that the network line's application answers; which
// records the caller gets depends on its mask alone.
#include <gtest/gtest.h>

#include <vector>

#include "tests/signalling/loopback_call_env.h"

namespace morvane {
namespace {

using namespace capitest;

constexpr uint32_t kInfoMessageTypes = 1u << 4;  // ALERTING, CONNECT, progress indicators
constexpr uint32_t kInfoChannel = 1u << 8;       // channel identification
constexpr uint16_t kInfoAlerting = 0x8001;
constexpr uint16_t kInfoConnect = 0x8007;
constexpr uint16_t kInfoChannelId = 0x0018;
constexpr uint16_t kInfoProgress = 0x001E;

// The mask bit a record of the call before its clearing comes under; 0 for
// one it should not get at all.
uint32_t BitOf(uint16_t infoNumber) {
  if ((infoNumber & 0x8000) != 0 || infoNumber == kInfoProgress) return kInfoMessageTypes;
  return infoNumber == kInfoChannelId ? kInfoChannel : 0;
}

struct MaskCase {
  const char* name;
  uint32_t mask;
};

class InfoMaskCall : public LoopbackCallTest, public ::testing::WithParamInterface<MaskCase> {
 protected:
  // The info numbers of the INFO_IND the caller got while its call was
  // placed, alerted and answered; the call is cleared after.
  std::vector<uint16_t> CallerInfos(uint32_t mask) {
    Application20* caller = Register(2, kWindow, kMaxLength);
    Application20* callee = Register(2, kWindow, kMaxLength);
    EXPECT_EQ(Put(caller, ListenReq(caller->ApplId(), user_->CapiNumber(), mask, 0)), 0);
    EXPECT_EQ(Put(callee, ListenReq(callee->ApplId(), network_->CapiNumber(), 0, kAllCips)), 0);
    FetchAll(caller);
    FetchAll(callee);
    EXPECT_EQ(Put(caller, ConnectReq(caller->ApplId(), 1, user_->CapiNumber(),
                                     BProtocolStruct(kB1Transparent64, 1, 0), Empty(), kCipTelephony)),
              0);
    const std::vector<Fetched> conf = WithoutInfo(FetchAll(caller));
    EXPECT_EQ(Commands(conf), std::vector<uint16_t>{kConnectConf}) << Names(conf);
    if (conf.empty()) return {};
    const std::vector<Fetched> offered = Await(callee);
    EXPECT_EQ(Commands(offered), std::vector<uint16_t>{kConnectInd}) << Names(offered);
    if (offered.empty()) return {};
    EXPECT_EQ(Put(callee, AddressAndStruct(callee->ApplId(), kAlertReq, 2, offered[0].Address())), 0);
    AdvanceClockAndRun(200);
    EXPECT_EQ(Put(callee, ConnectResp(callee->ApplId(), 3, offered[0].Address(), 0,
                                      BProtocolStruct(kB1Transparent64, 1, 0))),
              0);
    AdvanceClockAndRun(200);
    const std::vector<Fetched> rest = WithoutInfo(FetchAll(caller));
    EXPECT_EQ(Commands(rest), std::vector<uint16_t>{kConnectActiveInd}) << Names(rest);
    std::vector<uint16_t> numbers;
    for (const Fetched& f : infos_) numbers.push_back(f.Word(12));
    Clearing callerSide, calleeSide;
    Clear(caller, conf[0].Address(), callee, &callerSide, &calleeSide);
    EXPECT_EQ(callerSide.reason, kReasonNormalClearing);
    AdvanceClockAndRun(1000);
    return numbers;
  }
};

bool Has(const std::vector<uint16_t>& numbers, uint16_t number) {
  for (uint16_t n : numbers) {
    if (n == number) return true;
  }
  return false;
}

TEST_P(InfoMaskCall, CallerHearsWhatItsMaskAsksForAndNothingElse) {
  const MaskCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Build());
  const std::vector<uint16_t> infos = CallerInfos(c.mask);
  const bool types = (c.mask & kInfoMessageTypes) != 0;
  const bool channel = (c.mask & kInfoChannel) != 0;
  EXPECT_EQ(Has(infos, kInfoAlerting), types);
  EXPECT_EQ(Has(infos, kInfoConnect), types);
  EXPECT_EQ(Has(infos, kInfoChannelId), channel);
  for (uint16_t n : infos) EXPECT_NE(BitOf(n) & c.mask, 0u) << "INFO_IND " << std::hex << n << " not asked for";
}

INSTANTIATE_TEST_SUITE_P(Masks, InfoMaskCall,
                         ::testing::Values(MaskCase{"None", 0}, MaskCase{"Channel", kInfoChannel},
                                           MaskCase{"MessageTypes", kInfoMessageTypes},
                                           MaskCase{"Both", kInfoChannel | kInfoMessageTypes}),
                         [](const ::testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

}  // namespace
}  // namespace morvane
