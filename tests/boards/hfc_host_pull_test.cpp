// ctest-labels: boards boards-s0 host
// The cable of the terminal port pulled mid-call through the host: with a
// "Velmora Moor 2 NT" whose port 0 (terminal side) and port 1 (network
// side) share one simulated S0 bus, loopbackcall calls from line 0 to line
// 1, data flow both ways, and the cable of port 0 is pulled through the
// host's cable control file. The terminal side loses layer 1 and its
// application hears DISCONNECT_IND with reason 0x3301; the host goes on and
// stops cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/boards/hfc_host_call.h"
#include "tests/support/host_process.h"

namespace morvane::testing {
namespace {

TEST(HfcHostCall, PullingTheTerminalsCableMidCallReportsTheLossOfLayer1) {
  const std::string scratch = testing_support::ScratchDir();
  const std::string control = scratch + "/cables";
  testing_support::HostProcess host(
      scratch, {"--root", scratch + "/state", "--board", "Velmora Moor 2 NT", "--cable", "0:0-0:1"},
      {{"MORVANE_CABLE_CONTROL", control}});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  const std::string output = scratch + "/loopbackcall.out";
  const int exitCode = RunShell(std::string(MORVANE_BINARY_DIR) + "/tools/loopbackcall --socket " + host.Socket() +
                                " --adapter 'Velmora Moor 2 NT' --capture " + scratch + "/pulled.pcapng" +
                                " --bytes 65536 --pull-cable " + control + " >" + output + " 2>&1");
  const std::string said = SlurpFile(output);
  EXPECT_EQ(exitCode, 0) << said;
  EXPECT_NE(said.find("caller: cable pulled: DISCONNECT_IND reason 0x3301"), std::string::npos) << said;
  EXPECT_NE(said.find("callee: the peer's cable pulled: DISCONNECT_IND reason"), std::string::npos) << said;
  EXPECT_NE(said.find("loopback call: ok\n"), std::string::npos) << said;
  // The host took the control file.
  EXPECT_FALSE(std::filesystem::exists(control));
  EXPECT_EQ(host.Stop(SIGTERM), 0);
  const std::string log = host.Stderr();
  EXPECT_EQ(log.find("cable control:"), std::string::npos) << log;
  EXPECT_NE(log.find("Finished global destructors"), std::string::npos) << log;
  EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log;
}

}  // namespace
}  // namespace morvane::testing
