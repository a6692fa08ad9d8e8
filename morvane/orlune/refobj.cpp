#include "morvane/orlune/refobj.h"

#include "morvane/orlune/trace.h"
#include "platform/single_thread.h"

namespace morvane {

void RefObject::TraceAddRef(int32_t count) const {
  // Every argument of the trace format takes one 64-bit slot.
  Trace(TRACE_TEXT, "OOPS: %s::AddRef %p %D", name_, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)),
        static_cast<uint64_t>(static_cast<uint32_t>(count)));
}

}  // namespace morvane
