#include "morvane/orlune/lock.h"

#include <atomic>

#include "platform/debug.h"
#include "platform/spinlock.h"

namespace morvane {
namespace lock_detail {
constinit std::atomic<uint32_t> g_owner{platform::kNoThread};
constinit std::atomic<platform::KIRQL> g_maximumDeviceLevel{platform::DISPATCH_LEVEL};
constinit platform::KSpinLock g_spinLock;

namespace {
// A damaged owner word means someone released a lock it did not hold.
void ReportDamagedOwner() { platform::DbgBreakPoint(); }

// Under the spin lock, the level raised: the owner and the record.
void BecomeOwner(LockRecord* record) {
  if (g_owner.load(std::memory_order_relaxed) != platform::kNoThread) ReportDamagedOwner();
  g_owner.store(platform::CurrentThreadNumber(), std::memory_order_release);
  record->previousOwner = platform::kNoThread;
}
}  // namespace

void AcquireOutermostSlowly(LockRecord* record) {
  platform::CurrentThreadNumber();  // numbered before the level rises
  const platform::KIRQL level = g_maximumDeviceLevel.load(std::memory_order_relaxed);
  const platform::KIRQL current = platform::KeGetCurrentIrql();
  record->savedIrql = current;
  if (current != level) platform::KeRaiseIrql(level);
  g_spinLock.Acquire();
  BecomeOwner(record);
}

void FinishOverDamagedOwner(LockRecord* record) {
  const platform::KIRQL level = g_maximumDeviceLevel.load(std::memory_order_relaxed);
  record->savedIrql = platform::KeRaiseIrql(level);
  BecomeOwner(record);
}

void ReleaseOutermostSlowly(LockRecord* record) {
  g_owner.store(platform::kNoThread, std::memory_order_release);
  g_spinLock.Release();
  if (record->savedIrql != g_maximumDeviceLevel.load(std::memory_order_relaxed))
    platform::KeLowerIrql(record->savedIrql);
}
}  // namespace lock_detail

using lock_detail::g_maximumDeviceLevel;
using lock_detail::g_owner;

bool DriverLockHeld() {
  return g_owner.load(std::memory_order_relaxed) == platform::CurrentThreadNumber();
}

platform::KIRQL MaximumDeviceLevel() { return g_maximumDeviceLevel.load(std::memory_order_relaxed); }

void RaiseMaximumDeviceLevel(platform::KIRQL level) {
  platform::KIRQL current = g_maximumDeviceLevel.load(std::memory_order_relaxed);
  while (level > current && !g_maximumDeviceLevel.compare_exchange_weak(current, level)) {
  }
}

}  // namespace morvane
