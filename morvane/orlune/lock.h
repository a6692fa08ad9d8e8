// DriverLock: the one driver-wide lock that guards all shared protocol state.
// Taking it raises the caller's interrupt level to the highest level of the
// board interrupts prepared so far; it may be taken again by the thread that
// holds it (the owner is the thread, not the processor) without a counter:
// the caller keeps a record on its stack. Re-entry costs no atomic
// read-modify-write; only the outermost acquisition and release touch the
// spin lock and the owner word.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/irql.h"
#include "platform/spinlock.h"

namespace morvane {

struct LockRecord {
  platform::KIRQL savedIrql;  // what the outermost release lowers to
  uint32_t previousOwner;
};

namespace lock_detail {
// The number of the thread that holds DriverLock, kNoThread when free. Only
// the holder writes it.
extern constinit std::atomic<uint32_t> g_owner;
extern constinit std::atomic<platform::KIRQL> g_maximumDeviceLevel;
extern constinit platform::KSpinLock g_spinLock;
// A damaged owner word means someone released a lock it did not hold.
[[gnu::cold, gnu::noinline]] void ReportDamagedOwner();

// Only the holder writes the owner word, and a thread always sees its own
// last write, so a relaxed load that finds the caller's number proves the
// caller holds the lock; any other value proves it does not. Re-entry by the
// holder therefore touches no shared cache line for writing: it records
// itself as the previous owner and returns. Only the outermost acquisition
// takes the spin lock (whose acquire orders everything the last holder did
// before this thread's reads) and stores the owner; only the outermost
// release clears it, with a release store, before giving the spin lock back.
// Inline as well: the driver takes the lock afresh about a thousand times
// per call, and an uncontended spin lock is one interlocked step (a plain
// store while the process has one thread); only a contended one calls out.
inline void AcquireOutermost(LockRecord* record, uint32_t self) {
  g_spinLock.Acquire();
  if (g_owner.load(std::memory_order_relaxed) != platform::kNoThread) [[unlikely]]
    ReportDamagedOwner();
  g_owner.store(self, std::memory_order_release);
  record->previousOwner = platform::kNoThread;
}

inline void ReleaseOutermost() {
  g_owner.store(platform::kNoThread, std::memory_order_release);
  g_spinLock.Release();
}
}  // namespace lock_detail

// Inline: most acquisitions are re-entries by the holder, which cost a
// thread-local read and a compare. The holder runs at the lock's level
// since its outermost acquisition raised it there, so a re-entry raises
// nothing and its release lowers nothing: only the outermost pair moves
// the level.
inline void AcquireDriverLock(LockRecord* record) {
  const uint32_t self = platform::CurrentThreadNumber();
  if (lock_detail::g_owner.load(std::memory_order_relaxed) == self) {
    record->previousOwner = self;
    record->savedIrql = platform::PASSIVE_LEVEL;  // not read: a re-entry lowers nothing
    return;
  }
  const platform::KIRQL level = lock_detail::g_maximumDeviceLevel.load(std::memory_order_relaxed);
  const platform::KIRQL current = platform::KeGetCurrentIrql();
  record->savedIrql = current;
  if (current != level) platform::KeRaiseIrql(level);
  lock_detail::AcquireOutermost(record, self);
}

inline void ReleaseDriverLock(LockRecord* record) {
  if (record->previousOwner != platform::kNoThread) return;
  lock_detail::ReleaseOutermost();
  if (record->savedIrql != lock_detail::g_maximumDeviceLevel.load(std::memory_order_relaxed))
    platform::KeLowerIrql(record->savedIrql);
}

// True when the calling thread holds DriverLock.
bool DriverLockHeld();

// The level DriverLock raises to (dispatch level until an interrupt is
// prepared); it only grows while the driver is loaded.
platform::KIRQL MaximumDeviceLevel();
void RaiseMaximumDeviceLevel(platform::KIRQL level);

// Scoped form for the common case.
class DriverLockGuard {
 public:
  DriverLockGuard() { AcquireDriverLock(&record_); }
  ~DriverLockGuard() { ReleaseDriverLock(&record_); }
  DriverLockGuard(const DriverLockGuard&) = delete;
  DriverLockGuard& operator=(const DriverLockGuard&) = delete;

 private:
  LockRecord record_;
};

// Drops the lock for a stretch of code inside a guarded region.
class DriverLockRelease {
 public:
  explicit DriverLockRelease(LockRecord* held) : held_(held) { ReleaseDriverLock(held_); }
  ~DriverLockRelease() { AcquireDriverLock(held_); }
  DriverLockRelease(const DriverLockRelease&) = delete;
  DriverLockRelease& operator=(const DriverLockRelease&) = delete;

 private:
  LockRecord* held_;
};

}  // namespace morvane
