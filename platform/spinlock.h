// Spin locks. A kernel spin lock is owned by a processor; here the owner is
// the thread (threads migrate between processors freely). Under contention
// the waiter sleeps in the kernel instead of burning a core.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform {

class KSpinLock {
 public:
  KSpinLock() = default;
  KSpinLock(const KSpinLock&) = delete;
  KSpinLock& operator=(const KSpinLock&) = delete;

  void Acquire();
  bool TryAcquire();
  void Release();

 private:
  std::mutex mutex_;
};

// A small number that identifies the calling thread for owner words and
// traces: 0, 1, 2 ... in order of first use; never kNoThread.
uint32_t CurrentThreadNumber();
constexpr uint32_t kNoThread = 0xFFFFFFFFu;

}  // namespace platform
