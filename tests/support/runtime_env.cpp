#include "tests/support/runtime_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "platform/clock.h"
#include "tests/support/inline_clock.h"

namespace morvane {
namespace {

using testing_support::kInterruptTimePerMs;
// Far beyond what any test step needs; only a broken worker reaches it.
constexpr auto kIdleBound = std::chrono::seconds(60);

bool g_workerStarted = false;

}  // namespace

ScopedDriverRuntime::ScopedDriverRuntime(RuntimeOptions options) {
  platform::TestClock::Install(options.startMs * kInterruptTimePerMs);
  CreateLocalHeap(options.heapDebug);
  TraceRing::Init();
  EnableTimers(1);
  {
    DriverLockGuard lock;
    if (FirstTimer()) ADD_FAILURE() << "a timer of an earlier test is still pending";
  }
  // The order of the driver's constructor table.
  g_workerStarted = options.startWorker && StartWorker();
  if (options.startWorker && !g_workerStarted) ADD_FAILURE() << "WorkerThread did not start";
  InitDeferredFreeTask();
  InitDriverTask();
  InitEventQueue();
  InitEventCall();
}

ScopedDriverRuntime::~ScopedDriverRuntime() {
  // The exit functions, most recently registered first.
  CancelEventCall();
  ClearEventQueue();
  HoldDriverTask();
  HoldDeferredFreeTask();
  if (g_workerStarted) StopWorker();
  g_workerStarted = false;
  TraceRing::Free();
  // The container node pools live on the heap that is about to go.
  OrderedMap::ReleasePool();
  Queue::ReleasePool();
  FreeLocalHeap();
  FlushDeferredFrees();
  platform::TestClock::Uninstall();
}

bool RunWorkerUntilIdle() {
  if (!g_workerStarted) {
    RunWorkerInline();
    return true;
  }
  const auto giveUp = std::chrono::steady_clock::now() + kIdleBound;
  for (;;) {
    if (WorkerIdle()) return true;
    // Asleep with work waiting: it may have computed its time-out before
    // the test moved the clock, and would then sleep past the due timer.
    if (WorkerAsleep()) KickWorker();
    if (std::chrono::steady_clock::now() > giveUp) {
      ADD_FAILURE() << "WorkerThread did not become idle";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

void AdvanceClockAndRun(uint64_t ms) {
  const uint64_t target = GetTickMs64() + ms;
  RunWorkerUntilIdle();
  for (;;) {
    const uint64_t next = testing_support::NextClockStop(target);
    testing_support::MoveClockTo(next);
    if (g_workerStarted) KickWorker();
    if (!RunWorkerUntilIdle()) return;
    if (next >= target) return;
  }
}

}  // namespace morvane
