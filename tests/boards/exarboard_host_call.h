// The PRI call over a simulated E1 line between the two lines of one
// "Velmora Dorne 2" through the real host: line 0 the user side, line 1
// the network side (NTMode 1, as loopbackcall configures it), the B
// channels through the C6205 DSP's ring and crossbar and the Exar framer's
// time slots, the D channels through the framer's HDLC controller. The
// firmware folder of the host's state directory holds the synthetic DSP
// program and CPLD stream; the board's CPLD model starts with another user
// code, so every start programs it first.
#pragma once
#include <string>

#include "tests/boards/exar_board_env.h"
#include "tests/boards/hfc_host_call.h"

namespace morvane::testing {

inline testing_support::HostCall ExarHostCall(size_t bytes) {
  testing_support::HostCall call;
  call.prepare = &WriteExarFirmware;
  call.hostArgs = {"--board", "Velmora Dorne 2", "--cable", "0:0-0:1"};
  call.callArgs = "--adapter 'Velmora Dorne 2'";
  call.bytes = bytes;
  // A primary-rate line assigns no TEI.
  call.tei = testing_support::TeiRule::kFixed;
  return call;
}

}  // namespace morvane::testing
