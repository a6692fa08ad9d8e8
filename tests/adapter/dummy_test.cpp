// ctest-labels: loopback
// The dummy adapter: a line that is there (with its CAPI controller number)
// and never becomes active, however its adapter is switched.
#include "morvane/adapter/dummy.h"

#include <gtest/gtest.h>

#include "morvane/adapter/adapter.h"
#include "morvane/orlune/driver.h"
#include "tests/adapter/adapter_env.h"
#include "tests/core/msg_fixture.h"

namespace morvane {
namespace {

using namespace morvane::testing;

class DummyTest : public testing_support::DriverRuntimeTest {
 protected:
  void SetUp() override {
    DriverRuntimeTest::SetUp();
    factories_.Set({kModelRowDummy}, DummyFactory);
  }
  void TearDown() override {
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    DriverRuntimeTest::TearDown();
  }

  ScopedFactories factories_;
};

TEST_F(DummyTest, ItsLineIsACapiControllerThatNeverActivates) {
  const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1),
                           AdapterRec(CodeOfRow(kModelRowDummy), 0x10, 0x20, {CapiLine({}, 2)})});
  ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
  auto* adapter = dynamic_cast<Dummy*>(FindAdapter(0x80000001));
  ASSERT_NE(adapter, nullptr);
  EXPECT_STREQ(adapter->Name(), "Dummy");
  ASSERT_EQ(adapter->ControllerCount(), 1u);
  Controller* line = adapter->ControllerAt(0);
  EXPECT_EQ(static_cast<Adapter*>(adapter), line->GetAdapter());
  EXPECT_EQ(line->BChannelCount(), 0u);
  EXPECT_NE(line->CapiNumber(), 0u);
  EXPECT_EQ(FindCapiController(line->CapiNumber()), line);
  EXPECT_EQ(adapter->IsIdle(), 1u);

  // A board's device would switch it on: nothing happens, now or later.
  for (const uint16_t state : {ADAPTER_STANDBY, ADAPTER_ON}) {
    adapter->SetState(state);
    AdvanceClockAndRun(1000);
    EXPECT_EQ(adapter->State(), ADAPTER_OFF);
    EXPECT_EQ(line->ControllerState(), 0);
    EXPECT_EQ(line->Active(), 0);
    EXPECT_EQ(line->GetChannel(Controller::kKindDChannel), nullptr);
    EXPECT_EQ(line->Dispatcher(), nullptr);
  }
}

TEST_F(DummyTest, TheTableBuildsItForRowOne) {
  // The factory the driver's own table holds for row 1, without the test's.
  factories_.Set({kModelRowDummy}, nullptr);
  const AdapterContext context = TestDevice::ContextFor(kModelRowDummy, kNoLocation, 0);
  Adapter* adapter = BuildAdapter(&ModelTable[kModelRowDummy], context);
  ASSERT_NE(adapter, nullptr);
  EXPECT_NE(dynamic_cast<Dummy*>(adapter), nullptr);
  adapter->AddRef();
  adapter->Shutdown();
}

}  // namespace
}  // namespace morvane
