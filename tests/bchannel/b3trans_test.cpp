// ctest-labels: mainroad capi channel
// The transparent B3 protocol: the machine of BCallRefTransparent as a table
// (state, input, what its NCCI is told, what its dispatcher asks of the
// link, state after), data kept while an incoming connection is offered,
// blocks it cannot send, the dispatcher's call references, and that a
// connection lets go of itself once it has indicated its end.
#include "morvane/bchannel/b3trans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/bchannel/b2trans.h"
#include "morvane/capi/ncci.h"
#include "morvane/core/packet.h"
#include "tests/signalling/signalling_env.h"

namespace morvane {
namespace {

using testing::FakePlci;

std::string Hex(uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", unsigned(v));
  return text;
}

// An NCCI that only records what its B3 protocol tells it.
class RecordingNcci : public NCCI {
 public:
  RecordingNcci() : RefObject("RecordingNcci"), NCCI("RecordingNcci", nullptr, nullptr, nullptr) {}
  void DisconnectB3Ind(uint16_t reason, const XString&) override { log.push_back("DisconnectB3Ind " + Hex(reason)); }
  void ConnectB3ActiveInd(const XString&) override { log.push_back("ConnectB3ActiveInd"); }
  void DataB3Conf(Packet* packet, uint16_t info) override {
    log.push_back("DataB3Conf " + Hex(info));
    confirmed.push_back(packet);
  }
  void DataB3Ind(Packet* packet) override {
    log.push_back("DataB3Ind");
    received.emplace_back(packet->Data(), packet->Data() + packet->Length());
  }
  void ResetB3Ind(const XString&) override { log.push_back("ResetB3Ind"); }

  std::vector<std::string> log;
  std::vector<Packet*> confirmed;
  std::vector<std::vector<uint8_t>> received;
};

class FakeLink : public LayerObject {
 public:
  FakeLink() : RefObject("FakeLink"), LayerObject("FakeLink", 0, 0) {}
  void MessageProc(Message* message) override { requests.push_back(message->code); }
  std::vector<uint16_t> Take() { return std::exchange(requests, {}); }
  std::vector<uint16_t> requests;
};

class ProbeDispatch : public BDispatch {
 public:
  ProbeDispatch(LayerObject* link, PhysicalLayer* channel)
      : RefObject("ProbeDispatch"), BDispatch("ProbeDispatch", link, channel) {}
  void SetState(int32_t state) { state_ = state; }
};

using Call = BCallRefTransparent;

class B3TransTest : public testing::SignallingTest {
 protected:
  void SetUp() override {
    testing::SignallingTest::SetUp();
    InstallB2Trans();
    InstallTransparentB3();
    line = MakeLine({});
    channel = new (MORVANE_HERE) BChannel("BChannel", line.get(), 64);
    link = new (MORVANE_HERE) FakeLink();
    dispatch = new (MORVANE_HERE) ProbeDispatch(link.get(), channel.get());
    ncci = new (MORVANE_HERE) RecordingNcci();
  }
  void TearDown() override {
    ASSERT_TRUE(RunWorkerUntilIdle());
    dispatch->ClearCallRef();
    dispatch.Reset();
    ncci.Reset();
    link.Reset();
    channel.Reset();
    line.Reset();
    testing::SignallingTest::TearDown();
  }

  // One input as the connection receives it: the requests of the NCCI
  // (with the NCCI current), everything else as a message.
  void Apply(Call* call, uint16_t input, Packet* packet = nullptr, int32_t parameter = 0) {
    switch (input) {
      case Call::kInputConnect:
      case Call::kInputDisconnect:
      case Call::kInputAccept:
      case Call::kInputReject:
      case Call::kInputData: {
        ContextFrame frame;
        PushContextNCCI(&frame, ncci.get());
        if (input == Call::kInputConnect) call->ConnectB3Req(nullptr);
        if (input == Call::kInputDisconnect) call->DisconnectB3Req(nullptr);
        if (input == Call::kInputAccept) call->ConnectB3Accept(nullptr);
        if (input == Call::kInputReject) call->ConnectB3Reject(nullptr);
        if (input == Call::kInputData) call->DataB3Req(packet);
        PopContext(&frame);
        break;
      }
      case Call::kInputReset:
        call->ResetB3Req(nullptr);
        break;
      default:
        if (packet) {
          PostPacket(call, nullptr, input, packet);
        } else {
          PostMessage(call, nullptr, input, parameter);
        }
        break;
    }
    ASSERT_TRUE(RunWorkerUntilIdle());
  }

  // Ends the connection from whatever state it is in, so that it lets go
  // of itself and of the dispatcher.
  void Finish(Call* call) {
    for (int i = 0; i < 4 && call->State() != Call::kIdle; ++i) {
      switch (call->State()) {
        case Call::kOffered:
        case Call::kOfferedLinkDown:
          Apply(call, Call::kInputDisconnect);
          break;
        default:
          Apply(call, MSG_DISCONNECT_IND, nullptr, 0);
          break;
      }
    }
  }

  static RefPtr<Packet> Block(std::initializer_list<uint8_t> bytes, uint16_t flags = 0) {
    std::vector<uint8_t> v(bytes);
    RefPtr<Packet> packet(MakePacket(nullptr, v.data(), v.size()));
    packet->SetFlags(flags);
    return packet;
  }

  // A PLCI of the line with the transparent B protocols (B1 and B2 1).
  RefPtr<FakePlci> TransparentPlci() {
    transparentProtocol.SetDefault();
    transparentProtocol.b1Protocol = 1;
    transparentProtocol.b2Protocol = 1;
    return RefPtr<FakePlci>(new (MORVANE_HERE) FakePlci(line.get(), &transparentProtocol));
  }

  // The transparent dispatcher over a B2 object on `over`, built for
  // `plci` (`dte`: the B2 object waits for the link to be asked for).
  static RefPtr<BDispatchTransparent> TransparentOver(PhysicalLayer* over, FakePlci* plci, uint16_t dte) {
    ObjectOrInfo made = 0;
    testing::AsPlci(plci, [&] { made = BDispatchTransparent::Create(over, dte, 4, 64); });
    EXPECT_FALSE(IsInfoResult(made));
    return RefPtr<BDispatchTransparent>(ResultObject<BDispatchTransparent>(made));
  }

  BProtocol transparentProtocol;  // the PLCI's, which outlives it
  RefPtr<testing::SignallingLine> line;
  RefPtr<BChannel> channel;
  RefPtr<FakeLink> link;
  RefPtr<ProbeDispatch> dispatch;
  RefPtr<RecordingNcci> ncci;
};

// ---------------------------------------------------------------------------

struct Row {
  uint8_t from;
  uint16_t input;
  uint16_t packetFlags;  // a packet goes with data inputs
  int32_t dispatcherState;
  std::vector<std::string> told;
  std::vector<uint16_t> toLink;
  uint8_t next;
};

TEST_F(B3TransTest, MachineByStateAndInput) {
  const std::string down = "DisconnectB3Ind 3301";
  const std::string ended = "DisconnectB3Ind 0000";
  const uint16_t kData = Call::kInputData;
  const Row rows[] = {
      {1, MSG_CONNECT_CONF, 0, 1, {"ConnectB3ActiveInd"}, {}, 2},
      {7, MSG_CONNECT_CONF, 0, 1, {"ResetB3Ind"}, {}, 2},
      {2, MSG_CONNECT_CONF, 0, 2, {}, {}, 2},
      {0, MSG_CONNECT_IND, 0, 2, {}, {}, 4},
      {5, MSG_CONNECT_IND, 0, 2, {}, {}, 4},
      {1, MSG_DISCONNECT_IND, 0, 0, {down}, {}, 0},
      {2, MSG_DISCONNECT_IND, 0, 0, {down}, {}, 0},
      {3, MSG_DISCONNECT_IND, 0, 0, {down}, {}, 0},
      {7, MSG_DISCONNECT_IND, 0, 0, {down}, {}, 0},
      {4, MSG_DISCONNECT_IND, 0, 0, {}, {}, 5},
      {6, MSG_DISCONNECT_IND, 0, 0, {}, {MSG_CONNECT_REQ}, 7},
      {2, kData, 0, 2, {}, {MSG_DATA_REQ}, 2},
      // Blocks the connection cannot send are confirmed as not sent.
      {0, kData, 0, 0, {"DataB3Conf 2001"}, {}, 0},
      {3, kData, 0, 3, {"DataB3Conf 2001"}, {}, 3},
      {4, kData, 0, 2, {"DataB3Conf 2001"}, {}, 4},
      {2, MSG_DATA_CONF, 0, 2, {"DataB3Conf 0000"}, {}, 2},
      {2, MSG_DATA_CONF, kPacketDiscarded, 2, {"DataB3Conf 2001"}, {}, 2},
      {3, MSG_DATA_CONF, 0, 3, {"DataB3Conf 0000"}, {}, 3},
      {4, MSG_DATA_CONF, 0, 2, {}, {}, 4},
      {2, MSG_DATA_IND, 0, 2, {"DataB3Ind"}, {}, 2},
      {4, MSG_DATA_IND, 0, 2, {}, {}, 4},
      {1, MSG_DATA_IND, 0, 1, {}, {}, 1},
      {0, Call::kInputConnect, 0, 0, {}, {MSG_CONNECT_REQ}, 1},
      {1, Call::kInputDisconnect, 0, 1, {}, {MSG_DISCONNECT_REQ}, 3},
      {2, Call::kInputDisconnect, 0, 2, {}, {MSG_DISCONNECT_REQ}, 3},
      {4, Call::kInputDisconnect, 0, 2, {}, {MSG_DISCONNECT_REQ}, 3},
      {5, Call::kInputDisconnect, 0, 0, {ended}, {}, 0},
      {4, Call::kInputAccept, 0, 2, {"ConnectB3ActiveInd"}, {}, 2},
      {5, Call::kInputAccept, 0, 0, {ended}, {}, 0},
      {4, Call::kInputReject, 0, 2, {}, {MSG_DISCONNECT_REQ}, 3},
      {5, Call::kInputReject, 0, 0, {ended}, {}, 0},
      // Without an NCCI yet (not connected, or an offer not answered) the
      // indication reaches nobody.
      {0, Call::kInputReset, 0, 0, {}, {}, 0},
      {1, Call::kInputReset, 0, 1, {"ResetB3Ind"}, {}, 1},
      {3, Call::kInputReset, 0, 3, {"ResetB3Ind"}, {}, 3},
      {4, Call::kInputReset, 0, 2, {}, {}, 4},
      {5, Call::kInputReset, 0, 0, {}, {}, 5},
      {2, Call::kInputReset, 0, 2, {}, {MSG_DISCONNECT_REQ}, 6},
  };
  // The inputs that lead from a fresh connection to each state.
  const std::vector<uint16_t> preps[] = {
      {},
      {Call::kInputConnect},
      {Call::kInputConnect, MSG_CONNECT_CONF},
      {Call::kInputConnect, Call::kInputDisconnect},
      {},
      {MSG_DISCONNECT_IND},
      {Call::kInputConnect, MSG_CONNECT_CONF, Call::kInputReset},
      {Call::kInputConnect, MSG_CONNECT_CONF, Call::kInputReset, MSG_DISCONNECT_IND},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "from " << int(r.from) << " input " << r.input);
    dispatch->ClearCallRef();
    dispatch->SetState(0);
    const bool incoming = r.from == 4 || r.from == 5;
    RefPtr<Call> call(new (MORVANE_HERE) Call(dispatch.get(), incoming ? MSG_CONNECT_IND : 0));
    Call* raw = call.get();
    ASSERT_EQ(dispatch->CurrentCallRef(), raw);
    for (uint16_t input : preps[r.from]) Apply(raw, input, nullptr, 0x3301);
    ASSERT_EQ(raw->State(), r.from);
    ncci->log.clear();
    link->Take();
    dispatch->SetState(r.dispatcherState);

    RefPtr<Packet> packet;
    if (r.input == kData || r.input == MSG_DATA_CONF || r.input == MSG_DATA_IND) packet = Block({1, 2}, r.packetFlags);
    Apply(raw, r.input, packet.get(), 0x3301);
    EXPECT_EQ(ncci->log, r.told);
    EXPECT_EQ(link->Take(), r.toLink);
    EXPECT_EQ(raw->State(), r.next);
    // The packet of a confirmation is the one handed down.
    if (!ncci->confirmed.empty()) {
      EXPECT_EQ(ncci->confirmed.back(), packet.get());
    }
    ncci->confirmed.clear();

    // Ended, it lets go of itself: with the last outside reference it goes.
    dispatch->SetState(0);
    Finish(raw);
    dispatch->ClearCallRef();
    call.Reset();
    ASSERT_TRUE(RunWorkerUntilIdle());
    EXPECT_FALSE(MsgTarget::IsAlive(raw));
  }
}

// The context's object is the connection's NCCI only when it is one of the
// CAPI layer's NCCIs. Connections made one after the other, with the kind
// of context object changing between them, each tell exactly their own
// NCCI: the answer for one kind is never carried over to the next.
TEST_F(B3TransTest, OnlyAContextNcciOfTheCapiLayerBecomesTheTarget) {
  class ForeignNcci : public ContextNcci {
   public:
    ForeignNcci() : RefObject("ForeignNcci") {}
    ContextPlci* ContextPLCI() override { return nullptr; }
  };
  RefPtr<ForeignNcci> foreign(new (MORVANE_HERE) ForeignNcci());
  RefPtr<RecordingNcci> other(new (MORVANE_HERE) RecordingNcci());
  struct Case {
    ContextNcci* context;
    RecordingNcci* told;  // null: nobody
  };
  const Case cases[] = {
      {foreign.get(), nullptr}, {ncci.get(), ncci.get()},   {foreign.get(), nullptr},
      {other.get(), other.get()}, {nullptr, nullptr},       {ncci.get(), ncci.get()},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "connection " << i);
    ncci->log.clear();
    other->log.clear();
    dispatch->ClearCallRef();
    dispatch->SetState(0);
    RefPtr<Call> call(new (MORVANE_HERE) Call(dispatch.get(), 0));
    {
      ContextFrame frame;
      if (c.context) {
        PushContextNCCI(&frame, c.context);
      } else {
        PushContext(&frame);
      }
      call->ConnectB3Req(nullptr);
      PopContext(&frame);
    }
    Apply(call.get(), MSG_CONNECT_CONF);
    Apply(call.get(), MSG_DISCONNECT_IND, nullptr, 0x3301);
    const std::vector<std::string> both = {"ConnectB3ActiveInd", "DisconnectB3Ind 3301"};
    EXPECT_EQ(ncci->log, c.told == ncci.get() ? both : std::vector<std::string>{});
    EXPECT_EQ(other->log, c.told == other.get() ? both : std::vector<std::string>{});
    EXPECT_EQ(call->State(), Call::kIdle);
  }
}

TEST_F(B3TransTest, DataOfAWaitingOfferArriveInOrderRightAfterTheConnectionIsActive) {
  RefPtr<Call> call(new (MORVANE_HERE) Call(dispatch.get(), MSG_CONNECT_IND));
  for (uint8_t v = 1; v <= 3; ++v) Apply(call.get(), MSG_DATA_IND, Block({v, uint8_t(v * 10)}).get());
  EXPECT_TRUE(ncci->log.empty());
  EXPECT_EQ(call->QueuedBlocks(), 3u);
  Apply(call.get(), Call::kInputAccept);
  EXPECT_EQ(ncci->log, (std::vector<std::string>{"ConnectB3ActiveInd", "DataB3Ind", "DataB3Ind", "DataB3Ind"}));
  EXPECT_EQ(ncci->received, (std::vector<std::vector<uint8_t>>{{1, 10}, {2, 20}, {3, 30}}));
  EXPECT_EQ(call->QueuedBlocks(), 0u);
  Finish(call.get());
}

TEST_F(B3TransTest, RejectedOfferDropsItsWaitingData) {
  RefPtr<Call> call(new (MORVANE_HERE) Call(dispatch.get(), MSG_CONNECT_IND));
  Apply(call.get(), MSG_DATA_IND, Block({1}).get());
  dispatch->SetState(2);
  Apply(call.get(), Call::kInputReject);
  EXPECT_EQ(call->QueuedBlocks(), 0u);
  Apply(call.get(), MSG_DISCONNECT_IND, nullptr, 0);
  EXPECT_EQ(ncci->log, std::vector<std::string>{"DisconnectB3Ind 0000"});
  EXPECT_TRUE(ncci->received.empty());
}

TEST_F(B3TransTest, OneCallReferencePerLink) {
  const ObjectOrInfo first = dispatch->CreateCallRef();
  EXPECT_EQ(first, 0u);  // the probe is the base: it makes none
  RefPtr<Call> call(new (MORVANE_HERE) Call(dispatch.get(), 0));
  // The transparent dispatcher refuses a second one while it has one.
  RefPtr<FakePlci> plci = TransparentPlci();
  RefPtr<VirtualChannel> virtualChannel(new (MORVANE_HERE) VirtualChannel(line.get()));
  ObjectOrInfo made = 0;
  testing::AsPlci(plci.get(), [&] { made = BDispatchTransparent::Create(virtualChannel.get(), 1, 4, 64); });
  ASSERT_FALSE(IsInfoResult(made));
  RefPtr<BDispatchTransparent> transparent(ResultObject<BDispatchTransparent>(made));
  const ObjectOrInfo own = transparent->CreateCallRef();
  ASSERT_FALSE(IsInfoResult(own));
  EXPECT_EQ(transparent->CreateCallRef(), 0x2004u);
  // A second dispatcher on the same channel finds it in use.
  testing::AsPlci(plci.get(), [&] { EXPECT_EQ(BDispatchTransparent::Create(virtualChannel.get(), 1, 4, 64), 0x2001u); });
  transparent->ClearCallRef();
  transparent.Reset();
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(virtualChannel->User(), nullptr);
}

TEST_F(B3TransTest, LinkUpWhileIdleOffersTheConnectionToThePlci) {
  RefPtr<FakePlci> plci = TransparentPlci();
  RefPtr<VirtualChannel> virtualChannel(new (MORVANE_HERE) VirtualChannel(line.get()));
  // DCE side (not DTE): the B2 object brings the link up at once.
  RefPtr<BDispatchTransparent> transparent = TransparentOver(virtualChannel.get(), plci.get(), 0);
  ASSERT_NE(transparent, nullptr);
  transparent->AttachPLCI(plci->AsPlci());
  ASSERT_TRUE(RunWorkerUntilIdle());
  ASSERT_EQ(plci->log.connectB3.size(), 1u);
  EXPECT_EQ(plci->log.contextAtConnectB3[0], plci.get());
  auto* offered = dynamic_cast<Call*>(plci->log.connectB3[0]);
  ASSERT_NE(offered, nullptr);
  EXPECT_EQ(offered->State(), Call::kOffered);
  EXPECT_EQ(transparent->CurrentCallRef(), offered);
  // Refused by the PLCI: the link is released and the offer ends.
  offered->ConnectB3Reject(nullptr);
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(transparent->CurrentCallRef(), nullptr);
  transparent->DetachPLCI(plci->AsPlci());
  transparent.Reset();
  ASSERT_TRUE(RunWorkerUntilIdle());
}

// Over a real B2 object, what the channel indicates reaches the NCCI in the
// order the channel gave it: blocks received before the link went are
// indicated before its end, never overtaken by the indication that
// follows them.
TEST_F(B3TransTest, ChannelIndicationsReachTheNcciInTheirOrder) {
  RefPtr<FakePlci> plci = TransparentPlci();
  // B2 protocol 6: every block goes up, whatever its receive status.
  transparentProtocol.b2Protocol = 6;
  RefPtr<VirtualChannel> virtualChannel(new (MORVANE_HERE) VirtualChannel(line.get()));
  RefPtr<BDispatchTransparent> transparent = TransparentOver(virtualChannel.get(), plci.get(), 1);
  ASSERT_NE(transparent, nullptr);
  auto* b2 = dynamic_cast<B2Trans*>(transparent->Link());
  ASSERT_NE(b2, nullptr);
  const ObjectOrInfo own = transparent->CreateCallRef();
  ASSERT_FALSE(IsInfoResult(own));
  RefPtr<Call> call(ResultObject<Call>(own));
  Apply(call.get(), Call::kInputConnect);
  ASSERT_EQ(b2->State(), B2Trans::kConnected);
  ASSERT_EQ(call->State(), Call::kConnected);
  EXPECT_EQ(ncci->log, std::vector<std::string>{"ConnectB3ActiveInd"});
  ncci->log.clear();

  // Two blocks and the link's end, all on their way before anything runs.
  for (uint8_t v = 1; v <= 2; ++v) PostPacket(b2, virtualChannel.get(), MSG_DATA_IND, Block({v, uint8_t(v + 1)}).get());
  PostMessage(b2, virtualChannel.get(), MSG_DISCONNECT_IND, 0);
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(ncci->log, (std::vector<std::string>{"DataB3Ind", "DataB3Ind", "DisconnectB3Ind 0000"}));
  EXPECT_EQ(ncci->received, (std::vector<std::vector<uint8_t>>{{1, 2}, {2, 3}}));
  EXPECT_EQ(call->State(), Call::kIdle);
  EXPECT_EQ(transparent->CurrentCallRef(), nullptr);

  call.Reset();
  transparent.Reset();
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(virtualChannel->User(), nullptr);
}

}  // namespace
}  // namespace morvane
