// PointerSet: a set of object addresses with constant-time insert, remove
// and membership test, for registries that only ever ask "is this object
// still here?" (the live message targets). Open addressing with linear
// probing; removal shifts the following entries back, so a search never
// meets a tombstone and stays short however many objects came and went.
//
// The table starts in the set itself (global sets are ready before any
// global constructor inserts into them) and doubles in system memory when it
// becomes half full. Clear gives that memory back; the destructor does not,
// so that a global set needs no exit function that could run after the
// system pool's own book is gone (the owner clears it at unload). The set
// holds no references; the caller holds DriverLock around every operation.
#pragma once
#include <cstddef>
#include <cstdint>

namespace morvane {

class PointerSet {
 public:
  static constexpr unsigned kInlineBits = 6;
  static constexpr size_t kInlineSlots = size_t{1} << kInlineBits;

  constexpr PointerSet() : slots_(inline_) {}
  PointerSet(const PointerSet&) = delete;
  PointerSet& operator=(const PointerSet&) = delete;

  // False only for null or when the table had to grow and no memory could
  // be had (the set is then unchanged). An address that is present already
  // stays, once.
  bool Insert(const void* address);
  // False when the address was not in the set.
  bool Remove(const void* address);
  bool Contains(const void* address) const {
    if (!address) return false;
    for (size_t slot = SlotOf(address);; slot = (slot + 1) & mask_) {
      if (slots_[slot] == address) return true;
      if (!slots_[slot]) return false;
    }
  }
  // Forgets every address and returns to the table inside the set.
  void Clear();

  int32_t Count() const { return count_; }
  size_t Capacity() const { return mask_ + 1; }

  // The first member (in table order) for which match(member) is true, or
  // null. The set must not change while it runs.
  template <typename Match>
  const void* FindFirst(Match match) const {
    for (size_t slot = 0; slot <= mask_; ++slot) {
      if (slots_[slot] && match(slots_[slot])) return slots_[slot];
    }
    return nullptr;
  }
  // visit(member) for every member, in table order; the set must not change
  // while it runs.
  template <typename Visit>
  void ForEach(Visit visit) const {
    FindFirst([&visit](const void* member) {
      visit(member);
      return false;
    });
  }

 private:
  // Objects sit on heap-block boundaries: the multiplication spreads the
  // address bits above the alignment over the slot number.
  size_t SlotOf(const void* address) const {
    return size_t((uint64_t(reinterpret_cast<uintptr_t>(address)) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void Place(const void* address);
  bool Grow();

  const void* inline_[kInlineSlots] = {};
  const void** slots_;
  size_t mask_ = kInlineSlots - 1;
  unsigned shift_ = 64 - kInlineBits;  // 64 - log2(capacity)
  int32_t count_ = 0;
};

}  // namespace morvane
