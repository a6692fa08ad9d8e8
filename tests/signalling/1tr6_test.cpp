// ctest-labels: 1tr6 signalling
// The 1TR6 dispatcher and a 1TR6 call in the user role against a scripted
// network on the settable clock: the frames that need no call, the link
// addresses, the terminal selection digit, an outgoing and an incoming
// call with the octets the line sends, every timer at its duration, hold
// and retrieve answered by the network, and a walk over every cell of the
// state table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "morvane/signalling/1tr6.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/ext1tr6.h"
#include "morvane/signalling/ext1tr6_machine.h"
#include "tests/signalling/dss1_env.h"
#include "tests/signalling/table_walk_env.h"

namespace morvane::testing {
namespace {

using Machine = External1tr6Machine;
using S = Machine::State;
using E = Machine::Event;

// A 1TR6 message with a one-octet call reference.
Frame Tr6(uint8_t callRef, uint8_t type, const Frame& elements = {}) {
  // 0x41 is the protocol discriminator, 0x01 the length of the call reference, then come the
  // reference and the message type. The reference's top bit is the flag that tells the two sides
  // apart: Tr6(0x05, 0x05) is the network's SETUP for its call 5, and Tr6(0x85, 0x07) is this
  // side's CONN for the same call.
  return Concat({{0x41, 0x01, callRef, type}, elements});
}
// One cause octet is enough for these tests. The call reports it upwards with 0x34 in the high
// byte, so a received 0x90 appears in the log as 0x3490.
Frame Cause1tr6(uint8_t octet) { return Ie(0x08, {octet}); }
// Service indicator telephony (1), additional octet 1, after a non-locking
// shift to codeset 6.
const Frame kTelephony{0x9E, 0x01, 0x02, 0x01, 0x01};

// Fixture for one line with one 1TR6 dispatcher on a fake link. A test calls SetUpLine first; the
// call helpers below use the pointers it sets and would otherwise work on null. Frames travel
// through the link: Network() plays the far end, Sent() reads what this side put out.
class Tr6Test : public Dss1Test {
 protected:
  // Tests that loop over cases also call this by hand after TearDown(), so it must work more than
  // once within a single test.
  void SetUp() override {
    Dss1Test::SetUp();
    Install1tr6();
  }

  // Leaves the line ready for calls: the link is up and the link-up delay has passed on the test
  // clock. Raising the link is not enough, as the dispatcher only reports kUp once that delay
  // ends.
  void SetUpLine(std::initializer_list<testing::Bytes> options = {}, uint32_t channels = 2, bool network = false) {
    std::vector<testing::Bytes> all{Dword(cfgkey::DChanProt, 4)};
    all.insert(all.end(), options.begin(), options.end());
    line = MakeLineFrom(all, channels, network);
    // A default LinkAddress has kind 0, which names the line's first dispatcher. The cast gives
    // null if the options did not lead to a 1TR6 dispatcher, and the assert stops there.
    dispatcher = dynamic_cast<Dispatch1TR6*>(line->GetDispatcher(LinkAddress()).target);
    ASSERT_NE(dispatcher, nullptr);
    link = LinkOf(dispatcher);
    ASSERT_NE(link, nullptr);
    link->Up();
    Advance(Dispatch1TR6::kLinkUpDelayMs);
    ASSERT_EQ(dispatcher->GetLinkState(), Dispatch::kUp);
    // Drops whatever was sent while the link came up, so that the first frames a test reads are
    // its own.
    link->Take();
  }

  // Spells the vector out as a braced list, since the number of options is known only at run time.
  // It takes one to three options; SetUpLine always supplies the first, so a test may add at most
  // two.
  Dss1Line* MakeLineFrom(const std::vector<testing::Bytes>& options, uint32_t channels, bool network) {
    switch (options.size()) {
      case 1: return MakeLine({options[0]}, channels, network);
      case 2: return MakeLine({options[0], options[1]}, channels, network);
      default: return MakeLine({options[0], options[1], options[2]}, channels, network);
    }
  }

  // Delivers a frame from the network, lets the queued work finish and returns what the link has
  // sent since the last Take(). Frames nobody collected earlier would come back too, so call
  // Sent() first when an exact comparison follows.
  std::vector<Frame> Network(const Frame& frame) {
    link->Deliver(frame);
    Settle();
    return link->Take();
  }
  // Only collects and does not run queued work. After a request made directly on the call, such as
  // HoldReq, Settle() has to come first or the frame may not be there yet.
  std::vector<Frame> Sent() { return link->Take(); }

  // Places an outgoing call to 123 from 555 and returns with its SETUP still waiting in the link,
  // for the caller to check or to drop with Sent().
  RefPtr<External1TR6> Dial(FakePlci* plci) {
    RefPtr<External1TR6> call(dynamic_cast<External1TR6*>(dispatcher->CreateCallRef()));
    EXPECT_TRUE(call);
    ConnectRequest request;
    // CIP 1 becomes the telephony service indicator in the SETUP, contents 01 01, which the
    // outgoing-call test checks.
    request.service.SetCIP(line->GetBearerVariant(), 1);
    request.numbers.numbers[NumberRecord::kCalledNumber] = X(Digits(0x81, "123"));
    // The record holds two leading octets before the digits, 00 and 80. The 1TR6 Origination
    // address has room for one, so 00 80 555 goes out as 80 555.
    request.numbers.numbers[NumberRecord::kCallingNumber] = X({0x00, 0x80, '5', '5', '5'});
    request.SendTo(call.get(), plci);
    Settle();
    return call;
  }

  // The network's SETUP for a call on B1.
  static Frame SetupFrame(uint8_t callRef, const Frame& more = {}) {
    // A call from 4411 to 7. The extra elements go last, behind the service indicator; the shift
    // in front of that is non-locking and covers one element, so they are read in the normal
    // codeset again.
    return Tr6(callRef, 0x05,
               Concat({Ie(0x18, {0x89}), Ie(0x6C, {0x81, '4', '4', '1', '1'}), Ie(0x70, Digits(0x81, "7")),
                       kTelephony, more}));
  }
  // Network() has already emptied the link, so the reply to the SETUP can be had only through the
  // answer argument; a later Sent() does not return it. The result is null when no call was made,
  // which callers must check.
  RefPtr<External1TR6> Incoming(uint8_t callRef, const Frame& setup, std::vector<Frame>* answer = nullptr) {
    const std::vector<Frame> sent = Network(setup);
    if (answer) *answer = sent;
    return RefPtr<External1TR6>(dynamic_cast<External1TR6*>(dispatcher->FindCall(callRef)));
  }

  uint32_t Accept(External1TR6* call, FakePlci* plci) {
    ConnectRequest request;
    return For(plci, [&] { return call->AcceptCall(request.service, request.numbers, request.params); });
  }
  // Init() and Free() enclose the request here and in the next helpers. The result is kept in a
  // variable so that the parameters are freed before returning.
  uint32_t Alert(External1TR6* call, FakePlci* plci) {
    CallParams params;
    params.Init();
    const uint32_t result = For(plci, [&] { return call->AlertReq(params); });
    params.Free();
    return result;
  }
  uint32_t Disconnect(External1TR6* call, FakePlci* plci, CauseRecord cause) {
    CallParams params;
    params.Init();
    const uint32_t result = For(plci, [&] { return call->DisconnectReq(cause, params); });
    params.Free();
    return result;
  }
  // Releasing after the network's DISC sends REL and starts T3; the call itself ends only with the
  // network's answer or when T3 gives up.
  void ReleaseCall(External1TR6* call, FakePlci* plci) {
    CallParams params;
    params.Init();
    For(plci, [&] { return call->ReleaseCall(params); });
    params.Free();
  }

  // An active outgoing call on B1.
  RefPtr<External1TR6> ActiveCall(FakePlci* plci) {
    // Relies on this being the first outgoing call of a fresh dispatcher: it then has reference 1,
    // and the network addresses it as 0x81. A second call on the same dispatcher would not be
    // reached by these frames.
    RefPtr<External1TR6> call = Dial(plci);
    Sent();
    // CALL SENT with Channel id 0x89 settles the call on B1, then CONN makes it active. Network()
    // also removes the CONN ACK that answers it, so the link is empty on return.
    Network(Tr6(0x81, 0x02, Ie(0x18, {0x89})));
    Network(Tr6(0x81, 0x07));
    EXPECT_EQ(call->CallState(), uint8_t(S::Active));
    return call;
  }

  // Checks that an ended call has given back its state, timers, reference and channel. The pointer
  // is taken by reference and reset, so it is null for the caller afterwards; anything else to be
  // asked of the call must come before.
  void ExpectCallGone(RefPtr<External1TR6>& call) {
    ASSERT_TRUE(call);
    EXPECT_EQ(call->CallState(), uint8_t(S::Released));
    EXPECT_FALSE(call->AnyTimerRunning());
    EXPECT_FALSE(call->OwnsReference());
    EXPECT_EQ(line->ChannelsTaken(), 0);
    // Bits outside the usable mask are left out, because they say nothing about channels this line
    // can use.
    EXPECT_EQ(line->BusyMask32() & line->UsableMask32(), 0u) << "channel numbers left busy";
    call.Reset();
    EXPECT_EQ(dispatcher->CallCount(), 0) << "call reference still registered";
  }

  Dss1Line* line = nullptr;
  Dispatch1TR6* dispatcher = nullptr;
  FakeLink* link = nullptr;
};

// ---------------------------------------------------------------------------
// The dispatcher

struct FrameCase {
  // One row: a frame is sent on a line of the given kind, and replies must match exactly. An empty
  // list means silence, not that the reply is left unchecked.
  const char* name;
  bool network;
  Frame received;
  std::vector<Frame> replies;
  bool makesCall;
};

// Rows run in order on one line per kind, so every row has to leave the call count at zero for the
// next. Where there is a reply, it carries the reference with the flag set: 0x05 comes back as
// 0x85.
TEST_F(Tr6Test, FramesWithoutACallGetTheFixedRepliesOrNone) {
  const Frame channel = Ie(0x18, {0x89});
  const FrameCase cases[] = {
      {"SETUP with Channel id", false, Tr6(0x05, 0x05, channel), {}, true},
      {"SETUP without Channel id", false, {0x41, 0x01, 0x05, 0x05}, {{0x41, 0x01, 0x85, 0x5A, 0x08, 0x02, 0x80, 0xE0}},
       false},
      {"SETUP with the flag set", false, Tr6(0x85, 0x05, channel), {}, false},
      {"FAC STA on a user line", false, {0x40, 0x01, 0x05, 0x63}, {}, false},
      {"FAC STA on a network line", true, {0x40, 0x01, 0x05, 0x63}, {{0x40, 0x01, 0x85, 0x64, 0x9E, 0x06, 0x00}},
       false},
      {"CLOSE on a user line", false, {0x40, 0x01, 0x05, 0x75}, {}, false},
      {"CLOSE on a network line", true, {0x40, 0x01, 0x05, 0x75}, {{0x40, 0x01, 0x85, 0x77}}, false},
      {"CLOSE with the flag set", true, {0x40, 0x01, 0x85, 0x75}, {}, false},
      {"another message of no call", false, Tr6(0x05, 0x4D, Cause1tr6(0x90)), {}, false},
      {"one octet", false, {0x41}, {}, false},
      {"DSS1 discriminator", false, {0x08, 0x01, 0x05, 0x05, 0x18, 0x01, 0x89}, {}, false},
      {"call-reference length 3", false, {0x41, 0x03, 0x00, 0x00, 0x05, 0x05}, {}, false},
      {"no message type", false, {0x41, 0x01, 0x05}, {}, false},
      {"two-octet reference, no room", false, {0x41, 0x02, 0x00}, {}, false},
  };
  for (const bool network : {false, true}) {
    SetUpLine({Dword(cfgkey::NTMode, network ? 1 : 0)}, 2, network);
    for (const FrameCase& c : cases) {
      if (c.network != network) continue;
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Network(c.received), c.replies);
      EXPECT_EQ(dispatcher->CallCount(), c.makesCall ? 1 : 0);
      if (c.makesCall) {
        RefPtr<External1TR6> call(dynamic_cast<External1TR6*>(dispatcher->FindCall(0x05)));
        ASSERT_TRUE(call);
        // The stored header starts with its own length, 3, followed by the octets sent:
        // discriminator, reference length, and reference 5 with the flag set because the other
        // side chose it.
        const uint8_t header[] = {0x03, 0x41, 0x01, 0x85};
        EXPECT_EQ(0, std::memcmp(call->Header(), header, sizeof header));
        EXPECT_EQ(call->CallState(), uint8_t(S::Offered)) << "nobody listens: left to T9";
        Advance(External1TR6::kT9Ms);
        ExpectCallGone(call);
      }
    }
    // The first octet counts the five that follow. The reply has to be built from a copy; writing
    // into the shared template would alter every later REL ACK.
    const uint8_t relAck[] = {0x05, 0x5A, 0x08, 0x02, 0x80, 0xE0};
    EXPECT_EQ(0, std::memcmp(Dispatch1TR6::kRelAckNoChannel, relAck, sizeof relAck)) << "templates stay as they are";
    // Takes the dispatcher and link down before the next round builds a line of the other kind.
    // The pointer is cleared because it no longer names a live dispatcher.
    line->DropDispatcher();
    link->Down(0);
    Settle();
    dispatcher = nullptr;
  }
}

TEST_F(Tr6Test, LinkAddressesNameTheirDispatchers) {
  SetUpLine();
  LinkAddress first;
  EXPECT_EQ(ResultObject<Dispatch1TR6>(FindOrCreateDispatch1TR6(line, first)), dispatcher);
  // Gives the first dispatcher a call, so that it no longer counts as idle and the request for an
  // idle one has to yield a second.
  RefPtr<CallRef> call(dispatcher->CreateCallRef());
  LinkAddress idle;
  idle.kind = LinkAddress::kIdleDispatcher;
  const ObjectOrInfo other = FindOrCreateDispatch1TR6(line, idle);
  ASSERT_FALSE(IsInfoResult(other));
  RefPtr<Dispatch1TR6> second(ResultObject<Dispatch1TR6>(other));
  EXPECT_NE(second.get(), dispatcher);
  EXPECT_EQ(ResultObject<Dispatch1TR6>(FindOrCreateDispatch1TR6(line, first)), dispatcher)
      << "kind 0 names the line's first dispatcher only";

  LinkAddress byId;
  byId.kind = LinkAddress::kByLinkId;
  byId.linkId = second->Link()->Id();
  EXPECT_EQ(ResultObject<Dispatch1TR6>(FindOrCreateDispatch1TR6(line, byId)), second.get());
  // An id no link has gives an info value instead of an object, and no new dispatcher takes its
  // place.
  byId.linkId = 0x7FFFFFFF;
  EXPECT_EQ(FindOrCreateDispatch1TR6(line, byId), 0x3307u);

  // Static, so that the lambda below can use it without capturing anything.
  static FakeLink* existing = nullptr;
  existing = LinkOf(dispatcher);
  GetLineSignalling().findLapdLink = [](PhysicalLayer*, uint8_t tei) -> LayerObject* {
    return tei == 0x0B ? existing : nullptr;
  };
  LinkAddress byTei;
  byTei.kind = LinkAddress::kByTei;
  // The octet holds the TEI in its upper seven bits and a set extension bit below: 5 * 2 + 1 =
  // 0x0B.
  byTei.teiOctet = 0x0B;  // TEI 5
  byTei.exclusive = 1;
  // Asking for the link exclusively fails, as the first dispatcher already uses it; the same
  // address without the exclusive mark returns that dispatcher.
  EXPECT_EQ(FindOrCreateDispatch1TR6(line, byTei), 0x3308u);
  byTei.exclusive = 0;
  EXPECT_EQ(ResultObject<Dispatch1TR6>(FindOrCreateDispatch1TR6(line, byTei)), dispatcher);

  CallParams params;
  params.Init();
  call->ReleaseCall(params);
  params.Free();
}

// FindEaz takes the digit right behind the element's leading 0x81: contents 81 37 38 give '7'
// (0x37), and 0x38 is ignored. A missing element, missing digit, non-digit or a length beyond the
// data all give '0'.
TEST(Tr6Eaz, IsTheSecondDigitOfTheAddress) {
  struct Case {
    Frame elements;
    uint8_t eaz;
  } const cases[] = {
      {Ie(0x70, {0x81, 0x37}), '7'},
      {Ie(0x70, {0x81, 0x37, 0x38}), '7'},
      {Ie(0x70, {0x81}), '0'},
      {Ie(0x70, {0x81, 0x41}), '0'},
      {Ie(0x70, {}), '0'},
      {Ie(0x6C, {0x81, 0x35}), '0'},
      {{0x70, 0x05, 0x81, 0x37}, '0'},  // runs past the end: never read
      {{}, '0'},
  };
  for (const Case& c : cases) {
    // For the last case the vector is empty and data() may be null, so a length of zero has to be
    // enough to keep FindEaz from reading.
    EXPECT_EQ(FindEaz(c.elements.data(), c.elements.size(), 0x70), c.eaz) << ::testing::PrintToString(c.elements);
  }
}

// Builds its line by hand because SetUpLine would run through the very delay under test. One
// millisecond before its end the dispatcher must not be up, and one later it must.
TEST_F(Tr6Test, APrimaryRateLineGivesItsNetworkTwoSecondsAfterTheLinkCameUp) {
  line = MakeLine({Dword(cfgkey::DChanProt, 4), Dword(cfgkey::LineType, 1)}, 30);
  dispatcher = dynamic_cast<Dispatch1TR6*>(line->GetDispatcher(LinkAddress()).target);
  ASSERT_NE(dispatcher, nullptr);
  link = LinkOf(dispatcher);
  link->Up();
  Settle();
  EXPECT_TRUE(dispatcher->LinkUpTimerRunning());
  EXPECT_NE(dispatcher->GetLinkState(), Dispatch::kUp);
  Advance(Dispatch1TR6::kLinkUpDelayMs - 1);
  EXPECT_NE(dispatcher->GetLinkState(), Dispatch::kUp);
  Advance(1);
  EXPECT_EQ(dispatcher->GetLinkState(), Dispatch::kUp);

  // A link lost during the delay must not be taken as up when it ends.
  link->Down(0x3301);
  link->Up();
  Settle();
  link->Down(0x3301);
  Advance(Dispatch1TR6::kLinkUpDelayMs);
  EXPECT_NE(dispatcher->GetLinkState(), Dispatch::kUp);
}

// ---------------------------------------------------------------------------
// Calls

TEST_F(Tr6Test, OutgoingCallIsConnectedAndClearedByTheNetwork) {
  SetUpLine();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<External1TR6> call = Dial(plci.get());
  const std::vector<Frame> setup = Sent();
  ASSERT_EQ(setup.size(), 1u);
  // The first outgoing call has reference 1, sent without the flag since this side chose it. The
  // elements begin behind these four octets.
  EXPECT_EQ(Frame(setup[0].begin(), setup[0].begin() + 4), (Frame{0x41, 0x01, 0x01, 0x05}));
  const uint8_t* elements = setup[0].data() + 4;
  const size_t length = setup[0].size() - 4;
  EXPECT_NE(FindIE(elements, length, 0x18), nullptr) << "Channel id";
  EXPECT_EQ(dss1::Contents(elements, length, 0x6C), X({0x80, '5', '5', '5'})) << "Origination address";
  // 0x0601 asks for element 01 of codeset 6, so the search has to follow the shift octet in front
  // of it.
  EXPECT_EQ(dss1::Contents(elements, length, 0x0601), X({0x01, 0x01})) << "Service indicator of telephony";
  EXPECT_EQ(call->CallState(), uint8_t(S::SetupSent));
  EXPECT_TRUE(call->TimerRunning(uint16_t(E::T0)));
  EXPECT_TRUE(HasInfo(*plci, 0x000B)) << "the call reference";

  // CALL SENT is the answer T0 waited for. It ends T0, fixes the channel (0x89 means B1) and
  // starts T4, which waits for ALERT or CONN.
  EXPECT_TRUE(Network(Tr6(0x81, 0x02, Ie(0x18, {0x89}))).empty());
  EXPECT_EQ(call->CallState(), uint8_t(S::CallSentReceived));
  EXPECT_EQ(call->Channel(), 1);
  EXPECT_FALSE(call->TimerRunning(uint16_t(E::T0)));
  EXPECT_TRUE(call->TimerRunning(uint16_t(E::T4)));
  EXPECT_TRUE(Network(Tr6(0x81, 0x01)).empty());
  EXPECT_TRUE(HasInfo(*plci, 0x8001)) << "ALERT";
  EXPECT_EQ(Network(Tr6(0x81, 0x07)), std::vector<Frame>{Tr6(0x01, 0x0F)});
  EXPECT_EQ(plci->log.connectActive, 1);
  EXPECT_EQ(call->CallState(), uint8_t(S::Active));

  // The network's DISC is reported to the application but not answered on the line; REL follows
  // only once the application releases the call.
  EXPECT_TRUE(Network(Tr6(0x81, 0x45, Cause1tr6(0x90))).empty());
  ASSERT_EQ(plci->log.disconnects.size(), 1u);
  EXPECT_EQ(plci->log.disconnects[0].flag, 0) << "clearing has begun";
  EXPECT_EQ(plci->log.disconnects[0].cause.coding, kCoding1tr6);
  EXPECT_EQ(plci->log.disconnects[0].cause.value, 0x3490);
  ReleaseCall(call.get(), plci.get());
  EXPECT_EQ(Sent(), std::vector<Frame>{Tr6(0x01, 0x4D, Cause1tr6(0x80))});
  EXPECT_TRUE(call->TimerRunning(uint16_t(E::T3)));
  EXPECT_TRUE(Network(Tr6(0x81, 0x5A)).empty());
  // The first cause came with DISC. The second is reported when the call ends, and as REL ACK
  // brought no cause it is the normal one, 0x3480.
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3490, 0x3480}));
  ExpectCallGone(call);
}

TEST_F(Tr6Test, IncomingCallIsAnsweredAndClearedByTheApplication) {
  SetUpLine();
  // The listener must be there before the SETUP arrives; without one the call would get no PLCI
  // and simply wait for T9.
  OfferApp* app = Listen(line, dispatcher);
  RefPtr<External1TR6> call = Incoming(0x05, SetupFrame(0x05));
  ASSERT_TRUE(call);
  ASSERT_EQ(app->offers, 1);
  EXPECT_EQ(call->CallState(), uint8_t(S::Offered));
  EXPECT_TRUE(call->TimerRunning(uint16_t(E::T9)));
  EXPECT_EQ(app->calledNumbers[0], X(Digits(0x81, "7")));
  // The received octet 0x81 has its extension bit set, meaning no further octet follows. With 0x80
  // added behind it the bit has to be cleared, so 81 becomes 01 80.
  EXPECT_EQ(app->callingNumbers[0], X({0x01, 0x80, '4', '4', '1', '1'})) << "octet 3a added";
  FakePlci* plci = app->plcis[0].get();

  EXPECT_EQ(Alert(call.get(), plci), 0u);
  EXPECT_EQ(Sent(), std::vector<Frame>{Tr6(0x85, 0x01)});
  // A repeated ALERT is refused with 3 and sends nothing, while the call remains open to being
  // accepted.
  EXPECT_EQ(Alert(call.get(), plci), 3u) << "ALERT once only";
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Accept(call.get(), plci), 0u);
  EXPECT_EQ(Sent(), std::vector<Frame>{Tr6(0x85, 0x07)});
  EXPECT_TRUE(call->TimerRunning(uint16_t(E::T5)));
  EXPECT_TRUE(Network(Tr6(0x05, 0x0F)).empty());
  EXPECT_EQ(plci->log.connectActive, 1);
  EXPECT_EQ(call->CallState(), uint8_t(S::Active));

  EXPECT_EQ(Disconnect(call.get(), plci, {kCoding1tr6, 0x3490}), 0u);
  EXPECT_EQ(Sent(), std::vector<Frame>{Tr6(0x85, 0x45, Cause1tr6(0x90))});
  EXPECT_EQ(External1TR6::kDiscTemplate[4], 0x00) << "the cause went into a copy, never into the template";
  EXPECT_TRUE(call->TimerRunning(uint16_t(E::T2)));
  EXPECT_EQ(Network(Tr6(0x05, 0x4D, Cause1tr6(0x90))), std::vector<Frame>{Tr6(0x85, 0x5A)});
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3490}));
  ExpectCallGone(call);
}

TEST_F(Tr6Test, AnOfferNobodyTakesIsRejectedWithTheAutoRejectCause) {
  // With this option an offer without a taker is cleared at once with DISC, where the line in the
  // dispatcher test left it waiting for T9.
  SetUpLine({Dword(cfgkey::AutoReject, 3)});
  std::vector<Frame> answer;
  RefPtr<External1TR6> call = Incoming(0x05, SetupFrame(0x05, {0xA1}), &answer);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->CallState(), uint8_t(S::DiscSent));
  EXPECT_EQ(answer, std::vector<Frame>{Tr6(0x85, 0x45, Cause1tr6(0x80))});
  EXPECT_FALSE(call->TimerRunning(uint16_t(E::T9))) << "the answer timer does not outlive the offer";
  EXPECT_EQ(Network(Tr6(0x05, 0x4D)), std::vector<Frame>{Tr6(0x85, 0x5A)});
  ExpectCallGone(call);
}

// Hostile elements in the network's SETUP: each is read within its bounds,
// and the call is offered or refused, never left behind.
TEST_F(Tr6Test, HostileSetupsAreReadWithinTheirBounds) {
  struct Case {
    const char* name;
    Frame elements;
  } const cases[] = {
      {"one-octet Destination address", Concat({Ie(0x18, {0x89}), Ie(0x70, {0x81}), kTelephony})},
      {"Service indicator of one octet", Concat({Ie(0x18, {0x89}), {0x9E, 0x01, 0x01, 0x01}})},
      {"empty Channel id", Concat({Ie(0x18, {}), kTelephony})},
      {"Channel id of two octets", Concat({Ie(0x18, {0xA9, 0x83}), kTelephony})},
      {"Channel id of four octets", Concat({Ie(0x18, {0xA9, 0x83, 0x81, 0x82}), kTelephony})},
      {"Channel id of a channel the line lacks", Concat({Ie(0x18, {0xA9, 0x83, 0x9F}), kTelephony})},
      {"empty Cause", Concat({Ie(0x18, {0x8A}), Ie(0x08, {})})},
      {"Origination address of one octet", Concat({Ie(0x18, {0x89}), Ie(0x6C, {0x81})})},
      {"element past the end", Concat({Ie(0x18, {0x89}), {0x70, 0x09, 0x81, '1'}})},
  };
  SetUpLine();
  OfferApp* app = Listen(line, dispatcher);
  // Reference 5 is used again for each case, which works only because the previous call was
  // cleared fully. Each offer adds a PLCI to the application, so back() is the current one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<External1TR6> call = Incoming(0x05, Tr6(0x05, 0x05, c.elements));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->CallState(), uint8_t(S::Offered));
    // DISC also carries an element without contents, so the empty Cause is read on this path as
    // well as in the SETUP.
    Network(Tr6(0x05, 0x45, Ie(0x08, {})));
    EXPECT_EQ(CausesOf(*app->plcis.back()).back(), 0x3480) << "an empty Cause is the normal one";
    ReleaseCall(call.get(), app->plcis.back().get());
    Network(Tr6(0x05, 0x5A));
    ExpectCallGone(call);
  }
}

// ---------------------------------------------------------------------------
// Timers: each at its duration on the settable clock, with what its expiry
// does.

struct TimerCase {
  const char* name;
  // Must return the call with the timer running and no frames left in the link, because the check
  // that nothing is sent too early would count them. It takes the base fixture, as the derived one
  // is declared only below.
  std::function<RefPtr<External1TR6>(Tr6Test&, FakePlci*)> reach;  // the call with the timer running
  E timer;
  uint32_t ms;
  std::vector<Frame> sent;
  S state;
  // Expected on the application's PLCIs when a case listens for calls, otherwise on the PLCI that
  // was passed to reach.
  std::vector<uint16_t> causes;
};

// The helpers are protected in the base. These declarations make them public so that the free
// functions and lambdas which bring a call to its timer can use them.
class Tr6TimerTest : public Tr6Test {
 public:
  using Tr6Test::ActiveCall;
  using Tr6Test::Dial;
  using Tr6Test::Network;
  using Tr6Test::Sent;
  using Tr6Test::For;
  using Tr6Test::ReleaseCall;
  using Tr6Test::Accept;
  using Tr6Test::Incoming;
  using Tr6Test::Listen;
  Dss1Line* Line() { return line; }
  Dispatch1TR6* Dispatcher() { return dispatcher; }
  void RunTimerCase(const TimerCase& c);
};

// The cast is valid because the timer cases are run by Tr6TimerTest alone. Sent() drops the SETUP,
// which would otherwise be taken for something the expiry sent.
RefPtr<External1TR6> Dialled(Tr6Test& t, FakePlci* plci) {
  auto& test = static_cast<Tr6TimerTest&>(t);
  RefPtr<External1TR6> call = test.Dial(plci);
  test.Sent();
  return call;
}

RefPtr<External1TR6> AfterNetwork(Tr6Test& t, FakePlci* plci, const Frame& frame) {
  auto& test = static_cast<Tr6TimerTest&>(t);
  RefPtr<External1TR6> call = Dialled(t, plci);
  test.Network(frame);
  return call;
}

TEST_F(Tr6TimerTest, EveryTimerExpiresAtItsDurationWithItsFailureHandling) {
  // The outcomes differ by what can still be saved. T0 and T2 give up with REL ACK, T1, T4 and T5
  // start clearing with DISC, T3 and T6 send REL, and T7 and T8 send nothing and leave the call
  // active.
  const TimerCase cases[] = {
      {"T0: no answer to SETUP", Dialled, E::T0, External1TR6::kT0Ms, {Tr6(0x01, 0x5A)}, S::Released, {0x3303}},
      {"T1: overlap sending without progress",
       [](Tr6Test& t, FakePlci* p) { return AfterNetwork(t, p, Tr6(0x81, 0x0D)); }, E::T1, External1TR6::kT1Ms,
       {Tr6(0x01, 0x45, Cause1tr6(0x00))}, S::DiscSent, {}},
      {"T4: CALL SENT without ALERT or CONN",
       [](Tr6Test& t, FakePlci* p) { return AfterNetwork(t, p, Tr6(0x81, 0x02)); }, E::T4, External1TR6::kT4Ms,
       {Tr6(0x01, 0x45, Cause1tr6(0x00))}, S::DiscSent, {}},
      {"T2: no answer to DISC",
       [](Tr6Test& t, FakePlci* p) {
         auto& test = static_cast<Tr6TimerTest&>(t);
         RefPtr<External1TR6> call = test.ActiveCall(p);
         CallParams params;
         params.Init();
         test.For(p, [&] { return call->DisconnectReq({kCoding1tr6, 0x3490}, params); });
         params.Free();
         test.Sent();
         return call;
       },
       E::T2, External1TR6::kT2Ms, {Tr6(0x01, 0x5A)}, S::Released, {0x3303}},
      {"T3: no answer to REL, repeated once",
       [](Tr6Test& t, FakePlci* p) {
         auto& test = static_cast<Tr6TimerTest&>(t);
         RefPtr<External1TR6> call = test.ActiveCall(p);
         test.Network(Tr6(0x81, 0x45, Cause1tr6(0x90)));
         test.ReleaseCall(call.get(), p);
         test.Sent();
         return call;
       },
       E::T3, External1TR6::kT3Ms, {Tr6(0x01, 0x4D, Cause1tr6(0xBE))}, S::Clearing, {0x3490}},
      {"T5: no CONN ACK",
       [](Tr6Test& t, FakePlci*) {
         auto& test = static_cast<Tr6TimerTest&>(t);
         // This call is owned by the application's PLCI, so the one passed in stays unused and the
         // causes are looked up on the application's.
         OfferApp* app = test.Listen(test.Line(), test.Dispatcher());
         RefPtr<External1TR6> call = test.Incoming(0x05, Tr6Test::SetupFrame(0x05));
         test.Accept(call.get(), app->plcis[0].get());
         test.Sent();
         return call;
       },
       E::T5, External1TR6::kT5Ms, {Tr6(0x85, 0x45, Cause1tr6(0x00))}, S::DiscSent, {0x3303}},
      {"T9: the offer is not answered",
       [](Tr6Test& t, FakePlci*) {
         auto& test = static_cast<Tr6TimerTest&>(t);
         test.Listen(test.Line(), test.Dispatcher());
         return test.Incoming(0x05, Tr6Test::SetupFrame(0x05));
       },
       E::T9, External1TR6::kT9Ms, {}, S::Released, {0}},
      {"T6: no answer to RES",
       [](Tr6Test& t, FakePlci* p) {
         auto& test = static_cast<Tr6TimerTest&>(t);
         // Resuming starts from a new call that never sent a SETUP. The RES carries the identity
         // 31 and the telephony service indicator.
         RefPtr<External1TR6> call(dynamic_cast<External1TR6*>(test.Dispatcher()->CreateCallRef()));
         test.For(p, [&] { return call->UnparkReq(X({0x31})); });
         const std::vector<Frame> res = test.Sent();
         EXPECT_EQ(res, std::vector<Frame>{Tr6(0x01, 0x26, Concat({Ie(0x10, {0x31}), {0x9E, 0x01, 0x02, 0x01, 0x01}}))});
         return call;
       },
       E::T6, External1TR6::kT6Ms, {Tr6(0x01, 0x4D, Cause1tr6(0xE6))}, S::Clearing, {}},
      {"T7: no answer to SUSP",
       [](Tr6Test& t, FakePlci* p) {
         auto& test = static_cast<Tr6TimerTest&>(t);
         RefPtr<External1TR6> call = test.ActiveCall(p);
         call->ParkReq(X({0x31}));
         Settle();
         test.Sent();
         return call;
       },
       E::T7, External1TR6::kT7Ms, {}, S::Active, {}},
      {"T8: no answer to the hold FAC",
       [](Tr6Test& t, FakePlci* p) {
         auto& test = static_cast<Tr6TimerTest&>(t);
         RefPtr<External1TR6> call = test.ActiveCall(p);
         CallParams params;
         params.Init();
         call->HoldReq(nullptr, params);
         params.Free();
         Settle();
         test.Sent();
         return call;
       },
       E::T8, External1TR6::kT8Ms, {}, S::Active, {}},
  };
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunTimerCase(c);
    // Returns without a manual TearDown(), as the test framework runs its own after the test; the
    // later cases would only repeat the trouble.
    if (HasFailure()) return;
    // A fresh line for each case restarts the call references, so that the fixed 0x01 and 0x81 in
    // the table stay right.
    TearDown();
    SetUp();
  }
}

void Tr6TimerTest::RunTimerCase(const TimerCase& c) {
  {
    SetUpLine();
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<External1TR6> call = c.reach(*this, plci.get());
    ASSERT_TRUE(call);
    ASSERT_TRUE(call->TimerRunning(uint16_t(c.timer)));
    // Stops one millisecond short, so a timer that is too short shows here and one that is too
    // long shows after the next step.
    Advance(c.ms - 1);
    EXPECT_TRUE(Sent().empty()) << "not before its time";
    Advance(1);
    EXPECT_EQ(Sent(), c.sent);
    EXPECT_EQ(call->CallState(), uint8_t(c.state));
    // T3 is excepted because its first expiry repeats REL and starts it again.
    EXPECT_FALSE(call->TimerRunning(uint16_t(c.timer)) && c.timer != E::T3);
    for (const RefPtr<OfferApp>& app : apps_) {
      for (const RefPtr<FakePlci>& offered : app->plcis) EXPECT_EQ(CausesOf(*offered), c.causes);
    }
    if (apps_.empty()) {
      EXPECT_EQ(CausesOf(*plci), c.causes);
    }
    // Calls still clearing or active are ended by a REL from the network, which works from each of
    // these states. The reference is taken from the call, since outgoing cases use 0x81 and
    // incoming ones 0x05.
    if (c.state != S::Released) {
      Network(Tr6(uint8_t(call->CallRefKey()), 0x4D));
      Settle();
    }
    ExpectCallGone(call);
  }
}

TEST_F(Tr6Test, T3EndsTheCallAfterTheRepeatedRel) {
  SetUpLine();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<External1TR6> call = ActiveCall(plci.get());
  Network(Tr6(0x81, 0x45, Cause1tr6(0x90)));
  ReleaseCall(call.get(), plci.get());
  Sent();
  // The first expiry repeats REL with cause 0xBE and waits once more. The second sends nothing and
  // ends the call, so a silent network holds it for two T3 periods at most.
  Advance(External1TR6::kT3Ms);
  EXPECT_EQ(Sent(), std::vector<Frame>{Tr6(0x01, 0x4D, Cause1tr6(0xBE))});
  Advance(External1TR6::kT3Ms);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3490, 0x3480}));
  ExpectCallGone(call);
}

// ---------------------------------------------------------------------------
// Hold and retrieve: the network answers with FAC ACK or FAC REJ.

TEST_F(Tr6Test, HoldAndRetrieveCompleteWithTheNetworksAnswer) {
  struct Case {
    const char* name;
    Frame holdAnswer;
    // The result handed to the request's callback: 0 for FAC ACK, or the reject's cause with 0x34
    // in front, so 0xAF gives 0x34AF.
    uint32_t holdResult;
    S afterHold;
    Frame retrieveAnswer;  // sent only when held
    uint32_t retrieveResult;
    S afterRetrieve;
  } const cases[] = {
      {"both acknowledged", Tr6(0x81, 0x68), 0, S::Held, Tr6(0x81, 0x68), 0, S::Active},
      {"hold rejected", Tr6(0x81, 0x65, Cause1tr6(0xAF)), 0x34AF, S::Active, {}, 0, S::Active},
      {"retrieve rejected", Tr6(0x81, 0x68), 0, S::Held, Tr6(0x81, 0x65, Cause1tr6(0xAF)), 0x34AF, S::Held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
    // The inner block ends before TearDown(), so the PLCI and the call are let go before the
    // fixture they belong to is taken apart.
    SetUpLine();
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<External1TR6> call = ActiveCall(plci.get());
    Sent();
    std::vector<uint32_t> results;
    CallParams params;
    params.Init();
    EXPECT_EQ(call->HoldReq(new (MORVANE_HERE) Recorded(&results), params), 0u);
    Settle();
    EXPECT_EQ(Sent(), std::vector<Frame>{Tr6(0x01, 0x60)});
    // While a hold is pending a second is refused through the return value only. Its callback
    // stays silent, which is why results holds a single entry after the network's answer.
    EXPECT_EQ(call->HoldReq(new (MORVANE_HERE) Recorded(&results), params), 0x3010u) << "one at a time";
    Network(c.holdAnswer);
    EXPECT_EQ(results, std::vector<uint32_t>{c.holdResult});
    EXPECT_EQ(call->CallState(), uint8_t(c.afterHold));
    EXPECT_FALSE(call->TimerRunning(uint16_t(E::T8)));
    EXPECT_FALSE(call->HasPendingRequest());
    if (c.afterHold == S::Held) {
      EXPECT_EQ(line->ChannelsTaken(), 0) << "a held call keeps no B channel";
      results.clear();
      // Held, the call gives its B channel back before it asks for it again.
      const int taken = line->ChannelsTaken();
      EXPECT_EQ(call->RetrieveReq(new (MORVANE_HERE) Recorded(&results), params), 0u);
      Settle();
      // Retrieve uses the same FAC message type as hold and differs by its facility element.
      EXPECT_EQ(Sent(), std::vector<Frame>{Tr6(0x01, 0x60, {0x20, 0x04, 0x00, 0x10, 0x01, 0x00})});
      Network(c.retrieveAnswer);
      EXPECT_EQ(results, std::vector<uint32_t>{c.retrieveResult});
      EXPECT_EQ(call->CallState(), uint8_t(c.afterRetrieve));
      // A rejected retrieve must return the channel it had reserved, leaving the call held with as
      // many channels taken as before, namely none.
      if (c.afterRetrieve == S::Held) {
        EXPECT_EQ(line->ChannelsTaken(), taken) << "the retrieve's channel released";
      }
    }
    params.Free();
    Network(Tr6(0x81, 0x4D, Cause1tr6(0x90)));
    ExpectCallGone(call);
    }
    if (HasFailure()) return;
    TearDown();
    SetUp();
  }
}

// ---------------------------------------------------------------------------
// The walk: every cell of the table, with every value its guard can take,
// ends without a crash and leaves nothing behind once the call ends.

class WalkCall : public WalkCallOf<External1TR6> {
 public:
  using WalkCallOf::WalkCallOf;
  // Puts the call straight into a state without the events that normally lead there. The flag sets
  // the two members that guards look at, so both outcomes of a guard can be reached.
  void Enter(uint8_t state, bool flags) {
    state_ = state;
    params_.sendingComplete = flags ? 1 : 0;
    releaseRepeated_ = flags ? 1 : 0;
  }
};

TEST_F(Tr6Test, EveryCellOfTheTableEndsCleanly) {
  const StateTableView table = kExternal1tr6Table.View();
  for (const bool primary : {false, true}) {
    SetUpLine({Dword(cfgkey::LineType, primary ? 1 : 0)}, primary ? 30 : 2);
    // Taken once the line is up, as the baseline of live objects to which every single step has to
    // return.
    const int32_t targets = MsgTarget::LiveTargets();
    int cells = 0;
    for (unsigned event = 0; event < Machine::kEventCount; ++event) {
      for (unsigned state = 0; state < Machine::kStateCount; ++state) {
        // Ignored cells do nothing, so only cells with an action are walked and counted.
        if (table.CellFor(event, state) == kIgnoredCell) continue;
        ++cells;
        struct Input {
          uint16_t parameter;
          Frame elements;
          bool flags;
        } const inputs[] = {
            {0, {}, false},
            {1, Cause1tr6(0xF2), true},
            {0x3490, Concat({Ie(0x70, Digits(0x81, "12")), Cause1tr6(0xF3)}), false},
            {2, {0xA1}, true},
        };
        // Four inputs for each cell vary the parameter, the elements and the guard flags. A new
        // call and PLCI are made every time, so no step inherits state from the one before.
        for (const Input& in : inputs) {
          SCOPED_TRACE(CellTrace<Machine>(state, event, in.parameter));
          RefPtr<FakePlci> plci = NewPlci(line);
          RefPtr<WalkCall> call(new (MORVANE_HERE) WalkCall(line, dispatcher));
          AsPlci(plci.get(), [&] { call->Bind(); });
          // Every call gets a channel before its state is set, so that each cell also has to show
          // that the channel is given back.
          call->TakeChannel(line);
          call->Enter(uint8_t(state), in.flags);
          // Setting the state alone would leave a Released call with its channel and reference,
          // which a call that really ended no longer has; End() gives them back.
          if (state == uint8_t(S::Released)) call->End();
          FireCellEvent(call.get(), event, event >= 20 && event <= 39, in.parameter, in.elements);
          Settle();
          // REL from the network ends a call in every state but Released.
          if (call->CallState() != uint8_t(S::Released)) call->OnEvent(uint16_t(E::Rel), 0, nullptr);
          Settle();
          EXPECT_EQ(call->CallState(), uint8_t(S::Released));
          EXPECT_FALSE(call->AnyTimerRunning());
          EXPECT_FALSE(call->OwnsReference());
          EXPECT_FALSE(call->HasPendingRequest());
          // Both references are dropped before the count, as the test's own pointers would
          // otherwise show up as objects left behind.
          call.Reset();
          plci.Reset();
          ExpectStepLeftNothing(line, dispatcher, targets);
          if (HasFailure()) return;
          // Empties the link so that frames do not pile up over the whole walk; what was sent is
          // not checked here.
          link->Take();
        }
      }
    }
    // Guards against a walk that passes because it skipped nearly everything. More than 200 cells
    // with four inputs each means over 800 calls for each kind of line.
    EXPECT_GT(cells, 200);
    line->DropDispatcher();
    link->Down(0);
    Settle();
  }
}

}  // namespace
}  // namespace morvane::testing
