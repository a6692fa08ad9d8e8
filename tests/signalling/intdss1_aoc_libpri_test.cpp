// ctest-labels: facility dss1 e2e
// Our network role's advice of charge read by an independent Q.931 stack:
// Debian's libpri is a terminal on the basic-rate bus of a line with
// NTMode 1, with its AOC events on. Its call is answered; the application's
// charge during the call (units, then currency) reaches it as AOC-D in
// FACILITY, the charge at the end as AOC-E in the DISCONNECT.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "morvane/signalling/intdss1.h"
#include "tests/signalling/dss1_libpri_env.h"

namespace morvane::testing {
namespace {

class AocAgainstLibpri : public LibpriTerminalTest {
 protected:
  void EnableTerminalFeatures(pri* terminal) override { pri_aoc_events_enable(terminal, 1); }

  // The charges of libpri's events of one kind, in order.
  std::vector<LibpriEvent::Charge> ChargesOf(int type) const {
    std::vector<LibpriEvent::Charge> out;
    for (const LibpriEvent& e : terminal_->events) {
      if (e.type == type) out.insert(out.end(), e.charges.begin(), e.charges.end());
    }
    return out;
  }
};

TEST_F(AocAgainstLibpri, LibpriHearsTheChargeDuringAndAtTheEndOfTheCall) {
  q931_call* outgoing = TerminalCalls();
  ASSERT_NE(outgoing, nullptr);
  FakePlci* plci = app->plcis[0].get();
  RefPtr<InternalDSS1> call(dynamic_cast<InternalDSS1*>(app->calls[0]));
  ASSERT_TRUE(call);

  CallParams params;
  params.Init();
  ServiceRecord service;
  service.Init(2);
  NumberRecord numbers;
  numbers.Init(2);
  For(plci, [&] { call->AcceptCall(service, numbers, params); });
  ASSERT_NE(terminal_->Find(PRI_EVENT_ANSWER), nullptr) << Log();

  // During the call: 5 units, then EUR 150 in tenths.
  params.chargeType = 0;
  params.chargeAmount = 5;
  For(plci, [&] { call->InfoReq(numbers, params); });
  params.chargeType = 2;
  params.chargeAmount = 150;
  params.chargeMultiplier = 2;
  params.currency = X({'E', 'U', 'R'});
  For(plci, [&] { call->InfoReq(numbers, params); });
  const std::vector<LibpriEvent::Charge> during = ChargesOf(PRI_EVENT_FACILITY);
  ASSERT_EQ(during.size(), 2u) << Log();
  EXPECT_EQ(during[0].subcmd, PRI_SUBCMD_AOC_D);
  EXPECT_EQ(during[0].charge, PRI_AOC_DE_CHARGE_UNITS);
  EXPECT_EQ(during[0].value, 5);
  EXPECT_EQ(during[1].subcmd, PRI_SUBCMD_AOC_D);
  EXPECT_EQ(during[1].charge, PRI_AOC_DE_CHARGE_CURRENCY);
  EXPECT_EQ(during[1].value, 150);
  EXPECT_EQ(during[1].multiplier, PRI_AOC_MULTIPLIER_TENTH);
  EXPECT_EQ(during[1].currency, "EUR");

  // At the end: 7 units.
  params.chargeType = 1;
  params.chargeAmount = 7;
  For(plci, [&] { call->DisconnectReq({kCodingEtsi, 0x3490}, params); });
  const std::vector<LibpriEvent::Charge> end = ChargesOf(PRI_EVENT_HANGUP_REQ);
  ASSERT_EQ(end.size(), 1u) << Log();
  EXPECT_EQ(end[0].subcmd, PRI_SUBCMD_AOC_E);
  EXPECT_EQ(end[0].charge, PRI_AOC_DE_CHARGE_UNITS);
  EXPECT_EQ(end[0].value, 7);

  service.Free();
  numbers.Free();
  params.Free();
  AnswerHangups(*terminal_, outgoing);
  EXPECT_EQ(call->CallState(), uint8_t(InternalDss1Machine::State::Released)) << Log();
  call.Reset();
}

}  // namespace
}  // namespace morvane::testing
