// ctest-labels: dss1 e2e
// Our network role against an independent Q.931 stack: two instances of
// Debian's libpri are terminals (point-to-multipoint, TEIs assigned by our
// LAPD) on one basic-rate bus, the bridged D channel of a line with NTMode 1.
// A call to the terminals goes out to both; the first CONNECT wins and the
// other terminal is released with cause 26; a call nobody answers gets its
// SETUP twice and ends with cause 18; a terminal's own call reaches the
// listening application and is answered. Our timers run on the test's
// clock; libpri keeps the wall clock and never needs its own timers here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "morvane/signalling/intdss1.h"
#include "tests/signalling/dss1_libpri_env.h"
#include "tests/signalling/network_bus_env.h"

namespace morvane::testing {
namespace {

using S = InternalDss1Machine::State;
uint8_t St(S s) { return uint8_t(s); }

// One libpri terminal on the bus.
class Terminal : public LibpriPeer {
 public:
  explicit Terminal(int fd) : LibpriPeer(fd, PRI_CPE, PRI_SWITCH_EUROISDN_E1, LibpriLine::kBasicRateBus) {}

  // The TEI the terminal's own call-control frames carry (127 before it
  // sent any).
  uint8_t Tei() const {
    for (const Frame& f : sent)
      if (f.size() >= 3 && (f[0] >> 2) == 0) return uint8_t(f[1] >> 1);
    return 127;
  }
  // The layer-3 messages (message type octets) we sent this terminal in I
  // frames to its TEI or in broadcast UI frames; the bus carries the other
  // terminals' frames too.
  std::vector<uint8_t> MessagesReceived() const {
    std::vector<uint8_t> types;
    const uint8_t tei = Tei();
    for (const Frame& f : received) {
      const bool sapi0 = f.size() >= 3 && (f[0] >> 2) == 0 && ((f[1] >> 1) == tei || (f[1] >> 1) == 127);
      const size_t header = f.size() >= 3 && f[2] == 0x03 ? 3 : 4;  // UI or I
      if (!sapi0 || (f[2] != 0x03 && (f[2] & 0x01))) continue;
      if (f.size() < header + 3 || f[header] != 0x08) continue;
      const size_t typeAt = header + 2 + (f[header + 1] & 0x0F);
      if (typeAt < f.size()) types.push_back(f[typeAt]);
    }
    return types;
  }
};

class NetworkAgainstLibpri : public Dss1AgainstLibpri {
 protected:
  void SetUp() override {
    Dss1AgainstLibpri::SetUp();
    line = MakeLine({Dword(cfgkey::NTMode, 1), Dword(cfgkey::Layer2State, 2)}, 2, true, pipes_[0].Near());
    ASSERT_NE(line, nullptr);
    ASSERT_TRUE(line->bridge);
    for (size_t i = 1; i < pipes_.size(); ++i) line->bridge->AddFarEnd(pipes_[i].Near());
    for (size_t i = 0; i < pipes_.size(); ++i) terminals_[i].emplace(pipes_[i].Far());
    for (auto& t : terminals_) ASSERT_NE(t->Pri(), nullptr);
    // Each terminal asks for its TEI and establishes its data link at once;
    // the bus hears both assignments, and each keeps its own.
    Exchange();
    ASSERT_NE(T(0).Tei(), 127) << Log();
    ASSERT_NE(T(1).Tei(), 127) << Log();
    ASSERT_NE(T(0).Tei(), T(1).Tei());
    dispatcher = DispatcherOf(line);
    ASSERT_NE(dispatcher, nullptr);
    app = Listen(line, dispatcher);
  }

  Terminal& T(size_t i) { return *terminals_[i]; }

  bool PumpPeers() override {
    bool busy = false;
    for (auto& t : terminals_)
      if (t && t->Pump()) busy = true;
    return busy;
  }

  // A speech call of the PLCI to the terminals.
  RefPtr<InternalDSS1> Dial(FakePlci* plci) {
    return DialFromLine<InternalDSS1>(line, plci, [this](FakePlci* p, InternalDSS1* call, ConnectRequest& request) {
      Connect(p, call, request);
    });
  }

  std::array<FramePipe, 2> pipes_;
  std::array<std::optional<Terminal>, 2> terminals_;
};

TEST_F(NetworkAgainstLibpri, FirstConnectWinsAndTheOtherTerminalGetsCause26) {
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<InternalDSS1> call = Dial(plci.get());
  ASSERT_TRUE(call);
  const LibpriEvent* ringA = T(0).Find(PRI_EVENT_RING);
  const LibpriEvent* ringB = T(1).Find(PRI_EVENT_RING);
  ASSERT_NE(ringA, nullptr) << Log();
  ASSERT_NE(ringB, nullptr) << Log();
  q931_call* a = ringA->call;
  q931_call* b = ringB->call;
  ASSERT_EQ(pri_acknowledge(T(0).Pri(), a, ringA->channel, 0), 0);
  ASSERT_EQ(pri_acknowledge(T(1).Pri(), b, ringB->channel, 0), 0);
  Exchange();
  EXPECT_EQ(call->CallState(), St(S::CallReceived)) << Log();
  EXPECT_EQ(call->LegCount(), 2) << Log();
  EXPECT_EQ(plci->log.connectActive, 0);

  // B connects first: it gets CONNECT ACKNOWLEDGE, A a RELEASE with cause
  // 26, which its RELEASE COMPLETE answers.
  ASSERT_EQ(pri_answer(T(1).Pri(), b, ringB->channel, 0), 0);
  Exchange();
  EXPECT_EQ(call->CallState(), St(S::Active)) << Log();
  EXPECT_EQ(plci->log.connectActive, 1);
  const LibpriEvent* lost = T(0).Find(PRI_EVENT_HANGUP);
  ASSERT_NE(lost, nullptr) << Log();
  EXPECT_EQ(lost->cause, PRI_CAUSE_NONSELECTED_USER_CLEARING);
  EXPECT_EQ(T(1).Find(PRI_EVENT_HANGUP), nullptr) << Log();
  const std::vector<uint8_t> toB = T(1).MessagesReceived();
  EXPECT_EQ(std::count(toB.begin(), toB.end(), uint8_t(0x0F)), 1) << "one CONNECT ACKNOWLEDGE to the winner";
  const std::vector<uint8_t> toA = T(0).MessagesReceived();
  EXPECT_EQ(std::count(toA.begin(), toA.end(), uint8_t(0x4D)), 1) << "one RELEASE to the other terminal";
  EXPECT_EQ(std::count(toA.begin(), toA.end(), uint8_t(0x0F)), 0);
  EXPECT_EQ(call->LegCount(), 1) << "A stays listed until its terminal answers";
  AnswerHangups(T(0), a);
  EXPECT_EQ(call->LegCount(), 0) << "A's RELEASE COMPLETE ended its leg";
  EXPECT_EQ(line->ChannelsTaken(), 1);

  // The winner hangs up: DISCONNECT, the application releases, RELEASE,
  // RELEASE COMPLETE.
  ASSERT_EQ(pri_hangup(T(1).Pri(), b, PRI_CAUSE_NORMAL_CLEARING), 0);
  Exchange();
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3490})) << Log();
  CallParams params;
  params.Init();
  For(plci.get(), [&] { call->ReleaseCall(params); });
  params.Free();
  AnswerHangups(T(1), b);
  EXPECT_EQ(call->CallState(), St(S::Released)) << Log();
  EXPECT_FALSE(call->AnyTimerRunning());
  EXPECT_EQ(line->ChannelsTaken(), 0);
  call.Reset();
}

TEST_F(NetworkAgainstLibpri, UnansweredCallGetsItsSetupTwiceThenCause18) {
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<InternalDSS1> call = Dial(plci.get());
  ASSERT_TRUE(call);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(T(i).MessagesReceived(), std::vector<uint8_t>{0x05}) << i;
  Pass(InternalDSS1::kT303Ms);
  // T303 repeats the SETUP once, to every terminal.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(T(i).MessagesReceived(), (std::vector<uint8_t>{0x05, 0x05})) << i;
  EXPECT_EQ(call->CallState(), St(S::CallPresent));
  EXPECT_TRUE(plci->log.disconnects.empty());
  Pass(InternalDSS1::kT303Ms);
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3492})) << Log();
  EXPECT_EQ(call->CallState(), St(S::CallAbort));
  EXPECT_EQ(line->ChannelsTaken(), 0);
  // T312 (restarted with the second SETUP) ends the call; nothing more
  // went to the terminals.
  Pass(InternalDSS1::kT312Ms);
  EXPECT_EQ(call->CallState(), St(S::Released));
  EXPECT_FALSE(call->AnyTimerRunning());
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(T(i).MessagesReceived(), (std::vector<uint8_t>{0x05, 0x05})) << i;
  call.Reset();
}

TEST_F(NetworkAgainstLibpri, TerminalCallReachesTheApplicationAndIsAnswered) {
  LibpriCall request;
  request.called = "4711";
  request.calling = "12";
  q931_call* outgoing = T(0).Place(request);
  ASSERT_NE(outgoing, nullptr) << Log();
  Exchange();

  ASSERT_EQ(app->offers, 1) << Log();
  ASSERT_EQ(app->plcis.size(), 1u);
  EXPECT_EQ(BytesOf(app->calledNumbers[0]), Digits(0x80, "4711"));
  FakePlci* plci = app->plcis[0].get();
  RefPtr<InternalDSS1> call(dynamic_cast<InternalDSS1*>(app->calls[0]));
  ASSERT_TRUE(call);
  // Sending complete: the network proceeds at once, on the channel it chose.
  const LibpriEvent* proceeding = T(0).Find(PRI_EVENT_PROCEEDING);
  ASSERT_NE(proceeding, nullptr) << Log();
  EXPECT_EQ(call->CallState(), St(S::OutgoingProceeding));
  EXPECT_GE(proceeding->channel, 1);
  EXPECT_EQ(line->ChannelsTaken(), 1);

  CallParams params;
  params.Init();
  For(plci, [&] { call->AlertReq(params); });
  EXPECT_NE(T(0).Find(PRI_EVENT_RINGING), nullptr) << Log();
  ServiceRecord service;
  service.Init(2);
  NumberRecord numbers;
  numbers.Init(2);
  For(plci, [&] { call->AcceptCall(service, numbers, params); });
  service.Free();
  numbers.Free();
  EXPECT_NE(T(0).Find(PRI_EVENT_ANSWER), nullptr) << Log();
  EXPECT_EQ(call->CallState(), St(S::Active)) << Log();
  EXPECT_EQ(plci->log.connectActive, 1);
  // The other terminal never heard of the call.
  EXPECT_TRUE(T(1).MessagesReceived().empty());

  // The application clears.
  For(plci, [&] { call->DisconnectReq({kCodingEtsi, 0x3490}, params); });
  params.Free();
  const LibpriEvent* hangup = T(0).Find(PRI_EVENT_HANGUP_REQ);
  ASSERT_NE(hangup, nullptr) << Log();
  EXPECT_EQ(hangup->cause, PRI_CAUSE_NORMAL_CLEARING);
  AnswerHangups(T(0), outgoing);
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3490})) << Log();
  EXPECT_EQ(call->CallState(), St(S::Released)) << Log();
  EXPECT_FALSE(call->AnyTimerRunning());
  EXPECT_EQ(line->ChannelsTaken(), 0);
  call.Reset();
}

}  // namespace
}  // namespace morvane::testing
