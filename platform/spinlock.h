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

// A small number that identifies the calling thread for owner words and
// traces: 0, 1, 2 ... in order of first use; never kNoThread.
constexpr uint32_t kNoThread = 0xFFFFFFFFu;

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


// A spin lock that keeps the number of the thread holding it beside its
// state, in one 64-bit word: the low half is the owner (kNoThread when
// free), the high half the state. A lock whose holder's number is read on
// every acquisition (a recursive lock's re-entry test) then takes and gives
// it with one store each while the process is alone, where a lock and a
// separate owner word would take two. Free is all ones, which one store of
// a sign-extended constant writes. Waiters sleep in the kernel on the state
// half, as KSpinLock's do.
class OwnedSpinLock {
 public:
  OwnedSpinLock() = default;
  OwnedSpinLock(const OwnedSpinLock&) = delete;
  OwnedSpinLock& operator=(const OwnedSpinLock&) = delete;

  // A relaxed look: exact for the holder itself (a thread sees its own
  // last write), a hint for anyone else.
  uint32_t Owner() const { return uint32_t(word_.load(std::memory_order_relaxed)); }

  // Acquire for a caller alone in the process that has found the owner
  // free: one plain store, no look at the state.
  void AcquireFreeWhileAlone(uint32_t self) { word_.store(self, std::memory_order_relaxed); }
  // One interlocked step: true when the lock was free (with no owner) and
  // is now the caller's.
  bool TryAcquire(uint32_t self) {
    uint64_t expected = kFree;
    return word_.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed);
  }
  // Takes the lock, asleep while another thread holds it. Returns the owner
  // the free lock carried: kNoThread, unless the word was damaged.
  [[gnu::cold, gnu::noinline]] uint32_t Acquire(uint32_t self);
  void Release() {
    // Alone in the process nobody can be asleep on the lock.
    if (ProcessIsSingleThreaded()) {
      word_.store(kFree, std::memory_order_relaxed);
      return;
    }
    // Only a holder that saw a sleeper since it took the lock pays a wake.
    if (word_.exchange(kFree, std::memory_order_release) & kSleepers) [[unlikely]]
      WakeOne();
  }

 private:
  // The states in the high half: free (all ones), held (zero) and held
  // with sleepers (one), which is also the value the sleepers wait on.
  static constexpr uint64_t kFree = ~uint64_t(0);
  static constexpr uint32_t kSleepersState = 1;
  static constexpr uint64_t kSleepers = uint64_t(kSleepersState) << 32;
  static bool IsFree(uint64_t word) { return (word >> 32) == (kFree >> 32); }

  [[gnu::cold, gnu::noinline]] void WakeOne();
  uint32_t* StateHalf();

  std::atomic<uint64_t> word_{kFree};
};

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
