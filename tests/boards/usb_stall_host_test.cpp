// ctest-labels: boards boards-usb host
// A USB S0 adapter's data IN pipe stalls in the middle of its calls through
// the host: "Velmora Pipit 2" (board 1, network side) and the TJ300 card
// (board 0, terminal side) on one simulated S0 bus, and as each call's data
// start to flow loopbackcall halts the adapter's IN endpoint 0x81 through
// the host's cable control file. The driver resets the pipe and its packets
// go on: both calls still carry every byte each way, compared, and clear
// normally, and the host stops cleanly.
#include <filesystem>

#include "tests/boards/hfc_host_call.h"

namespace morvane::testing {
namespace {

TEST(UsbStallHost, AStalledInPipeRecoversAndTheCallsGoOn) {
  const std::string control = BoardCapture("usb-stall-control");
  std::filesystem::create_directories(std::filesystem::path(control).parent_path());
  std::filesystem::remove(control);
  testing_support::HostCall call;
  call.hostArgs = {"--board", "Velmora Lisk", "--board", "Velmora Pipit 2", "--cable", "0:0-1:0"};
  call.hostEnv = {{"MORVANE_CABLE_CONTROL", control}};
  call.callArgs = "--adapter 'Velmora Lisk' --network-adapter 'Velmora Pipit 2' --control " + control +
                  " --mid-call 'stall 1 0x81'";
  call.bytes = 16 * 1024;
  call.capture = BoardCapture("usb-stall-call.pcapng");
  testing_support::RunHostCall(call);
  // The host took the last control line.
  EXPECT_FALSE(std::filesystem::exists(control));
}

}  // namespace
}  // namespace morvane::testing
