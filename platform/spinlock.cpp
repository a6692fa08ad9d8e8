#include "platform/spinlock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

std::atomic<uint32_t> g_nextThreadNumber{0};

// A short spin covers a holder that is about to let go (the driver lock is
// held for microseconds); beyond it the waiter sleeps.
constexpr int kSpinsBeforeSleep = 100;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

namespace detail {
constinit thread_local uint32_t t_threadNumber = kNoThread;

uint32_t AssignThreadNumber() {
  uint32_t number = g_nextThreadNumber.fetch_add(1, std::memory_order_relaxed);
  if (number == kNoThread) number = g_nextThreadNumber.fetch_add(1, std::memory_order_relaxed);
  t_threadNumber = number;
  return number;
}
}  // namespace detail

void KSpinLock::AcquireContended() {
  for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
    CpuRelax();
    uint32_t expected = kFree;
    if (state_.load(std::memory_order_relaxed) == kFree &&
        state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
  // From here on the lock is marked as having sleepers, so its release
  // wakes one; a waiter that wins keeps the mark (it cannot know whether
  // others still sleep), which costs at most one needless wake.
  while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kHeldWithSleepers, nullptr,
            nullptr, 0);
  }
}

void KSpinLock::WakeOne() {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace platform
