#include "morvane/capi/capicheck.h"

#include <cstddef>

namespace morvane {
namespace {

// A read position inside [start, end) kept as an offset, so that a struct
// length that points far past the area never forms a pointer outside it.
// Once a step overruns the area the walker only remembers that it did.
class AreaWalker {
 public:
  AreaWalker(const uint8_t* start, const uint8_t* end)
      : start_(start), size_(start && end && end >= start ? static_cast<size_t>(end - start) : 0),
        valid_(start && end && end >= start) {}

  bool Valid() const { return valid_; }
  // The position has reached the end or gone past it.
  bool Exhausted() const { return overrun_ || offset_ >= size_; }
  // The position lies beyond the end (a parameter ran past it).
  bool Overrun() const { return overrun_; }
  bool Inside() const { return !overrun_ && offset_ < size_; }
  const uint8_t* Position() const { return start_ + offset_; }

  // Steps over one parameter. Only called while the position is inside.
  void StepLetter(char letter, bool countPointer) {
    switch (letter) {
      case 'b': Advance(1); break;
      case 'w': Advance(2); break;
      case 'd': Advance(4); break;
      case 'p':
        if (countPointer) Advance(8);
        break;
      case 's': StepStruct(); break;
      default: break;
    }
  }

  void StepStruct() {
    const size_t left = size_ - offset_;
    const uint8_t* at = start_ + offset_;
    if (at[0] != 0xFF) {
      Advance(1 + size_t{at[0]});
    } else if (left < 3) {
      overrun_ = true;  // the escape's 16-bit length lies outside
    } else {
      Advance(3 + (size_t{at[1]} | size_t{at[2]} << 8));
    }
  }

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

// Walks the letters of `format`; false when the area ended while letters
// were still expected.
bool WalkFormat(AreaWalker& walker, const char* format, bool countPointer) {
  for (const char* letter = format; letter && *letter; ++letter) {
    if (walker.Exhausted()) return false;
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
  AreaWalker walker(start, end);
  if (!walker.Valid()) return nullptr;
  for (uint16_t i = 0; i < n && walker.Inside(); ++i) walker.StepStruct();
  return walker.Inside() ? walker.Position() : nullptr;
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
