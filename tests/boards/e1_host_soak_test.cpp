// ctest-labels: boards soak host
// The PRI call through the host over the simulated E1 line with 256 KB each
// way in both calls (about a minute of line time).
#include "tests/boards/e1_host_call.h"

namespace morvane::testing {
namespace {

TEST(E1HostCallSoak, TwoPriCallsCarryAQuarterMegabyteEachWayByteExact) {
  RunE1Call(256 * 1024, "e1-call-soak.pcapng");
}

}  // namespace
}  // namespace morvane::testing
