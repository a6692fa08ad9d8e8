/*
 * Holds the state behind DriverLock and the slow halves of its outermost pair: acquisition raises
 * the level, then takes the spin lock, and the caller's record carries the old level to the
 * release.
 */
#include "morvane/orlune/lock.h"

#include <atomic>

#include "platform/debug.h"
#include "platform/spinlock.h"

namespace morvane {
namespace lock_detail {
constinit platform::OwnedSpinLock g_lock;
constinit std::atomic<platform::KIRQL> g_maximumDeviceLevel{platform::DISPATCH_LEVEL};

void AcquireOutermostSlowly(LockRecord* record) {
  const uint32_t self = platform::CurrentThreadNumber();  // numbered before the level rises
  // Read once, so the compare and the raise agree even if another thread raises the maximum in
  // between.
  const platform::KIRQL level = g_maximumDeviceLevel.load(std::memory_order_relaxed);
  const platform::KIRQL current = platform::KeGetCurrentIrql();
  record->savedIrql = current;
  if (current != level) platform::KeRaiseIrql(level);
  // A free lock that still names an owner: its word was damaged.
  if (g_lock.Acquire(self) != platform::kNoThread) platform::DbgBreakPoint();
  // Marks the record as outermost; with any other value ReleaseDriverLock returns without
  // releasing.
  record->previousOwner = platform::kNoThread;
}

void ReleaseOutermostSlowly(LockRecord* record) {
  g_lock.Release();
  if (record->savedIrql != g_maximumDeviceLevel.load(std::memory_order_relaxed))
    platform::KeLowerIrql(record->savedIrql);
}
}  // namespace lock_detail

using lock_detail::g_lock;
using lock_detail::g_maximumDeviceLevel;

bool DriverLockHeld() {
  return g_lock.Owner() == platform::CurrentThreadNumber();
}

platform::KIRQL MaximumDeviceLevel() { return g_maximumDeviceLevel.load(std::memory_order_relaxed); }

void RaiseMaximumDeviceLevel(platform::KIRQL level) {
  platform::KIRQL current = g_maximumDeviceLevel.load(std::memory_order_relaxed);
  // A failed exchange reloads current: raising 3 to 5 while another thread stores 7 ends the loop
  // and keeps 7.
  while (level > current && !g_maximumDeviceLevel.compare_exchange_weak(current, level)) {
  }
}

}  // namespace morvane
