// ctest-labels: boards boards-dsp host
// "Velmora Lisk 2 NT" port to port through the real host: port 0 (terminal
// side) and port 1 (network side) on one simulated S0 bus, the DSP program
// and CPLD stream synthetic files in the host's firmware folder (the TAP
// model reports another user code, so the CPLD is programmed at start).
// loopbackcall calls from line 0 to line 1: DATA_B3 byte-exact both ways,
// DISCONNECT, a tshark-clean capture; the same again from a second client
// right after the first (the board is opened afresh and its DSP reset); then
// the terminal's cable is pulled mid-call and its application hears 0x3301.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "morvane/boards/velmoras0.h"
#include "tests/boards/cpld_stream_builder.h"
#include "tests/support/host_call.h"

namespace morvane::testing {
namespace {

void WriteFirmware(const std::string& state) {
  const std::string dir = state + "/firmware";
  std::filesystem::create_directories(dir);
  std::ofstream dsp(dir + "/" + velmoras0::kDspFile, std::ios::binary);
  for (uint32_t i = 0; i < velmoras0::kProgramWords * 2; ++i) dsp.put(char(i * 5 + 1));
  const std::vector<uint8_t> stream = SyntheticCpldProgram(velmoras0::kUserCode, 1);
  std::ofstream cpld(dir + "/" + velmoras0::kCpldFile, std::ios::binary);
  cpld.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
}

testing_support::HostCall LiskCall() {
  testing_support::HostCall call;
  call.hostArgs = {"--board", "Velmora Lisk 2 NT", "--cable", "0:0-0:1"};
  call.callArgs = "--adapter 'Velmora Lisk 2 NT'";
  call.prepare = [](const std::string& state) { WriteFirmware(state); };
  return call;
}

TEST(VelmoraS0HostCall, PortToPortDataBothWaysAndACleanCapture) {
  testing_support::HostCall call = LiskCall();
  call.bytes = 4096;
  call.capture = std::string(MORVANE_BINARY_DIR) + "/boards/velmoras0-call.pcapng";
  testing_support::RunHostCall(call);
}

// The board is reset when the last client closes and the next opens it:
// the second client's call must not meet the first one's layer 1.
TEST(VelmoraS0HostCall, ASecondClientCallsAsTheFirstDid) {
  testing_support::HostCall call = LiskCall();
  call.bytes = 2048;
  call.capture = std::string(MORVANE_BINARY_DIR) + "/boards/velmoras0-second-client.pcapng";
  call.runs = 2;
  testing_support::RunHostCall(call);
}

TEST(VelmoraS0HostCall, PullingTheTerminalsCableReportsTheLossOfLayer1) {
  testing_support::HostCall call = LiskCall();
  call.bytes = 65536;
  testing_support::RunPulledCall(call);
}

}  // namespace
}  // namespace morvane::testing
