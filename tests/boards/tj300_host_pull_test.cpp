// ctest-labels: boards boards-s0 host
// The TJ300 card's cable pulled mid-call through the host: the card's line
// loses layer 1 and its application hears DISCONNECT_IND 0x3301; the HFC
// network port's side hears the call cleared.
#include "tests/boards/tj300_host_call.h"

namespace morvane::testing {
namespace {

TEST(Tj300HostCall, PullingTheCardsCableMidCallReportsTheLossOfLayer1) {
  testing_support::RunPulledCall(Tj300ToHfcNtCall(65536, ""));
}

}  // namespace
}  // namespace morvane::testing
