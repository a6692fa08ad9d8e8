// The trace viewer's display modes (stored as 0, 1, 2).
#pragma once

namespace tracer {

enum class DisplayMode { kHex = 0, kStandard = 1, kBits = 2 };

}  // namespace tracer
