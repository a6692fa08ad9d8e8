#include "platform/event.h"

#include <algorithm>
#include <chrono>

#include "platform/clock_waits.h"
#include "platform/debug.h"

namespace platform {
namespace {

constexpr uint64_t kUnitsPerMs = 10'000;
// Deadlines beyond this cannot be expressed in steady-clock nanoseconds;
// such a wait simply has no time-out.
constexpr uint64_t kLastSteadyDeadline = uint64_t(INT64_MAX) / 100;

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A time-out on whichever clock is the platform clock. When the settable
// clock is installed or removed during the wait, the time still owed
// carries over to the new clock.
class WaitDeadline {
 public:
  explicit WaitDeadline(int64_t timeoutMs) : infinite_(timeoutMs < 0) {
    last_ = clock_waits::Now(&generation_, &settable_);
    if (!infinite_) {
      const uint64_t ms = uint64_t(timeoutMs);
      due_ = ms > UINT64_MAX / kUnitsPerMs ? UINT64_MAX : SaturatingAdd(last_, ms * kUnitsPerMs);
    }
  }

  // Sleeps once, unless the time-out has passed (then false). `lock` holds
  // the mutex of `cv`; the waiter is marked asleep for the counters.
  bool Sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, clock_waits::Waiter& waiter) {
    if (!infinite_ && Passed()) return false;
    waiter.blocked.store(true);
    if (infinite_ || settable_ || due_ > kLastSteadyDeadline) {
      // On the settable clock the clock itself wakes us when it moves.
      cv.wait(lock);
    } else {
      // steady_clock is CLOCK_MONOTONIC, the clock of the interrupt time.
      const std::chrono::steady_clock::time_point due{std::chrono::nanoseconds(int64_t(due_) * 100)};
      cv.wait_until(lock, due);
    }
    waiter.blocked.store(false);
    return true;
  }

 private:
  bool Passed() {
    uint64_t generation;
    bool settable;
    const uint64_t now = clock_waits::Now(&generation, &settable);
    if (generation != generation_) {
      const uint64_t owed = due_ > last_ ? due_ - last_ : 0;
      due_ = SaturatingAdd(now, owed);
      generation_ = generation;
      settable_ = settable;
    }
    last_ = now;
    return now >= due_;
  }

  const bool infinite_;
  uint64_t due_ = UINT64_MAX;
  uint64_t last_ = 0;
  uint64_t generation_ = 0;
  bool settable_ = false;
};

}  // namespace

KEvent::KEvent(EventType type, bool signalled) : type_(type), signalled_(signalled) {}

KEvent::~KEvent() {
  int unreleased = 0;
  bool everListed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_ > 0) {
      destroying_ = true;
      unreleased = UnreleasedWaitersLocked();
      WakeWaitersLocked();
    }
    everListed = everListed_;
  }
  if (unreleased > 0) {
    DbgPrint("KEvent %p destroyed while %d thread(s) wait on it; their waits are cancelled\n",
             static_cast<void*>(this), unreleased);
    DbgBreakPoint();
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return waiting_ == 0; });
  }
  // Waiters that have left our list may still sit on the clock's list for
  // a moment; the clock must not reach for our mutex after this.
  if (everListed) clock_waits::Forget(&mutex_);
}

void KEvent::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (type_ == EventType::Synchronization) {
    // A waiter present now is released directly and the event stays reset;
    // only a Set that finds nobody left to release leaves it signalled.
    if (waiting_ > grants_) {
      ++grants_;
    } else {
      signalled_ = true;
    }
  } else {
    signalled_ = true;
    ++setCount_;
  }
  WakeWaitersLocked();
}

void KEvent::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool KEvent::ReadState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signalled_;
}

NTSTATUS KEvent::Wait(int64_t timeoutMs) {
  WaitDeadline deadline(timeoutMs);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (signalled_) {
      if (type_ == EventType::Synchronization) signalled_ = false;
      return STATUS_SUCCESS;
    }
    if (timeoutMs == 0) return STATUS_TIMEOUT;
  }

  clock_waits::Waiter waiter(&mutex_, &cv_, timeoutMs >= 0);
  clock_waits::Listing listing(&waiter);  // leaves the clock's list after `lock` is gone
  std::unique_lock<std::mutex> lock(mutex_);
  everListed_ = true;
  Link(&waiter);
  NTSTATUS status = STATUS_TIMEOUT;
  for (;;) {
    if (TakeSignalLocked(waiter)) {
      status = STATUS_SUCCESS;
      break;
    }
    if (destroying_) {
      status = STATUS_CANCELLED;
      break;
    }
    if (!deadline.Sleep(lock, cv_, waiter)) break;
  }
  Unlink(&waiter);
  if (destroying_) cv_.notify_all();  // the destructor waits for the last one to leave
  return status;
}

bool KEvent::TakeSignalLocked(const clock_waits::Waiter& waiter) {
  if (type_ == EventType::Notification) return signalled_ || setCount_ != waiter.mark;
  if (grants_ > 0) {
    --grants_;
    return true;
  }
  if (signalled_) {
    signalled_ = false;
    return true;
  }
  return false;
}

int KEvent::UnreleasedWaitersLocked() const {
  if (type_ == EventType::Synchronization)
    return std::max(0, waiting_ - grants_ - (signalled_ ? 1 : 0));
  if (signalled_) return 0;
  int unreleased = 0;
  for (const clock_waits::Waiter* w = waiters_; w; w = w->nextOnEvent) unreleased += w->mark == setCount_;
  return unreleased;
}

// Wakes every sleeper of this event; each looks again at what concerns it.
// Waking all even for a synchronization event keeps the sleeper counts exact
// (a woken thread never counts as asleep); such events rarely have more than
// one waiter.
void KEvent::WakeWaitersLocked() {
  if (!waiters_) return;
  for (clock_waits::Waiter* w = waiters_; w; w = w->nextOnEvent) w->blocked.store(false);
  cv_.notify_all();
}

void KEvent::Link(clock_waits::Waiter* waiter) {
  waiter->mark = setCount_;
  waiter->nextOnEvent = waiters_;
  waiters_ = waiter;
  ++waiting_;
}

void KEvent::Unlink(clock_waits::Waiter* waiter) {
  for (clock_waits::Waiter** p = &waiters_; *p; p = &(*p)->nextOnEvent) {
    if (*p == waiter) {
      *p = waiter->nextOnEvent;
      break;
    }
  }
  --waiting_;
}

}  // namespace platform
