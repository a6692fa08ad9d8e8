// ctest-labels: dss1 mainroad
// The Info of a DSS1 line that cannot give a call or a dispatcher for a
// link address travels up to the application: Controller::CreateCall and
// Controller::GetDispatcher answer it, CONNECT_CONF carries it, and LISTEN
// makes no record that would never be offered a call.
#include <gtest/gtest.h>

#include "morvane/capi/applic20.h"
#include "morvane/capi/plci20.h"
#include "tests/signalling/dss1_env.h"
#include "tests/support/capi_bytes.h"

namespace morvane::testing {
namespace {

using testing_support::CapiMsg;
using testing_support::Put32;

testing_support::Bytes Struct(const testing_support::Bytes& contents) {
  testing_support::Bytes b{uint8_t(contents.size())};
  b.insert(b.end(), contents.begin(), contents.end());
  return b;
}

// CONNECT_REQ on `controller` whose Additional Info names the data link by
// its id (element 6, kind 2).
testing_support::Bytes ConnectReqByLinkId(uint16_t applId, uint32_t controller, uint32_t linkId) {
  testing_support::Bytes linkIdBytes;
  Put32(&linkIdBytes, linkId);
  testing_support::Bytes linkAddress;
  Put32(&linkAddress, LinkAddress::kByLinkId);
  const testing_support::Bytes inner = Struct(linkIdBytes);
  linkAddress.insert(linkAddress.end(), inner.begin(), inner.end());
  testing_support::Bytes additional;
  for (int i = 0; i < 6; ++i) additional.push_back(0);
  const testing_support::Bytes element6 = Struct(linkAddress);
  additional.insert(additional.end(), element6.begin(), element6.end());
  testing_support::Bytes p;
  Put32(&p, controller);
  p.insert(p.end(), {1, 0});                   // CIP 1
  for (int i = 0; i < 8; ++i) p.push_back(0);  // numbers, B protocol, BC, LLC, HLC
  const testing_support::Bytes info = Struct(additional);
  p.insert(p.end(), info.begin(), info.end());
  return CapiMsg(applId, kConnectReq, 3, p);
}

class LineInfoTest : public Dss1Test {
 protected:
  void TearDown() override {
    if (app_) {
      app_->CapiRelease();
      app_->Release();
      app_ = nullptr;
    }
    Dss1Test::TearDown();
  }
  Application20* Register() {
    const Register20Result r = Application20::Register20(nullptr, nullptr, 1024, 2, 7, 2048);
    app_ = r.application;
    return app_;
  }
  Application20* app_ = nullptr;
};

TEST_F(LineInfoTest, CallAndDispatcherOfALinkAddressCarryTheLinesInfo) {
  Dss1Line* line = MakeLine({});
  DispatchDSS1* dispatcher = DispatcherOf(line);
  ASSERT_NE(dispatcher, nullptr);
  static FakeLink* existing = nullptr;
  existing = LinkOf(dispatcher);
  GetLineSignalling().findLapdLink = [](PhysicalLayer*, uint8_t tei) -> LayerObject* {
    return tei == 0x81 ? existing : nullptr;
  };
  struct Case {
    const char* name;
    LinkAddress address;
    uint16_t info;
  };
  const Case cases[] = {
      {"no data link of that id", LinkAddress{0, LinkAddress::kByLinkId, 0x7FFFFFFF, 0}, 0x3307},
      {"the exclusive TEI link exists already", LinkAddress{0x81, LinkAddress::kByTei, 0, 1}, 0x3308},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TargetOrInfo call = line->CreateCall(c.address);
    EXPECT_EQ(call.target, nullptr);
    EXPECT_EQ(call.info, c.info);
    const TargetOrInfo found = line->GetDispatcher(c.address);
    EXPECT_EQ(found.target, nullptr);
    EXPECT_EQ(found.info, c.info);
  }
  existing = nullptr;
}

TEST_F(LineInfoTest, ConnectReqForAnUnknownLinkIsAnsweredWithThatInfo) {
  InstallPlci20Handlers();
  Dss1Line* line = MakeLine({});
  ASSERT_NE(line->CapiNumber(), 0u);
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(app->PutMessage(ConnectReqByLinkId(app->ApplId(), line->CapiNumber(), 0x7FFFFFFF)), 0);
  const MessageOrInfo got = app->GetMessage();
  ASSERT_NE(got.message, nullptr);
  const uint8_t* m = got.message;
  EXPECT_EQ(testing_support::U16(m + 4), kConnectConf);
  EXPECT_EQ(testing_support::U32(m + 8), line->CapiNumber()) << "no PLCI was made";
  EXPECT_EQ(testing_support::U16(m + 12), 0x3307);
  EXPECT_EQ(app->ConnectionCount(), 0u);
}

TEST_F(LineInfoTest, ListenMakesNoRecordForALineThatCannotGiveItsDispatcher) {
  // No data link can be made: the line answers an Info for its dispatcher.
  GetLineSignalling().createLapdLink = [](PhysicalLayer*, uint16_t, uint16_t, uint16_t, uint8_t, uint16_t, uint32_t,
                                          uint16_t) -> ObjectOrInfo { return 0x3301; };
  Dss1Line* line = MakeLine({});
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->SetListen(6, line, 0, 0x2, false, 0, 0, 0), 0x3306);
  EXPECT_EQ(app->FindListenInfo(line), nullptr);
  // Once the line has its link, the same LISTEN makes a record with the
  // dispatcher, through which the line's calls are offered.
  GetLineSignalling().createLapdLink = &CreateFakeLink;
  EXPECT_EQ(app->SetListen(6, line, 0, 0x2, false, 0, 0, 0), 0);
  ListenInfo* listen = app->FindListenInfo(line);
  ASSERT_NE(listen, nullptr);
  EXPECT_NE(listen->Dispatcher(), nullptr);
}

}  // namespace
}  // namespace morvane::testing
