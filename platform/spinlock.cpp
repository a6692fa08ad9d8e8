#include "platform/spinlock.h"

namespace platform {

void KSpinLock::Acquire() { mutex_.lock(); }
bool KSpinLock::TryAcquire() { return mutex_.try_lock(); }
void KSpinLock::Release() { mutex_.unlock(); }

uint32_t CurrentThreadNumber() {
  static std::atomic<uint32_t> next{0};
  thread_local uint32_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace platform
