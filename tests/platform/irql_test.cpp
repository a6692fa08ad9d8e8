// ctest-labels: platform
#include <gtest/gtest.h>

#include <thread>

#include "platform/irql.h"

namespace platform {

// Raises this thread to DISPATCH_LEVEL, checks that a second thread still reads PASSIVE_LEVEL,
// then lowers it back to the saved level.
TEST(Irql, IsPerThread) {
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KIRQL old = KeRaiseIrql(DISPATCH_LEVEL);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  KIRQL other = HIGH_LEVEL;
  std::thread([&] { other = KeGetCurrentIrql(); }).join();
  EXPECT_EQ(other, PASSIVE_LEVEL);
  KeLowerIrql(old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace platform
