// ctest-labels: boards boards-e1 host
// Loss of signal in the middle of a PRI call through the host: two CAPI 2.0
// applications call from line 0 to line 1 of a "Velmora Karst 2 NT" joined
// by the simulated E1 line; when the line is unplugged (the host's
// test-only line control file) the user side hears DISCONNECT_IND with
// reason 0x3301 (layer 1 gone) and the network side loses its B3
// connection; after plugging in again the network side clears the call it
// kept and a new call is set up.
#include <gtest/gtest.h>

#include "tests/boards/e1_host_call.h"
#include "tests/boards/pri_unplug_host.h"

namespace morvane::testing {
namespace {

TEST(E1HostUnplug, LossOfSignalMidCallClearsBothEndsWithLayerOneGone) {
  pri_unplug::RunPriUnplug("Velmora Karst 2 NT", 0x12340106, &WriteSyntheticDspProgram);
}

}  // namespace
}  // namespace morvane::testing
