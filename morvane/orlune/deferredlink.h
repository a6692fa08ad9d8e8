// Posting a held call from inside a hold of DriverLock, at either end of its
// list, and cancelling one there: the runtime's own seam between the
// deferred calls and their owners inside the driver (the timers, whose due
// expiries are held calls that may have to run next, and the message
// targets).
#pragma once

#include "morvane/orlune/event.h"

namespace morvane {

// Under DriverLock: PostHeldDeferredCallLocked, linked with `urgent` at the
// end that runs next.
void PostHeldDeferredCallLocked(DeferredCall* call, DeferredHeldFunction function, void* argument, int urgent);

// Under DriverLock: links a held call whose function and argument its owner
// stored once, for good (nothing else posts it), at the end that runs last
// unless it is linked already, then signals its task. An owner that posts
// the same call with the same argument again and again saves the stores of
// every post.
inline void RelinkHeldDeferredCallLocked(DeferredCall* call) {
  call->list->InsertAfter(call);
  call->trigger();
}

// CancelDeferredCall in the caller's hold of DriverLock, for an owner that
// cancels its call inside a hold of its own (a message target's destructor)
// and would otherwise take the lock again only to unlink a node.
inline void CancelDeferredCallLocked(DeferredCall* call) { CircularList::Unlink(call); }

}  // namespace morvane
