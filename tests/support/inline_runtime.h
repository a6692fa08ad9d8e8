// The driver runtime of a fuzz target or a benchmark: one per process, set
// up in the order of the driver's start-up but without its worker thread, so
// that the program runs the driver's tasks itself, on its own thread. It is
// never torn down; it ends with the process. Header-only, because these
// programs link the driver alone.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "platform/clock.h"
#include "tests/support/inline_clock.h"

namespace morvane::testing_support {

struct InlineRuntimeOptions {
  // The settable clock, started at one second; without it the real clock
  // runs and protocol timers fire as they would on a line.
  bool testClock = true;
  // The debug texts (objects' construction, hostile input) are noise in a
  // long run.
  bool debugPrint = true;
  // Heap given at once, so that a benchmark's steady state does not grow it.
  uint32_t heapChunk = 0;
};

inline void StartInlineRuntime(InlineRuntimeOptions options = {}) {
  if (options.testClock) platform::TestClock::Install(1000 * kInterruptTimePerMs);
  CreateLocalHeap(0);
  if (options.heapChunk) {
    static int owner;
    LocalHeap.AddChunk(&owner, options.heapChunk);
  }
  TraceRing::Init();
  if (!options.debugPrint) SetDebugPrint(false);
  EnableTimers(1);
  InitDeferredFreeTask();
  InitDriverTask();
  InitEventQueue();
  InitEventCall();
}

// Runs the driver's tasks until none is ready.
inline void RunTasksUntilIdle() {
  while (RunReadyTasks()) {
  }
}

// A broken invariant or set-up stops the program, naming where it broke.
[[noreturn]] inline void CheckFailed(const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed\n", file, line);
  std::abort();
}

}  // namespace morvane::testing_support

#define MORVANE_CHECK(ok) ((ok) ? void(0) : ::morvane::testing_support::CheckFailed(__FILE__, __LINE__))
