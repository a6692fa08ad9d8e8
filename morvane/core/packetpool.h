// The pool the packets of morvane/core/packet.h come from. Every variant
// there has one size and is a node of this pool, not a heap block: about
// twenty packets go down and up the D-channel layers per call, and taking
// one or giving it back is a free-list step. As with the message pool, nodes
// in use count in LocalHeap's use as heap blocks of their size would, and the
// pool's own memory does not, so a leak check of the heap still sees every
// packet that was never released. A class derived from a variant with
// members of its own has another size and comes from the heap as before.
#pragma once
#include <cstddef>

namespace morvane {

// Pooled packets not yet released.
size_t PacketsInUse();
// Unload, after the messages have gone: the pool's memory goes. A packet
// still in use keeps its block, is reported by the pool and stays in the
// heap's use.
void ReleasePacketPool();

}  // namespace morvane
