// ctest-labels: lapd mainroad
// A layer 3 that takes its link's frames and confirmations by a call instead
// of a message: it hears everything in the order the messages would have
// brought it, and a DSS1 dispatcher acts on such a frame as on its message.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "morvane/signalling/dss1.h"
#include "morvane/signalling/lapd.h"
#include "tests/signalling/lapd_env.h"

namespace morvane::testing {
namespace {

using State = LapdMachine::State;

using namespace lapd_test_frames;

// A layer 3 that may take its link's frames and confirmations straight, as
// DSS1's dispatcher does, and notes which way each came.
class StraightRecorder : public Layer3Recorder, public StraightLinkUser {
 public:
  void TakeStraight(uint16_t code, Packet* packet) override {
    log.push_back({code, 0, Flatten(packet), packet->Flags(), packet->Info()});
    straight.push_back(true);
  }
  void MessageProc(Message* message) override {
    Layer3Recorder::MessageProc(message);
    straight.push_back(false);
    if (Link() && message->sender == static_cast<MsgTarget*>(Link())) Link()->TookPost(this);
  }
  std::vector<bool> straight;
};

// What the layer 3 hears after `steps`, all of which happen before the
// driver task runs: each a frame the peer sends, a message layer 3 sends
// down or layer 3's request to establish.
struct Step {
  enum Kind { kPeer, kSend, kConnect } kind;
  Frame frame;
};

struct OrderCase {
  const char* name;
  bool reestablish;  // Layer2State 3: a DISC is answered and the link established again
  bool sendFirst;    // layer 3 has an I frame outstanding before the steps
  std::vector<Step> steps;
  std::vector<uint16_t> heard;
  std::vector<bool> straight;  // with a straight user: which came by a call
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class LapdStraightOrderTest : public LapdTest, public ::testing::WithParamInterface<OrderCase> {
 protected:
  // An established terminal link whose layer 3 takes frames straight or not.
  StraightRecorder* Established(bool straight, bool reestablish) {
    Bytes options = Dword(cfgkey::TEIValue, 1);
    if (reestablish) {
      const Bytes mode = Dword(cfgkey::Layer2State, 3);
      options.insert(options.end(), mode.begin(), mode.end());
    }
    MakeLine(false, {options});
    const ObjectOrInfo result = line_->CreateDataLink(0xFF);
    EXPECT_FALSE(IsInfoResult(result));
    if (IsInfoResult(result)) return nullptr;
    RefPtr<StraightRecorder> recorder(new (MORVANE_HERE) StraightRecorder());
    recorder->link = ResultObject<LayerObject>(result);
    recorder->link->SetUser(recorder.get());
    if (straight) recorder->Link()->DeliverStraightTo(recorder.get(), recorder.get());
    users_.push_back(recorder);
    recorder->Connect();
    Settle();
    EXPECT_EQ(Sent(), std::vector<Frame>{U(kOurCmd, 0x7F)});
    PeerSends(U(kNetResp, 0x73));
    EXPECT_EQ(recorder->Link()->State(), uint8_t(State::Established));
    recorder->log.clear();
    recorder->straight.clear();
    return recorder.get();
  }

  void Run(StraightRecorder* l3, const OrderCase& c) {
    if (c.sendFirst) {
      l3->Send(StatusEnquiry(0x01));
      Settle();
      EXPECT_EQ(Sent(), std::vector<Frame>{I(kOurCmd, 0, 0, false, StatusEnquiry(0x01))});
    }
    for (const Step& step : c.steps) {
      if (step.kind == Step::kPeer) {
        line_->dchannel->ReceiveData(step.frame.data(), uint16_t(step.frame.size()), 0);
      } else if (step.kind == Step::kSend) {
        l3->Send(step.frame);
      } else {
        l3->Connect();
      }
    }
    Settle();
  }
};

// The same steps with a layer 3 that takes frames by message and with one
// that takes them straight: the straight one hears the same things in the
// same order, by a call only while nothing posted to it was still untaken,
// and sends the same frames. Once it has taken what was posted, frames come
// straight again.
TEST_P(LapdStraightOrderTest, HearsWhatMessagesWouldBringInTheirOrder) {
  const OrderCase& c = GetParam();
  StraightRecorder* plain = Established(false, c.reestablish);
  ASSERT_NE(plain, nullptr);
  Run(plain, c);
  const std::vector<Heard> expected = plain->log;
  const std::vector<Frame> expectedSent = Sent();
  EXPECT_EQ(plain->Codes(), c.heard);
  EXPECT_EQ(plain->straight, std::vector<bool>(c.heard.size(), false));
  TearDown();
  SetUp();

  StraightRecorder* l3 = Established(true, c.reestablish);
  ASSERT_NE(l3, nullptr);
  CallRefLAPD* link = l3->Link();
  ASSERT_TRUE(link->DeliversStraight());
  Run(l3, c);
  EXPECT_EQ(Sent(), expectedSent);
  ASSERT_EQ(l3->log.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(l3->log[i].code, expected[i].code) << i;
    EXPECT_EQ(l3->log[i].parameter, expected[i].parameter) << i;
    EXPECT_EQ(l3->log[i].bytes, expected[i].bytes) << i;
    EXPECT_EQ(l3->log[i].flags, expected[i].flags) << i;
  }
  EXPECT_EQ(l3->straight, c.straight);
  EXPECT_EQ(link->UserPosts(), 0u);

  l3->log.clear();
  l3->straight.clear();
  const Frame next = I(kNetCmd, uint8_t(link->Vr()), uint8_t(link->Vs()), false, ReleaseComplete(0x81));
  PeerSends(next);
  EXPECT_EQ(l3->Data(), std::vector<Frame>{ReleaseComplete(0x81)});
  EXPECT_EQ(l3->straight, std::vector<bool>{true});
}

Frame Oversized() { return Frame(lapd::kMaxInformation + 1, 0x55); }

INSTANTIATE_TEST_SUITE_P(
    Steps, LapdStraightOrderTest,
    ::testing::Values(
        OrderCase{"IFrameAlone", false, false, {{Step::kPeer, I(kNetCmd, 0, 0, false, StatusEnquiry(0x81))}}, {MSG_DATA_IND},
                  {true}},
        OrderCase{"AcknowledgementAndIFrame",
                  false,
                  true,
                  {{Step::kPeer, I(kNetCmd, 0, 1, false, StatusEnquiry(0x81))}},
                  {MSG_DATA_CONF, MSG_DATA_IND},
                  {true, true}},
        OrderCase{"IFrameBehindAnEstablishIndication",
                  false,
                  false,
                  {{Step::kConnect, {}}, {Step::kPeer, U(kNetResp, 0x73)}, {Step::kPeer, I(kNetCmd, 0, 0, false, StatusEnquiry(0x81))}},
                  {MSG_CONNECT_IND, MSG_DATA_IND},
                  {false, false}},
        OrderCase{"IFrameBehindAReleaseIndication",
                  true,
                  false,
                  {{Step::kPeer, U(kNetCmd, 0x53)},
                   {Step::kPeer, U(kNetResp, 0x73)},
                   {Step::kPeer, I(kNetCmd, 0, 0, false, StatusEnquiry(0x81))}},
                  {MSG_DISCONNECT_IND, MSG_CONNECT_IND, MSG_DATA_IND},
                  {false, false, false}},
        OrderCase{"IFrameBehindAFrameThatWentByMessage",
                  false,
                  false,
                  {{Step::kSend, Oversized()},
                   {Step::kPeer, I(kNetCmd, 0, 0, false, StatusEnquiry(0x81))},
                   {Step::kPeer, I(kNetCmd, 1, 0, false, ReleaseComplete(0x81))}},
                  {MSG_DATA_CONF, MSG_DATA_IND, MSG_DATA_IND},
                  {false, false, false}},
        OrderCase{"IFrameThenTheQueueAResetDiscards",
                  false,
                  true,
                  {{Step::kPeer, I(kNetCmd, 0, 0, false, StatusEnquiry(0x81))}, {Step::kPeer, U(kNetCmd, 0x7F)}},
                  {MSG_DATA_IND, MSG_DATA_CONF},
                  {true, true}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// A user that stops being the link's user is no longer handed anything
// straight: the new one hears by message until it asks itself.
TEST_F(LapdTest, AnotherUserOfTheLinkHearsByMessage) {
  Bytes preset = Dword(cfgkey::TEIValue, 1);
  MakeLine(false, {preset});
  const ObjectOrInfo result = line_->CreateDataLink(0xFF);
  ASSERT_FALSE(IsInfoResult(result));
  RefPtr<StraightRecorder> first(new (MORVANE_HERE) StraightRecorder());
  RefPtr<StraightRecorder> second(new (MORVANE_HERE) StraightRecorder());
  first->link = ResultObject<LayerObject>(result);
  CallRefLAPD* link = first->Link();
  link->SetUser(first.get());
  link->DeliverStraightTo(first.get(), first.get());
  EXPECT_TRUE(link->DeliversStraight());
  // Only the link's user may take frames straight.
  link->DeliverStraightTo(second.get(), second.get());
  EXPECT_FALSE(link->DeliversStraight());
  link->DeliverStraightTo(first.get(), first.get());
  second->link = first->link;
  link->SetUser(second.get());
  EXPECT_FALSE(link->DeliversStraight());
  first->link.Reset();
  users_.push_back(second);

  second->Connect();
  Settle();
  PeerSends(U(kNetResp, 0x73));
  PeerSends(I(kNetCmd, 0, 0, false, StatusEnquiry(0x81)));
  EXPECT_EQ(second->Codes(), (std::vector<uint16_t>{MSG_CONNECT_IND, MSG_DATA_IND}));
  EXPECT_EQ(second->straight, (std::vector<bool>{false, false}));
  EXPECT_TRUE(first->log.empty());
}

// ---------------------------------------------------------------------------
// DSS1 over the link

// The message lines of the trace that name DSS1's dispatcher as target,
// with every address blanked out (they differ from run to run).
std::vector<std::string> LinesToDss1(const std::vector<uint8_t>& trace) {
  std::vector<std::string> lines;
  TraceRecordReader reader(trace.data(), trace.size());
  TraceRecordView view;
  const std::regex address("[0-9A-F]{16}");
  while (reader.Next(&view)) {
    if (view.header.type != TRACE_TEXT_MSG) continue;
    std::string text(reinterpret_cast<const char*>(view.payload), view.header.length);
    text = text.c_str();  // up to the terminating zero
    if (text.find("-> DSS1 Dispatch") == std::string::npos) continue;
    lines.push_back(std::regex_replace(text, address, "P"));
  }
  return lines;
}

class LapdDss1Test : public LapdTest, public ::testing::WithParamInterface<bool> {};

// A RELEASE for a call reference DSS1 does not know is answered at once
// with RELEASE COMPLETE. Taken straight or by message, the frame is acted
// on alike: the same frames go out in the same order, the same message
// lines are traced for DSS1's dispatcher, and its link and busy count end
// as they did.
TEST_P(LapdDss1Test, AFrameAnsweredAtOnceIsHandledAsItsMessage) {
  const bool straight = GetParam();
  Bytes preset = Dword(cfgkey::TEIValue, 1);
  MakeLine(false, {preset});
  const ObjectOrInfo result = line_->CreateDataLink(0xFF);
  ASSERT_FALSE(IsInfoResult(result));
  RefPtr<LayerObject> link = ResultObject<LayerObject>(result);
  auto* lapd = static_cast<CallRefLAPD*>(link.get());
  RefPtr<DispatchDSS1> dss1(new (MORVANE_HERE) DispatchDSS1(line_.get(), link.get()));
  ASSERT_TRUE(dss1);
  ASSERT_TRUE(lapd->DeliversStraight());
  if (!straight) lapd->DeliverStraightTo(dss1.get(), nullptr);
  EXPECT_EQ(lapd->DeliversStraight(), straight);
  DrainTrace();
  trace_.clear();

  PeerSends(U(kNetCmd, 0x7F));
  EXPECT_EQ(Sent(), std::vector<Frame>{U(kOurResp, 0x73)});
  ASSERT_EQ(dss1->GetLinkState(), Dispatch::kUp);

  const Frame release = {0x08, 0x01, 0x05, 0x4D};
  const Frame releaseComplete = {0x08, 0x01, 0x85, 0x5A};
  PeerSends(I(kNetCmd, 0, 0, false, release));
  EXPECT_EQ(Sent(), (std::vector<Frame>{S(kOurResp, lapd::kRR, 1, false), I(kOurCmd, 0, 1, false, releaseComplete)}));
  EXPECT_EQ(dss1->Busy(), 1);
  PeerSends(S(kNetResp, lapd::kRR, 1, false));
  EXPECT_EQ(dss1->Busy(), 0);
  EXPECT_TRUE(dss1->IdleTimerRunning());
  EXPECT_EQ(lapd->UserPosts(), 0u);

  DrainTrace();
  EXPECT_EQ(LinesToDss1(trace_), (std::vector<std::string>{
                                     "LAPD CallRef (P) -> DSS1 Dispatch (P) [0002,00000000,P]",
                                     "LAPD CallRef (P) -> DSS1 Dispatch (P) [000A,00000000,P]",
                                     "LAPD CallRef (P) -> DSS1 Dispatch (P) [0009,00000000,P]",
                                 }));
}

INSTANTIATE_TEST_SUITE_P(Delivery, LapdDss1Test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Straight" : "ByMessage");
                         });

}  // namespace
}  // namespace morvane::testing
