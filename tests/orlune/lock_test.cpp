// ctest-labels: runtime mainroad
#include "morvane/orlune/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/irql.h"

namespace morvane {
namespace {

TEST(DriverLock, NestsOnOneThreadAndRestoresTheLevelOnlyAtTheOutermostRelease) {
  ASSERT_EQ(platform::KeGetCurrentIrql(), platform::PASSIVE_LEVEL);
  EXPECT_FALSE(DriverLockHeld());
  LockRecord outer;
  AcquireDriverLock(&outer);
  EXPECT_TRUE(DriverLockHeld());
  EXPECT_EQ(platform::KeGetCurrentIrql(), MaximumDeviceLevel());
  {
    DriverLockGuard inner;  // would deadlock if the owner were not this thread
    EXPECT_TRUE(DriverLockHeld());
  }
  EXPECT_TRUE(DriverLockHeld());
  EXPECT_EQ(platform::KeGetCurrentIrql(), MaximumDeviceLevel());
  ReleaseDriverLock(&outer);
  EXPECT_FALSE(DriverLockHeld());
  EXPECT_EQ(platform::KeGetCurrentIrql(), platform::PASSIVE_LEVEL);
}

// Releasing a nested record (also through a release scope) keeps the lock:
// only the outermost release gives it up, and the level comes down only then.
TEST(DriverLock, ReleasingANestedRecordKeepsTheLockForTheOuterHold) {
  LockRecord outer;
  AcquireDriverLock(&outer);
  LockRecord inner;
  AcquireDriverLock(&inner);
  {
    DriverLockRelease dropped(&inner);
    EXPECT_TRUE(DriverLockHeld());
    EXPECT_EQ(platform::KeGetCurrentIrql(), MaximumDeviceLevel());
  }
  ReleaseDriverLock(&inner);
  EXPECT_TRUE(DriverLockHeld());
  ReleaseDriverLock(&outer);
  EXPECT_FALSE(DriverLockHeld());
  EXPECT_EQ(platform::KeGetCurrentIrql(), platform::PASSIVE_LEVEL);
  // And the lock is free for another thread.
  std::thread([] { DriverLockGuard other; }).join();
}

// A re-entry moves no level: a holder that went above the lock's level
// (an interrupt routine's work, say) stays there through a nested hold and
// its release, and only the outermost release comes back down.
TEST(DriverLock, ReentryLeavesTheHoldersLevelAlone) {
  LockRecord outer;
  AcquireDriverLock(&outer);
  const platform::KIRQL held = platform::KeRaiseIrql(platform::HIGH_LEVEL);
  EXPECT_EQ(held, MaximumDeviceLevel());
  {
    DriverLockGuard inner;
    EXPECT_EQ(platform::KeGetCurrentIrql(), platform::HIGH_LEVEL);
  }
  EXPECT_EQ(platform::KeGetCurrentIrql(), platform::HIGH_LEVEL);
  EXPECT_TRUE(DriverLockHeld());
  platform::KeLowerIrql(held);
  ReleaseDriverLock(&outer);
  EXPECT_FALSE(DriverLockHeld());
  EXPECT_EQ(platform::KeGetCurrentIrql(), platform::PASSIVE_LEVEL);
}

// The outermost release gives the caller back the level it had, whatever
// happened to the level during the hold: a holder that stayed at the lock's
// level, one that went above it, one the lock's own level grew under, and a
// caller that came in at the lock's level itself (an interrupt routine),
// whose level the release must leave there. Each runs on a thread of its
// own, so that the lock's level raised in one case stays out of the others.
TEST(DriverLock, TheOutermostReleaseRestoresTheCallersLevelWhateverTheHoldDid) {
  enum class During { kNothing, kRaiseAboveTheLock, kLockLevelGrows };
  struct Case {
    const char* name;
    bool enterAtLockLevel;  // else from passive level
    During during;
  };
  const Case cases[] = {
      {"passive caller, level untouched", false, During::kNothing},
      {"passive caller, holder above the lock's level", false, During::kRaiseAboveTheLock},
      {"passive caller, lock's level grows", false, During::kLockLevelGrows},
      {"caller at the lock's level, level untouched", true, During::kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::KIRQL entered = 0xFF, inside = 0xFF, after = 0xFF;
    bool heldInside = false, heldAfter = true;
    std::thread([&] {
      const platform::KIRQL old =
          c.enterAtLockLevel ? platform::KeRaiseIrql(MaximumDeviceLevel()) : platform::KeGetCurrentIrql();
      entered = platform::KeGetCurrentIrql();
      LockRecord record;
      AcquireDriverLock(&record);
      if (c.during == During::kRaiseAboveTheLock) platform::KeRaiseIrql(platform::HIGH_LEVEL);
      if (c.during == During::kLockLevelGrows) RaiseMaximumDeviceLevel(platform::KIRQL(MaximumDeviceLevel() + 1));
      inside = platform::KeGetCurrentIrql();
      heldInside = DriverLockHeld();
      ReleaseDriverLock(&record);
      after = platform::KeGetCurrentIrql();
      heldAfter = DriverLockHeld();
      platform::KeLowerIrql(old);
    }).join();
    EXPECT_TRUE(heldInside);
    EXPECT_NE(inside, platform::PASSIVE_LEVEL);
    EXPECT_EQ(after, entered);
    EXPECT_FALSE(heldAfter);
    // Free for another thread as well.
    std::thread([] { DriverLockGuard other; }).join();
  }
}

// A thread that has never asked for its number must not pass for the owner
// of the free lock (its first acquisition takes the lock and raises the
// level), and from then on it is the owner and re-enters.
TEST(DriverLock, AThreadWithoutItsNumberYetTakesTheLockAndReenters) {
  std::thread([] {
    LockRecord outer;
    AcquireDriverLock(&outer);
    EXPECT_TRUE(DriverLockHeld());
    EXPECT_EQ(platform::KeGetCurrentIrql(), MaximumDeviceLevel());
    {
      DriverLockGuard inner;  // would deadlock if it were not the owner
      EXPECT_TRUE(DriverLockHeld());
    }
    ReleaseDriverLock(&outer);
    EXPECT_FALSE(DriverLockHeld());
    EXPECT_EQ(platform::KeGetCurrentIrql(), platform::PASSIVE_LEVEL);
  }).join();
  // Released for real: another thread without a number takes it as well.
  bool held = false;
  std::thread([&] {
    DriverLockGuard lock;
    held = DriverLockHeld();
  }).join();
  EXPECT_TRUE(held);
}

TEST(DriverLock, IsHeldByTheThreadNotByWhoeverAsks) {
  DriverLockGuard lock;
  bool heldElsewhere = true;
  std::thread([&] { heldElsewhere = DriverLockHeld(); }).join();
  EXPECT_FALSE(heldElsewhere);
}

TEST(DriverLock, ReleaseScopeDropsAndRetakesTheLock) {
  LockRecord record;
  AcquireDriverLock(&record);
  {
    DriverLockRelease unlocked(&record);
    EXPECT_FALSE(DriverLockHeld());
    EXPECT_EQ(platform::KeGetCurrentIrql(), platform::PASSIVE_LEVEL);
    // Another thread can take it meanwhile.
    std::thread([] { DriverLockGuard other; }).join();
  }
  EXPECT_TRUE(DriverLockHeld());
  ReleaseDriverLock(&record);
  EXPECT_FALSE(DriverLockHeld());
}

TEST(DriverLock, ExcludesOtherThreadsAlsoWhenNested) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;  // deliberately plain: the lock must guard it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        DriverLockGuard outer;
        ++counter;
        DriverLockGuard inner;
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 2L * kThreads * kRounds);
}

// Last in this program: the level only grows.
TEST(DriverLock, RaisesToTheHighestPreparedLevelWhichNeverShrinks) {
  const platform::KIRQL before = MaximumDeviceLevel();
  EXPECT_GE(before, platform::DISPATCH_LEVEL);
  RaiseMaximumDeviceLevel(platform::KIRQL(before + 5));
  RaiseMaximumDeviceLevel(platform::KIRQL(before + 3));
  EXPECT_EQ(MaximumDeviceLevel(), before + 5);

  // Taken from dispatch level (a DPC, say) the lock raises and then comes
  // back to dispatch level.
  const platform::KIRQL old = platform::KeRaiseIrql(platform::DISPATCH_LEVEL);
  {
    DriverLockGuard lock;
    EXPECT_EQ(platform::KeGetCurrentIrql(), before + 5);
  }
  EXPECT_EQ(platform::KeGetCurrentIrql(), platform::DISPATCH_LEVEL);
  platform::KeLowerIrql(old);
}

}  // namespace
}  // namespace morvane
