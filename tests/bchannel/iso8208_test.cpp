// ctest-labels: x75 channel
// The ISO 8208 packet layer and its virtual calls over a recording link, on
// the settable clock: the restart procedure and its timers (2 s, 182 s,
// release at 362 s), channel 0 diagnostics, channel allocation, the window
// and the Q/M/D bits of DATA, resets as ISO 8208 has them, clearing, the
// timers that end a call whose far end stays silent; and, as tables, the
// classification of packets, the facility walk and the bounds of the B3
// configuration.
#include "morvane/bchannel/iso8208.h"

#include <gtest/gtest.h>

#include <vector>

#include "morvane/core/packet.h"
#include "tests/bchannel/x75_env.h"
#include "tests/signalling/signalling_env.h"

namespace morvane {
namespace {

using namespace x75test;

// Stands in for the X.75 link: records what it is asked and confirms every
// packet at once.
class LinkRecorder : public LayerObject {
 public:
  LinkRecorder() : RefObject("LinkRecorder"), LayerObject("LinkRecorder", 0, 0) {}
  void MessageProc(Message* message) override {
    if (message->code == MSG_DATA_REQ) {
      packets.push_back(Flatten(message->packet));
      if (confirm) {
        PostPacket(User(), this, MSG_DATA_CONF, message->packet);
      } else {
        held.emplace_back(message->packet);
      }
    } else {
      codes.push_back(message->code);
    }
  }
  Frames Take() { return std::exchange(packets, {}); }
  std::vector<uint16_t> TakeCodes() { return std::exchange(codes, {}); }
  void ConfirmHeld() {
    for (const RefPtr<Packet>& packet : std::exchange(held, {})) PostPacket(User(), this, MSG_DATA_CONF, packet.get());
  }
  std::vector<RefPtr<Packet>> held;
  Frames packets;
  std::vector<uint16_t> codes;
  bool confirm = true;
};

const Frame kRestartRequest{0x10, 0x00, 0xFB, 0x00, 0x00};
const Frame kRestartConfirmation{0x10, 0x00, 0xFF};

class Iso8208Test : public testing::SignallingTest {
 protected:
  void SetUp() override {
    testing::SignallingTest::SetUp();
    line = MakeLine({});
    channel = RefPtr<FrameChannel>(new (MORVANE_HERE) FrameChannel(line.get()));
  }
  void TearDown() override {
    // The link going releases the hold the packet level keeps on itself.
    EndAll();
    calls.clear();
    dispatcher.Reset();
    link.Reset();
    channel.Reset();
    ASSERT_TRUE(RunWorkerUntilIdle());
    line.Reset();
    testing::SignallingTest::TearDown();
  }

  // Ends every call and the hold the packet level keeps on itself while
  // its link is up, so that nothing outlives the test.
  void EndAll() {
    if (!dispatcher) return;
    if (dispatcher->State() != BDispatchISO::kLinkDown) FromLink(MSG_DISCONNECT_IND);
    for (const auto& call : calls)
      if (call->State() == BCallRefISO::kIdle) call->DisconnectB3Req(nullptr);
    Run();
  }

  void Build(iso8208::Config config = {}) {
    dispatcher = RefPtr<BDispatchISO>(BDispatchISO::CreateOver(link.get(), channel.get(), config));
    ASSERT_NE(dispatcher, nullptr);
  }
  void Run() { ASSERT_TRUE(RunWorkerUntilIdle()); }
  void Feed(Frame bytes) {
    RefPtr<Packet> packet(new (MORVANE_HERE) BufferPacket(bytes.data(), uint16_t(bytes.size()), nullptr));
    PostPacket(dispatcher.get(), link.get(), MSG_DATA_IND, packet.get());
    Run();
  }
  void FromLink(uint16_t code, int32_t parameter = 0) {
    PostMessage(dispatcher.get(), link.get(), code, parameter);
    Run();
  }

  // The packet level asked for by a call and made ready: the link comes
  // up, our RESTART REQUEST at 2 s is confirmed.
  void Ready() {
    FromLink(MSG_CONNECT_CONF);
    AdvanceClockAndRun(BDispatchISO::kStartupMs);
    ASSERT_EQ(link->Take(), Frames{kRestartRequest});
    Feed(kRestartConfirmation);
    ASSERT_EQ(dispatcher->State(), BDispatchISO::kReady);
  }

  // An outgoing call in data transfer on its channel.
  RefPtr<BCallRefISO> ConnectedCall(Frame callConnected = {}) {
    auto call = Outgoing();
    if (!call) return call;
    call->ConnectB3Req(nullptr);
    Run();
    if (dispatcher->State() == BDispatchISO::kLinkRequested) Ready();
    const uint8_t lc = uint8_t(call->Channel());
    EXPECT_EQ(link->Take(), (Frames{{0x10, lc, 0x0B, 0x00, 0x00}}));  // CALL REQUEST
    if (callConnected.empty()) callConnected = {0x10, lc, 0x0F};
    Feed(callConnected);
    EXPECT_EQ(call->State(), BCallRefISO::kData);
    return call;
  }
  RefPtr<BCallRefISO> Outgoing() {
    const ObjectOrInfo result = dispatcher->CreateCallRef();
    if (IsInfoResult(result)) return {};
    RefPtr<BCallRefISO> call(ResultObject<BCallRefISO>(result));
    calls.push_back(call);
    return call;
  }
  void SendData(BCallRefISO* call, Frame bytes, uint16_t flags = 0) {
    RefPtr<Packet> packet(new (MORVANE_HERE) BufferPacket(bytes.data(), uint16_t(bytes.size()), nullptr));
    packet->SetTag(2, flags);
    call->DataB3Req(packet.get());
    Run();
  }

  RefPtr<testing::SignallingLine> line;
  RefPtr<FrameChannel> channel;
  RefPtr<LinkRecorder> link{new (MORVANE_HERE) LinkRecorder()};
  RefPtr<BDispatchISO> dispatcher;
  std::vector<RefPtr<BCallRefISO>> calls;
};

TEST_F(Iso8208Test, UnansweredRestartRepeatsAt182SecondsAndReleasesTheLinkAt362) {
  Build();
  ASSERT_TRUE(Outgoing());
  calls[0]->ConnectB3Req(nullptr);
  Run();
  EXPECT_EQ(link->TakeCodes(), std::vector<uint16_t>{MSG_CONNECT_REQ});
  FromLink(MSG_CONNECT_CONF);
  std::vector<uint64_t> restartsAt;
  uint64_t now = 0;
  while (now < 400000 && link->codes.empty()) {
    AdvanceClockAndRun(1000);
    now += 1000;
    for (const Frame& packet : link->Take()) {
      EXPECT_EQ(packet, kRestartRequest);
      restartsAt.push_back(now);
    }
  }
  EXPECT_EQ(restartsAt, (std::vector<uint64_t>{2000, 182000}));
  EXPECT_EQ(now, 362000u);
  EXPECT_EQ(link->TakeCodes(), std::vector<uint16_t>{MSG_DISCONNECT_REQ});
  // The link going ends the waiting call.
  FromLink(MSG_DISCONNECT_IND, 0x3302);
  EXPECT_EQ(dispatcher->State(), BDispatchISO::kLinkDown);
  EXPECT_EQ(dispatcher->Calls(), 0u);
}

TEST_F(Iso8208Test, FarEndRestartWithinTwoSecondsIsConfirmedAndNoneIsSent) {
  Build();
  FromLink(MSG_CONNECT_IND);  // the far end brought the link up
  AdvanceClockAndRun(500);
  Feed(kRestartRequest);  // a RESTART INDICATION
  EXPECT_EQ(link->Take(), Frames{kRestartConfirmation});
  EXPECT_EQ(dispatcher->State(), BDispatchISO::kReady);
  AdvanceClockAndRun(400000);
  EXPECT_TRUE(link->Take().empty());
}

TEST_F(Iso8208Test, ChannelZeroPacketsOtherThanRestartGetDiagnostic36) {
  Build();
  for (uint8_t type : {0x13, 0x1B, 0x00, 0xF1}) {
    SCOPED_TRACE(int(type));
    Feed({0x10, 0x00, type, 0x00, 0x00});
    EXPECT_EQ(link->Take(), (Frames{{0x10, 0x00, 0xF1, 36}}));
  }
}

TEST_F(Iso8208Test, ChannelsAreAllocatedFromTheOutgoingRangeThenTheTwoWayRange) {
  struct Case {
    const char* name;
    iso8208::Config config;
    std::vector<uint16_t> channels;  // then none is free
  };
  const Case cases[] = {
      {"two-way 1 only", {{0, 0, 1, 1, 0, 0, 8, 2}}, {1}},
      {"outgoing 5-6, two-way 1", {{0, 0, 1, 1, 5, 6, 8, 2}}, {5, 6, 1}},
      {"top of the map", {{0, 0, 4094, 4095, 0, 0, 8, 2}}, {4094, 4095}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndAll();
    calls.clear();
    Build(c.config);
    for (uint16_t expected : c.channels) {
      auto call = Outgoing();
      ASSERT_TRUE(call);
      EXPECT_EQ(call->Channel(), expected);
      EXPECT_TRUE(dispatcher->ChannelAllocated(expected));
    }
    EXPECT_EQ(dispatcher->CreateCallRef(), ObjectOrInfo{0x2004});
    EXPECT_EQ(dispatcher->Calls(), c.channels.size());
    EXPECT_TRUE(link->Take().empty()) << "nothing goes out for a refused call";
  }
}

TEST_F(Iso8208Test, WindowOfTwoSendsTwoAndTheThirdAfterAnAcknowledgement) {
  Build();
  auto call = ConnectedCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Window(), 2);
  SendData(call.get(), {'a'}, 0x05);  // Q and D
  SendData(call.get(), {'b'}, 0x02);  // M
  SendData(call.get(), {'c'});
  EXPECT_EQ(link->Take(), (Frames{{0xD0, 0x01, 0x00, 'a'}, {0x10, 0x01, 0x12, 'b'}}));
  EXPECT_EQ(call->Queued(), 1u);
  Feed({0x10, 0x01, 0x21});  // RR P(R) 1
  EXPECT_EQ(link->Take(), (Frames{{0x10, 0x01, 0x04, 'c'}}));
  EXPECT_EQ(call->AckState(), 1);
  // A received DATA with M set, in sequence: acknowledged with RR P(R) 1.
  Feed({0x10, 0x01, 0x30, 'x'});  // P(R) 1, M, P(S) 0
  EXPECT_EQ(link->Take(), (Frames{{0x10, 0x01, 0x21}}));
  EXPECT_EQ(call->ReceiveState(), 1);
}

TEST_F(Iso8208Test, WindowFacilityOfCallConnectedSetsW) {
  Build();
  // Address lengths 0, facilities: packet size 7/7, window 5/5.
  auto call = ConnectedCall({0x10, 0x01, 0x0F, 0x00, 0x06, 0x42, 0x07, 0x07, 0x43, 0x05, 0x05});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Window(), 5);
}

TEST_F(Iso8208Test, DataOutOfSequenceOrWithBadPrIsReset) {
  struct Case {
    const char* name;
    Frame data;
    uint8_t diagnostic;
  };
  const Case cases[] = {
      {"P(S) not V(R)", {0x10, 0x01, 0x02, 'x'}, 1},
      {"P(R) beyond V(S)", {0x10, 0x01, 0x60, 'x'}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndAll();
    calls.clear();
    dispatcher.Reset();
    Build();
    auto call = ConnectedCall();
    ASSERT_TRUE(call);
    Feed(c.data);
    EXPECT_EQ(link->Take(), (Frames{{0x10, 0x01, 0x1B, 0x80, c.diagnostic}}));
    EXPECT_EQ(call->State(), BCallRefISO::kResetSent);
    Feed({0x10, 0x01, 0x1F});  // RESET CONFIRMATION
    EXPECT_EQ(call->State(), BCallRefISO::kData);
  }
}

// The far end's packets during data transfer, step by step: RNR holds our
// data until RR, interrupts move to their states and a second one resets,
// packets that do not fit data transfer reset with their diagnostic, and a
// requested reset carries the application's cause and diagnostic.
TEST_F(Iso8208Test, DataTransferPacketsOfTheFarEnd) {
  struct Step {
    enum Kind { kFeed, kData, kReset } kind;
    Frame bytes;  // the packet fed, the block sent or the reset NCPI
    Frames out;   // what goes to the link after the step
    uint8_t state;
  };
  using S = BCallRefISO;
  const Frame rnr{0x10, 0x01, 0x05}, rr{0x10, 0x01, 0x01}, interrupt{0x10, 0x01, 0x23, 0x00};
  const auto resetWith = [](uint8_t diagnostic) { return Frames{{0x10, 0x01, 0x1B, 0x80, diagnostic}}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"RNR holds our data until RR",
       {{Step::kFeed, rnr, {}, S::kDataRemoteBusy},
        {Step::kData, {'a'}, {}, S::kDataRemoteBusy},
        {Step::kFeed, rr, {{0x10, 0x01, 0x00, 'a'}}, S::kData}}},
      {"data while the far end is busy are acknowledged",
       {{Step::kFeed, rnr, {}, S::kDataRemoteBusy},
        {Step::kFeed, {0x10, 0x01, 0x00, 'x'}, {{0x10, 0x01, 0x21}}, S::kDataRemoteBusy}}},
      {"a second interrupt resets with 44",
       {{Step::kFeed, interrupt, {}, S::kDataInterrupted},
        {Step::kFeed, interrupt, resetWith(44), S::kResetSent}}},
      {"busy and ready while interrupted",
       {{Step::kFeed, interrupt, {}, S::kDataInterrupted},
        {Step::kFeed, rnr, {}, S::kDataInterruptedBusy},
        {Step::kFeed, rr, {}, S::kDataInterrupted}}},
      {"interrupt confirmation resets with 43", {{Step::kFeed, {0x10, 0x01, 0x27}, resetWith(43), S::kResetSent}}},
      {"reset confirmation without a reset resets with 27",
       {{Step::kFeed, {0x10, 0x01, 0x1F}, resetWith(27), S::kResetSent}}},
      {"RR with P(R) beyond V(S) resets with 2", {{Step::kFeed, {0x10, 0x01, 0x61}, resetWith(2), S::kResetSent}}},
      {"REJ within the window changes nothing", {{Step::kFeed, {0x10, 0x01, 0x09}, {}, S::kData}}},
      {"requested reset with cause 5 and diagnostic 0x11",
       {{Step::kReset, {5, 0, 0, 0, 0x05, 0x11}, {{0x10, 0x01, 0x1B, 0x05, 0x11}}, S::kResetSent},
        {Step::kFeed, {0x10, 0x01, 0x1F}, {}, S::kData}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndAll();
    calls.clear();
    dispatcher.Reset();
    Build();
    auto call = ConnectedCall();
    ASSERT_TRUE(call);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      if (step.kind == Step::kFeed) Feed(step.bytes);
      if (step.kind == Step::kData) SendData(call.get(), step.bytes);
      if (step.kind == Step::kReset) {
        call->ResetB3Req(step.bytes.data());
        Run();
      }
      EXPECT_EQ(link->Take(), step.out);
      EXPECT_EQ(call->State(), step.state);
    }
  }
}

TEST_F(Iso8208Test, ResetIndicationIsConfirmedAndTheNumberingStartsAgain) {
  Build();
  auto call = ConnectedCall();
  ASSERT_TRUE(call);
  SendData(call.get(), {'a'});
  Feed({0x10, 0x01, 0x00, 'x'});
  link->Take();
  ASSERT_EQ(call->SendState(), 1);
  ASSERT_EQ(call->ReceiveState(), 1);
  Feed({0x10, 0x01, 0x1B, 0x00, 0x07});  // RESET INDICATION
  EXPECT_EQ(link->Take(), (Frames{{0x10, 0x01, 0x1F}}));
  EXPECT_EQ(call->State(), BCallRefISO::kData);
  EXPECT_EQ(call->SendState(), 0);
  EXPECT_EQ(call->ReceiveState(), 0);
  EXPECT_EQ(call->AckState(), 0);
  EXPECT_EQ(call->Outstanding(), 0u) << "the unacknowledged block is given up";
  // Data flow on from 0.
  SendData(call.get(), {'b'});
  EXPECT_EQ(link->Take(), (Frames{{0x10, 0x01, 0x00, 'b'}}));
}

TEST_F(Iso8208Test, ClearIndicationIsConfirmedAndFreesTheChannel) {
  Build();
  auto call = ConnectedCall();
  ASSERT_TRUE(call);
  SendData(call.get(), {'a'});
  link->Take();
  link->TakeCodes();
  Feed({0x10, 0x01, 0x13, 0x00, 0x00});
  EXPECT_EQ(link->Take(), (Frames{{0x10, 0x01, 0x17}}));
  EXPECT_EQ(call->State(), BCallRefISO::kIdle);
  EXPECT_FALSE(dispatcher->ChannelAllocated(1));
  EXPECT_EQ(dispatcher->Calls(), 0u);
  EXPECT_EQ(call->Outstanding() + call->Queued(), 0u);
  // The last call gone: the link is released.
  EXPECT_EQ(link->TakeCodes(), std::vector<uint16_t>{MSG_DISCONNECT_REQ});
}

// Packets that do not fit the call set-up are answered with CLEAR REQUEST
// and the state diagnostic, never with a RESET REQUEST.
TEST_F(Iso8208Test, UnfittingPacketsDuringSetUpAreCleared) {
  Build();
  auto call = Outgoing();
  ASSERT_TRUE(call);
  call->ConnectB3Req(nullptr);
  Run();
  Ready();
  link->Take();
  ASSERT_EQ(call->State(), BCallRefISO::kCallSent);
  Feed({0x10, 0x01, 0x00, 'x'});  // DATA while the call request waits
  EXPECT_EQ(link->Take(), (Frames{{0x10, 0x01, 0x13, 0x80, 21}}));
  EXPECT_EQ(call->State(), BCallRefISO::kClearSent);
  // A packet on a channel without a call: a call of its own, cleared.
  Feed({0x10, 0x07, 0x21});
  EXPECT_EQ(link->Take(), (Frames{{0x10, 0x07, 0x13, 0x80, 20}}));
}

// An INCOMING CALL on the highest channel with lengths that run past the
// packet: read within the packet, and with no application to offer it to,
// cleared on its own channel.
TEST_F(Iso8208Test, IncomingCallOnChannel4095WithBadLengthsIsCleared) {
  Build();
  FromLink(MSG_CONNECT_IND);
  Feed(kRestartRequest);
  link->Take();
  Feed({0x1F, 0xFF, 0x0B, 0xFF, 0x12});
  EXPECT_EQ(link->Take(), (Frames{{0x1F, 0xFF, 0x13, 0x80, 0x00}}));
  ASSERT_NE(dispatcher->CallOn(4095), nullptr);
  EXPECT_EQ(dispatcher->CallOn(4095)->State(), BCallRefISO::kClearSent);
  EXPECT_FALSE(dispatcher->ChannelAllocated(4095)) << "an incoming call's channel is not ours to allocate";
  Feed({0x1F, 0xFF, 0x17});
  EXPECT_EQ(dispatcher->CallOn(4095), nullptr);
}

TEST_F(Iso8208Test, SilentFarEndEndsTheCallAfterTheSecondT22AndT23) {
  Build();
  auto call = ConnectedCall();
  ASSERT_TRUE(call);
  call->ResetB3Req(nullptr);
  Run();
  EXPECT_EQ(link->Take(), (Frames{{0x10, 0x01, 0x1B, 0x80, 0x00}}));
  AdvanceClockAndRun(BCallRefISO::kT22Ms);
  EXPECT_EQ(link->Take(), (Frames{{0x10, 0x01, 0x1B, 0x80, 0x00}}));
  AdvanceClockAndRun(BCallRefISO::kT22Ms);
  EXPECT_EQ(link->Take(), (Frames{{0x10, 0x01, 0x13, 0x80, 51}}));
  EXPECT_EQ(call->State(), BCallRefISO::kClearSent);
  // The application's DISCONNECT_B3_REQ while the clear runs is taken: the
  // clearing under way ends the call.
  EXPECT_EQ(call->DisconnectB3Req(nullptr), 0u);
  Run();
  EXPECT_TRUE(link->Take().empty());
  EXPECT_EQ(call->State(), BCallRefISO::kClearSent);
  AdvanceClockAndRun(BCallRefISO::kT23Ms);
  EXPECT_EQ(link->Take(), (Frames{{0x10, 0x01, 0x13, 0x80, 0x00}}));
  AdvanceClockAndRun(BCallRefISO::kT23Ms);
  EXPECT_EQ(call->State(), BCallRefISO::kIdle);
  EXPECT_FALSE(dispatcher->ChannelAllocated(1));
  EXPECT_EQ(dispatcher->Calls(), 0u);
}

TEST_F(Iso8208Test, LinkIsReleasedOnlyWhenEveryPacketIsConfirmed) {
  Build();
  auto call = ConnectedCall();
  ASSERT_TRUE(call);
  link->confirm = false;
  link->TakeCodes();
  SendData(call.get(), {'a'});
  call->DisconnectB3Req(nullptr);
  Run();
  Feed({0x10, 0x01, 0x17});  // CLEAR CONFIRMATION
  EXPECT_EQ(dispatcher->Calls(), 0u);
  EXPECT_GT(dispatcher->Outstanding(), 0u);
  EXPECT_TRUE(link->TakeCodes().empty()) << "packets are still with the link";
  EXPECT_EQ(dispatcher->State(), BDispatchISO::kReleasePending);
  link->ConfirmHeld();
  Run();
  EXPECT_EQ(dispatcher->Outstanding(), 0u);
  EXPECT_EQ(link->TakeCodes(), std::vector<uint16_t>{MSG_DISCONNECT_REQ});
  EXPECT_EQ(dispatcher->State(), BDispatchISO::kReleasing);
}

// ---------------------------------------------------------------------------
// Tables of the packet readers

TEST(Iso8208Packets, ClassifiesByChannelAndType) {
  struct Case {
    Frame packet;
    int dispatcher;
    int call;
  };
  const Case cases[] = {
      {{}, -1, -1},
      {{0x10, 0x00}, -1, -1},
      {{0x10, 0x00, 0xFB}, 28, 28},
      {{0x10, 0x00, 0xFF}, 27, 27},
      {{0x10, 0x00, 0x13}, 35, 15},
      {{0x10, 0x01, 0x0B}, 36, 19},
      {{0x1F, 0xFF, 0x0F}, 36, 13},  // channel 4095
      {{0x10, 0x01, 0x17}, 36, 14},
      {{0x10, 0x01, 0x00}, 36, 16},
      {{0xD0, 0x01, 0xFE}, 36, 16},
      {{0x10, 0x01, 0xE1}, 36, 30},
      {{0x10, 0x01, 0x05}, 36, 29},
      {{0x10, 0x01, 0x09}, 36, 22},
      {{0x10, 0x01, 0x23}, 36, 20},
      {{0x10, 0x01, 0x27}, 36, 21},
      {{0x10, 0x01, 0x1B}, 36, 25},
      {{0x10, 0x01, 0x1F}, 36, 24},
      {{0x10, 0x01, 0xF1}, 36, 17},
      {{0x20, 0x01, 0x0B}, 36, -1},  // modulo 128 GFI
      {{0x10, 0x01, 0x03}, 36, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.packet));
    EXPECT_EQ(iso8208::DispatcherInput(c.packet.data(), c.packet.size()), c.dispatcher);
    EXPECT_EQ(iso8208::CallInput(c.packet.data(), c.packet.size()), c.call);
  }
  EXPECT_EQ(iso8208::ChannelOf(Frame{0x1F, 0xFF, 0x0B}.data(), 3), 4095);
}

TEST(Iso8208Packets, FacilityWalkStaysInsideThePacket) {
  struct Case {
    const char* name;
    Frame packet;
    uint8_t window;
    bool complete;
  };
  const Case cases[] = {
      {"window 5 after packet size", {0x10, 1, 0x0B, 0x00, 0x06, 0x42, 7, 7, 0x43, 5, 5}, 5, true},
      {"window 0 ignored", {0x10, 1, 0x0B, 0x00, 0x03, 0x43, 0, 0}, 0, true},
      {"window 8 ignored", {0x10, 1, 0x0B, 0x00, 0x03, 0x43, 8, 8}, 0, true},
      {"with addresses", {0x10, 1, 0x0B, 0x22, 0x12, 0x34, 0x03, 0x43, 3, 3}, 3, true},
      {"no facility field", {0x10, 1, 0x0B, 0x00}, 0, true},
      {"address lengths past the end", {0x10, 1, 0x0B, 0xFF, 0x00}, 0, false},
      {"facility length past the end", {0x10, 1, 0x0B, 0x00, 0xFF, 0x43, 4, 4}, 4, false},
      {"facility cut short", {0x10, 1, 0x0B, 0x00, 0x02, 0x43, 4}, 0, false},
      {"long facility runs past", {0x10, 1, 0x0B, 0x00, 0x03, 0xC5, 0xFF, 0x00}, 0, false},
      {"long facility skipped", {0x10, 1, 0x0B, 0x00, 0x07, 0xC5, 0x02, 9, 9, 0x43, 2, 2}, 2, true},
      {"short", {0x10, 1}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const iso8208::Facilities f = iso8208::ReadFacilities(c.packet.data(), c.packet.size());
    EXPECT_EQ(f.window, c.window);
    EXPECT_EQ(f.complete, c.complete);
  }
}

// The code offered for an application's block length: the largest X.25
// packet size that does not exceed it, never outside 16-4096 octets.
TEST(Iso8208Packets, PacketSizeCodeOfTheApplicationsBlockLength) {
  struct Case {
    uint16_t length;
    uint8_t code;
  };
  const Case cases[] = {{0, 7},     {1, 4},     {16, 4},     {128, 7},   {200, 7},
                        {512, 9},   {2048, 11}, {4095, 11},  {4096, 12}, {65535, 12}};
  for (const Case& c : cases) EXPECT_EQ(iso8208::PacketSizeCode(c.length), c.code) << c.length;
}

TEST(Iso8208Packets, ConfigurationBounds) {
  struct Case {
    std::array<uint16_t, 8> words;
    bool valid;
  };
  const Case cases[] = {
      {{0, 0, 1, 1, 0, 0, 8, 2}, true},     {{0, 0, 1, 4095, 0, 0, 8, 7}, true},
      {{0, 0, 1, 4096, 0, 0, 8, 2}, false}, {{0, 0, 5, 1, 0, 0, 8, 2}, false},
      {{9, 3, 1, 1, 0, 0, 8, 2}, false},    {{0, 0, 1, 1, 7, 6, 8, 2}, false},
      {{0, 0, 1, 1, 0, 0, 8, 0}, false},    {{0, 0, 1, 1, 0, 0, 8, 8}, false},
      {{0, 0, 1, 1, 0, 0xFFFF, 8, 2}, false},
  };
  for (const Case& c : cases) {
    iso8208::Config config;
    config.words = c.words;
    EXPECT_EQ(config.Valid(), c.valid) << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace morvane
