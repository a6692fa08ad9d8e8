// The TJ300 card (board 0, terminal side) cabled to port 1 of a "Velmora
// Moor 2 NT" (board 1, network side) for the host calls.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/boards/hfc_host_call.h"
#include "tests/support/host_process.h"

namespace morvane::testing {

inline const S0CallBoards kTj300ToHfcNt{
    {"--board", "Velmora Lisk", "--board", "Velmora Moor 2 NT", "--cable", "0:0-1:1"},
    "--adapter 'Velmora Lisk' --network-adapter 'Velmora Moor 2 NT'"};

// One HDLC call whose terminal-side cable (board 0, port 0) is pulled
// through the host's cable control file while data flow: the caller hears
// DISCONNECT_IND 0x3301, the host goes on and stops cleanly.
inline void RunS0PulledCall(const S0CallBoards& boards) {
  const std::string scratch = testing_support::ScratchDir();
  const std::string control = scratch + "/cables";
  std::vector<std::string> options = {"--root", scratch + "/state"};
  options.insert(options.end(), boards.hostOptions.begin(), boards.hostOptions.end());
  testing_support::HostProcess host(scratch, options, {{"MORVANE_CABLE_CONTROL", control}});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  const std::string output = scratch + "/loopbackcall.out";
  const int exitCode = RunShell(std::string(MORVANE_BINARY_DIR) + "/tools/loopbackcall --socket " + host.Socket() +
                                " " + boards.callOptions + " --capture " + scratch + "/pulled.pcapng" +
                                " --bytes 65536 --pull-cable " + control + " >" + output + " 2>&1");
  const std::string said = SlurpFile(output);
  EXPECT_EQ(exitCode, 0) << said;
  EXPECT_NE(said.find("caller: cable pulled: DISCONNECT_IND reason 0x3301"), std::string::npos) << said;
  EXPECT_NE(said.find("callee: the peer's cable pulled: DISCONNECT_IND reason"), std::string::npos) << said;
  EXPECT_NE(said.find("loopback call: ok\n"), std::string::npos) << said;
  EXPECT_FALSE(std::filesystem::exists(control)) << "the host took the control file";
  EXPECT_EQ(host.Stop(SIGTERM), 0);
  const std::string log = host.Stderr();
  EXPECT_EQ(log.find("cable control:"), std::string::npos) << log;
  EXPECT_NE(log.find("Finished global destructors"), std::string::npos) << log;
  EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log;
}

}  // namespace morvane::testing
