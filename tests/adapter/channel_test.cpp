// ctest-labels: channel
// The concrete channels: the D channel's layer-1 machine walked through
// every state, event and guard, its supervision and grace timers on the
// settable clock, the B channel's receive ring and interrupt-time exchange,
// and the software clock with its master channel.
#include "morvane/adapter/channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "morvane/orlune/timer.h"
#include "tests/adapter/channel_env.h"

namespace morvane {
namespace {

using testing_support::BytesOf;
using testing_support::ChannelTest;
using testing_support::Codes;
using testing_support::Delivery;
using testing_support::NewRecorder;
using testing_support::TestDChannel;
using Bytes = std::vector<uint8_t>;

// The top octet is cast before the shift: as a plain int, a value of 0x80 or more would be shifted
// into the sign bit. Octets 03 00 40 00 read as 0x00400003, the lowest octet first.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// ---------------------------------------------------------------------------
// The layer-1 table as the line's documentation gives it, written out once
// more independently of the code: (state, event, L, N, A) -> next state and
// action, or ignored.

constexpr int kIgnored = -1;
// Same value as kIgnored but for the other field: a row may move the state and still do nothing,
// such as {0, kNone} for state 5, event 6. An ignored event has -1 in both fields.
constexpr int kNone = -1;

// `next` is the state after the event, or kIgnored when the state must stay; `action` is an index
// into the table in EffectsOf, or kNone.
struct Expect {
  int next;
  int action;
};

// A case that finds no match breaks out to the ignored answer at the end, so a missing row claims
// that the event does nothing. Example: state 0, event 0 with A set and L, N clear gives {1, 9},
// which EffectsOf turns into an 8000 ms timer and RequestLayer1(1).
Expect Expected(int state, int event, bool l, bool n, bool a) {
  const bool ln = l && n;
  switch (state) {
    case 0:
      if (event == 0) return a ? Expect{1, ln ? 14 : 9} : Expect{1, ln ? kNone : 11};
      if (event == 2) return {2, 5};
      if (event == 4) return (l && n && a) ? Expect{0, kNone} : Expect{0, 3};
      break;
    case 1:
      if (event == 2) return {2, 5};
      if (event == 4) return !a ? Expect{0, 3} : ln ? Expect{1, kNone} : Expect{0, 2};
      if (event == 6) return {0, 3};
      if (event == 12) return {0, 8};
      if (event == 13) return {0, 2};
      if (event == 14) return {1, ln ? 14 : 9};
      break;
    case 2:
      if (event == 0) return a ? Expect{2, 10} : Expect{0, 1};
      if (event == 4) {
        // The order of the guards matters: A is asked first, then N, then L. With A and L but no N
        // the answer is {4, 12}, which stops the timer; with A and N but no L it is {4, 6}, which
        // also requests 0. Both end in state 4, so the request alone tells them apart.
        if (!a) return {0, 1};
        if (!n) return {4, 12};
        return l ? Expect{2, kNone} : Expect{4, 6};
      }
      if (event == 6) return {3, 13};
      if (event == 13) return {5, 0};
      break;
    case 3:
      if (event == 0) return a ? Expect{3, 10} : Expect{0, 1};
      if (event == 2) return {2, 12};
      if (event == 4) {
        // L counts here only when A and N both hold: all three set keep state 3, A and N without L
        // take action 0 (with a request), and any other mix takes action 1 (without one).
        if (a && n && l) return {3, kNone};
        if (a && n) return {0, 0};
        return {0, 1};
      }
      if (event == 12) return {0, 7};
      if (event == 13) return {5, 0};
      break;
    case 4:
      if (event == 0) return !a ? Expect{0, 1} : ln ? Expect{4, kNone} : Expect{2, 4};
      if (event == 4) return a ? Expect{4, kNone} : Expect{0, 1};
      if (event == 6) return {0, 7};
      if (event == 13) return {5, 0};
      break;
    case 5:
      if (event == 0) return a ? Expect{2, 10} : Expect{0, 1};
      if (event == 6) return {0, kNone};
      break;
  }
  // Events 1, 3, 5, 7 to 11 and 15 have no row in any state and always end here; the walk still
  // sends them, to show that they change nothing.
  return {kIgnored, kNone};
}

// Kept means that the due tick from before the event still stands, not merely that some timer is
// running.
enum TimerEffect { kTimerKept, kTimerStopped, kTimer8000, kTimer500 };
enum LinkEffect { kLinkKept, kLinkDown, kLinkUp };

// What one action does that can be seen from outside. The test compares all four parts, so an
// action that does too much fails just as one that does too little.
struct Effects {
  TimerEffect timer;
  int request;  // RequestLayer1 argument, or -1
  int status;   // UpdateLineStatus event, or 0
  LinkEffect link;
};

// The rows stand in action order, as the action is the index; a row put in between would shift the
// meaning of all behind it.
Effects EffectsOf(int action) {
  static const Effects kTable[15] = {
      {kTimerStopped, 0, 1, kLinkDown},  // a0
      {kTimerStopped, -1, 1, kLinkDown}, // a1
      {kTimerStopped, 0, 0, kLinkDown},  // a2
      {kTimerStopped, -1, 0, kLinkDown}, // a3
      {kTimerKept, 1, 0, kLinkUp},       // a4
      {kTimerKept, -1, 2, kLinkUp},      // a5
      {kTimerStopped, 0, 0, kLinkKept},  // a6
      {kTimerKept, -1, 1, kLinkDown},    // a7
      {kTimerKept, 0, 0, kLinkDown},     // a8
      {kTimer8000, 1, 0, kLinkKept},     // a9
      {kTimerKept, -1, 0, kLinkUp},      // a10
      {kTimer8000, -1, 0, kLinkKept},    // a11
      {kTimerStopped, -1, 0, kLinkKept}, // a12
      {kTimer500, -1, 0, kLinkKept},     // a13
      {kTimerKept, 1, 0, kLinkKept},     // a14
  };
  // kNone is caught before the lookup, since -1 would index in front of the table. It stands for
  // no effect at all: timer kept, no request, no status event, no message.
  return action == kNone ? Effects{kTimerKept, -1, 0, kLinkKept} : kTable[action];
}

// Each cell gets a new channel, user and log, so nothing carries over from the cell before. The
// line is shared by the 192 cells of one configuration and has its status set anew in each.
TEST_F(ChannelTest, Layer1TableWalksEveryStateEventAndGuard) {
  int cells = 0;
  for (int config = 0; config < 4; ++config) {
    const bool l = config & 1;
    const bool n = config & 2;
    // Bit 0 of config is L, bit 1 is N. The asserts below check that the options really read that
    // way; otherwise the cells would be held against the wrong guards.
    Controller* line = Line(n, l);
    ASSERT_EQ(GetOption(line, '>') > 1, l);
    ASSERT_EQ(GetOption(line, 'D') != 0, n);
    for (int a = 0; a < 2; ++a) {
      for (int state = 0; state < 6; ++state) {
        for (int event = 0; event < 16; ++event) {
          SCOPED_TRACE(::testing::Message() << "state " << state << " event " << event << " L" << l << " N" << n
                                            << " A" << a);
          std::vector<Delivery> log;
          auto user = NewRecorder(&log);
          RefPtr<TestDChannel> channel(new (MORVANE_HERE) TestDChannel(line));
          channel->Bind(user.get());
          channel->Force(uint8_t(state), a);
          // 3000 is neither 8000 nor 500, so a timer left alone can be told from one that the
          // action started again.
          channel->StartTimerFor(3000);
          // The line-up bit and the counter both start at 1, so that a status event 1, which
          // clears the bit, and a status event 2, which zeroes the counter, each leave a mark.
          line->UpdateLineStatus(kLineEventUp);
          line->UpdateLineStatus(kLineEventSlip);  // the event counter reads 1
          RunWorkerUntilIdle();
          // The clock moves only when the test moves it, so the timer started above is due at
          // exactly now + 3000 and a new one at now + 8000 or now + 500.
          const uint32_t now = GetTickMs();

          channel->OnLayer1Event(uint16_t(event));
          // Messages to the user go through the worker, so the log is complete only after this
          // run.
          RunWorkerUntilIdle();

          const Expect expect = Expected(state, event, l, n, a);
          const Effects effects = EffectsOf(expect.action);
          EXPECT_EQ(channel->Layer1(), expect.next == kIgnored ? state : expect.next);
          // The whole list is compared, so a request made twice fails as well as a wrong or
          // missing one.
          EXPECT_EQ(channel->requests,
                    effects.request < 0 ? std::vector<uint16_t>{} : std::vector<uint16_t>{uint16_t(effects.request)});
          switch (effects.timer) {
            case kTimerKept:
              EXPECT_TRUE(channel->TimerPending());
              EXPECT_EQ(channel->TimerDue(), now + 3000);
              break;
            case kTimerStopped:
              EXPECT_FALSE(channel->TimerPending());
              break;
            case kTimer8000:
            case kTimer500:
              EXPECT_TRUE(channel->TimerPending());
              EXPECT_EQ(channel->TimerDue(), now + (effects.timer == kTimer8000 ? 8000 : 500));
              break;
          }
          const uint8_t* status = line->StatusRecord();
          EXPECT_EQ((status[4] >> 2) & 1, effects.status == 1 ? 0 : 1) << "line-up bit";
          EXPECT_EQ(U32(status + 8), effects.status == 2 ? 0u : 1u) << "event counter";
          switch (effects.link) {
            case kLinkKept:
              EXPECT_EQ(Codes(log), std::vector<uint16_t>{});
              break;
            case kLinkDown:
              EXPECT_EQ(Codes(log), std::vector<uint16_t>{MSG_DISCONNECT_IND});
              EXPECT_EQ(channel->Connected(), 0);
              break;
            case kLinkUp:
              EXPECT_EQ(Codes(log), std::vector<uint16_t>{MSG_CONNECT_IND});
              EXPECT_EQ(channel->Connected(), 1);
              break;
          }
          ++cells;
          // Every cell is wound down from the same inactive state 0, whatever state it ended in.
          // The worker run after it empties the queue before channel, user and log go out of
          // scope.
          channel->Force(0, false);
          channel->DisableChannel();
          RunWorkerUntilIdle();
        }
      }
    }
  }
  // 768 cells; a loop bound changed by mistake shows here instead of quietly testing less.
  EXPECT_EQ(cells, 4 * 2 * 6 * 16);
  RunWorkerUntilIdle();
}

TEST_F(ChannelTest, NoActivationWithinEightSecondsDisconnects) {
  Controller* line = Line(false, false);
  std::vector<Delivery> log;
  auto user = NewRecorder(&log);
  RefPtr<TestDChannel> channel(new (MORVANE_HERE) TestDChannel(line));
  channel->Bind(user.get());
  channel->SetActive(1);  // the hardware is there: event 14 in state 0 is ignored
  // In state 0 with A set and L, N clear, the request takes action 9: request 1 to the board and a
  // timer of 8000 ms.
  PostMessage(channel.get(), user.get(), MSG_CONNECT_REQ, 0);
  RunWorkerUntilIdle();
  EXPECT_EQ(channel->Layer1(), DChannel::kL1Activating);
  EXPECT_EQ(channel->requests, (std::vector<uint16_t>{1}));

  // One millisecond short of the limit nothing may have happened; the next single millisecond must
  // bring the timeout.
  AdvanceClockAndRun(7999);
  EXPECT_EQ(channel->Layer1(), DChannel::kL1Activating);
  EXPECT_TRUE(log.empty());

  AdvanceClockAndRun(1);
  EXPECT_EQ(channel->Layer1(), DChannel::kL1Deactivated);
  EXPECT_EQ(Codes(log), std::vector<uint16_t>{MSG_DISCONNECT_IND});
  // The timeout also takes the request back: 1 from the activation, then 0.
  EXPECT_EQ(channel->requests, (std::vector<uint16_t>{1, 0}));
  channel->DisableChannel();
  RunWorkerUntilIdle();
}

TEST_F(ChannelTest, LineLossGivesFiveHundredMillisecondsToRecover) {
  Controller* line = Line(false, false);
  std::vector<Delivery> log;
  auto user = NewRecorder(&log);
  RefPtr<TestDChannel> channel(new (MORVANE_HERE) TestDChannel(line));
  channel->Bind(user.get());
  channel->SetLayer1State(1);  // line activated
  RunWorkerUntilIdle();
  ASSERT_EQ(channel->Layer1(), DChannel::kL1Activated);
  // Drops the connect indication of the first activation, so that the log shows just what the loss
  // causes.
  log.clear();

  // The loss leads from state 2 to 3 by action 13, which starts the 500 ms timer and tells the
  // user nothing yet. The return leads back by action 12, which stops the timer, also without a
  // message.
  channel->SetLayer1State(0);  // lost ...
  AdvanceClockAndRun(499);
  channel->SetLayer1State(1);  // ... and back in time
  // Runs well past the old deadline, 499 + 1000 against 500, to prove that the timer was stopped
  // and not just outrun.
  AdvanceClockAndRun(1000);
  EXPECT_EQ(channel->Layer1(), DChannel::kL1Activated);
  EXPECT_TRUE(log.empty());

  channel->SetLayer1State(0);
  // The full 500 ms count from this second loss; nothing of the first grace period is carried
  // over.
  AdvanceClockAndRun(500);
  EXPECT_EQ(channel->Layer1(), DChannel::kL1Deactivated);
  EXPECT_EQ(Codes(log), std::vector<uint16_t>{MSG_DISCONNECT_IND});
  channel->DisableChannel();
  RunWorkerUntilIdle();
}

// A framer that keeps its line's up flag, as the E1 boards do: it reports
// through ReportLine and tells the flag again when the activation asks.
class FramerDChannel : public TestDChannel {
 public:
  using TestDChannel::TestDChannel;
  // The request is logged first, then a line already found is reported again from inside the call.
  // A request of 0 reports nothing.
  void RequestLayer1(uint16_t on) override {
    TestDChannel::RequestLayer1(on);
    if (on && lineUp) ReportLine(1);
  }
  void LineFound() {
    lineUp = true;
    ReportLine(1);
  }
  bool lineUp = false;
};

// An E1 framer finds its line within the channel's start-up time, before
// the channel is active. The call's activation request may come before or
// after the channel becomes active, or not at all (a signalling link that
// only listens); every way the line comes up and is never taken down (the
// machine would take the request on a line reported up while inactive as
// a stale report: a call lost to a race).
TEST_F(ChannelTest, ALineFoundBeforeTheChannelIsActiveComesUpAndStaysUp) {
  enum class Request { kBeforeActive, kAfterActive, kNone };
  for (const Request request : {Request::kBeforeActive, Request::kAfterActive, Request::kNone}) {
    SCOPED_TRACE(int(request));
    Controller* line = Line(false, false);
    std::vector<Delivery> log;
    auto user = NewRecorder(&log);
    RefPtr<FramerDChannel> channel(new (MORVANE_HERE) FramerDChannel(line));
    channel->Bind(user.get());
    // Unlike SetLayer1State in the test before, a ReportLine on an inactive channel must not move
    // the machine or reach the user; the state and log checks below pin that down.
    channel->LineFound();
    RunWorkerUntilIdle();
    EXPECT_EQ(channel->Layer1(), DChannel::kL1Deactivated);
    EXPECT_TRUE(log.empty());
    // While inactive, this request takes action 11: state 1 and the 8000 ms timer, but no
    // RequestLayer1. The board is asked once the channel becomes active, when event 14 in state 1
    // leads to action 9.
    if (request == Request::kBeforeActive) PostMessage(channel.get(), user.get(), MSG_CONNECT_REQ, 0);
    RunWorkerUntilIdle();
    // Without a request the machine is still in state 0, where event 14 is ignored, so here the
    // line can come up only from the report made earlier.
    channel->SetActive(1);
    RunWorkerUntilIdle();
    EXPECT_EQ(channel->Layer1(), DChannel::kL1Activated);
    // Exactly one connect indication is expected, whether or not a request came first.
    EXPECT_EQ(Codes(log), std::vector<uint16_t>{MSG_CONNECT_IND});
    if (request == Request::kAfterActive) PostMessage(channel.get(), user.get(), MSG_CONNECT_REQ, 0);
    RunWorkerUntilIdle();
    EXPECT_EQ(channel->Layer1(), DChannel::kL1Activated);
    // Just the last entry is compared: a request on an active line that is up takes action 10,
    // which indicates the connection once more, so the log may hold two.
    EXPECT_EQ(Codes(log).back(), MSG_CONNECT_IND);
    // A later request on the line that is up keeps it up.
    log.clear();
    PostMessage(channel.get(), user.get(), MSG_CONNECT_REQ, 0);
    RunWorkerUntilIdle();
    EXPECT_EQ(channel->Layer1(), DChannel::kL1Activated);
    EXPECT_EQ(Codes(log), std::vector<uint16_t>{MSG_CONNECT_IND});
    channel->DisableChannel();
    RunWorkerUntilIdle();
  }
}

TEST_F(ChannelTest, TransparentFrameWaitsForLayerOneThenGoesOutBehindTheConnect) {
  Controller* line = Line(true, false);
  std::vector<Delivery> log;
  auto user = NewRecorder(&log);
  RefPtr<TestDChannel> channel(new (MORVANE_HERE) TestDChannel(line));
  channel->Bind(user.get());
  const uint8_t setup[] = {0x08, 0x01, 0x05};
  RefPtr<Packet> frame(new (MORVANE_HERE) DataPacket(nullptr, setup, sizeof setup));
  // The frame itself starts the activation. The channel is inactive, so state 1 comes with the
  // timer alone, and the frame must wait without touching the transmitter.
  channel->SendTransparent(frame.get());
  RunWorkerUntilIdle();
  EXPECT_EQ(channel->Layer1(), DChannel::kL1Activating);
  EXPECT_EQ(channel->WaitingFrames(), 1u);
  EXPECT_EQ(channel->transmitStarts, 0);

  channel->SetLayer1State(1);
  RunWorkerUntilIdle();
  EXPECT_EQ(Codes(log), std::vector<uint16_t>{MSG_CONNECT_IND});
  EXPECT_EQ(channel->WaitingFrames(), 0u);
  EXPECT_EQ(channel->transmitStarts, 1);
  Packet* sent = channel->NextTxPacket();
  ASSERT_NE(sent, nullptr);
  // The frame carried the last three octets only; the channel put the first three in front of
  // them.
  EXPECT_EQ(BytesOf(sent), (Bytes{0x02, 0xFF, 0x03, 0x08, 0x01, 0x05}));
  channel->NextTxPacket();  // done; a transparent frame asks for no confirmation
  RunWorkerUntilIdle();
  EXPECT_EQ(Codes(log), std::vector<uint16_t>{MSG_CONNECT_IND});
  channel->DisableChannel();
  RunWorkerUntilIdle();
}

// The user gets its confirmation although the frame was not sent, so a sender that counts open
// requests is not left waiting; the frame must not stay queued for a later activation.
TEST_F(ChannelTest, DataRequestWithoutLayerOneComesBackAtOnce) {
  Controller* line = Line(false, false);
  std::vector<Delivery> log;
  auto user = NewRecorder(&log);
  RefPtr<TestDChannel> channel(new (MORVANE_HERE) TestDChannel(line));
  channel->Bind(user.get());
  const uint8_t bytes[] = {1, 2, 3};
  PostPacket(channel.get(), user.get(), MSG_DATA_REQ, new (MORVANE_HERE) DataPacket(nullptr, bytes, 3));
  RunWorkerUntilIdle();
  EXPECT_EQ(Codes(log), std::vector<uint16_t>{MSG_DATA_CONF});
  EXPECT_EQ(channel->QueuedTxPackets(), 0u);
  EXPECT_EQ(channel->NextTxPacket(), nullptr);
  channel->DisableChannel();
  RunWorkerUntilIdle();
}

// ---------------------------------------------------------------------------
// B channels

// A B channel whose received data lands in a log without a data handler in
// between.
class RingChannel : public BChannel {
 public:
  // RefObject is a virtual base, so the most derived class has to construct it; BChannel's own
  // initializer for it is not used here.
  explicit RingChannel(Controller* line) : RefObject("BChannel"), BChannel("BChannel", line, 64) {}
  std::vector<Bytes> blocks;

 protected:
  // Copies the octets, so the log does not depend on the ring's memory after the call.
  void ConsumeRx(uint8_t* data, uint16_t n, uint16_t) override { blocks.emplace_back(data, data + n); }
};

TEST_F(ChannelTest, ReceiveRingDropsWhatItCannotHold) {
  Controller* line = Line(false, false);
  RefPtr<RingChannel> channel(new (MORVANE_HERE) RingChannel(line));
  // 32 blocks are the limit.
  uint8_t block[16];
  // The worker does not run in this loop, so nothing is taken out. The 33rd block is the one
  // refused: 0 to 31 come out afterwards, in order.
  for (int i = 0; i < 33; ++i) {
    std::memset(block, i, sizeof block);
    channel->QueueRx(block, sizeof block, 0);
  }
  EXPECT_EQ(channel->QueuedBlocks(), 32);
  EXPECT_EQ(channel->DroppedBlocks(), 1u);
  RunWorkerUntilIdle();
  ASSERT_EQ(channel->blocks.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(channel->blocks[i], Bytes(16, uint8_t(i)));
  EXPECT_EQ(channel->QueuedBlocks(), 0);

  // 200 + 200 + 100 fit; 50 more would have to wrap over the first block.
  channel->blocks.clear();
  const Bytes a(200, 0xA1), b(200, 0xB2), c(100, 0xC3), d(50, 0xD4);
  for (const Bytes* x : {&a, &b, &c, &d}) channel->QueueRx(x->data(), uint16_t(x->size()), 0);
  EXPECT_EQ(channel->QueuedBlocks(), 3);
  // The count runs on over the whole test: one block from the first part, one from this.
  EXPECT_EQ(channel->DroppedBlocks(), 2u);
  RunWorkerUntilIdle();
  EXPECT_EQ(channel->blocks, (std::vector<Bytes>{a, b, c}));

  // Blocks that wrap past the end keep their bytes apart from the others.
  channel->blocks.clear();
  std::vector<Bytes> sent;
  // Sizes run from 90 to 129, so blocks meet the end of the ring at changing places, and each has
  // its own fill value, so an overwritten octet shows. Emptying after every third block keeps at
  // most 126 + 127 + 128 = 381 octets waiting.
  for (int i = 0; i < 40; ++i) {
    sent.emplace_back(90 + i, uint8_t(i));
    channel->QueueRx(sent.back().data(), uint16_t(sent.back().size()), 0);
    if (i % 3 == 2) RunWorkerUntilIdle();
  }
  RunWorkerUntilIdle();
  EXPECT_EQ(channel->blocks, sent);
  RunWorkerUntilIdle();
}

TEST_F(ChannelTest, ReceivedSamplesReachTheUserThroughTheDataHandler) {
  Controller* line = Line(false, false);
  RefPtr<BChannel> channel(new (MORVANE_HERE) BChannel("BChannel", line, 64));
  std::vector<Delivery> log;
  Bytes delivered;
  auto user = NewRecorder(&log);
  // The octets are copied while the message is being handled, so the check does not rely on the
  // packet outliving the call.
  user->onMessage = [&](Message* m) {
    if (m->code == MSG_DATA_IND) delivered = BytesOf(m->packet);
  };
  channel->EnableChannel(kB1Transparent, 8, 32, user.get());
  RefPtr<DataHandler> handler(new (MORVANE_HERE) TransHdl(channel.get(), 32));
  channel->SetDataHandler(handler.get());
  Bytes samples(32);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 7);
  // 20 + 12 samples fill one user block of 32, so two received blocks must give a single
  // indication. The values i * 7 stay below 256 and differ, so samples out of order would show.
  channel->QueueRx(samples.data(), 20, 0);
  channel->QueueRx(samples.data() + 20, 12, 0);
  RunWorkerUntilIdle();
  EXPECT_EQ(Codes(log), std::vector<uint16_t>{MSG_DATA_IND});
  EXPECT_EQ(delivered, samples);
  EXPECT_EQ(U32(channel->StatusRecord() + bstatus::kBytesReceived), 32u);

  // Transmit: the handler's bytes, the rest of the block silence when the
  // fill flag is set.
  const uint8_t out[] = {9, 8, 7};
  PostPacket(channel.get(), user.get(), MSG_DATA_REQ, new (MORVANE_HERE) DataPacket(nullptr, out, 3));
  RunWorkerUntilIdle();
  uint8_t tx[8];
  LineBlock block{tx, sizeof tx, 0};
  EXPECT_EQ(channel->ReadTx(&block), 3);
  EXPECT_EQ(Bytes(tx, tx + 3), (Bytes{9, 8, 7}));
  channel->SetFill(true);
  block = {tx, sizeof tx, 0};
  // The first read took all three octets, so nothing is left to send and the fill makes up the
  // whole block of 8; without the flag the read returned just the 3 it had.
  EXPECT_EQ(channel->ReadTx(&block), 8);
  EXPECT_EQ(Bytes(tx, tx + 8), Bytes(8, channel->SilenceOctet()));
  channel->DisableChannel();
  // Detaches the handler while both objects still exist; the handler's reference, declared later,
  // is released before the channel's.
  channel->SetDataHandler(nullptr);
  RunWorkerUntilIdle();
}

TEST_F(ChannelTest, EnableWritesTheChannelInfoAndSetTraceAddressesFillsTheStatusRecord) {
  Controller* line = Line(false, false);
  RefPtr<BChannel> channel(new (MORVANE_HERE) BChannel("BChannel", line, 100));
  EXPECT_EQ(channel->BlockSize(), 128);
  channel->SetSlot(2);
  // 28, 17 and 5 digits, all longer than their fields, which cut them to 23, 15 and 3.
  const std::string remote = "0123456789012345678901234567", local = "98765432109876543", third = "12345";
  SetTraceAddresses(channel.get(), 5, XString::FromBytes(local.data(), local.size()),
                    XString::FromBytes(remote.data(), remote.size()), 0x77, XString::FromBytes(third.data(), 5));
  const uint8_t* record = channel->StatusRecord();
  EXPECT_EQ(U32(record), 0x00400003u);
  EXPECT_EQ(U32(record + bstatus::kFlags), 5u);
  EXPECT_EQ(U32(record + bstatus::kValue), 0x77u);
  EXPECT_EQ(record[bstatus::kRemote], 23);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + bstatus::kRemote + 1), 23), remote.substr(0, 23));
  EXPECT_EQ(record[bstatus::kLocal], 15);
  EXPECT_EQ(record[bstatus::kThird], 3);

  SetTraceFlags(1);
  // Called to throw away the records written so far, so that the count below sees the enabling
  // alone.
  Records();
  auto user = NewRecorder(nullptr);
  channel->EnableChannel(kB1Hdlc, 4, 64, user.get());
  const auto enabled = OfType(Records(), TRACE_B_ENABLE);
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].Id(), channel->Id());
  const Bytes info = enabled[0].Body();
  ASSERT_EQ(info.size(), 44u);
  EXPECT_EQ(info[2] | info[3] << 8, 2);  // the slot
  EXPECT_EQ(info[4], 23);                // the remote number's length
  channel->DisableChannel();
  EXPECT_EQ(OfType(Records(), TRACE_B_DISABLE).size(), 1u);
  // Leaving the slot also gives up the clock's master role, if the channel held it, as the master
  // channel test below shows.
  channel->SetSlot(BChannel::kUnbound);
  RunWorkerUntilIdle();
}

// ---------------------------------------------------------------------------
// The software clock

class CountingClient : public SoftClockClient {
 public:
  void OnClockTick(uint32_t samples) override { ticks.push_back(samples); }
  std::vector<uint32_t> ticks;
};

TEST_F(ChannelTest, VirtualChannelTurnsTicksIntoBlocksOfSixtyFour) {
  Controller* line = Line(false, false);
  RefPtr<VirtualChannel> channel(new (MORVANE_HERE) VirtualChannel(line));
  EXPECT_EQ(channel->BlockSize(), 256);
  // 160 samples make two blocks of 64 and leave 32 over; the 32 of the next tick complete a third
  // block, so the rest must be carried between ticks.
  channel->OnClockTick(160);
  EXPECT_EQ(channel->QueuedBlocks(), 2);
  EXPECT_EQ(channel->PendingSamples(), 32u);
  channel->OnClockTick(32);
  EXPECT_EQ(channel->QueuedBlocks(), 3);
  EXPECT_EQ(channel->PendingSamples(), 0u);
  RunWorkerUntilIdle();
  EXPECT_EQ(channel->QueuedBlocks(), 0);

  ChannelInfo info;
  channel->GetChannelInfo(&info);
  EXPECT_EQ(info.channel, 65);
  RunWorkerUntilIdle();
}

TEST_F(ChannelTest, TimerTicksClientsEveryTwentyMilliseconds) {
  Controller* line = Line(false, false);
  RefPtr<VirtualChannel> channel(new (MORVANE_HERE) VirtualChannel(line));
  std::vector<Delivery> log;
  auto user = NewRecorder(&log);
  channel->EnableChannel(kB1Transparent, 8, 64, user.get());
  channel->ResetChannel();  // registers with the clock
  EXPECT_EQ(SoftClockClients(), 1u);
  EXPECT_TRUE(SoftClockTimerRunning());
  // Two ticks of 20 ms. The fifth block exists only because the 32 samples left from the first
  // tick are added to the second.
  AdvanceClockAndRun(40);
  // 2 x 160 samples of silence: 320 = 5 blocks of 64 = 5 user blocks.
  EXPECT_EQ(Codes(log), std::vector<uint16_t>(5, MSG_DATA_IND));
  // The clock holds the channel as a client, so it has to be taken out before the channel goes
  // away; with the last client gone the timer stops too.
  channel->DisconnectSwitching();  // unregisters
  EXPECT_EQ(SoftClockClients(), 0u);
  EXPECT_FALSE(SoftClockTimerRunning());
  RunWorkerUntilIdle();
}

TEST_F(ChannelTest, MasterChannelDrivesTheClockAndHandsTheRoleOver) {
  Controller* line = Line(false, false);
  CountingClient client;
  // The first client starts the timer, as no channel drives the clock yet.
  RegisterSoftClock(&client);
  EXPECT_TRUE(SoftClockTimerRunning());

  auto user = NewRecorder(nullptr);
  RefPtr<BChannel> first(new (MORVANE_HERE) BChannel("BChannel", line, 64));
  RefPtr<BChannel> second(new (MORVANE_HERE) BChannel("BChannel", line, 64));
  // The role needs both a slot and an enabled channel. The first channel gets its slot before it
  // is enabled, the second after, so both orders are covered; the second must not take the role
  // from the first.
  first->SetSlot(1);
  first->EnableChannel(kB1Transparent, 8, 64, user.get());
  EXPECT_EQ(SoftClockMaster(), first.get());
  EXPECT_FALSE(SoftClockTimerRunning());
  second->EnableChannel(kB1Transparent, 8, 64, user.get());
  second->SetSlot(2);
  EXPECT_EQ(SoftClockMaster(), first.get());

  // The master's received samples tick the clients; the other's do not.
  uint8_t block[40] = {};
  first->QueueRx(block, 40, 0);
  first->QueueRx(block, 24, 0);
  // If this channel ticked too, its 40 samples would show up beside the one tick of 40 + 24 = 64.
  second->QueueRx(block, 40, 0);
  RunWorkerUntilIdle();
  EXPECT_EQ(client.ticks, (std::vector<uint32_t>{64}));

  // The role passes straight to the other channel that qualifies, so the timer must stay off; both
  // running would tick the clients twice.
  first->SetSlot(BChannel::kUnbound);
  EXPECT_EQ(SoftClockMaster(), second.get());
  EXPECT_FALSE(SoftClockTimerRunning());

  // No channel is left to drive the clock, so the timer takes over again and 20 ms bring its usual
  // 160 samples.
  second->SetSlot(BChannel::kUnbound);
  EXPECT_EQ(SoftClockMaster(), nullptr);
  EXPECT_TRUE(SoftClockTimerRunning());
  AdvanceClockAndRun(20);
  EXPECT_EQ(client.ticks, (std::vector<uint32_t>{64, 160}));

  // The client lives on this function's stack, so it must be unregistered before the test returns.
  UnregisterSoftClock(&client);
  EXPECT_FALSE(SoftClockTimerRunning());
  first->DisableChannel();
  second->DisableChannel();
  RunWorkerUntilIdle();
}

}  // namespace
}  // namespace morvane
