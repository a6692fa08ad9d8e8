// ctest-labels: lapd mainroad
// The B3 link bases and FacDescriptor: the link state machine of a B3
// dispatcher between its B2 link and its current call reference, the binding
// to the PLCI and the channel, the base B3 requests, and the completion,
// copying and supervision of supplementary-service descriptors.
#include "morvane/signalling/b3link.h"

#include <gtest/gtest.h>

#include <vector>

#include "morvane/adapter/channel.h"
#include "tests/signalling/signalling_env.h"

namespace morvane {
namespace {

using testing::Bytes;
using testing::FakePlci;

// Compared by value, so a whole expected sequence can be checked with one EXPECT_EQ on two
// vectors. A packet travelling with a message is not part of the comparison.
struct Received {
  uint16_t code;
  int32_t parameter;
  bool operator==(const Received&) const = default;
};
// Lets gtest print code and parameter when two sequences differ.
std::ostream& operator<<(std::ostream& out, const Received& r) { return out << "{" << r.code << ", " << r.parameter << "}"; }

// A B2 link that records what its user asks of it.
class FakeLink : public LayerObject {
 public:
  // RefObject is a virtual base, so each concrete class here has to initialise it itself, next to
  // its direct base.
  FakeLink() : RefObject("FakeLink"), LayerObject("FakeLink", 0, 0) {}
  // Records only and never answers. A confirmation or indication from the link therefore exists
  // only when a test posts it, which keeps the dispatcher in the state under test.
  void MessageProc(Message* message) override { requests.push_back({message->code, message->parameter}); }
  std::vector<Received> requests;
};

// A call reference that records what the dispatcher passes on.
class RecordingCall : public BCallRef {
 public:
  RecordingCall() : RefObject("RecordingCall"), BCallRef("RecordingCall", 0) {}
  void MessageProc(Message* message) override {
    // The message is logged even without a packet. Packets go to a list of their own as bare
    // pointers with no reference taken, so the tests only count them and do not look inside.
    received.push_back({message->code, message->parameter});
    if (message->packet) packets.push_back(message->packet);
  }
  std::vector<Received> received;
  std::vector<const Packet*> packets;
};

// A dispatcher whose incoming call references are recorded.
class ProbeDispatch : public BDispatch {
 public:
  ProbeDispatch(LayerObject* link, PhysicalLayer* channel)
      : RefObject("ProbeDispatch"), BDispatch("ProbeDispatch", link, channel) {}
  // Replaces the creation of a call reference with a note of the message code. The call set by the
  // fixture stays the current one, and a test can tell that the incoming path was taken.
  void CreateIncomingCallRef(Message* message) override { incoming.push_back(message->code); }
  // Writes the state directly, with no transition and no message, so a table case can begin in any
  // state without playing the way there.
  void SetState(int32_t state) { state_ = state; }
  std::vector<uint16_t> incoming;
};

// One dispatcher wired between a fake link below and a recording call above, over a real BChannel.
// Tests drive it through its requests or by posting as the link, call Run, then look at what both
// ends recorded.
class B3LinkTest : public testing::SignallingTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first and torn down last, so line, channel and dispatcher live
    // entirely within its lifetime.
    testing::SignallingTest::SetUp();
    line = MakeLine({});
    channel = new (MORVANE_HERE) BChannel("BChannel", line.get(), 64);
    link = new (MORVANE_HERE) FakeLink();
    dispatch = new (MORVANE_HERE) ProbeDispatch(link.get(), channel.get());
    call = new (MORVANE_HERE) RecordingCall();
    dispatch->SetCallRef(call.get());
  }
  void TearDown() override {
    // Delivers what is still queued while sender and receiver exist. The dispatcher then goes
    // before the link and channel it is bound to, and the line goes last because the channel was
    // built on it.
    ASSERT_TRUE(RunWorkerUntilIdle());
    dispatch.Reset();
    call.Reset();
    link.Reset();
    channel.Reset();
    line.Reset();
    testing::SignallingTest::TearDown();
  }

  // Delivers what is posted and hands back what the link and the call got.
  void Run() {
    ASSERT_TRUE(RunWorkerUntilIdle());
  }
  // Hands over the recorded list and leaves an empty one, so the next check sees only what arrived
  // since. TakeCall does the same but leaves the packet list alone.
  std::vector<Received> TakeLink() { return std::exchange(link->requests, {}); }
  std::vector<Received> TakeCall() { return std::exchange(call->received, {}); }

  RefPtr<testing::SignallingLine> line;
  RefPtr<BChannel> channel;
  RefPtr<FakeLink> link;
  RefPtr<ProbeDispatch> dispatch;
  RefPtr<RecordingCall> call;
};

TEST_F(B3LinkTest, ConstructionBindsLinkAndChannel) {
  EXPECT_EQ(link->User(), dispatch.get());
  EXPECT_EQ(ChannelB3Dispatcher(channel.get()), dispatch.get());
  EXPECT_EQ(dispatch->State(), BDispatch::kIdle);
  dispatch->ClearCallRef();
  dispatch.Reset();
  // Losing its last reference makes the dispatcher take itself out of both the link's user and the
  // channel's field, so neither keeps a pointer to a dead object.
  EXPECT_EQ(link->User(), nullptr);
  EXPECT_EQ(ChannelB3Dispatcher(channel.get()), nullptr);
}

// A dispatcher built over a channel that still has an older one takes the
// field; the older one going (or losing its PLCI) leaves the newer in place.
TEST_F(B3LinkTest, TheNewestDispatcherOfAChannelKeepsTheField) {
  // A second link of its own, so the two dispatchers compete for nothing but the channel.
  auto otherLink = RefPtr<FakeLink>(new (MORVANE_HERE) FakeLink());
  auto newer = RefPtr<ProbeDispatch>(new (MORVANE_HERE) ProbeDispatch(otherLink.get(), channel.get()));
  EXPECT_EQ(ChannelB3Dispatcher(channel.get()), newer.get());
  auto plci = RefPtr<FakePlci>(new (MORVANE_HERE) FakePlci(line.get()));
  dispatch->AttachPLCI(plci->AsPlci());
  // Detaching normally clears the channel's field, as PlciBindingHoldsTheDispatcherOnce shows.
  // Here the field names the newer dispatcher, so the older one must leave it alone.
  dispatch->DetachPLCI(plci->AsPlci());
  EXPECT_EQ(ChannelB3Dispatcher(channel.get()), newer.get());
  dispatch->ClearCallRef();
  dispatch.Reset();
  EXPECT_EQ(ChannelB3Dispatcher(channel.get()), newer.get());
  newer->ClearCallRef();
  newer.Reset();
  EXPECT_EQ(ChannelB3Dispatcher(channel.get()), nullptr);
  EXPECT_EQ(ChannelB3Dispatcher(nullptr), nullptr);
}

// The states are 0 idle, 1 establishing, 2 up, 3 releasing and 4 releasing with a reconnect
// waiting. ConnectReq in state 2 is confirmed to the call at once without asking the link. In
// state 3 it sends nothing and only moves to 4, and DisconnectReq in state 4 takes that wish back
// by returning to 3. A repeated request in state 1 or 3 sends no second message.
TEST_F(B3LinkTest, RequestsByState) {
  struct Case {
    int32_t state;
    void (BDispatch::*request)();
    std::vector<Received> toLink;
    std::vector<Received> toCall;
    int32_t next;
  } cases[] = {
      {0, &BDispatch::ConnectReq, {{MSG_CONNECT_REQ, 0}}, {}, 1},
      {1, &BDispatch::ConnectReq, {}, {}, 1},
      {2, &BDispatch::ConnectReq, {}, {{MSG_CONNECT_CONF, 0}}, 2},
      {3, &BDispatch::ConnectReq, {}, {}, 4},
      {4, &BDispatch::ConnectReq, {}, {}, 4},
      {0, &BDispatch::DisconnectReq, {}, {}, 0},
      {1, &BDispatch::DisconnectReq, {{MSG_DISCONNECT_REQ, 0}}, {}, 3},
      {2, &BDispatch::DisconnectReq, {{MSG_DISCONNECT_REQ, 0}}, {}, 3},
      {3, &BDispatch::DisconnectReq, {}, {}, 3},
      {4, &BDispatch::DisconnectReq, {}, {}, 3},
  };
  for (const Case& c : cases) {
    dispatch->SetState(c.state);
    (dispatch.get()->*c.request)();
    // Messages are posted, not called through, so they reach the recorders only once the worker
    // has run.
    Run();
    EXPECT_EQ(TakeLink(), c.toLink) << c.state;
    EXPECT_EQ(TakeCall(), c.toCall) << c.state;
    EXPECT_EQ(dispatch->State(), c.next) << c.state;
  }
}

// A CONNECT_IND in state 0 opens an incoming call, while in state 1 it counts as the answer to our
// own request and confirms the call. During a release, states 3 and 4, it is ignored.
// DISCONNECT_IND reaches the call in every state but idle, and in state 4 it also sends the
// waiting CONNECT_REQ, giving state 1.
TEST_F(B3LinkTest, LinkMessagesByState) {
  struct Case {
    int32_t state;
    uint16_t code;
    std::vector<Received> toLink;
    std::vector<Received> toCall;
    int32_t next;
    bool incoming;
  } cases[] = {
      {0, MSG_CONNECT_IND, {}, {}, 2, true},
      {1, MSG_CONNECT_IND, {}, {{MSG_CONNECT_CONF, 0}}, 2, false},
      {2, MSG_CONNECT_IND, {}, {}, 2, false},
      {3, MSG_CONNECT_IND, {}, {}, 3, false},
      {4, MSG_CONNECT_IND, {}, {}, 4, false},
      {1, MSG_CONNECT_CONF, {}, {{MSG_CONNECT_CONF, 0}}, 2, false},
      {2, MSG_CONNECT_CONF, {}, {}, 2, false},
      {0, MSG_DISCONNECT_IND, {}, {}, 0, false},
      {1, MSG_DISCONNECT_IND, {}, {{MSG_DISCONNECT_IND, 0x3301}}, 0, false},
      {2, MSG_DISCONNECT_IND, {}, {{MSG_DISCONNECT_IND, 0x3301}}, 0, false},
      {3, MSG_DISCONNECT_IND, {}, {{MSG_DISCONNECT_IND, 0x3301}}, 0, false},
      {4, MSG_DISCONNECT_IND, {{MSG_CONNECT_REQ, 0}}, {{MSG_DISCONNECT_IND, 0x3301}}, 1, false},
  };
  for (const Case& c : cases) {
    dispatch->SetState(c.state);
    // TakeLink and TakeCall do not empty this list, so it is cleared for each case. Otherwise the
    // first case's entry would count in all later ones.
    dispatch->incoming.clear();
    // Only the disconnect carries a nonzero value, which shows that the dispatcher passes the
    // link's reason on to the call unchanged.
    PostMessage(dispatch.get(), link.get(), c.code, c.code == MSG_DISCONNECT_IND ? 0x3301 : 0);
    Run();
    EXPECT_EQ(TakeLink(), c.toLink) << c.state << "/" << c.code;
    EXPECT_EQ(TakeCall(), c.toCall) << c.state << "/" << c.code;
    EXPECT_EQ(dispatch->State(), c.next) << c.state << "/" << c.code;
    EXPECT_EQ(dispatch->incoming.size(), c.incoming ? 1u : 0u) << c.state << "/" << c.code;
  }
}

TEST_F(B3LinkTest, ReconnectWhileReleasing) {
  dispatch->ConnectReq();
  PostMessage(dispatch.get(), link.get(), MSG_CONNECT_CONF, 0);
  // The confirmation has to be delivered before DisconnectReq, so that the release starts from an
  // established link.
  Run();
  dispatch->DisconnectReq();
  dispatch->ConnectReq();  // while the release runs: established again afterwards
  Run();
  EXPECT_EQ(dispatch->State(), BDispatch::kReestablish);
  PostMessage(dispatch.get(), link.get(), MSG_DISCONNECT_IND, 0);
  Run();
  EXPECT_EQ(dispatch->State(), BDispatch::kEstablishing);
  // The second CONNECT_REQ comes after the release is indicated, not when ConnectReq was called.
  // The call hears the disconnect but no new confirmation, because the fake link never answers.
  EXPECT_EQ(TakeLink(), (std::vector<Received>{{MSG_CONNECT_REQ, 0}, {MSG_DISCONNECT_REQ, 0}, {MSG_CONNECT_REQ, 0}}));
  EXPECT_EQ(TakeCall(), (std::vector<Received>{{MSG_CONNECT_CONF, 0}, {MSG_DISCONNECT_IND, 0}}));
}

// The dispatcher is still idle here, so data passes in both directions without regard to the link
// state.
TEST_F(B3LinkTest, DataTravelsBothWays) {
  uint8_t bytes[] = {1, 2, 3};
  Packet* down = new (MORVANE_HERE) Packet(bytes, 3, nullptr);
  dispatch->SendData(down);
  Packet* up = new (MORVANE_HERE) Packet(bytes, 3, nullptr);
  PostPacket(dispatch.get(), link.get(), MSG_DATA_IND, up);
  Run();
  EXPECT_EQ(TakeLink(), (std::vector<Received>{{MSG_DATA_REQ, 0}}));
  EXPECT_EQ(TakeCall(), (std::vector<Received>{{MSG_DATA_IND, 0}}));
  EXPECT_EQ(call->packets.size(), 1u);

  // Without a call reference the messages go nowhere.
  dispatch->ClearCallRef();
  // With the call reference gone the data confirmation has no receiver. The CONNECT_IND meets an
  // idle dispatcher and ends in the probe's incoming list, so the old call hears neither.
  PostPacket(dispatch.get(), link.get(), MSG_DATA_CONF, new (MORVANE_HERE) Packet(bytes, 3, nullptr));
  PostMessage(dispatch.get(), link.get(), MSG_CONNECT_IND, 0);
  Run();
  EXPECT_TRUE(TakeCall().empty());
}

// A binding adds one reference to the dispatcher and one to the PLCI. Attaching the same PLCI
// again changes neither count. When another PLCI takes over, the first falls from 2 back to 1
// while the dispatcher stays at one extra reference.
TEST_F(B3LinkTest, PlciBindingHoldsTheDispatcherOnce) {
  auto plci = RefPtr<FakePlci>(new (MORVANE_HERE) FakePlci(line.get()));
  auto other = RefPtr<FakePlci>(new (MORVANE_HERE) FakePlci(line.get()));
  const int32_t before = dispatch->RefCount();
  dispatch->AttachPLCI(plci->AsPlci());
  dispatch->AttachPLCI(plci->AsPlci());
  EXPECT_EQ(dispatch->RefCount(), before + 1);
  EXPECT_EQ(plci->RefCount(), 2);
  dispatch->AttachPLCI(other->AsPlci());  // a PLCI that takes over
  EXPECT_EQ(dispatch->RefCount(), before + 1);
  EXPECT_EQ(plci->RefCount(), 1);
  dispatch->DetachPLCI(plci->AsPlci());  // not the bound one: nothing
  EXPECT_EQ(dispatch->BoundPlci(), other->AsPlci());
  dispatch->DetachPLCI(other->AsPlci());
  EXPECT_EQ(dispatch->BoundPlci(), nullptr);
  EXPECT_EQ(dispatch->RefCount(), before);
  EXPECT_EQ(other->RefCount(), 1);
  // Detaching the bound PLCI also empties the channel's field, although the dispatcher itself
  // lives on.
  EXPECT_EQ(ChannelB3Dispatcher(channel.get()), nullptr);
}

TEST_F(B3LinkTest, OfferWithoutPlciReleasesTheCallReference) {
  RefPtr<RecordingCall> offered(new (MORVANE_HERE) RecordingCall());
  // OfferConnectB3 uses up one reference of the caller. The count goes from 1 to 2 here and must
  // be back at 1 when there is no PLCI to take the offer, or the call reference would leak.
  offered->AddRef();  // the reference handed to the offer
  dispatch->OfferConnectB3(offered.get(), XString());
  EXPECT_EQ(offered->RefCount(), 1);
}

TEST_F(B3LinkTest, OfferReachesThePlciInItsContext) {
  auto plci = RefPtr<FakePlci>(new (MORVANE_HERE) FakePlci(line.get()));
  dispatch->AttachPLCI(plci->AsPlci());
  dispatch->OfferConnectB3(call.get(), XString());
  ASSERT_EQ(plci->log.connectB3.size(), 1u);
  EXPECT_EQ(plci->log.connectB3[0], call.get());
  // The bound PLCI is the context PLCI while it handles the offer, and the check below shows that
  // the context is empty again once the call returns.
  EXPECT_EQ(plci->log.contextAtConnectB3[0], plci.get());
  EXPECT_EQ(PeekContextPLCI(), nullptr);
  // Undoes the references of the binding, which would otherwise outlast the Reset in TearDown.
  dispatch->DetachPLCI(plci->AsPlci());
}

TEST_F(B3LinkTest, BaseCallReferenceRequests) {
  // CAPI's long struct form: 0xFF, then a 16-bit length with the low byte first, here 3, then the
  // content. That makes 6 bytes to copy, and the seventh byte of the buffer must stay 0.
  const uint8_t longForm[] = {0xFF, 0x03, 0x00, 'a', 'b', 'c'};
  uint8_t buffer[16] = {};
  // Named through BCallRef so the base version runs. The first argument comes back as the result,
  // and the struct is copied with its length prefix.
  EXPECT_EQ(call->BCallRef::GetNcpi(0x1234, buffer, sizeof buffer, longForm), 0x1234u);
  EXPECT_EQ(Bytes(buffer, buffer + 7), (Bytes{0xFF, 0x03, 0x00, 'a', 'b', 'c', 0x00}));
  const uint8_t shortForm[] = {0x02, 'x', 'y'};
  EXPECT_EQ(call->BCallRef::GetNcpi(7, buffer, sizeof buffer, shortForm), 7u);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x02, 'x', 'y'}));
  // A struct larger than the buffer is reported empty, never written past it.
  uint8_t small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // The struct needs 6 bytes and the size given is 3, so a single zero length byte is written and
  // the other three bytes keep 0xEE.
  EXPECT_EQ(call->BCallRef::GetNcpi(1, small, 3, longForm), 1u);
  EXPECT_EQ(Bytes(small, small + 4), (Bytes{0x00, 0xEE, 0xEE, 0xEE}));

  // Reset is the one request in this group that the base refuses with a nonzero code. The others
  // return 0, even with no message given.
  EXPECT_EQ(call->ResetB3Req(nullptr), 0x300Du);
  EXPECT_EQ(call->ConnectB3Req(nullptr), 0u);
  EXPECT_EQ(call->DisconnectB3Req(nullptr), 0u);
  EXPECT_EQ(call->ConnectB3Accept(nullptr), 0u);
  EXPECT_EQ(call->ConnectB3Reject(nullptr), 0u);
  EXPECT_EQ(call->DataB3Req(nullptr), 0u);
  EXPECT_EQ(dispatch->CreateCallRef(), 0u);
}

// ---- FacDescriptor --------------------------------------------------------------------

class Requester : public MessageMapBase {
 public:
  Requester() : RefObject("Requester") {}
  const MessageMap* GetMessageMap() const override { return &kMap; }
  // The span only borrows the caller's bytes, so they are copied to be compared after Complete has
  // returned.
  void OnResult(FacDescriptor* event, Controller*, uint32_t value, std::span<const uint8_t> data) {
    results.push_back({event->Function(), value, Bytes(data.begin(), data.end())});
  }
  struct Result {
    uint16_t function;
    uint32_t value;
    Bytes data;
  };
  std::vector<Result> results;
  static const MessageMapRow kRows[];
  static const MessageMap kMap;
};
// Routes selector 3 with function 9 to OnResult, the same pair the completion test gives its
// descriptor.
const MessageMapRow Requester::kRows[] = {EventRow<&Requester::OnResult>(EventKey(3), 9)};
const MessageMap Requester::kMap{&MessageMapBase::kEmptyMap, Requester::kRows};

TEST_F(B3LinkTest, CompletionReachesTheOwnersMapAndReleases) {
  RefPtr<Requester> owner(new (MORVANE_HERE) Requester());
  FacDescriptor* descriptor = FacDescriptor::CreateOwned(3, 9, 0x1234, owner.get());
  // One reference is the test's and one is held by the descriptor, which keeps its owner alive
  // until the result is delivered.
  EXPECT_EQ(owner->RefCount(), 2);
  // Complete gives up a reference, so a second one is taken to keep the descriptor readable
  // afterwards: 2 falls to 1. The last Release destroys it and frees the owner.
  descriptor->AddRef();
  const uint8_t data[] = {1, 2};
  descriptor->Complete(line.get(), 0x3303, data);
  ASSERT_EQ(owner->results.size(), 1u);
  EXPECT_EQ(owner->results[0].value, 0x3303u);
  EXPECT_EQ(owner->results[0].data, (Bytes{1, 2}));
  EXPECT_EQ(descriptor->RefCount(), 1);
  descriptor->Release();
  EXPECT_EQ(owner->RefCount(), 1);

  // Without an owner completing only releases.
  auto* alone = new (MORVANE_HERE) FacDescriptor(3, 9, 0, 1, 2);
  alone->AddRef();
  alone->Complete(line.get(), 0, {});
  EXPECT_EQ(alone->RefCount(), 1);
  alone->Release();
  EXPECT_EQ(owner->results.size(), 1u);
}

TEST_F(B3LinkTest, CopyTakesOverTheSourcesReference) {
  RefPtr<Requester> owner(new (MORVANE_HERE) Requester());
  FacDescriptor* source = FacDescriptor::CreateOwned(0x83, 0x0B, 0x55, owner.get());
  // Copy consumes one reference to its source. Going in with 2 leaves 1, so the source can still
  // be checked and is then released separately from the copy.
  source->AddRef();
  FacDescriptor* copy = FacDescriptor::Copy(source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(source->RefCount(), 1);
  EXPECT_EQ(copy->Selector(), 0x83);
  EXPECT_EQ(copy->Function(), 0x0B);
  EXPECT_EQ(copy->Request(), 0x55u);
  EXPECT_EQ(copy->Owner(), owner.get());
  EXPECT_EQ(copy->Deadline(), 0u);
  source->Release();
  copy->Release();
  EXPECT_EQ(owner->RefCount(), 1);
}

// Expiry must survive the 32-bit tick wrapping to 0. A start at 0xFFFFFE00 plus 1000 (0x3E8) falls
// due at 0x1E8. At 0xFFFFFF00, 0x100 ticks have passed and 0x2E8 are left. Reaching the deadline
// exactly already counts as expired, and the time left stops at 0 however late the check comes.
TEST_F(B3LinkTest, SupervisionAcrossTheWrapOfTheTick) {
  auto* descriptor = new (MORVANE_HERE) FacDescriptor(3, 9, 0, 0, 0);
  uint32_t left = 99;
  EXPECT_FALSE(descriptor->Expired(12345, &left));  // never registered
  struct Case {
    uint32_t start;
    uint32_t now;
    bool expired;
    uint32_t left;
  } cases[] = {
      {1000, 1000, false, 1000}, {1000, 1999, false, 1}, {1000, 2000, true, 0},
      {1000, 5000, true, 0},     {0xFFFFFE00, 0xFFFFFF00, false, 0x2E8}, {0xFFFFFE00, 0x1E8, true, 0},
  };
  for (const Case& c : cases) {
    // The same descriptor serves all cases, so each start has to replace the previous deadline,
    // including one already expired.
    descriptor->StartSupervision(c.start, 1000);
    EXPECT_EQ(descriptor->Expired(c.now, &left), c.expired) << c.start << "/" << c.now;
    EXPECT_EQ(left, c.left) << c.start << "/" << c.now;
  }
  descriptor->Release();
}

}  // namespace
}  // namespace morvane
