// Counts and locks that skip the interlocked instruction while the process
// has only ever had one thread. The C library clears its single-thread flag
// in the thread that creates the second thread, before that thread runs,
// and never sets it again; until then no other thread can see or change the
// value, so a plain read and write of it is exact. An interlocked operation
// costs tens of cycles even without contention; the driver steps counts and
// takes its lock thousands of times per call. (The C++ library's shared
// pointers and the C library's own mutexes do the same.)
#pragma once
#include <sys/single_threaded.h>

#include <atomic>

namespace platform {

inline bool ProcessIsSingleThreaded() { return __libc_single_threaded != 0; }

// count += delta; returns the new value. `Count` is a std::atomic or a
// std::atomic_ref. With more than one thread the step is interlocked and
// orders memory as `order` says.
template <typename Count, typename Value>
inline Value StepCount(Count&& count, Value delta, std::memory_order order) {
  if (ProcessIsSingleThreaded()) {
    const Value next = static_cast<Value>(count.load(std::memory_order_relaxed) + delta);
    count.store(next, std::memory_order_relaxed);
    return next;
  }
  return static_cast<Value>(count.fetch_add(delta, order) + delta);
}

}  // namespace platform
