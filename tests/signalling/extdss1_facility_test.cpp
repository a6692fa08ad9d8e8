// ctest-labels: facility dss1
// The user role hears the network's charging and CCBS call linkage: the
// advice-of-charge invocations in a FACILITY become the charge indications
// of the PLCI (units 0x4000, currency 0x4001), callInfoRetain becomes the
// supplementary-service indications 0x8013 and 0x8015; malformed
// invocations tell nothing. The Facility element itself still reaches the
// PLCI as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/signalling/dss1_env.h"

namespace morvane::testing {
namespace {

Frame LocalInvoke(uint8_t operation, const Frame& argument) {
  return Ie(0x1C, Concat({{0x91}, Ie(0xA1, Concat({{0x02, 0x01, 0x05, 0x02, 0x01, operation}, argument}))}));
}

const Frame kEur150 = Ie(0xA1, Concat({Ie(0x81, {'E', 'U', 'R'}), Ie(0xA2, {0x81, 0x02, 0x00, 0x96, 0x82, 0x01, 0x02})}));
const Frame kFiveUnits = Ie(0xA1, Ie(0x30, {0x02, 0x01, 0x05}));

class UserChargeTest : public Dss1Test {
 protected:
  void SetUp() override {
    Dss1Test::SetUp();
    line = MakeLine({});
    dispatcher = DispatcherOf(line);
    ASSERT_NE(dispatcher, nullptr);
    link = LinkOf(dispatcher);
    link->Up();
    Advance(DispatchDSS1::kLinkReadyWaitMs);
    link->Take();
  }

  // An outgoing call the network has connected.
  RefPtr<ExternalDSS1> ConnectedCall(FakePlci* plci) {
    RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(dispatcher->CreateCallRef()));
    EXPECT_TRUE(call);
    if (!call) return call;
    ConnectRequest request;
    request.service.SetCIP(line->GetBearerVariant(), 1);
    request.numbers.numbers[NumberRecord::kCalledNumber] = X(Digits(0x80, "123"));
    request.SendTo(call.get(), plci);
    Settle();
    link->Take();
    ref = uint8_t(call->CallRefKey() | 0x80);
    Network(Msg(ref, 0x02, Ie(0x18, {0x89})));
    Network(Msg(ref, 0x07));
    return call;
  }

  void Network(const Frame& frame) {
    link->Deliver(frame);
    Settle();
    link->Take();
  }

  Dss1Line* line = nullptr;
  DispatchDSS1* dispatcher = nullptr;
  FakeLink* link = nullptr;
  uint8_t ref = 0;
};

TEST_F(UserChargeTest, ChargingAndCallLinkageReachThePlci) {
  struct Row {
    const char* what;
    Frame facility;
    int32_t infoNumber;  // 0: no charge indication
    Frame info;
    std::vector<uint16_t> functions;
    Frame eventData;
  };
  const Frame eur = {'E', 'U', 'R'};
  const Frame currencyInfo = Concat({{0x96, 0, 0, 0, 0x96, 0, 0, 0, 0x02, 0x00, 0x03}, eur});
  const std::vector<Row> rows = {
      {"AOC-D units", LocalInvoke(0x22, Ie(0x30, Concat({kFiveUnits, {0x82, 0x01, 0x00}}))), 0x4000, {5, 0, 0, 0}, {}, {}},
      {"AOC-E units", LocalInvoke(0x24, Ie(0x30, Ie(0x30, kFiveUnits))), 0x4000, {5, 0, 0, 0}, {}, {}},
      {"AOC-D currency", LocalInvoke(0x21, Ie(0x30, Concat({kEur150, {0x82, 0x01, 0x00}}))), 0x4001, currencyInfo, {}, {}},
      {"AOC-E currency", LocalInvoke(0x23, Ie(0x30, Ie(0x30, kEur150))), 0x4001, currencyInfo, {}, {}},
      {"callInfoRetain",
       Ie(0x1C, {0x91, 0xA1, 0x0E, 0x02, 0x01, 0x05, 0x06, 0x06, 0x04, 0x00, 0x82, 0x67, 0x01, 0x01, 0x02, 0x01, 0x2A}),
       0,
       {},
       {0x8013, 0x8015},
       {0x2A, 0x00}},
      {"AOC-D charge not available", LocalInvoke(0x22, {0x05, 0x00}), 0, {}, {}, {}},
      {"AOC-D units cut inside the argument", LocalInvoke(0x22, {0x30, 0x0A, 0xA1, 0x05, 0x30, 0x03, 0x02, 0x01}), 0, {},
       {}, {}},
      {"callInfoRetain without argument",
       Ie(0x1C, {0x91, 0xA1, 0x0B, 0x02, 0x01, 0x05, 0x06, 0x06, 0x04, 0x00, 0x82, 0x67, 0x01, 0x01}), 0, {}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call = ConnectedCall(plci.get());
    ASSERT_TRUE(call);
    plci->log.infos.clear();
    plci->log.events.clear();
    Network(Msg(ref, 0x62, row.facility));

    for (const InfoRecord& info : plci->log.infos) {
      if (info.infoNumber == row.infoNumber) {
        EXPECT_EQ(info.maskBit, 6);
        EXPECT_EQ(BytesOf(info.contents), row.info);
      }
    }
    EXPECT_TRUE(HasInfo(*plci, 0x1C)) << "the element still reaches the PLCI";
    EXPECT_EQ(HasInfo(*plci, 0x4000), row.infoNumber == 0x4000);
    EXPECT_EQ(HasInfo(*plci, 0x4001), row.infoNumber == 0x4001);
    std::vector<uint16_t> functions;
    for (const PlciLog::Event& event : plci->log.events) {
      functions.push_back(event.function);
      EXPECT_EQ(event.selector, 3);
      EXPECT_EQ(event.data, row.eventData);
    }
    EXPECT_EQ(functions, row.functions);

    Network(Msg(ref, 0x45, CauseIe(0x90)));
    CallParams params;
    params.Init();
    AsPlci(plci.get(), [&] { call->ReleaseCall(params); });
    params.Free();
    Settle();
    Network(Msg(ref, 0x5A));
    call.Reset();
  }
}

// The charge at the end of the call usually comes in the network's
// DISCONNECT: the PLCI hears it before it hears the clearing.
TEST_F(UserChargeTest, ChargeInDisconnectReachesThePlci) {
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = ConnectedCall(plci.get());
  ASSERT_TRUE(call);
  plci->log.infos.clear();
  Network(Msg(ref, 0x45, Concat({CauseIe(0x90), LocalInvoke(0x24, Ie(0x30, Ie(0x30, kFiveUnits)))})));
  ASSERT_TRUE(HasInfo(*plci, 0x4000));
  for (const InfoRecord& info : plci->log.infos) {
    if (info.infoNumber == 0x4000) {
      EXPECT_EQ(BytesOf(info.contents), (Frame{5, 0, 0, 0}));
    }
  }
  CallParams params;
  params.Init();
  AsPlci(plci.get(), [&] { call->ReleaseCall(params); });
  params.Free();
  Settle();
  Network(Msg(ref, 0x5A));
  call.Reset();
}

}  // namespace
}  // namespace morvane::testing
