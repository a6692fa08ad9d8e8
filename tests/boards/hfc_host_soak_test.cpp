// ctest-labels: boards soak host
// The call over the simulated S0 bus with 256 KB each way in each call
// (about half a minute per call on the real-time bus).
#include "tests/support/sanitizer.h"
#include "tests/boards/hfc_host_call.h"

namespace morvane::testing {
namespace {

TEST(HfcHostCallSoak, QuarterMegabyteEachWayInEachCall) {
  RunS0Call(testing_support::kSanitizerBuild ? 32 * 1024 : 256 * 1024, "s0-call-soak.pcapng");
}

}  // namespace
}  // namespace morvane::testing
