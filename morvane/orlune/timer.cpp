#include "morvane/orlune/timer.h"

#include "morvane/orlune/deferredlink.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "platform/clock.h"

namespace morvane {
namespace {

// Sorted by due time, earliest first (the end CircularList takes first).
CircularList& TimerList() {
  static CircularList list;
  return list;
}

uint16_t g_timersEnabled = 1;  // under DriverLock

// The timer last started, while it still waits in the list (under
// DriverLock): timers of one duration are started one after another (the
// supervision timers of each link and call), and each is then due at or
// after that one and before whatever is due later, so its place is found
// beside the hint without a walk. Cleared whenever that timer leaves the
// list.
CircularList* g_lastStarted = nullptr;

void ForgetIfLastStarted(CircularList* node) {
  if (g_lastStarted == node) g_lastStarted = nullptr;
}

// Links `node` in front of the first member due later than `due`; equal due
// times keep their start order. The place is sought from both ends at once:
// short supervision timers land near the earliest end, long ones near the
// latest, and a walk from one end only would step over all the others.
// Whichever walk finds the boundary first has found the only place there is.
template <typename DueOf>
void InsertByDue(CircularList& list, CircularList* node, uint64_t due, DueOf dueOf) {
  if (CircularList* hint = g_lastStarted) {
    CircularList* next = hint->prev;  // the member due at or after the hint
    if (dueOf(hint) <= due && (next == &list || dueOf(next) > due)) {
      hint->InsertBefore(node);
      return;
    }
  }
  CircularList* earlier = list.prev;  // walks toward later members
  CircularList* later = list.next;    // walks toward earlier members
  for (;;) {
    if (earlier == &list) {
      list.InsertAfter(node);  // due last
      return;
    }
    if (dueOf(earlier) > due) {
      earlier->InsertAfter(node);
      return;
    }
    if (dueOf(later) <= due) {
      later->InsertBefore(node);
      return;
    }
    earlier = earlier->prev;
    later = later->next;
  }
}

// Moves `node`, a member of `list`, to the place InsertByDue would give it
// for `due`, as if it had left the list and been started afresh: LAPD
// restarts its waiting timers on most frames, and such a timer usually
// moves past few others, if any, so only the members between its old and
// its new place are looked at.
template <typename DueOf>
void MoveByDue(CircularList& list, CircularList* node, uint64_t due, DueOf dueOf) {
  CircularList* later = node->prev;  // the next member due at or after it
  if (later != &list && dueOf(later) <= due) {
    do later = later->prev;
    while (later != &list && dueOf(later) <= due);
    CircularList::Unlink(node);
    later->InsertAfter(node);  // in front of the first member due later
    return;
  }
  CircularList* earlier = node->next;  // the member due before it
  if (earlier == &list || dueOf(earlier) <= due) return;  // its place already
  do earlier = earlier->next;
  while (earlier != &list && dueOf(earlier) > due);
  CircularList::Unlink(node);
  earlier->InsertBefore(node);  // behind the last member due no later
}

}  // namespace

Timer::Timer() { call_.argument = this; }

Timer::~Timer() { Stop(); }

Timer* Timer::OfNode(CircularList* node) {
  return static_cast<Timer*>(static_cast<DeferredCall*>(node)->argument);
}

void Timer::Start(uint32_t ms) {
  DriverLockGuard lock;
  StartLocked(ms);
}

void Timer::Restart(uint32_t ms) {
  DriverLockGuard lock;
  if (g_timersEnabled)
    StartLocked(ms);
  else
    Stop();
}

void Timer::StartIfIdle(uint32_t ms) {
  DriverLockGuard lock;
  if (!Pending()) StartLocked(ms);
}

void Timer::StartLocked(uint32_t ms) {
  const uint64_t now = GetTickMs64();
  if (!g_timersEnabled) return;
  // A node that carries the expiry's held function is posted (on the driver
  // task's list, or taken off it for running); one without waits in the
  // timer list.
  const bool waiting = call_.IsLinked() && call_.heldFunction == nullptr;
  // Off the driver task's list when the expiry was posted but has not run
  // yet: that expiry is cancelled.
  if (!waiting) CircularList::Unlink(&call_);
  call_.heldFunction = nullptr;
  dueTime_ = now + ms;
  due_ = uint32_t(dueTime_);
  pending_.store(1, std::memory_order_relaxed);

  CircularList& list = TimerList();
  const auto dueOf = [](CircularList* node) { return OfNode(node)->dueTime_; };
  if (waiting)
    MoveByDue(list, &call_, dueTime_, dueOf);
  else
    InsertByDue(list, &call_, dueTime_, dueOf);
  g_lastStarted = &call_;

  // The worker recomputes its wait, unless it wakes by the due time anyway
  // (a timer that was stopped since left it a timed sleep): a timer started
  // and stopped for every message then costs no thread switch.
  if (list.First() == &call_ && !WorkerWakesBy(dueTime_)) WakeWorkerLocked();
}

void Timer::StopPending() {
  DriverLockGuard lock;
  pending_.store(0, std::memory_order_relaxed);
  ForgetIfLastStarted(&call_);
  CircularList::Unlink(&call_);
}

void Timer::OnTimer() { Trace(TRACE_TEXT, "Timer::OnTimer"); }

void Timer::OnTimerHeld(LockRecord* held) {
  ReleaseDriverLock(held);
  OnTimer();  // the owner's code runs without DriverLock
  AcquireDriverLock(held);
}

uint32_t Timer::DueTick() const {
  DriverLockGuard lock;
  return due_;
}

uint64_t Timer::DueTime() const {
  DriverLockGuard lock;
  return dueTime_;
}

void Timer::SetUrgent(bool urgent) {
  DriverLockGuard lock;
  urgent_ = urgent ? 1 : 0;
}

Timer* FirstTimer() {
  DriverLockGuard lock;
  CircularList* node = TimerList().First();
  return node ? Timer::OfNode(node) : nullptr;
}

void RunTimers() {
  DriverLockGuard lock;
  // Nothing due: the worker still looks at its wait again.
  if (!RunDueTimersLocked() && !TimerList().IsEmpty()) WakeWorkerLocked();
}

bool RunDueTimersLocked() {
  // An expiry runs in the driver task's hold of DriverLock, so that it costs
  // the task no release and acquisition of its own around a hold of the
  // expiry's: it looks at the timer in that hold and drops the lock only
  // around the owner's code.
  constexpr DeferredHeldFunction RunExpiry = [](void* argument, LockRecord* held) {
    Timer* timer = static_cast<Timer*>(argument);
    // Restarted after this expiry was taken for running: the new start
    // stays pending.
    if (!timer->call_.IsLinked()) timer->pending_.store(0, std::memory_order_relaxed);
    timer->OnTimerHeld(held);
  };
  const uint64_t now = GetTickMs64();
  CircularList& list = TimerList();
  CircularList* node = list.First();
  if (!node || Timer::OfNode(node)->dueTime_ > now) return false;
  do {
    Timer* timer = Timer::OfNode(node);
    if (timer->dueTime_ > now) {
      WakeWorkerLocked();
      break;
    }
    ForgetIfLastStarted(node);
    CircularList::Unlink(node);
    // Run in the driver task's hold, next when the timer is urgent. The
    // node then carries the held function, which tells a posted expiry
    // from a waiting timer.
    PostHeldDeferredCallLocked(&timer->call_, RunExpiry, timer, timer->urgent_);
  } while ((node = list.First()));
  return true;
}

void EnableTimers(int enable) {
  DriverLockGuard lock;
  if (g_timersEnabled && !enable) {
    g_lastStarted = nullptr;
    while (CircularList* node = TimerList().PopFirst()) Timer::OfNode(node)->pending_.store(0, std::memory_order_relaxed);
  }
  g_timersEnabled = enable ? 1 : 0;
}

// ---------------------------------------------------------------------------
// CallbackTimer

void CallbackTimer::Start(uint32_t ms, void* context, Callback callback) {
  DriverLockGuard lock;
  context_ = context;
  callback_ = callback;
  Restart(ms);
}

void CallbackTimer::StartIfIdle(uint32_t ms, void* context, Callback callback) {
  DriverLockGuard lock;
  if (Pending()) return;
  context_ = context;
  callback_ = callback;
  StartLocked(ms);
}

void CallbackTimer::OnTimer() {
  void* context;
  Callback callback;
  {
    DriverLockGuard lock;
    context = context_;
    callback = callback_;
  }
  if (callback) callback(context);
}

// Reads the function and context in the driver task's hold, which spares
// every expiry the hold OnTimer takes for them.
void CallbackTimer::OnTimerHeld(LockRecord* held) {
  void* const context = context_;
  const Callback callback = callback_;
  ReleaseDriverLock(held);
  if (callback) callback(context);
  AcquireDriverLock(held);
}

}  // namespace morvane
