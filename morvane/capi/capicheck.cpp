#include "morvane/capi/capicheck.h"

#include <cstddef>

namespace morvane {
namespace {

using capi_detail::AreaWalker;

// Walks the letters of `format`; false when the area ended while letters
// were still expected. With kLocate each struct's start goes to `structs`;
// a format with more structs than `structs` has room for is refused, never
// written past the caller's array. Inlined into each walk: the check runs
// for every request.
template <bool kLocate = false>
[[gnu::always_inline]] inline bool WalkFormat(AreaWalker& walker, const char* format, bool countPointer,
                                              std::span<const uint8_t*> structs = {}) {
  size_t located = 0;
  for (const char* letter = format; letter && *letter; ++letter) {
    if (walker.Exhausted()) return false;
    if (kLocate && *letter == 's') {
      if (located == structs.size()) return false;
      structs[located++] = walker.Position();
    }
    walker.StepLetter(*letter, countPointer);
  }
  return true;
}

}  // namespace

const uint8_t* CheckParams(const uint8_t* start, const uint8_t* end, const char* format) {
  AreaWalker walker(start, end);
  if (!walker.Valid() || !WalkFormat(walker, format, true) || walker.Overrun()) return nullptr;
  return start;
}

const uint8_t* CheckParams(const uint8_t* start, const uint8_t* end, const char* format,
                           std::span<const uint8_t*> structs) {
  AreaWalker walker(start, end);
  if (!walker.Valid() || !WalkFormat<true>(walker, format, true, structs) || walker.Overrun()) return nullptr;
  return start;
}

const uint8_t* SkipParams(const uint8_t* start, const uint8_t* end, const char* format) {
  AreaWalker walker(start, end);
  if (!walker.Valid() || !WalkFormat(walker, format, false) || !walker.Inside()) return nullptr;
  return walker.Position();
}

bool PresentStructsFit(const uint8_t* start, const uint8_t* end, const char* format) {
  AreaWalker walker(start, end);
  if (!walker.Valid()) return false;
  for (const char* letter = format; letter && *letter && !walker.Exhausted(); ++letter) {
    walker.StepLetter(*letter, true);
    if (walker.Overrun()) return *letter != 's';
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
    at += at[0] != 0xFF ? 1 + size_t{at[0]} : 3 + (size_t{at[1]} | size_t{at[2]} << 8);
  }
  return at;
}

}  // namespace morvane
