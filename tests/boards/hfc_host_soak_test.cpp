// ctest-labels: boards soak host
// The long call over the simulated S0 bus through the host, run several
// times: 256 KB each way in an HDLC and a transparent call, byte for byte.
// A block lost anywhere between the bus, the chip's FIFOs, the driver's
// timer tick and its receive ring shows here as "data differ" or as data
// that stop; the bus runs in real time (about 70 s a round).
#include "tests/boards/hfc_host_call.h"

namespace morvane::testing {
namespace {

TEST(HfcHostSoak, LongCallsCarryEveryByteBothWaysRoundAfterRound) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    RunS0Call(256 * 1024, "s0-soak.pcapng");
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace morvane::testing
