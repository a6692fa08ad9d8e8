#include "morvane/orlune/lock.h"

#include <atomic>

#include "platform/debug.h"
#include "platform/spinlock.h"

namespace morvane {
namespace {
platform::KSpinLock g_spinLock;

// Out of line and cold: the common path stays short.
[[gnu::cold, gnu::noinline]] void ReportDamagedOwner() { platform::DbgBreakPoint(); }
}  // namespace

namespace lock_detail {
constinit std::atomic<uint32_t> g_owner{platform::kNoThread};
constinit std::atomic<platform::KIRQL> g_maximumDeviceLevel{platform::DISPATCH_LEVEL};

// Only the holder writes the owner word, and a thread always sees its own
// last write, so a relaxed load that finds the caller's number proves the
// caller holds the lock; any other value proves it does not. Re-entry by the
// holder therefore touches no shared cache line for writing: it records
// itself as the previous owner and returns (lock.h). Only the outermost
// acquisition takes the spin lock (whose acquire orders everything the last
// holder did before this thread's reads) and stores the owner; only the
// outermost release clears it, with a release store, before giving the spin
// lock back.
void AcquireOutermost(LockRecord* record, uint32_t self) {
  g_spinLock.Acquire();
  // A damaged owner word means someone released a lock it did not hold.
  if (g_owner.load(std::memory_order_relaxed) != platform::kNoThread) [[unlikely]]
    ReportDamagedOwner();
  g_owner.store(self, std::memory_order_release);
  record->previousOwner = platform::kNoThread;
}

void ReleaseOutermost() {
  g_owner.store(platform::kNoThread, std::memory_order_release);
  g_spinLock.Release();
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
