// The main window's stored place, "Config/WindowPos": "x,y,width,height,state"
// (state 0 normal, 1 maximized, 2 minimized).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tracer {

struct WindowPos {
  int32_t x = -1;  // -1: the system's default position
  int32_t y = -1;
  int32_t width = 480;
  int32_t height = 320;
  int32_t state = 1;
  bool operator==(const WindowPos&) const = default;
};

inline constexpr char kDefaultWindowPos[] = "-1,-1,480,320,1";
// Coordinates and sizes outside these bounds are no screen a window can be
// put on; they came from a damaged or foreign value.
inline constexpr int32_t kMaxCoordinate = 32767;

// Five decimal integers separated by commas, nothing else. A value that is
// not of that form, a coordinate outside ±32767, a width or height not in
// 1..32767 or a state other than 0, 1, 2 gives the whole default: the
// window then opens maximized at the system's place, as on a first start.
WindowPos ParseWindowPos(std::string_view text);
std::string FormatWindowPos(const WindowPos& pos);

}  // namespace tracer
