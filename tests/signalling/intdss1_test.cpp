// ctest-labels: dss1 mainroad suppserv
// InternalDSS1 and its terminal legs, a DSS1 call in the network role, on a
// basic-rate bus of scripted terminals on the settable clock: the SETUP to
// every terminal, the first CONNECT winning the call, the unanswered call,
// T310 on a call that lost its broadcast phase, a FACILITY request while the
// terminals still answer, a leg that ends without reporting back, and a
// terminal's own call with overlap sending and the dial tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvane/signalling/intdss1.h"
#include "morvane/signalling/intdss1x.h"
#include "tests/signalling/dss1_env.h"
#include "tests/signalling/network_bus_env.h"

namespace morvane::testing {
namespace {

using Machine = InternalDss1Machine;
using S = Machine::State;

uint8_t St(S s) { return uint8_t(s); }

std::string Text(const XString& s) { return std::string(s.Data(), s.Data() + s.Length()); }

Frame CauseOf(uint8_t octet) { return Ie(0x08, {0x80, octet}); }

class NetworkCallTest : public NetworkBusTest<InternalDSS1> {
 protected:
  void SetUpLine(uint32_t ntMode = 1) { OpenBus({Dword(cfgkey::NTMode, ntMode)}); }

  // The types of the messages the terminal got since the last look.
  static std::vector<uint8_t> TypesTo(Terminal& t) {
    std::vector<uint8_t> types;
    for (const Frame& frame : t.link->Take()) types.push_back(frame.size() > 3 ? frame[3] : 0);
    return types;
  }

  // A terminal's speech call (call reference 9) that the application
  // listening on the line answered: its PLCI bound, the call active. On a
  // failure the record stays empty and the failure is reported.
  struct AnsweredCall {
    FakePlci* plci = nullptr;
    RefPtr<InternalDSS1> call;
  };
  AnsweredCall AnswerTerminalCall(Terminal& a) {
    AnsweredCall answered;
    OfferApp* app = Listen(line, a.dispatcher);
    From(a, Msg(0x09, 0x05, Concat({Ie(0x04, kSpeechBc), {0xA1}, Ie(0x70, Digits(0x80, "12"))})));
    if (app->plcis.size() != 1) {
      ADD_FAILURE() << "the call was offered to " << app->plcis.size() << " PLCIs";
      return answered;
    }
    RefPtr<InternalDSS1> call(dynamic_cast<InternalDSS1*>(a.dispatcher->FindCall(0x09)));
    if (!call) {
      ADD_FAILURE() << "no network-role call for call reference 9";
      return answered;
    }
    FakePlci* plci = app->plcis[0].get();
    ConnectRequest accept;
    For(plci, [&] { return call->AcceptCall(accept.service, accept.numbers, accept.params); });
    answered.plci = plci;
    answered.call = call;
    return answered;
  }

  // The terminal disconnects the answered call, the application releases
  // it, and the call ends.
  void ClearFromTerminal(Terminal& a, AnsweredCall& answered) {
    From(a, Msg(0x09, 0x45, CauseOf(0x90)));
    CallParams params;
    params.Init();
    For(answered.plci, [&] { return answered.call->ReleaseCall(params); });
    params.Free();
    From(a, Msg(0x09, 0x5A));
    ExpectEnded(answered.call);
  }
};

TEST_F(NetworkCallTest, SetupGoesToEveryTerminalAndTheFirstConnectWins) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  Terminal b = AddTerminal(65);
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<InternalDSS1> call = Dial(plci.get());
  ASSERT_TRUE(call);
  EXPECT_EQ(call->CallState(), St(S::CallPresent));
  EXPECT_TRUE(call->Broadcasting());
  EXPECT_TRUE(call->TimerRunning(78));  // T303
  EXPECT_TRUE(call->TimerRunning(84));  // T312
  const std::vector<Frame> setups = Broadcast();
  ASSERT_EQ(setups.size(), 1u);
  const Frame& setup = setups[0];
  ASSERT_GE(setup.size(), 4u);
  EXPECT_EQ(setup[3], 0x05);
  EXPECT_EQ(setup[2] & 0x80, 0) << "the network's own value goes with the flag clear";

  const uint8_t ref = Answer(call.get());
  EXPECT_TRUE(From(a, Msg(ref, 0x01)).empty());  // ALERTING
  EXPECT_TRUE(From(b, Msg(ref, 0x01)).empty());
  EXPECT_EQ(call->CallState(), St(S::CallReceived));
  EXPECT_EQ(call->LegCount(), 2);
  EXPECT_EQ(call->CurrentTone(), InternalDSS1::Tone::Off);

  // B connects first: B gets CONNECT ACKNOWLEDGE, A a RELEASE with cause 26.
  const std::vector<Frame> toB = From(b, Msg(ref, 0x07));
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(toB[0][3], 0x0F);
  const std::vector<Frame> toA = a.link->Take();
  ASSERT_EQ(toA.size(), 1u);
  EXPECT_EQ(toA[0], Msg(uint8_t(ref & 0x7F), 0x4D, CauseOf(0x9A)));
  EXPECT_EQ(call->CallState(), St(S::Active));
  EXPECT_EQ(plci->log.connectActive, 1);
  EXPECT_EQ(call->GetDispatcher(), b.dispatcher);
  EXPECT_EQ(call->LegCount(), 1) << "A stays listed until its terminal answers";

  // A's RELEASE COMPLETE ends its leg.
  EXPECT_TRUE(From(a, Msg(ref, 0x5A)).empty());
  EXPECT_EQ(call->LegCount(), 0);
  EXPECT_EQ(a.dispatcher->CallCount(), 0);

  // B clears: DISCONNECT, RELEASE, RELEASE COMPLETE.
  const std::vector<Frame> release = From(b, Msg(ref, 0x45, CauseOf(0x90)));
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3490}));
  CallParams params;
  params.Init();
  For(plci.get(), [&] { return call->ReleaseCall(params); });
  params.Free();
  const std::vector<Frame> toB2 = b.link->Take();
  ASSERT_FALSE(toB2.empty());
  EXPECT_EQ(toB2.back()[3], 0x4D);
  From(b, Msg(ref, 0x5A));
  ExpectEnded(call);
  EXPECT_EQ(b.dispatcher->CallCount(), 0);
}

TEST_F(NetworkCallTest, UnansweredCallGetsSetupTwiceThenCause18) {
  SetUpLine();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<InternalDSS1> call = Dial(plci.get());
  ASSERT_TRUE(call);
  EXPECT_EQ(Broadcast().size(), 1u);
  Advance(InternalDSS1::kT303Ms);
  EXPECT_EQ(Broadcast().size(), 1u) << "T303 repeats the SETUP once";
  EXPECT_EQ(call->CallState(), St(S::CallPresent));
  Advance(InternalDSS1::kT303Ms);
  EXPECT_TRUE(Broadcast().empty());
  EXPECT_EQ(call->CallState(), St(S::CallAbort));
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3492}));
  EXPECT_EQ(line->ChannelsTaken(), 0);
  // T312 (restarted with the second SETUP) ends the call.
  Advance(InternalDSS1::kT312Ms);
  ExpectEnded(call);
}

TEST_F(NetworkCallTest, T310ClearsAProceedingCallAfterTheBroadcastPhase) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<InternalDSS1> call = Dial(plci.get());
  ASSERT_TRUE(call);
  const uint8_t ref = Answer(call.get());
  From(a, Msg(ref, 0x02));  // CALL PROCEEDING, then nothing more
  EXPECT_EQ(call->CallState(), St(S::IncomingProceeding));
  Advance(InternalDSS1::kT312Ms);
  EXPECT_FALSE(call->Broadcasting());
  EXPECT_EQ(call->CallState(), St(S::IncomingProceeding));
  Advance(InternalDSS1::kT310Ms - InternalDSS1::kT312Ms);
  // The terminal is released and the application told; the B channel is free.
  EXPECT_EQ(TypesTo(a), std::vector<uint8_t>{0x4D});  // RELEASE
  EXPECT_EQ(CausesOf(*plci).size(), 1u);
  From(a, Msg(ref, 0x5A));
  ExpectEnded(call);
  EXPECT_EQ(a.dispatcher->CallCount(), 0);
}

TEST_F(NetworkCallTest, FacilityWhileTerminalsAnswerIsRefused) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<InternalDSS1> call = Dial(plci.get());
  ASSERT_TRUE(call);
  From(a, Msg(Answer(call.get()), 0x01));
  ASSERT_EQ(call->CallState(), St(S::CallReceived));
  CallParams params;
  params.Init();
  params.facilityDataArray = X(Ie(0x1C, {0x91, 0xA1, 0x03, 0x02, 0x01, 0x01}));
  EXPECT_EQ(For(plci.get(), [&] { return call->FacilityReq(params); }), 0x3010u);
  EXPECT_TRUE(a.link->Take().empty());
  For(plci.get(), [&] { return call->DisconnectReq({kCodingEtsi, 0x3490}, params); });
  params.Free();
  // The broadcast phase still runs: the terminals are released and late
  // answers awaited until T312.
  EXPECT_EQ(call->CallState(), St(S::CallAbort));
  EXPECT_EQ(TypesTo(a), std::vector<uint8_t>{0x4D});  // RELEASE
  From(a, Msg(Answer(call.get()), 0x5A));
  EXPECT_EQ(call->LegCount(), 0);
  Advance(InternalDSS1::kT312Ms);
  ExpectEnded(call);
}

TEST_F(NetworkCallTest, LegThatEndsWithoutReportingBackLeavesTheList) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  Terminal b = AddTerminal(65);
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<InternalDSS1> call = Dial(plci.get());
  ASSERT_TRUE(call);
  const uint8_t ref = Answer(call.get());
  From(a, Msg(ref, 0x01));
  From(b, Msg(ref, 0x07));
  ASSERT_EQ(call->CallState(), St(S::Active));
  ASSERT_EQ(call->LegCount(), 1);
  a.link->Take();
  // A's terminal never answers the RELEASE: T308 twice, then the leg ends.
  Advance(InternalDSS1Helper::kT308Ms);
  EXPECT_EQ(a.link->Take().size(), 1u);
  Advance(InternalDSS1Helper::kT308Ms);
  EXPECT_EQ(call->LegCount(), 0);
  EXPECT_EQ(a.dispatcher->CallCount(), 0);
  // A late word of A's terminal is a message for an unknown call.
  From(a, Msg(ref, 0x5A));
  EXPECT_EQ(call->LegCount(), 0);
  // The call still clears normally.
  From(b, Msg(ref, 0x45, CauseOf(0x90)));
  CallParams params;
  params.Init();
  For(plci.get(), [&] { return call->ReleaseCall(params); });
  params.Free();
  From(b, Msg(ref, 0x5A));
  ExpectEnded(call);
}

TEST_F(NetworkCallTest, TerminalCallWithoutDigitsGetsDialToneAndOverlapSending) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  OfferApp* app = Listen(line, a.dispatcher);
  const std::vector<Frame> answer =
      From(a, Msg(0x05, 0x05, Concat({Ie(0x04, kSpeechBc), Ie(0x18, {0x83})})));
  ASSERT_EQ(app->offers, 1);
  ASSERT_EQ(answer.size(), 1u);
  // SETUP ACKNOWLEDGE with the chosen channel and in-band information.
  EXPECT_EQ(answer[0], Msg(0x85, 0x0D, Concat({Ie(0x18, {0x89}), Ie(0x1E, {0x81, 0x88})})));
  RefPtr<InternalDSS1> call(dynamic_cast<InternalDSS1*>(a.dispatcher->FindCall(0x05)));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->CallState(), St(S::OverlapSending));
  EXPECT_TRUE(call->PlaysTones());
  EXPECT_EQ(call->CurrentTone(), InternalDSS1::Tone::Dial);
  EXPECT_TRUE(call->TimerRunning(77));  // T302

  From(a, Msg(0x05, 0x7B, Ie(0x70, Digits(0x80, "1"))));
  EXPECT_EQ(call->CurrentTone(), InternalDSS1::Tone::Off);
  EXPECT_EQ(call->CallState(), St(S::OverlapSending));
  From(a, Msg(0x05, 0x7B, Concat({{0xA1}, Ie(0x70, Digits(0x80, "2"))})));
  EXPECT_EQ(call->CallState(), St(S::OverlapSendingComplete));
  EXPECT_FALSE(call->TimerRunning(77));
  EXPECT_EQ(call->Numbers().numbers[NumberRecord::kCalledNumber], X(Digits(0x80, "12")));

  // The terminal hangs up.
  From(a, Msg(0x05, 0x45, CauseOf(0x90)));
  ASSERT_FALSE(app->plcis.empty());
  EXPECT_EQ(CausesOf(*app->plcis[0]), (std::vector<uint16_t>{0x3490}));
  CallParams params;
  params.Init();
  For(app->plcis[0].get(), [&] { return call->ReleaseCall(params); });
  params.Free();
  const std::vector<Frame> toA = a.link->Take();
  ASSERT_FALSE(toA.empty());
  EXPECT_EQ(toA.back()[3], 0x4D);
  From(a, Msg(0x05, 0x5A));
  ExpectEnded(call);
}

TEST_F(NetworkCallTest, StatusEnquiryAndUnknownMessagesAreAnswered) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  Listen(line, a.dispatcher);
  From(a, Msg(0x07, 0x05, Concat({Ie(0x04, kSpeechBc), {0xA1}, Ie(0x70, Digits(0x80, "12"))})));
  struct Case {
    uint8_t type;
    uint8_t cause;
  };
  // In outgoing call proceeding (reported call state 3): STATUS ENQUIRY is
  // answered with cause 30, a message type the network does not know with 97.
  for (const Case& c : {Case{0x75, 0x9E}, Case{0x7F, 0xE1}}) {
    const std::vector<Frame> answer = From(a, Msg(0x07, c.type));
    ASSERT_EQ(answer.size(), 1u) << int(c.type);
    EXPECT_EQ(answer[0], Msg(0x87, 0x7D, Concat({CauseOf(c.cause), Ie(0x14, {0x03})}))) << int(c.type);
  }
  From(a, Msg(0x07, 0x5A));
}

// With NTMode 1 the network answers a terminal's HOLD and RETRIEVE itself;
// the application's PLCI only hears of them: notification 0x8000 when the
// terminal holds (its B channel goes back to the line) and 0x8001 when it
// retrieves (a B channel is taken again), both without parameters.
TEST_F(NetworkCallTest, TerminalHoldsAndRetrievesAndThePlciIsNotified) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  AnsweredCall answered = AnswerTerminalCall(a);
  ASSERT_TRUE(answered.plci && answered.call);
  FakePlci* plci = answered.plci;
  RefPtr<InternalDSS1>& call = answered.call;
  ASSERT_EQ(call->CallState(), St(S::Active));
  ASSERT_EQ(call->BoundPlci(), plci->AsPlci());
  ASSERT_EQ(line->ChannelsTaken(), 1);
  a.link->Take();
  EXPECT_TRUE(plci->log.events.empty());

  // HOLD: HOLD ACKNOWLEDGE, the channel is free, the PLCI is told.
  const std::vector<Frame> held = From(a, Msg(0x09, 0x24));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], Msg(0x89, 0x28));
  EXPECT_EQ(call->CallState(), St(S::Active));
  EXPECT_EQ(line->ChannelsTaken(), 0);
  EXPECT_EQ(line->BusyMask32() & line->UsableMask32(), 0u);
  ASSERT_EQ(plci->log.events.size(), 1u);
  EXPECT_EQ(plci->log.events[0].selector, 3);
  EXPECT_EQ(plci->log.events[0].function, 0x8000);
  EXPECT_TRUE(plci->log.events[0].data.empty());

  // RETRIEVE: a channel is taken again and named in RETRIEVE ACKNOWLEDGE.
  const std::vector<Frame> retrieved = From(a, Msg(0x09, 0x31));
  ASSERT_EQ(retrieved.size(), 1u);
  EXPECT_EQ(retrieved[0], Msg(0x89, 0x33, Ie(0x18, {0x89})));
  EXPECT_EQ(line->ChannelsTaken(), 1);
  ASSERT_EQ(plci->log.events.size(), 2u);
  EXPECT_EQ(plci->log.events[1].selector, 3);
  EXPECT_EQ(plci->log.events[1].function, 0x8001);
  EXPECT_TRUE(plci->log.events[1].data.empty());
  EXPECT_TRUE(plci->log.disconnects.empty()) << "holding never clears the call";

  // The call still clears normally, and the retaken channel with it.
  ClearFromTerminal(a, answered);
}

// RETRIEVE while every B channel is in use is refused with cause 34 and
// the PLCI hears of no retrieve.
TEST_F(NetworkCallTest, RetrieveWithoutAFreeChannelIsRejectedAndNotNotified) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  AnsweredCall answered = AnswerTerminalCall(a);
  ASSERT_TRUE(answered.plci && answered.call);
  FakePlci* plci = answered.plci;
  RefPtr<InternalDSS1>& call = answered.call;
  ASSERT_EQ(call->CallState(), St(S::Active));
  a.link->Take();
  From(a, Msg(0x09, 0x24));
  ASSERT_EQ(plci->log.events.size(), 1u);

  line->refuseChannels = true;
  const std::vector<Frame> answer = From(a, Msg(0x09, 0x31));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0][3], 0x37);  // RETRIEVE REJECT
  EXPECT_EQ(plci->log.events.size(), 1u);
  EXPECT_EQ(call->CallState(), St(S::Active));
  line->refuseChannels = false;

  ClearFromTerminal(a, answered);
}

// A terminal's SUSPEND: with NTMode 1 the network refuses it (cause 97);
// otherwise the application that has the call hears of it as selector 0x83
// function 4 with the call identity and answers it. A terminal's HOLD and
// RETRIEVE with NTMode other than 1 stay refused with cause 69: no
// application can answer them.
TEST_F(NetworkCallTest, TerminalSuspendGoesToTheApplicationHoldStaysRefused) {
  struct Case {
    const char* name;
    uint32_t ntMode;
    Frame message;                 // from the terminal (call reference 9)
    std::vector<uint32_t> events;  // selector << 16 | function the PLCI hears
    Frame eventData;
    int answer;                    // 0 none, 1 SuspendAck, 2 SuspendReject 0x3496
    Frame reply;                   // what the terminal gets
  };
  const std::vector<Case> cases = {
      {"NTMode 1: suspend refused", 1, Msg(0x09, 0x25, Ie(0x10, {'p'})), {}, {}, 0, Msg(0x89, 0x21, CauseOf(0xE1))},
      {"NTMode 2: suspend accepted by the application", 2, Msg(0x09, 0x25, Ie(0x10, {'p'})), {0x830004}, {1, 'p'},
       1, Msg(0x89, 0x2D)},
      {"NTMode 2: suspend refused by the application", 2, Msg(0x09, 0x25, Ie(0x10, {'p'})), {0x830004}, {1, 'p'}, 2,
       Msg(0x89, 0x21, CauseOf(0x96))},
      {"NTMode 2: hold stays refused", 2, Msg(0x09, 0x24), {}, {}, 0, Msg(0x89, 0x30, CauseOf(0xC5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpLine(c.ntMode);
    Terminal a = AddTerminal(64);
    AnsweredCall answered = AnswerTerminalCall(a);
    ASSERT_TRUE(answered.plci && answered.call);
    FakePlci* plci = answered.plci;
    a.link->Take();
    plci->log.events.clear();
    std::vector<Frame> reply = From(a, c.message);
    std::vector<uint32_t> events;
    for (const auto& e : plci->log.events) events.push_back(uint32_t(e.selector) << 16 | e.function);
    EXPECT_EQ(events, c.events);
    if (!plci->log.events.empty()) {
      EXPECT_EQ(plci->log.events[0].data, c.eventData);
    }
    if (c.answer != 0) {
      EXPECT_TRUE(reply.empty()) << "the terminal waits for the application";
      CallParams params;
      params.Init();
      For(plci, [&] {
        return c.answer == 1 ? answered.call->SuspendAck(params)
                             : answered.call->SuspendReject({kCodingEtsi, 0x3496}, params);
      });
      params.Free();
      reply = a.link->Take();
    }
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0], c.reply);
    if (c.answer == 1) {
      // The suspended call is gone for the terminal.
      From(a, Msg(0x09, 0x5A));
      answered.call.Reset();
    } else {
      ClearFromTerminal(a, answered);
    }
    TearDown();
    SetUp();
  }
}

// A terminal's CallDeflection invocation goes to the application as
// selector 0x83 function 0x0D {presentation, number, subaddress}; an
// argument that does not decode inside its component tells nothing.
TEST_F(NetworkCallTest, TerminalCallDeflectionReachesTheApplication) {
  auto invoke = [](const Frame& argument) {
    return Ie(0x1C, Concat({{0x91}, Ie(0xA1, Concat({{0x02, 0x01, 0x05, 0x02, 0x01, 0x0D}, argument}))}));
  };
  const Frame address = Ie(0x30, {0x80, 0x03, '4', '5', '6'});
  struct Case {
    const char* name;
    Frame facility;
    bool told;
    Frame data;
  };
  const std::vector<Case> cases = {
      {"with presentation allowed", invoke(Ie(0x30, Concat({address, {0x01, 0x01, 0xFF}}))), true,
       {0x01, 0x00, 0x06, 0x00, 0x00, 0x00, '4', '5', '6', 0x00}},
      {"without the flag", invoke(Ie(0x30, address)), true, {0x00, 0x00, 0x06, 0x00, 0x00, 0x00, '4', '5', '6', 0x00}},
      {"address cut short", invoke({0x30, 0x05, 0x30, 0x07, 0x80, 0x03, '4'}), false, {}},
      {"no argument", invoke({}), false, {}},
  };
  SetUpLine(2);
  Terminal a = AddTerminal(64);
  AnsweredCall answered = AnswerTerminalCall(a);
  ASSERT_TRUE(answered.plci && answered.call);
  FakePlci* plci = answered.plci;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plci->log.events.clear();
    From(a, Msg(0x09, 0x62, c.facility));
    ASSERT_EQ(plci->log.events.size(), c.told ? 1u : 0u);
    if (c.told) {
      EXPECT_EQ(plci->log.events[0].selector, 0x83);
      EXPECT_EQ(plci->log.events[0].function, 0x0D);
      EXPECT_EQ(plci->log.events[0].data, c.data);
    }
  }
  ClearFromTerminal(a, answered);
}

// A terminal that disconnected and then lost its data link can never take
// part in clearing the call: the call is cleared at once rather than left
// waiting on an application that may never answer the DISCONNECT.
TEST_F(NetworkCallTest, DisconnectedCallWhoseLinkIsLostIsCleared) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  AnsweredCall answered = AnswerTerminalCall(a);
  ASSERT_TRUE(answered.plci && answered.call);
  From(a, Msg(0x09, 0x45, CauseOf(0x90)));
  ASSERT_EQ(answered.call->CallState(), St(S::DisconnectRequest));
  const size_t told = CausesOf(*answered.plci).size();
  a.link->Down(0x3302);
  Settle();
  Advance(InternalDSS1::kT301Ms);
  EXPECT_GT(CausesOf(*answered.plci).size(), told) << "the application hears the call end";
  ExpectEnded(answered.call);
}

// The call's channel identification is that of the channel it was last
// given, also once the channel is released (a resumed call offers it).
TEST_F(NetworkCallTest, ChannelElementNamesTheLastChannelGiven) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  AnsweredCall answered = AnswerTerminalCall(a);
  ASSERT_TRUE(answered.plci && answered.call);
  const std::string given = Text(answered.call->BuildChannelId());
  ASSERT_NE(answered.call->Channel(), kNoChannelNumber);
  EXPECT_EQ(given, std::string("\x89", 1));
  EXPECT_EQ(Text(answered.call->ChannelElement()), given);
  const RefPtr<InternalDSS1> ended = answered.call;
  ClearFromTerminal(a, answered);
  EXPECT_EQ(ended->Channel(), kNoChannelNumber);
  EXPECT_NE(Text(ended->BuildChannelId()), given);
  EXPECT_EQ(Text(ended->ChannelElement()), given);
}

// A terminal's call that the application answers (NTMode 2, the line waits):
// the CONNECT names the network's channel once, whether the application
// asked for the channel in its answer (B channel operation 4) or not. The
// answer's own copy of the element must not count as having named it.
class ConnectChannelTest : public NetworkCallTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(ConnectChannelTest, ConnectNamesTheChannelOnce) {
  const uint16_t operation = GetParam();
  SetUpLine(2);  // the network role, the application answers the terminal
  Terminal a = AddTerminal(64);
  OfferApp* app = Listen(line, a.dispatcher);
  const std::vector<Frame> proceeding =
      From(a, Msg(0x09, 0x05, Concat({Ie(0x04, kSpeechBc), {0xA1}, Ie(0x70, Digits(0x80, "12"))})));
  ASSERT_TRUE(proceeding.empty()) << "the application answers, not the line";
  ASSERT_EQ(app->plcis.size(), 1u);
  RefPtr<InternalDSS1> call(dynamic_cast<InternalDSS1*>(a.dispatcher->FindCall(0x09)));
  ASSERT_TRUE(call);
  ConnectRequest accept;
  accept.params.bChannelOperation = operation;
  For(app->plcis[0].get(), [&] { return call->AcceptCall(accept.service, accept.numbers, accept.params); });
  const std::vector<Frame> toA = a.link->Take();
  ASSERT_EQ(toA.size(), 1u);
  const Frame& connect = toA[0];
  ASSERT_GT(connect.size(), 3u);
  EXPECT_EQ(connect[3], 0x07);
  const Frame channel = Ie(0x18, {0x89});
  const auto first = std::search(connect.begin(), connect.end(), channel.begin(), channel.end());
  ASSERT_NE(first, connect.end()) << "the CONNECT does not name the channel";
  EXPECT_EQ(std::search(first + 1, connect.end(), channel.begin(), channel.end()), connect.end())
      << "the CONNECT names the channel twice";
  AnsweredCall answered{app->plcis[0].get(), call};
  ClearFromTerminal(a, answered);
}

INSTANTIATE_TEST_SUITE_P(Operations, ConnectChannelTest,
                         ::testing::Values(uint16_t{0}, uint16_t{CallParams::kChannelIdentification}));

}  // namespace
}  // namespace morvane::testing
