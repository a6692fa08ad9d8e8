// A dynamic_cast that remembers its last answer.
//
// The layers reach each other through base pointers (a message target that
// may be a call, a channel's user that may be a layer object, the context's
// application) and ask dynamic_cast what the object is several times per
// message; with the driver's virtual bases each such cast walks the class
// graph. The answer of dynamic_cast<To*>(from) is fixed by the virtual
// table pointer at the start of the From part of the object: that table
// names the complete class and where the From part sits in it, and while an
// object is built or torn down its parts point to the tables of the
// constructor or destructor that runs, which are tables of their own. So the
// table pointer is a sound key: each thread keeps, per pair of classes, the
// last tables seen, whether the cast succeeded and the distance between the
// two parts, and asks dynamic_cast again only for a table it does not know.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace morvane {

template <typename To, typename From>
To* CachedCast(From* from) {
  static_assert(std::is_polymorphic_v<From>, "only a polymorphic object carries a table pointer");
  if (from == nullptr) return nullptr;
  struct Answer {
    const void* table = nullptr;
    std::ptrdiff_t offset = 0;
    bool castable = false;
  };
  // A few classes take turns at most call sites (the two sides of a call):
  // the last four tables seen, the oldest replaced.
  struct Answers {
    Answer slots[4];
    unsigned next = 0;
  };
  thread_local Answers answers;
  const void* table;
  std::memcpy(&table, static_cast<const void*>(from), sizeof table);
  char* const base = reinterpret_cast<char*>(const_cast<std::remove_cv_t<From>*>(from));
  for (const Answer& known : answers.slots) {
    if (known.table != table) continue;
    return known.castable ? reinterpret_cast<To*>(base + known.offset) : nullptr;
  }
  To* to = dynamic_cast<To*>(from);
  Answer& slot = answers.slots[answers.next++ % 4];
  slot.table = table;
  slot.castable = to != nullptr;
  slot.offset = to ? reinterpret_cast<const char*>(to) - base : 0;
  return to;
}

}  // namespace morvane
