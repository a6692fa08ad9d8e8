// ctest-labels: lapd mainroad
// TEI management over a bridged D channel: the terminal side asks for its
// TEI, answers checks and gives the TEI up when the network removes it; the
// network side assigns, checks and removes TEIs, and creates layer 3 for a
// terminal it has not seen yet.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "morvane/signalling/callref.h"
#include "morvane/signalling/lapd.h"
#include "tests/signalling/lapd_env.h"

namespace morvane::testing {
namespace {

using State = LapdMachine::State;

Frame Tei(uint8_t octet0, uint16_t ri, uint8_t type, uint8_t ai) {
  return {octet0, 0xFF, 0x03, 0x0F, uint8_t(ri), uint8_t(ri >> 8), type, ai};
}
Frame FromNetwork(uint16_t ri, uint8_t type, uint8_t ai) { return Tei(0xFE, ri, type, ai); }
Frame FromUser(uint16_t ri, uint8_t type, uint8_t ai) { return Tei(0xFC, ri, type, ai); }

constexpr uint8_t kTei64 = 0x81;
constexpr uint8_t kTei65 = 0x83;

// What a call offered to one PLCI hears when it asks the link for its TEI
// state (CallRef::InfoInd). The PLCI wants the info-mask bits in `wanted`;
// `asked` collects the bits it is asked about.
std::vector<InfoRecord> ReportsOf(CallRefLAPD* link, uint32_t wanted = ~0u, std::vector<int16_t>* asked = nullptr) {
  static std::vector<InfoRecord> heard;
  static uint32_t wantedBits;
  static std::vector<int16_t>* askedBits;
  heard.clear();
  wantedBits = wanted;
  askedBits = asked;
  CallPlciLinks& links = GetCallPlciLinks();
  const CallPlciLinks saved = links;
  links = CallPlciLinks();
  links.infoInd = [](PLCI*, InfoRecord& info) { heard.push_back(info); };
  links.wantsInfo = [](PLCI*, int16_t coding, int16_t maskBit) {
    if (askedBits) askedBits->push_back(maskBit);
    return coding == kCodingEtsi && maskBit >= 0 && maskBit < 32 && ((wantedBits >> maskBit) & 1) != 0;
  };
  int plciStandIn = 0;
  PLCI* plci = reinterpret_cast<PLCI*>(&plciStandIn);
  {
    RefPtr<CallRef> call(new (MORVANE_HERE) CallRef(link->Dispatcher()->LineController(), "TeiReportCall"));
    call->AddPLCI(plci);
    link->ReportState(call.get());
    call->RemovePLCI(plci);
  }
  links = saved;
  return std::exchange(heard, {});
}

// ---------------------------------------------------------------------------
// Terminal side

class TeiUserTest : public LapdTest {
 protected:
  // A terminal line with automatic TEI assignment, its link asked to come up.
  Layer3Recorder* Requesting() {
    MakeLine(false, {Dword(cfgkey::TEIValue, 0)});
    Layer3Recorder* l3 = UserOfLink();
    EXPECT_EQ(l3->Link()->TeiOctet(), lapd::kNoTei);
    l3->Connect();
    Settle();
    const uint16_t ri = l3->Link()->Ri();
    EXPECT_EQ(Sent(), std::vector<Frame>{FromUser(ri, lapd::kIdentityRequest, 0xFF)});
    EXPECT_EQ(l3->Link()->State(), uint8_t(State::AwaitingTei));
    return l3;
  }

  Layer3Recorder* Assigned(uint8_t tei = kTei64) {
    Layer3Recorder* l3 = Requesting();
    PeerSends(FromNetwork(l3->Link()->Ri(), lapd::kIdentityAssigned, tei));
    EXPECT_EQ(Sent(), (std::vector<Frame>{{0x00, tei, 0x7F}}));
    PeerSends({0x00, tei, 0x73});
    EXPECT_EQ(l3->Link()->State(), uint8_t(State::Established));
    l3->log.clear();
    return l3;
  }
};

TEST_F(TeiUserTest, AssignedTeiIsTakenAndTheLinkEstablished) {
  Layer3Recorder* l3 = Requesting();
  CallRefLAPD* link = l3->Link();
  EXPECT_TRUE(link->TeiTimerRunning());
  PeerSends(FromNetwork(link->Ri(), lapd::kIdentityAssigned, kTei65));
  EXPECT_EQ(link->TeiOctet(), kTei65);
  EXPECT_FALSE(link->TeiTimerRunning());
  EXPECT_EQ(Dispatcher()->TeiUser(kTei65), l3);
  EXPECT_EQ(Sent(), (std::vector<Frame>{{0x00, kTei65, 0x7F}}));
  PeerSends({0x00, kTei65, 0x73});
  EXPECT_EQ(l3->Codes(), std::vector<uint16_t>{MSG_CONNECT_IND});

  // A call asking for the TEI state hears the TEI as info 0x4004.
  const std::vector<InfoRecord> reports = ReportsOf(link);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].coding, kCodingEtsi);
  EXPECT_EQ(reports[0].maskBit, kTeiInfoMaskBit);
  EXPECT_EQ(reports[0].infoNumber, kInfoTeiAssigned);
  ASSERT_EQ(reports[0].contents.Length(), 1u);
  EXPECT_EQ(reports[0].contents.Data()[0], 65);
}

// A call whose PLCI wants every info but the TEI state's hears nothing of
// it; the question goes by the TEI state's own mask bit.
TEST_F(TeiUserTest, TeiStateGoesOnlyToAPlciThatAsksForIt) {
  Layer3Recorder* l3 = Assigned();
  std::vector<int16_t> asked;
  EXPECT_TRUE(ReportsOf(l3->Link(), ~(1u << kTeiInfoMaskBit), &asked).empty());
  EXPECT_EQ(asked, std::vector<int16_t>{kTeiInfoMaskBit});
  EXPECT_EQ(ReportsOf(l3->Link(), 1u << kTeiInfoMaskBit).size(), 1u);
}

TEST_F(TeiUserTest, AssignmentsThatAreNotOursChangeNothing) {
  Layer3Recorder* l3 = Requesting();
  CallRefLAPD* link = l3->Link();
  // Without a TEI the link reports its id, as info 0x4003.
  const std::vector<InfoRecord> reports = ReportsOf(link);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].infoNumber, kInfoTeiPending);
  ASSERT_EQ(reports[0].contents.Length(), 4u);
  uint32_t id;
  std::memcpy(&id, reports[0].contents.Data(), 4);
  EXPECT_EQ(id, link->Id());

  const uint16_t ri = link->Ri();
  // Another terminal's Ri, then Ai values no link can be addressed by.
  PeerSends(FromNetwork(uint16_t(ri + 1), lapd::kIdentityAssigned, kTei64));
  PeerSends(FromNetwork(ri, lapd::kIdentityAssigned, 0xFF));
  PeerSends(FromNetwork(ri, lapd::kIdentityAssigned, 0x80));
  PeerSends(FromNetwork(uint16_t(ri + 1), lapd::kIdentityDenied, 0xFF));
  EXPECT_EQ(link->State(), uint8_t(State::AwaitingTei));
  EXPECT_EQ(link->TeiOctet(), lapd::kNoTei);
  EXPECT_TRUE(Sent().empty());

  // Once established, a second assignment for the same Ri does nothing.
  PeerSends(FromNetwork(ri, lapd::kIdentityAssigned, kTei64));
  Sent();
  PeerSends({0x00, kTei64, 0x73});
  PeerSends(FromNetwork(ri, lapd::kIdentityAssigned, kTei65));
  EXPECT_EQ(link->State(), uint8_t(State::Established));
  EXPECT_EQ(link->TeiOctet(), kTei64);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(TeiUserTest, ThreeUnansweredRequestsReleaseWithLayer2Failure) {
  Layer3Recorder* l3 = Requesting();
  CallRefLAPD* link = l3->Link();
  std::vector<uint16_t> references = {link->Ri()};
  for (int repeat = 1; repeat <= 2; ++repeat) {
    Advance(CallRefLAPD::kTeiTimerMs);
    references.push_back(link->Ri());
    EXPECT_EQ(Sent(), std::vector<Frame>{FromUser(link->Ri(), lapd::kIdentityRequest, 0xFF)});
    EXPECT_EQ(link->Retries(), repeat);
  }
  EXPECT_TRUE(l3->log.empty());
  // The third expiry, 15 s after the first request, gives up.
  Advance(CallRefLAPD::kTeiTimerMs);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(l3->Disconnects(), std::vector<int32_t>{kReasonLayer2});
  EXPECT_EQ(link->State(), uint8_t(State::TeiUnassigned));
  // Each repeat drew a new reference.
  EXPECT_NE(references[0], references[1]);
  EXPECT_NE(references[1], references[2]);
}

TEST_F(TeiUserTest, DeniedThreeTimesReleasesWithLayer2Failure) {
  Layer3Recorder* l3 = Requesting();
  CallRefLAPD* link = l3->Link();
  for (int denial = 1; denial <= 2; ++denial) {
    PeerSends(FromNetwork(link->Ri(), lapd::kIdentityDenied, 0xFF));
    EXPECT_EQ(Sent(), std::vector<Frame>{FromUser(link->Ri(), lapd::kIdentityRequest, 0xFF)});
  }
  PeerSends(FromNetwork(link->Ri(), lapd::kIdentityDenied, 0xFF));
  EXPECT_EQ(l3->Disconnects(), std::vector<int32_t>{kReasonLayer2});
  EXPECT_FALSE(link->TeiTimerRunning());
}

TEST_F(TeiUserTest, AnswersChecksForItsTei) {
  Layer3Recorder* l3 = Assigned(kTei64);
  const uint16_t ri = l3->Link()->Ri();
  PeerSends(FromNetwork(0, lapd::kIdentityCheckRequest, kTei64));
  EXPECT_EQ(Sent(), std::vector<Frame>{FromUser(ri, lapd::kIdentityCheckResponse, kTei64)});
  PeerSends(FromNetwork(0, lapd::kIdentityCheckRequest, 0xFF));
  EXPECT_EQ(Sent(), std::vector<Frame>{FromUser(ri, lapd::kIdentityCheckResponse, kTei64)});
  PeerSends(FromNetwork(0, lapd::kIdentityCheckRequest, kTei65));
  EXPECT_TRUE(Sent().empty());
  // Requests of the other side are not ours to answer.
  PeerSends(FromUser(0x1111, lapd::kIdentityRequest, 0xFF));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(TeiUserTest, RemovalReleasesTheLinkAndForgetsTheTei) {
  struct Case {
    const char* what;
    uint8_t ai;
  };
  for (const Case c : {Case{"this TEI", kTei64}, Case{"all TEIs", uint8_t(0xFF)}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Layer3Recorder* l3 = Assigned(kTei64);
    CallRefLAPD* link = l3->Link();
    PeerSends(FromNetwork(0, lapd::kIdentityRemove, c.ai));
    EXPECT_EQ(l3->Disconnects(), std::vector<int32_t>{kReasonLayer2});
    EXPECT_EQ(link->State(), uint8_t(State::TeiUnassigned));
    EXPECT_EQ(link->TeiOctet(), lapd::kNoTei);
    EXPECT_EQ(Dispatcher()->TeiUser(kTei64), nullptr);
    EXPECT_EQ(line_->CallsInProgress(), 0u);
    // The next establishment starts with a new identity request.
    l3->Connect();
    Settle();
    const std::vector<Frame> sent = Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), FromUser(link->Ri(), lapd::kIdentityRequest, 0xFF));
  }
}

TEST_F(TeiUserTest, UaWhileEstablishedVerifiesAnAutomaticTei) {
  Layer3Recorder* l3 = Assigned(kTei64);
  PeerSends({0x00, kTei64, 0x63});  // a UA nobody asked for: our TEI may be doubled
  EXPECT_EQ(Sent(), std::vector<Frame>{FromUser(0, lapd::kIdentityVerify, kTei64)});
  EXPECT_EQ(l3->Link()->State(), uint8_t(State::Established));
}

// ---------------------------------------------------------------------------
// Network side

class TeiNetworkTest : public LapdTest {
 protected:
  // A terminal asks for any TEI; returns the TEI octet the network answered
  // with (0xFF for a denial).
  uint8_t Request(uint16_t ri, uint8_t ai = 0xFF) {
    PeerSends(FromUser(ri, lapd::kIdentityRequest, ai));
    // The answer comes last (a check of all TEIs may go out before it).
    const std::vector<Frame> sent = Sent();
    EXPECT_FALSE(sent.empty());
    if (sent.empty() || sent.back().size() != 8) return 0;
    const Frame& answer = sent.back();
    EXPECT_EQ(answer[0], 0xFE);
    EXPECT_EQ(answer[4] | answer[5] << 8, ri);
    if (answer[6] == lapd::kIdentityDenied) return 0xFF;
    EXPECT_EQ(answer[6], lapd::kIdentityAssigned);
    return answer[7];
  }
};

TEST_F(TeiNetworkTest, AssignsTheLowestFreeAutomaticTeisAndCreatesLayer3ForThem) {
  NetworkLine();
  EXPECT_EQ(Request(0x1001), kTei64);
  EXPECT_EQ(Request(0x1002), kTei65);
  EXPECT_TRUE(table_->TeiInUse(kTei64));
  // Layer 3 of each TEI exists, with the TEI's link as its data link.
  ASSERT_EQ(line_->layer3.count(kTei64), 1u);
  ASSERT_EQ(line_->layer3.count(kTei65), 1u);
  EXPECT_EQ(table_->TeiUser(kTei64), line_->layer3[kTei64].get());
  CallRefLAPD* link = line_->layer3[kTei64]->Link();
  EXPECT_EQ(link->TeiOctet(), kTei64);
  EXPECT_EQ(link->CrCommand(), lapd::kCrBit);
  // The terminal establishes its link; the network answers UA F1.
  PeerSends({0x00, kTei64, 0x7F});
  EXPECT_EQ(Sent(), (std::vector<Frame>{{0x00, kTei64, 0x73}}));
  EXPECT_EQ(line_->layer3[kTei64]->Codes(), std::vector<uint16_t>{MSG_CONNECT_IND});
}

TEST_F(TeiNetworkTest, NeverGrantsATeiThatIsInUse) {
  NetworkLine();
  ASSERT_EQ(Request(0x2001), kTei64);
  // A terminal asking for TEI 64 by itself is refused; a free one it gets.
  EXPECT_EQ(Request(0x2002, kTei64), 0xFF);
  EXPECT_EQ(Request(0x2003, 0x85), 0x85);
  // A TEI held by a layer 3 though no assignment marked it is skipped too.
  line_->GetDispatcher(LinkAddress{kTei65, LinkAddress::kByTei, 0, 0});
  EXPECT_EQ(Request(0x2004), 0x87);
  // Fixed TEIs, octets without the EA bit and the group TEI are never given.
  EXPECT_EQ(Request(0x2005, 0x01), 0xFF);
  EXPECT_EQ(Request(0x2006, 0x8A), 0xFF);
}

TEST_F(TeiNetworkTest, DeniesWhenTheLineHasAFixedTei) {
  NetworkLine({Dword(cfgkey::TEIValue, 1)});
  EXPECT_EQ(Request(0x3001), 0xFF);
}

TEST_F(TeiNetworkTest, DeniesWhenEveryAutomaticTeiIsTaken) {
  NetworkLine();
  for (unsigned tei = 64; tei <= 126; ++tei) ASSERT_EQ(Request(uint16_t(0x4000 + tei)), uint8_t(tei << 1 | 1));
  EXPECT_EQ(Request(0x4FFF), 0xFF);
  // The pool of 63 ran past ten in use: a check of all TEIs went out once.
}

TEST_F(TeiNetworkTest, CheckOfAllTeisRemovesATeiAnsweredTwice) {
  NetworkLine();
  for (unsigned tei = 64; tei <= 74; ++tei) ASSERT_EQ(Request(uint16_t(0x5000 + tei)), uint8_t(tei << 1 | 1));
  // The twelfth request finds eleven in use: a check of all TEIs begins.
  PeerSends(FromUser(0x5100, lapd::kIdentityRequest, 0xFF));
  const std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], FromNetwork(0, lapd::kIdentityCheckRequest, 0xFF));
  EXPECT_EQ(sent[1], FromNetwork(0x5100, lapd::kIdentityAssigned, 0x97));
  EXPECT_TRUE(table_->TeiCheckRunning());

  // Every terminal answers; two answer for TEI 64, one of them with a list
  // (EA 0 on every Ai but the last).
  PeerSends(FromUser(0x5040, lapd::kIdentityCheckResponse, kTei64));
  PeerSends({0xFC, 0xFF, 0x03, 0x0F, 0x99, 0x99, 0x05, 0x80, 0x82, 0x84, 0x86, 0x88, 0x8A, 0x8C, 0x8E, 0x90,
             0x92, 0x95});
  Advance(DispatchLAPD::kTeiCheckMs);
  // TEIs nobody holds stay unanswered: a second pass asks again.
  EXPECT_EQ(Sent(), std::vector<Frame>{FromNetwork(0, lapd::kIdentityCheckRequest, 0xFF)});
  Advance(DispatchLAPD::kTeiCheckMs);
  EXPECT_EQ(Sent(), std::vector<Frame>{FromNetwork(0, lapd::kIdentityRemove, kTei64)});
  EXPECT_FALSE(table_->TeiCheckRunning());
  EXPECT_EQ(table_->TeiUser(kTei64), nullptr);
  EXPECT_NE(table_->TeiUser(kTei65), nullptr);
  EXPECT_TRUE(table_->TeiInUse(0x97));  // given out during the check, counted as answered
}

TEST_F(TeiNetworkTest, VerifyStartsACheckOfThatTeiAndSilenceFreesIt) {
  NetworkLine();
  ASSERT_EQ(Request(0x6001), kTei64);
  PeerSends(FromUser(0, lapd::kIdentityVerify, kTei64));
  EXPECT_EQ(Sent(), std::vector<Frame>{FromNetwork(0, lapd::kIdentityCheckRequest, kTei64)});
  Advance(DispatchLAPD::kTeiCheckMs);
  EXPECT_EQ(Sent(), std::vector<Frame>{FromNetwork(0, lapd::kIdentityCheckRequest, kTei64)});
  Advance(DispatchLAPD::kTeiCheckMs);
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(table_->TeiInUse(kTei64));
  EXPECT_EQ(table_->TeiUser(kTei64), nullptr);
  // The TEI is given out again.
  EXPECT_EQ(Request(0x6002), kTei64);
}

TEST_F(TeiNetworkTest, SabmeFromAnUnknownTerminalCreatesItsLayer3) {
  NetworkLine();
  ASSERT_EQ(line_->layer3.count(0x01), 0u);
  PeerSends({0x00, 0x01, 0x7F});  // a terminal with the fixed TEI 0
  ASSERT_EQ(line_->layer3.count(0x01), 1u);
  Layer3Recorder* l3 = line_->layer3[0x01].get();
  EXPECT_EQ(Sent(), (std::vector<Frame>{{0x00, 0x01, 0x73}}));
  EXPECT_EQ(l3->Link()->State(), uint8_t(State::Established));
  EXPECT_EQ(l3->Count(MSG_CONNECT_IND), 1);
  EXPECT_TRUE(table_->TeiInUse(0x01));

  // The network polls an idle link with T203.
  Advance(CallRefLAPD::kT203Ms);
  EXPECT_EQ(Sent(), (std::vector<Frame>{{0x02, 0x01, 0x01, 0x01}}));
  EXPECT_EQ(l3->Link()->State(), uint8_t(State::TimerRecovery));
  PeerSends({0x02, 0x01, 0x01, 0x01});  // RR F1, a response from the terminal
  EXPECT_EQ(l3->Link()->State(), uint8_t(State::Established));
}

TEST_F(TeiNetworkTest, ClosingTheChannelReleasesEveryLayer3) {
  NetworkLine();
  ASSERT_EQ(Request(0x7001), kTei64);
  ASSERT_EQ(Request(0x7002), kTei65);
  line_->SetControllerState(0);
  Settle();
  for (uint8_t tei : {kTei64, kTei65}) {
    EXPECT_EQ(line_->layer3[tei]->Count(MSG_DISCONNECT_REQ), 1) << int(tei);
    EXPECT_EQ(table_->TeiUser(tei), nullptr);
  }
}

}  // namespace
}  // namespace morvane::testing
