// ctest-labels: platform
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "tests/platform/platform_test_util.h"

namespace platform {
namespace {

using platform::testing::BreakCapture;
using platform::testing::SpinUntil;

constexpr uint64_t kUnitsPerMs = 10'000;

struct StateCase {
  EventType type;
  bool initial;
  bool setBeforeWaits;
  NTSTATUS firstWait;
  NTSTATUS secondWait;
  bool stateAfter;
};

TEST(KEvent, NotificationStaysSetAndSynchronizationResets) {
  const StateCase cases[] = {
      {EventType::Notification, false, false, STATUS_TIMEOUT, STATUS_TIMEOUT, false},
      {EventType::Notification, false, true, STATUS_SUCCESS, STATUS_SUCCESS, true},
      {EventType::Notification, true, false, STATUS_SUCCESS, STATUS_SUCCESS, true},
      {EventType::Synchronization, false, false, STATUS_TIMEOUT, STATUS_TIMEOUT, false},
      {EventType::Synchronization, false, true, STATUS_SUCCESS, STATUS_TIMEOUT, false},
      {EventType::Synchronization, true, false, STATUS_SUCCESS, STATUS_TIMEOUT, false},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.type) << c.initial << c.setBeforeWaits);
    KEvent event(c.type, c.initial);
    EXPECT_EQ(event.ReadState(), c.initial);
    if (c.setBeforeWaits) {
      event.Set();
      event.Set();  // the state is one bit: a second Set adds nothing
    }
    EXPECT_EQ(event.Wait(0), c.firstWait);
    EXPECT_EQ(event.Wait(0), c.secondWait);
    EXPECT_EQ(event.ReadState(), c.stateAfter);
    event.Reset();
    EXPECT_FALSE(event.ReadState());
    EXPECT_EQ(event.Wait(0), STATUS_TIMEOUT);
  }
}

// Runs `count` threads that each wait once on `event` without time-out.
class Waiters {
 public:
  Waiters(KEvent* event, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, event] {
        if (event->Wait() == STATUS_SUCCESS) ++released_;
      });
    }
  }
  ~Waiters() {
    for (auto& t : threads_) t.join();
  }
  int Released() const { return released_; }

 private:
  std::atomic<int> released_{0};
  std::vector<std::thread> threads_;
};

TEST(KEvent, SynchronizationSetReleasesExactlyOneWaiter) {
  KEvent event(EventType::Synchronization, false);
  Waiters waiters(&event, 3);
  SpinUntil([] { return TestClock::BlockedWaiters() == 3; });

  event.Set();
  // Every thread is either released or asleep again once the Set has settled.
  SpinUntil([&] { return waiters.Released() + TestClock::BlockedWaiters() == 3; });
  EXPECT_EQ(waiters.Released(), 1);
  EXPECT_FALSE(event.ReadState());

  // Two Sets in a row with two waiters release both, as in the kernel.
  event.Set();
  event.Set();
  SpinUntil([&] { return waiters.Released() == 3; });
  EXPECT_FALSE(event.ReadState());
}

TEST(KEvent, NotificationSetAndResetReleasesEveryWaiter) {
  KEvent event(EventType::Notification, false);
  Waiters waiters(&event, 2);
  SpinUntil([] { return TestClock::BlockedWaiters() == 2; });
  event.Set();
  event.Reset();
  SpinUntil([&] { return waiters.Released() == 2; });
  EXPECT_FALSE(event.ReadState());
}

struct TimedWait {
  NTSTATUS status = STATUS_PENDING;
  uint64_t endedAt = 0;
  std::atomic<bool> done{false};
};

std::thread StartTimedWait(KEvent* event, int64_t timeoutMs, TimedWait* result) {
  return std::thread([=] {
    result->status = event->Wait(timeoutMs);
    result->endedAt = KeQueryInterruptTime();
    result->done = true;
  });
}

TEST(KEvent, TimedWaitEndsOnlyWhenTheSettableClockPassesItAcrossTheTickWrap) {
  // 200 ms before the 32-bit millisecond count wraps.
  const uint64_t start = ((uint64_t(1) << 32) - 200) * kUnitsPerMs;
  ScopedTestClock clock(start);
  KEvent event(EventType::Notification, false);
  TimedWait wait;
  std::thread t = StartTimedWait(&event, 500, &wait);
  SpinUntil([] { return TestClock::TimedWaiters() == 1; });

  TestClock::AdvanceMs(499);
  // The advance woke it; it looks at the clock and must go back to sleep.
  SpinUntil([&] { return TestClock::TimedWaiters() == 1 || wait.done; });
  EXPECT_FALSE(wait.done);

  TestClock::AdvanceMs(1);
  t.join();
  EXPECT_EQ(wait.status, STATUS_TIMEOUT);
  EXPECT_EQ(wait.endedAt, start + 500 * kUnitsPerMs);
  EXPECT_EQ(TestClock::TimedWaiters(), 0);
}

TEST(KEvent, SetEndsATimedWaitBeforeItsTimeOut) {
  ScopedTestClock clock(0);
  KEvent event(EventType::Synchronization, false);
  TimedWait wait;
  std::thread t = StartTimedWait(&event, 500, &wait);
  SpinUntil([] { return TestClock::TimedWaiters() == 1; });
  event.Set();
  t.join();
  EXPECT_EQ(wait.status, STATUS_SUCCESS);
  EXPECT_EQ(wait.endedAt, 0u);
  EXPECT_FALSE(event.ReadState());  // the waiter took the signal
}

TEST(KEvent, StallOnTheSettableClockEndsTimedWaits) {
  ScopedTestClock clock(0);
  KEvent event(EventType::Notification, false);
  TimedWait wait;
  std::thread t = StartTimedWait(&event, 5, &wait);
  SpinUntil([] { return TestClock::TimedWaiters() == 1; });
  KeStallExecutionProcessor(5000);
  t.join();
  EXPECT_EQ(wait.status, STATUS_TIMEOUT);
}

TEST(KEvent, UntimedWaitsAreNotTimedWaiters) {
  ScopedTestClock clock(0);
  KEvent event(EventType::Notification, false);
  Waiters waiters(&event, 1);
  SpinUntil([] { return TestClock::BlockedWaiters() == 1; });
  EXPECT_EQ(TestClock::TimedWaiters(), 0);
  TestClock::AdvanceMs(1'000'000);
  EXPECT_EQ(waiters.Released(), 0);
  event.Set();
}

TEST(KEvent, RealClockTimedWaitTimesOut) {
  ASSERT_FALSE(TestClock::Installed());
  KEvent event(EventType::Synchronization, false);
  const uint64_t start = KeQueryInterruptTime();
  EXPECT_EQ(event.Wait(2), STATUS_TIMEOUT);
  EXPECT_GE(KeQueryInterruptTime() - start, 2 * kUnitsPerMs);
}

TEST(KEvent, InstallingTheSettableClockCarriesARealWaitOver) {
  KEvent event(EventType::Notification, false);
  TimedWait wait;
  std::thread t = StartTimedWait(&event, 600'000, &wait);  // ten minutes of real time
  SpinUntil([] { return TestClock::TimedWaiters() == 1; });
  ScopedTestClock clock(0);
  SpinUntil([] { return TestClock::TimedWaiters() == 1; });
  EXPECT_FALSE(wait.done);
  TestClock::AdvanceMs(600'000);
  t.join();
  EXPECT_EQ(wait.status, STATUS_TIMEOUT);
}

TEST(KEvent, UninstallingCarriesTheRemainingTimeToTheRealClock) {
  KEvent event(EventType::Notification, false);
  TimedWait wait;
  std::thread t;
  {
    ScopedTestClock clock(0);
    t = StartTimedWait(&event, 20, &wait);
    SpinUntil([] { return TestClock::TimedWaiters() == 1; });
    TestClock::AdvanceMs(17);
    SpinUntil([&] { return TestClock::TimedWaiters() == 1 || wait.done; });
    EXPECT_FALSE(wait.done);
  }
  t.join();  // about 3 ms of real time remained
  EXPECT_EQ(wait.status, STATUS_TIMEOUT);
}

// Several threads in timed waits; the clock moves one millisecond at a time,
// and only while every one of them sleeps. A wake-up lost between a waiter's
// look at the clock and its sleep would show as a wait that ends late.
TEST(KEvent, NoWakeUpIsLostWhileTheClockMoves) {
  ScopedTestClock clock(0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  KEvent never(EventType::Notification, false);
  std::atomic<int> finished{0};
  std::atomic<int> late{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        const int64_t timeout = 1 + (i + round) % 3;
        const uint64_t start = KeQueryInterruptTime();
        if (never.Wait(timeout) != STATUS_TIMEOUT) ++late;
        if (KeQueryInterruptTime() - start != uint64_t(timeout) * kUnitsPerMs) ++late;
      }
      ++finished;
    });
  }
  while (finished < kThreads) {
    SpinUntil([&] { return TestClock::TimedWaiters() + finished == kThreads; });
    if (finished < kThreads) TestClock::AdvanceMs(1);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(late, 0);
}

TEST(KEvent, DestroyingAnEventCancelsItsWaiters) {
  BreakCapture breaks;
  auto event = std::make_unique<KEvent>(EventType::Notification, false);
  NTSTATUS status = STATUS_PENDING;
  std::thread t([&, e = event.get()] { status = e->Wait(); });
  SpinUntil([] { return TestClock::BlockedWaiters() == 1; });
  event.reset();
  t.join();
  EXPECT_EQ(status, STATUS_CANCELLED);
  EXPECT_EQ(breaks.Breaks(), 1);
}

// The kernel idiom: the waker sets an event and frees it at once, while the
// released waiter has not yet returned from its wait.
TEST(KEvent, FreeingRightAfterSetIsSafe) {
  BreakCapture breaks;
  ScopedTestClock clock(0);
  for (int i = 0; i < 20; ++i) {
    for (EventType type : {EventType::Notification, EventType::Synchronization}) {
      auto* event = new KEvent(type, false);
      NTSTATUS status = STATUS_PENDING;
      std::thread t([&] { status = event->Wait(i % 2 ? kInfinite : 1000); });
      SpinUntil([] { return TestClock::BlockedWaiters() == 1; });
      event->Set();
      delete event;
      t.join();
      EXPECT_EQ(status, STATUS_SUCCESS);
      TestClock::AdvanceMs(1);  // the clock must not reach for the freed event
    }
  }
  EXPECT_EQ(breaks.Breaks(), 0);
}

}  // namespace
}  // namespace platform
