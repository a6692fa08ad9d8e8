// ctest-labels: boards boards-s0 host
// A call through the host from the single-port HFC board (terminal model,
// its FIFOs in the board's common buffer) to the network port of a
// multi-port HFC board, the two on one simulated S0 bus: HDLC and
// transparent, 16 KB each way compared byte for byte, both clearings, and
// the capture build/boards/s0-single-call.pcapng read by tshark.
#include "tests/boards/hfc_host_single_call.h"

namespace morvane::testing {
namespace {

TEST(HfcSingleHostCall, TheSinglePortBoardCallsAMultiPortNetworkPort) {
  RunSingleToMultiCall(16 * 1024, "s0-single-call.pcapng");
}

}  // namespace
}  // namespace morvane::testing
