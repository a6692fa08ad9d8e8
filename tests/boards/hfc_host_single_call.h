// The single-port HFC board (terminal model, board 0) cabled to port 0 of a
// "Velmora Moor 2 NT" (board 1, every line NTMode 1): loopbackcall calls
// from the single-port board's line to the network port.
#pragma once
#include <string>

#include "tests/boards/hfc_host_call.h"

namespace morvane::testing {

inline testing_support::HostCall SingleToMultiCall(size_t bytes, const std::string& captureName) {
  testing_support::HostCall call;
  call.hostArgs = {"--board", "Velmora Moor", "--board", "Velmora Moor 2 NT", "--cable", "0:0-1:0"};
  call.callArgs = "--adapter 'Velmora Moor' --network-adapter 'Velmora Moor 2 NT'";
  call.bytes = bytes;
  call.capture = BoardCapture(captureName);
  return call;
}

inline void RunSingleToMultiCall(size_t bytes, const std::string& captureName) {
  testing_support::RunHostCall(SingleToMultiCall(bytes, captureName));
}

}  // namespace morvane::testing
