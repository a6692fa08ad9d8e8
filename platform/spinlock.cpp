#include "platform/spinlock.h"

namespace platform {
namespace {

std::atomic<uint32_t> g_nextThreadNumber{0};
// Constant-initialised, so reading it needs no per-access initialisation
// check: the common path is one thread-local load and a compare.
thread_local uint32_t t_threadNumber = kNoThread;

uint32_t AssignThreadNumber() {
  uint32_t number = g_nextThreadNumber.fetch_add(1, std::memory_order_relaxed);
  if (number == kNoThread) number = g_nextThreadNumber.fetch_add(1, std::memory_order_relaxed);
  t_threadNumber = number;
  return number;
}

}  // namespace

void KSpinLock::Acquire() { mutex_.lock(); }
bool KSpinLock::TryAcquire() { return mutex_.try_lock(); }
void KSpinLock::Release() { mutex_.unlock(); }

uint32_t CurrentThreadNumber() {
  const uint32_t number = t_threadNumber;
  if (number != kNoThread) [[likely]]
    return number;
  return AssignThreadNumber();
}

}  // namespace platform
