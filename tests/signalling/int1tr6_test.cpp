// ctest-labels: 1tr6 signalling
// Internal1TR6 and its terminal legs, a 1TR6 call in the network role, on a
// basic-rate bus of scripted terminals on the settable clock: the SETUP to
// every terminal with the first CONN winning, the unanswered call, T83 on a
// proceeding call after the broadcast phase, a terminal's own call with
// overlap sending, a held call's channel the line lacks, the charge and
// date/time elements, a terminal's SUSP, RES and FAC, and a walk over
// every cell of the two tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "morvane/signalling/1tr6.h"
#include "morvane/signalling/int1tr6.h"
#include "platform/clock.h"
#include "tests/signalling/dss1_env.h"
#include "tests/signalling/network_bus_env.h"

namespace morvane::testing {
namespace {

using Machine = Internal1tr6Machine;
using S = Machine::State;
uint8_t St(S s) { return uint8_t(s); }

Frame Tr6(uint8_t callRef, uint8_t type, const Frame& elements = {}) {
  return Concat({{0x41, 0x01, callRef, type}, elements});
}
const Frame kTelephony{0x96, 0x01, 0x02, 0x01, 0x01};

class NetworkTr6Test : public NetworkBusTest<Internal1TR6> {
 protected:
  void SetUp() override {
    NetworkBusTest::SetUp();
    Install1tr6();
  }

  void SetUpLine(uint32_t ntMode = 1) { OpenBus({Dword(cfgkey::DChanProt, 4), Dword(cfgkey::NTMode, ntMode)}); }

  // Ended as any network-role call, its legs gone and its reference out
  // of the line's table too.
  void ExpectEnded(RefPtr<Internal1TR6>& call) {
    ASSERT_TRUE(call);
    EXPECT_EQ(call->LegCount(), 0);
    NetworkBusTest::ExpectEnded(call);
    EXPECT_EQ(CallRefTable::TableCount(), 0) << "call reference left in the line's table";
  }
};

TEST_F(NetworkTr6Test, SetupGoesToEveryTerminalAndTheFirstConnWins) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  Terminal b = AddTerminal(65);
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<Internal1TR6> call = Dial(plci.get());
  ASSERT_TRUE(call);
  EXPECT_EQ(call->CallState(), St(S::SetupSent));
  EXPECT_TRUE(call->Broadcasting());
  EXPECT_TRUE(call->TimerRunning(79));
  EXPECT_TRUE(call->TimerRunning(84));
  const std::vector<Frame> setups = Broadcast();
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(Frame(setups[0].begin(), setups[0].begin() + 2), (Frame{0x41, 0x01}));
  EXPECT_EQ(setups[0][3], 0x05);
  EXPECT_EQ(setups[0][2] & 0x80, 0) << "the network's own value goes with the flag clear";

  const uint8_t ref = Answer(call.get());
  EXPECT_TRUE(From(a, Tr6(ref, 0x01)).empty());
  EXPECT_TRUE(From(b, Tr6(ref, 0x01)).empty());
  EXPECT_EQ(call->CallState(), St(S::TerminalAlerts));
  EXPECT_EQ(call->LegCount(), 2);

  const std::vector<Frame> toB = From(b, Tr6(ref, 0x07));
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(toB[0][3], 0x0F) << "CONN ACK";
  EXPECT_NE(FindIE(toB[0].data() + 4, toB[0].size() - 4, 0x0603), nullptr) << "with the Date/Time";
  EXPECT_EQ(a.link->Take(), std::vector<Frame>{Tr6(uint8_t(ref & 0x7F), 0x4D, Ie(0x08, {0xBE}))});
  EXPECT_EQ(call->CallState(), St(S::Active));
  EXPECT_EQ(plci->log.connectActive, 1);
  EXPECT_EQ(call->GetDispatcher(), b.dispatcher);
  EXPECT_EQ(call->LegCount(), 1) << "A stays listed, counted, until its terminal answers";

  EXPECT_TRUE(From(a, Tr6(ref, 0x5A)).empty());
  EXPECT_EQ(call->LegCount(), 0) << "the leg that was told to release left the list as it ended";
  EXPECT_EQ(a.dispatcher->CallCount(), 0);

  From(b, Tr6(ref, 0x45, Ie(0x08, {0x90})));
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3490}));
  CallParams params;
  params.Init();
  For(plci.get(), [&] { return call->ReleaseCall(params); });
  params.Free();
  const std::vector<Frame> rel = b.link->Take();
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0][3], 0x4D);
  From(b, Tr6(ref, 0x5A));
  ExpectEnded(call);
  EXPECT_EQ(b.dispatcher->CallCount(), 0);
}

TEST_F(NetworkTr6Test, UnansweredCallGetsSetupTwiceThenT84EndsIt) {
  SetUpLine();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<Internal1TR6> call = Dial(plci.get());
  ASSERT_TRUE(call);
  EXPECT_EQ(Broadcast().size(), 1u);
  Advance(Internal1TR6::kT79Ms);
  EXPECT_EQ(Broadcast().size(), 1u) << "T79 repeats the SETUP once";
  EXPECT_EQ(call->CallState(), St(S::SetupSent));
  Advance(Internal1TR6::kT79Ms);
  EXPECT_TRUE(Broadcast().empty());
  EXPECT_EQ(call->CallState(), St(S::BroadcastAbort));
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x34BA}));
  Advance(Internal1TR6::kT84Ms);
  ExpectEnded(call);
}

TEST_F(NetworkTr6Test, T83ClearsAProceedingCallAfterTheBroadcastPhase) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<Internal1TR6> call = Dial(plci.get());
  ASSERT_TRUE(call);
  EXPECT_EQ(line->ChannelsTaken(), 1);
  const uint8_t ref = Answer(call.get());
  From(a, Tr6(ref, 0x02));  // CALL SENT, then nothing more
  EXPECT_EQ(call->CallState(), St(S::TerminalProceeds));
  Advance(Internal1TR6::kT84Ms);
  EXPECT_FALSE(call->Broadcasting());
  EXPECT_EQ(call->CallState(), St(S::TerminalProceeds));
  Advance(Internal1TR6::kT83Ms - Internal1TR6::kT84Ms);
  // The terminal is released and the application told; the B channel is free.
  const std::vector<Frame> toA = a.link->Take();
  ASSERT_EQ(toA.size(), 1u);
  EXPECT_EQ(toA[0][3], 0x4D);
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3480}));
  EXPECT_EQ(line->ChannelsTaken(), 0);
  From(a, Tr6(ref, 0x5A));
  ExpectEnded(call);
  EXPECT_EQ(a.dispatcher->CallCount(), 0);
}

TEST_F(NetworkTr6Test, TerminalCallWithOverlapSendingIsAnsweredAndCleared) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  OfferApp* app = Listen(line, a.dispatcher);
  const std::vector<Frame> ack = From(a, Tr6(0x09, 0x05, Concat({Ie(0x6C, {0x81, '5'}), kTelephony})));
  ASSERT_EQ(app->plcis.size(), 1u);
  RefPtr<Internal1TR6> call(dynamic_cast<Internal1TR6*>(a.dispatcher->FindCall(0x09)));
  ASSERT_TRUE(call);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0], Tr6(0x89, 0x0D, Ie(0x18, {0x89}))) << "SETUP ACK names the call's channel";
  EXPECT_EQ(call->CallState(), St(S::OverlapSending));
  EXPECT_EQ(call->CurrentTone(), Internal1TR6::Tone::Dial);
  EXPECT_TRUE(call->TimerRunning(78));

  EXPECT_TRUE(From(a, Tr6(0x09, 0x6D, Ie(0x70, Digits(0x81, "1")))).empty());
  EXPECT_EQ(call->CurrentTone(), Internal1TR6::Tone::Off) << "the first digit ends the dial tone";
  EXPECT_TRUE(From(a, Tr6(0x09, 0x6D, Concat({Ie(0x70, Digits(0x81, "2")), {0xA1}}))).empty());
  EXPECT_EQ(call->CallState(), St(S::OverlapComplete));
  EXPECT_FALSE(call->TimerRunning(78));

  FakePlci* plci = app->plcis[0].get();
  CallParams params;
  params.Init();
  For(plci, [&] { return call->AlertReq(params); });
  const std::vector<Frame> alert = a.link->Take();
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_EQ(alert[0], Tr6(0x89, 0x01, {0x96, 0x07, 0x01, 0x02}));
  EXPECT_EQ(call->CurrentTone(), Internal1TR6::Tone::Ringback);
  ConnectRequest accept;
  For(plci, [&] { return call->AcceptCall(accept.service, accept.numbers, accept.params); });
  const std::vector<Frame> conn = a.link->Take();
  ASSERT_EQ(conn.size(), 1u);
  EXPECT_EQ(conn[0][3], 0x07);
  EXPECT_NE(FindIE(conn[0].data() + 4, conn[0].size() - 4, 0x0603), nullptr) << "CONN carries the Date/Time";
  EXPECT_EQ(call->CallState(), St(S::Active));
  EXPECT_EQ(plci->log.connectActive, 1);

  From(a, Tr6(0x09, 0x45, Ie(0x08, {0x90})));
  EXPECT_EQ(call->CallState(), St(S::DiscReceived));
  For(plci, [&] { return call->ReleaseCall(params); });
  const std::vector<Frame> rel = a.link->Take();
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0][3], 0x4D);
  From(a, Tr6(0x09, 0x5A));
  params.Free();
  ExpectEnded(call);
}

TEST_F(NetworkTr6Test, AHeldCallsChannelTheLineLacksIsRefusedWithCauseBB) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  Listen(line, a.dispatcher);
  // Network specific facilities: retrieve (code 0x10) of channel 5 on a
  // line of two.
  const std::vector<Frame> answer =
      From(a, Tr6(0x09, 0x05, Concat({Ie(0x20, {0x00, 0x10, 0x01, 0x00, 0x05}), Ie(0x70, Digits(0x81, "1")),
                                      kTelephony})));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0][3], 0x4D) << "REL";
  EXPECT_EQ(dss1::Contents(answer[0].data() + 4, answer[0].size() - 4, 0x08), X({0xBB}));
  EXPECT_EQ(line->ChannelsTaken(), 0);
  EXPECT_EQ(From(a, Tr6(0x09, 0x5A)), std::vector<Frame>{});
  EXPECT_EQ(a.dispatcher->CallCount(), 0);
}

TEST_F(NetworkTr6Test, ALegWhoseFirstMessageIsNoAnswerEndsAtOnce) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<Internal1TR6> call = Dial(plci.get());
  ASSERT_TRUE(call);
  const uint8_t ref = Answer(call.get());
  // A message type no leg answers (CONN ACK, an unknown one): the leg made
  // for it must not stay on the terminal's link.
  for (const uint8_t type : {uint8_t(0x0F), uint8_t(0xAB)}) {
    EXPECT_TRUE(From(a, Tr6(ref, type)).empty());
    EXPECT_EQ(a.dispatcher->CallCount(), 0) << int(type);
    EXPECT_EQ(call->LegCount(), 0);
  }
  // The call goes on: a terminal still answers it.
  From(a, Tr6(ref, 0x01));
  EXPECT_EQ(call->CallState(), St(S::TerminalAlerts));
  EXPECT_EQ(call->LegCount(), 1);
  CallParams params;
  params.Init();
  For(plci.get(), [&] { return call->DisconnectReq({kCoding1tr6, 0x3490}, params); });
  params.Free();
  // The alerting terminal is released; its REL ACK ends its leg, and the
  // broadcast phase's T84 the call.
  const std::vector<Frame> rel = a.link->Take();
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0][3], 0x4D);
  From(a, Tr6(ref, 0x5A));
  EXPECT_EQ(call->CallState(), St(S::BroadcastAbort));
  Advance(Internal1TR6::kT84Ms);
  ExpectEnded(call);
  EXPECT_EQ(a.dispatcher->CallCount(), 0);
}

// An application on the line that takes every parked call a terminal
// resumes, with a recording PLCI, or none when `take` is cleared.
class ResumeApp : public OfferApp {
 public:
  explicit ResumeApp(Controller* line) : RefObject("ResumeApp"), OfferApp(line), line_(line) {}

  PLCI* ResumeInd(Controller*, MsgTarget* call, const uint8_t* callIdentity) override {
    identities.push_back(BytesOf(XString::FromStruct(callIdentity)));
    auto* callRef = dynamic_cast<CallRef*>(call);
    if (!take || !callRef) return nullptr;
    plcis.emplace_back(new (MORVANE_HERE) FakePlci(line_));
    callRef->AddPLCI(plcis.back()->AsPlci());
    return plcis.back()->AsPlci();
  }

  std::vector<Frame> identities;  // the contents of the structs

 private:
  Controller* line_;
};

class TerminalParkTest : public NetworkTr6Test {
 protected:
  void TearDown() override {
    if (resumeApp_) {
      line->RemoveApplication(resumeApp_.get());
      if (resumeApp_->ApplId()) resumeApp_->ReleaseAll();
    }
    resumeApp_.Reset();
    NetworkTr6Test::TearDown();
  }

  ResumeApp* AddResumeApp() {
    resumeApp_ = RefPtr<ResumeApp>(new (MORVANE_HERE) ResumeApp(line));
    line->AddApplication(resumeApp_.get());
    return resumeApp_.get();
  }

  struct Answered {
    RefPtr<Internal1TR6> call;
    FakePlci* plci = nullptr;
  };

  // A terminal's call (reference 9) that the application has answered.
  Answered AnswerTerminalCall(Terminal& t) {
    Answered answered;
    OfferApp* app = Listen(line, t.dispatcher);
    From(t, Tr6(0x09, 0x05, Concat({Ie(0x70, Digits(0x81, "1")), {0xA1}, kTelephony})));
    if (app->plcis.size() != 1) return answered;
    answered.call = RefPtr<Internal1TR6>(dynamic_cast<Internal1TR6*>(t.dispatcher->FindCall(0x09)));
    answered.plci = app->plcis[0].get();
    ConnectRequest accept;
    For(answered.plci, [&] { return answered.call->AcceptCall(accept.service, accept.numbers, accept.params); });
    t.link->Take();
    return answered;
  }

  // DISC from the terminal, the application's release, the terminal's REL
  // ACK; `last`: no other call is left on the line.
  void ClearFromTerminal(Terminal& t, uint8_t ref, RefPtr<Internal1TR6>& call, FakePlci* plci, bool last = true) {
    From(t, Tr6(ref, 0x45, Ie(0x08, {0x90})));
    CallParams params;
    params.Init();
    For(plci, [&] { return call->ReleaseCall(params); });
    params.Free();
    t.link->Take();
    From(t, Tr6(ref, 0x5A));
    if (last) {
      ExpectEnded(call);
    } else {
      EXPECT_EQ(call->CallState(), St(S::Released));
      call.Reset();
    }
  }

  RefPtr<ResumeApp> resumeApp_;
};

// A terminal's SUSP: with NTMode 1 the network refuses it with cause F0;
// otherwise the application that has the call hears of it as selector 0x83
// function 4 with the call identity, and its answer reaches the terminal.
TEST_F(TerminalParkTest, SuspendGoesToTheApplicationUnlessTheNetworkRefuses) {
  struct Case {
    const char* name;
    uint32_t ntMode;
    std::vector<uint32_t> events;  // selector << 16 | function the PLCI hears
    int answer;                    // 0 none, 1 SuspendAck, 2 SuspendReject 0x34AF
    Frame reply;                   // what the terminal gets
    uint8_t state;                 // the call's state afterwards
  };
  const std::vector<Case> cases = {
      {"NTMode 1: refused", 1, {}, 0, Tr6(0x89, 0x21, Ie(0x08, {0xF0})), St(S::Active)},
      {"NTMode 2: accepted by the application", 2, {0x830004}, 1, Tr6(0x89, 0x2D), St(S::Released)},
      {"NTMode 2: refused by the application", 2, {0x830004}, 2, Tr6(0x89, 0x21, Ie(0x08, {0xAF})), St(S::Active)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpLine(c.ntMode);
    Terminal a = AddTerminal(64);
    Answered answered = AnswerTerminalCall(a);
    ASSERT_TRUE(answered.call && answered.plci);
    ASSERT_EQ(answered.call->CallState(), St(S::Active));
    FakePlci* plci = answered.plci;
    plci->log.events.clear();
    std::vector<Frame> reply = From(a, Tr6(0x09, 0x25, Ie(0x10, {'p', 'k'})));
    std::vector<uint32_t> events;
    for (const auto& e : plci->log.events) events.push_back(uint32_t(e.selector) << 16 | e.function);
    EXPECT_EQ(events, c.events);
    if (!plci->log.events.empty()) {
      EXPECT_EQ(plci->log.events[0].data, (Frame{2, 'p', 'k'})) << "the call identity as a struct";
    }
    if (c.answer != 0) {
      EXPECT_TRUE(reply.empty()) << "the terminal waits for the application";
      EXPECT_EQ(answered.call->CallState(), St(S::SuspReceived));
      CallParams params;
      params.Init();
      For(plci, [&] {
        return c.answer == 1 ? answered.call->SuspendAck(params)
                             : answered.call->SuspendReject({kCoding1tr6, 0x34AF}, params);
      });
      params.Free();
      reply = a.link->Take();
    }
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0], c.reply);
    EXPECT_EQ(answered.call->CallState(), c.state);
    if (c.state == St(S::Released)) {
      ASSERT_FALSE(plci->log.disconnects.empty()) << "the application hears the call is parked";
      ExpectEnded(answered.call);
    } else {
      ClearFromTerminal(a, 0x09, answered.call, plci);
    }
    TearDown();
    SetUp();
  }
}

// A terminal's RES on a new call reference starts a call: with NTMode 1 the
// network refuses it with cause F0; otherwise every application on the line
// is asked (ResumeInd with the call identity). A PLCI that takes it hears
// the call's channel and answers through ResumeAck or ResumeReject; without
// one the terminal gets the automatic-reject cause; a channel the line
// lacks is refused with cause BB before any application is asked.
TEST_F(TerminalParkTest, ResumeIsOfferedToTheApplicationsUnlessTheNetworkRefuses) {
  struct Case {
    const char* name;
    uint32_t ntMode;
    Frame elements;  // of the RES
    bool take;       // the application returns a PLCI
    int answer;      // 0 none, 1 ResumeAck, 2 ResumeReject 0x34AF
    size_t asked;    // ResumeInd calls
    Frame reply;
  };
  const Frame identity = Ie(0x10, {'p', 'k'});
  const std::vector<Case> cases = {
      {"NTMode 1: refused", 1, identity, true, 0, 0, Tr6(0x8B, 0x22, Ie(0x08, {0xF0}))},
      {"NTMode 2: resumed", 2, identity, true, 1, 1, Tr6(0x8B, 0x2E, Ie(0x18, {0x89}))},
      {"NTMode 2: refused by the application", 2, identity, true, 2, 1, Tr6(0x8B, 0x22, Ie(0x08, {0xAF}))},
      {"NTMode 2: no application takes it", 2, identity, false, 0, 1, Tr6(0x8B, 0x22, Ie(0x08, {0xD9}))},
      {"NTMode 2: a channel the line lacks", 2, Concat({Ie(0x20, {0x00, 0x10, 0x01, 0x00, 0x05}), identity}), true,
       0, 0, Tr6(0x8B, 0x22, Ie(0x08, {0xBB}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpLine(c.ntMode);
    Terminal a = AddTerminal(64);
    ResumeApp* app = AddResumeApp();
    app->take = c.take;
    std::vector<Frame> reply = From(a, Tr6(0x0B, 0x26, c.elements));
    ASSERT_EQ(app->identities.size(), c.asked);
    if (c.asked != 0) {
      EXPECT_EQ(app->identities[0], (Frame{'p', 'k'}));
    }
    RefPtr<Internal1TR6> call(dynamic_cast<Internal1TR6*>(a.dispatcher->FindCall(0x0B)));
    if (c.answer != 0) {
      ASSERT_TRUE(call);
      ASSERT_EQ(app->plcis.size(), 1u);
      FakePlci* plci = app->plcis[0].get();
      EXPECT_TRUE(reply.empty()) << "the terminal waits for the application";
      EXPECT_EQ(call->CallState(), St(S::ResReceived));
      ASSERT_EQ(plci->log.infos.size(), 1u);
      EXPECT_EQ(plci->log.infos[0].infoNumber, 0x18);
      EXPECT_EQ(plci->log.infos[0].contents, X({0x89})) << "the channel the call took";
      CallParams params;
      params.Init();
      For(plci, [&] {
        return c.answer == 1 ? call->ResumeAck(params) : call->ResumeReject({kCoding1tr6, 0x34AF}, params);
      });
      params.Free();
      reply = a.link->Take();
      ASSERT_EQ(reply.size(), 1u);
      EXPECT_EQ(reply[0], c.reply);
      if (c.answer == 1) {
        EXPECT_EQ(call->CallState(), St(S::Active));
        EXPECT_EQ(line->ChannelsTaken(), 1);
        ClearFromTerminal(a, 0x0B, call, plci);
      } else {
        ASSERT_EQ(plci->log.disconnects.size(), 1u);
        EXPECT_EQ(plci->log.disconnects[0].flag, 1);
        ExpectEnded(call);
      }
    } else {
      ASSERT_EQ(reply.size(), 1u);
      EXPECT_EQ(reply[0], c.reply);
      EXPECT_FALSE(call) << "a refused RES leaves no call";
      EXPECT_EQ(line->ChannelsTaken(), 0);
    }
    EXPECT_EQ(a.dispatcher->CallCount(), 0);
    TearDown();
    SetUp();
  }
}

// A terminal's FAC with the retrieve code (0x10, four octets): a call the
// terminal held with a SETUP naming its channel takes the channel back, the
// call now on it is held, the terminal gets FAC ACK and the applications of
// both calls hear of the hold (0x8000) and the retrieve (0x8001).
TEST_F(TerminalParkTest, FacRetrieveTakesBackTheHeldCallsChannel) {
  SetUpLine(2);
  Terminal a = AddTerminal(64);
  // The first call: to the terminal, answered, so that the terminal's link
  // knows it by its channel.
  RefPtr<FakePlci> firstPlci = NewPlci(line);
  RefPtr<Internal1TR6> first = Dial(firstPlci.get());
  ASSERT_TRUE(first);
  const uint8_t ref = Answer(first.get());
  From(a, Tr6(ref, 0x07));
  ASSERT_EQ(first->CallState(), St(S::Active));
  ASSERT_EQ(line->ChannelsTaken(), 1);
  // A second call that holds the first: hold code 0x0F naming channel 1.
  OfferApp* app = Listen(line, a.dispatcher);
  const std::vector<Frame> held = From(
      a, Tr6(0x0A, 0x05,
             Concat({Ie(0x20, {0x00, 0x0F, 0x01, 0x00, 0x01}), Ie(0x70, Digits(0x81, "2")), {0xA1}, kTelephony})));
  ASSERT_EQ(app->plcis.size(), 1u) << ::testing::PrintToString(held);
  RefPtr<Internal1TR6> second(dynamic_cast<Internal1TR6*>(a.dispatcher->FindCall(0x0A)));
  ASSERT_TRUE(second);
  ConnectRequest accept;
  FakePlci* secondPlci = app->plcis[0].get();
  For(secondPlci, [&] { return second->AcceptCall(accept.service, accept.numbers, accept.params); });
  a.link->Take();
  ASSERT_EQ(second->CallState(), St(S::Active));
  ASSERT_EQ(firstPlci->log.events.size(), 1u);
  EXPECT_EQ(firstPlci->log.events[0].function, 0x8000) << "the first call was held";
  EXPECT_EQ(line->ChannelsTaken(), 1) << "the held call gave its channel to the new one";

  const std::vector<Frame> reply = From(a, Tr6(ref, 0x60, Ie(0x20, {0x00, 0x10, 0x01, 0x00})));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0], Tr6(uint8_t(ref & 0x7F), 0x68, {0x9E, 0x05, 0x03, 0x10, 0x01, 0x00})) << "FAC ACK";
  ASSERT_EQ(firstPlci->log.events.size(), 2u);
  EXPECT_EQ(firstPlci->log.events[1].selector, 3);
  EXPECT_EQ(firstPlci->log.events[1].function, 0x8001) << "the first call was retrieved";
  ASSERT_EQ(secondPlci->log.events.size(), 1u);
  EXPECT_EQ(secondPlci->log.events[0].function, 0x8000) << "the second call is held now";
  EXPECT_EQ(line->ChannelsTaken(), 1);

  ClearFromTerminal(a, 0x0A, second, secondPlci, false);
  ClearFromTerminal(a, ref, first, firstPlci.get());
}

// Other FACs of a terminal: a retrieve of a call never held names no
// channel and is refused with FAC REJ cause BB; another facility code, or a
// retrieve of other length, is not answered and tells nobody.
TEST_F(TerminalParkTest, OtherTerminalFacsAreRefusedOrIgnored) {
  struct Case {
    const char* name;
    Frame facilities;  // contents of the Network specific facilities element
    std::vector<Frame> reply;
  };
  const std::vector<Case> cases = {
      {"retrieve of a call never held", {0x00, 0x10, 0x01, 0x00},
       {Tr6(0x89, 0x65, {0x08, 0x01, 0xBB, 0x9E, 0x05, 0x03, 0x10, 0x01, 0x00})}},
      {"another facility code", {0x00, 0x0F, 0x01, 0x00}, {}},
      {"a retrieve of three octets", {0x00, 0x10, 0x01}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpLine(2);
    Terminal a = AddTerminal(64);
    Answered answered = AnswerTerminalCall(a);
    ASSERT_TRUE(answered.call && answered.plci);
    EXPECT_EQ(From(a, Tr6(0x09, 0x60, Ie(0x20, c.facilities))), c.reply);
    EXPECT_TRUE(answered.plci->log.events.empty());
    EXPECT_EQ(answered.call->CallState(), St(S::Active));
    ClearFromTerminal(a, 0x09, answered.call, answered.plci);
    TearDown();
    SetUp();
  }
}

// Hostile elements in a terminal's SETUP: each is read within its bounds,
// and the call either goes on or is refused, never left behind.
struct HostileSetup {
  const char* name;
  Frame elements;
  bool refused;  // REL at once (no channel for it)
};

TEST_F(NetworkTr6Test, HostileSetupsAreReadWithinTheirBounds) {
  const HostileSetup cases[] = {
      {"one-octet Destination address", Concat({Ie(0x70, {0x81}), kTelephony}), false},
      {"Service indicator of one octet", Concat({Ie(0x70, Digits(0x81, "1")), {0x96, 0x01, 0x01, 0x01}}), false},
      {"empty Channel id", Concat({Ie(0x18, {}), Ie(0x70, Digits(0x81, "1")), kTelephony}), false},
      {"Channel id of two octets", Concat({Ie(0x18, {0xA9, 0x83}), kTelephony}), true},
      {"Channel id of four octets", Concat({Ie(0x18, {0xA9, 0x83, 0x81, 0x82}), kTelephony}), false},
      {"held channel the line lacks", Concat({Ie(0x20, {0x00, 0x10, 0x01, 0x00, 0x1F}), kTelephony}), true},
      {"held channel 0", Concat({Ie(0x20, {0x00, 0x0F, 0x01, 0x00, 0x00}), kTelephony}), true},
      {"empty Cause", Concat({Ie(0x08, {}), kTelephony}), false},
      {"Destination address past the end", {0x70, 0x09, 0x81, '1'}, false},
  };
  SetUpLine();
  Terminal a = AddTerminal(64);
  Listen(line, a.dispatcher);
  for (const HostileSetup& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Frame> answer = From(a, Tr6(0x09, 0x05, c.elements));
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0][3] == 0x4D, c.refused) << "REL or SETUP ACK / CALL SENT";
    // The terminal gives up; a DISC with an empty Cause, then REL.
    From(a, Tr6(0x09, 0x45, Ie(0x08, {})));
    From(a, Tr6(0x09, 0x4D, Ie(0x08, {})));
    From(a, Tr6(0x09, 0x5A));
    EXPECT_EQ(a.dispatcher->CallCount(), 0);
    EXPECT_EQ(line->ChannelsTaken(), 0);
    EXPECT_EQ(CallRefTable::TableCount(), 0);
  }
}

// The network role's timers at their durations: what goes to the terminal
// when each expires, and the state the call or the leg is left in.
TEST_F(NetworkTr6Test, NetworkTimersExpireAtTheirDurations) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  OfferApp* app = Listen(line, a.dispatcher);
  CallParams params;
  params.Init();

  // T78: overlap sending without digits sends CALL SENT.
  From(a, Tr6(0x09, 0x05, Concat({Ie(0x6C, {0x81, '5'}), kTelephony})));
  RefPtr<Internal1TR6> call(dynamic_cast<Internal1TR6*>(a.dispatcher->FindCall(0x09)));
  ASSERT_TRUE(call);
  ASSERT_EQ(call->CallState(), St(S::OverlapSending));
  Advance(Internal1TR6::kT78Ms - 1);
  EXPECT_TRUE(a.link->Take().empty());
  Advance(1);
  const std::vector<Frame> sent = a.link->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][3], 0x02) << "CALL SENT";
  EXPECT_EQ(call->CallState(), St(S::CallSentSent));

  // T80: no answer to the network's DISC sends REL; T81 repeats it once,
  // then REL ACK ends the call.
  FakePlci* plci = app->plcis[0].get();
  For(plci, [&] { return call->DisconnectReq({kCoding1tr6, 0x3490}, params); });
  ASSERT_EQ(a.link->Take().size(), 1u);
  ASSERT_EQ(call->CallState(), St(S::DiscSent));
  Advance(Internal1TR6::kT80Ms - 1);
  EXPECT_TRUE(a.link->Take().empty());
  Advance(1);
  std::vector<Frame> rel = a.link->Take();
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0][3], 0x4D);
  EXPECT_EQ(call->CallState(), St(S::RelSent));
  Advance(Internal1TR6::kT81Ms);
  rel = a.link->Take();
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0][3], 0x4D) << "REL once more";
  Advance(Internal1TR6::kT81Ms);
  EXPECT_EQ(a.link->Take(), std::vector<Frame>{Tr6(0x89, 0x5A)});
  ExpectEnded(call);
  params.Free();
}

TEST_F(NetworkTr6Test, LegTimersReleaseTheirTerminals) {
  SetUpLine();
  Terminal a = AddTerminal(64);
  Terminal b = AddTerminal(65);
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<Internal1TR6> call = Dial(plci.get());
  ASSERT_TRUE(call);
  const uint8_t ref = Answer(call.get());
  const uint8_t ours = uint8_t(ref & 0x7F);
  // A asks for more digits (T70), B alerts.
  From(a, Tr6(ref, 0x0D));
  From(b, Tr6(ref, 0x01));
  EXPECT_EQ(call->LegCount(), 2);
  // T70 of A's leg: 20 s without progress release A's terminal.
  Advance(Internal1TR6Helper::kT70Ms - 1);
  EXPECT_TRUE(a.link->Take().empty());
  Advance(1);
  EXPECT_EQ(a.link->Take(), std::vector<Frame>{Tr6(ours, 0x4D)});
  EXPECT_EQ(call->LegCount(), 1) << "the leg told the call it ended";
  // T72: REL once more, then the leg ends without a word.
  Advance(Internal1TR6Helper::kT72Ms);
  EXPECT_EQ(a.link->Take(), std::vector<Frame>{Tr6(ours, 0x4D)});
  Advance(Internal1TR6Helper::kT72Ms);
  EXPECT_TRUE(a.link->Take().empty());
  EXPECT_EQ(a.dispatcher->CallCount(), 0);

  // T77: 240 s of alerting release B's terminal and clear the PLCI.
  EXPECT_EQ(call->CallState(), St(S::TerminalAlerts));
  Advance(Internal1TR6::kT77Ms - Internal1TR6Helper::kT70Ms - 2 * Internal1TR6Helper::kT72Ms - 1);
  EXPECT_TRUE(b.link->Take().empty());
  Advance(1);
  const std::vector<Frame> toB = b.link->Take();
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(toB[0][3], 0x4D);
  EXPECT_EQ(CausesOf(*plci).size(), 1u);
  From(b, Tr6(ref, 0x5A));
  ExpectEnded(call);
}

// ---------------------------------------------------------------------------
// Elements

TEST(Tr6Charge, ElementsByChargeType) {
  struct Case {
    uint16_t type;
    uint32_t amount;
    uint16_t multiplier;
    const char* currency;
    Frame element;
  } const cases[] = {
      {2, 150, 1, "EUR", {0x96, 0x1B, 0x0B, 0x81, 0x04, '1', '.', '5', '0', 0x82, 0x03, 'E', 'U', 'R'}},
      {3, 5, 0, "EUR", {0x96, 0x1B, 0x0C, 0x81, 0x05, '0', '.', '0', '0', '5', 0x82, 0x03, 'E', 'U', 'R'}},
      {2, 12, 4, "DM", {0x96, 0x1B, 0x0A, 0x81, 0x04, '1', '2', '0', '.', 0x82, 0x02, 'D', 'M'}},
      {2, 7, 3, "EUR", {0x96, 0x1B, 0x09, 0x81, 0x02, '7', '.', 0x82, 0x03, 'E', 'U', 'R'}},
      {0, 42, 0, "EUR", {0x96, 0x02, 0x03, 0x01, '4', '2'}},
      {1, 0, 0, "EUR", {0x96, 0x02, 0x02, 0x01, '0'}},
      {4, 42, 0, "EUR", {}},
      {0xFFFF, 42, 0, "EUR", {}},
  };
  for (const Case& c : cases) {
    CallParams params;
    params.Init();
    params.chargeType = c.type;
    params.chargeAmount = c.amount;
    params.chargeMultiplier = c.multiplier;
    params.currency = XString::FromBytes(reinterpret_cast<const uint8_t*>(c.currency), std::strlen(c.currency));
    const XString element = Internal1TR6::ChargeElement(params);
    EXPECT_EQ(BytesOf(element), c.element) << c.type << " " << c.amount << " " << c.multiplier;
    params.Free();
  }
}

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Tr6DateTime, IsTheLocalTimeAsDayMonthYearHourMinute) {
  constexpr uint64_t kUnixEpochAsSystemTime = 116444736000000000ull;
  struct Case {
    const char* tz;
    time_t unixTime;
    const char* text;
  } const cases[] = {
      {"UTC0", 1719837296, "01.07.24-12:34"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1705363199, "16.01.24-00:59"},
      {"UTC0", 946684799, "31.12.99-23:59"},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.tz);
    platform::TestClock::Install(0, kUnixEpochAsSystemTime + uint64_t(c.unixTime) * 10000000);
    const XString element = Internal1TR6::DateTimeElement();
    platform::TestClock::Uninstall();
    Frame expected{0x96, 0x03, 0x0E};
    expected.insert(expected.end(), c.text, c.text + 14);
    EXPECT_EQ(BytesOf(element), expected) << c.tz;
  }
}

}  // namespace
}  // namespace morvane::testing

namespace morvane::testing {
namespace {

// ---------------------------------------------------------------------------
// The walk: every cell of both tables, with every value their guards can
// take, ends without a crash and leaves no timer, channel, leg or call
// reference behind once the call ends.

class WalkCall : public Internal1TR6 {
 public:
  WalkCall(Controller* line, Dispatch* dispatcher) : Internal1TR6(line, dispatcher, -1) {}
  void Enter(uint8_t state, unsigned flags) {
    state_ = state;
    broadcast_ = flags & 1;
    setupRepeated_ = (flags >> 1) & 1;
    causeStored_ = (flags >> 2) & 1;
    releaseRepeated_ = (flags >> 3) & 1;
    dialTone_ = (flags >> 4) & 1;
    tones_ = 1;
  }
  void TakeChannel(Controller* line) {
    SetChannelObject(line->AllocateBChannel(1));
    SetChannelNumber(1);
  }
  void Bind() { BindContextPLCI(); }
  void Finish() { End(); }
};

class WalkLeg : public Internal1TR6Helper {
 public:
  WalkLeg(Controller* line, Dispatch* dispatcher, Internal1TR6* main, uint16_t value)
      : Internal1TR6Helper(line, dispatcher, main, value) {}
  void Enter(uint8_t state, bool repeated) {
    state_ = state;
    releaseRepeated_ = repeated ? 1 : 0;
  }
};

struct WalkInput {
  uint16_t parameter;
  Frame elements;
  unsigned flags;
};

const WalkInput kWalkInputs[] = {
    {0, {}, 0},
    {0, Concat({Ie(0x08, {0x90}), {0xA1}, Ie(0x70, Digits(0x81, "12"))}), 0x1F},
    {0x3490, Concat({Ie(0x18, {0x8A}), Ie(0x20, {0x00, 0x10, 0x01, 0x00})}), 0x05},
    {3, Ie(0x08, {}), 0x0A},
    {0, Ie(0x20, {0x00, 0x0F, 0x01, 0x00, 0x09}), 0x02},
    {0, Ie(0x18, {0xA9, 0x83}), 0x04},
};

TEST_F(NetworkTr6Test, EveryCellOfTheCallTableEndsCleanly) {
  const StateTableView table = kInternal1tr6Table.View();
  for (const uint32_t lineType : {0u, 1u}) {
    line = MakeLine({Dword(cfgkey::DChanProt, 4), Dword(cfgkey::NTMode, 1), Dword(cfgkey::LineType, lineType)}, 2,
                    true, pipe_.Near());
    Terminal terminal = AddTerminal(64);
    ASSERT_NE(terminal.dispatcher, nullptr);
    const int32_t targets = MsgTarget::LiveTargets();
    int cells = 0;
    for (unsigned event = 0; event < Machine::kEventCount; ++event) {
      for (unsigned state = 0; state < Machine::kStateCount; ++state) {
        if (table.CellFor(event, state) == kIgnoredCell) continue;
        ++cells;
        for (const WalkInput& in : kWalkInputs) {
          SCOPED_TRACE(::testing::Message() << "line type " << lineType << ", state " << Machine::kStateNames[state]
                                            << ", event " << EventNameOf<Machine>(event) << ", flags " << in.flags);
          {
            RefPtr<FakePlci> plci = NewPlci(line);
            RefPtr<WalkCall> call(new (MORVANE_HERE) WalkCall(line, terminal.dispatcher));
            AsPlci(plci.get(), [&] { call->Bind(); });
            call->TakeChannel(line);
            call->Enter(uint8_t(state), in.flags);
            if (state == St(S::Released)) call->Finish();
            if (event >= 55 && event <= 76) {
              call->OnEvent(uint16_t(event), uint16_t(in.elements.size()),
                            in.elements.empty() ? nullptr : in.elements.data());
            } else {
              call->RunEvent(uint16_t(event), in.parameter, X(in.elements));
            }
            Settle();
            // REL from the terminal, then the loss of the link, end every state.
            if (call->CallState() != St(S::Released)) call->OnEvent(69, 0, nullptr);
            if (call->CallState() != St(S::Released)) call->RunEvent(6, 0x3302);
            if (call->CallState() == St(S::BroadcastAbort)) call->RunEvent(84, 0);
            Settle();
            EXPECT_EQ(call->CallState(), St(S::Released));
            EXPECT_FALSE(call->AnyTimerRunning());
            EXPECT_FALSE(call->OwnsReference());
            EXPECT_EQ(call->LegCount(), 0);
          }
          Settle();
          EXPECT_EQ(line->ChannelsTaken(), 0);
          EXPECT_EQ(line->BusyMask32() & line->UsableMask32(), 0u);
          EXPECT_EQ(terminal.dispatcher->CallCount(), 0);
          EXPECT_EQ(MsgTarget::LiveTargets(), targets);
          if (HasFailure()) return;
          terminal.link->Take();
        }
      }
    }
    EXPECT_GT(cells, 300);
  }
}

TEST_F(NetworkTr6Test, EveryCellOfTheLegTableEndsCleanly) {
  using Leg = Internal1tr6LegMachine;
  const StateTableView table = kInternal1tr6LegTable.View();
  SetUpLine();
  Terminal terminal = AddTerminal(64);
  ASSERT_NE(terminal.dispatcher, nullptr);
  const int32_t targets = MsgTarget::LiveTargets();
  for (unsigned event = 0; event < Leg::kEventCount; ++event) {
    for (unsigned state = 0; state < Leg::kStateCount; ++state) {
      if (table.CellFor(event, state) == kIgnoredCell) continue;
      for (const bool repeated : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "state " << Leg::kStateNames[state] << ", event "
                                          << EventNameOf<Leg>(event) << ", repeated " << repeated);
        {
          RefPtr<FakePlci> plci = NewPlci(line);
          RefPtr<WalkCall> call(new (MORVANE_HERE) WalkCall(line, nullptr));
          AsPlci(plci.get(), [&] { call->Bind(); });
          call->Enter(St(S::SetupSent), 1);
          RefPtr<WalkLeg> leg(new (MORVANE_HERE) WalkLeg(line, terminal.dispatcher, call.get(), Answer(call.get())));
          leg->Enter(uint8_t(state), repeated);
          const Frame cause = Ie(0x08, {0x90});
          leg->OnEvent(uint16_t(event), uint16_t(cause.size()), cause.data());
          Settle();
          // The terminal's REL ends the leg in every state; the call ends
          // with the loss of its link.
          if (leg->OwnsReference()) leg->OnEvent(62, 0, nullptr);
          Settle();
          EXPECT_FALSE(leg->OwnsReference());
          EXPECT_FALSE(leg->TimerRunning(70) || leg->TimerRunning(71) || leg->TimerRunning(72));
          if (call->CallState() != St(S::Released)) call->RunEvent(6, 0x3302);
          if (call->CallState() == St(S::BroadcastAbort)) call->RunEvent(84, 0);
          Settle();
          EXPECT_EQ(call->LegCount(), 0);
          EXPECT_FALSE(call->OwnsReference());
        }
        Settle();
        EXPECT_EQ(terminal.dispatcher->CallCount(), 0);
        EXPECT_EQ(CallRefTable::TableCount(), 0);
        EXPECT_EQ(MsgTarget::LiveTargets(), targets);
        if (HasFailure()) return;
        terminal.link->Take();
        Broadcast();
      }
    }
  }
}

}  // namespace
}  // namespace morvane::testing
