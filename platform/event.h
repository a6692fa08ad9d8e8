// Kernel events. A notification event stays set until reset and wakes every
// waiter; a synchronization event wakes one waiter and resets itself.
// Timed waits measure their time-out on the platform clock (settable in tests).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/ntstatus.h"

namespace platform {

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
  // time have passed (kInfinite: no time-out). STATUS_SUCCESS or STATUS_TIMEOUT.
  NTSTATUS Wait(int64_t timeoutMs = kInfinite);

 private:
  friend class TestClock;
  EventType type_;
  bool signalled_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace platform
