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
#include "tests/signalling/user_call_env.h"

namespace morvane::testing {
namespace {

Frame LocalInvoke(uint8_t operation, const Frame& argument) {
  return Ie(0x1C, Concat({{0x91}, Ie(0xA1, Concat({{0x02, 0x01, 0x05, 0x02, 0x01, operation}, argument}))}));
}

const Frame kEur150 = Ie(0xA1, Concat({Ie(0x81, {'E', 'U', 'R'}), Ie(0xA2, {0x81, 0x02, 0x00, 0x96, 0x82, 0x01, 0x02})}));
const Frame kFiveUnits = Ie(0xA1, Ie(0x30, {0x02, 0x01, 0x05}));

class UserChargeTest : public UserCallTest {
 protected:
  void SetUp() override {
    UserCallTest::SetUp();
    OpenLine({});
  }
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
    EndCall(plci.get(), call, ref);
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
  FinishClearing(plci.get(), call, ref);
}

}  // namespace
}  // namespace morvane::testing
