#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/clock_waits.h"
#include "platform/debug.h"

namespace platform {
namespace detail {
constinit SettableClock g_settableClock;
}  // namespace detail

namespace {

constexpr uint64_t kUnitsPerSecond = 10'000'000;
constexpr uint64_t kUnitsPerMicrosecond = 10;
// Seconds from 1601-01-01 to 1970-01-01 (UTC).
constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;
// The largest system time the calendar conversion accepts (year 30828), as
// on the system the driver was written for.
constexpr uint64_t kLastConvertibleTime = uint64_t(INT64_MAX);

using detail::g_settableClock;

// The sleepers of KEvent waits (see clock_waits.h for the lock order).
std::mutex g_waitMutex;
clock_waits::Waiter* g_waiters = nullptr;

uint64_t ToUnits(const timespec& ts) {
  return uint64_t(ts.tv_sec) * kUnitsPerSecond + uint64_t(ts.tv_nsec) / 100;
}

}  // namespace

uint64_t detail::RealInterruptTime() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ToUnits(ts);
}

namespace {

uint64_t RealSystemTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < -kSecondsFrom1601To1970) return 0;
  ts.tv_sec += kSecondsFrom1601To1970;
  return ToUnits(ts);
}

// Wakes every timed sleeper so that it compares its deadline with the clock
// again. Caller holds g_waitMutex.
void WakeTimedWaitersLocked() {
  for (clock_waits::Waiter* w = g_waiters; w; w = w->next) {
    if (!w->timed) continue;
    std::lock_guard<std::mutex> lock(*w->mutex);
    w->blocked.store(false);
    w->cv->notify_all();
  }
}

void Unlink(clock_waits::Waiter* w) {
  if (!w->listed) return;
  if (w->previous) w->previous->next = w->next;
  else g_waiters = w->next;
  if (w->next) w->next->previous = w->previous;
  w->previous = w->next = nullptr;
  w->listed = false;
}

void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The real stall. Short stalls spin as the hardware paths expect; a long one
// (the driver stalls 250 ms while it swaps configurations) sleeps through
// all but its last moments, which changes nothing for the caller: it keeps
// whatever it holds either way, and a host process should not burn a core.
void RealStall(uint32_t microseconds) {
  constexpr uint64_t kSpinOnlyBelow = 1000 * kUnitsPerMicrosecond;
  constexpr uint64_t kSpinTail = 200 * kUnitsPerMicrosecond;
  const uint64_t length = uint64_t(microseconds) * kUnitsPerMicrosecond;
  const uint64_t deadline = detail::RealInterruptTime() + length;
  if (length >= kSpinOnlyBelow) {
    const uint64_t wakeAt = deadline - kSpinTail;
    timespec ts{time_t(wakeAt / kUnitsPerSecond), long(wakeAt % kUnitsPerSecond) * 100};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
  while (detail::RealInterruptTime() < deadline) SpinPause();
}

}  // namespace

uint64_t KeQuerySystemTime() {
  if (g_settableClock.installed.load(std::memory_order_acquire))
    return g_settableClock.systemTime.load(std::memory_order_acquire);
  return RealSystemTime();
}

void SystemTimeToLocalTimeFields(uint64_t systemTime, TIME_FIELDS* fields) {
  if (!fields) return;
  if (systemTime > kLastConvertibleTime) systemTime = kLastConvertibleTime;
  const uint64_t remainder = systemTime % kUnitsPerSecond;
  const time_t seconds = time_t(int64_t(systemTime / kUnitsPerSecond) - kSecondsFrom1601To1970);
  tm local{};
  if (!localtime_r(&seconds, &local) && !gmtime_r(&seconds, &local)) {
    // Outside what the C library can express: the first day of the epoch.
    std::memset(&local, 0, sizeof local);
    local.tm_year = 1601 - 1900;
    local.tm_mday = 1;
    local.tm_wday = 1;  // 1601-01-01 was a Monday
  }
  fields->Year = int16_t(local.tm_year + 1900);
  fields->Month = int16_t(local.tm_mon + 1);
  fields->Day = int16_t(local.tm_mday);
  fields->Hour = int16_t(local.tm_hour);
  fields->Minute = int16_t(local.tm_min);
  fields->Second = int16_t(local.tm_sec > 59 ? 59 : local.tm_sec);  // no leap second here
  fields->Milliseconds = int16_t(remainder / 10'000);
  fields->Weekday = int16_t(local.tm_wday);
}

void KeStallExecutionProcessor(uint32_t microseconds) {
  if (g_settableClock.installed.load(std::memory_order_acquire)) {
    TestClock::Advance(uint64_t(microseconds) * kUnitsPerMicrosecond);
    return;
  }
  RealStall(microseconds);
}

void TestClock::Install(uint64_t interruptTime, uint64_t systemTime) {
  std::lock_guard<std::mutex> lock(g_waitMutex);
  g_settableClock.generation.fetch_add(1);
  g_settableClock.interruptTime.store(interruptTime);
  g_settableClock.systemTime.store(systemTime ? systemTime : RealSystemTime());
  g_settableClock.installed.store(true);
  g_settableClock.generation.fetch_add(1);
  // Waits that began on the real clock carry their remaining time over.
  WakeTimedWaitersLocked();
}

void TestClock::Uninstall() {
  std::lock_guard<std::mutex> lock(g_waitMutex);
  if (!g_settableClock.installed.load()) return;
  g_settableClock.generation.fetch_add(1);
  g_settableClock.installed.store(false);
  g_settableClock.generation.fetch_add(1);
  WakeTimedWaitersLocked();
}

bool TestClock::Installed() { return g_settableClock.installed.load(std::memory_order_acquire); }

void TestClock::Advance(uint64_t hundredNs) {
  std::lock_guard<std::mutex> lock(g_waitMutex);
  if (!g_settableClock.installed.load()) {
    DbgPrint("TestClock::Advance: the settable clock is not installed\n");
    return;
  }
  g_settableClock.interruptTime.fetch_add(hundredNs);
  g_settableClock.systemTime.fetch_add(hundredNs);
  WakeTimedWaitersLocked();
}

int TestClock::TimedWaiters() {
  std::lock_guard<std::mutex> lock(g_waitMutex);
  int count = 0;
  for (clock_waits::Waiter* w = g_waiters; w; w = w->next) count += w->timed && w->blocked.load();
  return count;
}

int TestClock::BlockedWaiters() {
  std::lock_guard<std::mutex> lock(g_waitMutex);
  int count = 0;
  for (clock_waits::Waiter* w = g_waiters; w; w = w->next) count += w->blocked.load();
  return count;
}

namespace clock_waits {

void Enter(Waiter* waiter) {
  std::lock_guard<std::mutex> lock(g_waitMutex);
  waiter->previous = nullptr;
  waiter->next = g_waiters;
  if (g_waiters) g_waiters->previous = waiter;
  g_waiters = waiter;
  waiter->listed = true;
}

void Leave(Waiter* waiter) {
  std::lock_guard<std::mutex> lock(g_waitMutex);
  Unlink(waiter);
}

void Forget(const std::mutex* mutex) {
  std::lock_guard<std::mutex> lock(g_waitMutex);
  for (Waiter* w = g_waiters; w;) {
    Waiter* next = w->next;
    if (w->mutex == mutex) Unlink(w);
    w = next;
  }
}

uint64_t Now(uint64_t* generation, bool* settable) {
  for (;;) {
    const uint64_t before = g_settableClock.generation.load();
    if (before & 1) continue;  // Install/Uninstall is switching right now
    const bool installed = g_settableClock.installed.load();
    const uint64_t now = installed ? g_settableClock.interruptTime.load() : detail::RealInterruptTime();
    if (g_settableClock.generation.load() == before) {
      *generation = before;
      *settable = installed;
      return now;
    }
  }
}

}  // namespace clock_waits
}  // namespace platform
