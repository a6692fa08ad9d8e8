// Time. Interrupt time is a monotonic count of 100 ns units (CLOCK_MONOTONIC),
// system time a count of 100 ns units since 1601-01-01 UTC (CLOCK_REALTIME).
// Tests install a settable clock: nothing then moves by itself, advancing it
// wakes every timed wait whose deadline has passed, and stalls advance it
// instead of spinning, so no test ever sleeps through a protocol timer.
#pragma once
#include <atomic>
#include <cstdint>

namespace platform {

namespace detail {
// The settable clock. Only atomics with constant initialisation, so that a
// thread reading the clock during process exit finds them intact.
struct SettableClock {
  std::atomic<bool> installed{false};
  std::atomic<uint64_t> interruptTime{0};
  std::atomic<uint64_t> systemTime{0};
  // Odd while Install or Uninstall switches the clock; readers that need a
  // reading and the clock it came from together retry around it.
  std::atomic<uint64_t> generation{0};
};
extern constinit SettableClock g_settableClock;
uint64_t RealInterruptTime();
}  // namespace detail

// Inline: the protocol code reads the clock on every timer start and many
// frames, and on the settable clock a reading is two loads.
inline uint64_t KeQueryInterruptTime() {
  if (detail::g_settableClock.installed.load(std::memory_order_acquire))
    return detail::g_settableClock.interruptTime.load(std::memory_order_acquire);
  return detail::RealInterruptTime();
}
uint64_t KeQuerySystemTime();

struct TIME_FIELDS {
  int16_t Year;          // four digits
  int16_t Month;         // 1-12
  int16_t Day;           // 1-31
  int16_t Hour;          // 0-23
  int16_t Minute;
  int16_t Second;
  int16_t Milliseconds;
  int16_t Weekday;       // 0 = Sunday
};

// System time to local time with the process's time zone rules (TZ), split
// into calendar fields. Times beyond year 30828 are taken as that limit.
void SystemTimeToLocalTimeFields(uint64_t systemTime, TIME_FIELDS* fields);

// Waits `microseconds` without giving up the caller's locks; on the settable
// clock it advances the clock instead and returns at once.
void KeStallExecutionProcessor(uint32_t microseconds);

// The settable clock for tests (process-wide).
class TestClock {
 public:
  // Switches to the settable clock: interrupt time starts at `interruptTime`
  // (100 ns units; any value, so that a 32-bit millisecond wrap is near) and
  // system time at `systemTime` (0: the real system time at this moment).
  // Timed waits in progress keep the time they still had to wait, measured
  // from now on on the new clock (the same holds for Uninstall).
  static void Install(uint64_t interruptTime, uint64_t systemTime = 0);
  // Back to the real clocks.
  static void Uninstall();
  static bool Installed();
  // Moves both clocks forward and wakes the timed waits that became due
  // (every timed sleeper wakes to look; those not yet due sleep again).
  // Not installed: logged and ignored.
  static void Advance(uint64_t hundredNs);
  static void AdvanceMs(uint64_t ms) { Advance(ms * 10000); }
  // How many threads wait right now in a timed wait on this clock (used by
  // "run until idle" steps to see that a thread has gone to sleep). Right
  // after Advance the woken sleepers no longer count until they sleep again.
  static int TimedWaiters();
  // How many threads sleep right now in any event wait, timed or not. A
  // sleeper that has been woken (by Set or by the clock) no longer counts,
  // even before it runs again.
  static int BlockedWaiters();
};

// The settable clock for the lifetime of a scope (a test).
class ScopedTestClock {
 public:
  explicit ScopedTestClock(uint64_t interruptTime = 0, uint64_t systemTime = 0) {
    TestClock::Install(interruptTime, systemTime);
  }
  ~ScopedTestClock() { TestClock::Uninstall(); }
  ScopedTestClock(const ScopedTestClock&) = delete;
  ScopedTestClock& operator=(const ScopedTestClock&) = delete;
};

}  // namespace platform
