// Shared by the DSS1 tests against libpri: a line of ours (real LAPD) whose
// bridged D channel leads to libpri peers, the two sides taking turns with
// time standing still, the line's listening application, and libpri's
// hangups answered as a telephone or a switch answers them.
#pragma once
#include <cstdint>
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

}  // namespace morvane::testing
