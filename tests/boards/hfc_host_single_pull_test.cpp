// ctest-labels: boards boards-s0 host
// The single-port board's cable pulled mid-call through the host: the
// board (terminal model, board 0) calls port 0 of a "Velmora Moor 2 NT",
// data flow both ways, and its cable is pulled through the host's cable
// control file. Its chip loses layer 1 and the application hears
// DISCONNECT_IND with reason 0x3301; the host goes on and stops cleanly.
#include <gtest/gtest.h>

#include "tests/boards/hfc_host_single_call.h"

namespace morvane::testing {
namespace {

TEST(HfcSingleHostCall, PullingTheSinglePortBoardsCableMidCallReportsTheLossOfLayer1) {
  testing_support::HostCall call = SingleToMultiCall(65536, "");
  call.capture.clear();
  testing_support::RunPulledCall(call);
}

}  // namespace
}  // namespace morvane::testing
