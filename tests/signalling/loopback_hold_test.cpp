// ctest-labels: dss1 e2e mainroad
// A terminal holds and retrieves an active call on a line with NTMode 1:
// the terminal (line 0 of a loopback adapter, user role, real LAPD and
// DSS1) sends HOLD and later RETRIEVE; the network side (line 1) answers
// both itself, gives the B channel back (the B3 connections of both ends
// go with it) and takes one again, and the application that took the call
// hears of each as FACILITY_IND selector 3, function 0x8000 and 0x8001
// with an empty parameter struct, when its notification mask asks for the
// hold class (bit 0x0001), and not otherwise. Time moves only on the
// settable clock.
#include <gtest/gtest.h>

#include <vector>

#include "morvane/signalling/extdss1_machine.h"
#include "tests/signalling/loopback_call_env.h"

namespace morvane {
namespace {

using namespace capitest;

constexpr uint16_t kFacilityIndCommand = 0x8280;
using UserState = ExternalDss1Machine::State;
using UserEvent = ExternalDss1Machine::Event;

class TerminalHoldTest : public LoopbackCallTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // The notifications among what `app` got: {function, parameter struct}.
  // DISCONNECT_B3_IND (the B channel went with the hold) is answered and
  // counted.
  std::vector<std::pair<uint16_t, Bytes>> Notifications(Application20* app, uint32_t plci) {
    std::vector<std::pair<uint16_t, Bytes>> out;
    for (const Fetched& f : WithoutInfo(FetchAll(app))) {
      if (f.Command() == kDisconnectB3Ind) {
        ++b3Cleared;
        EXPECT_EQ(Put(app, AddressOnly(app->ApplId(), kDisconnectB3Resp, f.Number(), f.Address())), 0);
        continue;
      }
      EXPECT_EQ(f.Command(), kFacilityIndCommand) << Names({f});
      if (f.Command() != kFacilityIndCommand || f.bytes.size() < 18) continue;
      EXPECT_EQ(f.Address(), plci);
      EXPECT_EQ(f.Word(12), 3) << "selector";
      out.emplace_back(f.Word(15), Bytes(f.bytes.begin() + 17, f.bytes.end()));
    }
    return out;
  }

  // The terminal's call runs a request of its user.
  static void Terminal(ExternalDSS1Base* call, UserEvent event) {
    call->RunEvent(uint16_t(event), 0);
    AdvanceClockAndRun(200);
  }

  int b3Cleared = 0;
};

TEST_P(TerminalHoldTest, NetworkAnswersHoldAndRetrieveAndTellsTheApplicationByItsMask) {
  const uint32_t mask = GetParam();
  const bool told = (mask & 0x0001) != 0;
  ASSERT_NO_FATAL_FAILURE(Build());
  Pair p = Call(kB1Hdlc64);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(p.b->SetListen(8, network_, 0, 0, false, 0, mask, 0), 0);
  auto* terminal = dynamic_cast<ExternalDSS1Base*>(p.plciA->GetCallRef());
  auto* network = dynamic_cast<InternalDSS1*>(p.plciB->GetCallRef());
  ASSERT_NE(terminal, nullptr);
  ASSERT_NE(network, nullptr);
  const uint16_t channel = network->Channel();
  ASSERT_NE(channel, kNoChannelNumber);
  ASSERT_NE(network_->BusyMask32() & (1u << channel), 0u);

  // HOLD: HOLD ACKNOWLEDGE puts the terminal's call on hold; the network's
  // B channel is free.
  Terminal(terminal, UserEvent::HoldReq);
  EXPECT_EQ(terminal->CallState(), uint8_t(UserState::CallHeld));
  EXPECT_EQ(network->Channel(), kNoChannelNumber);
  EXPECT_EQ(network_->BusyMask32() & network_->UsableMask32(), 0u);
  const auto held = Notifications(p.b, p.plciB->Address());
  // Both ends' B3 connections went with the channel.
  EXPECT_TRUE(Notifications(p.a, p.plciA->Address()).empty());
  EXPECT_EQ(b3Cleared, 2);
  if (told) {
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].first, 0x8000);
    EXPECT_EQ(held[0].second, (Bytes{0x00}));
  } else {
    EXPECT_TRUE(held.empty());
  }

  // RETRIEVE: RETRIEVE ACKNOWLEDGE makes the call active again, with a B
  // channel taken anew.
  Terminal(terminal, UserEvent::RetrieveReq);
  EXPECT_EQ(terminal->CallState(), uint8_t(UserState::Active));
  ASSERT_NE(network->Channel(), kNoChannelNumber);
  EXPECT_NE(network_->BusyMask32() & (1u << network->Channel()), 0u);
  const auto retrieved = Notifications(p.b, p.plciB->Address());
  if (told) {
    ASSERT_EQ(retrieved.size(), 1u);
    EXPECT_EQ(retrieved[0].first, 0x8001);
    EXPECT_EQ(retrieved[0].second, (Bytes{0x00}));
  } else {
    EXPECT_TRUE(retrieved.empty());
  }
  EXPECT_TRUE(Notifications(p.a, p.plciA->Address()).empty());
  EXPECT_EQ(p.plciB->State(), PLCI20::kConnected);

  // The call clears as any other.
  Clearing first, second;
  Clear(p.a, p.plciA->Address(), p.b, &first, &second);
  EXPECT_EQ(first.reason, kReasonNormalClearing);
  EXPECT_EQ(second.reason, kReasonNormalClearing);
  AdvanceClockAndRun(1000);
  EXPECT_EQ(p.a->ConnectionCount(), 0u);
  EXPECT_EQ(p.b->ConnectionCount(), 0u);
}

// Bit 0x0001 alone, among others, and every class but the hold class.
INSTANTIATE_TEST_SUITE_P(Masks, TerminalHoldTest, ::testing::Values(0x0001u, 0x0403u, 0xFFFEu));

}  // namespace
}  // namespace morvane
