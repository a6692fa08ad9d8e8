/*
 * Parsing cuts numbers and commas off the front of one view and checks ranges last; formatting
 * writes the same fields in the same order, so an in-range place reads back equal.
 */
#include "tracer/windowpos.h"

#include <charconv>
#include <cstdio>

namespace tracer {

namespace {

// Moves text past the number only on success; a leading space or plus sign, or a value beyond 32
// bits, fails.
bool ReadNumber(std::string_view& text, int32_t* value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  if (ec != std::errc() || ptr == text.data()) return false;
  text.remove_prefix(size_t(ptr - text.data()));
  return true;
}

bool InRange(int32_t v, int32_t low, int32_t high) { return v >= low && v <= high; }

}  // namespace

WindowPos ParseWindowPos(std::string_view text) {
  WindowPos pos;
  int32_t* fields[] = {&pos.x, &pos.y, &pos.width, &pos.height, &pos.state};
  for (size_t i = 0; i < 5; ++i) {
    if (i > 0) {
      if (text.empty() || text[0] != ',') return WindowPos{};
      text.remove_prefix(1);
    }
    if (!ReadNumber(text, fields[i])) return WindowPos{};
  }
  // Catches a tail after the fifth number, as in "0,0,480,320,1,".
  if (!text.empty()) return WindowPos{};
  if (!InRange(pos.x, -kMaxCoordinate, kMaxCoordinate) || !InRange(pos.y, -kMaxCoordinate, kMaxCoordinate) ||
      !InRange(pos.width, 1, kMaxCoordinate) || !InRange(pos.height, 1, kMaxCoordinate) || !InRange(pos.state, 0, 2))
    return WindowPos{};
  return pos;
}

std::string FormatWindowPos(const WindowPos& pos) {
  // Five numbers of at most 11 characters, four commas and the terminator need 60 bytes.
  char text[64];
  std::snprintf(text, sizeof text, "%d,%d,%d,%d,%d", int(pos.x), int(pos.y), int(pos.width), int(pos.height),
                int(pos.state));
  return text;
}

}  // namespace tracer
