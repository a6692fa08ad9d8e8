// ctest-labels: boards boards-dsp host
// A PRI call through the host between the two lines of a "Velmora Karst 2 B
// NT" (a QuadFALC behind the C6205 DSP) joined by the simulated E1 line:
// loopbackcall calls from line 0 (user side) to line 1 (network side), an
// HDLC call that the caller clears and a transparent one that the callee
// clears, the samples through the DSP's bus-master ring and crossbar, data
// each way compared byte for byte; the D-channel capture stays as
// build/boards/dsp-call.pcapng and tshark finds nothing wrong in it. Then
// the cable is pulled mid-call: the user side hears 0x3301.
#include <filesystem>
#include <fstream>
#include <string>

#include "morvane/boards/velmora6205.h"
#include "tests/boards/hfc_host_call.h"
#include "tests/boards/pri_unplug_host.h"

namespace morvane::testing {

void WriteSyntheticVelmora6205Program(const std::string& stateDir) {
  std::filesystem::create_directories(stateDir + "/firmware");
  std::ofstream out(stateDir + "/firmware/velmora6205-dsp.bin", std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < (velmora6205::kPartOne + velmora6205::kPartTwo) * 4; ++i) out.put(char(uint8_t(i * 29 + 5)));
}

namespace {

TEST(Velmora6205HostCall, TwoPriCallsThroughTheDspCarryDataBothWaysAndClearCleanly) {
  testing_support::HostCall call;
  call.prepare = &WriteSyntheticVelmora6205Program;
  call.hostArgs = {"--board", "Velmora Karst 2 B NT", "--cable", "0:0-0:1"};
  call.callArgs = "--adapter 'Velmora Karst 2 B NT'";
  call.bytes = 4 * 1024;
  call.capture = BoardCapture("dsp-call.pcapng");
  call.tei = testing_support::TeiRule::kFixed;
  testing_support::RunHostCall(call);
}

TEST(Velmora6205HostCall, APulledCableMidCallClearsTheUserSideWithLayerOneGone) {
  pri_unplug::RunPriUnplug("Velmora Karst 2 B NT", 0x12340112, &WriteSyntheticVelmora6205Program);
}

}  // namespace
}  // namespace morvane::testing
