// DriverLock: the one driver-wide lock that guards all shared protocol state.
// Taking it raises the caller's interrupt level to the highest level of the
// board interrupts prepared so far; it may be taken again by the thread that
// holds it (the owner is the thread, not the processor) without a counter:
// the caller keeps a record on its stack. Re-entry costs no atomic
// read-modify-write; only the outermost acquisition and release touch the
// spin lock and the owner word.
#pragma once
#include <cstdint>

#include "platform/irql.h"

namespace morvane {

struct LockRecord {
  platform::KIRQL savedIrql;
  uint32_t previousOwner;
};

void AcquireDriverLock(LockRecord* record);
void ReleaseDriverLock(LockRecord* record);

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
