// What the in-process tests of the USB S0 boards share: the driver runtime
// with the board's model-table row building the test's observed driver
// class, a configuration block applied, and the board plugged in as a test
// device at a location and bound to the adapter the driver built for it.
// `Observed` is the test's driver class, with a static `Build` factory.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "morvane/adapter/adapter.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "tests/adapter/adapter_env.h"
#include "tests/core/msg_fixture.h"
#include "tests/support/runtime_env.h"

namespace morvane::testing {

template <class Observed>
class UsbBoardTest : public testing_support::DriverRuntimeTest {
 protected:
  explicit UsbBoardTest(size_t row) : row_(row) {}

  void SetUp() override {
    DriverRuntimeTest::SetUp();
    ConformanceTest = 0;
    factories_.Set({row_}, &Observed::Build);
  }
  void TearDown() override {
    delete device_;
    device_ = nullptr;
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    ConformanceTest = 0;
    DriverRuntimeTest::TearDown();
  }

  // Applies `block`, then plugs the board in at (`location0`, `location1`)
  // and lets the driver bind it; the adapter bound, or null (also when the
  // block is refused).
  Adapter* Plug(const Bytes& block, uint32_t location0, uint32_t location1) {
    if (!ApplyConfiguration(block.data(), block.size())) return nullptr;
    RunWorkerUntilIdle();
    device_ = new (MORVANE_HERE) TestDevice(row_, location0, location1);
    device_->SetDeviceState(ADAPTER_STANDBY);
    device_->BindAdapter();
    Adapter* bound = device_->BoundAdapter();
    RunWorkerUntilIdle();
    return bound;
  }

  const size_t row_;
  ScopedFactories factories_;
  TestDevice* device_ = nullptr;
};

}  // namespace morvane::testing
