// The intrusive ring lists every SipStack structure embeds. A node is
// {next, prev}; an empty ring points to itself, and a list head is such a
// node inside its owner. Removal leaves the node as a ring of its own, so
// removing a node twice is harmless.
#pragma once

namespace morvane {

struct sip_Ring {
  sip_Ring* next;
  sip_Ring* prev;
};

inline void sip_RingInit(sip_Ring* ring) { ring->next = ring->prev = ring; }

inline bool sip_RingIsEmpty(const sip_Ring* ring) { return ring->next == ring; }

// Before `at`; with `at` the list head that is the tail.
inline void sip_RingInsertBefore(sip_Ring* at, sip_Ring* node) {
  node->next = at;
  node->prev = at->prev;
  at->prev->next = node;
  at->prev = node;
}

inline void sip_RingRemove(sip_Ring* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  sip_RingInit(node);
}

// Moves every node of `source` before `at`, in order; `source` ends empty.
inline void sip_RingSpliceBefore(sip_Ring* at, sip_Ring* source) {
  if (sip_RingIsEmpty(source)) return;
  sip_Ring* first = source->next;
  sip_Ring* last = source->prev;
  first->prev = at->prev;
  at->prev->next = first;
  last->next = at;
  at->prev = last;
  sip_RingInit(source);
}

}  // namespace morvane
