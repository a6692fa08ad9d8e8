// ctest-labels: boards soak host
// The TJ300-to-HFC call through the host with 256 KB each way (the bus
// runs in real time: about 70 s for the two calls).
#include "tests/boards/tj300_host_call.h"

namespace morvane::testing {
namespace {

TEST(Tj300HostCall, LongCallsToAnHfcNetworkPortStayByteExact) {
  testing_support::RunHostCall(Tj300ToHfcNtCall(256 * 1024, "tj300-call-soak.pcapng"));
}

}  // namespace
}  // namespace morvane::testing
