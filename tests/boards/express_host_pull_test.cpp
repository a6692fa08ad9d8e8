// ctest-labels: boards boards-dsp host
// The express boards' cables pulled mid-call through the host: the S0
// board port to port and the E1 board to a QuadFALC board as in
// express_host_test; loopbackcall pulls the user side's cable (port 0:0)
// while data flow, and the user side hears DISCONNECT_IND 0x3301.
#include <gtest/gtest.h>

#include "tests/boards/express_host_call.h"

namespace morvane::testing {
namespace {

TEST(ExpressHostCall, PullingTheS0BoardsCableMidCallReportsTheLossOfLayer1) {
  testing_support::HostCall call = ExpressS0Call("");
  call.bytes = 65536;
  testing_support::RunPulledCall(call);
}

TEST(ExpressHostCall, PullingTheE1BoardsCableMidCallReportsTheLossOfLayer1) {
  testing_support::HostCall call = ExpressE1Call("");
  call.bytes = 65536;
  testing_support::RunPulledCall(call);
}

}  // namespace
}  // namespace morvane::testing
