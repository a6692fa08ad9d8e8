// ctest-labels: boards boards-s0 host
// A call through the host between the TJ300 card (terminal side) and port
// 0 of a "Velmora Moor 2 NT" (network side, NTMode 1), joined by one
// simulated S0 bus: two CAPI clients in two processes, an HDLC call that
// the caller clears and a transparent one that the callee clears, 16 KB
// each way compared byte for byte; the D-channel capture goes to
// build/boards/tj300-call.pcapng and is read by tshark.
#include "tests/boards/tj300_host_call.h"

namespace morvane::testing {
namespace {

TEST(Tj300HostCall, CallsToAnHfcNetworkPortCarryDataBothWaysAndClearCleanly) {
  testing_support::RunHostCall(Tj300ToHfcNtCall(16 * 1024, "tj300-call.pcapng"));
}

}  // namespace
}  // namespace morvane::testing
