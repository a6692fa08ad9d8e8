#include "morvane/capi/capicheck.h"

#include <cstddef>
#include <cstdint>

namespace morvane {
namespace {

// What a parameter takes that runs past the end of the area: more than any
// area has left (StructSize's overrun too).
constexpr size_t kPastEnd = SIZE_MAX;

// The bytes the parameter of `letter` at `at` takes, `left` (at least 1)
// being what the area still holds from there; kPastEnd for an escaped
// struct whose 16-bit length lies outside.
[[gnu::always_inline]] inline size_t ParameterSize(char letter, const uint8_t* at, size_t left, bool countPointer) {
  switch (letter) {
    case 'b': return 1;
    case 'w': return 2;
    case 'd': return 4;
    case 'p': return countPointer ? 8 : 0;
    case 's': return capi_detail::StructSize(at, left);
    default: return 0;
  }
}

// The size of an area, or kPastEnd for one that is not there.
size_t AreaSize(const uint8_t* start, const uint8_t* end) {
  return start && end && end >= start ? static_cast<size_t>(end - start) : kPastEnd;
}

// Walks the letters of `format` over the `size` bytes at `start`: the
// offset behind the last parameter, or kPastEnd when a letter found the area
// ended or its parameter ran past the end. With kLocate each struct's start
// goes to `structs`; a format with more structs than `structs` has room for
// is refused, never written past the caller's array. The position is a
// local offset and every letter is one size look-up and one bound check:
// the check runs for every request, several times for some.
template <bool kLocate = false>
[[gnu::always_inline]] inline size_t WalkFormat(const uint8_t* start, size_t size, const char* format,
                                                bool countPointer, std::span<const uint8_t*> structs = {}) {
  size_t offset = 0;
  size_t located = 0;
  for (const char* letter = format; letter && *letter; ++letter) {
    if (offset >= size) return kPastEnd;
    if (kLocate && *letter == 's') {
      if (located == structs.size()) return kPastEnd;
      structs[located++] = start + offset;
    }
    const size_t left = size - offset;
    const size_t taken = ParameterSize(*letter, start + offset, left, countPointer);
    if (taken > left) return kPastEnd;
    offset += taken;
  }
  return offset;
}

}  // namespace

const uint8_t* CheckParams(const uint8_t* start, const uint8_t* end, const char* format) {
  const size_t size = AreaSize(start, end);
  if (size == kPastEnd || WalkFormat(start, size, format, true) == kPastEnd) return nullptr;
  return start;
}

const uint8_t* CheckParams(const uint8_t* start, const uint8_t* end, const char* format,
                           std::span<const uint8_t*> structs) {
  const size_t size = AreaSize(start, end);
  if (size == kPastEnd || WalkFormat<true>(start, size, format, true, structs) == kPastEnd) return nullptr;
  return start;
}

const uint8_t* SkipParams(const uint8_t* start, const uint8_t* end, const char* format) {
  const size_t size = AreaSize(start, end);
  if (size == kPastEnd) return nullptr;
  const size_t behind = WalkFormat(start, size, format, false);
  return behind < size ? start + behind : nullptr;
}

bool PresentStructsFit(const uint8_t* start, const uint8_t* end, const char* format) {
  const size_t size = AreaSize(start, end);
  if (size == kPastEnd) return false;
  size_t offset = 0;
  for (const char* letter = format; letter && *letter && offset < size; ++letter) {
    const size_t left = size - offset;
    const size_t taken = ParameterSize(*letter, start + offset, left, true);
    if (taken > left) return *letter != 's';
    offset += taken;
  }
  return true;
}

const uint8_t* NthStruct(const uint8_t* start, uint16_t n, const uint8_t* end) {
  StructCursor cursor(start, end);
  const uint8_t* at = cursor.Next();
  for (uint16_t i = 0; i < n && at; ++i) at = cursor.Next();
  return at;
}

const uint8_t* StructCursor::Next() {
  if (begun_ && walker_.Inside()) walker_.StepStruct();
  begun_ = true;
  return walker_.Valid() && walker_.Inside() ? walker_.Position() : nullptr;
}

const uint8_t* NthStruct(const uint8_t* start, uint16_t n) {
  if (!start) return nullptr;
  const uint8_t* at = start;
  for (uint16_t i = 0; i < n; ++i) {
    // Unbounded: the caller vouches for the area, so the escape's length is there.
    at += capi_detail::StructSize(at, SIZE_MAX);
  }
  return at;
}

}  // namespace morvane
