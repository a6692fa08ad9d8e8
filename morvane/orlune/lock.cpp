#include "morvane/orlune/lock.h"

#include <atomic>

#include "platform/debug.h"
#include "platform/spinlock.h"

namespace morvane {
namespace {

platform::KSpinLock g_spinLock;
std::atomic<uint32_t> g_owner{platform::kNoThread};
std::atomic<platform::KIRQL> g_maximumDeviceLevel{platform::DISPATCH_LEVEL};

}  // namespace

void AcquireDriverLock(LockRecord* record) {
  const platform::KIRQL level = g_maximumDeviceLevel.load(std::memory_order_relaxed);
  const platform::KIRQL current = platform::KeGetCurrentIrql();
  record->savedIrql = current;
  if (current != level) platform::KeRaiseIrql(level);

  const uint32_t self = platform::CurrentThreadNumber();
  if (g_owner.load(std::memory_order_relaxed) != self) {
    g_spinLock.Acquire();
    // A damaged owner word means someone released a lock it did not hold.
    if (g_owner.load(std::memory_order_relaxed) != platform::kNoThread) platform::DbgBreakPoint();
  }
  record->previousOwner = g_owner.exchange(self, std::memory_order_acq_rel);
}

void ReleaseDriverLock(LockRecord* record) {
  const uint32_t previous = record->previousOwner;
  g_owner.exchange(previous, std::memory_order_acq_rel);
  if (previous == platform::kNoThread) g_spinLock.Release();
  if (record->savedIrql != g_maximumDeviceLevel.load(std::memory_order_relaxed))
    platform::KeLowerIrql(record->savedIrql);
}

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
