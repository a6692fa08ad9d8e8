// ctest-labels: dss1
// ExternalDSS1, a DSS1 call in the user role, against a scripted network on
// the settable clock: outgoing and incoming calls with the octets the line
// sends, the timers at their durations, overlap receiving, the answers when
// nobody takes a call, the STATUS procedures, the variants that change what
// a message carries, and a walk over every cell of the state table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "morvane/signalling/extdss1.h"
#include "morvane/signalling/extdss1_machine.h"
#include "tests/signalling/dss1_env.h"
#include "tests/signalling/table_walk_env.h"
#include "tests/signalling/user_call_env.h"

namespace morvane::testing {
namespace {

using Machine = ExternalDss1Machine;


// Fixture for one DSS1 call in the user role. The helpers come in pairs: Network() and Sent() play
// the far end of the line, while Dial(), Accept(), Alert(), Disconnect(), Info() and ReleaseCall()
// play the application through a fake PLCI. Each frame the call sends stays queued on the link
// until one of the first two takes it, so a test must drain old frames before it compares new
// ones. Most tests finish with ExpectCallGone(), which checks that the ended call gave everything
// back.
class CallTest : public UserLineTest {
 protected:
  // Two channels stand for basic rate and 30 for primary rate. Options are fixed when the line
  // opens, so a test that varies them has to open a new line for each variant.
  void SetUpLine(std::initializer_list<testing::Bytes> options = {}, uint32_t channels = 2) {
    OpenLine(options, channels);
  }

  // An outgoing call from the PLCI to `called` (a national number).
  RefPtr<ExternalDSS1> Dial(FakePlci* plci, const std::string& called = "123", uint16_t sendingComplete = 0) {
    // The call comes from the dispatcher, which gives it its call reference. On a freshly opened
    // line that is 1, the value the expected frames rely on.
    RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(dispatcher->CreateCallRef()));
    EXPECT_TRUE(call);
    ConnectRequest request;
    // The service follows the line's bearer variant, which gives the bearer octets 80 90 A3
    // expected in kOutgoingSetup.
    request.service.SetCIP(line->GetBearerVariant(), 1);
    request.numbers.numbers[NumberRecord::kCalledNumber] = X(Digits(0x80, called));
    request.numbers.numbers[NumberRecord::kCallingNumber] = X({0x00, 0x80, '5', '5', '5'});
    request.params.sendingComplete = sendingComplete;
    request.SendTo(call.get(), plci);
    // The request is handled through queued messages, so the SETUP is on the link only after
    // Settle().
    Settle();
    return call;
  }

  // The network's SETUP for a call on B1 of a basic-rate line.
  Frame SetupFrame(uint8_t callRef, const Frame& more = {}) {
    // The reference is a single octet here, so this frame suits basic rate only; primary-rate
    // tests spell out their own. Channel octet 0x89 means B1 and no other, and `more` is appended
    // after the called number.
    return Msg(callRef, 0x05,
               Concat({Ie(0x04, kSpeechBc), Ie(0x18, {0x89}), Ie(0x6C, {0x21, 0x83, '4', '4', '1', '1'}),
                       Ie(0x70, Digits(0x81, "4211")), more}));
  }
  // The call of the network's SETUP; what the line answered goes to `answer`.
  RefPtr<ExternalDSS1> Incoming(uint8_t callRef, const Frame& setup, std::vector<Frame>* answer = nullptr) {
    // Network() empties the queue, so the line's first answer is lost to a later Sent() unless the
    // caller passes `answer`.
    const std::vector<Frame> sent = Network(setup);
    if (answer) *answer = sent;
    // A call that ended while the SETUP was being handled is no longer registered, and the result
    // is then a null pointer. Tests use that to tell a refused call from an offered one.
    return RefPtr<ExternalDSS1>(dynamic_cast<ExternalDSS1*>(dispatcher->FindCall(callRef)));
  }

  // Returns all frames queued since the last take, including any sent before this delivery. An
  // empty result therefore shows that the call stayed silent.
  std::vector<Frame> Network(const Frame& frame) {
    link->Deliver(frame);
    Settle();
    return link->Take();
  }
  std::vector<Frame> Sent() { return link->Take(); }

  // Answers the call as `plci` and returns the result of AcceptCall(), 0 on success. With
  // `connected` empty the CONNECT carries no connected number element. The records are initialised
  // and freed here because the request only needs them while For() runs.
  uint32_t Accept(ExternalDSS1* call, FakePlci* plci, const Frame& connected = {}) {
    ServiceRecord service;
    service.Init(2);
    NumberRecord numbers;
    numbers.Init(2);
    numbers.numbers[NumberRecord::kConnectedNumber] = X(connected);
    CallParams params;
    params.Init();
    const uint32_t result = For(plci, [&] { return call->AcceptCall(service, numbers, params); });
    service.Free();
    numbers.Free();
    params.Free();
    return result;
  }
  // Returns 0 for the first ALERTING and 3 when the call has already sent one.
  uint32_t Alert(ExternalDSS1* call, FakePlci* plci, uint16_t sendingComplete = 0) {
    CallParams params;
    params.Init();
    params.sendingComplete = sendingComplete;
    const uint32_t result = For(plci, [&] { return call->AlertReq(params); });
    params.Free();
    return result;
  }
  // The low octet of a cause value goes out as the cause octet: 0x3490 becomes 0x90, which is
  // cause 16 with the top bit set.
  uint32_t Disconnect(ExternalDSS1* call, FakePlci* plci, CauseRecord cause = {kCodingEtsi, 0x3490}) {
    CallParams params;
    params.Init();
    const uint32_t result = For(plci, [&] { return call->DisconnectReq(cause, params); });
    params.Free();
    return result;
  }
  void ReleaseCall(ExternalDSS1* call, FakePlci* plci) {
    CallParams params;
    params.Init();
    For(plci, [&] { return call->ReleaseCall(params); });
    params.Free();
  }
  // `sendingComplete` does more than flag the end of dialling. 0 sends the digits in INFORMATION
  // and 1 adds Sending complete, while 2, 3 and 4 choose how an incoming call is answered: SETUP
  // ACKNOWLEDGE, CALL PROCEEDING or nothing.
  uint32_t Info(ExternalDSS1* call, FakePlci* plci, uint16_t sendingComplete, const Frame& called = {}) {
    NumberRecord numbers;
    numbers.Init(2);
    numbers.numbers[NumberRecord::kCalledNumber] = X(called);
    CallParams params;
    params.Init();
    params.sendingComplete = sendingComplete;
    const uint32_t result = For(plci, [&] { return call->InfoReq(numbers, params); });
    numbers.Free();
    params.Free();
    return result;
  }

  // After a call has ended: nothing of it is left on the line.
  void ExpectCallGone(RefPtr<ExternalDSS1>& call) {
    // The pointer is taken by reference because it is reset below: the caller's reference would
    // otherwise keep the call registered and the final count above zero. No other call may be open
    // on the dispatcher at this point.
    ASSERT_TRUE(call);
    EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Released));
    EXPECT_FALSE(call->AnyTimerRunning());
    EXPECT_FALSE(call->OwnsReference());
    EXPECT_EQ(line->ChannelsTaken(), 0);
    // Only usable channels count, so busy bits outside the usable mask do not fail the check.
    // Channel n has bit n, for example 0x2 for B1.
    EXPECT_EQ(line->BusyMask32() & line->UsableMask32(), 0u) << "channel numbers left busy";
    call.Reset();
    EXPECT_EQ(dispatcher->CallCount(), 0) << "call reference still registered";
  }
};

// The octets of our messages for a call reference we send as `ref`.
Frame Ours(uint8_t ref, uint8_t type, const Frame& elements = {}) { return Msg(ref, type, elements); }

// The SETUP that Dial() produces with its default number on a fresh line. Channel octet 0x83
// leaves the choice of channel to the network. T303 must repeat exactly these octets, so two tests
// share the constant.
const Frame kOutgoingSetup = Ours(0x01, 0x05,
                                  Concat({Ie(0x04, {0x80, 0x90, 0xA3}), Ie(0x18, {0x83}),
                                          Ie(0x6C, {0x00, 0x80, '5', '5', '5'}), Ie(0x70, Digits(0x80, "123"))}));

// The full life of an outgoing call. The network answers reference 0x01 as 0x81, because the top
// bit marks frames sent towards the side that chose the reference.
TEST_F(CallTest, OutgoingCallIsConnectedAndClearedByTheNetwork) {
  SetUpLine();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = Dial(plci.get());
  EXPECT_EQ(Sent(), std::vector<Frame>{kOutgoingSetup});
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::CallInitiated));
  EXPECT_TRUE(call->TimerRunning(uint16_t(Machine::Event::T303)));
  EXPECT_TRUE(HasInfo(*plci, 0x000B)) << "the call reference";
  EXPECT_TRUE(HasInfo(*plci, 0x4004)) << "the TEI";

  // CALL PROCEEDING is the first answer to the SETUP: it stops T303 and settles the channel, 0x89
  // for B1.
  EXPECT_TRUE(Network(Msg(0x81, 0x02, Ie(0x18, {0x89}))).empty());
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::OutgoingProceeding));
  EXPECT_EQ(call->Channel(), 1);
  EXPECT_FALSE(call->TimerRunning(uint16_t(Machine::Event::T303)));
  EXPECT_TRUE(Network(Msg(0x81, 0x01)).empty());
  EXPECT_TRUE(HasInfo(*plci, 0x8001)) << "ALERTING";
  EXPECT_EQ(Network(Msg(0x81, 0x07)), std::vector<Frame>{Ours(0x01, 0x0F)});
  EXPECT_EQ(plci->log.connectActive, 1);
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Active));

  // During an established call a DISCONNECT is only reported to the application. The line stays
  // silent until ReleaseCall(), so the application can still listen to tones or announcements.
  EXPECT_TRUE(Network(Msg(0x81, 0x45, CauseIe(0x90))).empty());
  ASSERT_EQ(plci->log.disconnects.size(), 1u);
  EXPECT_EQ(plci->log.disconnects[0].flag, 0) << "clearing has begun";
  EXPECT_EQ(plci->log.disconnects[0].cause.value, 0x3490);
  ReleaseCall(call.get(), plci.get());
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x01, 0x4D, CauseIe(0x90))});
  EXPECT_TRUE(call->TimerRunning(uint16_t(Machine::Event::T308)));
  EXPECT_TRUE(Network(Msg(0x81, 0x5A)).empty());
  // The application hears of the clearing twice: flag 0 when it begins and flag 1 when RELEASE
  // COMPLETE has ended the call.
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3490, 0x3490}));
  EXPECT_EQ(plci->log.disconnects[1].flag, 1);
  ExpectCallGone(call);
}

// CONNECT arrives as the first answer, with no CALL PROCEEDING or ALERTING before it, and has to
// supply the channel itself: 0x8A is B2.
TEST_F(CallTest, OutgoingCallClearedByTheApplication) {
  SetUpLine();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = Dial(plci.get());
  Network(Msg(0x81, 0x07, Ie(0x18, {0x8A})));
  EXPECT_EQ(call->Channel(), 2);
  Sent();
  EXPECT_EQ(Disconnect(call.get(), plci.get(), {kCodingEtsi, 0x3491}), 0u);
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x01, 0x45, CauseIe(0x91))});
  EXPECT_EQ(Network(Msg(0x81, 0x4D, CauseIe(0x90))), std::vector<Frame>{Ours(0x01, 0x5A)});
  // One indication only, carrying the cause from the network's RELEASE (0x90) and not the 0x3491
  // the application asked for.
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3490}));
  ExpectCallGone(call);
}

// T303 runs for 5 s and is started twice. The clock stops 1 ms before the first expiry to show
// that nothing goes out early.
TEST_F(CallTest, T303RepeatsTheSetupOnceThenGivesUp) {
  SetUpLine();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = Dial(plci.get());
  EXPECT_EQ(Sent(), std::vector<Frame>{kOutgoingSetup});
  Advance(4999);
  EXPECT_TRUE(Sent().empty());
  Advance(1);
  EXPECT_EQ(Sent(), std::vector<Frame>{kOutgoingSetup}) << "the identical SETUP after 5 s";
  EXPECT_TRUE(plci->log.disconnects.empty());
  Advance(5000);
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x01, 0x5A)}) << "RELEASE COMPLETE after 10 s";
  ASSERT_EQ(plci->log.disconnects.size(), 1u);
  EXPECT_EQ(plci->log.disconnects[0].flag, 1);
  // 0x3303 reports that the call failed locally; no cause from the network exists, since it never
  // answered.
  EXPECT_EQ(plci->log.disconnects[0].cause.value, 0x3303);
  ExpectCallGone(call);
}

// The longest silent clearing: 30 s of T305, then T308 at 4 s twice, so the call ends 38 s after
// the DISCONNECT even though the network says nothing.
TEST_F(CallTest, ClearingTimersRepeatAndGiveUp) {
  SetUpLine();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = Dial(plci.get());
  Network(Msg(0x81, 0x07, Ie(0x18, {0x89})));
  Sent();
  Disconnect(call.get(), plci.get());
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x01, 0x45, CauseIe(0x90))});
  // T305: no answer to DISCONNECT within 30 s.
  Advance(29999);
  EXPECT_TRUE(Sent().empty());
  Advance(1);
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x01, 0x4D, CauseIe(0x90))});
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::ReleaseRequest));
  // The channel is returned when RELEASE is sent and not when the call ends, so it is free for
  // other calls while T308 is still running.
  EXPECT_EQ(line->ChannelsTaken(), 0) << "RELEASE gives the channel up";
  // T308 twice.
  Advance(4000);
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x01, 0x4D, CauseIe(0x90))});
  Advance(4000);
  // The second expiry of T308 sends nothing more; the call just ends and reports 0x3303.
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3303}));
  ExpectCallGone(call);
}

// The full life of an incoming call. Here the network chose the reference, so its frames carry
// 0x05 and ours 0x85.
TEST_F(CallTest, IncomingCallIsOfferedAnsweredAndConnected) {
  SetUpLine();
  OfferApp* app = Listen(line, dispatcher);
  RefPtr<ExternalDSS1> call = Incoming(0x05, SetupFrame(0x05));
  ASSERT_TRUE(call);
  ASSERT_EQ(app->offers, 1);
  EXPECT_EQ(BytesOf(app->calledNumbers[0]), Digits(0x81, "4211"));
  EXPECT_EQ(BytesOf(app->callingNumbers[0]), (Frame{0x21, 0x83, '4', '4', '1', '1'}));
  FakePlci* plci = app->plcis[0].get();
  EXPECT_TRUE(HasInfo(*plci, 0x000B));
  EXPECT_TRUE(HasInfo(*plci, 0x8005)) << "the SETUP itself";
  EXPECT_TRUE(HasInfo(*plci, 0x006C)) << "its elements";
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::CallPresent));
  // TPresent limits how long the offer may stay unanswered. The channel number is already known at
  // this stage, though the call takes its channel object later.
  EXPECT_TRUE(call->TimerRunning(uint16_t(Machine::Event::TPresent)));
  EXPECT_EQ(call->Channel(), 1);

  EXPECT_EQ(Alert(call.get(), plci), 0u);
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x85, 0x01, Ie(0x18, {0x89}))});
  EXPECT_EQ(Alert(call.get(), plci), 3u) << "ALERTING once";
  EXPECT_EQ(Accept(call.get(), plci, {0x01, 0x80, '4', '2', '1', '1'}), 0u);
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x85, 0x07, Ie(0x4C, {0x01, 0x80, '4', '2', '1', '1'}))})
      << "the channel only in the first answer";
  // T313 waits for CONNECT ACKNOWLEDGE. Only that message makes the call active and tells the
  // application so.
  EXPECT_TRUE(call->TimerRunning(uint16_t(Machine::Event::T313)));
  EXPECT_EQ(line->ChannelsTaken(), 1);
  EXPECT_TRUE(Network(Msg(0x05, 0x0F)).empty());
  EXPECT_EQ(plci->log.connectActive, 1);
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Active));

  // A RELEASE without a DISCONNECT before it is valid in the active state: it is answered with
  // RELEASE COMPLETE and ends the call in one step.
  EXPECT_EQ(Network(Msg(0x05, 0x4D, CauseIe(0x90))), std::vector<Frame>{Ours(0x85, 0x5A)});
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3490}));
  ExpectCallGone(call);
}

// The same steps as an ordinary incoming call, but with D-channel protocol 15 the CONNECT repeats
// the channel although ALERTING already carried it.
TEST_F(CallTest, NationalIsdnCarriesTheChannelInEveryConnect) {
  SetUpLine({Dword(cfgkey::DChanProt, 15)});
  OfferApp* app = Listen(line, dispatcher);
  RefPtr<ExternalDSS1> call = Incoming(0x05, SetupFrame(0x05));
  FakePlci* plci = app->plcis[0].get();
  Alert(call.get(), plci);
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x85, 0x01, Ie(0x18, {0x89}))});
  Accept(call.get(), plci);
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x85, 0x07, Ie(0x18, {0x89}))});
  Network(Msg(0x05, 0x4D));
  ExpectCallGone(call);
}

// CONNECT ACKNOWLEDGE never comes, so T313 expires after 4 s. The two sides get different causes:
// the network sees normal clearing (0x90) and the application gets 0x3303.
TEST_F(CallTest, T313ReleasesAConnectThatIsNotAcknowledged) {
  SetUpLine();
  OfferApp* app = Listen(line, dispatcher);
  RefPtr<ExternalDSS1> call = Incoming(0x05, SetupFrame(0x05));
  FakePlci* plci = app->plcis[0].get();
  Accept(call.get(), plci);
  Sent();
  Advance(3999);
  EXPECT_TRUE(Sent().empty());
  Advance(1);
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x85, 0x4D, CauseIe(0x90))});
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3303}));
  Network(Msg(0x05, 0x5A));
  ExpectCallGone(call);
}

// One setting and the complete answer expected from the line; an empty `sent` means that the SETUP
// is ignored. `options` must hold at least one entry, because the loop passes on its first.
struct NoAnswerCase {
  const char* name;
  std::vector<testing::Bytes> options;
  uint32_t channels;
  std::vector<Frame> sent;
};

// No application listens, so the SETUP finds no taker and AutoReject decides the answer. With 0
// the line type matters: basic rate stays silent, primary rate refuses with cause 21. In the other
// cases the value picks the cause, 5 giving 18 and 1 giving 1.
TEST_F(CallTest, IncomingCallThatNobodyTakes) {
  // Called from the network with a two-octet reference on primary rate.
  const NoAnswerCase cases[] = {
      {"basic rate, AutoReject 0: ignored", {Dword(cfgkey::AutoReject, 0)}, 2, {}},
      {"primary rate, AutoReject 0: cause 21", {Dword(cfgkey::AutoReject, 0)}, 30,
       {{0x08, 0x02, 0x80, 0x05, 0x5A, 0x08, 0x02, 0x80, 0x95}}},
      {"AutoReject 5: cause 18", {Dword(cfgkey::AutoReject, 5)}, 2, {Ours(0x85, 0x5A, CauseIe(0x92))}},
      {"AutoReject 1: cause 1", {Dword(cfgkey::AutoReject, 1)}, 2, {Ours(0x85, 0x5A, CauseIe(0x81))}},
  };
  for (const NoAnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUpLine() takes an initializer list, which cannot be built from a vector, so the single
    // option is passed on by hand.
    SetUpLine({c.options[0]}, c.channels);
    const bool primary = c.channels > 2;
    // Primary rate uses a two-octet reference (length 0x02, then 00 05) and names the channel by
    // number: A9 83 81 is channel 1.
    const Frame setup = primary ? Frame{0x08, 0x02, 0x00, 0x05, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x03,
                                        0xA9, 0x83, 0x81}
                                : SetupFrame(0x05);
    EXPECT_EQ(Network(setup), c.sent);
    EXPECT_EQ(dispatcher->CallCount(), 0) << "the call ended at once";
    EXPECT_EQ(line->BusyMask32() & line->UsableMask32(), 0u);
    // The old line is taken down fully before the next case opens its own, so that no call or busy
    // channel carries over.
    line->DropDispatcher();
    link->Down(0);
    Settle();
  }
}

// Once ALERTING is out, the call can no longer be ended by silence or a bare RELEASE COMPLETE; it
// must clear with DISCONNECT. An ignored call sends 16 on basic rate and 21 on primary rate, while
// a rejected call sends the cause of the application.
TEST_F(CallTest, IgnoredOrRejectedAfterAlertingSendsDisconnect) {
  struct Case {
    const char* name;
    bool reject;
    uint32_t channels;
    uint8_t cause;
  };
  const Case cases[] = {
      {"ignored on basic rate", false, 2, 0x90},
      {"ignored on primary rate", false, 30, 0x95},
      {"rejected with its cause", true, 2, 0x91},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpLine({}, c.channels);
    OfferApp* app = Listen(line, dispatcher);
    const Frame setup = c.channels > 2 ? Frame{0x08, 0x02, 0x00, 0x05, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18,
                                               0x03, 0xA9, 0x83, 0x81}
                                       : SetupFrame(0x05);
    Network(setup);
    FakePlci* plci = app->plcis[0].get();
    RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(dispatcher->FindCall(c.channels > 2 ? 0x0005 : 0x05)));
    Alert(call.get(), plci);
    // Discards the ALERTING, so that the DISCONNECT is the only frame left to count.
    Sent();
    if (c.reject) {
      For(plci, [&] { return call->RejectCall({kCodingEtsi, 0x3491}); });
    } else {
      // The reason 0x3304 is not sent as such: the line gets the cause expected for its type.
      For(plci, [&] { return call->IgnoreCall(0x3304); });
    }
    const std::vector<Frame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // Comparing the last five octets skips the header, whose length differs with the reference: 08
    // 01 85 on basic rate, 08 02 80 05 on primary rate. What remains is the message type and the
    // cause element.
    EXPECT_EQ(Frame(sent[0].end() - 5, sent[0].end()), (Frame{0x45, 0x08, 0x02, 0x80, c.cause}));
    EXPECT_EQ(call->CallState(), uint8_t(Machine::State::DisconnectRequest));
    Network(c.channels > 2 ? Frame{0x08, 0x02, 0x00, 0x05, 0x4D} : Msg(0x05, 0x4D));
    ExpectCallGone(call);
    // The listeners are registered with this round's dispatcher, so they have to go before it is
    // dropped; clearing the list keeps them out of the next round.
    for (auto& [d, a] : listening_) d->RemoveListener(a);
    listening_.clear();
    line->DropDispatcher();
    link->Down(0);
    Settle();
  }
}

// Each rejection drops one application from the offer, and the network hears nothing while another
// could still accept. The last one ends the call, so its 0x34A2 goes out as 0xA2 and the earlier
// 0x3491 does not.
TEST_F(CallTest, TheLastRejectingApplicationGivesTheCause) {
  SetUpLine();
  OfferApp* first = Listen(line, dispatcher);
  OfferApp* second = Listen(line, dispatcher);
  RefPtr<ExternalDSS1> call = Incoming(0x05, SetupFrame(0x05));
  ASSERT_EQ(first->plcis.size() + second->plcis.size(), 2u);
  FakePlci* a = first->plcis[0].get();
  FakePlci* b = second->plcis[0].get();
  For(a, [&] { return call->RejectCall({kCodingEtsi, 0x3491}); });
  EXPECT_TRUE(Sent().empty()) << "one application left";
  EXPECT_EQ(a->log.disconnects.size(), 1u);
  For(b, [&] { return call->RejectCall({kCodingEtsi, 0x34A2}); });
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x85, 0x5A, CauseIe(0xA2))});
  ExpectCallGone(call);
}

// Three applications cover the three outcomes: one has rejected, one accepts and one is still
// undecided. Only the undecided one is told 0x3304, and the call is then bound to the one that
// accepted.
TEST_F(CallTest, AcceptingTellsTheOtherApplications) {
  SetUpLine();
  OfferApp* x = Listen(line, dispatcher);
  OfferApp* y = Listen(line, dispatcher);
  OfferApp* z = Listen(line, dispatcher);
  RefPtr<ExternalDSS1> call = Incoming(0x05, SetupFrame(0x05));
  FakePlci* a = x->plcis[0].get();
  FakePlci* b = y->plcis[0].get();
  FakePlci* c = z->plcis[0].get();
  For(a, [&] { return call->RejectCall({kCodingEtsi, 0x3491}); });
  Accept(call.get(), b);
  EXPECT_EQ(a->log.disconnects.size(), 1u) << "the rejecting one hears nothing more";
  EXPECT_EQ(CausesOf(*c), (std::vector<uint16_t>{0x3304}));
  EXPECT_TRUE(b->log.disconnects.empty());
  EXPECT_EQ(call->BoundPlci(), b->AsPlci());
  // Nothing was sent before this CONNECT, so it is the first answer and has to name the channel.
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x85, 0x07, Ie(0x18, {0x89}))});
  Network(Msg(0x05, 0x4D));
  ExpectCallGone(call);
}

// The accepted numbers run from 4200 to 4299. "42" and "421" are only prefixes, so the call keeps
// collecting and offers nothing; "4211" falls in the range and is offered once, with all the
// digits joined.
TEST_F(CallTest, OverlapReceivingCollectsDigitsUntilTheNumberIsComplete) {
  SetUpLine({Dword(cfgkey::NumberType, 2), Str(cfgkey::DDILow, "4200"), Str(cfgkey::DDIHigh, "4299")});
  OfferApp* app = Listen(line, dispatcher);
  const Frame setup = Msg(0x05, 0x05, Concat({Ie(0x04, kSpeechBc), Ie(0x18, {0x89}), Ie(0x70, Digits(0x81, "42"))}));
  std::vector<Frame> answer;
  RefPtr<ExternalDSS1> call = Incoming(0x05, setup, &answer);
  EXPECT_EQ(answer, std::vector<Frame>{Ours(0x85, 0x0D, Ie(0x18, {0x89}))}) << "SETUP ACKNOWLEDGE";
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::OverlapReceiving));
  EXPECT_EQ(app->plcis.size(), 0u);
  Network(Msg(0x05, 0x7B, Ie(0x70, Digits(0x81, "1"))));
  EXPECT_EQ(app->plcis.size(), 0u) << "still a prefix";
  Network(Msg(0x05, 0x7B, Ie(0x70, Digits(0x81, "1"))));
  ASSERT_EQ(app->plcis.size(), 1u);
  EXPECT_EQ(BytesOf(app->calledNumbers.back()), Digits(0x81, "4211"));
  // The stored number is the joined one, and its leading type octet 0x81 appears once although
  // every INFORMATION carried its own.
  EXPECT_EQ(BytesOf(call->Numbers().numbers[NumberRecord::kCalledNumber]), Digits(0x81, "4211"));
  EXPECT_TRUE(Sent().empty());
  Accept(call.get(), app->plcis[0].get());
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x85, 0x07)}) << "the channel went with SETUP ACKNOWLEDGE";
  Network(Msg(0x05, 0x4D));

  // With Sending complete the prefix is taken as no match at once.
  RefPtr<ExternalDSS1> complete = Incoming(0x07,
                                          Concat({Msg(0x07, 0x05, {0xA1}), Ie(0x04, kSpeechBc), Ie(0x18, {0x8A}),
                                                  Ie(0x70, Digits(0x81, "42"))}),
                                          &answer);
  EXPECT_TRUE(answer.empty()) << "ignored on basic rate";
  EXPECT_EQ(app->plcis.size(), 1u);
  // With Sending complete no more digits can follow, so "42" is final and outside the range. The
  // call ends during delivery, which leaves `complete` null.
  EXPECT_EQ(dispatcher->FindCall(0x07), nullptr);
  call.Reset();
  complete.Reset();
}

// An application may answer an offer in stages. Each value goes to a new incoming call, because
// the first answer moves the call out of CallPresent.
TEST_F(CallTest, InfoRequestsAnswerAnIncomingCall) {
  struct Case {
    uint16_t sendingComplete;
    int messageType;  // -1: nothing is sent
    uint8_t state;
  };
  const Case cases[] = {
      {2, 0x0D, uint8_t(Machine::State::OverlapReceiving)},
      {3, 0x02, uint8_t(Machine::State::IncomingProceeding)},
      {4, -1, uint8_t(Machine::State::CallPresent)},
  };
  SetUpLine();
  OfferApp* app = Listen(line, dispatcher);
  // The reference grows with every round, 0x10 to 0x12, and our frames carry it with the top bit
  // set, for example 0x90.
  uint8_t ref = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sendingComplete);
    RefPtr<ExternalDSS1> call = Incoming(ref, SetupFrame(ref));
    // The application collects a PLCI for every offer, so the newest one belongs to this call.
    Info(call.get(), app->plcis.back().get(), c.sendingComplete);
    const std::vector<Frame> expected =
        c.messageType < 0 ? std::vector<Frame>{}
                          : std::vector<Frame>{Ours(uint8_t(ref | 0x80), uint8_t(c.messageType), Ie(0x18, {0x89}))};
    EXPECT_EQ(Sent(), expected);
    EXPECT_EQ(call->CallState(), c.state);
    Network(Msg(ref, 0x4D));
    Sent();
    ExpectCallGone(call);
    ++ref;
  }
}

// SETUP ACKNOWLEDGE asks for more digits, and each Info() then sends just its new ones: "23", then
// "4" with the single octet 0xA1 (Sending complete) ahead of the number.
TEST_F(CallTest, InfoRequestsDuringOverlapSending) {
  SetUpLine();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = Dial(plci.get(), "1");
  Sent();
  Network(Msg(0x81, 0x0D, Ie(0x18, {0x89})));
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::OverlapSending));
  Info(call.get(), plci.get(), 0, Digits(0x80, "23"));
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x01, 0x7B, Ie(0x70, Digits(0x80, "23")))});
  Info(call.get(), plci.get(), 1, Digits(0x80, "4"));
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x01, 0x7B, Concat({{0xA1}, Ie(0x70, Digits(0x80, "4"))}))});
  Network(Msg(0x81, 0x5A));
  ExpectCallGone(call);
}

// While the call is merely offered there is nothing to listen to, so DISCONNECT is answered with
// RELEASE at once, without waiting for the application. The indication still has flag 0, because
// RELEASE COMPLETE is yet to come.
TEST_F(CallTest, DisconnectWhileOfferedReleasesAtOnce) {
  SetUpLine();
  OfferApp* app = Listen(line, dispatcher);
  RefPtr<ExternalDSS1> call = Incoming(0x05, SetupFrame(0x05));
  EXPECT_EQ(Network(Msg(0x05, 0x45, CauseIe(0x90))), std::vector<Frame>{Ours(0x85, 0x4D, CauseIe(0x90))});
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::ReleaseRequest));
  ASSERT_EQ(app->plcis[0]->log.disconnects.size(), 1u);
  EXPECT_EQ(app->plcis[0]->log.disconnects[0].flag, 0);
  Network(Msg(0x05, 0x5A));
  ExpectCallGone(call);
}

// An incoming call reserves its channel number before it takes the channel. If the network then
// names another, the old number must be released as well, or B1 would stay busy after the call:
// the mask has to go from 0x2 to 0x4, never to 0x6.
TEST_F(CallTest, AChannelTheNetworkMovesIsGivenBack) {
  SetUpLine();
  OfferApp* app = Listen(line, dispatcher);
  RefPtr<ExternalDSS1> call = Incoming(0x05, SetupFrame(0x05));
  EXPECT_EQ(call->Channel(), 1);
  EXPECT_EQ(line->BusyMask32() & line->UsableMask32(), 0x2u);
  // Before the call holds a channel object, the network names another.
  Network(Msg(0x05, 0x7B, Ie(0x18, {0x8A})));
  EXPECT_EQ(call->Channel(), 2);
  EXPECT_EQ(line->BusyMask32() & line->UsableMask32(), 0x4u) << "B1 is free again";
  Accept(call.get(), app->plcis[0].get());
  // The answer names B2 (0x8A), the channel in force now and not the one from the SETUP.
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x85, 0x07, Ie(0x18, {0x8A}))});
  Network(Msg(0x05, 0x4D));
  ExpectCallGone(call);
}

// TPresent runs for 6 s. Its expiry ends the offer without a frame to the network, and the
// application is given cause 0.
TEST_F(CallTest, TPresentEndsAnOfferedCallSilently) {
  SetUpLine();
  OfferApp* app = Listen(line, dispatcher);
  RefPtr<ExternalDSS1> call = Incoming(0x05, SetupFrame(0x05));
  Advance(5999);
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::CallPresent));
  Advance(1);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(CausesOf(*app->plcis[0]), (std::vector<uint16_t>{0}));
  ExpectCallGone(call);
}

// With ProgressMode 1 a PROGRESS that carries a cause is treated as the start of clearing; with 0
// it is only reported and the call goes on.
TEST_F(CallTest, ProgressWithACauseClearsUnderProgressMode) {
  for (const uint32_t mode : {1u, 0u}) {
    SCOPED_TRACE(mode);
    SetUpLine({Dword(cfgkey::ProgressMode, mode)});
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call = Dial(plci.get());
    Network(Msg(0x81, 0x02, Ie(0x18, {0x89})));
    Sent();
    Network(Msg(0x81, 0x03, Concat({CauseIe(0x91), Ie(0x1E, {0x82, 0x88})})));
    if (mode) {
      // The application sees the message as DISCONNECT (0x8045) and not as PROGRESS (0x8003), so
      // it can react as to any other clearing.
      EXPECT_TRUE(HasInfo(*plci, 0x8045));
      EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3491}));
      EXPECT_EQ(call->CallState(), uint8_t(Machine::State::ClearingIndicated));
      ReleaseCall(call.get(), plci.get());
      // The network has not sent a real DISCONNECT, so clearing starts from our side with
      // DISCONNECT; the RELEASE used after a true DISCONNECT would skip a step.
      EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x01, 0x45, CauseIe(0x90))});
    } else {
      EXPECT_TRUE(HasInfo(*plci, 0x8003));
      EXPECT_TRUE(plci->log.disconnects.empty());
      EXPECT_EQ(call->CallState(), uint8_t(Machine::State::OutgoingProceeding));
    }
    Network(Msg(0x81, 0x4D));
    ExpectCallGone(call);
    line->DropDispatcher();
    link->Down(0);
    Settle();
  }
}

// Runs one active call through the STATUS rules. Every STATUS we send holds a cause and our state:
// 0x9E (30) answers an enquiry, 0xE1 (97) an unknown message type and 0xE2 (98) a message that
// does not fit the state. None of the three disturbs the call.
TEST_F(CallTest, StatusProcedures) {
  SetUpLine();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = Dial(plci.get());
  Network(Msg(0x81, 0x07, Ie(0x18, {0x89})));
  Sent();
  // STATUS ENQUIRY: our state (Active, 10).
  EXPECT_EQ(Network(Msg(0x81, 0x75)), std::vector<Frame>{Ours(0x01, 0x7D, Concat({CauseIe(0x9E), CallStateIe(10)}))});
  // A message type the call does not know.
  EXPECT_EQ(Network(Msg(0x81, 0x13)), std::vector<Frame>{Ours(0x01, 0x7D, Concat({CauseIe(0xE1), CallStateIe(10)}))});
  // A message the state does not expect.
  EXPECT_EQ(Network(Msg(0x81, 0x0D)), std::vector<Frame>{Ours(0x01, 0x7D, Concat({CauseIe(0xE2), CallStateIe(10)}))});
  // USER INFORMATION is only reported.
  EXPECT_TRUE(Network(Msg(0x81, 0x20, Ie(0x7E, {0x04, 'h', 'i'}))).empty());
  EXPECT_TRUE(HasInfo(*plci, 0x8020));
  EXPECT_TRUE(HasInfo(*plci, 0x007E));
  // STATUS with our state changes nothing; another state clears.
  EXPECT_TRUE(Network(Msg(0x81, 0x7D, Concat({CauseIe(0x9E), CallStateIe(10)}))).empty());
  // The network reports state 4 while ours is 10. The two sides no longer agree, so the call is
  // cleared with a normal cause.
  EXPECT_EQ(Network(Msg(0x81, 0x7D, Concat({CauseIe(0x9E), CallStateIe(4)}))),
            std::vector<Frame>{Ours(0x01, 0x4D, CauseIe(0x90))});
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::ReleaseRequest));
  // In ReleaseRequest a STATUS with call state 0 ends the call.
  EXPECT_TRUE(Network(Msg(0x81, 0x7D, Concat({CauseIe(0xE2), CallStateIe(0)}))).empty());
  ExpectCallGone(call);
}

// Call state 0 means that the network no longer knows the call, so there is nobody to clear it
// with. It ends without a frame, and the cause in the STATUS (0xE2) reaches the application as
// 0x34E2.
TEST_F(CallTest, StatusNullEndsTheCallAtOnce) {
  SetUpLine();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = Dial(plci.get());
  Network(Msg(0x81, 0x07, Ie(0x18, {0x89})));
  Sent();
  EXPECT_TRUE(Network(Msg(0x81, 0x7D, Concat({CauseIe(0xE2), CallStateIe(0)}))).empty());
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x34E2}));
  EXPECT_EQ(plci->log.disconnects[0].flag, 1);
  ExpectCallGone(call);
}

// Without the link no message can be exchanged, so the call ends on the spot and passes on the
// reason the link gave.
TEST_F(CallTest, LossOfTheLinkEndsTheCall) {
  SetUpLine();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = Dial(plci.get());
  Network(Msg(0x81, 0x07, Ie(0x18, {0x89})));
  link->Down(0x3302);
  Settle();
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3302}));
  ExpectCallGone(call);
}

TEST_F(CallTest, NoChannelForAnOutgoingCall) {
  SetUpLine();
  // Set after SetUpLine(), because the line object is created there.
  line->refuseChannels = true;
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = Dial(plci.get());
  EXPECT_TRUE(Sent().empty());
  // 0x34A2 is cause 34, no channel available. It is made up locally, as the SETUP never left.
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x34A2}));
  // Nothing was sent, and nothing of the call stays behind.
  ExpectCallGone(call);
}

// A plain reason holds no cause octet for the line, so the stored default of 16 must survive.
// Copying the 0 would send an invalid cause octet.
TEST_F(CallTest, APlainReasonKeepsTheStoredCause) {
  SetUpLine();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = Dial(plci.get());
  Network(Msg(0x81, 0x07, Ie(0x18, {0x89})));
  Sent();
  Disconnect(call.get(), plci.get(), {kCodingReason, 0});
  EXPECT_EQ(Sent(), std::vector<Frame>{Ours(0x01, 0x45, CauseIe(0x90))}) << "cause 16, never cause 0";
  Network(Msg(0x81, 0x4D));
  ExpectCallGone(call);
  // The templates of the messages stay as they are.
  const uint8_t status[] = {0x08, 0x7D, 0x08, 0x02, 0x80, 0x00, 0x14, 0x01, 0x00};
  // The first octet is the length of the rest, 8 here and 5 in the RELEASE template. The templates
  // are shared by all calls, so a cause or state written into one of them would show up in later
  // messages; both slots must still be 0.
  EXPECT_EQ(0, std::memcmp(ExternalDSS1Base::kStatusTemplate, status, sizeof status));
  const uint8_t release[] = {0x05, 0x4D, 0x08, 0x02, 0x80, 0x00};
  EXPECT_EQ(0, std::memcmp(ExternalDSS1Base::kReleaseTemplate, release, sizeof release));
}

// Pins the mapping from event numbers to table rows. Seven early events plus the 43 from 13 to 55
// make 50 rows, and from 13 on the row is the event less 6: 13 gives 7 and 55 gives 49.
// Renumbering an event without moving its row fails here.
TEST_F(CallTest, TheEventTableHasTheRowsOfTheProtocol) {
  // Events 0, 2, 3, 4, 6, 7 and 12 take rows 0-6, events 13-55 rows 7-49.
  const StateTableView table = kExternalDss1Table.View();
  EXPECT_EQ(table.rowCount, 50);
  const std::pair<unsigned, unsigned> early[] = {{0, 0}, {2, 1}, {3, 2}, {4, 3}, {6, 4}, {7, 5}, {12, 6}};
  // Events outside both groups must report that they have no row, as they would otherwise run the
  // actions of another event.
  for (auto [event, row] : early) EXPECT_EQ(table.RowOf(event), row) << event;
  for (unsigned event = 13; event <= 55; ++event) EXPECT_EQ(table.RowOf(event), event - 6) << event;
  for (unsigned event : {1u, 5u, 8u, 9u, 10u, 11u, 56u}) EXPECT_EQ(table.RowOf(event), kNoEventRow) << event;
}

// ---------------------------------------------------------------------------
// The walk: every cell of the table, with every value its guard can take,
// ends without a crash and leaves nothing behind once the call ends.

class WalkCall : public WalkCallOf<ExternalDSS1> {
 public:
  using WalkCallOf::WalkCallOf;
  // Puts the call straight into a state, without the messages and timers that normally lead there.
  // The three flags are those the table's guards read.
  void Enter(uint8_t state, bool sendingComplete, bool setupRepeated, bool releaseRepeated) {
    state_ = state;
    sendingComplete_ = sendingComplete;
    setupRepeated_ = setupRepeated;
    releaseRepeated_ = releaseRepeated;
  }
};

// One set of values for the guards. `parameter` goes with the event, `elements` are the contents
// of the message, and `flags` sets all three call flags together.
struct WalkInput {
  uint16_t parameter;
  Frame elements;
  bool flags;  // sending complete, setup and release repeated
};

// Fires every handled event in every state, on both line types, with five inputs per cell. A call
// that survives its event is ended by LinkDown, so the same cleanup checks hold for each cell,
// whatever state it led to.
TEST_F(CallTest, EveryCellOfTheTableEndsCleanly) {
  const StateTableView table = kExternalDss1Table.View();
  for (const bool primary : {false, true}) {
    SetUpLine({Dword(cfgkey::ProgressMode, 1)}, primary ? 30 : 2);
    // The baseline for leaks, taken once the line is open so that the line's own targets are
    // included.
    const int32_t targets = MsgTarget::LiveTargets();
    int cells = 0;
    for (unsigned event = 0; event < Machine::kEventCount; ++event) {
      for (unsigned state = 0; state < Machine::kStateCount; ++state) {
        if (table.CellFor(event, state) == kIgnoredCell) continue;
        ++cells;
        // The inputs need the state number that STATUS would report, to build one STATUS that
        // agrees with the call and one that does not. The differing one uses 4, or 3 where 4 is
        // the agreeing value.
        const uint8_t reported = kExternalDss1ReportedState[state];
        const WalkInput inputs[] = {
            {0, {}, false},
            {1, CauseIe(0x91), true},
            {2, Concat({CauseIe(0xE2), CallStateIe(reported)}), false},
            {0, CallStateIe(0), true},
            {2, CallStateIe(uint8_t(reported == 4 ? 3 : 4)), true},
        };
        for (const WalkInput& in : inputs) {
          SCOPED_TRACE(CellTrace<Machine>(state, event, in.parameter));
          RefPtr<FakePlci> plci = NewPlci(line);
          RefPtr<WalkCall> call(new (MORVANE_HERE) WalkCall(line, dispatcher));
          AsPlci(plci.get(), [&] { call->Bind(); });
          // The call gets a channel before it is moved into the state, so that a cell which fails
          // to return it is noticed.
          call->TakeChannel(line);
          call->Enter(uint8_t(state), in.flags, in.flags, in.flags);
          // Enter() only sets the state number. A call placed in Released still holds its
          // reference and channel, and End() gives them up as a real ending would.
          if (state == uint8_t(Machine::State::Released)) call->End();
          const bool message = (event >= 22 && event <= 46) || event == 56;
          FireCellEvent(call.get(), event, message, in.parameter, in.elements);
          Settle();
          if (call->CallState() != uint8_t(Machine::State::Released)) {
            // LinkDown ends a call from any state without an answer from the network, so no
            // further frames have to be scripted.
            call->RunEvent(uint16_t(Machine::Event::LinkDown), 0x3302);
          }
          Settle();
          EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Released));
          EXPECT_FALSE(call->AnyTimerRunning());
          EXPECT_FALSE(call->OwnsReference());
          // Both references go before the leak check, which would otherwise count the call and the
          // PLCI as left over.
          call.Reset();
          plci.Reset();
          ExpectStepLeftNothing(line, dispatcher, targets);
          // Stops at the first bad cell: later cells share the line, so their results would only
          // repeat the damage.
          if (HasFailure()) return;
          // Drops the frames this step sent, so they do not pile up over the walk.
          link->Take();
        }
      }
    }
    // Guards against a walk that passes because the table view came out almost empty. The count is
    // of cells for one line type, not of inputs.
    EXPECT_GT(cells, 500);
    line->DropDispatcher();
    link->Down(0);
    Settle();
  }
}

}  // namespace
}  // namespace morvane::testing
