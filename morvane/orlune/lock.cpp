#include "morvane/orlune/lock.h"

#include <atomic>

#include "platform/debug.h"
#include "platform/spinlock.h"

namespace morvane {
namespace lock_detail {
constinit std::atomic<uint32_t> g_owner{platform::kNoThread};
constinit std::atomic<platform::KIRQL> g_maximumDeviceLevel{platform::DISPATCH_LEVEL};
constinit platform::KSpinLock g_spinLock;

void ReportDamagedOwner() { platform::DbgBreakPoint(); }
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
