// The CAPI message checker: walkers over a parameter area that test it
// against a CapiFormat text (see morvane/core/capifmt.h) before a request
// handler reads a parameter, and find the places behind parameters and
// structs.
//
// A parameter area runs from `start` up to `end` (the first byte that no
// longer belongs to it, normally the message start plus the length in the
// message header). The walkers count the letters as follows:
//
//   b 1 byte   w 2 bytes   d 4 bytes   p 8 bytes (CheckParams only)
//   s one CAPI struct: a length byte 0-254 and that many bytes, or 0xFF, a
//     16-bit little-endian length and that many bytes
//   every other character: 0 bytes
//
// They never allocate, lock or write, and never read outside the area: a
// struct whose length byte, or whose escape and 16-bit length, does not lie
// completely inside the area counts as running past its end. They report only
// by a null result; the caller picks the CAPI Info (as a rule 0x2007).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "morvane/core/capifmt.h"

namespace morvane {

namespace capi_detail {

// The bytes the struct at `at` takes, `left` (at least 1) being what the
// area still holds from there; SIZE_MAX for an escaped struct whose 16-bit
// length lies outside. The one place that reads a struct's length rule.
inline size_t StructSize(const uint8_t* at, size_t left) {
  if (at[0] != 0xFF) return 1 + size_t{at[0]};
  if (left < 3) return SIZE_MAX;
  return 3 + (size_t{at[1]} | size_t{at[2]} << 8);
}

// A read position inside [start, end) kept as an offset, so that a struct
// length that points far past the area never forms a pointer outside it.
// Once a step overruns the area the walker only remembers that it did.
class AreaWalker {
 public:
  AreaWalker(const uint8_t* start, const uint8_t* end)
      : start_(start), size_(start && end && end >= start ? static_cast<size_t>(end - start) : 0),
        valid_(start && end && end >= start) {}

  bool Valid() const { return valid_; }
  bool Inside() const { return !overrun_ && offset_ < size_; }
  const uint8_t* Position() const { return start_ + offset_; }

  // Steps over one struct. Only called while the position is inside.
  // An escape whose 16-bit length lies outside overruns.
  void StepStruct() { Advance(StructSize(start_ + offset_, size_ - offset_)); }

 private:
  void Advance(size_t n) {
    if (n > size_ - offset_) {
      overrun_ = true;
    } else {
      offset_ += n;
    }
  }

  const uint8_t* start_;
  size_t size_;
  bool valid_;
  size_t offset_ = 0;
  bool overrun_ = false;
};

// A format known when the program is compiled, as steps: a run of letters
// that are no struct folds into one step (the bytes it takes, and the room it
// needs, which is more only for a letter that takes none but still needs the
// area not to have ended), and each struct is a step of its own.
struct FixedStep {
  bool isStruct = false;
  size_t advance = 0;  // the bytes of a run
  size_t need = 0;     // the bytes a run needs in front of it
};

template <CapiFormatText kFormat>
struct FixedWalk {
  static constexpr size_t LetterBytes(char letter) {
    switch (letter) {
      case 'b':
        return 1;
      case 'w':
        return 2;
      case 'd':
        return 4;
      case 'p':
        return 8;
      default:
        return 0;
    }
  }
  static constexpr size_t Count(bool structs) {
    size_t count = 0;
    bool inRun = false;
    for (const char* at = kFormat.letters; *at; ++at) {
      const bool isStruct = *at == 's';
      if (structs ? isStruct : isStruct || !inRun) ++count;
      inRun = !isStruct;
    }
    return count;
  }
  static constexpr size_t kStructs = Count(true);
  static constexpr std::array<FixedStep, Count(false)> kSteps = [] {
    std::array<FixedStep, Count(false)> steps{};
    size_t n = 0;
    bool inRun = false;
    for (const char* at = kFormat.letters; *at; ++at) {
      if (*at == 's') {
        steps[n++].isStruct = true;
        inRun = false;
        continue;
      }
      if (!inRun) ++n;
      inRun = true;
      FixedStep& run = steps[n - 1];
      const size_t bytes = LetterBytes(*at);
      const size_t need = run.advance + (bytes ? bytes : 1);
      if (need > run.need) run.need = need;
      run.advance += bytes;
    }
    return steps;
  }();
};

// One step of CheckParams over a fixed format; `offset` never passes `size`.
template <FixedStep kStep, bool kLocate>
[[gnu::always_inline]] inline bool CheckStep(const uint8_t* start, size_t size, size_t& offset,
                                             const uint8_t**& structs) {
  const size_t left = size - offset;
  if constexpr (kStep.isStruct) {
    if (left == 0) return false;
    if constexpr (kLocate) *structs++ = start + offset;
    const size_t taken = StructSize(start + offset, left);
    if (taken > left) return false;
    offset += taken;
  } else {
    if (kStep.need > left) return false;
    offset += kStep.advance;
  }
  return true;
}

// One step of PresentStructsFit over a fixed format: 1 fits and goes on, 0
// runs past the end, 2 ends the walk (what follows is the reader's to judge).
// With kLocate a struct that begins inside the area is noted in `structs`.
template <FixedStep kStep, bool kLocate>
[[gnu::always_inline]] inline int FitStep(const uint8_t* start, size_t size, size_t& offset,
                                          const uint8_t**& structs) {
  const size_t left = size - offset;
  if constexpr (kStep.isStruct) {
    if (left == 0) return 2;
    if constexpr (kLocate) *structs++ = start + offset;
    const size_t taken = StructSize(start + offset, left);
    if (taken > left) return 0;
    offset += taken;
  } else {
    if (kStep.advance > left) return 2;
    offset += kStep.advance;
  }
  return 1;
}

template <CapiFormatText kFormat, bool kLocate, size_t... kStep>
[[gnu::always_inline]] inline bool CheckFixed([[maybe_unused]] const uint8_t* start, [[maybe_unused]] size_t size,
                                              [[maybe_unused]] const uint8_t** structs, std::index_sequence<kStep...>) {
  [[maybe_unused]] size_t offset = 0;
  return (CheckStep<FixedWalk<kFormat>::kSteps[kStep], kLocate>(start, size, offset, structs) && ...);
}

template <CapiFormatText kFormat, bool kLocate, size_t... kStep>
[[gnu::always_inline]] inline bool FitFixed([[maybe_unused]] const uint8_t* start, [[maybe_unused]] size_t size,
                                            [[maybe_unused]] const uint8_t**& structs, std::index_sequence<kStep...>) {
  [[maybe_unused]] size_t offset = 0;
  int result = 1;
  // Stops at the first step that does not answer 1.
  static_cast<void>(
      (((result = FitStep<FixedWalk<kFormat>::kSteps[kStep], kLocate>(start, size, offset, structs)) == 1) && ...));
  return result != 0;
}

inline bool AreaOf(const uint8_t* start, const uint8_t* end, size_t* size) {
  if (!start || !end || end < start) return false;
  *size = static_cast<size_t>(end - start);
  return true;
}

}  // namespace capi_detail

// `start` when the area holds every parameter of `format`, else null. The
// last parameter may end exactly at `end`; bytes behind it are ignored. An
// empty format accepts even an empty area.
const uint8_t* CheckParams(const uint8_t* start, const uint8_t* end, const char* format);

// The same, and when it accepts, `structs` holds the start of each struct of
// `format` in turn (one entry per 's'): a handler checks a request and finds
// its structs in one walk instead of walking the list a second time.
// The walk fills `structs` as it goes, accepted or not; a format with more
// structs than `structs` holds is refused.
const uint8_t* CheckParams(const uint8_t* start, const uint8_t* end, const char* format,
                           std::span<const uint8_t*> structs);

// The same walks with the format fixed when the program is compiled,
// CheckParams<"ds">(start, end): they answer what the walks above answer for
// that format, but the letters before a struct are one bound check and each
// struct one length read, with no loop over the text. The handlers of the
// requests of every call use them. `structs` needs room for every struct of
// the format; with less it is refused untouched.
template <CapiFormatText kFormat>
const uint8_t* CheckParams(const uint8_t* start, const uint8_t* end) {
  using Walk = capi_detail::FixedWalk<kFormat>;
  size_t size = 0;
  if (!capi_detail::AreaOf(start, end, &size)) return nullptr;
  const uint8_t** none = nullptr;
  return capi_detail::CheckFixed<kFormat, false>(start, size, none, std::make_index_sequence<Walk::kSteps.size()>())
             ? start
             : nullptr;
}

template <CapiFormatText kFormat>
const uint8_t* CheckParams(const uint8_t* start, const uint8_t* end, std::span<const uint8_t*> structs) {
  using Walk = capi_detail::FixedWalk<kFormat>;
  size_t size = 0;
  if (structs.size() < Walk::kStructs || !capi_detail::AreaOf(start, end, &size)) return nullptr;
  const uint8_t** next = structs.data();
  return capi_detail::CheckFixed<kFormat, true>(start, size, next, std::make_index_sequence<Walk::kSteps.size()>())
             ? start
             : nullptr;
}

template <CapiFormatText kFormat>
bool PresentStructsFit(const uint8_t* start, const uint8_t* end) {
  using Walk = capi_detail::FixedWalk<kFormat>;
  size_t size = 0;
  if (!capi_detail::AreaOf(start, end, &size)) return false;
  const uint8_t** none = nullptr;
  return capi_detail::FitFixed<kFormat, false>(start, size, none, std::make_index_sequence<Walk::kSteps.size()>());
}

// PresentStructsFit, and when it accepts, `structs` holds the start of each
// struct present in turn and `*present` their number: a request whose
// handler reads its structs is checked and has them found in one walk.
// `structs` needs room for every struct of the format; with less, or an
// area that is none, it is refused with none present.
template <CapiFormatText kFormat>
bool LocatePresentStructs(const uint8_t* start, const uint8_t* end, std::span<const uint8_t*> structs,
                          size_t* present) {
  using Walk = capi_detail::FixedWalk<kFormat>;
  *present = 0;
  size_t size = 0;
  if (structs.size() < Walk::kStructs || !capi_detail::AreaOf(start, end, &size)) return false;
  const uint8_t** next = structs.data();
  if (!capi_detail::FitFixed<kFormat, true>(start, size, next, std::make_index_sequence<Walk::kSteps.size()>()))
    return false;
  *present = static_cast<size_t>(next - structs.data());
  return true;
}

// The first byte behind the parameters of `format`, or null when that byte is
// not inside the area (parameters that end exactly at `end` give null too).
// Callers use a non-null result as the start of an optional trailing struct.
// 'p' advances nothing here.
const uint8_t* SkipParams(const uint8_t* start, const uint8_t* end, const char* format);

// Whether every struct of `format` that begins inside the area also ends
// inside it (its length byte, or its escape and 16-bit length, included).
// The walk ends at the end of the area, or at a fixed-size field that the
// area cuts short: absent or cut parameters are the reader's to judge (its
// own CheckParams), but a struct whose length runs past the end never fits.
bool PresentStructsFit(const uint8_t* start, const uint8_t* end, const char* format);

// The start of struct number n (from 0) of a list of structs that begins at
// `start`, or null when that position is not inside the area.
const uint8_t* NthStruct(const uint8_t* start, uint16_t n, const uint8_t* end);

// The structs of a list one after the other: the n-th Next() answers what
// NthStruct(start, n - 1, end) answers, but the list is walked only once
// for all of them (a handler reading every struct of a request in turn).
class StructCursor {
 public:
  StructCursor(const uint8_t* start, const uint8_t* end) : walker_(start, end) {}
  const uint8_t* Next();

 private:
  capi_detail::AreaWalker walker_;
  bool begun_ = false;
};

// The same without a bound: only for areas that CheckParams has accepted for
// a format covering these structs.
const uint8_t* NthStruct(const uint8_t* start, uint16_t n);

}  // namespace morvane
