#include "morvane/orlune/refobj.h"

#include "morvane/orlune/trace.h"
#include "platform/single_thread.h"

namespace morvane {

int32_t RefObject::AddRef() {
  const int32_t count = platform::StepCount(count_, 1, std::memory_order_relaxed);
  if (debug_) {
    // Every argument of the trace format takes one 64-bit slot.
    Trace(TRACE_TEXT, "OOPS: %s::AddRef %p %D", name_, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)),
          static_cast<uint64_t>(static_cast<uint32_t>(count)));
  }
  return count;
}

int32_t RefObject::Release() {
  // Release ordering so that every write of every holder is visible to the
  // thread that runs the destructor.
  const int32_t count = platform::StepCount(count_, -1, std::memory_order_acq_rel);
  if (count == 0) delete this;
  return count;
}

}  // namespace morvane
