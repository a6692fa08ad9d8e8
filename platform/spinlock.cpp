#include "platform/spinlock.h"

#include <linux/futex.h>
#include <sys/syscall.h>

#include <bit>
#include <unistd.h>

namespace platform {
namespace {

std::atomic<uint32_t> g_nextThreadNumber{0};

}  // namespace

namespace detail {
namespace {
// While the process is alone its one thread has a number: DriverLock's
// fastest acquisition, taken only then, can skip the test for a thread
// without one. The thread that starts the process is numbered before any
// constructor of the driver can take the lock. (A forked child of a process
// with threads never counts as alone: the C library does not set its flag
// again.) Threads the platform did not start are numbered on their first
// use, beside others.
[[gnu::constructor(101)]] void NumberStartingThread() { CurrentThreadNumber(); }
}  // namespace

uint32_t AssignThreadNumber() {
  uint32_t number;
  do number = g_nextThreadNumber.fetch_add(1, std::memory_order_relaxed);
  while (number == kNoThread || number == kUnnumbered);
  t_thread.number = number;
  return number;
}
}  // namespace detail

void KSpinLock::AcquireContended() {
  // No spinning: the holder may be waiting for this very processor (threads
  // of the host share few cores, and a pause costs a hundred cycles on some
  // processors), so the waiter goes to sleep at once, as the C library's
  // plain mutex does. From here on the lock is marked as having sleepers,
  // so its release wakes one; a waiter that wins keeps the mark (it cannot
  // know whether others still sleep), which costs at most one needless wake.
  while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kHeldWithSleepers, nullptr,
            nullptr, 0);
  }
}

void KSpinLock::WakeOne() {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

uint32_t* OwnedSpinLock::StateHalf() {
  static_assert(std::endian::native == std::endian::little && sizeof(word_) == sizeof(uint64_t));
  return reinterpret_cast<uint32_t*>(&word_) + 1;
}

uint32_t OwnedSpinLock::Acquire(uint32_t self) {
  // As KSpinLock's waiters: no spinning, and a waiter that has slept takes
  // the lock with the sleepers mark kept (others may still sleep).
  uint64_t mark = 0;
  uint64_t word = word_.load(std::memory_order_relaxed);
  for (;;) {
    if (IsFree(word)) {
      if (word_.compare_exchange_weak(word, mark | self, std::memory_order_acquire, std::memory_order_relaxed))
        return uint32_t(word);
      continue;
    }
    if (!(word & kSleepers) &&
        !word_.compare_exchange_weak(word, word | kSleepers, std::memory_order_relaxed, std::memory_order_relaxed))
      continue;
    syscall(SYS_futex, StateHalf(), FUTEX_WAIT_PRIVATE, kSleepersState, nullptr, nullptr, 0);
    mark = kSleepers;
    word = word_.load(std::memory_order_relaxed);
  }
}

void OwnedSpinLock::WakeOne() { syscall(SYS_futex, StateHalf(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace platform
