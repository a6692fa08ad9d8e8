// The PRI call over a simulated E1 line as a user runs it: the real host
// with a "Velmora Karst 2 NT" whose line 0 (user side) and line 1 (network
// side, NTMode 1, as loopbackcall configures it) are joined by a cable, the
// DSP program a synthetic image of the right size in the state directory's
// firmware folder, and loopbackcall calling from line 0 to line 1: an HDLC
// call that the caller clears and a transparent one that the callee
// clears, both through the DSP's crossbar, data each way compared byte for
// byte, both sides hearing 0x3490. Then tshark reads the D-channel capture:
// no malformed frame, no warning, and the first call's whole life from the
// link's set-up to RELEASE COMPLETE (a primary-rate line has no TEI
// assignment: its TEI is fixed).
#pragma once
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/boards/velmora.h"
#include "tests/boards/hfc_host_call.h"

namespace morvane::testing {

inline void WriteSyntheticDspProgram(const std::string& stateDir) {
  std::filesystem::create_directories(stateDir + "/firmware");
  std::ofstream out(stateDir + "/firmware/velmora-dsp.bin", std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < velmora::kProgramWords * 2; ++i) out.put(char(uint8_t(i * 13 + 1)));
}

inline void RunE1Call(size_t bytes, const std::string& captureName) {
  testing_support::HostCall call;
  call.prepare = &WriteSyntheticDspProgram;
  call.hostArgs = {"--board", "Velmora Karst 2 NT", "--cable", "0:0-0:1"};
  call.callArgs = "--adapter 'Velmora Karst 2 NT'";
  call.bytes = bytes;
  call.capture = BoardCapture(captureName);
  // A primary-rate line assigns no TEI.
  call.tei = testing_support::TeiRule::kFixed;
  testing_support::RunHostCall(call);
}

}  // namespace morvane::testing
