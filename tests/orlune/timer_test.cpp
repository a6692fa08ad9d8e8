// ctest-labels: runtime mainroad
#include "morvane/orlune/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "platform/clock.h"
#include "tests/support/runtime_env.h"
#include "tests/support/wait_until.h"

namespace morvane {
namespace {

constexpr uint64_t k2To24 = uint64_t(1) << 24;
constexpr uint64_t k2To32 = uint64_t(1) << 32;

using testing_support::WaitUntil;

// Records which timer fired, and at what tick.
struct Firing {
  int id;
  uint32_t tick;
  bool operator==(const Firing&) const = default;
};

struct Log {
  std::vector<Firing> fired;
  std::vector<int> ids() const {
    std::vector<int> out;
    for (const Firing& f : fired) out.push_back(f.id);
    return out;
  }
};

// A CallbackTimer that knows its name and its log.
struct Probe {
  Probe(Log* log, int id) : log(log), id(id) {}
  void Start(uint32_t ms) { timer.Start(ms, this, Fire); }
  static void Fire(void* self) {
    Probe* p = static_cast<Probe*>(self);
    p->log->fired.push_back({p->id, GetTickMs()});
  }
  Log* log;
  int id;
  CallbackTimer timer;
};

RuntimeOptions Options(uint64_t startMs, bool worker = true) {
  RuntimeOptions options;
  options.startMs = startMs;
  options.startWorker = worker;
  return options;
}

class TimerTest : public ::testing::Test {
 protected:
  Log log_;
};

// The insertion place is sought from both ends of the list: each start
// order here makes a different walk find it (first, last, middle, ties on
// either side of the middle), and every one must come out in due order with
// equal due times in start order.
TEST_F(TimerTest, AnyStartOrderExpiresInDueOrderWithTiesInStartOrder) {
  struct Case {
    const char* name;
    std::vector<uint32_t> delays;  // timer i is started i-th with delays[i]
  };
  const Case cases[] = {
      {"rising", {10, 20, 30, 40, 50, 60}},
      {"falling", {60, 50, 40, 30, 20, 10}},
      {"ties at the front", {10, 50, 10, 60, 10, 10}},
      {"ties at the back", {60, 10, 60, 20, 60, 60}},
      {"ties in the middle", {10, 90, 40, 20, 40, 80, 40, 30, 40}},
      {"inside out", {50, 40, 60, 30, 70, 20, 80, 10, 90}},
      {"outside in", {10, 90, 20, 80, 30, 70, 40, 60, 50, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    ScopedDriverRuntime runtime(Options(1000));
    std::vector<std::unique_ptr<Probe>> probes;
    for (size_t i = 0; i < c.delays.size(); ++i) probes.push_back(std::make_unique<Probe>(&log, int(i)));
    for (size_t i = 0; i < c.delays.size(); ++i) probes[i]->Start(c.delays[i]);
    std::vector<int> expected(c.delays.size());
    std::iota(expected.begin(), expected.end(), 0);
    std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) { return c.delays[a] < c.delays[b]; });
    AdvanceClockAndRun(100);
    EXPECT_EQ(log.ids(), expected);
    for (const Firing& f : log.fired) EXPECT_EQ(f.tick, 1000 + c.delays[f.id]);
  }
}

// A start first tries the place just behind the timer started last: each
// script here makes that timer leave the list (stopped, destroyed, expired,
// timers switched off) or sit somewhere the new timer does not belong, and
// every timer must still fire at its due tick, equal due times in start
// order. Under the address sanitizer a place sought beside a destroyed timer
// would also be reported.
TEST_F(TimerTest, StartsAfterTheLastStartedTimerLeftOrMovedStayInDueOrder) {
  enum Op { kStart, kStop, kDestroy, kAdvance, kDisable, kEnable, kHold, kRelease };
  struct Step {
    Op op;
    int id;
    uint32_t ms;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Firing> expected;  // after the script and 1,000 ms more
  };
  const Case cases[] = {
      {"same duration while the clock moves",
       {{kStart, 0, 100}, {kAdvance, 0, 5}, {kStart, 1, 100}, {kAdvance, 0, 5}, {kStart, 2, 100}},
       {{0, 1100}, {1, 1105}, {2, 1110}}},
      {"last started is stopped",
       {{kStart, 0, 100}, {kStart, 1, 100}, {kStop, 1, 0}, {kStart, 2, 100}, {kStart, 1, 50}},
       {{1, 1050}, {0, 1100}, {2, 1100}}},
      {"last started is destroyed",
       {{kStart, 0, 100}, {kStart, 1, 100}, {kDestroy, 1, 0}, {kStart, 2, 100}, {kStart, 3, 100}},
       {{0, 1100}, {2, 1100}, {3, 1100}}},
      {"last started expired",
       {{kStart, 0, 100}, {kStart, 1, 10}, {kAdvance, 0, 10}, {kStart, 2, 90}, {kStart, 3, 90}},
       {{1, 1010}, {0, 1100}, {2, 1100}, {3, 1100}}},
      {"last started expiry posted but not run",
       {{kStart, 0, 100}, {kStart, 4, 5}, {kHold, 0, 0}, {kStart, 1, 10}, {kAdvance, 0, 10}, {kStart, 2, 90},
        {kStart, 3, 90}, {kRelease, 0, 0}},
       {{4, 1010}, {1, 1010}, {0, 1100}, {2, 1100}, {3, 1100}}},  // both posted, run on release
      {"last started is due later",
       {{kStart, 0, 100}, {kStart, 1, 50}, {kStart, 2, 50}, {kStart, 3, 20}, {kStart, 4, 100}},
       {{3, 1020}, {1, 1050}, {2, 1050}, {0, 1100}, {4, 1100}}},
      {"a later member sits behind the last started",
       {{kStart, 0, 100}, {kStart, 1, 10}, {kStart, 2, 30}, {kStart, 3, 200}, {kStart, 4, 20}},
       {{1, 1010}, {4, 1020}, {2, 1030}, {0, 1100}, {3, 1200}}},
      {"last started restarted elsewhere",
       {{kStart, 0, 100}, {kStart, 1, 100}, {kStart, 2, 50}, {kStart, 2, 300}, {kStart, 3, 100}},
       {{0, 1100}, {1, 1100}, {3, 1100}, {2, 1300}}},
      {"timers switched off and on",
       {{kStart, 0, 100}, {kStart, 1, 100}, {kDisable, 0, 0}, {kEnable, 0, 0}, {kStart, 2, 100}, {kStart, 3, 40}},
       {{3, 1040}, {2, 1100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    ScopedDriverRuntime runtime(Options(1000));
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < 5; ++i) probes.push_back(std::make_unique<Probe>(&log, i));
    for (const Step& step : c.steps) {
      switch (step.op) {
        case kStart: probes[step.id]->Start(step.ms); break;
        case kStop: probes[step.id]->timer.Stop(); break;
        case kDestroy: probes[step.id].reset(); break;
        case kAdvance: AdvanceClockAndRun(step.ms); break;
        case kDisable: EnableTimers(0); break;
        case kEnable: EnableTimers(1); break;
        case kHold: HoldDriverTask(); break;  // expiries get posted but cannot run
        case kRelease:
          ReleaseDriverTask();
          ASSERT_TRUE(RunWorkerUntilIdle());
          break;
      }
    }
    AdvanceClockAndRun(1000);
    EXPECT_EQ(log.fired, c.expected);
  }
}

TEST_F(TimerTest, ExpireInDueOrderAndEqualDueTimesInStartOrder) {
  ScopedDriverRuntime runtime(Options(1000));
  Probe first(&log_, 1), shorter(&log_, 2), second(&log_, 3);
  first.Start(100);
  shorter.Start(50);
  second.Start(100);
  AdvanceClockAndRun(49);
  EXPECT_TRUE(log_.fired.empty());
  AdvanceClockAndRun(51);
  EXPECT_EQ(log_.fired, (std::vector<Firing>{{2, 1050}, {1, 1100}, {3, 1100}}));
  EXPECT_FALSE(first.timer.Pending());
}

TEST_F(TimerTest, RestartMovesTheDueTime) {
  ScopedDriverRuntime runtime(Options(1000));
  Probe p(&log_, 1);
  p.Start(100);
  AdvanceClockAndRun(60);
  p.Start(100);
  EXPECT_EQ(p.timer.DueTick(), 1160u);
  AdvanceClockAndRun(99);
  EXPECT_TRUE(log_.fired.empty());
  AdvanceClockAndRun(1);
  EXPECT_EQ(log_.fired, (std::vector<Firing>{{1, 1160}}));
}

TEST_F(TimerTest, StartOrStopOfAnExpiryPostedButNotRunCancelsIt) {
  ScopedDriverRuntime runtime(Options(1000));
  Probe restarted(&log_, 1), stopped(&log_, 2);
  HoldDriverTask();  // expiries get posted but cannot run
  restarted.Start(10);
  stopped.Start(10);
  AdvanceClockAndRun(10);
  EXPECT_TRUE(restarted.timer.Pending());
  EXPECT_EQ(FirstTimer(), nullptr);  // both posted
  restarted.timer.Start(30);  // Timer::Start itself, keeping the callback
  stopped.timer.Stop();
  EXPECT_FALSE(stopped.timer.Pending());
  ReleaseDriverTask();
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_TRUE(log_.fired.empty());
  AdvanceClockAndRun(30);
  EXPECT_EQ(log_.fired, (std::vector<Firing>{{1, 1040}}));
}

// Timer::Restart and Timer::StartIfIdle against a timer that is idle,
// waiting, or whose expiry is posted but has not run, with timers enabled
// or not: the due time that results and what expires when.
TEST_F(TimerTest, RestartAndStartIfIdleFromEveryTimerState) {
  enum class From { kIdle, kWaiting, kPosted };
  enum class Op { kRestart, kStartIfIdle };
  struct Case {
    const char* name;
    From from;
    Op op;
    bool enabled;
    bool pendingAfter;
    std::vector<Firing> fired;  // started at 1000 with 10 ms when waiting or posted; op at 1010 with 30 ms
  };
  const Case cases[] = {
      {"restart of an idle timer starts it", From::kIdle, Op::kRestart, true, true, {{1, 1040}}},
      {"restart of a waiting timer moves its due time", From::kWaiting, Op::kRestart, true, true, {{1, 1040}}},
      {"restart of a posted expiry cancels it", From::kPosted, Op::kRestart, true, true, {{1, 1040}}},
      {"restart while disabled cancels a posted expiry", From::kPosted, Op::kRestart, false, false, {}},
      {"restart while disabled starts nothing", From::kIdle, Op::kRestart, false, false, {}},
      {"start-if-idle of an idle timer starts it", From::kIdle, Op::kStartIfIdle, true, true, {{1, 1040}}},
      {"start-if-idle keeps a waiting timer's due time", From::kWaiting, Op::kStartIfIdle, true, true, {{1, 1020}}},
      {"start-if-idle leaves a posted expiry to run", From::kPosted, Op::kStartIfIdle, true, true, {{1, 1010}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    ScopedDriverRuntime runtime(Options(1000));
    Probe p(&log, 1);
    p.Start(5);  // the callback, kept by the starts below
    p.timer.Stop();
    if (c.from == From::kWaiting) p.Start(20);
    if (c.from == From::kPosted) {
      HoldDriverTask();  // the expiry stays posted until released
      p.Start(10);
    }
    AdvanceClockAndRun(10);
    if (!c.enabled) EnableTimers(0);
    if (c.op == Op::kRestart)
      p.timer.Restart(30);
    else
      p.timer.StartIfIdle(30);
    EXPECT_EQ(p.timer.Pending(), c.pendingAfter);
    if (c.pendingAfter && c.from != From::kPosted) {
      EXPECT_EQ(p.timer.DueTime(), c.fired.at(0).tick);
    }
    if (c.from == From::kPosted) ReleaseDriverTask();
    AdvanceClockAndRun(100);
    EXPECT_EQ(log.fired, c.fired);
    EnableTimers(1);
  }
}

// A restart moves a waiting timer among the others like a stop and a start:
// behind every timer due no later than its new time.
TEST_F(TimerTest, RestartedTimerQueuesBehindTimersDueAtItsNewTime) {
  ScopedDriverRuntime runtime(Options(1000));
  Probe moved(&log_, 1), sameTime(&log_, 2), later(&log_, 3);
  moved.Start(10);
  sameTime.Start(30);
  later.Start(40);
  moved.timer.Restart(30);
  EXPECT_EQ(FirstTimer(), &sameTime.timer);
  AdvanceClockAndRun(50);
  EXPECT_EQ(log_.fired, (std::vector<Firing>{{2, 1030}, {1, 1030}, {3, 1040}}));
}

// A restart of a waiting timer moves it within the list from where it
// stands; wherever it ends up, the expiries come out as after a stop and a
// fresh start: in due order, the restarted timer behind every timer due no
// later than its new time. Timers 1-4 start with 10, 20, 20 and 30 ms; timer
// 9 starts at its own place in that order, then is restarted.
TEST_F(TimerTest, RestartOfAWaitingTimerOrdersAsAStopAndAFreshStart) {
  struct Case {
    const char* name;
    size_t startsAfter;  // how many of timers 1-4 start before timer 9
    uint32_t startMs;
    uint32_t restartMs;
    std::vector<int> order;
  };
  const Case cases[] = {
      {"later, behind the equal ones", 0, 10, 20, {1, 2, 3, 9, 4}},
      {"later, from between equal ones", 2, 20, 20, {1, 2, 3, 9, 4}},
      {"later, to the end", 0, 5, 50, {1, 2, 3, 4, 9}},
      {"later, between its neighbours already", 3, 20, 25, {1, 2, 3, 9, 4}},
      {"earlier, behind the equal ones", 4, 40, 20, {1, 2, 3, 9, 4}},
      {"earlier, behind an equal first one", 4, 40, 10, {1, 9, 2, 3, 4}},
      {"earlier, to the front", 4, 40, 5, {9, 1, 2, 3, 4}},
      {"earlier, between its neighbours already", 4, 40, 35, {1, 2, 3, 4, 9}},
  };
  const uint32_t othersMs[] = {10, 20, 20, 30};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    ScopedDriverRuntime runtime(Options(1000));
    std::vector<std::unique_ptr<Probe>> others;
    Probe moved(&log, 9);
    for (size_t i = 0; i < 4; ++i) {
      if (i == c.startsAfter) moved.Start(c.startMs);
      others.push_back(std::make_unique<Probe>(&log, int(i + 1)));
      others.back()->Start(othersMs[i]);
    }
    if (c.startsAfter == 4) moved.Start(c.startMs);
    moved.timer.Restart(c.restartMs);
    EXPECT_EQ(moved.timer.DueTime(), 1000u + c.restartMs);
    AdvanceClockAndRun(100);
    EXPECT_EQ(log.ids(), c.order);
  }
}

// An expiry that restarts another waiting timer and its own: the other moves
// to its new time, and the expired timer queues again like a fresh start,
// behind a timer already due at its new time.
TEST_F(TimerTest, RestartsFromInsideAnExpiryOrderAsFreshStarts) {
  ScopedDriverRuntime runtime(Options(1000));
  Probe other(&log_, 2), sameTime(&log_, 3);
  struct Restarter {
    Log* log;
    Probe* other;
    CallbackTimer timer;
    int runs = 0;
    static void Fire(void* self) {
      auto* r = static_cast<Restarter*>(self);
      r->log->fired.push_back({1, GetTickMs()});
      if (++r->runs > 1) return;
      r->other->timer.Restart(5);
      r->timer.Restart(10);
    }
  } restarter{&log_, &other, {}};
  restarter.timer.Start(10, &restarter, Restarter::Fire);
  other.Start(30);
  sameTime.Start(20);
  AdvanceClockAndRun(10);
  EXPECT_TRUE(restarter.timer.Pending());
  EXPECT_EQ(FirstTimer(), &other.timer);
  AdvanceClockAndRun(100);
  EXPECT_EQ(log_.fired, (std::vector<Firing>{{1, 1010}, {2, 1015}, {3, 1020}, {1, 1020}}));
  EXPECT_FALSE(restarter.timer.Pending());
}

TEST_F(TimerTest, DestroyedTimerNeverExpiresEvenWhenItsExpiryWasPosted) {
  ScopedDriverRuntime runtime(Options(1000));
  std::optional<Probe> p(std::in_place, &log_, 1);
  HoldDriverTask();
  p->Start(5);
  AdvanceClockAndRun(5);
  p.reset();
  ReleaseDriverTask();
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_TRUE(log_.fired.empty());
}

TEST_F(TimerTest, DelayZeroExpiresOnTheNextPassAfterTimersAlreadyDue) {
  // Without the worker thread the test decides when the pass comes.
  ScopedDriverRuntime runtime(Options(1000, false));
  Probe a(&log_, 1), b(&log_, 2), zero(&log_, 3);
  a.Start(10);
  b.Start(5);
  platform::TestClock::AdvanceMs(20);
  zero.Start(0);
  EXPECT_EQ(FirstTimer(), &b.timer);
  RunWorkerUntilIdle();
  EXPECT_EQ(log_.ids(), (std::vector<int>{2, 1, 3}));
}

TEST_F(TimerTest, UrgentExpiryRunsBeforeCallsPostedEarlier) {
  ScopedDriverRuntime runtime(Options(1000, false));
  Probe urgent(&log_, 1);
  urgent.timer.SetUrgent(true);
  urgent.Start(5);
  DeferredCall call;
  PostDeferredCall(&call, [](void* log) { static_cast<Log*>(log)->fired.push_back({2, GetTickMs()}); }, &log_, 0);
  platform::TestClock::AdvanceMs(5);
  RunTimers();
  RunWorkerUntilIdle();
  EXPECT_EQ(log_.ids(), (std::vector<int>{1, 2}));
}

// The worker's look at its timers in its own hold: only what is due by
// now is posted (earliest first, ties in start order), and with nothing due
// it reports so and leaves every timer waiting where it was.
TEST_F(TimerTest, RunDueTimersLockedPostsOnlyTheDueTimersAndReportsWhetherAnyWas) {
  struct Case {
    const char* name;
    std::vector<uint32_t> delays;  // timer i is started with delays[i] at 1000
    uint32_t advance;              // then the clock moves this far
    bool posted;
    std::vector<int> fired;        // after the ready tasks have run
  };
  const Case cases[] = {
      {"no timer at all", {}, 10, false, {}},
      {"none due yet", {20, 30}, 19, false, {}},
      {"the first due, the rest waiting", {20, 10, 30}, 10, true, {1}},
      {"ties due together in start order", {10, 30, 10}, 10, true, {0, 2}},
      {"all overdue", {5, 1, 3}, 50, true, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    ScopedDriverRuntime runtime(Options(1000, false));
    std::vector<std::unique_ptr<Probe>> probes;
    for (size_t i = 0; i < c.delays.size(); ++i) probes.push_back(std::make_unique<Probe>(&log, int(i)));
    for (size_t i = 0; i < c.delays.size(); ++i) probes[i]->Start(c.delays[i]);
    const Timer* firstBefore = FirstTimer();
    platform::TestClock::AdvanceMs(c.advance);
    bool posted;
    {
      DriverLockGuard lock;
      posted = RunDueTimersLocked();
    }
    EXPECT_EQ(posted, c.posted);
    if (!posted) {
      EXPECT_EQ(FirstTimer(), firstBefore);
    }
    EXPECT_TRUE(log.fired.empty());  // posted, not run
    RunReadyTasks();
    EXPECT_EQ(log.ids(), c.fired);
    for (size_t i = 0; i < probes.size(); ++i) {
      const bool fired = std::find(c.fired.begin(), c.fired.end(), int(i)) != c.fired.end();
      EXPECT_EQ(probes[i]->timer.Pending(), !fired) << "timer " << i;
    }
  }
}

// The task looks at an expiring timer in its own hold of DriverLock; the
// owner's code (a callback, or an OnTimer of its own) still runs without
// it, and an
// expiry that stops a timer whose expiry is posted in the same pass, or
// restarts itself, is seen by the rest of that pass.
TEST_F(TimerTest, ExpiriesRunWithoutTheLockAndSeeStopsAndRestartsOfTheSamePass) {
  ScopedDriverRuntime runtime(Options(1000, false));
  struct OwnTimer : Timer {
    Log* log = nullptr;
    void OnTimer() override { log->fired.push_back({DriverLockHeld() ? -3 : 3, GetTickMs()}); }
  } own;
  own.log = &log_;
  struct Stopper {
    Log* log;
    CallbackTimer timer;
    Timer* victim = nullptr;
    bool restart = false;
    static void Fire(void* self) {
      auto* s = static_cast<Stopper*>(self);
      s->log->fired.push_back({DriverLockHeld() ? -1 : 1, GetTickMs()});
      if (s->victim) s->victim->Stop();
      if (std::exchange(s->restart, false)) s->timer.Restart(10);
    }
  } stopper{&log_, {}};
  Probe victim(&log_, 2);
  stopper.victim = &victim.timer;
  stopper.restart = true;
  stopper.timer.Start(5, &stopper, Stopper::Fire);
  victim.Start(5);  // due with the stopper, posted behind it
  own.Start(5);
  platform::TestClock::AdvanceMs(5);
  RunTimers();
  RunWorkerUntilIdle();
  EXPECT_EQ(log_.fired, (std::vector<Firing>{{1, 1005}, {3, 1005}}));
  EXPECT_FALSE(victim.timer.Pending());
  EXPECT_FALSE(own.Pending());
  EXPECT_TRUE(stopper.timer.Pending());  // restarted from its own expiry
  EXPECT_EQ(FirstTimer(), &stopper.timer);
  stopper.victim = nullptr;
  platform::TestClock::AdvanceMs(10);
  RunTimers();
  RunWorkerUntilIdle();
  EXPECT_EQ(log_.fired.back(), (Firing{1, 1015}));
  EXPECT_FALSE(stopper.timer.Pending());
}

// A callback timer's function and context are read in the expiry's hold:
// a callback that restarts its timer with another function and context has
// the next expiry call those, and a timer started without a function
// expires without calling anything.
TEST_F(TimerTest, CallbackRestartingWithAnotherFunctionAndContextHandsOverToThem) {
  ScopedDriverRuntime runtime(Options(1000));
  struct Chain {
    Log* log;
    CallbackTimer* timer;
    int id;
    Chain* next;
    static void Fire(void* self) {
      auto* c = static_cast<Chain*>(self);
      c->log->fired.push_back({DriverLockHeld() ? -c->id : c->id, GetTickMs()});
      if (c->next) c->timer->Start(10, c->next, c->id == 1 ? Fire : FireLast);
    }
    static void FireLast(void* self) {
      auto* c = static_cast<Chain*>(self);
      c->log->fired.push_back({100 + c->id, GetTickMs()});
    }
  };
  CallbackTimer timer;
  Chain third{&log_, &timer, 3, nullptr};
  Chain second{&log_, &timer, 2, &third};
  Chain first{&log_, &timer, 1, &second};
  timer.Start(5, &first, Chain::Fire);
  AdvanceClockAndRun(100);
  EXPECT_EQ(log_.fired, (std::vector<Firing>{{1, 1005}, {2, 1015}, {103, 1025}}));
  EXPECT_FALSE(timer.Pending());

  CallbackTimer bare;
  bare.Start(5);  // no function: the expiry only ends the timer
  AdvanceClockAndRun(5);
  EXPECT_FALSE(bare.Pending());
  EXPECT_EQ(log_.fired.size(), 3u);
}

TEST_F(TimerTest, StartIfIdleLeavesAPendingTimerAlone) {
  ScopedDriverRuntime runtime(Options(1000));
  Probe p(&log_, 1);
  Log other;
  Probe stranger(&other, 9);
  p.Start(100);
  p.timer.StartIfIdle(10, &stranger, Probe::Fire);
  EXPECT_EQ(p.timer.DueTick(), 1100u);
  AdvanceClockAndRun(100);
  EXPECT_EQ(log_.fired, (std::vector<Firing>{{1, 1100}}));
  EXPECT_TRUE(other.fired.empty());
  p.timer.StartIfIdle(10, &stranger, Probe::Fire);  // idle now: starts
  AdvanceClockAndRun(10);
  EXPECT_EQ(other.fired, (std::vector<Firing>{{9, 1110}}));
}

TEST_F(TimerTest, DisabledTimersDropWaitingTimersAndIgnoreStartsButPostedExpiriesRun) {
  ScopedDriverRuntime runtime(Options(1000));
  Probe waiting(&log_, 1), posted(&log_, 2), late(&log_, 3);
  HoldDriverTask();
  posted.Start(5);
  waiting.Start(50);
  AdvanceClockAndRun(5);  // `posted` is on the driver task's list now
  EnableTimers(0);
  EXPECT_FALSE(waiting.timer.Pending());
  late.Start(1);
  EXPECT_FALSE(late.timer.Pending());
  ReleaseDriverTask();
  AdvanceClockAndRun(100);
  EXPECT_EQ(log_.ids(), (std::vector<int>{2}));

  EnableTimers(1);
  late.Start(1);
  EXPECT_TRUE(late.timer.Pending());
  AdvanceClockAndRun(1);
  EXPECT_EQ(log_.ids(), (std::vector<int>{2, 3}));
}

TEST_F(TimerTest, TickWrapThroughTwoToThe32DisturbsNeitherOrderNorExpiry) {
  ScopedDriverRuntime runtime(Options(k2To32 - 30));
  EXPECT_EQ(GetTickMs(), uint32_t(k2To32 - 30));
  Probe before(&log_, 1), across(&log_, 2), later(&log_, 3);
  later.Start(60);   // due 30 after the wrap
  across.Start(40);  // due 10 after the wrap
  before.Start(20);  // due 10 before it
  EXPECT_EQ(across.timer.DueTick(), 10u);
  EXPECT_EQ(FirstTimer(), &before.timer);
  AdvanceClockAndRun(35);
  Probe startedAfter(&log_, 4);
  startedAfter.Start(1);  // due at tick 6, before `later`
  AdvanceClockAndRun(30);
  EXPECT_EQ(log_.fired, (std::vector<Firing>{{1, 0xFFFFFFF6u}, {4, 6}, {2, 10}, {3, 30}}));
}

TEST_F(TimerTest, TimerOverdueByMoreThanTwoToThe24StillFires) {
  ScopedDriverRuntime runtime(Options(1000));
  Probe p(&log_, 1);
  p.Start(10);
  ASSERT_TRUE(RunWorkerUntilIdle());
  // One jump: the worker first looks at the timer when it is 2^24 ms late.
  platform::TestClock::AdvanceMs(k2To24 + 10);
  ASSERT_TRUE(RunWorkerUntilIdle());
  ASSERT_EQ(log_.fired.size(), 1u);
  EXPECT_FALSE(p.timer.Pending());
}

TEST_F(TimerTest, LongOverdueTimerStaysFirstBeforeTimersStartedAfterIt) {
  ScopedDriverRuntime runtime(Options(1000, false));
  Probe overdue(&log_, 1), fresh(&log_, 2);
  overdue.Start(10);
  platform::TestClock::AdvanceMs(k2To24 + 100);
  fresh.Start(5);
  EXPECT_EQ(FirstTimer(), &overdue.timer);
  RunTimers();
  RunReadyTasks();
  EXPECT_EQ(log_.ids(), (std::vector<int>{1}));
  EXPECT_TRUE(fresh.timer.Pending());
}

TEST_F(TimerTest, WorkerSleepsWithoutTimersAndWakesForADueTimerWhenTheClockMoves) {
  ScopedDriverRuntime runtime(Options(1000));
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_TRUE(WorkerAsleep());
  platform::TestClock::AdvanceMs(3600 * 1000);  // an hour: nothing to do
  ASSERT_TRUE(RunWorkerUntilIdle());

  std::atomic<int> fired{0};
  CallbackTimer timer;
  timer.Start(500, &fired, [](void* f) { ++*static_cast<std::atomic<int>*>(f); });
  // The worker recomputes its wait and sleeps on the clock.
  ASSERT_TRUE(WaitUntil([] { return platform::TestClock::TimedWaiters() >= 1 && WorkerIdle(); }));
  platform::TestClock::AdvanceMs(499);
  ASSERT_TRUE(WaitUntil([] { return platform::TestClock::TimedWaiters() >= 1 && WorkerIdle(); }));
  EXPECT_EQ(fired, 0);
  // Only the clock wakes it now: nobody kicks the worker.
  platform::TestClock::AdvanceMs(1);
  ASSERT_TRUE(WaitUntil([&] { return fired.load() == 1; }));
}

// Stop looks at an idle timer without DriverLock. Starts and stops from two
// threads at once stay consistent, and a timer started on another thread
// that has been joined is seen pending: the stop takes it off the list, and
// nothing expires.
TEST_F(TimerTest, StopWithoutTheLockSeesStartsOfOtherThreads) {
  ScopedDriverRuntime runtime(Options(1000));
  Probe p(&log_, 1);
  p.timer.Stop();  // never started: nothing to do
  EXPECT_FALSE(p.timer.Pending());
  std::atomic<bool> done{false};
  std::thread starter([&] {
    for (int i = 0; i < 2000; ++i) p.Start(10 + i % 7);
    done.store(true);
  });
  while (!done.load()) p.timer.Stop();
  starter.join();
  std::thread([&] { p.Start(10); }).join();
  EXPECT_TRUE(p.timer.Pending());
  p.timer.Stop();
  EXPECT_FALSE(p.timer.Pending());
  EXPECT_EQ(FirstTimer(), nullptr);
  AdvanceClockAndRun(20);
  EXPECT_TRUE(log_.fired.empty());
}

}  // namespace
}  // namespace morvane
