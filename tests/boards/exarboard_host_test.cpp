// ctest-labels: boards boards-dsp host
// Two PRI calls between two CAPI clients through the host over a simulated
// E1 line between the lines of one "Velmora Dorne 2" (HDLC and
// transparent, 8 KB each way, compared byte for byte, each cleared with
// DISCONNECT; the D-channel capture goes to build/boards/exar-call.pcapng
// and is read by tshark), and the user side's cable pulled mid-call: the
// caller hears DISCONNECT_IND 0x3301.
#include "tests/boards/exarboard_host_call.h"

namespace morvane::testing {
namespace {

TEST(ExarHostCall, TwoPriCallsCarryDataBothWaysThroughTheDspAndTheFramer) {
  testing_support::HostCall call = ExarHostCall(8 * 1024);
  call.capture = BoardCapture("exar-call.pcapng");
  testing_support::RunHostCall(call);
}

TEST(ExarHostCall, PullingTheUserSidesCableMidCallReportsTheLossOfLayer1) {
  testing_support::RunPulledCall(ExarHostCall(16 * 1024));
}

}  // namespace
}  // namespace morvane::testing
