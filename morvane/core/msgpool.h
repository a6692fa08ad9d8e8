// The pool the messages of morvane/core/msg.h come from. A message is a
// node of the pool, not a heap block: posting and freeing one is a free-list
// step under the hold of DriverLock that links or unlinks it anyway. Nodes in
// use count in LocalHeap's use as heap blocks of the same size would, and the
// pool's own memory does not, so a leak check of the heap still sees every
// message that was never freed and never sees the pool grow.
#pragma once
#include <cstddef>

namespace morvane {

// Messages posted and not yet freed.
size_t MessagesInUse();
// Unload, after DropPostedMessages: the pool's memory goes. A message still
// in use keeps its block and is reported.
void ReleaseMessagePool();

}  // namespace morvane
