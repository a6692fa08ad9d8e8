// ctest-labels: boards boards-s0 host
// The cable of the terminal port pulled mid-call through the host: with a
// "Velmora Moor 2 NT" whose port 0 (terminal side) and port 1 (network
// side) share one simulated S0 bus, loopbackcall calls from line 0 to line
// 1, data flow both ways, and the cable of port 0 is pulled through the
// host's cable control file. The terminal side loses layer 1 and its
// application hears DISCONNECT_IND with reason 0x3301; the host goes on and
// stops cleanly.
#include <gtest/gtest.h>

#include "tests/support/host_call.h"

namespace morvane::testing {
namespace {

TEST(HfcHostCall, PullingTheTerminalsCableMidCallReportsTheLossOfLayer1) {
  testing_support::HostCall call;
  call.hostArgs = {"--board", "Velmora Moor 2 NT", "--cable", "0:0-0:1"};
  call.callArgs = "--adapter 'Velmora Moor 2 NT'";
  call.bytes = 65536;
  testing_support::RunPulledCall(call);
}

}  // namespace
}  // namespace morvane::testing
