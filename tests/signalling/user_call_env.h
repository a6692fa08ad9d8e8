// Shared by the tests of a user-role DSS1 line against a scripted network:
// the line with its fake link up, frames from the network, what the line
// sent, and outgoing calls placed, connected and cleared the way a network
// does it.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "morvane/signalling/extdss1.h"
#include "tests/signalling/dss1_env.h"

namespace morvane::testing {

// `frame` (a table's message with a placeholder call reference) on the call
// reference `callRef`.
inline Frame OnCall(Frame frame, uint8_t callRef) {
  if (frame.size() > 2) frame[2] = callRef;
  return frame;
}

// An outgoing call, the PLCI that placed it and the call reference the
// network uses for it.
struct UserCall {
  RefPtr<FakePlci> plci;
  RefPtr<ExternalDSS1> call;
  uint8_t ref = 0;
};

// A user-role line whose one data link the test drives.
class UserLineTest : public Dss1Test {
 protected:
  // The line switched on with these CFG_LINE options, its link up (a
  // primary-rate line gives its network two seconds after layer 2) and
  // whatever the link's start sent taken away.
  void OpenLine(std::initializer_list<testing::Bytes> options, uint32_t channels = 2) {
    line = MakeLine(options, channels);
    dispatcher = DispatcherOf(line);
    ASSERT_NE(dispatcher, nullptr);
    link = LinkOf(dispatcher);
    link->Up();
    Advance(DispatchDSS1::kLinkReadyWaitMs);
    link->Take();
  }

  Dss1Line* line = nullptr;
  DispatchDSS1* dispatcher = nullptr;
  FakeLink* link = nullptr;
};

// The calls on such a line, with the network scripted frame by frame.
class UserCallTest : public UserLineTest {
 protected:

  // A frame from the network, and all it sets off.
  void Network(const Frame& frame) {
    link->Deliver(frame);
    Settle();
  }
  // What the line sent since the last look.
  std::vector<Frame> Sent() {
    Settle();
    return link->Take();
  }
  // The call reference of the last call as the line sends it.
  uint8_t Ours() const { return uint8_t(ref & 0x7F); }

  RefPtr<ExternalDSS1> NewCall() {
    return RefPtr<ExternalDSS1>(dynamic_cast<ExternalDSS1*>(dispatcher->CreateCallRef()));
  }

  // The PLCI's call to `called`, its SETUP taken away; `ref` becomes the
  // network's call reference for it.
  RefPtr<ExternalDSS1> PlaceCall(FakePlci* plci, const char* called) {
    RefPtr<ExternalDSS1> call = NewCall();
    EXPECT_TRUE(call);
    if (!call) return call;
    ConnectRequest request;
    request.service.SetCIP(line->GetBearerVariant(), 1);
    request.numbers.numbers[NumberRecord::kCalledNumber] = X(Digits(0x80, called));
    request.SendTo(call.get(), plci);
    Settle();
    link->Take();
    ref = uint8_t(call->CallRefKey() | 0x80);
    return call;
  }

  // Our call, proceeding on B1 and answered by a CONNECT that carries
  // `connectElements`; what the line answered is taken away.
  RefPtr<ExternalDSS1> ConnectedCall(FakePlci* plci, const Frame& connectElements = {}) {
    RefPtr<ExternalDSS1> call = PlaceCall(plci, "123");
    if (!call) return call;
    Network(Msg(ref, 0x02, Ie(0x18, {0x89})));
    Network(Msg(ref, 0x07, connectElements));
    link->Take();
    return call;
  }
  // A connected call with a PLCI of its own.
  UserCall ConnectedParty() {
    UserCall party;
    party.plci = NewPlci(line);
    party.call = ConnectedCall(party.plci.get());
    party.ref = ref;
    return party;
  }

  // The clearing of a call the network has disconnected: the PLCI's
  // release, the network's RELEASE COMPLETE; the call is let go.
  void FinishClearing(FakePlci* plci, RefPtr<ExternalDSS1>& call, uint8_t callRef) {
    CallParams release;
    release.Init();
    AsPlci(plci, [&] { call->ReleaseCall(release); });
    release.Free();
    Settle();
    Network(Msg(callRef, 0x5A));
    call.Reset();
  }
  // The network disconnects the call (cause 16) and it is cleared.
  void EndCall(FakePlci* plci, RefPtr<ExternalDSS1>& call, uint8_t callRef) {
    Network(Msg(callRef, 0x45, CauseIe(0x90)));
    FinishClearing(plci, call, callRef);
  }
  void EndCall(UserCall& party) { EndCall(party.plci.get(), party.call, party.ref); }

  uint8_t ref = 0;
};

}  // namespace morvane::testing
