// ctest-labels: runtime mainroad
#include "morvane/orlune/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/timer.h"
#include "platform/debug.h"
#include "platform/irql.h"
#include "platform/pool.h"
#include "tests/support/runtime_env.h"
#include "tests/support/wait_until.h"

namespace morvane {
namespace {

using testing_support::WaitUntil;

// With startWorker false, queued work stays where it is until the test calls RunReadyTasks or
// RunWorkerUntilIdle, so states and orders can be checked between steps without a race.
RuntimeOptions WithoutWorker() {
  RuntimeOptions options;
  options.startWorker = false;
  return options;
}

// ---------------------------------------------------------------------------
// DeferredTask state table. The test thread plays the worker, so that a task
// can be stopped in each of its eight states and one operation applied there.
// Running states are reached from inside the callback; a waiting holder is a
// second thread.

enum class Op { kSignal, kHold, kRelease, kRun };

// One row of the table. The run count covers the whole drive, including the first run that was
// needed to reach a running state.
struct TableCase {
  DeferredTask::State state;
  Op op;
  DeferredTask::State after;  // right after the operation
  int runs;                   // callback runs once every hold is gone
  bool complains;             // a misuse is reported (debug break)
};

std::string Describe(const TableCase& c) {
  // Indexed by the numeric value of Op, so the names must stay in the order of the enum.
  static const char* const kOps[] = {"Signal", "Hold", "Release", "Run"};
  return "state " + std::to_string(c.state) + " x " + kOps[int(c.op)];
}

// The task's callback takes no context, so the driver finds itself through the static current_.
// That allows one live driver at a time; the test therefore creates a new one inside each loop
// step.
class TaskDriver {
 public:
  TaskDriver() : task_(Callback) { current_ = this; }
  ~TaskDriver() { current_ = nullptr; }

  // Brings the task into `state`, applies `op`, records the state right
  // after, then lets go of every hold and runs the task until it rests.
  void Drive(DeferredTask::State state, Op op) {
    task_.Init(Callback);
    switch (state) {
      case DeferredTask::kIdle:
        Apply(op);
        break;
      case DeferredTask::kReady:
        task_.Signal();
        Apply(op);
        break;
      case DeferredTask::kHeld:
        Hold();
        Apply(op);
        break;
      case DeferredTask::kHeldSignalled:
        Hold();
        task_.Signal();
        Apply(op);
        break;
      // The four running states exist only while the callback is on the stack. The set-up and the
      // operation are therefore packed into firstRun_, which Callback calls during the run started
      // below.
      default:
        firstRun_ = [this, state, op] {
          // The signal has to come before the hold: it moves the task from running to
          // running-signalled, and the holder's hold then gives kRunningHeldSignalled, the state
          // the wait below looks for.
          if (state == DeferredTask::kRunningSignalled || state == DeferredTask::kRunningHeldSignalled)
            task_.Signal();
          // Relies on the enum order: of the four states that get here, only kRunningHeld and
          // kRunningHeldSignalled are at or above kRunningHeld. The two plain held states have
          // cases of their own.
          if (state >= DeferredTask::kRunningHeld) {
            // A hold from another thread blocks until the run ends, while one from inside the
            // callback returns at once. Only a second thread can therefore produce a waiting
            // holder. The wait makes sure its hold is registered before the operation is applied.
            holder_ = std::thread([this] { task_.Hold(); });
            ASSERT_TRUE(WaitUntil([&] { return task_.GetState() == state; }));
          }
          Apply(op);
        };
        // The callback, and with it firstRun_, runs on this thread inside RunReadyTasks, so after_
        // is already set when that call returns.
        task_.Signal();
        RunReadyTasks();
        break;
    }
    // The join must wait until the run is over, because the holder's Hold returns only then. Its
    // hold is not in testHolds_, so it gets a release of its own, which may come from a different
    // thread than the hold.
    if (holder_.joinable()) {
      holder_.join();
      task_.Release();  // the holder's hold
    }
    // Each hold needs exactly one release. One too few would leave the task held and its pending
    // signal without a run; one too many would be reported as misuse and spoil the row's break
    // count.
    while (testHolds_ > 0) {
      --testHolds_;
      task_.Release();
    }
    // A signal that was kept back by a hold gets its run here. For example, a ready task that was
    // held is in kHeldSignalled, goes back to ready with the release above, and runs once now.
    while (RunReadyTasks()) {
    }
  }

  DeferredTask::State after() const { return after_; }
  int runs() const { return runs_; }
  DeferredTask& task() { return task_; }

 private:
  static void Callback() {
    TaskDriver* self = current_;
    ++self->runs_;
    if (self->firstRun_) {
      // Taken out before the call so that a second run only counts. For a signal in the running
      // state, run 1 applies it and run 2 finds firstRun_ empty, which gives the 2 runs of that
      // row instead of an endless repeat.
      auto first = std::move(self->firstRun_);
      self->firstRun_ = nullptr;
      first();
    }
  }

  void Hold() {
    task_.Hold();
    ++testHolds_;
  }

  void Apply(Op op) {
    switch (op) {
      case Op::kSignal:
        task_.Signal();
        break;
      case Op::kHold:
        Hold();  // from inside the callback in the running states
        break;
      case Op::kRelease:
        // A release that matches a hold also lowers the count, so Drive does not release it a
        // second time. With no hold outstanding the count stays 0 and the call is the misuse the
        // row expects to see reported.
        if (testHolds_ > 0) --testHolds_;
        task_.Release();
        break;
      case Op::kRun:
        // Called inside the callback in the running states, where it must neither nest a second
        // run nor change the state: the kRunning row stays at kRunning with one run.
        task_.Run();
        break;
    }
    // Read before anything is released. In the running states this is still inside the callback,
    // so the value is the state during the run and not the idle state after it.
    after_ = task_.GetState();
  }

  static TaskDriver* current_;
  DeferredTask task_;
  std::function<void()> firstRun_;
  std::thread holder_;
  // Holds taken through Hold() by the test thread and not yet released; the waiting holder's is
  // left out.
  int testHolds_ = 0;
  int runs_ = 0;
  DeferredTask::State after_ = DeferredTask::kIdle;
};

TaskDriver* TaskDriver::current_ = nullptr;

using S = DeferredTask::State;
constexpr S k0 = DeferredTask::kIdle, k1 = DeferredTask::kReady, k2 = DeferredTask::kRunning,
            k3 = DeferredTask::kRunningSignalled, k4 = DeferredTask::kRunningHeld,
            k5 = DeferredTask::kRunningHeldSignalled, k6 = DeferredTask::kHeld, k7 = DeferredTask::kHeldSignalled;

// Columns are start state, operation, state right after, total runs and whether misuse is
// reported. Example: holding in k3 gives k5 and 2 runs, since the signal that arrived during the
// first run outlives the hold and is served after the release. A release without a hold leaves the
// state as it was and loses no pending run.
const TableCase kTable[] = {
    {k0, Op::kSignal, k1, 1, false},   {k0, Op::kHold, k6, 0, false},
    {k0, Op::kRelease, k0, 0, true},   {k0, Op::kRun, k0, 0, false},
    {k1, Op::kSignal, k1, 1, false},   {k1, Op::kHold, k7, 1, false},
    {k1, Op::kRelease, k1, 1, true},   {k1, Op::kRun, k0, 1, false},
    {k2, Op::kSignal, k3, 2, false},   {k2, Op::kHold, k4, 1, false},
    {k2, Op::kRelease, k2, 1, true},   {k2, Op::kRun, k2, 1, false},
    {k3, Op::kSignal, k3, 2, false},   {k3, Op::kHold, k5, 2, false},
    {k3, Op::kRelease, k3, 2, true},   {k3, Op::kRun, k3, 2, false},
    // In 4 and 5 the only hold is the waiting holder's, which is not ours to
    // release.
    {k4, Op::kSignal, k5, 2, false},   {k4, Op::kHold, k4, 1, false},
    {k4, Op::kRun, k4, 1, false},      {k5, Op::kSignal, k5, 2, false},
    {k5, Op::kHold, k5, 2, false},     {k5, Op::kRun, k5, 2, false},
    {k6, Op::kSignal, k7, 1, false},   {k6, Op::kHold, k6, 0, false},
    {k6, Op::kRelease, k0, 0, false},  {k6, Op::kRun, k6, 0, false},
    {k7, Op::kSignal, k7, 1, false},   {k7, Op::kHold, k7, 1, false},
    {k7, Op::kRelease, k1, 1, false},  {k7, Op::kRun, k7, 1, false},
};

TEST(DeferredTaskStates, EveryStateAgainstEveryOperation) {
  ScopedDriverRuntime runtime(WithoutWorker());
  for (const TableCase& c : kTable) {
    SCOPED_TRACE(Describe(c));
    TaskDriver driver;
    // Taken for each row because the count keeps growing over the table; only a rise during this
    // drive counts as a complaint.
    const uint64_t breaks = platform::BreakCount();
    driver.Drive(c.state, c.op);
    EXPECT_EQ(driver.after(), c.after);
    EXPECT_EQ(driver.runs(), c.runs);
    EXPECT_EQ(platform::BreakCount() > breaks, c.complains);
    // Whatever the row did, the drive must end at rest. A leftover hold or signal here means that
    // holds and releases did not balance.
    EXPECT_EQ(driver.task().GetState(), DeferredTask::kIdle);
    EXPECT_EQ(driver.task().HoldCount(), 0);
  }
}

// ---------------------------------------------------------------------------
// DeferredTask edge cases

std::atomic<int> g_runs{0};
// The body of the current test, reached through a global because the task callback has no context.
// It is not synchronised, so it must be set before the signal that lets a worker thread read it.
std::function<void()> g_body;
void CountingCallback() {
  ++g_runs;
  if (g_body) g_body();
}

// A run that says it has started and then waits for the gate before it
// ends (done).
struct GatedRun {
  // The body captures this object, so it must be created before the task is signalled and must
  // outlive the run. No run may start between its end and the next change of g_body.
  GatedRun() {
    g_body = [this] {
      inside = true;
      gate.Wait();
      done = true;
    };
  }
  // A notification event stays set once signalled, so a Set that comes before the Wait is not
  // lost.
  platform::KEvent gate{platform::EventType::Notification, false};
  std::atomic<bool> inside{false}, done{false};
};

class DeferredTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_runs = 0;
    g_body = nullptr;
  }
  // Bodies capture locals of the test by reference; dropping them here keeps them from reaching
  // the next test.
  void TearDown() override { g_body = nullptr; }
};

TEST_F(DeferredTaskTest, SignalledThreeTimesWhileRunningRunsExactlyOnceMore) {
  ScopedDriverRuntime runtime(WithoutWorker());
  DeferredTask task(CountingCallback);
  g_body = [&] {
    // The count goes up before the body runs, so 1 means the first run. Its three signals collapse
    // into one pending run; the second run sends none, which ends the sequence at 2.
    if (g_runs == 1) {
      task.Signal();
      task.Signal();
      task.Signal();
    }
  };
  task.Signal();
  RunReadyTasks();
  EXPECT_EQ(g_runs, 2);
  EXPECT_EQ(task.GetState(), DeferredTask::kIdle);
}

// A callback run in the worker's hold: it counts, notes whether the lock is
// held, and runs the body with the lock dropped as it would for user code.
std::atomic<int> g_heldRunsWithoutLock{0};
void CountingHeldCallback(LockRecord* held) {
  // Only counted here and checked by the test afterwards, so a run entered without the lock shows
  // up as a number other than 0.
  if (!DriverLockHeld()) ++g_heldRunsWithoutLock;
  ReleaseDriverLock(held);
  CountingCallback();
  // The caller still owns the hold described by this record and will go on using it, so the lock
  // has to be taken again with the same record before returning.
  AcquireDriverLock(held);
}

TEST_F(DeferredTaskTest, HeldCallbackRunsInTheWorkersHoldAndASignalDuringItRunsItOnceMore) {
  ScopedDriverRuntime runtime(WithoutWorker());
  g_heldRunsWithoutLock = 0;
  DeferredTask task(CountingHeldCallback);
  // The check inside the body covers both kinds of callback: the held one has dropped the lock by
  // now, and the plain one set up later must not have it in the first place.
  g_body = [&] {
    EXPECT_FALSE(DriverLockHeld());
    if (g_runs == 1) task.Signal();
  };
  task.Signal();
  RunReadyTasks();
  EXPECT_EQ(g_runs, 2);
  EXPECT_EQ(g_heldRunsWithoutLock, 0);
  EXPECT_EQ(task.GetState(), DeferredTask::kIdle);
  EXPECT_FALSE(DriverLockHeld());
  // Set up again with a plain callback, it runs without the lock.
  task.Init(CountingCallback);
  task.Signal();
  RunReadyTasks();
  // Two runs from the held phase plus one. The body signals only when the count is 1, so this
  // third run causes no further one.
  EXPECT_EQ(g_runs, 3);
}

TEST_F(DeferredTaskTest, HeldOnTheReadyListRunsOnceWhenTheLastOfSeveralHoldsGoes) {
  ScopedDriverRuntime runtime(WithoutWorker());
  DeferredTask task(CountingCallback);
  task.Signal();
  // Holding a ready task moves it to kHeldSignalled, which keeps the pending run. The second hold
  // only raises the count, and the later signal merges with the one already pending.
  task.Hold();
  task.Hold();
  task.Signal();
  RunReadyTasks();  // takes it off the ready list but must not run it
  EXPECT_EQ(g_runs, 0);
  task.Release();
  RunReadyTasks();
  EXPECT_EQ(g_runs, 0);
  EXPECT_EQ(task.GetState(), DeferredTask::kHeldSignalled);
  // Only the release that brings the count to zero makes the task ready again; the one before it
  // must leave kHeldSignalled untouched.
  task.Release();
  EXPECT_EQ(task.GetState(), DeferredTask::kReady);
  RunReadyTasks();
  EXPECT_EQ(g_runs, 1);
}

TEST_F(DeferredTaskTest, HoldDuringARunReturnsAfterTheCallbackAndReleasesEveryWaiter) {
  ScopedDriverRuntime runtime;
  GatedRun run;
  DeferredTask task(CountingCallback);
  task.Signal();
  // The worker is now stopped at the gate inside the callback, so the holders started next are
  // sure to meet a run in progress.
  ASSERT_TRUE(WaitUntil([&] { return run.inside.load(); }));

  std::atomic<int> returned{0}, sawDone{0};
  auto holder = [&] {
    task.Hold();
    // Read as soon as Hold returns. If Hold came back before the callback had ended, done would
    // still be false and the sum would stay below 2.
    sawDone += run.done ? 1 : 0;
    ++returned;
  };
  std::thread a(holder), b(holder);
  // Waiting holders are counted before their Hold returns. Opening the gate before both are
  // counted could let a thread arrive after the run, and its hold would then prove nothing about
  // waiting.
  ASSERT_TRUE(WaitUntil([&] { return task.HoldCount() == 2; }));
  EXPECT_EQ(task.GetState(), DeferredTask::kRunningHeld);
  EXPECT_EQ(returned, 0);
  run.gate.Set();
  a.join();
  b.join();
  EXPECT_EQ(returned, 2);
  EXPECT_EQ(sawDone, 2);
  EXPECT_EQ(task.GetState(), DeferredTask::kHeld);
  task.Release();
  task.Release();
  EXPECT_EQ(task.GetState(), DeferredTask::kIdle);
  EXPECT_EQ(g_runs, 1);
}

// The end of a held run lets its waiters go; the next run must make a
// holder wait again, for that run's end and not the earlier one's.
TEST_F(DeferredTaskTest, HoldDuringALaterRunWaitsForThatRunAfterAnEarlierHeldRunEnded) {
  ScopedDriverRuntime runtime;
  DeferredTask task(CountingCallback);
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    // A new gate for each round, closed again and with done false, so a holder let through by the
    // previous round's end would read false and fail the test.
    GatedRun gated;
    task.Signal();
    ASSERT_TRUE(WaitUntil([&] { return gated.inside.load(); }));
    std::atomic<bool> sawDone{false};
    std::thread holder([&] {
      task.Hold();
      sawDone = gated.done.load();
    });
    ASSERT_TRUE(WaitUntil([&] { return task.HoldCount() == 1; }));
    gated.gate.Set();
    holder.join();
    EXPECT_TRUE(sawDone);
    EXPECT_EQ(task.GetState(), DeferredTask::kHeld);
    task.Release();
  }
  EXPECT_EQ(g_runs, 3);
}

// The call is run by the driver task itself, so a hold that waited for the current run to end
// would block the worker on its own work. The hold must instead return at once and only be
// counted.
TEST_F(DeferredTaskTest, HoldAndReleaseOfTheDriverTaskInsideADeferredCallDoNotWaitForThemselves) {
  ScopedDriverRuntime runtime;
  DeferredCall call;
  std::atomic<bool> ran{false};
  PostDeferredCall(
      &call,
      [](void* flag) {
        HoldDriverTask();
        { DriverLockGuard lock; }
        ReleaseDriverTask();
        static_cast<std::atomic<bool>*>(flag)->store(true);
      },
      &ran, 0);
  // Also keeps the call and the flag alive until the worker has finished with them, as both live
  // on this stack.
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_TRUE(ran);
  EXPECT_EQ(DriverTask().GetState(), DeferredTask::kIdle);
  EXPECT_EQ(DriverTask().HoldCount(), 0);
}

TEST_F(DeferredTaskTest, DelayLetsTheClockRunWithTheDriverTaskReleasedAndHoldsItAgain) {
  ScopedDriverRuntime runtime;
  HoldDriverTask();
  const uint64_t before = GetTickMs64();
  Delay(250);
  EXPECT_EQ(GetTickMs64() - before, 250u);
  // Still exactly one hold, so the caller's single release below matches. A Delay that failed to
  // take the hold back, or took one too many, would show here.
  EXPECT_EQ(DriverTask().HoldCount(), 1);
  ReleaseDriverTask();
}

// ---------------------------------------------------------------------------
// Request handlers and deferred passes exclude each other. Handlers hold the
// driver task from several threads while other threads keep posting calls;
// both sides also take DriverLock, from the worker and from the handlers.

struct Exclusion {
  std::atomic<int> handlersInside{0};
  std::atomic<bool> passInside{false};
  std::atomic<int> overlaps{0};
  long guarded = 0;  // plain: DriverLock guards it
};

struct PosterCall {
  DeferredCall call;
  Exclusion* exclusion;
  std::atomic<int> runs{0};
};

void PassWork(void* argument) {
  PosterCall* poster = static_cast<PosterCall*>(argument);
  Exclusion& ex = *poster->exclusion;
  // The order matters: each side announces itself first and looks for the other second. With
  // sequentially consistent atomics, if the two sides overlap at least one of them must see the
  // other; looking first could let both miss it.
  ex.passInside = true;
  if (ex.handlersInside.load() != 0) ++ex.overlaps;
  {
    DriverLockGuard lock;
    ++ex.guarded;
  }
  // Gives the other threads a chance to run while the flag is set, which makes a failure of the
  // exclusion more likely to be noticed.
  std::this_thread::yield();
  ex.passInside = false;
  // Comes last, since the poster posts the same call again as soon as it sees this count.
  ++poster->runs;
}

TEST(DriverTaskStress, RequestHandlersAndDeferredPassesNeverRunAtOnce) {
  ScopedDriverRuntime runtime;
  constexpr int kHandlers = 3;
  constexpr int kPosters = 3;
  constexpr int kRounds = 1500;
  Exclusion ex;
  // Sized once and not grown afterwards: the worker and the threads keep pointers to the elements
  // and to the calls inside them.
  std::vector<PosterCall> posters(kPosters);
  for (PosterCall& p : posters) p.exclusion = &ex;

  std::vector<std::thread> threads;
  for (int h = 0; h < kHandlers; ++h) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        HoldDriverTask();
        ++ex.handlersInside;
        if (ex.passInside.load()) ++ex.overlaps;
        {
          DriverLockGuard lock;
          ++ex.guarded;
        }
        std::this_thread::yield();
        --ex.handlersInside;
        ReleaseDriverTask();
      }
    });
  }
  for (PosterCall& p : posters) {
    threads.emplace_back([&p] {
      for (int i = 0; i < kRounds; ++i) {
        PostDeferredCall(&p.call, PassWork, &p, 0);
        // One post at a time, so that every post is one run.
        ASSERT_TRUE(WaitUntil([&] { return p.runs.load() == i + 1; }));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(RunWorkerUntilIdle());

  EXPECT_EQ(ex.overlaps, 0);
  for (PosterCall& p : posters) EXPECT_EQ(p.runs, kRounds);
  DriverLockGuard lock;
  // Each handler round and each pass adds one, so (3 + 3) * 1500 = 9000. The lock is taken for the
  // read because guarded is a plain long.
  EXPECT_EQ(ex.guarded, long(kHandlers + kPosters) * kRounds);
}

// ---------------------------------------------------------------------------
// Deferred calls

struct Recorder {
  std::vector<int> order;
};
Recorder* g_recorder = nullptr;
void Call1(void*) { g_recorder->order.push_back(1); }
void Call2(void*) { g_recorder->order.push_back(2); }
void Call3(void*) { g_recorder->order.push_back(3); }

// ---------------------------------------------------------------------------
// Waking the worker

void CountRun(void* runs) { ++*static_cast<std::atomic<int>*>(runs); }
void NoOp(void*) {}

TEST(WorkerWake, ABatchOfPostsAndATimerStartWakeASleepingWorkerOnce) {
  ScopedDriverRuntime runtime;
  ASSERT_TRUE(RunWorkerUntilIdle());
  ASSERT_TRUE(WorkerAsleep());
  std::atomic<int> runs{0};
  DeferredCall a, b;
  CallbackTimer timer;
  const uint64_t before = WorkerKickCount();
  {
    // Holding the lock over all three steps makes them one batch, so the worker cannot serve the
    // first post and fall asleep again before the second.
    DriverLockGuard lock;
    PostDeferredCall(&a, CountRun, &runs, 0);
    // The timer takes its context before its function, the reverse of PostDeferredCall.
    timer.Start(60000, nullptr, NoOp);  // the first timer: the worker must recompute its wait
    PostDeferredCall(&b, CountRun, &runs, 0);
  }
  EXPECT_EQ(WorkerKickCount() - before, 1u);
  EXPECT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
  // The timer lives on this stack and is far from due, so it must be stopped before the scope
  // ends.
  timer.Stop();
  ASSERT_TRUE(RunWorkerUntilIdle());
}

struct InsideRun {
  CallbackTimer timer;
  DeferredCall next;
  std::atomic<int> nextRuns{0};
  // Starts at the largest value so that the expected 0 can only come from StartAndPost having
  // stored it.
  std::atomic<uint64_t> kicks{~uint64_t(0)};
};

// Runs on the worker: what it starts and posts is seen by the worker's own
// next look at its lists, without a wake-up.
void StartAndPost(void* context) {
  auto* inside = static_cast<InsideRun*>(context);
  const uint64_t before = WorkerKickCount();
  inside->timer.Start(60000, nullptr, NoOp);
  PostDeferredCall(&inside->next, CountRun, &inside->nextRuns, 0);
  // The posted call runs on this same worker after the current function has returned, so a test
  // that sees nextRuns at 1 can rely on this value being stored.
  inside->kicks = WorkerKickCount() - before;
}

TEST(WorkerWake, WorkStartedOnTheAwakeWorkerWakesNobody) {
  ScopedDriverRuntime runtime;
  ASSERT_TRUE(RunWorkerUntilIdle());
  InsideRun inside;
  DeferredCall first;
  PostDeferredCall(&first, StartAndPost, &inside, 0);
  ASSERT_TRUE(WaitUntil([&] { return inside.nextRuns.load() == 1; }));
  EXPECT_EQ(inside.kicks.load(), 0u);
  EXPECT_TRUE(inside.timer.Pending());
  inside.timer.Stop();
  ASSERT_TRUE(RunWorkerUntilIdle());
}

// A timer started and stopped for every message (the CAPI layer's idle
// timer) leaves the worker a timed sleep: a start due after that sleep
// ends must not wake it, one due before must, and both still expire.
TEST(WorkerWake, ATimerDueAfterTheWorkersTimedSleepWakesNobodyAndStillExpires) {
  ScopedDriverRuntime runtime;
  ASSERT_TRUE(RunWorkerUntilIdle());
  std::atomic<int> runs{0};
  CallbackTimer first, later, earlier;
  first.Start(60000, &runs, CountRun);
  ASSERT_TRUE(RunWorkerUntilIdle());  // asleep until the first timer is due
  first.Stop();
  // Read after the stop, so only wake-ups caused by the two starts are counted. The second check
  // is cumulative: 0 from the later timer plus 1 from the earlier.
  const uint64_t before = WorkerKickCount();
  later.Start(90000, &runs, CountRun);
  EXPECT_EQ(WorkerKickCount() - before, 0u) << "the worker wakes before this timer is due anyway";
  earlier.Start(30000, &runs, CountRun);
  EXPECT_EQ(WorkerKickCount() - before, 1u) << "the worker would sleep past this timer";
  AdvanceClockAndRun(30000);
  EXPECT_EQ(runs.load(), 1);
  AdvanceClockAndRun(60000);
  // A count of 2 also shows that the stopped first timer did not fire, although its due time has
  // passed.
  EXPECT_EQ(runs.load(), 2);
  EXPECT_FALSE(first.Pending());
}

class DeferredCallTest : public ::testing::Test {
 protected:
  void SetUp() override { g_recorder = &recorder_; }
  void TearDown() override { g_recorder = nullptr; }
  // Without a worker thread the queue stands still until RunWorkerUntilIdle is called, so several
  // posts can be lined up and the recorded order is the same each time.
  ScopedDriverRuntime runtime_{WithoutWorker()};
  Recorder recorder_;
};

TEST_F(DeferredCallTest, PostedTwiceRunsOnceWithTheSecondFunction) {
  DeferredCall call;
  PostDeferredCall(&call, Call1, nullptr, 0);
  // The call is still linked, so this post replaces its function in place and does not queue it
  // twice.
  PostDeferredCall(&call, Call2, nullptr, 0);
  RunWorkerUntilIdle();
  EXPECT_EQ(recorder_.order, (std::vector<int>{2}));
  EXPECT_FALSE(call.IsLinked());
}

TEST_F(DeferredCallTest, UrgentPostRunsBeforeCallsPostedEarlier) {
  DeferredCall a, b, c;
  PostDeferredCall(&a, Call1, nullptr, 0);
  PostDeferredCall(&b, Call2, nullptr, 0);
  PostDeferredCall(&c, Call3, nullptr, 1);
  RunWorkerUntilIdle();
  EXPECT_EQ(recorder_.order, (std::vector<int>{3, 1, 2}));
}

TEST_F(DeferredCallTest, AlreadyQueuedCallKeepsItsPlaceWhenPostedUrgently) {
  DeferredCall a, b;
  PostDeferredCall(&a, Call1, nullptr, 0);
  PostDeferredCall(&b, Call2, nullptr, 0);
  PostDeferredCall(&b, Call3, nullptr, 1);
  RunWorkerUntilIdle();
  // The second post of b replaced its function but not its position: Call3 runs in the second
  // place, where moving it to the front would have given 3, 1.
  EXPECT_EQ(recorder_.order, (std::vector<int>{1, 3}));
}

// Lets lambdas without captures, which is what a plain function pointer requires, reach a call
// that is local to the test.
DeferredCall* g_victim = nullptr;

TEST_F(DeferredCallTest, CallCancelledWhileItsPassRunsDoesNotRun) {
  DeferredCall a, b;
  g_victim = &b;
  // Both calls are taken in the same pass, so the cancellation has to work on a call that has
  // already left the queue of waiting posts but has not started.
  PostDeferredCall(&a, [](void*) { CancelDeferredCall(g_victim); g_recorder->order.push_back(1); }, nullptr, 0);
  PostDeferredCall(&b, Call2, nullptr, 0);
  RunWorkerUntilIdle();
  EXPECT_EQ(recorder_.order, (std::vector<int>{1}));
}

TEST_F(DeferredCallTest, CallPostedDuringAPassRunsAfterItAndDestroyedCallNeverRuns) {
  DeferredCall a, b;
  g_victim = &b;
  PostDeferredCall(&a, [](void*) {
    g_recorder->order.push_back(1);
    PostDeferredCall(g_victim, Call2, nullptr, 1);  // urgent, but this pass is already taken
  }, nullptr, 0);
  {
    // Destroyed while still queued; leaving the scope has to unlink it, or the pass would follow a
    // pointer to a dead object.
    DeferredCall doomed;
    PostDeferredCall(&doomed, Call3, nullptr, 0);
  }
  RunWorkerUntilIdle();
  // The first pass runs a, which records 1 and posts b; b then records 2 in a second pass within
  // the same RunWorkerUntilIdle. A 3 would mean that the destroyed call ran.
  EXPECT_EQ(recorder_.order, (std::vector<int>{1, 2}));
}

// A function run in the runner's hold records whether the lock is held
// (positive id) or not (negative), and hands the hold back taken again.
void HeldCall(void* id, LockRecord* held) {
  // The sign carries the lock state, so ids must not be 0.
  g_recorder->order.push_back(DriverLockHeld() ? *static_cast<int*>(id) : -*static_cast<int*>(id));
  ReleaseDriverLock(held);
  AcquireDriverLock(held);
}

void RecordLockState(void*) { g_recorder->order.push_back(DriverLockHeld() ? 99 : -99); }

TEST_F(DeferredCallTest, HeldFunctionRunsInTheRunnersHoldInPostOrderAndTheLatestPostWins) {
  int one = 1, two = 2;
  DeferredCall a, b, c, d;
  PostHeldDeferredCall(&a, HeldCall, &one);
  PostDeferredCall(&b, Call2, nullptr, 0);
  PostHeldDeferredCall(&b, HeldCall, &two);  // held after plain: the held one runs
  PostHeldDeferredCall(&c, HeldCall, &one);
  PostDeferredCall(&c, RecordLockState, nullptr, 0);  // plain after held: runs without the lock
  PostDeferredCall(&d, Call3, nullptr, 1);
  RunWorkerUntilIdle();
  // The urgent d goes first, then a, b and c in the order of their first post. The positive 1 and
  // 2 show held runs, and -99 shows that the plain repost of c ran without the lock.
  EXPECT_EQ(recorder_.order, (std::vector<int>{3, 1, 2, -99}));
  EXPECT_FALSE(DriverLockHeld());
}

// A poster in its own hold links the call and wakes the driver task without
// taking the lock again; the call then runs like any other held call.
TEST_F(DeferredCallTest, HeldPostInTheCallersHoldSignalsTheDriverTask) {
  int one = 1;
  DeferredCall a;
  {
    DriverLockGuard lock;
    // This variant expects the caller to hold the driver lock already, hence the guard around it.
    PostHeldDeferredCallLocked(&a, HeldCall, &one);
    EXPECT_TRUE(a.IsLinked());
  }
  EXPECT_EQ(DriverTask().GetState(), DeferredTask::kReady);
  RunWorkerUntilIdle();
  EXPECT_EQ(recorder_.order, (std::vector<int>{1}));
  EXPECT_FALSE(a.IsLinked());
}

// ---------------------------------------------------------------------------
// Request completions

struct Completion : IrpCompletion {
  std::atomic<int> done{0};
  bool lockHeld = true;
  platform::KIRQL level = platform::HIGH_LEVEL;
  std::vector<int>* order = nullptr;
  int id = 0;
};

void Complete(IrpCompletion* irp) {
  Completion* c = static_cast<Completion*>(irp);
  c->lockHeld = DriverLockHeld();
  c->level = platform::KeGetCurrentIrql();
  if (c->order) c->order->push_back(c->id);
  // Raised last: a waiter that sees the atomic count may then read the plain fields written before
  // it.
  ++c->done;
}

TEST(IrpCompletionTest, QueuedOutsideAnyPassIsCompletedAtPassiveLevelWithoutTheLock) {
  ScopedDriverRuntime runtime;
  ASSERT_TRUE(RunWorkerUntilIdle());
  Completion irp;
  irp.complete = Complete;
  {
    DriverLockGuard lock;  // the usual caller: raised level, lock held
    // Completing the request right here would run it with the lock held at raised level, so it has
    // to be put off until the worker can do it.
    QueueIrpCompletion(&irp);
  }
  ASSERT_TRUE(WaitUntil([&] { return irp.done.load() == 1; }));
  EXPECT_FALSE(irp.lockHeld);
  EXPECT_EQ(irp.level, platform::PASSIVE_LEVEL);
}

TEST(IrpCompletionTest, QueuedInsideADeferredCallIsCompletedAfterThePassInQueueOrder) {
  ScopedDriverRuntime runtime;
  std::vector<int> order;
  Completion first, second;
  first.complete = second.complete = Complete;
  first.order = second.order = &order;
  first.id = 1;
  second.id = 2;
  struct Context {
    Completion* first;
    Completion* second;
    std::vector<int>* order;
  } context{&first, &second, &order};
  DeferredCall call;
  PostDeferredCall(&call, [](void* arg) {
    Context* c = static_cast<Context*>(arg);
    QueueIrpCompletion(c->first);
    QueueIrpCompletion(c->second);
    c->order->push_back(0);  // still inside the pass: nothing completed yet
  }, &context, 0);
  ASSERT_TRUE(RunWorkerUntilIdle());
  // The call's own 0 comes first because completions wait for the pass to end; 1 and 2 then follow
  // in the order they were queued.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// ---------------------------------------------------------------------------
// Deferred events

class CountedEvent : public DeferredEvent {
 public:
  // The counter belongs to the fixture and outlives the events, so it can still be read after
  // their last reference is gone.
  CountedEvent(uint16_t value, int* destroyed) : DeferredEvent(value), destroyed_(destroyed) {}
  ~CountedEvent() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

struct EventLog {
  std::vector<std::pair<int, uint16_t>> seen;  // (callback id, value)
};

void EventA(void* context, DeferredEvent* event) { static_cast<EventLog*>(context)->seen.emplace_back(1, event->value); }
void EventB(void* context, DeferredEvent* event) { static_cast<EventLog*>(context)->seen.emplace_back(2, event->value); }

class DeferredEventTest : public ::testing::Test {
 protected:
  ScopedDriverRuntime runtime_{WithoutWorker()};
  EventLog log_;
  int destroyed_ = 0;
};

TEST_F(DeferredEventTest, RunsWithContextAndValueThenDropsItsReference) {
  // PostEvent takes a reference and the queue drops it after the callback. A new event has no
  // other owner here, so that drop destroys it and the test does not release anything.
  PostEvent(EventA, &log_, new (MORVANE_HERE) CountedEvent(7, &destroyed_));
  PostEvent(EventB, &log_, new (MORVANE_HERE) CountedEvent(8, &destroyed_));
  EXPECT_EQ(destroyed_, 0);
  RunWorkerUntilIdle();
  EXPECT_EQ(log_.seen, (std::vector<std::pair<int, uint16_t>>{{1, 7}, {2, 8}}));
  EXPECT_EQ(destroyed_, 2);
}

TEST_F(DeferredEventTest, HeldEventsWaitForTheLastRelease) {
  HoldEvents();
  HoldEvents();
  PostEvent(EventA, &log_, new (MORVANE_HERE) CountedEvent(1, &destroyed_));
  RunWorkerUntilIdle();
  EXPECT_TRUE(log_.seen.empty());
  // One hold is left, so the event stays queued; holds nest and only the last release lets events
  // run.
  ReleaseEvents();
  RunWorkerUntilIdle();
  EXPECT_TRUE(log_.seen.empty());
  ReleaseEvents();
  RunWorkerUntilIdle();
  EXPECT_EQ(log_.seen.size(), 1u);
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(DeferredEventTest, HoldCancelsARunAlreadyPosted) {
  PostEvent(EventA, &log_, new (MORVANE_HERE) CountedEvent(1, &destroyed_));
  // The run was already posted, and the hold must take it back without losing the event: the
  // release below gets it delivered.
  HoldEvents();
  RunWorkerUntilIdle();
  EXPECT_TRUE(log_.seen.empty());
  ReleaseEvents();
  RunWorkerUntilIdle();
  EXPECT_EQ(log_.seen.size(), 1u);
}

TEST_F(DeferredEventTest, EventPostedAgainWhileQueuedRunsOnceWithTheLatestCallback) {
  CountedEvent* event = new (MORVANE_HERE) CountedEvent(5, &destroyed_);
  PostEvent(EventA, &log_, event);
  PostEvent(EventB, &log_, event);
  RunWorkerUntilIdle();
  EXPECT_EQ(log_.seen, (std::vector<std::pair<int, uint16_t>>{{2, 5}}));
  EXPECT_EQ(destroyed_, 1);  // one reference taken, one dropped
}

TEST_F(DeferredEventTest, ClearingTheQueueDropsEventsThatNeverRan) {
  RefPtr<CountedEvent> kept(new (MORVANE_HERE) CountedEvent(3, &destroyed_));
  HoldEvents();
  PostEvent(EventA, &log_, kept.get());
  PostEvent(EventA, &log_, new (MORVANE_HERE) CountedEvent(4, &destroyed_));
  ClearEventQueue();
  // Only event 4 had no owner but the queue. Event 3 loses the queue's reference and lives on with
  // the single one that kept holds.
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(kept->RefCount(), 1);
  ReleaseEvents();
  RunWorkerUntilIdle();
  EXPECT_TRUE(log_.seen.empty());
}

TEST_F(DeferredEventTest, UnbalancedReleaseIsReportedAndDoesNotBlockLaterEvents) {
  const uint64_t breaks = platform::BreakCount();
  ReleaseEvents();
  EXPECT_GT(platform::BreakCount(), breaks);
  // If the extra release had left the hold count out of balance, this event would stay queued
  // instead of running.
  PostEvent(EventA, &log_, new (MORVANE_HERE) CountedEvent(9, &destroyed_));
  RunWorkerUntilIdle();
  EXPECT_EQ(log_.seen.size(), 1u);
}

// ---------------------------------------------------------------------------
// Pool blocks freed above dispatch level go to the deferred-free task.

TEST(DeferredFreeTest, BlockFreedAtInterruptLevelIsFreedByTheWorker) {
  ScopedDriverRuntime runtime;
  const uint32_t tag = platform::PoolTag("HLVD");
  void* block = AllocateSystemMemory(64, true);
  ASSERT_NE(block, nullptr);
  // Read after the allocation, so it includes the block, and freeing it must bring the figure down
  // by exactly one.
  const uint64_t inUse = platform::GetPoolTagStats(tag).blocksInUse;
  RaiseMaximumDeviceLevel(9);  // as a prepared board interrupt does
  const platform::KIRQL old = platform::KeRaiseIrql(9);
  // Pool memory may not be freed above dispatch level, so at level 9 the block can only be handed
  // on; the worker frees it later.
  FreeSystemMemory(block);
  // The level has to come down before the wait below, since a thread at raised level must not
  // block.
  platform::KeLowerIrql(old);
  ASSERT_TRUE(WaitUntil([&] { return platform::GetPoolTagStats(tag).blocksInUse == inUse - 1; }));
}

// ---------------------------------------------------------------------------
// Interrupts

struct Isr {
  bool claim = true;
  std::atomic<int> calls{0};
  platform::KIRQL level = 0;
  DeferredCall dpcWork;
  std::atomic<int> workRuns{0};
  std::vector<int>* order = nullptr;
  int id = 0;
};

bool IsrCallback(void* context) {
  Isr* isr = static_cast<Isr*>(context);
  isr->level = platform::KeGetCurrentIrql();
  ++isr->calls;
  if (isr->order) isr->order->push_back(isr->id);
  // As a board's routine does: state under DriverLock, the rest deferred.
  DriverLockGuard lock;
  PostDeferredCall(&isr->dpcWork, [](void* arg) { ++static_cast<Isr*>(arg)->workRuns; }, isr, 0);
  // Tells the dispatcher whether to stop; false passes a shared interrupt on to the next routine.
  // The work is posted in both cases.
  return isr->claim;
}

InterruptResource Resource(uint32_t vector, uint32_t level, bool shared, bool latched = false) {
  InterruptResource r{};
  r.flags = latched ? kInterruptLatched : 0;
  r.shareDisposition = shared ? kShareShared : 1;
  // For level 9 this gives 0x309. The descriptor must come out with 9, which shows that the upper
  // bits are masked off.
  r.level = 0x300 | level;  // only the low byte is the level
  r.vector = vector;
  r.affinity = 1;
  return r;
}

TEST(InterruptTest, ServiceRoutineRunsAtItsLevelAndHandsItsWorkToTheWorker) {
  ScopedDriverRuntime runtime;
  Isr isr;
  InterruptDescriptor d;
  const InterruptResource r = Resource(40, 9, false, true);
  EXPECT_EQ(PrepareInterrupt(&d, &r, IsrCallback, &isr), 1);
  EXPECT_EQ(d.level, 9);
  EXPECT_EQ(d.latched, 1u);
  EXPECT_EQ(d.shared, 0u);
  EXPECT_GE(MaximumDeviceLevel(), 9);  // DriverLock now keeps this interrupt out

  EXPECT_FALSE(RaiseInterrupt(40));  // prepared, not connected
  ASSERT_TRUE(ConnectInterrupt(&d));
  EXPECT_EQ(d.connected, 1u);
  EXPECT_TRUE(RaiseInterrupt(40));
  // The routine runs on the raising thread before RaiseInterrupt returns, so the count can be
  // checked without waiting.
  EXPECT_EQ(isr.calls, 1);
  EXPECT_EQ(isr.level, 9);
  EXPECT_EQ(platform::KeGetCurrentIrql(), platform::PASSIVE_LEVEL);
  // The posted work lives inside isr, so the worker must be finished with it before the test's
  // locals go away.
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(isr.workRuns, 1);

  DisconnectInterrupt(&d);
  EXPECT_EQ(d.connected, 0u);
  EXPECT_FALSE(RaiseInterrupt(40));
  EXPECT_EQ(isr.calls, 1);
}

TEST(InterruptTest, SharedVectorAsksEachRoutineInConnectOrderUntilOneClaims) {
  ScopedDriverRuntime runtime;
  std::vector<int> order;
  Isr first, second;
  first.claim = false;
  first.order = second.order = &order;
  first.id = 1;
  second.id = 2;
  InterruptDescriptor d1, d2, exclusive;
  const InterruptResource shared = Resource(41, 6, true);
  const InterruptResource alone = Resource(41, 6, false);
  PrepareInterrupt(&d1, &shared, IsrCallback, &first);
  PrepareInterrupt(&d2, &shared, IsrCallback, &second);
  PrepareInterrupt(&exclusive, &alone, IsrCallback, &first);
  ASSERT_TRUE(ConnectInterrupt(&d1));
  ASSERT_TRUE(ConnectInterrupt(&d2));
  // A vector that already has shared routines must refuse one that asks to have it alone.
  EXPECT_FALSE(ConnectInterrupt(&exclusive));

  EXPECT_TRUE(RaiseInterrupt(41));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  DisconnectInterrupt(&d2);
  // Only the first routine is left. It is still called but returns false, so the interrupt goes
  // unclaimed.
  EXPECT_FALSE(RaiseInterrupt(41));  // nobody claims it
  DisconnectInterrupt(&d1);
  ASSERT_TRUE(RunWorkerUntilIdle());
}

TEST(InterruptTest, IsNotDeliveredToAThreadAtOrAboveItsLevel) {
  ScopedDriverRuntime runtime;
  Isr isr;
  InterruptDescriptor d;
  const InterruptResource r = Resource(42, 5, false);
  PrepareInterrupt(&d, &r, IsrCallback, &isr);
  ASSERT_TRUE(ConnectInterrupt(&d));
  // Raised to exactly the interrupt's own level, the boundary case: delivery needs a level
  // strictly above the thread's.
  const platform::KIRQL old = platform::KeRaiseIrql(5);
  EXPECT_FALSE(RaiseInterrupt(42));
  platform::KeLowerIrql(old);
  // Checked after lowering the level, so it also shows that the refused interrupt was not stored
  // and delivered late.
  EXPECT_EQ(isr.calls, 0);
  EXPECT_TRUE(RaiseInterrupt(42));
  DisconnectInterrupt(&d);
  ASSERT_TRUE(RunWorkerUntilIdle());
}

}  // namespace
}  // namespace morvane
