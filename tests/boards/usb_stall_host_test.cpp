// ctest-labels: boards boards-usb host
// A USB S0 adapter's data IN pipe stalls in the middle of its calls through
// the host: "Velmora Pipit 2" (board 1, network side) and the TJ300 card
// (board 0, terminal side) on one simulated S0 bus; once each call is up
// loopbackcall halts the adapter's IN endpoint 0x81 through the host's
// cable control file and lets the call run a moment. The driver resets the
// pipe and its packets go on: both calls then carry every byte each way,
// compared, and clear normally, and the host stops cleanly. (Bytes that
// cross the stall itself are not compared: the line plays idle octets
// while the adapter is held up, as real hardware would.)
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

// Control lines that loopbackcall would write wrongly are refused before
// it reaches any host: a mid-call line without the file, a file without
// the line, and lines that are empty or would smuggle a second command.
TEST(UsbStallHost, LoopbackCallRefusesControlLinesItCannotWrite) {
  struct Case {
    const char* args;
    const char* says;
  };
  const Case cases[] = {
      {"--mid-call 'stall 1 0x81'", "go together"},
      {"--control /nonexistent/control", "go together"},
      {"--control /nonexistent/control --mid-call ''", "one control line"},
      {"--control /nonexistent/control --mid-call \"$(printf 'stall 1 0x81\\nunplug 1')\"", "one control line"},
      {"--pull-cable /nonexistent/control --pull-line \"$(printf 'unplug 0\\rpull 0:0')\"", "one control line"},
      {"--pull-cable /nonexistent/control --pull-line ''", "one control line"},
  };
  const std::string output = testing_support::ScratchDir() + "/said";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const int code = RunShell(std::string(MORVANE_BINARY_DIR) + "/tools/loopbackcall --socket /nonexistent/socket " +
                              c.args + " >" + output + " 2>&1");
    const std::string said = SlurpFile(output);
    EXPECT_EQ(code, 2) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace morvane::testing
