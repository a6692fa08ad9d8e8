// The call over a simulated S0 bus as a user runs it: the real host with a
// "Velmora Moor 2 NT" whose port 0 (terminal side) and port 1 (network
// side, NTMode 1) are joined by a cable, and the loopbackcall program
// calling from line 0 to line 1 (two more processes, each on its own
// control handle): an HDLC call that the caller clears and a transparent
// one that the callee clears, data each way compared byte for byte, both
// sides hearing 0x3490. Then tshark reads the D-channel capture: no
// malformed frame, no warning, and the first call's whole life from TEI
// assignment to RELEASE COMPLETE.
#pragma once
#include <string>

#include "tests/support/host_call.h"

namespace morvane::testing {

using testing_support::CaptureKinds;
using testing_support::FrameKind;
using testing_support::RunShell;
using testing_support::SlurpFile;

inline std::string BoardCapture(const std::string& name) { return std::string(MORVANE_BINARY_DIR) + "/boards/" + name; }

inline void RunS0Call(size_t bytes, const std::string& captureName) {
  testing_support::HostCall call;
  call.hostArgs = {"--board", "Velmora Moor 2 NT", "--cable", "0:0-0:1"};
  call.callArgs = "--adapter 'Velmora Moor 2 NT'";
  call.bytes = bytes;
  call.capture = BoardCapture(captureName);
  testing_support::RunHostCall(call);
}

}  // namespace morvane::testing
