// ctest-labels: boards boards-s0 host
// A call between two CAPI clients through the host over a simulated S0
// bus between the terminal and the network port of one multi-port HFC
// board, HDLC and transparent, 16 KB each way (the bus runs in real time:
// 8,000 bytes a second per B channel); the capture goes to
// build/boards/s0-call.pcapng and is read by tshark.
#include "tests/boards/hfc_host_call.h"

namespace morvane::testing {
namespace {

TEST(HfcHostCall, TwoCallsOverTheSimulatedBusCarryDataBothWaysAndClearCleanly) {
  RunS0Call(16 * 1024, "s0-call.pcapng");
}

}  // namespace
}  // namespace morvane::testing
