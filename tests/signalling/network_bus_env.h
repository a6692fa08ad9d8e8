// Shared by the tests of the network role, DSS1 and 1TR6 alike: the line's
// own outgoing speech call, and a basic-rate bus of scripted terminals
// whose data links are fakes the test drives, with the broadcast link read
// off the bridge's far end.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "morvane/signalling/1tr6.h"
#include "morvane/signalling/dss1.h"
#include "morvane/signalling/int1tr6.h"
#include "morvane/signalling/int1tr6_machine.h"
#include "morvane/signalling/intdss1.h"
#include "morvane/signalling/intdss1_machine.h"
#include "tests/signalling/dss1_env.h"

namespace morvane::testing {

// What differs between the protocols' network-role calls: the dispatcher
// of a terminal's link, and how a speech call to "12" is asked for.
template <typename Call>
struct NetworkProtocol;

template <>
struct NetworkProtocol<InternalDSS1> {
  using Dispatcher = DispatchDSS1;
  static constexpr uint8_t kReleased = uint8_t(InternalDss1Machine::State::Released);
  static ObjectOrInfo FindOrCreate(Controller* line, const LinkAddress& address) {
    return FindOrCreateDispatchDSS1(line, address);
  }
  static void SpeechCallTo12(ConnectRequest* request) {
    request->service.bc = X(kSpeechBc);
    request->numbers.numbers[NumberRecord::kCalledNumber] = X(Digits(0x80, "12"));
  }
};

template <>
struct NetworkProtocol<Internal1TR6> {
  using Dispatcher = Dispatch1TR6;
  static constexpr uint8_t kReleased = uint8_t(Internal1tr6Machine::State::Released);
  static ObjectOrInfo FindOrCreate(Controller* line, const LinkAddress& address) {
    return FindOrCreateDispatch1TR6(line, address);
  }
  static void SpeechCallTo12(ConnectRequest* request) {
    request->service.service1tr6 = 0x0101;
    request->numbers.numbers[NumberRecord::kCalledNumber] = X(Digits(0x81, "12"));
  }
};

// A PLCI's outgoing speech call to "12" on a network-role line: the line's
// new call, its CONNECT_REQ handed on by `send(plci, call, request)`.
template <typename Call, typename Send>
RefPtr<Call> DialFromLine(Controller* line, FakePlci* plci, Send send) {
  RefPtr<Call> call(dynamic_cast<Call*>(line->CreateCall(LinkAddress()).target));
  EXPECT_TRUE(call);
  if (!call) return call;
  ConnectRequest request;
  NetworkProtocol<Call>::SpeechCallTo12(&request);
  send(plci, call.get(), request);
  return call;
}

template <typename Call>
class NetworkBusTest : public Dss1Test {
 protected:
  using Dispatcher = typename NetworkProtocol<Call>::Dispatcher;

  // One terminal on the bus: its own data link (TEI) and dispatcher.
  struct Terminal {
    Dispatcher* dispatcher = nullptr;
    FakeLink* link = nullptr;
  };

  // The line in the network role with these CFG_LINE options, its D
  // channel bridged to the test's pipe.
  void OpenBus(std::initializer_list<testing::Bytes> options) {
    line = MakeLine(options, 2, true, pipe_.Near());
    ASSERT_NE(line, nullptr);
  }

  Terminal AddTerminal(uint8_t tei) {
    LinkAddress address;
    address.kind = LinkAddress::kByTei;
    address.teiOctet = uint8_t(2 * tei + 1);
    const ObjectOrInfo found = NetworkProtocol<Call>::FindOrCreate(line, address);
    Terminal t;
    if (IsInfoResult(found)) return t;
    t.dispatcher = ResultObject<Dispatcher>(found);
    t.link = LinkOf(t.dispatcher);
    t.link->Up();
    Settle();
    t.link->Take();
    return t;
  }

  // What went out on the broadcast link (UI frames to TEI 127), as layer-3
  // messages.
  std::vector<Frame> Broadcast() {
    std::vector<Frame> out;
    for (int round = 0; round < 4; ++round) {
      line->bridge->Pump();
      Settle();
      Frame frame;
      while (ReadFrame(pipe_.Far(), &frame)) {
        if (frame.size() > 3 && frame[0] == 0x02 && frame[1] == 0xFF && frame[2] == 0x03)
          out.emplace_back(frame.begin() + 3, frame.end());
      }
    }
    return out;
  }

  // An outgoing speech call of the PLCI to the terminals.
  RefPtr<Call> Dial(FakePlci* plci) {
    return DialFromLine<Call>(line, plci, [](FakePlci* p, Call* call, ConnectRequest& request) {
      request.SendTo(call, p);
      Settle();
    });
  }

  // The value a terminal answers the call with (the flag set).
  static uint8_t Answer(const Call* call) { return uint8_t(call->CallRefKey()); }

  // A frame from the terminal, and what the terminal got back.
  std::vector<Frame> From(Terminal& t, const Frame& frame) {
    t.link->Deliver(frame);
    Settle();
    return t.link->Take();
  }

  // The call ended and left nothing behind: no timer, reference or channel.
  void ExpectEnded(RefPtr<Call>& call) {
    ASSERT_TRUE(call);
    EXPECT_EQ(call->CallState(), NetworkProtocol<Call>::kReleased);
    EXPECT_FALSE(call->AnyTimerRunning());
    EXPECT_FALSE(call->OwnsReference());
    EXPECT_EQ(line->ChannelsTaken(), 0);
    EXPECT_EQ(line->BusyMask32() & line->UsableMask32(), 0u) << "channel numbers left busy";
    call.Reset();
  }

  Dss1Line* line = nullptr;
  FramePipe pipe_;
};

}  // namespace morvane::testing
