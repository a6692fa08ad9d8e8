#include "morvane/capi/capicheck.h"

#include <cstddef>
#include <cstdint>

namespace morvane {
namespace {

// What a parameter takes that runs past the end of the area: more than any
// area has left (StructSize's overrun too).
constexpr size_t kPastEnd = SIZE_MAX;

// The bytes each fixed-size letter takes, by its code; 0 for every other
// character ('s' included: a struct's size is in the area, not the letter).
// One load per letter instead of a jump through a switch: the walkers run
// over every request, some formats a dozen letters long.
struct FixedSizes {
  uint8_t bytes[256] = {};
  constexpr explicit FixedSizes(bool countPointer) {
    bytes[uint8_t('b')] = 1;
    bytes[uint8_t('w')] = 2;
    bytes[uint8_t('d')] = 4;
    bytes[uint8_t('p')] = countPointer ? 8 : 0;
  }
};
constexpr FixedSizes kSizesCountingPointer(true);
constexpr FixedSizes kSizesSkippingPointer(false);

// The bytes the parameter of `letter` at `at` takes, `left` (at least 1)
// being what the area still holds from there; kPastEnd for an escaped
// struct whose 16-bit length lies outside.
template <bool kCountPointer>
[[gnu::always_inline]] inline size_t ParameterSize(char letter, const uint8_t* at, size_t left) {
  if (letter == 's') return capi_detail::StructSize(at, left);
  return (kCountPointer ? kSizesCountingPointer : kSizesSkippingPointer).bytes[uint8_t(letter)];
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
template <bool kCountPointer, bool kLocate = false>
[[gnu::always_inline]] inline size_t WalkFormat(const uint8_t* start, size_t size, const char* format,
                                                std::span<const uint8_t*> structs = {}) {
  if (!format) return 0;
  size_t offset = 0;
  size_t located = 0;
  for (const char* letter = format; *letter; ++letter) {
    if (offset >= size) return kPastEnd;
    const size_t left = size - offset;
    size_t taken;
    if (*letter == 's') {
      if (kLocate) {
        if (located == structs.size()) return kPastEnd;
        structs[located++] = start + offset;
      }
      taken = capi_detail::StructSize(start + offset, left);
    } else {
      taken = ParameterSize<kCountPointer>(*letter, start + offset, left);
    }
    if (taken > left) return kPastEnd;
    offset += taken;
  }
  return offset;
}

}  // namespace

const uint8_t* CheckParams(const uint8_t* start, const uint8_t* end, const char* format) {
  const size_t size = AreaSize(start, end);
  if (size == kPastEnd || WalkFormat<true>(start, size, format) == kPastEnd) return nullptr;
  return start;
}

const uint8_t* CheckParams(const uint8_t* start, const uint8_t* end, const char* format,
                           std::span<const uint8_t*> structs) {
  const size_t size = AreaSize(start, end);
  if (size == kPastEnd || WalkFormat<true, true>(start, size, format, structs) == kPastEnd) return nullptr;
  return start;
}

const uint8_t* SkipParams(const uint8_t* start, const uint8_t* end, const char* format) {
  const size_t size = AreaSize(start, end);
  if (size == kPastEnd) return nullptr;
  const size_t behind = WalkFormat<false>(start, size, format);
  return behind < size ? start + behind : nullptr;
}

bool PresentStructsFit(const uint8_t* start, const uint8_t* end, const char* format) {
  const size_t size = AreaSize(start, end);
  if (size == kPastEnd) return false;
  if (!format) return true;
  size_t offset = 0;
  for (const char* letter = format; *letter && offset < size; ++letter) {
    const size_t left = size - offset;
    const size_t taken = ParameterSize<true>(*letter, start + offset, left);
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
