// ctest-labels: channel mainroad
// PhysicalLayer, the base of every channel: its transmit queue and
// confirmations, the receive path with its limit of buffers in flight and
// its pools, binding and unbinding of users, the B1/B2/B3 selection by the
// current PLCI, the DTMF ring, and the echo canceller's users.
#include "morvane/adapter/physlayr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "morvane/bchannel/aec.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/capi/callparams.h"
#include "morvane/core/context.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/channel_env.h"

namespace morvane {
namespace {

using testing_support::BytesOf;
using testing_support::ChannelTest;
using testing_support::Codes;
using testing_support::Delivery;
using testing_support::NewRecorder;
using testing_support::Recorder;
using Bytes = std::vector<uint8_t>;

// A channel without a line, the board side a log.
class TestChannel : public PhysicalLayer {
 public:
  explicit TestChannel(Controller* line = nullptr)
      : RefObject("TestChannel"), PhysicalLayer("TestChannel", line, 7, 0) {}
  void StartTransmit() override { ++transmitStarts; }
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t size, MsgTarget* user) override {
    enabled.push_back(mode);
    BindUser(user, buffers, size);
  }
  void Bind(MsgTarget* user, uint16_t buffers, uint16_t size) { BindUser(user, buffers, size); }
  const Bytes Dtmf() const {
    Bytes out;
    for (uint16_t i = dtmfRead_; i != dtmfWrite_; i = uint16_t((i + 1) % kDtmfRingSize)) {
      out.push_back(dtmfRing_[i].digit == kDtmfPause ? 'p' : uint8_t(kDtmfKeypad[dtmfRing_[i].digit]));
    }
    return out;
  }
  uint16_t DtmfSamples(uint16_t i) const { return dtmfRing_[(dtmfRead_ + i) % kDtmfRingSize].samples; }
  bool HasDtmfListeners() const { return !dtmfListeners_.IsEmpty(); }

  int transmitStarts = 0;
  std::vector<uint16_t> enabled;
};

RefPtr<Packet> Frame(std::initializer_list<uint8_t> bytes) {
  const Bytes b(bytes);
  return RefPtr<Packet>(new (MORVANE_HERE) DataPacket(nullptr, b.data(), uint16_t(b.size())));
}

class PhysicalLayerTest : public ChannelTest {
 protected:
  // Lets `channel` receive four bytes whose packet its user keeps, then
  // disables and drops the channel: afterwards only the kept packet's
  // buffer holds it.
  static RefPtr<Packet> KeepReceivedPacketOf(RefPtr<TestChannel> channel, std::vector<Delivery>* log) {
    RefPtr<Packet> kept;
    auto user = NewRecorder(log);
    user->onMessage = [&](Message* m) {
      if (m->code == MSG_DATA_IND) kept = m->packet;
    };
    channel->Bind(user.get(), 2, 16);
    const uint8_t bytes[4] = {4, 3, 2, 1};
    channel->ReceiveData(bytes, 4, 0);
    RunWorkerUntilIdle();
    channel->DisableChannel();
    RunWorkerUntilIdle();
    return kept;
  }
};

TEST_F(PhysicalLayerTest, RequestsQueueBehindThePacketBeingSent) {
  RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
  std::vector<Delivery> log;
  auto user = NewRecorder(&log);
  channel->Bind(user.get(), 8, 64);
  auto a = Frame({1}), b = Frame({2, 2}), c = Frame({3, 3, 3});
  PostPacket(channel.get(), user.get(), MSG_DATA_REQ, a.get());
  RunWorkerUntilIdle();
  EXPECT_EQ(channel->transmitStarts, 1);
  EXPECT_EQ(channel->NextTxPacket(), a.get());

  PostPacket(channel.get(), user.get(), MSG_DATA_REQ, b.get());
  channel->SendPacket(c.get());
  RunWorkerUntilIdle();
  EXPECT_EQ(channel->transmitStarts, 1) << "a packet is being sent: the new ones only queue";
  EXPECT_EQ(channel->QueuedTxPackets(), 2u);

  EXPECT_EQ(channel->NextTxPacket(), b.get());
  EXPECT_EQ(channel->NextTxPacket(), c.get());
  EXPECT_EQ(channel->NextTxPacket(), nullptr);
  RunWorkerUntilIdle();
  // a and b are confirmed in order; the packet sent with SendPacket is not.
  ASSERT_EQ(Codes(log), (std::vector<uint16_t>{MSG_DATA_CONF, MSG_DATA_CONF}));
  EXPECT_EQ(log[0].packet, a.get());
  EXPECT_EQ(log[1].packet, b.get());
  EXPECT_EQ(channel->BytesSent(), 6u);
  channel->DisableChannel();
  RunWorkerUntilIdle();
}

TEST_F(PhysicalLayerTest, StopDataFinishesEverySentPacket) {
  RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
  std::vector<Delivery> log;
  auto user = NewRecorder(&log);
  channel->Bind(user.get(), 8, 64);
  for (int i = 0; i < 3; ++i) PostPacket(channel.get(), user.get(), MSG_DATA_REQ, Frame({uint8_t(i)}).get());
  channel->SendPacket(Frame({9}).get());
  RunWorkerUntilIdle();
  ASSERT_NE(channel->NextTxPacket(), nullptr);
  channel->StopData();
  RunWorkerUntilIdle();
  EXPECT_EQ(Codes(log), std::vector<uint16_t>(3, MSG_DATA_CONF));
  EXPECT_EQ(channel->CurrentTxPacket(), nullptr);
  EXPECT_EQ(channel->QueuedTxPackets(), 0u);
  channel->DisableChannel();
  RunWorkerUntilIdle();
}

TEST_F(PhysicalLayerTest, NinthBlockInFlightIsDroppedWithOneTracePerOverrun) {
  RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
  std::vector<Delivery> log;
  std::vector<RefPtr<Packet>> held;
  auto user = NewRecorder(&log);
  user->onMessage = [&](Message* m) {
    if (m->code == MSG_DATA_IND) held.emplace_back(m->packet);
  };
  channel->Bind(user.get(), 8, 32);
  SetTraceFlags(1);
  Records();
  const uint8_t block[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto overruns = [&] {
    int n = 0;
    for (const auto& r : OfType(Records(), TRACE_TEXT)) n += r.Text().starts_with("Data overrun in layer 1 (TestChannel, ");
    return n;
  };
  for (int i = 0; i < 10; ++i) channel->ReceiveData(block, 10, 1);
  EXPECT_EQ(channel->BuffersInFlight(), 8);
  EXPECT_EQ(overruns(), 1);
  RunWorkerUntilIdle();
  ASSERT_EQ(held.size(), 8u);
  EXPECT_EQ(BytesOf(held[0].get()), Bytes(block, block + 10));
  EXPECT_EQ(held[0]->Info(), kReceiveCrcError);

  // One block returns; the next overrun traces again only after a block was
  // accepted.
  held.erase(held.begin());
  EXPECT_EQ(channel->BuffersInFlight(), 7);
  EXPECT_EQ(channel->PooledBuffers(), 1u);
  channel->ReceiveData(block, 10, 0);
  EXPECT_EQ(channel->PooledBuffers(), 0u) << "the pooled buffer is used again";
  channel->ReceiveData(block, 10, 0);
  channel->ReceiveData(block, 10, 0);
  EXPECT_EQ(overruns(), 1);
  EXPECT_EQ(channel->DroppedFrames(), 4u);
  RunWorkerUntilIdle();
  held.clear();
  EXPECT_EQ(channel->BuffersInFlight(), 0);
  EXPECT_EQ(channel->BytesReceived(), 90u);
  channel->DisableChannel();
  RunWorkerUntilIdle();
}

TEST_F(PhysicalLayerTest, FramesThatNoBufferHoldsAreCountedAndDropped) {
  RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
  std::vector<Delivery> log;
  auto user = NewRecorder(&log);
  channel->Bind(user.get(), 8, 32);
  const Bytes big(4000, 0x55);
  struct Case {
    const char* what;
    uint16_t length;
    bool delivered;
  };
  const Case cases[] = {
      {"empty frame", 0, false},  {"one octet", 1, true},          {"exactly the buffer", 32, true},
      {"one past the buffer", 33, false}, {"far past every buffer", 4000, false},
  };
  uint32_t dropped = 0;
  for (const Case& c : cases) {
    log.clear();
    channel->ReceiveData(big.data(), c.length, 0);
    RunWorkerUntilIdle();
    if (!c.delivered) ++dropped;
    EXPECT_EQ(log.size(), c.delivered ? 1u : 0u) << c.what;
    EXPECT_EQ(channel->DroppedFrames(), dropped) << c.what;
  }
  // Without a user nothing is taken at all.
  channel->DisableChannel();
  channel->ReceiveData(big.data(), 10, 0);
  EXPECT_EQ(channel->BuffersInFlight(), 0);
  RunWorkerUntilIdle();
}

// A returned buffer waits in its size's pool, linked through its own
// bytes, and carries the next frame whole, down to buffers smaller than the
// link; buffers that come back after the pools went are freed.
TEST_F(PhysicalLayerTest, BuffersReturnToTheirPoolWhateverTheirSize) {
  for (const uint16_t size : {1, 3, 8, 64}) {
    RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
    std::vector<RefPtr<Packet>> held;
    auto user = NewRecorder(nullptr);
    user->onMessage = [&](Message* m) {
      if (m->code == MSG_DATA_IND) held.emplace_back(m->packet);
    };
    channel->Bind(user.get(), 4, size);
    const auto receive = [&](uint8_t first) {
      Bytes frame(size);
      for (uint16_t i = 0; i < size; ++i) frame[i] = uint8_t(first + i);
      channel->ReceiveData(frame.data(), size, 0);
      RunWorkerUntilIdle();
      return frame;
    };
    receive(0x10);
    receive(0x80);
    ASSERT_EQ(held.size(), 2u) << size;
    held.clear();
    EXPECT_EQ(channel->PooledBuffers(), 2u) << size;
    const Bytes c = receive(0x40);
    EXPECT_EQ(channel->PooledBuffers(), 1u) << size << ": a pooled buffer is taken again";
    ASSERT_EQ(held.size(), 1u) << size;
    EXPECT_EQ(BytesOf(held[0].get()), c) << size;
    const Bytes d = receive(0x20);
    EXPECT_EQ(channel->PooledBuffers(), 0u) << size;
    ASSERT_EQ(held.size(), 2u) << size;
    EXPECT_EQ(BytesOf(held[1].get()), d) << size;
    channel->StopData();
    held.clear();
    EXPECT_EQ(channel->PooledBuffers(), 0u) << size << ": no pool is left to take them";
    EXPECT_EQ(channel->BuffersInFlight(), 0) << size;
    channel->DisableChannel();
    RunWorkerUntilIdle();
  }
}

TEST_F(PhysicalLayerTest, AChannelOutlivesThePacketsOverItsBuffers) {
  std::vector<Delivery> log;
  RefPtr<Packet> kept = KeepReceivedPacketOf(RefPtr<TestChannel>(new (MORVANE_HERE) TestChannel()), &log);
  ASSERT_TRUE(kept);
  EXPECT_EQ(BytesOf(kept.get()), (Bytes{4, 3, 2, 1}));
  kept.Reset();  // the buffer goes home and the channel with it
  RunWorkerUntilIdle();
}

// Only a buffer that a received packet had counts in flight and holds the
// channel: the buffer that goes back lowers the count once and drops its
// hold once, and when it is taken again for a block to send it neither
// counts nor holds.
TEST_F(PhysicalLayerTest, OnlyReceivedBuffersCountInFlight) {
  RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
  std::vector<RefPtr<Packet>> held;
  auto user = NewRecorder(nullptr);
  user->onMessage = [&](Message* m) {
    if (m->code == MSG_DATA_IND) held.emplace_back(m->packet);
  };
  channel->Bind(user.get(), 4, 16);
  const int32_t base = channel->RefCount();
  const uint8_t block[6] = {1, 2, 3, 4, 5, 6};
  channel->ReceiveData(block, 6, 0);
  channel->ReceiveData(block, 6, 0);
  RunWorkerUntilIdle();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(channel->BuffersInFlight(), 2);
  EXPECT_EQ(channel->RefCount(), base + 2) << "each lent buffer holds the channel";

  uint8_t* const lent = held[0]->Data();
  held.erase(held.begin());
  EXPECT_EQ(channel->BuffersInFlight(), 1);
  EXPECT_EQ(channel->RefCount(), base + 1);

  // The buffer the first block had carries a block to send now.
  uint8_t outgoing[6] = {9, 9, 9, 9, 9, 9};
  RefPtr<PoolDataPacket> sent(new (MORVANE_HERE) PoolDataPacket(outgoing, 6, uint16_t(1), uint16_t(0), uint16_t(0)));
  ASSERT_TRUE(Packet::MakePrivate(sent.get(), channel.get(), 16));
  ASSERT_EQ(sent->Data(), lent) << "the pooled buffer is taken again";
  sent.Reset();
  EXPECT_EQ(channel->BuffersInFlight(), 1) << "a block to send was never in flight";
  EXPECT_EQ(channel->RefCount(), base + 1) << "nor did it hold the channel";
  EXPECT_EQ(channel->PooledBuffers(), 1u);

  // A buffer taken straight from the pool is no received one either.
  void* spare = channel->AllocBuffer(16);
  channel->FreeBuffer(spare);
  EXPECT_EQ(channel->BuffersInFlight(), 1);
  EXPECT_EQ(channel->RefCount(), base + 1);

  held.clear();
  EXPECT_EQ(channel->BuffersInFlight(), 0);
  EXPECT_EQ(channel->RefCount(), base);
  channel->DisableChannel();
  RunWorkerUntilIdle();
}

// Attaching other bytes to a received packet gives its buffer back; the
// buffer may hold the last reference on its channel, whose destructor must
// not run inside Attach's hold of the lock.
TEST_F(PhysicalLayerTest, AReceivedPacketAttachedElsewhereDropsItsChannelOutsideTheLock) {
  struct Ending {
    bool destroyed = false;
    bool underLock = false;
  } ending;
  class WatchedChannel : public TestChannel {
   public:
    explicit WatchedChannel(Ending* ending) : RefObject("WatchedChannel"), ending_(ending) {}
    ~WatchedChannel() override {
      ending_->destroyed = true;
      ending_->underLock = DriverLockHeld();
    }

   private:
    Ending* ending_;
  };
  RefPtr<Packet> kept = KeepReceivedPacketOf(RefPtr<TestChannel>(new (MORVANE_HERE) WatchedChannel(&ending)), nullptr);
  ASSERT_TRUE(kept);
  ASSERT_FALSE(ending.destroyed) << "the lent buffer holds the channel";
  uint8_t other[3] = {7, 8, 9};
  Packet::Attach(static_cast<PoolDataPacket*>(kept.get()), 0, 3, other, 0, 0, nullptr);
  EXPECT_TRUE(ending.destroyed);
  EXPECT_FALSE(ending.underLock);
  EXPECT_EQ(BytesOf(kept.get()), (Bytes{7, 8, 9}));
  kept.Reset();
  RunWorkerUntilIdle();
}

// A user that asked for its frames straight has each of them posted to it
// by the channel, in one message; any other user, and that one once it was
// unbound and bound again without asking, gets them through the channel's
// own queue, where the channel does its part itself.
TEST_F(PhysicalLayerTest, FramesGoStraightOnlyToTheBoundUserThatAsked) {
  class CountingChannel : public TestChannel {
   public:
    CountingChannel() : RefObject("CountingChannel") {}
    void MessageProc(Message* message) override {
      if (message->code == MSG_DATA_IND) ++passedThrough;
      TestChannel::MessageProc(message);
    }
    int passedThrough = 0;
  };
  RefPtr<CountingChannel> channel(new (MORVANE_HERE) CountingChannel());
  std::vector<Delivery> log;
  auto asker = NewRecorder(&log);
  auto other = NewRecorder(&log);
  struct Case {
    const char* name;
    MsgTarget* asks;  // before binding; null: nobody asks
    MsgTarget* bound;
    bool straight;
  };
  const Case cases[] = {
      {"the user that asked", asker.get(), asker.get(), true},
      {"another user than the one that asked", asker.get(), other.get(), false},
      {"the same user bound again without asking", nullptr, asker.get(), false},
  };
  const uint8_t frame[3] = {0x02, 0x01, 0x7F};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    channel->passedThrough = 0;
    if (c.asks) channel->PostReceivedStraightTo(c.asks);
    channel->Bind(c.bound, 4, 16);
    channel->ReceiveData(frame, sizeof frame, 0);
    RunWorkerUntilIdle();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, c.bound);
    EXPECT_EQ(log[0].sender, static_cast<MsgTarget*>(channel.get()));
    EXPECT_EQ(log[0].code, MSG_DATA_IND);
    EXPECT_EQ(channel->passedThrough, c.straight ? 0 : 1);
    channel->DisableChannel();
    RunWorkerUntilIdle();
  }
}

// A D channel whose transmitter logs each frame's first byte as it goes,
// and its activation and deactivation as they are asked for.
class LoggingDChannel : public testing_support::TestDChannel {
 public:
  explicit LoggingDChannel(Controller* line) : RefObject("DChannel"), TestDChannel(line) {}
  void Activate() override {
    log.push_back('C');
    TestDChannel::Activate();
  }
  void Deactivate() override {
    log.push_back('D');
    TestDChannel::Deactivate();
  }
  void StartTransmit() override {
    TestDChannel::StartTransmit();
    for (Packet* p = NextTxPacket(); p; p = NextTxPacket()) log.push_back(char(p->Data()[0]));
  }
  std::string log;
};

// A D channel of `line` with layer 1 up, whose frames `user` sends straight.
RefPtr<LoggingDChannel> StraightChannel(Controller* line, MsgTarget* user) {
  RefPtr<LoggingDChannel> channel(new (MORVANE_HERE) LoggingDChannel(line));
  channel->PostReceivedStraightTo(user);
  channel->Bind(user);
  channel->Force(DChannel::kL1Activated, true);
  return channel;
}

// The straight user's frames go into the transmit queue at once while
// layer 1 is up and nothing posted to the channel is on its way; behind a
// request or a frame still on its way they wait their turn, and never
// overtake. Steps: c/d the user's connect/disconnect request, o a frame of
// the channel itself, a layer 1 still coming up, r the driver task runs,
// a digit a frame of the user.
TEST_F(PhysicalLayerTest, StraightFramesNeverOvertakeWhatWasPostedBefore) {
  struct Case {
    const char* steps;
    const char* before;  // sent before the driver task runs at the end
    const char* after;
  };
  const Case cases[] = {
      {"1", "1", "1"},
      {"12", "12", "12"},
      {"c1", "", "C1"},
      {"d1", "", "D1"},
      {"o1", "", "o1"},
      {"a1", "", "1"},
      {"c1r2", "C12", "C12"},
      {"d1r2c3", "D1", "D12C3"},
  };
  Controller* line = Line(false, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    std::vector<Delivery> log;
    auto user = NewRecorder(&log);
    RefPtr<LoggingDChannel> channel = StraightChannel(line, user.get());
    for (const char* step = c.steps; *step; ++step) {
      switch (*step) {
        case 'c': channel->PostRequest(user.get(), MSG_CONNECT_REQ); break;
        case 'd': channel->PostRequest(user.get(), MSG_DISCONNECT_REQ); break;
        case 'o': channel->SendPacket(Frame({'o'}).get()); break;
        case 'a': channel->Force(DChannel::kL1Activating, true); break;
        case 'r': RunWorkerUntilIdle(); break;
        default: channel->SendFrom(user.get(), Frame({uint8_t(*step)}).get()); break;
      }
    }
    EXPECT_EQ(channel->log, c.before);
    RunWorkerUntilIdle();
    EXPECT_EQ(channel->log, c.after);
    channel->DisableChannel();
    RunWorkerUntilIdle();
  }
}

// A line application that listens to the D-channel frames sent, noting
// what the channel had put on the line when it heard of each.
class SentFrameListener : public ApplicationEvents {
 public:
  explicit SentFrameListener(const std::string* lineLog) : RefObject("SentFrameListener"), lineLog_(lineLog) {}
  uint32_t LineInterest(Controller*) const override { return kInterestDChannelFrames; }
  void DChannelTxInd(Controller*, uint16_t, uint16_t, Packet* packet) override {
    heard.push_back(char(packet->Data()[0]));
    onLineWhenHeard.push_back(*lineLog_);
  }
  std::string heard;
  std::vector<std::string> onLineWhenHeard;

 private:
  const std::string* lineLog_;
};

// The straight user's frames go out in order whether or not anything traces
// them or the line's listeners want them; each is traced once and a
// listener hears of it once, before it reaches the line, and what stops
// tracing or listening gets no more.
TEST_F(PhysicalLayerTest, StraightFramesAreTracedAndHeardBeforeTheyGoOut) {
  struct Case {
    const char* name;
    bool tracing;
    bool listening;
  };
  const Case cases[] = {
      {"nothing traces, nobody listens", false, false},
      {"traced only", true, false},
      {"heard only", false, true},
      {"traced and heard", true, true},
  };
  Controller* line = Line(false, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Delivery> log;
    auto user = NewRecorder(&log);
    RefPtr<LoggingDChannel> channel = StraightChannel(line, user.get());
    RefPtr<SentFrameListener> listener(new (MORVANE_HERE) SentFrameListener(&channel->log));
    if (c.listening) {
      listener->AddRef();  // the map's reference
      ApplicationMap.Insert(uintptr_t(listener.get()), static_cast<ApplicationEvents*>(listener.get()));
      ApplicationInterestChanged();
    }
    SetTraceFlags(c.tracing ? 1 : 0);
    Records();
    for (uint8_t digit : {'1', '2', '3'}) channel->SendFrom(user.get(), Frame({digit}).get());
    std::string traced;
    for (const auto& r : OfType(Records(), TRACE_D_TX)) {
      const std::vector<uint8_t> body = r.Body();
      traced.append(body.begin(), body.end());
    }
    SetTraceFlags(0);
    if (c.listening) {
      ApplicationMap.Remove(uintptr_t(listener.get()));
      listener->Release();
      ApplicationInterestChanged();
    }
    channel->SendFrom(user.get(), Frame({'4'}).get());
    EXPECT_EQ(channel->log, "1234");
    EXPECT_EQ(traced, c.tracing ? "123" : "");
    EXPECT_TRUE(OfType(Records(), TRACE_D_TX).empty());
    EXPECT_EQ(listener->heard, c.listening ? "123" : "");
    if (c.listening) {
      EXPECT_EQ(listener->onLineWhenHeard, (std::vector<std::string>{"", "1", "12"}));
    }
    channel->DisableChannel();
    RunWorkerUntilIdle();
  }
}

// The straight user hears of its frames that went, sent or discarded, by
// one confirmation without a packet for all that went before it took their
// count; any other user by one confirmation per frame, carrying the frame.
TEST_F(PhysicalLayerTest, StraightUserHearsOfFinishedFramesOnceForAll) {
  struct Case {
    const char* name;
    bool straight;
    bool discard;  // the channel stops instead of sending
  };
  const Case cases[] = {
      {"straight user, frames sent", true, false},
      {"straight user, frames discarded", true, true},
      {"other user, frames sent", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
    std::vector<Delivery> log;
    auto user = NewRecorder(&log);
    if (c.straight) channel->PostReceivedStraightTo(user.get());
    channel->Bind(user.get(), 4, 16);
    for (uint8_t i = 1; i <= 3; ++i) channel->SendFrom(user.get(), Frame({i}).get());
    RunWorkerUntilIdle();
    ASSERT_EQ(channel->QueuedTxPackets(), 3u);
    if (c.discard) {
      channel->StopData();
    } else {
      while (channel->NextTxPacket()) {
      }
    }
    RunWorkerUntilIdle();
    if (c.straight) {
      ASSERT_EQ(Codes(log), std::vector<uint16_t>{MSG_DATA_CONF});
      EXPECT_EQ(log[0].packet, nullptr);
      EXPECT_EQ(channel->TakeFinishedFrames(), 3u);
      EXPECT_EQ(channel->TakeFinishedFrames(), 0u);
      // Once taken, the next frame that goes is reported again.
      log.clear();
      channel->SendFrom(user.get(), Frame({4}).get());
      RunWorkerUntilIdle();
      while (channel->NextTxPacket()) {
      }
      RunWorkerUntilIdle();
      EXPECT_EQ(Codes(log), std::vector<uint16_t>{MSG_DATA_CONF});
      EXPECT_EQ(channel->TakeFinishedFrames(), 1u);
    } else {
      EXPECT_EQ(Codes(log), (std::vector<uint16_t>{MSG_DATA_CONF, MSG_DATA_CONF, MSG_DATA_CONF}));
      for (const Delivery& d : log) EXPECT_NE(d.packet, nullptr);
      EXPECT_EQ(channel->TakeFinishedFrames(), 0u);
    }
    channel->DisableChannel();
    RunWorkerUntilIdle();
  }
}

TEST_F(PhysicalLayerTest, UsersAndOpeners) {
  RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
  std::vector<Delivery> log;
  auto user = NewRecorder(&log);
  auto other = NewRecorder(nullptr);
  const int32_t base = channel->RefCount();
  channel->AddUser(user.get());
  channel->AddUser(user.get());
  channel->AddUser(other.get());
  EXPECT_EQ(channel->RefCount(), base + 2);
  channel->Bind(user.get(), 4, 16);

  channel->RemoveUser(other.get());
  EXPECT_EQ(channel->User(), user.get());
  channel->RemoveUser(user.get());
  RunWorkerUntilIdle();
  EXPECT_EQ(channel->User(), nullptr);
  EXPECT_EQ(Codes(log), std::vector<uint16_t>{MSG_DISCONNECT_IND});
  EXPECT_EQ(channel->RefCount(), base);
  EXPECT_EQ(channel->Openers(), 0u);
  RunWorkerUntilIdle();
}

TEST_F(PhysicalLayerTest, ActivationAndHardwareFlag) {
  RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
  std::vector<Delivery> log;
  auto user = NewRecorder(&log);
  channel->Bind(user.get(), 4, 16);
  PostMessage(channel.get(), user.get(), MSG_CONNECT_REQ, 0);
  RunWorkerUntilIdle();
  EXPECT_EQ(channel->Connected(), 1);
  channel->SetActive(1);
  channel->SetActive(1);
  channel->SetActive(0);
  channel->SetActive(0);
  PostMessage(channel.get(), user.get(), MSG_DISCONNECT_REQ, 0);
  RunWorkerUntilIdle();
  EXPECT_EQ(channel->Connected(), 0);
  EXPECT_EQ(Codes(log), (std::vector<uint16_t>{MSG_CONNECT_IND, MSG_DISCONNECT_IND, MSG_DISCONNECT_IND}));
  channel->DisableChannel();
  RunWorkerUntilIdle();
}

// ---------------------------------------------------------------------------
// What the current PLCI asks for.

class FakePlci : public ContextPlci {
 public:
  FakePlci() : RefObject("FakePlci") { SetContextLinks(nullptr, nullptr, &protocol); }
  BProtocol protocol;
};

template <typename Body>
void AsPlci(FakePlci* plci, Body body) {
  ContextFrame frame;
  PushContextPLCI(&frame, plci);
  body();
  PopContext(&frame);
}

TEST_F(PhysicalLayerTest, SetupB1MapsTheB1Protocol) {
  RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
  RefPtr<FakePlci> plci(new (MORVANE_HERE) FakePlci());
  auto user = NewRecorder(nullptr);
  const std::pair<uint16_t, int> cases[] = {{0, 2}, {1, 1}, {4, 1}, {2, 3}, {3, 4}, {128, 5}, {129, 6}, {5, -1}, {7, -1}};
  for (auto [b1, mode] : cases) {
    channel->enabled.clear();
    plci->protocol.b1Protocol = b1;
    AsPlci(plci.get(), [&] { channel->SetupB1(8, 128, user.get()); });
    EXPECT_EQ(channel->enabled, mode < 0 ? std::vector<uint16_t>{} : std::vector<uint16_t>{uint16_t(mode)})
        << "B1 protocol " << b1;
  }
  channel->DisableChannel();
  RunWorkerUntilIdle();
}

struct FactoryLog {
  std::string called;
  bool variant = false;
  uint16_t sapi = 0, window = 0, modulo = 0, address = 0;
  uint32_t nt = 0;
};
FactoryLog g_factory;

ObjectOrInfo Answer(const char* name) {
  g_factory.called = name;
  return 0x4711;  // an Info, so nothing has to be built
}

TEST_F(PhysicalLayerTest, LayerTwoAndThreeFollowTheBProtocol) {
  Controller* line = Line(true, false);
  RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel(line));
  RefPtr<TestChannel> lineless(new (MORVANE_HERE) TestChannel());
  RefPtr<FakePlci> plci(new (MORVANE_HERE) FakePlci());
  AsPlci(plci.get(), [&] {
    // Nothing registered yet: not supported.
    EXPECT_EQ(channel->CreateLayer2(0, 7, 128), kInfoB2NotSupported);
    EXPECT_EQ(channel->CreateLayer3(0, 7, 128), kInfoB3NotSupported);
  });

  ChannelProtocolFactories& f = ProtocolFactories();
  f.createX75 = [](PhysicalLayer*, uint16_t) { return Answer("x75"); };
  f.b2Trans = [](PhysicalLayer*, uint16_t, uint16_t, uint16_t, bool variant) {
    g_factory.variant = variant;
    return Answer("trans");
  };
  f.createLapdLink = [](PhysicalLayer*, uint16_t window, uint16_t, uint16_t modulo, uint16_t address, uint16_t sapi,
                        uint32_t nt) {
    g_factory.window = window;
    g_factory.modulo = modulo;
    g_factory.address = address;
    g_factory.sapi = sapi;
    g_factory.nt = nt;
    return Answer("lapd");
  };
  f.bDispatchTransparent = [](PhysicalLayer*, uint16_t, uint16_t, uint16_t) { return Answer("b3t"); };
  f.bDispatchT70 = [](PhysicalLayer*, uint16_t, uint16_t, uint16_t) { return Answer("t70"); };
  f.createIsoDispatch = [](PhysicalLayer*, uint16_t, uint16_t, uint16_t) { return Answer("iso"); };
  f.bDispatchFax = [](PhysicalLayer*, uint16_t, uint16_t, uint16_t) { return Answer("fax"); };

  const std::pair<uint16_t, const char*> layer2[] = {{0, "x75"}, {1, "trans"}, {4, "trans"}, {6, "trans"},
                                                     {3, "lapd"}, {12, "lapd"}, {2, ""},      {7, ""}};
  for (auto [b2, name] : layer2) {
    g_factory = FactoryLog();
    plci->protocol.b2Protocol = b2;
    const uint8_t config[] = {0x03, 0x57, 0x08, 0x05};  // address A, address B, modulo, window
    std::memcpy(plci->protocol.b2Config, config, sizeof config);
    ObjectOrInfo result = 0;
    AsPlci(plci.get(), [&] { result = channel->CreateLayer2(1, 7, 128); });
    EXPECT_EQ(g_factory.called, name) << "B2 " << b2;
    EXPECT_EQ(result, *name ? 0x4711u : kInfoB2NotSupported) << "B2 " << b2;
    if (b2 == 1 || b2 == 6) {
      EXPECT_EQ(g_factory.variant, b2 == 6);
    }
    if (b2 == 3 || b2 == 12) {
      EXPECT_EQ(g_factory.sapi, b2 == 3 ? 0x40 : 0x54);
      EXPECT_EQ(g_factory.window, 5);
      EXPECT_EQ(g_factory.modulo, 8);
      EXPECT_EQ(g_factory.address, 3);
      EXPECT_EQ(g_factory.nt, 1u);
    }
  }
  AsPlci(plci.get(), [&] {
    plci->protocol.b2Protocol = 0;
    EXPECT_EQ(lineless->CreateLayer2(1, 7, 128), kInfoB2NotSupported) << "a channel without a line";
  });

  const std::pair<uint16_t, const char*> layer3[] = {{0, "b3t"}, {1, "t70"}, {2, "iso"}, {4, "fax"},
                                                     {5, "fax"}, {3, ""},    {6, ""}};
  for (auto [b3, name] : layer3) {
    g_factory = FactoryLog();
    plci->protocol.b3Protocol = b3;
    ObjectOrInfo result = 0;
    AsPlci(plci.get(), [&] { result = channel->CreateLayer3(1, 7, 128); });
    EXPECT_EQ(g_factory.called, name) << "B3 " << b3;
    EXPECT_EQ(result, *name ? 0x4711u : kInfoB3NotSupported) << "B3 " << b3;
  }
  RunWorkerUntilIdle();
}

// ---------------------------------------------------------------------------
// Tones and echo cancelling

TEST_F(PhysicalLayerTest, QueueDtmfTakesOnlyKeypadCharacters) {
  RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
  channel->QueueDtmf("12x", 3, 70, 50);
  EXPECT_EQ(channel->Dtmf(), (Bytes{'1', 'p', '2', 'p'}));
  EXPECT_EQ(channel->DtmfSamples(0), 560);
  EXPECT_EQ(channel->DtmfSamples(1), 400);

  // More than the ring holds: the string is refused whole (a dial string
  // cut short would call a wrong number) and nothing queued is overwritten.
  const std::string many(200, '#');
  channel->QueueDtmf(many.c_str(), uint16_t(many.size()), 70, 50);
  EXPECT_EQ(channel->Dtmf(), (Bytes{'1', 'p', '2', 'p'}));
  // A string that fits still goes in behind.
  channel->QueueDtmf("3", 1, 70, 50);
  EXPECT_EQ(channel->Dtmf(), (Bytes{'1', 'p', '2', 'p', '3', 'p'}));
  RunWorkerUntilIdle();
}

TEST_F(PhysicalLayerTest, ToneSignalSetsAndClearsTheCadence) {
  RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
  const uint8_t steps[] = {0x8A, 0x0A};
  channel->SetToneSignal(425, 0, 0x2000, XString::FromBytes(steps, 2), 1);
  EXPECT_EQ(channel->Cadence().Length(), 2u);
  channel->SetToneSignal(0, 0, 0, XString::FromBytes(steps, 2), 0);
  EXPECT_EQ(channel->Cadence().Length(), 0u);
  RunWorkerUntilIdle();
}

class FakeEvents : public ConnectionEvents {
 public:
  void DtmfInd(uint16_t code) override { digits.push_back(code); }
  void EchoCancellerInd(uint16_t value) override { echo.push_back(value); }
  std::vector<uint16_t> digits, echo;
};

TEST_F(PhysicalLayerTest, EchoCancellerLivesWithItsUsers) {
  RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
  FakeEvents a, b;
  channel->AddAec(&a, 1, 0, 0);
  ASSERT_NE(channel->GetEchoCanceller(), nullptr);
  EXPECT_EQ(channel->GetEchoCanceller()->Taps(), 48) << "a tail of 0 ms is taken as 6 ms";
  EchoCanceller* first = channel->GetEchoCanceller();
  channel->AddAec(&b, 0, 200, 0);
  EXPECT_EQ(channel->GetEchoCanceller(), first) << "further users only join";

  channel->PostChannelEvent(3);
  RunWorkerUntilIdle();
  EXPECT_EQ(a.echo, std::vector<uint16_t>{3});
  EXPECT_EQ(b.echo, std::vector<uint16_t>{3});

  RemoveFromMixers(&a, channel.get());
  EXPECT_EQ(channel->GetEchoCanceller(), first);
  channel->RemoveAec(&b);
  EXPECT_EQ(channel->GetEchoCanceller(), nullptr);
  RemoveFromMixers(&a, nullptr);  // no channel: nothing
  RunWorkerUntilIdle();
}

// DisconnectSwitching undoes whatever the channel gained, one kind at a
// time, and a channel with nothing to undo (most disconnects) still tells
// its board to take it again, as StopData would.
TEST_F(PhysicalLayerTest, DisconnectSwitchingUndoesEachKindOfWork) {
  struct Case {
    const char* name;
    void (*gain)(TestChannel*, ConnectionEvents*);
  };
  const Case cases[] = {
      {"nothing", [](TestChannel*, ConnectionEvents*) {}},
      {"data handler", [](TestChannel* c, ConnectionEvents*) {
         c->SetDataHandler(MakeDataHandler<PktHdl>(MORVANE_HERE, c, uint16_t{64}, uint32_t{0}).get());
       }},
      {"queued frame", [](TestChannel* c, ConnectionEvents*) { c->SendPacket(Frame({1, 2}).get()); }},
      {"digits", [](TestChannel* c, ConnectionEvents*) { c->QueueDtmf("1", 1, 70, 50); }},
      {"tone", [](TestChannel* c, ConnectionEvents*) {
         const uint8_t steps[] = {0x8A, 0x0A};
         c->SetToneSignal(425, 0, 0x2000, XString::FromBytes(steps, 2), 1);
       }},
      {"digit listener", [](TestChannel* c, ConnectionEvents* e) { PhysicalLayer::AddDtmfListener(c, e, 1); }},
      {"echo canceller", [](TestChannel* c, ConnectionEvents* e) { c->AddAec(e, 1, 0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
    FakeEvents events;
    c.gain(channel.get(), &events);
    RunWorkerUntilIdle();
    uint64_t quiet = 1;
    {
      DriverLockGuard lock;
      channel->WatchQuiet(&quiet, 1);
    }
    channel->DisconnectSwitching();
    RunWorkerUntilIdle();
    EXPECT_EQ(quiet, 0u) << "the board takes the channel again";
    EXPECT_EQ(channel->QueuedTxPackets(), 0u);
    EXPECT_EQ(channel->CurrentTxPacket(), nullptr);
    EXPECT_EQ(channel->DtmfEntries(), 0u);
    EXPECT_TRUE(channel->Dtmf().empty());
    EXPECT_TRUE(channel->Cadence().IsEmpty());
    EXPECT_FALSE(channel->HasDtmfListeners());
    EXPECT_EQ(channel->GetEchoCanceller(), nullptr);
    // Digits queued afterwards are the only ones.
    channel->QueueDtmf("2", 1, 70, 50);
    EXPECT_EQ(channel->Dtmf(), (Bytes{'2', 'p'}));
    {
      DriverLockGuard lock;
      channel->WatchQuiet(nullptr, 0);
    }
    channel->SetDataHandler(nullptr);
    RunWorkerUntilIdle();
  }
}

TEST_F(PhysicalLayerTest, ManufacturerRequestIsAnsweredNotSupported) {
  static Bytes answer;
  SetApplicationMessageSink([](Application*, const uint8_t* message) {
    answer.assign(message, message + (message[0] | message[1] << 8));
  });
  RefPtr<TestChannel> channel(new (MORVANE_HERE) TestChannel());
  // MANUFACTURER_REQ: appl 5, number 0x0102, controller 0x81, id "HLV\0",
  // class 0, function 19, an empty struct.
  const uint8_t request[] = {21, 0, 5, 0, 0xFF, 0x80, 0x02, 0x01, 0x81, 0, 0, 0, 'H', 'L', 'V', 0, 0, 0, 19, 0, 0};
  channel->ManufacturerReq(nullptr, request);
  SetApplicationMessageSink(nullptr);
  EXPECT_EQ(answer, (Bytes{21, 0, 5, 0, 0xFF, 0x81, 0x02, 0x01, 0x81, 0, 0, 0, 'H', 'L', 'V', 0, 0x07, 0x20, 19, 0, 0}));
  RunWorkerUntilIdle();
}

}  // namespace
}  // namespace morvane
