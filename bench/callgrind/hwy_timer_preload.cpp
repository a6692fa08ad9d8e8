// Preloaded under valgrind only: libhwy (pulled in through libavcodec and
// libjxl) reads its timer with rdtscp when it loads, an instruction
// valgrind cannot decode. These two replace the functions that do, so the
// benchmarks can be counted with callgrind; no measured code calls them.
#include <cstdint>

namespace hwy::platform {
uint64_t TimerResolution() { return 1; }
double InvariantTicksPerSecond() { return 1e9; }
}  // namespace hwy::platform
