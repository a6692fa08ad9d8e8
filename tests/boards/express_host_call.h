// The express boards' calls through the host: an express S0 board
// ("Velmora Nebb 2 NT") port to port on one simulated S0 bus, and an
// express E1 board ("Velmora Grauk 1") to the network line of a QuadFALC
// board ("Velmora Karst 1 NT") across one simulated E1 line (the Karst's
// DSP image a synthetic one in the state directory).
#pragma once
#include <string>

#include "tests/boards/e1_host_call.h"
#include "tests/boards/hfc_host_call.h"

namespace morvane::testing {

inline testing_support::HostCall ExpressS0Call(const std::string& capture) {
  testing_support::HostCall call;
  call.hostArgs = {"--board", "Velmora Nebb 2 NT", "--cable", "0:0-0:1"};
  call.callArgs = "--adapter 'Velmora Nebb 2 NT'";
  call.bytes = 8 * 1024;
  call.capture = capture;
  return call;
}

inline testing_support::HostCall ExpressE1Call(const std::string& capture) {
  testing_support::HostCall call;
  call.prepare = &WriteSyntheticDspProgram;
  call.hostArgs = {"--board", "Velmora Grauk 1", "--board", "Velmora Karst 1 NT", "--cable", "0:0-1:0"};
  call.callArgs = "--adapter 'Velmora Grauk 1' --network-adapter 'Velmora Karst 1 NT'";
  call.bytes = 8 * 1024;
  call.capture = capture;
  call.tei = testing_support::TeiRule::kFixed;
  return call;
}

}  // namespace morvane::testing
