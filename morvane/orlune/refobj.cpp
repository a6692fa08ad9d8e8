#include "morvane/orlune/refobj.h"

#include "morvane/orlune/trace.h"

namespace morvane {

int32_t RefObject::AddRef() {
  const int32_t count = count_.fetch_add(1, std::memory_order_relaxed) + 1;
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
  const int32_t count = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

}  // namespace morvane
