#include "morvane/orlune/pointerset.h"

#include "morvane/orlune/allocate.h"

namespace morvane {

bool PointerSet::Insert(const void* address) {
  if (!address) return false;
  // One walk from the home slot: it ends at the address, or at the free slot
  // where the address belongs unless the table has to grow first.
  size_t slot = SlotOf(address);
  for (; slots_[slot]; slot = (slot + 1) & mask_) {
    if (slots_[slot] == address) return true;
  }
  // At most half full: a search ends at a free slot after a step or two.
  if (size_t(count_ + 1) * 2 > Capacity()) {
    if (!Grow()) return false;
    Place(address);
  } else {
    slots_[slot] = address;
  }
  ++count_;
  return true;
}

void PointerSet::Place(const void* address) {
  size_t slot = SlotOf(address);
  while (slots_[slot]) slot = (slot + 1) & mask_;
  slots_[slot] = address;
}

bool PointerSet::Grow() {
  const size_t capacity = Capacity() * 2;
  auto** grown = static_cast<const void**>(AllocateSystemMemory(capacity * sizeof(void*), true));
  if (!grown) return false;
  for (size_t slot = 0; slot < capacity; ++slot) grown[slot] = nullptr;
  const void** old = slots_;
  const size_t oldCapacity = Capacity();
  slots_ = grown;
  mask_ = capacity - 1;
  --shift_;
  for (size_t slot = 0; slot < oldCapacity; ++slot) {
    if (old[slot]) Place(old[slot]);
  }
  if (old == inline_) {
    for (const void*& slot : inline_) slot = nullptr;
  } else {
    FreeSystemMemory(old);
  }
  return true;
}

bool PointerSet::Remove(const void* address) {
  if (!address) return false;
  size_t hole = SlotOf(address);
  while (slots_[hole] != address) {
    if (!slots_[hole]) return false;
    hole = (hole + 1) & mask_;
  }
  // The entries after the hole, up to the next free slot, move back into it
  // where that does not put them before their own home slot: every entry
  // stays reachable from its home without a gap in between.
  for (size_t next = (hole + 1) & mask_; slots_[next]; next = (next + 1) & mask_) {
    const size_t home = SlotOf(slots_[next]);
    if (((next - home) & mask_) < ((next - hole) & mask_)) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = nullptr;
  --count_;
  return true;
}

void PointerSet::Clear() {
  if (slots_ != inline_) FreeSystemMemory(slots_);
  slots_ = inline_;
  for (const void*& slot : inline_) slot = nullptr;
  mask_ = kInlineSlots - 1;
  shift_ = 64 - kInlineBits;
  count_ = 0;
}

}  // namespace morvane
