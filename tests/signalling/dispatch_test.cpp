// ctest-labels: dss1 mainroad
// The Dispatch base: frames held back until the data link is up, the calls
// told when it comes and goes, the idle release of the link, call-reference
// values, listeners and the offer of an incoming call.
#include <gtest/gtest.h>

#include <vector>

#include "morvane/signalling/dispatch.h"
#include "tests/signalling/dss1_env.h"

namespace morvane::testing {
namespace {

// A call that records the events its dispatcher gives it.
class ProbeCall : public CallRef {
 public:
  explicit ProbeCall(Controller* line) : RefObject("ProbeCall"), CallRef(line, "ProbeCall") {}
  // The result is 0 whatever the event, and the data pointer is ignored, so tests compare event
  // and value alone.
  uint32_t OnEvent(uint16_t event, uint16_t value, const uint8_t*) override {
    events.push_back({event, value});
    return 0;
  }
  struct Heard {
    uint16_t event;
    uint16_t value;
    // Lets EXPECT_EQ compare the whole recorded list, which checks the number and order of events
    // as well as their contents.
    bool operator==(const Heard&) const = default;
  };
  std::vector<Heard> events;
};

// Tests one dispatcher on one link that the fixture holds itself. The link is not in FakeLinks(),
// so the base teardown does not take it down and this class must. A test that makes its own
// dispatcher skips Build and leaves these members null.
class DispatchTest : public Dss1Test {
 protected:
  void Build(std::initializer_list<testing::Bytes> options = {}, bool networkCapable = false) {
    line = MakeLine(options, 2, networkCapable);
    link = new (MORVANE_HERE) FakeLink();
    dispatcher = new (MORVANE_HERE) Dispatch(line, link.get(), "Dispatch");
  }
  // The calls are removed while the dispatcher still exists; then the link goes down and the
  // worker runs, so that the dispatcher can react before the references are dropped. All of it
  // precedes the base teardown, which expects Dispatch::LivingCount() to be 0.
  void TearDown() override {
    for (RefPtr<ProbeCall>& call : calls) dispatcher->RemoveCallRef(call->FlaggedCallRef(), call.get());
    calls.clear();
    if (link && link->User()) link->Down(0);
    Settle();
    dispatcher.Reset();
    link.Reset();
    Dss1Test::TearDown();
  }
  // Registers a call under a value the dispatcher picks (-1). The header carries that value with
  // the flag toggled: the first call gets 0x81 and carries 0x81 ^ 0x80 = 0x01, the form
  // RemoveCallRef takes. The fixed 0x80 fits a one-octet call reference.
  ProbeCall* Register() {
    calls.emplace_back(new (MORVANE_HERE) ProbeCall(line));
    const int32_t value = dispatcher->AddCallRef(-1, calls.back().get());
    calls.back()->SetHeader(0x08, 1, uint16_t(value ^ 0x80));
    return calls.back().get();
  }
  void Send(const Frame& frame, bool front = false) {
    dispatcher->SendFrame(MakePacket(nullptr, frame.data(), frame.size()), front);
  }

  // Held by lines_ in the base fixture, so it stays valid until Dss1Test::TearDown.
  Dss1Line* line = nullptr;
  RefPtr<FakeLink> link;
  RefPtr<Dispatch> dispatcher;
  std::vector<RefPtr<ProbeCall>> calls;
};

// The three frames differ in the call-reference octet alone, which lets a test read the order of
// sending from what the link recorded.
const Frame kFirst{0x08, 0x01, 0x01, 0x75};
const Frame kSecond{0x08, 0x01, 0x02, 0x75};
const Frame kThird{0x08, 0x01, 0x03, 0x75};

TEST_F(DispatchTest, FramesWaitForTheLinkAndGoOutInOrder) {
  Build({Dword(cfgkey::Layer2State, 0)});
  ProbeCall* call = Register();
  Send(kFirst);
  Send(kSecond);
  Settle();
  EXPECT_EQ(link->Count(MSG_CONNECT_REQ), 1) << "one establishment for both frames";
  EXPECT_EQ(dispatcher->GetLinkState(), Dispatch::kEstablishing);
  EXPECT_TRUE(link->sent.empty());

  // Stops the fake from confirming by itself. Otherwise Busy() would be back at 0 after Settle,
  // and the idle timer could not be seen waiting for the two confirmations posted below.
  link->confirm = false;
  link->Up();
  Settle();
  EXPECT_EQ(call->events, (std::vector<ProbeCall::Heard>{{kEventLinkUp, 0}}));
  EXPECT_EQ(link->Take(), (std::vector<Frame>{kFirst, kSecond}));
  EXPECT_EQ(dispatcher->Busy(), 2);
  EXPECT_FALSE(dispatcher->IdleTimerRunning());

  PostMessage(dispatcher.get(), link.get(), MSG_DATA_CONF, 0);
  PostMessage(dispatcher.get(), link.get(), MSG_DATA_CONF, 0);
  Settle();
  EXPECT_EQ(dispatcher->Busy(), 0);
  EXPECT_TRUE(dispatcher->IdleTimerRunning());
  // A call keeps the link.
  Advance(Dispatch::kIdleUserMs);
  EXPECT_EQ(link->Count(MSG_DISCONNECT_REQ), 0);
  // Without one a user-side line releases it 500 ms after the last change.
  dispatcher->RemoveCallRef(call->FlaggedCallRef(), call);
  calls.clear();
  // One millisecond short of the period and then the last one pin the release to kIdleUserMs,
  // counted from the removal of the call.
  Advance(Dispatch::kIdleUserMs - 1);
  EXPECT_EQ(link->Count(MSG_DISCONNECT_REQ), 0);
  Advance(1);
  EXPECT_EQ(link->Count(MSG_DISCONNECT_REQ), 1);
  EXPECT_EQ(dispatcher->GetLinkState(), Dispatch::kReleasing);
}

TEST_F(DispatchTest, Layer2StateKeepsTheLink) {
  Build({Dword(cfgkey::Layer2State, 1)});
  Send(kFirst);
  link->Up();
  Settle();
  // No call is registered and the fake has confirmed the frame, so the option alone keeps the
  // link, for 120 times the 500 ms of the user side.
  Advance(60000);
  EXPECT_EQ(link->Count(MSG_DISCONNECT_REQ), 0);
  EXPECT_EQ(dispatcher->GetLinkState(), Dispatch::kUp);
}

TEST_F(DispatchTest, NetworkRoleKeepsAnIdleLinkTenSeconds) {
  Build({Dword(cfgkey::Layer2State, 0), Dword(cfgkey::NTMode, 1)}, true);
  Send(kFirst);
  link->Up();
  Settle();
  Advance(Dispatch::kIdleNetworkMs - 1);
  EXPECT_EQ(link->Count(MSG_DISCONNECT_REQ), 0);
  Advance(1);
  EXPECT_EQ(link->Count(MSG_DISCONNECT_REQ), 1);
}

TEST_F(DispatchTest, AFrontFrameOvertakesTheWaitingOnes) {
  Build();
  Send(kFirst);
  Send(kSecond);
  Send(kThird, true);
  link->Up();
  Settle();
  EXPECT_EQ(link->Take(), (std::vector<Frame>{kThird, kFirst, kSecond}));
}

TEST_F(DispatchTest, LossOfTheLinkReachesEveryCallAndDropsTheWaitingFrames) {
  Build();
  ProbeCall* a = Register();
  ProbeCall* b = Register();
  Send(kFirst);
  // The link was still being established, so a failed establishment is treated as a loss: each
  // call gets the reason as the event's value, and kFirst is discarded.
  link->Down(0x3302);
  Settle();
  for (ProbeCall* call : {a, b}) EXPECT_EQ(call->events, (std::vector<ProbeCall::Heard>{{kEventLinkDown, 0x3302}}));
  EXPECT_EQ(dispatcher->GetLinkState(), Dispatch::kIdle);
  EXPECT_EQ(dispatcher->QueuedFrames(), 0u);
  // Nothing waits for the next establishment.
  link->Up();
  Settle();
  EXPECT_TRUE(link->Take().empty());

  // In the idle state the loss changes nothing.
  a->events.clear();
  // The link is up again here, so the first indication is a real loss and is reported. The second
  // finds the idle state, which leaves one event rather than two.
  link->Down(0x3301);
  link->Down(0x3301);
  Settle();
  EXPECT_EQ(a->events.size(), 1u);
}

TEST_F(DispatchTest, RequestLinkAnswersAtOnceWhenTheLinkIsUp) {
  Build();
  ProbeCall* call = Register();
  dispatcher->RequestLink(call);
  // A repeated request during establishment joins the first: one MSG_CONNECT_REQ, and one event
  // when the link comes up.
  dispatcher->RequestLink(call);
  Settle();
  EXPECT_EQ(link->Count(MSG_CONNECT_REQ), 1);
  link->Up();
  Settle();
  EXPECT_EQ(call->events.size(), 1u);
  dispatcher->RequestLink(call);
  Settle();
  EXPECT_EQ(call->events, (std::vector<ProbeCall::Heard>{{kEventLinkUp, 0}, {kEventLinkUp, 0}}));
  EXPECT_EQ(link->Count(MSG_CONNECT_REQ), 1);
}

TEST_F(DispatchTest, AFrameWhileReleasingEstablishesTheLinkAgain) {
  Build({Dword(cfgkey::Layer2State, 0)});
  Send(kFirst);
  link->Up();
  Settle();
  PostMessage(dispatcher.get(), nullptr, MSG_DISCONNECT_REQ, 0);
  Settle();
  EXPECT_EQ(dispatcher->GetLinkState(), Dispatch::kReleasing);
  link->Take();
  Send(kSecond);
  Settle();
  EXPECT_EQ(dispatcher->GetLinkState(), Dispatch::kEstablishing);
  // Count covers everything posted to the fake so far, and Take does not reset it: the first
  // establishment plus this one. The dispatcher asks again without waiting for the release to be
  // answered.
  EXPECT_EQ(link->Count(MSG_CONNECT_REQ), 2);
  link->Up();
  Settle();
  EXPECT_EQ(link->Take(), std::vector<Frame>{kSecond});
}

struct AllocationCase {
  const char* name;
  std::vector<testing::Bytes> options;
  uint32_t conformanceTest;
  std::vector<int32_t> expected;  // four allocations, the second freed after the third
};

TEST_F(DispatchTest, CallReferenceValuesAreAllocatedFromTheFlagMask) {
  // After 0x81, 0x82 and 0x83 the second value is freed. Ordinary allocation goes on to 0x84,
  // while the conformance test starts from the bottom and gives 0x82 again.
  const AllocationCase cases[] = {
      {"one-octet line", {}, 0, {0x81, 0x82, 0x83, 0x84}},
      {"conformance test: lowest free", {}, 1, {0x81, 0x82, 0x83, 0x82}},
      {"two-octet line", {Dword(cfgkey::DChanProt, 9), Dword(cfgkey::CRLength, 2)}, 0, {0x8001, 0x8002, 0x8003, 0x8004}},
  };
  for (const AllocationCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConformanceTest = c.conformanceTest;
    Dss1Line* own = nullptr;
    // MakeLine takes an initializer_list, which cannot be built from a vector at run time, so both
    // shapes in the table are spelled out. A case with any other number of options would run with
    // none.
    if (c.options.size() == 2) {
      own = MakeLine({c.options[0], c.options[1]});
    } else {
      own = MakeLine({});
    }
    RefPtr<FakeLink> ownLink(new (MORVANE_HERE) FakeLink());
    RefPtr<Dispatch> own_dispatcher(new (MORVANE_HERE) Dispatch(own, ownLink.get(), "Dispatch"));
    std::vector<RefPtr<ProbeCall>> probes;
    std::vector<int32_t> values;
    for (int i = 0; i < 4; ++i) {
      probes.emplace_back(new (MORVANE_HERE) ProbeCall(own));
      values.push_back(own_dispatcher->AddCallRef(-1, probes.back().get()));
      if (i == 2) own_dispatcher->RemoveCallRef(uint16_t(values[1] ^ own_dispatcher->FlagBit()));
    }
    EXPECT_EQ(values, c.expected);
    EXPECT_EQ(own_dispatcher->AddCallRef(values[0], probes[0].get()), -1) << "a value is never taken twice";
    // Some values are no longer held: 0x82 was freed above, and in the conformance case it appears
    // twice. Removing such a value changes nothing, so the count still ends at 0.
    for (int32_t value : values) own_dispatcher->RemoveCallRef(uint16_t(value ^ own_dispatcher->FlagBit()));
    EXPECT_EQ(own_dispatcher->CallCount(), 0);
  }
}

TEST_F(DispatchTest, AFullCallReferenceRangeGivesNoValue) {
  Build();
  std::vector<RefPtr<ProbeCall>> probes;
  // One octet with the flag set gives 0x81 to 0xFF, which is 127 values. 0x80, whose value bits
  // are all zero, is not handed out, so the next request gets -1.
  for (int i = 0; i < 127; ++i) {
    probes.emplace_back(new (MORVANE_HERE) ProbeCall(line));
    ASSERT_GE(dispatcher->AddCallRef(-1, probes.back().get()), 0x81);
  }
  RefPtr<ProbeCall> extra(new (MORVANE_HERE) ProbeCall(line));
  EXPECT_EQ(dispatcher->AddCallRef(-1, extra.get()), -1);
  for (int value = 0x81; value <= 0xFF; ++value) dispatcher->RemoveCallRef(uint16_t(value ^ 0x80));
  EXPECT_EQ(dispatcher->CallCount(), 0);
}

// A call removes only its own registration: a value another call holds by
// now, or one nobody holds, stays as it is, and so does the dispatcher's
// count of references.
TEST_F(DispatchTest, RemovingACallLeavesEveryOtherRegistration) {
  Build();
  ProbeCall* holder = Register();
  RefPtr<ProbeCall> stranger(new (MORVANE_HERE) ProbeCall(line));
  const uint16_t flagged = holder->FlaggedCallRef();
  const uint16_t value = uint16_t(flagged ^ dispatcher->FlagBit());
  // Read after Register, so it includes the reference the registration holds on the dispatcher;
  // the right removal gives back exactly that one.
  const int32_t references = dispatcher->RefCount();
  dispatcher->RemoveCallRef(flagged, stranger.get());
  dispatcher->RemoveCallRef(uint16_t(flagged + 1));
  EXPECT_EQ(dispatcher->FindCall(value), holder);
  EXPECT_EQ(dispatcher->CallCount(), 1);
  EXPECT_EQ(dispatcher->RefCount(), references);
  dispatcher->RemoveCallRef(flagged, holder);
  EXPECT_EQ(dispatcher->FindCall(value), nullptr);
  EXPECT_EQ(dispatcher->RefCount(), references - 1);
  calls.clear();
}

TEST_F(DispatchTest, OfferWithoutListenersOnlyTellsWhetherTheNumberMatched) {
  Build({Dword(cfgkey::NumberType, 2), Str(cfgkey::DDILow, "4200"), Str(cfgkey::DDIHigh, "4299")});
  ProbeCall* call = Register();
  ServiceRecord service;
  service.Init(2);
  NumberRecord numbers;
  numbers.Init(3);
  CallParams params;
  params.Init();
  // A type octet and two digits, three bytes. The literal is split because a hex escape also
  // swallows the hex digits that follow it.
  numbers.numbers[NumberRecord::kCalledNumber] = XString::FromBytes("\x81" "42", 3);
  EXPECT_FALSE(dispatcher->OfferCall(call, nullptr, 0, service, numbers, params)) << "a prefix of the range";
  params.sendingComplete = 1;
  EXPECT_TRUE(dispatcher->OfferCall(call, nullptr, 0, service, numbers, params)) << "no more digits come";
  numbers.numbers[NumberRecord::kCalledNumber] = XString::FromBytes("\x81" "4211", 5);
  EXPECT_TRUE(dispatcher->OfferCall(call, nullptr, 0, service, numbers, params));
  EXPECT_TRUE(call->OfferedPlcis().IsEmpty());
  service.Free();
  numbers.Free();
  params.Free();
}

TEST_F(DispatchTest, ListenersHoldTheDispatcher) {
  Build();
  OfferApp* app = Listen(line, dispatcher.get());
  const int32_t held = dispatcher->RefCount();
  dispatcher->AddListener(app);
  EXPECT_EQ(dispatcher->RefCount(), held) << "once per application";
  EXPECT_EQ(dispatcher->ListenerCount(), 1);
  dispatcher->RemoveListener(app);
  EXPECT_EQ(dispatcher->RefCount(), held - 1);
  EXPECT_EQ(dispatcher->ListenerCount(), 0);
  // The application is already removed; the base teardown would call RemoveListener again for a
  // pair left here.
  listening_.clear();
}

TEST_F(DispatchTest, AnIdleDispatcherOfAHighZLineLetsGoOfItsLink) {
  Build({Dword(cfgkey::HighZ, 2), Dword(cfgkey::Layer2State, 0)});
  EXPECT_TRUE(Dispatch::IsLiving(dispatcher.get()));
  Send(kFirst);
  link->Up();
  Settle();
  Advance(Dispatch::kIdleUserMs);
  EXPECT_EQ(link->Count(MSG_DISCONNECT_REQ), 1);
  link->Down(0);
  Settle();
  // The fixture's RefPtr still holds the object, so the dispatcher stops counting as living before
  // it is destroyed. With its user gone, the link gets no Down in TearDown.
  EXPECT_FALSE(Dispatch::IsLiving(dispatcher.get()));
  EXPECT_EQ(link->User(), nullptr);
}

}  // namespace
}  // namespace morvane::testing
