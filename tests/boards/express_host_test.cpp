// ctest-labels: boards boards-dsp host
// Calls through the host on the express boards: an express S0 board
// ("Velmora Nebb 2 NT") port to port on one simulated S0 bus, and an
// express E1 board ("Velmora Grauk 1") to the network line of a QuadFALC
// board ("Velmora Karst 1 NT") across one simulated E1 line. loopbackcall
// runs an HDLC call and a transparent one, the B-channel data passing the
// express board's bus-master rings, compared byte for byte both ways, the
// calls cleared with DISCONNECT; tshark reads the D-channel capture.
#include <gtest/gtest.h>

#include "tests/boards/express_host_call.h"

namespace morvane::testing {
namespace {

TEST(ExpressHostCall, S0PortToPortCarriesDataBothWaysThroughTheRings) {
  testing_support::RunHostCall(ExpressS0Call(BoardCapture("express-s0-call.pcapng")));
}

TEST(ExpressHostCall, E1ToAQuadFalcBoardCarriesDataBothWaysThroughTheRings) {
  testing_support::RunHostCall(ExpressE1Call(BoardCapture("express-e1-call.pcapng")));
}

}  // namespace
}  // namespace morvane::testing
