// ctest-labels: boards boards-dsp host
// Calls through the host on the express boards: an express S0 board
// ("Velmora Nebb 2 NT") port to port on one simulated S0 bus, and an
// express E1 board ("Velmora Grauk 1") to the network line of a QuadFALC
// board ("Velmora Karst 1 NT") across one simulated E1 line. loopbackcall
// runs an HDLC call and a transparent one, the B-channel data passing the
// express board's bus-master rings, compared byte for byte both ways, the
// calls cleared with DISCONNECT; tshark reads the D-channel capture. Then
// each board's cable is pulled mid-call: the user side hears 0x3301.
#include <gtest/gtest.h>

#include "tests/boards/e1_host_call.h"
#include "tests/boards/hfc_host_call.h"

namespace morvane::testing {
namespace {

testing_support::HostCall ExpressS0Call(const std::string& capture) {
  testing_support::HostCall call;
  call.hostArgs = {"--board", "Velmora Nebb 2 NT", "--cable", "0:0-0:1"};
  call.callArgs = "--adapter 'Velmora Nebb 2 NT'";
  call.bytes = 8 * 1024;
  call.capture = capture;
  return call;
}

testing_support::HostCall ExpressE1Call(const std::string& capture) {
  testing_support::HostCall call;
  call.prepare = &WriteSyntheticDspProgram;
  call.hostArgs = {"--board", "Velmora Grauk 1", "--board", "Velmora Karst 1 NT", "--cable", "0:0-1:0"};
  call.callArgs = "--adapter 'Velmora Grauk 1' --network-adapter 'Velmora Karst 1 NT'";
  call.bytes = 8 * 1024;
  call.capture = capture;
  call.tei = testing_support::TeiRule::kFixed;
  return call;
}

TEST(ExpressHostCall, S0PortToPortCarriesDataBothWaysThroughTheRings) {
  testing_support::RunHostCall(ExpressS0Call(BoardCapture("express-s0-call.pcapng")));
}

TEST(ExpressHostCall, E1ToAQuadFalcBoardCarriesDataBothWaysThroughTheRings) {
  testing_support::RunHostCall(ExpressE1Call(BoardCapture("express-e1-call.pcapng")));
}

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
