// ctest-labels: 1tr6 signalling
// Two user-role 1TR6 stacks of ours as terminals on one basic-rate bus of
// our network line: the bridged D channel of the network line fanned out to
// the D channels of two user lines, real LAPD with TEI assignment on all
// three. The network's call to the terminals reaches both; each alerts and
// gets a leg; the first CONN wins and the other terminal is released with
// cause BE. Unanswered, the SETUP goes out twice, the PLCI hears 0x34BA and
// T84 ends the call. Time moves only on the settable clock.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "morvane/signalling/1tr6.h"
#include "morvane/signalling/ext1tr6.h"
#include "morvane/signalling/int1tr6.h"
#include "tests/signalling/dss1_libpri_env.h"
#include "tests/signalling/network_bus_env.h"

namespace morvane::testing {
namespace {

using NetState = Internal1tr6Machine::State;
using UserState = External1tr6Machine::State;

class Tr6Bus : public Dss1AgainstLibpri {
 protected:
  void SetUp() override {
    Dss1AgainstLibpri::SetUp();
    Install1tr6();
    line = MakeLine({Dword(cfgkey::DChanProt, 4), Dword(cfgkey::NTMode, 1), Dword(cfgkey::Layer2State, 2)}, 2, true,
                    pipes_[0].Near());
    ASSERT_TRUE(line && line->bridge);
    line->bridge->AddFarEnd(pipes_[1].Near());
    for (size_t i = 0; i < terminals_.size(); ++i) {
      terminals_[i] = MakeLine({Dword(cfgkey::DChanProt, 4), Dword(cfgkey::Layer2State, 2)}, 2, false,
                               pipes_[i].Far());
      ASSERT_TRUE(terminals_[i] && terminals_[i]->bridge);
      userDispatchers_[i] = dynamic_cast<Dispatch1TR6*>(terminals_[i]->GetDispatcher(LinkAddress()).target);
      ASSERT_NE(userDispatchers_[i], nullptr);
    }
    Pass(2000);
    for (Dispatch1TR6* d : userDispatchers_) ASSERT_EQ(d->GetLinkState(), Dispatch::kUp) << "TEI and link";
  }

  bool PumpPeers() override {
    bool busy = false;
    for (Dss1Line* t : terminals_)
      if (t && t->bridge && t->bridge->Pump()) busy = true;
    return busy;
  }

  RefPtr<Internal1TR6> Dial(FakePlci* plci) {
    return DialFromLine<Internal1TR6>(line, plci, [this](FakePlci* p, Internal1TR6* call, ConnectRequest& request) {
      Connect(p, call, request);
    });
  }

  // The user-side call the terminal made of the network's SETUP, held
  // from its offer on (the application keeps it uncounted).
  External1TR6* UserCall(size_t i) {
    if (!userCalls_[i] && apps_[i] && !apps_[i]->calls.empty())
      userCalls_[i] = dynamic_cast<External1TR6*>(apps_[i]->calls.back());
    return userCalls_[i].get();
  }
  void TearDown() override {
    for (RefPtr<External1TR6>& c : userCalls_) c.Reset();
    // The terminals' lines go out of service first: their data links and
    // dispatchers let go.
    for (Dss1Line* t : terminals_) {
      if (t) t->SetControllerState(0);
    }
    Exchange();
    Dss1AgainstLibpri::TearDown();
  }

  std::array<FramePipe, 2> pipes_;
  std::array<Dss1Line*, 2> terminals_{};
  std::array<Dispatch1TR6*, 2> userDispatchers_{};
  std::array<OfferApp*, 2> apps_{};
  std::array<RefPtr<External1TR6>, 2> userCalls_;
};

TEST_F(Tr6Bus, BothTerminalsAlertAndTheFirstConnWins) {
  for (size_t i = 0; i < 2; ++i) apps_[i] = Listen(terminals_[i], userDispatchers_[i]);
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<Internal1TR6> call = Dial(plci.get());
  ASSERT_TRUE(call);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(apps_[i]->offers, 1) << "terminal " << i;
    ASSERT_NE(UserCall(i), nullptr);
    EXPECT_EQ(UserCall(i)->CallState(), uint8_t(UserState::Offered));
  }
  CallParams params;
  params.Init();
  for (size_t i = 0; i < 2; ++i) For(apps_[i]->plcis[0].get(), [&] { UserCall(i)->AlertReq(params); });
  EXPECT_EQ(call->CallState(), uint8_t(NetState::TerminalAlerts));
  EXPECT_EQ(call->LegCount(), 2);

  ConnectRequest accept;
  For(apps_[1]->plcis[0].get(),
      [&] { UserCall(1)->AcceptCall(accept.service, accept.numbers, accept.params); });
  Pass(500);
  EXPECT_EQ(call->CallState(), uint8_t(NetState::Active));
  EXPECT_EQ(plci->log.connectActive, 1);
  EXPECT_EQ(UserCall(1)->CallState(), uint8_t(UserState::Active));
  EXPECT_EQ(apps_[1]->plcis[0]->log.connectActive, 1);
  // The other terminal was released with cause BE and its leg has ended.
  EXPECT_EQ(UserCall(0)->CallState(), uint8_t(UserState::Released));
  EXPECT_EQ(CausesOf(*apps_[0]->plcis[0]), (std::vector<uint16_t>{0x34BE}));
  EXPECT_EQ(call->LegCount(), 0);

  // The winner clears.
  For(apps_[1]->plcis[0].get(), [&] { UserCall(1)->DisconnectReq({kCoding1tr6, 0x3490}, params); });
  Pass(200);
  EXPECT_EQ(call->CallState(), uint8_t(NetState::DiscReceived));
  For(plci.get(), [&] { call->ReleaseCall(params); });
  Pass(200);
  EXPECT_EQ(call->CallState(), uint8_t(NetState::Released));
  EXPECT_EQ(UserCall(1)->CallState(), uint8_t(UserState::Released));
  params.Free();
  Pass(Internal1TR6::kT84Ms);
  EXPECT_FALSE(call->AnyTimerRunning());
  EXPECT_EQ(line->ChannelsTaken(), 0);
  for (Dss1Line* t : terminals_) EXPECT_EQ(t->ChannelsTaken(), 0);
}

TEST_F(Tr6Bus, AnUnansweredCallIsSetUpTwiceThenEndedByT84) {
  RefPtr<FakePlci> plci = NewPlci(line);
  const int sentBefore = line->bridge->sent;
  RefPtr<Internal1TR6> call = Dial(plci.get());
  ASSERT_TRUE(call);
  EXPECT_EQ(line->bridge->sent - sentBefore, 1) << "one SETUP on the broadcast link";
  Pass(Internal1TR6::kT79Ms);
  EXPECT_EQ(line->bridge->sent - sentBefore, 2) << "T79 sent it once more";
  Pass(Internal1TR6::kT79Ms);
  EXPECT_EQ(call->CallState(), uint8_t(NetState::BroadcastAbort));
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x34BA}));
  Pass(Internal1TR6::kT84Ms);
  EXPECT_EQ(call->CallState(), uint8_t(NetState::Released));
  EXPECT_FALSE(call->AnyTimerRunning());
  EXPECT_EQ(line->ChannelsTaken(), 0);
  for (Dispatch1TR6* d : userDispatchers_) EXPECT_EQ(d->CallCount(), 0) << "the terminals' offers ended on T9";
}

}  // namespace
}  // namespace morvane::testing
