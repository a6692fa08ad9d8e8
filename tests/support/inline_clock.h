// The test clock moved from timer to timer, so that timers fire in due
// order and no run waits for real time; for a driver without its worker
// thread the caller runs the worker's loop itself (RunWorkerInline) at every
// stop.
#pragma once
#include <algorithm>
#include <cstdint>

#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/timer.h"
#include "platform/clock.h"

namespace morvane::testing_support {

inline constexpr uint64_t kInterruptTimePerMs = 10000;

// Where the clock stops next on its way to `target`: at the earliest
// pending timer when that is due first.
inline uint64_t NextClockStop(uint64_t target) {
  DriverLockGuard lock;
  const Timer* first = FirstTimer();
  return first ? std::min(target, first->DueTime()) : target;
}

// Moves the clock forward to `time` (64-bit milliseconds); never back.
inline void MoveClockTo(uint64_t time) {
  const uint64_t now = GetTickMs64();
  if (time > now) platform::TestClock::Advance((time - now) * kInterruptTimePerMs);
}

// Advances the clock by `ms`, stopping at every timer due on the way and
// running the worker's work there; `maxPasses` bounds each run of it.
inline void AdvanceClockInline(uint64_t ms, uint32_t maxPasses = UINT32_MAX) {
  const uint64_t target = GetTickMs64() + ms;
  RunWorkerInline(maxPasses);
  for (;;) {
    const uint64_t next = NextClockStop(target);
    MoveClockTo(next);
    RunWorkerInline(maxPasses);
    if (next >= target) return;
  }
}

}  // namespace morvane::testing_support
