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
// The spin lock and, beside it in the same word, the owner: the number of
// the thread that holds DriverLock, kNoThread when free. Only the holder
// writes it.
extern constinit platform::OwnedSpinLock g_lock;
extern constinit std::atomic<platform::KIRQL> g_maximumDeviceLevel;

// The rare cases of the outermost acquisition and release, out of line and
// cold, and each doing the whole step: the inline paths below end in them
// rather than going on after a call, so the callers (the driver takes the
// lock afresh hundreds of times per call) keep nothing in registers across
// a call the lock makes. The slow acquisition covers a thread without its
// number yet (one the platform did not start, in a process with threads), a
// caller above the lock's level, a lock held elsewhere (it sleeps for it)
// and a damaged owner word; the slow release a level that does not allow
// the plain lowering.
[[gnu::cold, gnu::noinline]] void AcquireOutermostSlowly(LockRecord* record);
[[gnu::cold, gnu::noinline]] void ReleaseOutermostSlowly(LockRecord* record);

// Only the holder writes the owner word, and a thread always sees its own
// last write, so a relaxed load that finds the caller's number proves the
// caller holds the lock; any other value proves it does not. Re-entry by the
// holder therefore touches no shared cache line for writing: it records
// itself as the previous owner and returns. Only the outermost acquisition
// takes the spin lock (whose acquire orders everything the last holder did
// before this thread's reads) and with it stores the owner; only the
// outermost release clears the owner, in the same step that gives the spin
// lock back.
//
// `owner` is the caller's look at the owner word. Anything but free sends
// the acquisition the slow way: held by another thread it must wait, and
// a damaged word is reported there. While the process has one thread that
// look is exact, and a free owner proves the spin lock free as well (both
// change together, in the holder's acquisition and release), so lock and
// owner are taken with one plain store; with more threads it takes one
// interlocked step, which finds both free or goes the slow way.
inline void AcquireOutermost(LockRecord* record, uint32_t self, uint32_t owner) {
  const platform::KIRQL level = g_maximumDeviceLevel.load(std::memory_order_relaxed);
  const platform::KIRQL current = platform::KeGetCurrentIrql();
  if (owner != platform::kNoThread) [[unlikely]]
    return AcquireOutermostSlowly(record);
  if (current > level) [[unlikely]]
    return AcquireOutermostSlowly(record);
  // Likely: the alone case is the one where every instruction of the lock
  // counts, and it then runs straight on; a process with threads pays an
  // interlocked step here anyway, beside which a jump is nothing. The one
  // thread of a process alone has its number (the platform numbers the
  // starting thread before any constructor runs), so only a process with
  // threads can bring a thread without one here, numbered the slow way.
  if (platform::ProcessIsSingleThreaded()) [[likely]] {
    g_lock.AcquireFreeWhileAlone(self);
  } else {
    if (self == platform::detail::kUnnumbered) [[unlikely]]
      return AcquireOutermostSlowly(record);
    if (!g_lock.TryAcquire(self)) [[unlikely]]
      return AcquireOutermostSlowly(record);
  }
  record->previousOwner = platform::kNoThread;
  record->savedIrql = current;
  platform::detail::t_thread.irql = level;  // raised: current is at most level
}

// The level comes down to the saved one unless that is the lock's level.
// A holder still at the lock's level (nearly every one) simply takes the
// saved level back: where that is the lock's level, the store changes
// nothing, so the usual release needs one compare and no branch around the
// store. A holder that moved its level since (or whose lock's level grew
// meanwhile) goes the slow way, which checks the saved level against the
// current one and reports a misuse. The level moves before the spin lock
// goes, so that the wake of a sleeper, when there is one, is the last thing
// done.
inline void ReleaseOutermost(LockRecord* record) {
  if (platform::KeGetCurrentIrql() != g_maximumDeviceLevel.load(std::memory_order_relaxed)) [[unlikely]]
    return ReleaseOutermostSlowly(record);
  platform::detail::t_thread.irql = record->savedIrql;
  g_lock.Release();
}
}  // namespace lock_detail

// Inline: most acquisitions are re-entries by the holder, which cost a
// thread-local read and a compare (a thread without its number reads a
// value no owner word holds). The holder runs at the lock's level since its
// outermost acquisition raised it there, so a re-entry raises nothing and
// its release lowers nothing: only the outermost pair moves the level.
inline void AcquireDriverLock(LockRecord* record) {
  const uint32_t self = platform::detail::t_thread.number;
  const uint32_t owner = lock_detail::g_lock.Owner();
  if (owner == self) {
    // The saved level stays unset: only an outermost release reads it.
    record->previousOwner = self;
    return;
  }
  lock_detail::AcquireOutermost(record, self, owner);
}

inline void ReleaseDriverLock(LockRecord* record) {
  if (record->previousOwner != platform::kNoThread) return;
  lock_detail::ReleaseOutermost(record);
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
