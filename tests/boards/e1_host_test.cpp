// ctest-labels: boards boards-e1 host
// A PRI call between two CAPI clients through the host over a simulated E1
// line between the two lines of one Velmora board, HDLC and transparent
// through the DSP's crossbar, 16 KB each way (the line runs in real time:
// 8,000 bytes a second per B channel); the capture goes to
// build/boards/e1-call.pcapng and is read by tshark.
#include "tests/boards/e1_host_call.h"

namespace morvane::testing {
namespace {

TEST(E1HostCall, TwoPriCallsOverTheSimulatedLineCarryDataBothWaysAndClearCleanly) {
  RunE1Call(16 * 1024, "e1-call.pcapng");
}

}  // namespace
}  // namespace morvane::testing
