// ctest-labels: boards soak host
// The single-port board's call through the host with 256 KB each way in
// the HDLC and the transparent call (about a minute of line time).
#include "tests/boards/hfc_host_single_call.h"

namespace morvane::testing {
namespace {

TEST(HfcSingleHostSoak, TheSinglePortBoardCarriesAQuarterMegabyteEachWayByteExact) {
  RunSingleToMultiCall(256 * 1024, "s0-single-soak.pcapng");
}

}  // namespace
}  // namespace morvane::testing
