// Shared by the DSS1 tests against libpri: a line of ours (real LAPD) whose
// bridged D channel leads to libpri peers, the two sides taking turns with
// time standing still, the line's listening application, and libpri's
// hangups answered as a telephone or a switch answers them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "morvane/signalling/lapd.h"
#include "tests/signalling/dss1_env.h"
#include "tests/signalling/libpri_peer.h"

namespace morvane::testing {

class Dss1AgainstLibpri : public Dss1Test {
 protected:
  void SetUp() override {
    Dss1Test::SetUp();
    InstallLapd();
    LibpriLog().clear();
  }

  void TearDown() override {
    for (auto& [d, a] : listening_) d->RemoveListener(a);
    listening_.clear();
    if (line) {
      line->SetControllerState(0);
      Exchange();
    }
    Dss1Test::TearDown();
    ProtocolFactories() = ChannelProtocolFactories();
  }

  // The peers' turn: true when any had something to do.
  virtual bool PumpPeers() = 0;
  // What our side does after the driver's work in each turn.
  virtual void AfterOurTurn() {}

  // Our side and the peers take turns until nobody has anything to do;
  // time stands still.
  void Exchange() {
    TakeTurns(
        [this] {
          RunWorkerUntilIdle();
          AfterOurTurn();
        },
        [this] {
          bool busy = line && line->bridge && line->bridge->Pump();
          if (PumpPeers()) busy = true;
          return busy;
        },
        200);
  }
  void Pass(uint64_t ms, uint64_t step = 100) { PassInSteps(ms, step, [this] { Exchange(); }); }

  static std::string Log() { return LibpriSaid(); }

  // The peer's application answers libpri's hangup events of the call with
  // its own hangup, which completes the clearing.
  void AnswerHangups(LibpriPeer& peer, q931_call* call) {
    for (int round = 0; round < 4 && peer.AnswerHangups(call); ++round) Exchange();
  }

  // Our user side once its bridged link came up by itself (Layer2State 2)
  // and the time a user side gives its network passed: the dispatcher, up,
  // and the application listening on it.
  void AwaitUserLink() {
    Exchange();
    dispatcher = DispatchDSS1::ForController(line);
    ASSERT_NE(dispatcher, nullptr) << Log();
    Pass(DispatchDSS1::kLinkReadyWaitMs);
    ASSERT_EQ(dispatcher->GetLinkState(), Dispatch::kUp) << Log();
    app = Listen(line, dispatcher);
  }

  // The PLCI's CONNECT_REQ on `call`, driven until the peers have it.
  template <typename Call>
  void Connect(FakePlci* plci, Call* call, ConnectRequest& request) {
    request.SendTo(call, plci);
    Exchange();
  }

  template <typename Request>
  void For(FakePlci* plci, Request request) {
    AsPlci(plci, request);
    Exchange();
  }

  Dss1Line* line = nullptr;
  DispatchDSS1* dispatcher = nullptr;
  OfferApp* app = nullptr;
};

// Our network-role basic-rate line with one libpri terminal on its bus,
// the terminal's facility support on, and what else the test switches on.
class LibpriTerminalTest : public Dss1AgainstLibpri {
 protected:
  void SetUp() override {
    Dss1AgainstLibpri::SetUp();
    line = MakeLine({Dword(cfgkey::NTMode, 1), Dword(cfgkey::Layer2State, 2)}, 2, true, pipe_.Near());
    ASSERT_NE(line, nullptr);
    terminal_.emplace(pipe_.Far(), PRI_CPE, PRI_SWITCH_EUROISDN_E1, LibpriLine::kBasicRateBus);
    ASSERT_NE(terminal_->Pri(), nullptr);
    pri_facility_enable(terminal_->Pri());
    EnableTerminalFeatures(terminal_->Pri());
    Exchange();
    dispatcher = DispatcherOf(line);
    ASSERT_NE(dispatcher, nullptr);
    app = Listen(line, dispatcher);
  }

  virtual void EnableTerminalFeatures(pri* terminal) = 0;
  bool PumpPeers() override { return terminal_ && terminal_->Pump(); }

  // The terminal's call from "12" to "4711", offered to the listening
  // application; libpri's call, or nullptr with the failure reported.
  q931_call* TerminalCalls() {
    LibpriCall request;
    request.called = "4711";
    request.calling = "12";
    q931_call* outgoing = terminal_->Place(request);
    if (outgoing == nullptr) {
      ADD_FAILURE() << "libpri placed no call\n" << Log();
      return nullptr;
    }
    Exchange();
    if (app->plcis.size() != 1u) {
      ADD_FAILURE() << "the call was offered to " << app->plcis.size() << " PLCIs\n" << Log();
      return nullptr;
    }
    return outgoing;
  }

  FramePipe pipe_;
  std::optional<LibpriPeer> terminal_;
};

}  // namespace morvane::testing
