// The TJ300 card (board 0, terminal side) cabled to port 0 of a "Velmora
// Moor 2 NT" (board 1, every line NTMode 1) for the host calls.
#pragma once
#include <string>

#include "tests/boards/hfc_host_call.h"

namespace morvane::testing {

inline testing_support::HostCall Tj300ToHfcNtCall(size_t bytes, const std::string& captureName) {
  testing_support::HostCall call;
  call.hostArgs = {"--board", "Velmora Lisk", "--board", "Velmora Moor 2 NT", "--cable", "0:0-1:0"};
  call.callArgs = "--adapter 'Velmora Lisk' --network-adapter 'Velmora Moor 2 NT'";
  call.bytes = bytes;
  if (!captureName.empty()) call.capture = BoardCapture(captureName);
  return call;
}

}  // namespace morvane::testing
