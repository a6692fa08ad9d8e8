// ctest-labels: facility dss1
// The network role tells a terminal what the application gives with its
// requests: the call linkage identification as a callInfoRetain invocation
// in ALERTING and DISCONNECT, and the charge as the advice-of-charge
// invocation of its type (units or currency, during the call or at its
// end) in FACILITY and DISCONNECT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/signalling/faccodec.h"
#include "morvane/signalling/intdss1.h"
#include "tests/signalling/dss1_env.h"

namespace morvane::testing {
namespace {

// The Facility elements of a layer-3 message with a one-octet call
// reference, in order.
std::vector<Frame> FacilitiesOf(const Frame& message) {
  std::vector<Frame> out;
  size_t at = 4;
  while (at < message.size()) {
    if (message[at] & 0x80) {
      ++at;
      continue;
    }
    if (at + 1 >= message.size() || at + 2 + message[at + 1] > message.size()) break;
    if (message[at] == 0x1C) out.emplace_back(message.begin() + long(at), message.begin() + long(at + 2 + message[at + 1]));
    at += 2 + message[at + 1];
  }
  return out;
}

// An ETSI invoke (profile 0x91) of a local operation value with its argument.
Frame LocalInvoke(uint8_t invokeId, uint8_t operation, const Frame& argument) {
  return Ie(0x1C, Concat({{0x91}, Ie(0xA1, Concat({{0x02, 0x01, invokeId, 0x02, 0x01, operation}, argument}))}));
}

// callInfoRetain (CCBS, 0.4.0.359.1.1) with the call linkage identification.
Frame CallInfoRetain(uint8_t invokeId, uint8_t linkage) {
  return Ie(0x1C, Concat({{0x91}, Ie(0xA1, {0x02, 0x01, invokeId, 0x06, 0x06, 0x04, 0x00, 0x82, 0x67, 0x01, 0x01,
                                            0x02, 0x01, linkage})}));
}

// RecordedCurrency {EUR, amount 150 (needs a sign octet), multiplier 2}.
const Frame kEur150 = Ie(0xA1, Concat({Ie(0x81, {'E', 'U', 'R'}), Ie(0xA2, {0x81, 0x02, 0x00, 0x96, 0x82, 0x01, 0x02})}));
// recordedUnitsList {5 units}.
const Frame kFiveUnits = Ie(0xA1, Ie(0x30, {0x02, 0x01, 0x05}));

Frame AocDUnits(uint8_t id) { return LocalInvoke(id, 0x22, Ie(0x30, Concat({kFiveUnits, {0x82, 0x01, 0x00}}))); }
Frame AocEUnits(uint8_t id) { return LocalInvoke(id, 0x24, Ie(0x30, Ie(0x30, kFiveUnits))); }
Frame AocDCurrency(uint8_t id) { return LocalInvoke(id, 0x21, Ie(0x30, Concat({kEur150, {0x82, 0x01, 0x00}}))); }
Frame AocECurrency(uint8_t id) { return LocalInvoke(id, 0x23, Ie(0x30, Ie(0x30, kEur150))); }

class NetworkChargeTest : public Dss1Test {
 protected:
  void SetUp() override {
    Dss1Test::SetUp();
    line = MakeLine({Dword(cfgkey::NTMode, 1)}, 2, true, pipe_.Near());
    ASSERT_NE(line, nullptr);
    LinkAddress address;
    address.kind = LinkAddress::kByTei;
    address.teiOctet = 2 * 64 + 1;
    const ObjectOrInfo found = FindOrCreateDispatchDSS1(line, address);
    ASSERT_FALSE(IsInfoResult(found));
    terminal = ResultObject<DispatchDSS1>(found);
    link = LinkOf(terminal);
    link->Up();
    Settle();
    link->Take();
    app = Listen(line, terminal);
  }

  std::vector<Frame> FromTerminal(const Frame& frame) {
    link->Deliver(frame);
    Settle();
    return link->Take();
  }

  // The terminal's call `ref`, offered to the application and bound to its PLCI.
  RefPtr<InternalDSS1> Call(uint8_t ref, FakePlci** plci) {
    const size_t offered = app->plcis.size();
    FromTerminal(Msg(ref, 0x05, Concat({Ie(0x04, kSpeechBc), {0xA1}, Ie(0x70, Digits(0x80, "12"))})));
    EXPECT_EQ(app->plcis.size(), offered + 1);
    if (app->plcis.size() != offered + 1) return {};
    *plci = app->plcis.back().get();
    return RefPtr<InternalDSS1>(dynamic_cast<InternalDSS1*>(terminal->FindCall(ref)));
  }

  template <typename Action>
  std::vector<Frame> Request(FakePlci* plci, Action request) {
    AsPlci(plci, [&] { request(); });
    Settle();
    return link->Take();
  }

  Dss1Line* line = nullptr;
  DispatchDSS1* terminal = nullptr;
  FakeLink* link = nullptr;
  OfferApp* app = nullptr;
  FramePipe pipe_;
};

// ALERTING and DISCONNECT carry callInfoRetain when the request names a
// call linkage; the charge of each type goes as its own invocation in
// FACILITY (an information request) and DISCONNECT, and a type the
// network does not know sends none.
TEST_F(NetworkChargeTest, AlertAndDisconnectCarryCallInfoRetainAndTheCharge) {
  struct Row {
    uint16_t type;
    Frame (*charge)(uint8_t id);
  };
  const std::vector<Row> rows = {
      {0, AocDUnits}, {1, AocEUnits}, {2, AocDCurrency}, {3, AocECurrency}, {0xFFFF, nullptr}, {4, nullptr},
  };
  uint8_t ref = 0x10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    ++ref;
    FakePlci* plci = nullptr;
    RefPtr<InternalDSS1> call = Call(ref, &plci);
    ASSERT_TRUE(call);
    const uint8_t answer = uint8_t(ref | 0x80);
    SetInvokeIdCounter(0);

    CallParams params;
    params.Init();
    params.element10Word = 0x2A;
    const std::vector<Frame> alerting = Request(plci, [&] { return call->AlertReq(params); });
    ASSERT_EQ(alerting.size(), 1u);
    EXPECT_EQ(alerting[0][3], 0x01);
    EXPECT_EQ(FacilitiesOf(alerting[0]), std::vector<Frame>{CallInfoRetain(1, 0x2A)});

    params.element10Word = 0xFFFF;
    params.chargeType = row.type;
    params.chargeAmount = row.type <= 1 ? 5 : 150;
    params.chargeMultiplier = 2;
    params.currency = X({'E', 'U', 'R'});
    NumberRecord numbers;
    numbers.Init(2);
    const std::vector<Frame> facility = Request(plci, [&] { return call->InfoReq(numbers, params); });
    numbers.Free();
    if (row.charge) {
      ASSERT_EQ(facility.size(), 1u);
      EXPECT_EQ(facility[0], Concat({{0x08, 0x01, answer, 0x62}, row.charge(2)}));
    } else {
      EXPECT_TRUE(facility.empty());
    }

    params.element10Word = 0x2A;
    const std::vector<Frame> disconnect =
        Request(plci, [&] { return call->DisconnectReq({kCodingEtsi, 0x3490}, params); });
    params.Free();
    ASSERT_EQ(disconnect.size(), 1u);
    EXPECT_EQ(disconnect[0][3], 0x45);
    std::vector<Frame> expected;
    if (row.charge) expected.push_back(row.charge(3));
    expected.push_back(CallInfoRetain(row.charge ? 4 : 2, 0x2A));
    EXPECT_EQ(FacilitiesOf(disconnect[0]), expected);

    // The terminal ends the call.
    FromTerminal(Msg(ref, 0x4D));
    FromTerminal(Msg(ref, 0x5A));
    call.Reset();
  }
}

// Without a call linkage and without a charge the messages carry no
// Facility element at all, and the application's own Facility element
// goes in front of the charge in one FACILITY.
TEST_F(NetworkChargeTest, ApplicationFacilityGoesFirst) {
  FakePlci* plci = nullptr;
  RefPtr<InternalDSS1> call = Call(0x21, &plci);
  ASSERT_TRUE(call);
  SetInvokeIdCounter(0);
  CallParams params;
  params.Init();
  const std::vector<Frame> alerting = Request(plci, [&] { return call->AlertReq(params); });
  ASSERT_EQ(alerting.size(), 1u);
  EXPECT_TRUE(FacilitiesOf(alerting[0]).empty());

  const Frame own = Ie(0x1C, {0x91, 0xA1, 0x06, 0x02, 0x01, 0x7F, 0x02, 0x01, 0x03});
  params.facilityDataArray = X(own);
  params.chargeType = 0;
  params.chargeAmount = 5;
  NumberRecord numbers;
  numbers.Init(2);
  const std::vector<Frame> facility = Request(plci, [&] { return call->InfoReq(numbers, params); });
  numbers.Free();
  params.Free();
  ASSERT_EQ(facility.size(), 1u);
  EXPECT_EQ(facility[0], Concat({{0x08, 0x01, 0xA1, 0x62}, own, AocDUnits(1)}));
  FromTerminal(Msg(0x21, 0x4D));
  FromTerminal(Msg(0x21, 0x5A));
  call.Reset();
}

}  // namespace
}  // namespace morvane::testing
