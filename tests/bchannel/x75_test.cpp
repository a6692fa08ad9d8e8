// ctest-labels: x75 channel
// B2X75, the X.75 single link procedure: the frames it sends to the channel
// and the indications it gives its user, driven frame by frame on the
// settable clock. Link set-up from both sides with their addresses, the
// SABM retries ending in 0x3302, the window, REJ recovery, polls in timer
// recovery, local busy, resets and releases, and the frames that are too
// short or unknown.
#include "morvane/bchannel/x75.h"

#include <gtest/gtest.h>

#include <vector>

#include "morvane/core/packet.h"
#include "tests/bchannel/x75_env.h"
#include "tests/signalling/signalling_env.h"

namespace morvane {
namespace {

using namespace x75test;

class X75Test : public testing::SignallingTest {
 protected:
  void SetUp() override {
    testing::SignallingTest::SetUp();
    InstallX75();
    line = MakeLine({});
    channel = RefPtr<FrameChannel>(new (MORVANE_HERE) FrameChannel(line.get()));
  }
  void TearDown() override {
    link.Reset();
    upper.Reset();
    channel.Reset();
    ASSERT_TRUE(RunWorkerUntilIdle());
    line.Reset();
    testing::SignallingTest::TearDown();
  }

  ObjectOrInfo Create(uint8_t window, uint8_t addressA = 3, uint8_t addressB = 1) {
    BProtocol protocol;
    protocol.SetDefault();
    protocol.b2Config[0] = addressA;
    protocol.b2Config[1] = addressB;
    protocol.b2Config[3] = window;
    RefPtr<testing::FakePlci> plci(new (MORVANE_HERE) testing::FakePlci(line.get(), &protocol));
    ObjectOrInfo result = 0;
    testing::AsPlci(plci.get(), [&] { result = B2X75::Create(channel.get(), 64); });
    return result;
  }

  void Build(uint8_t window = 7) {
    const ObjectOrInfo result = Create(window);
    ASSERT_FALSE(IsInfoResult(result));
    link = ResultObject<B2X75>(result);
    link->SetUser(upper.get());
  }

  // The channel comes up: the caller asks for the link first.
  void ChannelUp() {
    PostMessage(link.get(), channel.get(), MSG_CONNECT_IND, 0);
    Run();
  }
  void Run() { ASSERT_TRUE(RunWorkerUntilIdle()); }
  void Feed(std::vector<uint8_t> frame) {
    RefPtr<Packet> packet(new (MORVANE_HERE) BufferPacket(frame.data(), uint16_t(frame.size()), nullptr));
    packet->SetInfo(kReceiveGood);  // a received frame's info is its status
    PostPacket(link.get(), channel.get(), MSG_DATA_IND, packet.get());
    Run();
  }
  void Send(std::vector<uint8_t> data) {
    RefPtr<Packet> packet(new (MORVANE_HERE) BufferPacket(data.data(), uint16_t(data.size()), nullptr));
    PostPacket(link.get(), upper.get(), MSG_DATA_REQ, packet.get());
    Run();
  }

  // A calling link, established: SABM out to address 1, UA in.
  void EstablishAsCaller(uint8_t window = 7) {
    Build(window);
    PostMessage(link.get(), upper.get(), MSG_CONNECT_REQ, 0);
    Run();
    ChannelUp();
    ASSERT_EQ(channel->TakeFrames(), Frames({{0x01, 0x3F}}));
    Feed({0x01, 0x73});
    ASSERT_EQ(link->State(), 8);
    ASSERT_EQ(upper->TakeCodes(), (std::vector<Event>{{MSG_CONNECT_CONF, 0}}));
  }

  RefPtr<testing::SignallingLine> line;
  RefPtr<FrameChannel> channel;
  RefPtr<LinkUser> upper{new (MORVANE_HERE) LinkUser()};
  RefPtr<B2X75> link;
};

// A caller: I frames go to address 1 (B) and carry this side's N(S) and
// N(R); responses go with address 3 (A).
constexpr uint8_t kCmd = 0x01;
constexpr uint8_t kRsp = 0x03;

TEST_F(X75Test, CallerAndAnswererUseOppositeAddressPairs) {
  EstablishAsCaller();
  EXPECT_EQ(link->CommandAddress(), 0x01);
  EXPECT_EQ(link->ResponseAddress(), 0x03);
  // The answering side: SABM from the far end in state 3, UA with F = 1 and
  // the link indicated to the user.
  link.Reset();
  channel = RefPtr<FrameChannel>(new (MORVANE_HERE) FrameChannel(line.get()));
  upper = RefPtr<LinkUser>(new (MORVANE_HERE) LinkUser());
  Build();
  ChannelUp();
  Feed({0x01, 0x3F});
  EXPECT_EQ(channel->TakeFrames(), Frames({{0x01, 0x73}}));
  EXPECT_EQ(link->State(), 8);
  EXPECT_EQ(link->CommandAddress(), 0x03);
  EXPECT_EQ(link->ResponseAddress(), 0x01);
  EXPECT_EQ(upper->TakeCodes(), (std::vector<Event>{{MSG_CONNECT_IND, 0}}));
}

TEST_F(X75Test, ElevenSabmsThenTheSetUpFailsWith3302) {
  Build();
  PostMessage(link.get(), upper.get(), MSG_CONNECT_REQ, 0);
  Run();
  EXPECT_EQ(channel->TakeCodes(), std::vector<uint16_t>{MSG_CONNECT_REQ});
  ChannelUp();
  std::vector<uint64_t> sabmAt;
  uint64_t now = 0;
  auto collect = [&] {
    for (const auto& frame : channel->TakeFrames()) {
      EXPECT_EQ(frame, (std::vector<uint8_t>{0x01, 0x3F}));
      sabmAt.push_back(now);
    }
  };
  collect();
  while (now < 40000 && upper->codes.empty()) {
    AdvanceClockAndRun(500);
    now += 500;
    collect();
  }
  // The first waits 1000 ms, each of the ten retries 3000 ms.
  std::vector<uint64_t> expected{0};
  for (uint64_t at = 1000; expected.size() < 11; at += 3000) expected.push_back(at);
  EXPECT_EQ(sabmAt, expected);
  EXPECT_EQ(now, 31000u);
  EXPECT_EQ(upper->TakeCodes(), (std::vector<Event>{{MSG_DISCONNECT_IND, B2X75::kReasonLinkFailed}}));
  EXPECT_EQ(link->State(), 3);
  EXPECT_FALSE(link->T1Running());
}

TEST_F(X75Test, WindowOfSevenHoldsTheEighthFrameUntilAnAcknowledgement) {
  EstablishAsCaller();
  for (uint8_t i = 0; i < 8; ++i) Send({i});
  Frames sent = channel->TakeFrames();
  ASSERT_EQ(sent.size(), 7u);
  for (uint8_t i = 0; i < 7; ++i) EXPECT_EQ(sent[i], (std::vector<uint8_t>{kCmd, uint8_t(i << 1), i})) << int(i);
  EXPECT_EQ(link->Queued(), 1u);
  // RR response acknowledging N(S) 0: one confirmation, the eighth goes.
  Feed({kCmd, 0x21});
  EXPECT_EQ(channel->TakeFrames(), Frames({{kCmd, 0x0E, 7}}));
  EXPECT_EQ(upper->TakeCodes(), (std::vector<Event>{{MSG_DATA_CONF, 0}}));
  // Everything acknowledged at once: seven confirmations, none discarded.
  Feed({kCmd, 0x01});
  EXPECT_EQ(upper->confirmed, 8u);
  EXPECT_EQ(upper->discarded, 0u);
  EXPECT_FALSE(link->T1Running());
}

TEST_F(X75Test, OutOfSequenceFrameIsRejectedOnceAndTheGapRecovers) {
  EstablishAsCaller();
  Feed({kRsp, 0x02, 'b'});  // N(S) 1, expected 0
  EXPECT_EQ(channel->TakeFrames(), Frames({{kRsp, 0x09}}));  // REJ N(R) 0, F 0
  EXPECT_EQ(link->State(), 9);
  Feed({kRsp, 0x04, 'c'});  // still out of sequence: no second REJ
  EXPECT_TRUE(channel->TakeFrames().empty());
  Feed({kRsp, 0x00, 'a'});  // in sequence: accepted, RR N(R) 1
  EXPECT_EQ(channel->TakeFrames(), Frames({{kRsp, 0x21}}));
  EXPECT_EQ(link->State(), 8);
  EXPECT_EQ(upper->received, (std::vector<std::vector<uint8_t>>{{'a'}}));
}

// Supervisory commands with P = 1 are answered at once with F = 1, and the
// receive-ready code tells local busy.
TEST_F(X75Test, PollIsAnsweredWithFinalAndLocalBusyWithRnr) {
  EstablishAsCaller(2);
  Feed({kRsp, 0x11});  // RR command, P = 1
  EXPECT_EQ(channel->TakeFrames(), Frames({{kRsp, 0x11}}));
  // Two fields held by the user (k = 2): RNR from then on.
  upper->holdFields = true;
  Feed({kRsp, 0x00, 'x'});
  Feed({kRsp, 0x02, 'y'});
  EXPECT_TRUE(link->LocalBusy());
  EXPECT_EQ(channel->TakeFrames(), Frames({{kRsp, 0x21}, {kRsp, 0x45}}));
  Feed({kRsp, 0x11});
  EXPECT_EQ(channel->TakeFrames(), Frames({{kRsp, 0x55}}));
  // Releasing one field clears the busy condition with an RR.
  upper->ReleaseFields(1);
  Run();
  EXPECT_FALSE(link->LocalBusy());
  EXPECT_EQ(channel->TakeFrames(), Frames({{kRsp, 0x41}}));
  upper->ReleaseFields(1);
  Run();
}

TEST_F(X75Test, T1PollsAndTheFinalRetransmitsFromItsNr) {
  EstablishAsCaller();
  Send({'p'});
  Send({'q'});
  channel->TakeFrames();
  AdvanceClockAndRun(B2X75::kT1Ms);
  EXPECT_EQ(channel->TakeFrames(), Frames({{kCmd, 0x11}}));  // RR command, P = 1
  EXPECT_EQ(link->State(), 12);
  // RR response F = 1 with N(R) 1: 'p' confirmed, 'q' sent again as N(S) 1.
  Feed({kCmd, 0x31});
  EXPECT_EQ(link->State(), 8);
  EXPECT_EQ(channel->TakeFrames(), Frames({{kCmd, 0x02, 'q'}}));
  EXPECT_EQ(upper->confirmed, 1u);
}

TEST_F(X75Test, TenPollsWithoutAnswerResetTheLink) {
  EstablishAsCaller();
  Send({'p'});
  channel->TakeFrames();
  for (int poll = 1; poll <= 10; ++poll) {
    AdvanceClockAndRun(B2X75::kT1Ms);
    EXPECT_EQ(channel->TakeFrames(), Frames({{kCmd, 0x11}})) << poll;
  }
  AdvanceClockAndRun(B2X75::kT1Ms);
  EXPECT_EQ(channel->TakeFrames(), Frames({{kCmd, 0x3F}}));
  EXPECT_EQ(link->State(), 5);
  // The reset's UA: the block outstanding is confirmed as not sent.
  Feed({kCmd, 0x73});
  EXPECT_EQ(link->State(), 8);
  EXPECT_EQ(upper->discarded, 1u);
  EXPECT_EQ(link->SendState(), 0);
}

TEST_F(X75Test, SabmWhileConnectedRestartsTheNumbersWithoutNewIndication) {
  EstablishAsCaller();
  Feed({kRsp, 0x00, 'a'});
  Send({'z'});
  channel->TakeFrames();
  upper->TakeCodes();
  Feed({kRsp, 0x3F});
  EXPECT_EQ(channel->TakeFrames(), Frames({{kRsp, 0x73}}));
  EXPECT_EQ(link->State(), 8);
  EXPECT_EQ(link->SendState(), 0);
  EXPECT_EQ(link->ReceiveState(), 0);
  EXPECT_EQ(upper->TakeCodes(), (std::vector<Event>{{MSG_DATA_CONF, 0}}));
  EXPECT_EQ(upper->discarded, 1u);
}

TEST_F(X75Test, DiscIsAnsweredWithUaAndIndicatedWithReasonZero) {
  EstablishAsCaller();
  Feed({kRsp, 0x53});
  EXPECT_EQ(channel->TakeFrames(), Frames({{kRsp, 0x73}}));
  EXPECT_EQ(upper->TakeCodes(), (std::vector<Event>{{MSG_DISCONNECT_IND, 0}}));
  EXPECT_EQ(link->State(), 3);
}

TEST_F(X75Test, DisconnectRequestSendsDiscAndDmEndsIt) {
  EstablishAsCaller();
  PostMessage(link.get(), upper.get(), MSG_DISCONNECT_REQ, 0);
  Run();
  EXPECT_EQ(channel->TakeFrames(), Frames({{kCmd, 0x53}}));
  Feed({kCmd, 0x1F});  // DM, F = 1
  EXPECT_EQ(upper->TakeCodes(), (std::vector<Event>{{MSG_DISCONNECT_IND, B2X75::kReasonLinkFailed}}));
  EXPECT_EQ(link->State(), 3);
}

TEST_F(X75Test, DataBeforeTheLinkIsUpIsConfirmedDiscarded) {
  Build();
  Send({1, 2, 3});
  EXPECT_TRUE(channel->TakeFrames().empty());
  EXPECT_EQ(upper->discarded, 1u);
}

// Frames too short to carry a control octet, or of the wrong length for
// their kind, reset a connected link; unknown control octets are dropped.
struct BadFrameCase {
  const char* name;
  std::vector<uint8_t> frame;
  bool resets;
};

TEST_F(X75Test, ShortAndUnknownFramesWhileConnected) {
  const BadFrameCase cases[] = {
      {"empty", {}, true},
      {"address only", {kRsp}, true},
      {"RR with information", {kRsp, 0x01, 0x00}, true},
      {"SABM with information", {kRsp, 0x3F, 0x00}, true},
      {"FRMR too short", {kRsp, 0x87, 0x00}, true},
      {"unknown unnumbered", {kRsp, 0x03}, false},
      {"unknown supervisory", {kRsp, 0x0D}, false},
  };
  for (const BadFrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    link.Reset();
    channel = RefPtr<FrameChannel>(new (MORVANE_HERE) FrameChannel(line.get()));
    upper = RefPtr<LinkUser>(new (MORVANE_HERE) LinkUser());
    EstablishAsCaller();
    Feed(c.frame);
    if (c.resets) {
      EXPECT_EQ(link->State(), 5);
      EXPECT_EQ(channel->TakeFrames(), Frames({{kCmd, 0x3F}}));
    } else {
      EXPECT_EQ(link->State(), 8);
      EXPECT_TRUE(channel->TakeFrames().empty());
    }
    link->SetUser(nullptr);
  }
}

// Hostile peers on an established link: invalid N(R) resets it, floods of
// SABM or RNR leave it answering in bounds.
TEST_F(X75Test, HostilePeers) {
  struct Case {
    const char* name;
    int blocks;          // sent by us before the peer's frames
    Frame frame;         // from the peer
    int repeat;
    uint8_t state;       // afterwards
    Frame lastAnswer;    // our last frame (empty: none)
  };
  const Case cases[] = {
      {"RR with N(R) never sent", 0, {kCmd, 0x61}, 1, 5, {kCmd, 0x3F}},
      {"I with N(R) never sent", 0, {kRsp, 0x60, 'x'}, 1, 5, {kCmd, 0x3F}},
      {"REJ with N(R) beyond V(S)", 1, {kCmd, 0x49}, 1, 5, {kCmd, 0x3F}},
      {"SABM flood", 1, {kRsp, 0x3F}, 40, 8, {kRsp, 0x73}},
      {"RNR flood", 2, {kCmd, 0x05}, 40, 10, {kCmd, 0x02, 1}},
      {"RR poll flood", 0, {kRsp, 0x11}, 40, 8, {kRsp, 0x11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.Reset();
    channel = RefPtr<FrameChannel>(new (MORVANE_HERE) FrameChannel(line.get()));
    upper = RefPtr<LinkUser>(new (MORVANE_HERE) LinkUser());
    EstablishAsCaller();
    for (int i = 0; i < c.blocks; ++i) Send({uint8_t(i)});
    Frames sent;
    for (int i = 0; i < c.repeat; ++i) {
      Feed(c.frame);
      for (Frame& f : channel->TakeFrames()) sent.push_back(std::move(f));
    }
    EXPECT_EQ(link->State(), c.state);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), c.lastAnswer);
    EXPECT_LE(sent.size(), size_t(c.repeat) + size_t(c.blocks) + 1) << "one answer per frame at most";
    EXPECT_LE(link->Outstanding(), link->Window());
    link->SetUser(nullptr);
  }
}

// An FRMR from the far end resets the link when it rejects an I, a
// supervisory or (outside timer recovery) a UA frame of ours; one that
// rejects SABM, DISC, DM or FRMR changes nothing.
TEST_F(X75Test, FrameRejectResetsByTheRejectedControlField) {
  struct Case {
    const char* name;
    uint8_t rejected;  // the first information octet of the FRMR
    bool inRecovery;   // received in timer recovery (state 12)
    bool resets;
  };
  const Case cases[] = {
      {"I", 0x00, false, true},           {"RR", 0x01, false, true},     {"REJ", 0x09, false, true},
      {"UA", 0x63, false, true},          {"UA in recovery", 0x73, true, false},
      {"I in recovery", 0x02, true, true}, {"SABM", 0x2F, false, false}, {"DISC", 0x53, false, false},
      {"DM", 0x1F, false, false},         {"FRMR", 0x87, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.Reset();
    channel = RefPtr<FrameChannel>(new (MORVANE_HERE) FrameChannel(line.get()));
    upper = RefPtr<LinkUser>(new (MORVANE_HERE) LinkUser());
    EstablishAsCaller();
    if (c.inRecovery) {
      Send({'p'});
      AdvanceClockAndRun(B2X75::kT1Ms);
      ASSERT_EQ(link->State(), 12);
    }
    channel->TakeFrames();
    const uint8_t state = link->State();
    Feed({kCmd, 0x87, c.rejected, 0x00, 0x00});
    if (c.resets) {
      EXPECT_EQ(link->State(), 5);
      EXPECT_EQ(channel->TakeFrames(), Frames({{kCmd, 0x3F}}));
    } else {
      EXPECT_EQ(link->State(), state);
      EXPECT_TRUE(channel->TakeFrames().empty());
    }
    link->SetUser(nullptr);
  }
}

TEST_F(X75Test, ClassifiesByControlOctetAndLength) {
  struct Case {
    std::vector<uint8_t> frame;
    int input;
  };
  const Case cases[] = {
      {{}, 22},           {{1}, 22},          {{1, 0x00}, 20},     {{1, 0x10, 9, 9}, 20},
      {{1, 0x21}, 17},    {{1, 0xE5}, 19},    {{1, 0x09}, 18},     {{1, 0x2F}, 12},
      {{1, 0x3F}, 12},    {{1, 0x1F}, 15},    {{1, 0x43}, 13},     {{1, 0x73}, 14},
      {{1, 0x87, 0, 0, 0}, 16}, {{1, 0x97, 0, 0}, 22}, {{1, 0x0D}, -1}, {{1, 0xFF}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(B2X75::Classify(c.frame.data(), uint32_t(c.frame.size())), c.input)
        << ::testing::PrintToString(c.frame);
  }
}

TEST_F(X75Test, WindowOutsideOneToSevenIsRefused) {
  for (uint8_t window : {0, 8, 127, 255}) {
    EXPECT_EQ(Create(window), ObjectOrInfo{0x3005}) << int(window);
  }
  const ObjectOrInfo ok = Create(1);
  ASSERT_FALSE(IsInfoResult(ok));
  link = ResultObject<B2X75>(ok);
}

TEST_F(X75Test, BusyChannelIsRefused) {
  Build();
  EXPECT_EQ(Create(7), ObjectOrInfo{0x2001});
}

}  // namespace
}  // namespace morvane
