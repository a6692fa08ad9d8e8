// Spin locks. A kernel spin lock is owned by a processor; here the owner is
// the thread (threads migrate between processors freely). Under contention
// the waiter sleeps in the kernel instead of burning a core. An uncontended
// acquire and release are one atomic operation each, and plain reads and
// writes while the process has only one thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/irql.h"
#include "platform/single_thread.h"

namespace platform {

class KSpinLock {
 public:
  KSpinLock() = default;
  KSpinLock(const KSpinLock&) = delete;
  KSpinLock& operator=(const KSpinLock&) = delete;

  void Acquire() {
    if (ProcessIsSingleThreaded() && state_.load(std::memory_order_relaxed) == kFree) {
      state_.store(kHeld, std::memory_order_relaxed);
      return;
    }
    uint32_t expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
        [[likely]]
      return;
    AcquireContended();
  }
  bool TryAcquire() {
    uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  // Acquire for a caller alone in the process whose own bookkeeping proves
  // the lock free (DriverLock's owner word): one plain store, no look.
  void AcquireFreeWhileAlone() { state_.store(kHeld, std::memory_order_relaxed); }
  void Release() {
    // Alone in the process nobody can be asleep on the lock.
    if (ProcessIsSingleThreaded()) {
      state_.store(kFree, std::memory_order_relaxed);
      return;
    }
    // Only a holder that saw a sleeper since it took the lock pays a wake.
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) [[unlikely]]
      WakeOne();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kHeldWithSleepers = 2;

  // Out of line and cold: the inline paths above then hold no call that
  // their callers' registers must survive but these tail calls.
  [[gnu::cold, gnu::noinline]] void AcquireContended();
  [[gnu::cold, gnu::noinline]] void WakeOne();

  std::atomic<uint32_t> state_{kFree};
};

// A small number that identifies the calling thread for owner words and
// traces: 0, 1, 2 ... in order of first use; never kNoThread.
constexpr uint32_t kNoThread = 0xFFFFFFFFu;
namespace detail {
// The number lives in detail::t_thread (irql.h), beside the level.
[[gnu::cold, gnu::noinline]] uint32_t AssignThreadNumber();
}  // namespace detail

inline uint32_t CurrentThreadNumber() {
  const uint32_t number = detail::t_thread.number;
  if (number != detail::kUnnumbered) [[likely]]
    return number;
  return detail::AssignThreadNumber();
}

}  // namespace platform
