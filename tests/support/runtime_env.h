// The driver runtime for a test: settable clock, driver heap, trace ring,
// worker thread and the runtime's tasks, set up as the driver's start-up does
// and torn down as its unload does. Time moves only when the test moves it.
#pragma once
#include <cstdint>

namespace morvane {

struct RuntimeOptions {
  // Interrupt time at the start, in milliseconds (near 2^32 to cross the
  // wrap of GetTickMs).
  uint64_t startMs = 1000;
  uint32_t heapDebug = 3;
  // Without the worker thread the test runs the worker's work itself on its
  // own thread (RunWorkerUntilIdle), which makes interleavings exact.
  bool startWorker = true;
};

class ScopedDriverRuntime {
 public:
  explicit ScopedDriverRuntime(RuntimeOptions options = {});
  ~ScopedDriverRuntime();
  ScopedDriverRuntime(const ScopedDriverRuntime&) = delete;
  ScopedDriverRuntime& operator=(const ScopedDriverRuntime&) = delete;
};

// Runs until no task is ready, no completion is queued and no timer is due
// at the current test time, with the worker asleep. A worker that does not
// get there within a generous bound of real time fails the test (false),
// instead of hanging it.
bool RunWorkerUntilIdle();

// Advances the test clock by `ms` in steps, stopping at every timer due on
// the way and running until idle there, so that timers fire in due order and
// expiries that start new timers are honoured.
void AdvanceClockAndRun(uint64_t ms);

}  // namespace morvane
