// ctest-labels: tracer-gui tracer
// The "Config/WindowPos" reader on hostile text: whatever it reads is a
// place a window can take (sizes 1..32767, coordinates within ±32767,
// state 0..2), and what it accepts is written back unchanged in form.
#include <cstdint>
#include <string>

#include "tracer/windowpos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tracer::WindowPos pos = tracer::ParseWindowPos(text);
  const int32_t m = tracer::kMaxCoordinate;
  if (pos.width < 1 || pos.width > m || pos.height < 1 || pos.height > m) __builtin_trap();
  if (pos.x < -m || pos.x > m || pos.y < -m || pos.y > m) __builtin_trap();
  if (pos.state < 0 || pos.state > 2) __builtin_trap();
  if (!(tracer::ParseWindowPos(tracer::FormatWindowPos(pos)) == pos)) __builtin_trap();
  return 0;
}
