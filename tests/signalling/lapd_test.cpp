// ctest-labels: lapd mainroad
// The LAPD data link over a bridged D channel: frame classes, establishment,
// I frames with acknowledgement and retransmission, T200 and N200, release,
// link failure and layer-1 loss, and the edge cases of the data-link machine,
// with every frame we send decoded by tshark.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "morvane/signalling/lapd.h"
#include "morvane/signalling/lapd_frames.h"
#include "morvane/signalling/lapd_machine.h"
#include "tests/signalling/lapd_env.h"

namespace morvane::testing {
namespace {

using State = LapdMachine::State;

using namespace lapd_test_frames;

// ---------------------------------------------------------------------------
// Frame classification (no runtime needed)

TEST(LapdFrameTest, ClassifiesReceivedFramesByControlLengthAndRole) {
  struct Case {
    const char* what;
    Frame frame;
    bool command;
    uint8_t event;
  };
  const Frame q931 = StatusEnquiry(0x01);
  Frame longest = I(kNetCmd, 0, 0, false, Frame(lapd::kMaxInformation, 0x55));
  Frame tooLong = longest;
  tooLong.push_back(0);
  const Case cases[] = {
      {"I", I(kNetCmd, 0, 0, false, q931), true, lapd::kEventI},
      {"I without information", {0x02, 0x01, 0x00, 0x00}, true, lapd::kEventI},
      {"I of the longest information", longest, true, lapd::kEventI},
      {"I one octet too long", tooLong, true, lapd::kEventBadLength},
      {"I as a response", I(kNetResp, 0, 0, false, q931), false, lapd::kEventBadFrame},
      {"I too short", {0x02, 0x01, 0x00}, true, lapd::kEventBadLength},
      {"RR command", S(kNetCmd, lapd::kRR, 0, true), true, lapd::kEventRr},
      {"RR response", S(kNetResp, lapd::kRR, 0, true), false, lapd::kEventRr},
      {"RNR", S(kNetResp, lapd::kRNR, 0, false), false, lapd::kEventRnr},
      {"REJ", S(kNetResp, lapd::kREJ, 0, false), false, lapd::kEventRej},
      {"RR with information", {0x00, 0x01, 0x01, 0x00, 0x00}, false, lapd::kEventBadLength},
      {"SABME P1", U(kNetCmd, 0x7F), true, lapd::kEventSabme},
      {"SABME as a response", U(kNetResp, 0x7F), false, lapd::kEventBadFrame},
      {"SABME with information", {0x02, 0x01, 0x6F, 0x00}, true, lapd::kEventBadLength},
      {"DM F1", U(kNetResp, 0x1F), false, lapd::kEventDm},
      {"DM as a command", U(kNetCmd, 0x0F), true, lapd::kEventBadFrame},
      {"UI with information", {0x02, 0xFF, 0x03, 0x08, 0x01, 0x01, 0x05}, true, lapd::kEventUi},
      {"UI as a response", U(kNetResp, 0x03), false, lapd::kEventBadFrame},
      {"DISC", U(kNetCmd, 0x53), true, lapd::kEventDisc},
      {"UA F0", U(kNetResp, 0x63), false, lapd::kEventUa},
      {"FRMR", {0x00, 0x01, 0x87, 0x01, 0x00, 0x00, 0x00, 0x01}, false, lapd::kEventFrmr},
      {"FRMR short", {0x00, 0x01, 0x87, 0x01}, false, lapd::kEventBadLength},
      {"unknown U frame (XID)", U(kNetCmd, 0xAF), true, lapd::kEventBadFrame},
      {"unknown S frame", {0x02, 0x01, 0x0D, 0x00}, true, lapd::kEventBadFrame},
      {"two octets", {0x02, 0x01}, true, lapd::kEventBadLength},
      {"nothing", {}, true, lapd::kEventBadLength},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lapd::ClassifyFrame(c.frame.data(), c.frame.size(), c.command), c.event) << c.what;
  }
  EXPECT_EQ(lapd::ClassifyFrame(nullptr, 5, true), lapd::kEventBadLength);
}

TEST(LapdFrameTest, TakesTeiManagementFramesApartWithinTheirLength) {
  struct Case {
    const char* what;
    Frame frame;
    bool ok;
    uint8_t type;
    size_t aiCount;
  };
  const Case cases[] = {
      {"identity request", {0xFC, 0xFF, 0x03, 0x0F, 0x34, 0x12, 0x01, 0xFF}, true, 1, 1},
      {"check response with a list", {0xFC, 0xFF, 0x03, 0x0F, 0, 0, 0x05, 0x80, 0x82, 0x85, 0x87}, true, 5, 3},
      {"list without a final octet", {0xFC, 0xFF, 0x03, 0x0F, 0, 0, 0x05, 0x80, 0x82}, true, 5, 2},
      {"seven octets", {0xFC, 0xFF, 0x03, 0x0F, 0, 0, 0x01}, false, 0, 0},
      {"not UI", {0xFC, 0xFF, 0x13 ^ 0x10 ^ 0x01, 0x0F, 0, 0, 0x01, 0xFF}, false, 0, 0},
      {"other entity", {0xFC, 0xFF, 0x03, 0x0E, 0, 0, 0x01, 0xFF}, false, 0, 0},
      {"other SAPI", {0x00, 0xFF, 0x03, 0x0F, 0, 0, 0x01, 0xFF}, false, 0, 0},
  };
  for (const Case& c : cases) {
    lapd::TeiFrame tei;
    ASSERT_EQ(lapd::ParseTeiFrame(c.frame.data(), c.frame.size(), &tei), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(tei.type, c.type) << c.what;
    EXPECT_EQ(tei.aiCount, c.aiCount) << c.what;
  }
  lapd::TeiFrame tei;
  const Frame request = {0xFC, 0xFF, 0x03, 0x0F, 0x34, 0x12, 0x01, 0xFF};
  ASSERT_TRUE(lapd::ParseTeiFrame(request.data(), request.size(), &tei));
  EXPECT_EQ(tei.ri, 0x1234);  // low octet first
  uint8_t built[8];
  lapd::BuildTeiFrame(built, 0xFC, 0x1234, 1, 0xFF);
  EXPECT_EQ(Frame(built, built + 8), request);
}

TEST(LapdFrameTest, RejectedFrameClassesFollowTheMaskOrder) {
  EXPECT_EQ(lapd::RejectedFrameClass(0x00), 4u);  // I
  EXPECT_EQ(lapd::RejectedFrameClass(0x09), 5u);  // REJ
  EXPECT_EQ(lapd::RejectedFrameClass(0x1F), 3u);  // DM F1
  EXPECT_EQ(lapd::RejectedFrameClass(0x7F), 0u);  // SABME
  EXPECT_EQ(lapd::RejectedFrameClass(0x53), 1u);  // DISC
  EXPECT_EQ(lapd::RejectedFrameClass(0x73), 2u);  // UA
  EXPECT_EQ(lapd::RejectedFrameClass(0x87), 6u);  // FRMR
  EXPECT_EQ(lapd::RejectedFrameClass(0xAF), 0u);  // XID: none of them
}

TEST(LapdTableTest, PackedTableHoldsEveryReadableRow) {
  const auto expanded = ExpandRows<LapdMachine>(lapd_rows::kRows);
  const auto unpacked = UnpackStateTable<LapdMachine>(kLapdTable.View());
  ASSERT_EQ(unpacked.size(), expanded.size());
  for (size_t i = 0; i < expanded.size(); ++i) EXPECT_EQ(unpacked[i], expanded[i]) << "cell " << i;
  // Every action named by the table has steps.
  for (const auto& row : expanded) {
    for (unsigned v = 0; v < row.count; ++v) {
      const unsigned action = ActionOf(row.words[v]);
      if (action == kNoActionByte) continue;
      ASSERT_LT(action, kActionSteps.size());
      EXPECT_NE(kActionSteps[action][0], LapdStep::End) << "action " << action;
    }
  }
}

TEST(LapdReferenceTest, TeiReferencesComeFromARandomSource) {
  std::set<uint16_t> seen;
  for (int i = 0; i < 256; ++i) seen.insert(DrawTeiReference());
  // 256 draws of 16 bits: repeats are rare, a fixed or address-like source
  // would give a handful of values.
  EXPECT_GT(seen.size(), 240u);
}

// ---------------------------------------------------------------------------
// A terminal-side link over the bridge

class LapdUserTest : public LapdTest {
 protected:
  // A user-side line with a preset TEI 0 (TEIValue 1).
  Layer3Recorder* Terminal(std::initializer_list<Bytes> options = {}) {
    Bytes preset = Dword(cfgkey::TEIValue, 1);
    std::vector<Bytes> all(options);
    all.push_back(preset);
    Bytes joined;
    for (const Bytes& o : all) joined.insert(joined.end(), o.begin(), o.end());
    MakeLine(false, {joined});
    return UserOfLink();
  }

  // Establishes the link: SABME out, UA F1 back.
  Layer3Recorder* Established(std::initializer_list<Bytes> options = {}) {
    Layer3Recorder* l3 = Terminal(options);
    l3->Connect();
    Settle();
    EXPECT_EQ(Sent(), std::vector<Frame>{U(kOurCmd, 0x7F)});
    PeerSends(U(kNetResp, 0x73));
    EXPECT_EQ(l3->Link()->State(), uint8_t(State::Established));
    EXPECT_EQ(l3->Codes(), std::vector<uint16_t>{MSG_CONNECT_IND});
    l3->log.clear();
    return l3;
  }
};

TEST_F(LapdUserTest, EstablishesWithPresetTeiAfterLayer1ComesUp) {
  Layer3Recorder* l3 = Terminal();
  CallRefLAPD* link = l3->Link();
  EXPECT_EQ(link->TeiOctet(), kTei0);
  EXPECT_EQ(link->CrCommand(), 0);
  l3->Connect();
  Settle();
  // Layer 1 was asked for once and answered; no identity request went out.
  EXPECT_EQ(line_->dchannel->requests, std::vector<uint16_t>{1});
  EXPECT_EQ(Dispatcher()->State(), DispatchLAPD::kActive);
  EXPECT_EQ(Sent(), std::vector<Frame>{U(kOurCmd, 0x7F)});
  EXPECT_EQ(link->State(), uint8_t(State::AwaitingEstablishment));
  EXPECT_TRUE(link->T200Running());

  PeerSends(U(kNetResp, 0x73));
  EXPECT_EQ(link->State(), uint8_t(State::Established));
  EXPECT_FALSE(link->T200Running());
  EXPECT_FALSE(link->T203Running());  // a terminal never polls
  EXPECT_EQ(l3->Codes(), std::vector<uint16_t>{MSG_CONNECT_IND});
  EXPECT_EQ(line_->CallsInProgress(), 1u);  // the link counts while it is up
}

TEST_F(LapdUserTest, ExchangesIFramesWithAcknowledgement) {
  Layer3Recorder* l3 = Established();
  CallRefLAPD* link = l3->Link();

  l3->Send(StatusEnquiry(0x01));
  Settle();
  EXPECT_EQ(Sent(), std::vector<Frame>{I(kOurCmd, 0, 0, false, StatusEnquiry(0x01))});
  EXPECT_EQ(link->Vs(), 1);
  EXPECT_TRUE(link->T200Running());

  // The network acknowledges with RR and sends an I frame of its own.
  PeerSends(S(kNetResp, lapd::kRR, 1, false));
  ASSERT_EQ(l3->Codes(), std::vector<uint16_t>{MSG_DATA_CONF});
  EXPECT_EQ(l3->log[0].flags & kPacketDiscarded, 0);
  EXPECT_EQ(l3->log[0].bytes, StatusEnquiry(0x01));
  EXPECT_FALSE(link->T200Running());
  l3->log.clear();

  PeerSends(I(kNetCmd, 0, 1, false, ReleaseComplete(0x81)));
  EXPECT_EQ(l3->Data(), std::vector<Frame>{ReleaseComplete(0x81)});
  EXPECT_EQ(link->Vr(), 1);
  EXPECT_EQ(Sent(), std::vector<Frame>{S(kOurResp, lapd::kRR, 1, false)});

  // A poll is answered with F = 1.
  PeerSends(S(kNetCmd, lapd::kRR, 1, true));
  EXPECT_EQ(Sent(), std::vector<Frame>{S(kOurResp, lapd::kRR, 1, true)});
}

// The owner of a received frame's bytes (the channel, in the driver): told
// when the last holder of the frame lets it go.
class FrameOwner : public MsgTarget {
 public:
  FrameOwner() : RefObject("FrameOwner"), MsgTarget(nullptr, 0, 0) {}
  void OnPacketReleased(Packet*) override { ++released; }
  int released = 0;
};

// However the received frame is held and marked, layer 3 hears the same
// information, good and unflagged; a frame held elsewhere keeps its octets
// whole; the owner hears of the frame once, when the last holder is done.
TEST_F(LapdUserTest, ReceivedInformationIsTheSameWhoeverHoldsTheFrame) {
  struct Case {
    const char* name;
    bool alsoHeld;  // the test keeps a reference besides the message's
    uint16_t info;  // the frame's receive status
    uint16_t flags;
  };
  const Case cases[] = {
      {"held by its message alone", false, kReceiveGood, 0},
      {"held elsewhere too", true, kReceiveGood, 0},
      {"received oversized", false, kReceiveOversized, 0},
      {"flagged", false, kReceiveGood, kPacketNoConfirm},
      {"held elsewhere and flagged", true, kReceiveGood, kPacketDiscarded},
  };
  Layer3Recorder* l3 = Established();
  RefPtr<FrameOwner> owner(new (MORVANE_HERE) FrameOwner());
  uint8_t ns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame = I(kNetCmd, ns, 0, false, ReleaseComplete(uint8_t(0x81 + ns)));
    const Frame whole = frame;
    Packet* packet = new (MORVANE_HERE) Packet(frame.data(), uint16_t(frame.size()), owner.get(), c.info);
    ASSERT_NE(packet, nullptr);
    packet->SetFlags(c.flags);
    RefPtr<Packet> held(c.alsoHeld ? packet : nullptr);
    const int releasedBefore = owner->released;
    PostPacket(Dispatcher(), line_->dchannel.get(), MSG_DATA_IND, packet);
    Settle();
    ++ns;

    ASSERT_EQ(l3->Codes(), std::vector<uint16_t>{MSG_DATA_IND});
    EXPECT_EQ(l3->log[0].bytes, ReleaseComplete(uint8_t(0x81 + ns - 1)));
    EXPECT_EQ(l3->log[0].info, kReceiveGood);
    EXPECT_EQ(l3->log[0].flags, 0);
    EXPECT_EQ(l3->Link()->Vr(), ns);
    EXPECT_EQ(Sent(), std::vector<Frame>{S(kOurResp, lapd::kRR, ns, false)});
    if (c.alsoHeld) {
      EXPECT_EQ(Frame(held->Data(), held->Data() + held->Length()), whole);
      EXPECT_EQ(owner->released, releasedBefore);
      held.Reset();
    }
    EXPECT_EQ(owner->released, releasedBefore + 1);
    l3->log.clear();
  }
}

TEST_F(LapdUserTest, RetransmitsOnT200AndRecoversOnFinalResponse) {
  Layer3Recorder* l3 = Established();
  CallRefLAPD* link = l3->Link();
  l3->Send(StatusEnquiry(0x01));
  Settle();
  Sent();

  // No acknowledgement: T200 expires and the last I frame goes again with P = 1.
  Advance(CallRefLAPD::kT200Ms);
  EXPECT_EQ(link->State(), uint8_t(State::TimerRecovery));
  EXPECT_EQ(link->Rc(), 1);
  EXPECT_EQ(Sent(), std::vector<Frame>{I(kOurCmd, 0, 0, true, StatusEnquiry(0x01))});

  // RR F1 acknowledging it ends timer recovery.
  PeerSends(S(kNetResp, lapd::kRR, 1, true));
  EXPECT_EQ(link->State(), uint8_t(State::Established));
  EXPECT_EQ(l3->Codes(), std::vector<uint16_t>{MSG_DATA_CONF});
  EXPECT_FALSE(link->T200Running());
  EXPECT_EQ(link->UnackedPackets(), 0u);
}

TEST_F(LapdUserTest, RejRewindsAndSendsTheFramesAgain) {
  Layer3Recorder* l3 = Established({Dword(cfgkey::DChanProt, 9)});  // QSIG: window 7
  CallRefLAPD* link = l3->Link();
  ASSERT_EQ(link->Window(), 7);
  l3->Send(StatusEnquiry(0x01));
  l3->Send(StatusEnquiry(0x02));
  Settle();
  EXPECT_EQ(Sent().size(), 2u);

  PeerSends(S(kNetResp, lapd::kREJ, 0, false));
  EXPECT_EQ(Sent(), (std::vector<Frame>{I(kOurCmd, 0, 0, false, StatusEnquiry(0x01)),
                                        I(kOurCmd, 1, 0, false, StatusEnquiry(0x02))}));
  PeerSends(S(kNetResp, lapd::kRR, 2, false));
  EXPECT_EQ(l3->Count(MSG_DATA_CONF), 2);
}

TEST_F(LapdUserTest, EstablishmentGivesUpAfterN200WithLayer2Failure) {
  Layer3Recorder* l3 = Terminal();
  CallRefLAPD* link = l3->Link();
  l3->Connect();
  Settle();
  EXPECT_EQ(Sent().size(), 1u);
  // SABME goes again on each of three T200 expiries; the fourth gives up.
  for (int retry = 1; retry <= 3; ++retry) {
    Advance(CallRefLAPD::kT200Ms);
    EXPECT_EQ(Sent(), std::vector<Frame>{U(kOurCmd, 0x7F)}) << "retry " << retry;
    EXPECT_EQ(link->Rc(), retry);
  }
  Advance(CallRefLAPD::kT200Ms);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(link->State(), uint8_t(State::TeiUnassigned));
  EXPECT_EQ(l3->Disconnects(), std::vector<int32_t>{kReasonLayer2});
  EXPECT_EQ(link->TeiOctet(), kTei0);  // the preset TEI stays
}

TEST_F(LapdUserTest, ReleasesOnRequestAndLetsLayer1Go) {
  Layer3Recorder* l3 = Established();
  CallRefLAPD* link = l3->Link();
  l3->Disconnect();
  Settle();
  EXPECT_EQ(Sent(), std::vector<Frame>{U(kOurCmd, 0x53)});
  EXPECT_EQ(link->State(), uint8_t(State::AwaitingRelease));
  PeerSends(U(kNetResp, 0x73));
  EXPECT_EQ(link->State(), uint8_t(State::TeiUnassigned));
  EXPECT_EQ(l3->Disconnects(), std::vector<int32_t>{0});
  EXPECT_EQ(line_->CallsInProgress(), 0u);
  // A terminal with nothing attached gives layer 1 back.
  EXPECT_EQ(Dispatcher()->AttachedLinks(), 0);
  EXPECT_EQ(Dispatcher()->State(), DispatchLAPD::kDeactivating);
}

TEST_F(LapdUserTest, ReleaseRepeatsDiscAndEndsAfterN200) {
  Layer3Recorder* l3 = Established();
  l3->Disconnect();
  Settle();
  Sent();
  for (int retry = 1; retry <= 3; ++retry) {
    Advance(CallRefLAPD::kT200Ms);
    EXPECT_EQ(Sent(), std::vector<Frame>{U(kOurCmd, 0x53)});
  }
  Advance(CallRefLAPD::kT200Ms);
  EXPECT_EQ(l3->Disconnects(), std::vector<int32_t>{0});
  EXPECT_EQ(l3->Link()->State(), uint8_t(State::TeiUnassigned));
}

TEST_F(LapdUserTest, LinkFailureInTimerRecoveryReestablishesAndLayer3HearsOnlyTheNewLink) {
  Layer3Recorder* l3 = Established();
  CallRefLAPD* link = l3->Link();
  l3->Send(StatusEnquiry(0x01));
  Settle();
  Sent();
  // Three polls go unanswered; the fourth expiry re-establishes the link.
  for (int i = 0; i < 3; ++i) Advance(CallRefLAPD::kT200Ms);
  EXPECT_EQ(Sent().size(), 3u);
  Advance(CallRefLAPD::kT200Ms);
  EXPECT_EQ(Sent(), std::vector<Frame>{U(kOurCmd, 0x7F)});
  EXPECT_EQ(link->State(), uint8_t(State::AwaitingReestablishment));
  // Nothing more is answered: the re-establishment fails with 0x3302.
  for (int i = 0; i < 4; ++i) Advance(CallRefLAPD::kT200Ms);
  EXPECT_EQ(l3->Disconnects(), std::vector<int32_t>{kReasonLayer2});
  // The message still waiting for acknowledgement went back as discarded.
  ASSERT_EQ(l3->Count(MSG_DATA_CONF), 1);
  EXPECT_NE(l3->log[0].flags & kPacketDiscarded, 0);
}

TEST_F(LapdUserTest, Layer1LossReleasesTheLinkWith3301) {
  Layer3Recorder* l3 = Established();
  l3->Send(StatusEnquiry(0x01));
  Settle();
  line_->dchannel->LoseLine();
  Settle();
  EXPECT_EQ(l3->Disconnects(), std::vector<int32_t>{kReasonLayer1});
  EXPECT_EQ(l3->Link()->State(), uint8_t(State::Layer1Down));
  EXPECT_EQ(Dispatcher()->State(), DispatchLAPD::kInactive);
  ASSERT_EQ(l3->Codes(), (std::vector<uint16_t>{MSG_DATA_CONF, MSG_DISCONNECT_IND}));
  EXPECT_NE(l3->log[0].flags & kPacketDiscarded, 0);  // the unacknowledged message
  EXPECT_EQ(line_->CallsInProgress(), 0u);
}

TEST_F(LapdUserTest, Layer1LossIsReportedToRegisteredUsers) {
  Layer3Recorder* l3 = Established();
  RefPtr<Layer3Recorder> table(new (MORVANE_HERE) Layer3Recorder());
  Dispatcher()->AddUser(table.get());
  line_->dchannel->LoseLine();
  Settle();
  EXPECT_EQ(table->Disconnects(), std::vector<int32_t>{kReasonLayer1});
  Dispatcher()->RemoveUser(table.get());
  EXPECT_EQ(l3->Disconnects(), std::vector<int32_t>{kReasonLayer1});
}

TEST_F(LapdUserTest, OversizedMessageIsRefusedWholeWithATrace) {
  Layer3Recorder* l3 = Established();
  Frame big = StatusEnquiry(0x01);
  big.resize(lapd::kMaxInformation + 1, 0x00);
  l3->Send(big);
  Settle();
  EXPECT_TRUE(Sent().empty());
  ASSERT_EQ(l3->Codes(), std::vector<uint16_t>{MSG_DATA_CONF});
  EXPECT_NE(l3->log[0].flags & kPacketDiscarded, 0);
  EXPECT_EQ(l3->Link()->QueuedPackets(), 0u);
  bool traced = false;
  TraceRecordReader reader(trace_.data(), trace_.size());
  TraceRecordView view;
  while (reader.Next(&view)) {
    const std::string text(reinterpret_cast<const char*>(view.payload), view.header.length);
    if (view.header.type == TRACE_TEXT && text.find("261 octets refused") != std::string::npos) traced = true;
  }
  EXPECT_TRUE(traced);

  // The longest message that fits goes out whole: a STATUS ENQUIRY with a
  // user-user element of IA5 characters filling it up.
  big = StatusEnquiry(0x01);
  big.push_back(0x7E);
  big.push_back(uint8_t(lapd::kMaxInformation - big.size() - 1));
  big.push_back(0x04);
  big.resize(lapd::kMaxInformation, 'a');
  l3->Send(big);
  Settle();
  const std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 4u + lapd::kMaxInformation);
}

TEST_F(LapdUserTest, FramesOfOtherSapisNeverReachCallControl) {
  Layer3Recorder* l3 = Established();
  CallRefLAPD* link = l3->Link();
  // SAPI 16 (X.25 packet data) for our TEI: an I frame, a UI frame, a DISC.
  PeerSends({0x40 | kNetCmd, kTei0, 0x00, 0x00, 0x10, 0x20});
  PeerSends({0x40 | kNetCmd, 0xFF, 0x03, 0x08, 0x01, 0x01, 0x05});
  PeerSends({0x40 | kNetCmd, kTei0, 0x53});
  EXPECT_TRUE(l3->log.empty());
  EXPECT_EQ(link->State(), uint8_t(State::Established));
  EXPECT_EQ(link->Vr(), 0);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(LapdUserTest, LinkOfAnotherSapiHearsOnlyItsOwnFrames) {
  // The B2 protocol LAPD (CAPI B2 3) runs its link on SAPI 16 of its channel.
  MakeLine(false);
  ASSERT_NE(ProtocolFactories().createLapdLink, nullptr);
  const ObjectOrInfo result = ProtocolFactories().createLapdLink(line_->dchannel.get(), 7, 260, 128, kTei0, 0x40, 0);
  ASSERT_FALSE(IsInfoResult(result));
  RefPtr<Layer3Recorder> l3(new (MORVANE_HERE) Layer3Recorder());
  l3->link = ResultObject<LayerObject>(result);
  l3->link->SetUser(l3.get());
  users_.push_back(l3);
  CallRefLAPD* link = l3->Link();
  EXPECT_EQ(link->SapiOctet(), 0x40);
  EXPECT_EQ(link->Mode(), CallRefLAPD::kReleaseToUnassigned);
  l3->Connect();
  Settle();
  EXPECT_EQ(Sent(), std::vector<Frame>{U(0x40 | kOurCmd, 0x7F)});
  // Call control's UA for the same TEI is not this link's.
  PeerSends(U(kNetResp, 0x73));
  EXPECT_EQ(link->State(), uint8_t(State::AwaitingEstablishment));
  PeerSends(U(0x40 | kNetResp, 0x73));
  EXPECT_EQ(link->State(), uint8_t(State::Established));
  EXPECT_EQ(l3->Codes(), std::vector<uint16_t>{MSG_CONNECT_IND});
}

TEST_F(LapdUserTest, HostileFramesAreDroppedOrBounded) {
  Layer3Recorder* l3 = Established();
  CallRefLAPD* link = l3->Link();
  const std::vector<Frame> dropped = {
      {},                                 // nothing
      {0x02},                             // one octet
      {0x02, 0x01},                       // address only
      {0x03, 0x01, 0x53},                 // EA set in the first octet
      {0x02, 0x00, 0x53},                 // EA clear in the second octet
      {0x02, 0xFF, 0x7F},                 // SABME to the group TEI
      {0x02, 0xFF, 0x53},                 // DISC to the group TEI
      {0xFE, 0xFF, 0x03, 0x0F, 0x00},     // TEI management cut short
      {0x02, 0x05, 0x53},                 // another TEI
  };
  for (const Frame& f : dropped) PeerSends(f);
  EXPECT_TRUE(l3->log.empty());
  EXPECT_EQ(link->State(), uint8_t(State::Established));
  EXPECT_TRUE(Sent().empty());
}

// ---------------------------------------------------------------------------
// The edge cases of the data-link machine, one row each.

class LapdEdgeTest;

struct EdgeCase {
  const char* name;
  std::function<void(LapdEdgeTest&)> run;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class LapdEdgeTest : public LapdUserTest, public ::testing::WithParamInterface<EdgeCase> {
 public:
  using LapdUserTest::Advance;
  using LapdUserTest::Established;
  using LapdUserTest::PeerSends;
  using LapdUserTest::Sent;
  using LapdUserTest::Settle;
  using LapdUserTest::Terminal;
};

TEST_P(LapdEdgeTest, Runs) { GetParam().run(*this); }

void PresetTeiNeedsNoIdentityRequest(LapdEdgeTest& t) {
  Layer3Recorder* l3 = t.Terminal();
  l3->Connect();
  t.Settle();
  // The TEI procedure ends at once: the first frame is SABME, no SAPI 63.
  EXPECT_EQ(t.Sent(), std::vector<Frame>{U(kOurCmd, 0x7F)});
  EXPECT_FALSE(l3->Link()->TeiTimerRunning());
}

void WindowOfOneWaitsForTheAcknowledgement(LapdEdgeTest& t) {
  Layer3Recorder* l3 = t.Established();
  ASSERT_EQ(l3->Link()->Window(), 1);
  l3->Send(StatusEnquiry(0x01));
  l3->Send(StatusEnquiry(0x02));
  t.Settle();
  EXPECT_EQ(t.Sent(), std::vector<Frame>{I(kOurCmd, 0, 0, false, StatusEnquiry(0x01))});
  EXPECT_EQ(l3->Link()->QueuedPackets(), 1u);
  t.PeerSends(S(kNetResp, lapd::kRR, 1, false));
  EXPECT_EQ(t.Sent(), std::vector<Frame>{I(kOurCmd, 1, 0, false, StatusEnquiry(0x02))});
}

void WindowOfSevenKeepsSevenOutstanding(LapdEdgeTest& t) {
  Layer3Recorder* l3 = t.Established({Dword(cfgkey::DChanProt, 9)});
  ASSERT_EQ(l3->Link()->Window(), 7);
  for (uint8_t i = 1; i <= 8; ++i) l3->Send(StatusEnquiry(i));
  t.Settle();
  EXPECT_EQ(t.Sent().size(), 7u);
  EXPECT_EQ(l3->Link()->UnackedPackets(), 7u);
  EXPECT_EQ(l3->Link()->QueuedPackets(), 1u);
  t.PeerSends(S(kNetResp, lapd::kRR, 1, false));
  EXPECT_EQ(t.Sent(), std::vector<Frame>{I(kOurCmd, 7, 0, false, StatusEnquiry(8))});
}

void DiscWithLayer2StateThreeReestablishesAtOnce(LapdEdgeTest& t) {
  Layer3Recorder* l3 = t.Established({Dword(cfgkey::Layer2State, 3)});
  ASSERT_EQ(l3->Link()->Mode(), CallRefLAPD::kReleaseReestablish);
  t.PeerSends(U(kNetCmd, 0x53));  // DISC P1
  EXPECT_EQ(t.Sent(), (std::vector<Frame>{U(kOurResp, 0x73), U(kOurCmd, 0x7F)}));
  EXPECT_EQ(l3->Codes(), std::vector<uint16_t>{MSG_DISCONNECT_IND});
  EXPECT_EQ(l3->Disconnects(), std::vector<int32_t>{0});
  t.PeerSends(U(kNetResp, 0x73));
  EXPECT_EQ(l3->Codes(), (std::vector<uint16_t>{MSG_DISCONNECT_IND, MSG_CONNECT_IND}));
  EXPECT_EQ(l3->Link()->State(), uint8_t(State::Established));
}

void NrOutsideTheWindowInAnIFrameReestablishes(LapdEdgeTest& t) {
  Layer3Recorder* l3 = t.Established();
  t.PeerSends(I(kNetCmd, 0, 5, false, StatusEnquiry(0x81)));  // N(R) 5, V(A) = V(S) = 0
  EXPECT_EQ(l3->Link()->State(), uint8_t(State::AwaitingReestablishment));
  const std::vector<Frame> sent = t.Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), U(kOurCmd, 0x7F));
}

void NrOutsideTheWindowInAnSFrameReestablishes(LapdEdgeTest& t) {
  Layer3Recorder* l3 = t.Established();
  t.PeerSends(S(kNetResp, lapd::kRR, 3, false));
  EXPECT_EQ(l3->Link()->State(), uint8_t(State::AwaitingReestablishment));
  EXPECT_EQ(t.Sent(), std::vector<Frame>{U(kOurCmd, 0x7F)});
  EXPECT_TRUE(l3->log.empty());  // layer 3 is not told of a re-establishment
}

void TerminalNeverPollsAnIdleLink(LapdEdgeTest& t) {
  Layer3Recorder* l3 = t.Established();
  t.Advance(4 * CallRefLAPD::kT203Ms);
  EXPECT_TRUE(t.Sent().empty());
  EXPECT_EQ(l3->Link()->State(), uint8_t(State::Established));
}

const EdgeCase kEdgeCases[] = {
    {"PresetTeiNeedsNoIdentityRequest", PresetTeiNeedsNoIdentityRequest},
    {"WindowOfOneWaitsForTheAcknowledgement", WindowOfOneWaitsForTheAcknowledgement},
    {"WindowOfSevenKeepsSevenOutstanding", WindowOfSevenKeepsSevenOutstanding},
    {"DiscWithLayer2StateThreeReestablishesAtOnce", DiscWithLayer2StateThreeReestablishesAtOnce},
    {"NrOutsideTheWindowInAnIFrameReestablishes", NrOutsideTheWindowInAnIFrameReestablishes},
    {"NrOutsideTheWindowInAnSFrameReestablishes", NrOutsideTheWindowInAnSFrameReestablishes},
    {"TerminalNeverPollsAnIdleLink", TerminalNeverPollsAnIdleLink},
};

INSTANTIATE_TEST_SUITE_P(DataLink, LapdEdgeTest, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Received frames and the news that came before them

// Layer 1 comes up and the network's frames follow right behind the
// report, before the driver task has run: the link must have heard that
// layer 1 is up before the first frame reaches it, and the frames must
// reach it in the order they came. A link that asked for layer 1 is
// establishing by then and answers the network's SABME; one that did not
// is established by it.
struct FramesBehindLayer1 {
  const char* name;
  bool linkAsked;  // layer 3 asked to establish before layer 1 came up
  std::vector<Frame> received;
  std::vector<Frame> answers;
  State state;
  std::vector<Frame> information;  // what layer 3 hears
};

class LapdFramesBehindLayer1Test : public LapdUserTest, public ::testing::WithParamInterface<FramesBehindLayer1> {};

TEST_P(LapdFramesBehindLayer1Test, AreAnsweredInOrder) {
  const FramesBehindLayer1& c = GetParam();
  Layer3Recorder* l3 = Terminal();
  ASSERT_NE(l3, nullptr);
  ASSERT_EQ(Dispatcher()->State(), DispatchLAPD::kInactive);
  // The line answers when the test says so.
  line_->dchannel->answerLine = false;
  if (c.linkAsked) {
    l3->Connect();
    Settle();
    ASSERT_EQ(line_->dchannel->requests, std::vector<uint16_t>{1});
    ASSERT_EQ(l3->Link()->State(), uint8_t(State::AwaitingLayer1));
  }
  line_->dchannel->SetLayer1State(1);
  for (const Frame& frame : c.received) line_->dchannel->ReceiveData(frame.data(), uint16_t(frame.size()), 0);
  Settle();
  EXPECT_EQ(Sent(), c.answers);
  EXPECT_EQ(l3->Link()->State(), uint8_t(c.state));
  EXPECT_EQ(l3->Data(), c.information);
  EXPECT_EQ(Dispatcher()->HeldFrames(), 0u);
  if (c.state == State::AwaitingEstablishment) PeerSends(U(kNetResp, 0x73));
  EXPECT_EQ(l3->Link()->State(), uint8_t(State::Established));
  EXPECT_EQ(l3->Count(MSG_CONNECT_IND), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LapdFramesBehindLayer1Test,
    ::testing::Values(
        FramesBehindLayer1{"SabmeToAnEstablishingLink", true, {U(kNetCmd, 0x7F)},
                           {U(kOurCmd, 0x7F), U(kOurResp, 0x73)}, State::AwaitingEstablishment, {}},
        FramesBehindLayer1{"Sabme", false, {U(kNetCmd, 0x7F)}, {U(kOurResp, 0x73)}, State::Established, {}},
        FramesBehindLayer1{"SabmeAndTwoIFrames",
                           false,
                           {U(kNetCmd, 0x7F), I(kNetCmd, 0, 0, false, StatusEnquiry(0x81)),
                            I(kNetCmd, 1, 0, false, ReleaseComplete(0x81))},
                           {U(kOurResp, 0x73), S(kOurResp, lapd::kRR, 1, false), S(kOurResp, lapd::kRR, 2, false)},
                           State::Established,
                           {StatusEnquiry(0x81), ReleaseComplete(0x81)}}),
    [](const ::testing::TestParamInfo<FramesBehindLayer1>& info) { return std::string(info.param.name); });

// A link destroyed before it took what the dispatcher posted it on news of
// layer 1: the frames held behind that post go up at once to the links that
// remain, not with whatever frame or post comes next.
TEST_F(LapdUserTest, FramesHeldForALinkThatGoesReachTheOthersAtOnce) {
  Layer3Recorder* first = Terminal();
  ASSERT_NE(first, nullptr);
  line_->dchannel->answerLine = false;
  line_->dchannel->SetLayer1State(1);
  const Frame broadcast = {kNetCmd, 0xFF, 0x03, 0x08, 0x01, 0x01, 0x05};
  line_->dchannel->ReceiveData(broadcast.data(), uint16_t(broadcast.size()), 0);
  // The dispatcher alone hears the news and the frame; what it posted the
  // link is then dropped untaken.
  DrainMessages(Dispatcher());
  ASSERT_EQ(Dispatcher()->HeldFrames(), 1u);
  ASSERT_EQ(first->Link()->DispatcherPosts(), 1u);
  DropPostedMessages();
  Layer3Recorder* second = UserOfLink(0x05);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->Link()->DispatcherPosts(), 0u);
  const int32_t links = Dispatcher()->LinkCount();

  first->link->SetUser(nullptr);
  first->link.Reset();
  ASSERT_EQ(Dispatcher()->LinkCount(), links - 1);
  EXPECT_EQ(Dispatcher()->HeldFrames(), 0u);
  Settle();
  EXPECT_EQ(second->Data(), std::vector<Frame>{Frame(broadcast.begin() + 3, broadcast.end())});
  EXPECT_TRUE(first->log.empty());
}

// The frames of the trace's packet records of `type`, each of which must
// name `channel` as its object; and the number of text lines that hold
// `text`, when one is given.
struct TracedFrames {
  std::vector<Frame> frames;
  int lines = 0;
};
TracedFrames ReadTrace(const std::vector<uint8_t>& trace, uint16_t type, DChannel* channel,
                       const char* text = nullptr) {
  const auto channelId = uint32_t(reinterpret_cast<uintptr_t>(static_cast<MsgTarget*>(channel)));
  TracedFrames traced;
  TraceRecordReader reader(trace.data(), trace.size());
  TraceRecordView view;
  while (reader.Next(&view)) {
    const std::string payload(reinterpret_cast<const char*>(view.payload), view.header.length);
    if (text && view.header.type == TRACE_TEXT && payload.find(text) != std::string::npos) ++traced.lines;
    if (view.header.type != type) continue;
    EXPECT_GE(view.header.length, 4u);
    if (view.header.length < 4) continue;
    uint32_t id;
    std::memcpy(&id, view.payload, 4);
    EXPECT_EQ(id, channelId);
    traced.frames.emplace_back(view.payload + 4, view.payload + view.header.length);
  }
  return traced;
}

// What the line's applications asked to hear of the D channel.
class FrameListener : public ApplicationEvents {
 public:
  explicit FrameListener(std::function<void()> onFrame) : RefObject("FrameListener"), onFrame_(std::move(onFrame)) {}
  uint32_t LineInterest(Controller*) const override { return InterestInLineEvent(0) | kInterestDChannelFrames; }
  void LineEventInd(Controller*, uint32_t kind, const void* data, uint32_t length) override {
    if (kind != 0) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    lineEvents.emplace_back(bytes, bytes + length);
  }
  void DChannelRxInd(Controller*, uint16_t, uint16_t, Packet* packet) override {
    received.push_back(Flatten(packet));
    onFrame_();
  }
  void DChannelTxInd(Controller*, uint16_t, uint16_t, Packet* packet) override { sent.push_back(Flatten(packet)); }
  std::vector<Frame> lineEvents;
  std::vector<Frame> received;
  std::vector<Frame> sent;

 private:
  std::function<void()> onFrame_;
};

// Each received frame is traced once as the D channel receives it and heard
// once by the line's listeners, before the data link acts on it; a frame
// received with a CRC error is traced with a line of text and goes no
// further.
TEST_F(LapdUserTest, ReceivedFramesAreTracedAndHeardOnceBeforeTheLinkActs) {
  Layer3Recorder* l3 = Established();
  CallRefLAPD* link = l3->Link();
  std::vector<uint16_t> vrWhenHeard;
  RefPtr<FrameListener> listener(new (MORVANE_HERE) FrameListener([&] { vrWhenHeard.push_back(link->Vr()); }));
  listener->AddRef();  // the map's reference
  ApplicationMap.Insert(uintptr_t(listener.get()), static_cast<ApplicationEvents*>(listener.get()));
  ApplicationInterestChanged();
  DrainTrace();
  trace_.clear();

  const Frame good = I(kNetCmd, 0, 1, false, ReleaseComplete(0x81));
  const Frame broken = I(kNetCmd, 1, 1, false, StatusEnquiry(0x81));
  line_->dchannel->ReceiveData(good.data(), uint16_t(good.size()), 0);
  line_->dchannel->ReceiveData(broken.data(), uint16_t(broken.size()), kReceiveCrcError);
  Settle();
  ApplicationMap.Remove(uintptr_t(listener.get()));
  listener->Release();
  ApplicationInterestChanged();

  EXPECT_EQ(listener->received, (std::vector<Frame>{good, broken}));
  EXPECT_EQ(listener->lineEvents, (std::vector<Frame>{good, broken}));
  EXPECT_EQ(vrWhenHeard, (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(l3->Data(), std::vector<Frame>{ReleaseComplete(0x81)});
  EXPECT_EQ(link->Vr(), 1);

  DrainTrace();
  const TracedFrames traced = ReadTrace(trace_, TRACE_D_RX, line_->dchannel.get(), "CRC error in packet");
  EXPECT_EQ(traced.frames, (std::vector<Frame>{good, broken}));
  EXPECT_EQ(traced.lines, 1);
}

// Every frame sent, whether it waited for layer 1 behind the activation or
// went out at once, is traced once as the D channel sends it and heard once
// by the line's listeners; and layer 1 goes once the last frame has gone
// and the link is released.
TEST_F(LapdUserTest, SentFramesAreTracedAndHeardOnceEach) {
  RefPtr<FrameListener> listener(new (MORVANE_HERE) FrameListener([] {}));
  listener->AddRef();  // the map's reference
  ApplicationMap.Insert(uintptr_t(listener.get()), static_cast<ApplicationEvents*>(listener.get()));
  ApplicationInterestChanged();
  DrainTrace();
  trace_.clear();

  Layer3Recorder* l3 = Terminal();
  l3->Connect();
  Settle();
  PeerSends(U(kNetResp, 0x73));
  l3->Send(StatusEnquiry(0x01));
  Settle();
  PeerSends(S(kNetResp, lapd::kRR, 1, false));
  l3->Disconnect();
  Settle();
  PeerSends(U(kNetResp, 0x73));
  ApplicationMap.Remove(uintptr_t(listener.get()));
  listener->Release();
  ApplicationInterestChanged();

  const std::vector<Frame> sent = Sent();
  EXPECT_EQ(sent, (std::vector<Frame>{U(kOurCmd, 0x7F), I(kOurCmd, 0, 0, false, StatusEnquiry(0x01)),
                                      U(kOurCmd, 0x53)}));
  EXPECT_EQ(listener->sent, sent);
  EXPECT_EQ(Dispatcher()->FramesInFlight(), 0);
  EXPECT_EQ(Dispatcher()->State(), DispatchLAPD::kDeactivating);

  DrainTrace();
  EXPECT_EQ(ReadTrace(trace_, TRACE_D_TX, line_->dchannel.get()).frames, sent);
}

}  // namespace
}  // namespace morvane::testing
