// Posting a held call from inside a hold of DriverLock, at either end of its
// list: the runtime's own seam between the deferred calls and the timers,
// whose due expiries are held calls that may have to run next.
#pragma once

#include "morvane/orlune/event.h"

namespace morvane {

// Under DriverLock: PostHeldDeferredCallLocked, linked with `urgent` at the
// end that runs next.
void PostHeldDeferredCallLocked(DeferredCall* call, DeferredHeldFunction function, void* argument, int urgent);

}  // namespace morvane
