// Internal to the platform layer: the clock's list of threads that sleep in a
// KEvent wait. A timed wait measures its time-out on the platform clock, so
// whoever moves that clock (TestClock::Advance, Install, Uninstall) must wake
// the timed sleepers to let them look at the new time. The list also counts
// sleepers for tests that step the system until every thread is asleep.
//
// Lock order: the clock's list lock first, then an event's mutex. A waiter
// therefore enters and leaves the list only while it does NOT hold its event's
// mutex, and the clock takes the event's mutex to wake a sleeper, so a wake-up
// can never fall between a sleeper's look at the clock and its sleep.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform::clock_waits {

struct Waiter {
  Waiter(std::mutex* m, std::condition_variable* c, bool isTimed) : mutex(m), cv(c), timed(isTimed) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  std::mutex* const mutex;           // the event's mutex; guards the fields below but `blocked`
  std::condition_variable* const cv;
  const bool timed;
  std::atomic<bool> blocked{false};  // asleep and not yet woken (read by the counters)
  uint64_t mark = 0;                 // for the event: its set count when the wait began
  Waiter* nextOnEvent = nullptr;     // the event's own list of its waiters

  // The clock's list, under its lock.
  Waiter* previous = nullptr;
  Waiter* next = nullptr;
  bool listed = false;
};

// Never call these while holding *waiter->mutex.
void Enter(Waiter* waiter);
void Leave(Waiter* waiter);

// Takes every waiter on `mutex` off the list: its event is being destroyed and
// the clock must not touch that mutex any more.
void Forget(const std::mutex* mutex);

// The platform clock in 100 ns units, and the clock's generation, which
// changes whenever the settable clock is installed or uninstalled (the two
// readings belong together). `settable` tells which clock it was.
uint64_t Now(uint64_t* generation, bool* settable);

// Enter on construction, Leave on destruction.
class Listing {
 public:
  explicit Listing(Waiter* waiter) : waiter_(waiter) { Enter(waiter_); }
  ~Listing() { Leave(waiter_); }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

 private:
  Waiter* waiter_;
};

}  // namespace platform::clock_waits
