// Kernel events. A notification event stays set until reset and wakes every
// waiter; a synchronization event wakes one waiter and resets itself.
// Timed waits measure their time-out on the platform clock (settable in tests).
//
// As in the kernel, a Set releases the waiters present at that moment: a
// notification event set and reset at once still releases all of them, and
// a synchronization event set twice while two threads wait releases both.
// Destroying an event that threads still wait on is a programming error: it
// is logged, the waiters return STATUS_CANCELLED, and the destructor waits
// until they have left.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/ntstatus.h"

namespace platform {

namespace clock_waits {
struct Waiter;
}

enum class EventType { Notification, Synchronization };

constexpr int64_t kInfinite = -1;

class KEvent {
 public:
  KEvent(EventType type, bool signalled);
  KEvent(const KEvent&) = delete;
  KEvent& operator=(const KEvent&) = delete;
  ~KEvent();

  void Set();
  void Reset();
  bool ReadState() const;

  // Waits until the event is set or `timeoutMs` milliseconds of platform
  // time have passed (kInfinite or any negative value: no time-out; 0: only
  // looks). STATUS_SUCCESS or STATUS_TIMEOUT.
  NTSTATUS Wait(int64_t timeoutMs = kInfinite);

 private:
  friend class TestClock;
  bool TakeSignalLocked(const clock_waits::Waiter& waiter);
  void WakeWaitersLocked();
  void Link(clock_waits::Waiter* waiter);
  void Unlink(clock_waits::Waiter* waiter);
  int UnreleasedWaitersLocked() const;

  EventType type_;
  bool signalled_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  clock_waits::Waiter* waiters_ = nullptr;  // threads inside Wait, past the first look
  int waiting_ = 0;
  int grants_ = 0;         // synchronization: waiters released by a Set, not yet gone
  uint64_t setCount_ = 0;  // notification: Sets so far
  bool everListed_ = false;
  bool destroying_ = false;
};

}  // namespace platform
