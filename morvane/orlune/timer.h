// One-shot millisecond timers. Every pending timer sits in one list sorted
// by due time; WorkerThread sleeps until the earliest is due and turns due
// timers into deferred calls of the driver task, so an expiry runs
// serialised with message delivery on the worker thread.
//
// GetTickMs is the 32-bit millisecond clock the protocol code sees. Beside
// that 32-bit due tick every timer also keeps its due time on the 64-bit
// millisecond clock, and the list is ordered and expired by that one: a
// timer stays due however late the worker comes to it (a worker that was
// kept away for hours must not read a long-overdue timer as weeks ahead),
// and the 32-bit wrap never matters.
#pragma once
#include <atomic>
#include <cstdint>

#include "morvane/orlune/event.h"
#include "platform/clock.h"

namespace morvane {

// Milliseconds of interrupt time. Inline, as the interrupt time is: every
// timer start and many frames read it.
inline uint64_t GetTickMs64() {
  constexpr uint64_t kInterruptTimePerMs = 10000;  // 100 ns units
  return platform::KeQueryInterruptTime() / kInterruptTimePerMs;
}
// The same modulo 2^32.
inline uint32_t GetTickMs() { return uint32_t(GetTickMs64()); }

class Timer {
 public:
  Timer();
  // Stops the timer: an expiry never runs for a destroyed timer. The owner
  // destroys a timer only where its expiry cannot be running (on the driver
  // task, or while holding it).
  virtual ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // (Re)starts the timer `ms` milliseconds from now; cancels an expiry that
  // was already posted but has not run. No effect while timers are disabled.
  void Start(uint32_t ms);
  // Start, except that while timers are disabled it stops the timer (an
  // expiry already posted is cancelled): a stop and a start in one lock
  // hold, for the protocol timers restarted on every frame.
  void Restart(uint32_t ms);
  // Start unless pending: a waiting timer keeps its due time, a posted
  // expiry still runs.
  void StartIfIdle(uint32_t ms);
  // An idle timer has nothing to stop: that test is in line and takes no
  // lock (see pending_), so owners stop their timers without a flag of their
  // own.
  void Stop() {
    if (Pending()) StopPending();
  }
  // Runs on the driver task, without DriverLock.
  virtual void OnTimer();

  // Read without DriverLock: see pending_.
  bool Pending() const { return pending_.load(std::memory_order_relaxed) != 0; }
  uint32_t DueTick() const;
  uint64_t DueTime() const;
  // Passed as the urgent flag when the expiry is posted.
  void SetUrgent(bool urgent);

 protected:
  // Start, under DriverLock.
  void StartLocked(uint32_t ms);
  // The expiry, run in the driver task's hold of DriverLock (`held`): drops
  // the lock around OnTimer. An owner whose expiry reads state kept under
  // the lock reads it here before the release, instead of taking the lock
  // again in OnTimer.
  virtual void OnTimerHeld(LockRecord* held);

 private:
  friend Timer* FirstTimer();
  friend bool RunDueTimersLocked();
  friend void EnableTimers(int);
  void StopPending();
  static Timer* OfNode(CircularList* node);

  DeferredCall call_;  // timer-list node while waiting, deferred call once due
  // Written under DriverLock; read without it. Only a pending timer is
  // linked (waiting or posted), so a timer seen idle has nothing to stop:
  // Stop and the destructor skip the lock then, and the timers stopped
  // for every message that never started them cost no acquisition. Whoever
  // started the timer, or took DriverLock after its start, sees it pending.
  std::atomic<int32_t> pending_{0};
  uint32_t due_ = 0;
  uint64_t dueTime_ = 0;
  int32_t urgent_ = 0;
};

// A timer that calls a stored function with a stored context. Final: its
// expiry calls the function from OnTimerHeld, which an OnTimer of a derived
// class would not be asked.
class CallbackTimer final : public Timer {
 public:
  using Callback = void (*)(void* context);

  using Timer::Start;
  using Timer::StartIfIdle;
  void Start(uint32_t ms, void* context, Callback callback);
  // Does nothing while pending: the old callback, context and due time stay.
  void StartIfIdle(uint32_t ms, void* context, Callback callback);
  void OnTimer() override;

 private:
  void OnTimerHeld(LockRecord* held) override;

  void* context_ = nullptr;
  Callback callback_ = nullptr;
};

// The earliest pending timer, or null (under DriverLock).
Timer* FirstTimer();
// Posts the expiry of every due timer, earliest first.
void RunTimers();
// The same in the caller's hold of DriverLock, for a worker that looks at
// its timers in the hold it runs its tasks in; false, and nothing done, when
// no timer is due.
bool RunDueTimersLocked();
// Switches all timers off (waiting timers are dropped; posted expiries still
// run) or on again.
void EnableTimers(int enable);

}  // namespace morvane
