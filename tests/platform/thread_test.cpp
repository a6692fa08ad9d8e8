// ctest-labels: platform mainroad
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/irql.h"
#include "platform/spinlock.h"
#include "platform/thread.h"
#include "tests/platform/platform_test_util.h"

namespace platform {
namespace {

using platform::testing::BreakCapture;
using platform::testing::LogCapture;
using platform::testing::SpinUntil;

// Linux keeps at most 15 characters of a thread name plus the zero, so 32 bytes are ample.
std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(SystemThread, RunsItsBodyOnANamedThreadAtPassiveLevel) {
  std::string name;
  // Starts at a level the body must not report, as number starts at kNoThread, so a body that
  // never ran fails the checks.
  KIRQL level = HIGH_LEVEL;
  uint32_t number = kNoThread;
  auto thread = SystemThread::Create(
      [&] {
        name = CurrentThreadName();
        level = KeGetCurrentIrql();
        number = CurrentThreadNumber();
      },
      "MorvaneWorkerThreadWithALongName");
  ASSERT_NE(thread, nullptr);
  thread->Join();
  thread->Join();  // a second join returns at once
  // The first 15 characters of the name given above: the kernel's limit counts the terminating
  // zero as the sixteenth.
  EXPECT_EQ(name, "MorvaneWorkerTh");
  EXPECT_EQ(level, PASSIVE_LEVEL);
  EXPECT_NE(number, CurrentThreadNumber());
  EXPECT_NE(number, kNoThread);
}

TEST(SystemThread, EmptyBodyGivesNoThread) { EXPECT_EQ(SystemThread::Create(nullptr, "x"), nullptr); }

// The thread that starts the process has its number before the program's
// own constructors run: while the process is alone DriverLock takes it
// without looking whether it has one.
const uint32_t g_numberDuringStart = detail::t_thread.number;

TEST(SystemThread, TheStartingThreadIsNumberedBeforeTheProgramsConstructors) {
  EXPECT_NE(g_numberDuringStart, detail::kUnnumbered);
  EXPECT_EQ(g_numberDuringStart, CurrentThreadNumber());
}

// The other threads are not held alive together: one may end before the next starts. The numbers
// must differ even then, so a quick reuse would fail here.
TEST(SystemThread, ThreadNumbersAreSmallStableAndDistinct) {
  const uint32_t mine = CurrentThreadNumber();
  EXPECT_EQ(mine, CurrentThreadNumber());
  std::vector<uint32_t> numbers(4, kNoThread);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it. Each thread writes its
  // own element of a vector that no longer grows, so no lock is needed.
  for (size_t i = 0; i < numbers.size(); ++i) threads.emplace_back([&, i] { numbers[i] = CurrentThreadNumber(); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_NE(numbers[i], mine);
    EXPECT_LT(numbers[i], 1000u);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(numbers[i], numbers[j]);
  }
}

TEST(SystemThread, PriorityIsRaisedOrRefusedWithOneLogLine) {
  LogCapture log;
  int nice = 0;
  auto thread = SystemThread::Create(
      [&] {
        SetCurrentThreadPriority(16);
        SetCurrentThreadPriority(31);
        // On Linux the nice value belongs to the thread, so its thread id is asked for rather than
        // the process's.
        nice = getpriority(PRIO_PROCESS, id_t(gettid()));
      },
      "prio");
  ASSERT_NE(thread, nullptr);
  thread->Join();
  // Both outcomes are accepted, since raising a priority depends on the rights of the user running
  // the test. Two refused calls may leave one line at most, and with no refusal the nice value
  // must have gone below 0.
  const size_t refusals = log.CountContaining("SetCurrentThreadPriority");
  EXPECT_LE(refusals, 1u);
  if (refusals == 0) {
    EXPECT_LT(nice, 0);
  }
}

// KDpc routines used by the tests below.
struct DpcProbe {
  KDpc dpc;
  int runs = 0;
  int requeues = 0;  // how many re-queues the routine does on its first run
  std::vector<bool> requeueResults;
  std::vector<KIRQL> levels;
};

// Records the level of each run, and queues its own DPC again only during the first. Without that
// limit each run would ask for another and the DPC would never become idle.
void ProbeRoutine(KDpc* dpc, void* context) {
  auto* probe = static_cast<DpcProbe*>(context);
  ++probe->runs;
  probe->levels.push_back(KeGetCurrentIrql());
  if (probe->runs == 1)
    for (int i = 0; i < probe->requeues; ++i) probe->requeueResults.push_back(dpc->Queue());
}

TEST(KDpc, RunsAtDispatchLevelAndAbsorbsRequeues) {
  struct Case {
    int requeues;
    int runs;
    std::vector<bool> requeueResults;
  };
  // With three re-queues the first is accepted and marks one more run, and the other two find it
  // marked and return false. That gives two runs in all, not four.
  const Case cases[] = {{0, 1, {}}, {1, 2, {true}}, {3, 2, {true, false, false}}};
  for (const Case& c : cases) {
    DpcProbe probe;
    probe.requeues = c.requeues;
    probe.dpc.Initialize(ProbeRoutine, &probe);
    // The routine has finished by the time Queue returns, so its results can be read at once
    // without waiting.
    EXPECT_TRUE(probe.dpc.Queue());
    EXPECT_EQ(probe.runs, c.runs) << c.requeues;
    EXPECT_EQ(probe.requeueResults, c.requeueResults) << c.requeues;
    for (KIRQL level : probe.levels) EXPECT_EQ(level, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(probe.dpc.Queue());  // idle again afterwards
  }
}

TEST(KDpc, QueuedAboveDispatchRunsAtTheCallersLevel) {
  DpcProbe probe;
  probe.dpc.Initialize(ProbeRoutine, &probe);
  // Level 5 lies above dispatch level. The routine must see 5, because running it at dispatch
  // would lower the caller's level behind its back.
  const KIRQL old = KeRaiseIrql(5);
  probe.dpc.Queue();
  EXPECT_EQ(KeGetCurrentIrql(), 5);
  KeLowerIrql(old);
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(probe.levels.size(), 1u);
  EXPECT_EQ(probe.levels[0], 5);
}

TEST(KDpc, WithoutRoutineIsNotQueued) {
  LogCapture log;
  KDpc dpc;
  EXPECT_FALSE(dpc.Queue());
  EXPECT_EQ(log.CountContaining("no routine"), 1u);
}

// A DPC queued by another thread while it runs runs once more, in the thread
// that is running it.
struct BlockingDpc {
  // The two events make the overlap certain: entered tells the test that the routine is inside,
  // and proceed holds it there. Both are notification events, which stay set once set. The vector
  // is written only by the routine and read after the join.
  KDpc dpc;
  KEvent entered{EventType::Notification, false};
  KEvent proceed{EventType::Notification, false};
  std::vector<uint32_t> threads;
};

void BlockingRoutine(KDpc*, void* context) {
  auto* d = static_cast<BlockingDpc*>(context);
  d->threads.push_back(CurrentThreadNumber());
  // Only the first run stops, so the second passes straight through.
  if (d->threads.size() == 1) {
    d->entered.Set();
    d->proceed.Wait();
  }
}

TEST(KDpc, QueuedByAnotherThreadWhileRunningRunsOnceMore) {
  BlockingDpc d;
  d.dpc.Initialize(BlockingRoutine, &d);
  uint32_t runner = kNoThread;
  std::thread first([&] {
    runner = CurrentThreadNumber();
    d.dpc.Queue();
  });
  // Without this wait the DPC might still be idle, and the Queue below would run the routine on
  // the test's own thread.
  d.entered.Wait();
  // Accepted, as no further run is pending yet. The call returns while the routine is still
  // blocked, so it neither runs the DPC nor waits for it. The next call finds a run pending and
  // gets false.
  EXPECT_TRUE(d.dpc.Queue());
  EXPECT_FALSE(d.dpc.Queue());
  d.proceed.Set();
  first.join();
  ASSERT_EQ(d.threads.size(), 2u);
  EXPECT_EQ(d.threads[0], runner);
  EXPECT_EQ(d.threads[1], runner);
}

TEST(WorkItems, RunInOrderOnOneThreadAtPassiveLevel) {
  std::vector<int> order;
  std::vector<uint32_t> threads;
  std::vector<KIRQL> levels;
  const KIRQL old = KeRaiseIrql(DISPATCH_LEVEL);  // queuing is allowed at dispatch level
  for (int i = 0; i < 50; ++i) {
    // The item runs later on another thread, so the index is copied. The vectors are captured by
    // reference and have to live until the flush below.
    QueueWorkItem([&, i] {
      order.push_back(i);
      threads.push_back(CurrentThreadNumber());
      levels.push_back(KeGetCurrentIrql());
      if (i == 10) KeRaiseIrql(DISPATCH_LEVEL);  // a careless item: the next starts at passive again
    });
  }
  KeLowerIrql(old);
  // The vectors have no lock of their own: they may be read here only because the flush waits
  // until the queued items have run.
  FlushWorkItems();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads[i], threads[0]);
    EXPECT_EQ(levels[i], PASSIVE_LEVEL) << i;
  }
  EXPECT_NE(threads[0], CurrentThreadNumber());
}

TEST(WorkItems, ItemsQueuedByItemsRunAfterTheOthersAndFlushInsideDoesNotHang) {
  LogCapture log;
  std::vector<std::string> order;
  KEvent bQueued(EventType::Notification, false);
  // The first item waits until "b" is in the queue. Otherwise it could queue "c" before the test
  // got to "b", and the expected order would depend on timing.
  QueueWorkItem([&] {
    bQueued.Wait();
    order.push_back("a");
    QueueWorkItem([&] { order.push_back("c"); });
    FlushWorkItems();  // cannot wait for itself: logs and returns
  });
  QueueWorkItem([&] { order.push_back("b"); });
  bQueued.Set();
  FlushWorkItems();
  FlushWorkItems();  // a flush with nothing queued returns at once
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  // Exactly one line: the flush inside the item logs, the two on the test's thread do not.
  EXPECT_EQ(log.CountContaining("FlushWorkItems"), 1u);
}

TEST(WorkItems, AThrowingItemBreaksAndTheQueueGoesOn) {
  LogCapture log;
  BreakCapture breaks;
  bool after = false;
  // The exception must not leave the worker thread, where it would end the process. It is expected
  // as one break and one log line with its text.
  QueueWorkItem([] { throw std::runtime_error("boom"); });
  QueueWorkItem([&] { after = true; });
  FlushWorkItems();
  EXPECT_TRUE(after);
  EXPECT_EQ(breaks.Breaks(), 1);
  EXPECT_EQ(log.CountContaining("boom"), 1u);
}

}  // namespace
}  // namespace platform
