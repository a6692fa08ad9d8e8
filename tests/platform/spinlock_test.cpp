// ctest-labels: platform mainroad
#include "platform/spinlock.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/platform_test_util.h"

namespace platform {
namespace {

using platform::testing::SpinUntil;

// The system call a thread of this process is blocked in, from procfs: the
// first field of its syscall file, or -1 while it runs.
long BlockedInSyscall(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  file >> first;
  if (first.empty() || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

// Both spin locks behind one face, so that every test below runs on each:
// OwnedSpinLock takes the caller's number, KSpinLock none.
struct PlainLock {
  KSpinLock lock;
  void Acquire() { lock.Acquire(); }
  bool TryAcquire() { return lock.TryAcquire(); }
  void Release() { lock.Release(); }
};
struct OwnedLock {
  OwnedSpinLock lock;
  void Acquire() { EXPECT_EQ(lock.Acquire(CurrentThreadNumber()), kNoThread); }
  bool TryAcquire() { return lock.TryAcquire(CurrentThreadNumber()); }
  void Release() { lock.Release(); }
};

template <typename Lock>
class SpinLock : public ::testing::Test {};
using Locks = ::testing::Types<PlainLock, OwnedLock>;
TYPED_TEST_SUITE(SpinLock, Locks);

TYPED_TEST(SpinLock, TryAcquireFailsWhileHeldAndSucceedsAfterRelease) {
  TypeParam lock;
  ASSERT_TRUE(lock.TryAcquire());
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = lock.TryAcquire(); }).join();
  EXPECT_FALSE(otherGotIt);
  lock.Release();
  std::thread([&] {
    otherGotIt = lock.TryAcquire();
    if (otherGotIt) lock.Release();
  }).join();
  EXPECT_TRUE(otherGotIt);
}

// More threads than spins can cover: waiters go to sleep and every release
// must wake one, or a thread would hang here; the plain counter shows that
// no two were ever inside at once.
TYPED_TEST(SpinLock, ExcludesContendingThreadsAndWakesSleepers) {
  const unsigned threadCount = std::max(4u, 2 * std::thread::hardware_concurrency());
  constexpr int kRounds = 20000;
  TypeParam lock;
  long counter = 0;  // deliberately plain: the lock must guard it
  int inside = 0;
  bool overlapped = false;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < threadCount; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.Acquire();
        if (++inside != 1) overlapped = true;
        ++counter;
        --inside;
        lock.Release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, long(threadCount) * kRounds);
}

// A waiter that has gone to sleep in the kernel gets the lock when the
// holder lets go (a release that forgot the sleeper would hang the join).
TYPED_TEST(SpinLock, ReleaseWakesAWaiterAsleepInTheKernel) {
  TypeParam lock;
  lock.Acquire();
  std::atomic<pid_t> waiterTid{0};
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    waiterTid = static_cast<pid_t>(syscall(SYS_gettid));
    lock.Acquire();
    got = true;
    lock.Release();
  });
  SpinUntil([&] { return waiterTid.load() != 0 && BlockedInSyscall(waiterTid.load()) == SYS_futex; });
  EXPECT_FALSE(got.load());
  lock.Release();
  waiter.join();
  EXPECT_TRUE(got.load());
  // The lock is free again for anyone.
  EXPECT_TRUE(lock.TryAcquire());
  lock.Release();
}

// The owner sits in the lock's word: the holder's number while held, none
// when free, whichever way the lock was taken, and a thread that finds the
// lock held does not get it.
TEST(OwnedSpinLock, NamesItsHolderWhileHeldAndNobodyWhenFree) {
  OwnedSpinLock lock;
  const uint32_t self = CurrentThreadNumber();
  EXPECT_EQ(lock.Owner(), kNoThread);
  ASSERT_TRUE(lock.TryAcquire(self));
  EXPECT_EQ(lock.Owner(), self);
  uint32_t other = kNoThread;
  bool otherGotIt = true;
  std::thread([&] {
    other = CurrentThreadNumber();
    otherGotIt = lock.TryAcquire(other);
  }).join();
  EXPECT_FALSE(otherGotIt);
  EXPECT_EQ(lock.Owner(), self);
  lock.Release();
  EXPECT_EQ(lock.Owner(), kNoThread);
  std::thread([&] {
    EXPECT_EQ(lock.Acquire(other), kNoThread);
    EXPECT_EQ(lock.Owner(), other);
    lock.Release();
  }).join();
  EXPECT_EQ(lock.Owner(), kNoThread);
}

// A waiter asleep in the kernel takes the lock under its own number when
// the holder lets go.
TEST(OwnedSpinLock, AWokenWaiterHoldsTheLockAsItself) {
  OwnedSpinLock lock;
  ASSERT_TRUE(lock.TryAcquire(CurrentThreadNumber()));
  std::atomic<pid_t> waiterTid{0};
  std::atomic<uint32_t> waiterNumber{kNoThread};
  std::atomic<uint32_t> ownerSeen{kNoThread};
  std::thread waiter([&] {
    waiterNumber = CurrentThreadNumber();
    waiterTid = static_cast<pid_t>(syscall(SYS_gettid));
    lock.Acquire(waiterNumber);
    ownerSeen = lock.Owner();
    lock.Release();
  });
  SpinUntil([&] { return waiterTid.load() != 0 && BlockedInSyscall(waiterTid.load()) == SYS_futex; });
  lock.Release();
  waiter.join();
  EXPECT_EQ(ownerSeen.load(), waiterNumber.load());
  EXPECT_EQ(lock.Owner(), kNoThread);
}

}  // namespace
}  // namespace platform
