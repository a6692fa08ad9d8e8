// ctest-labels: 1tr6 host
// 1TR6 calls through the real host between two processes: the loopbackcall
// program puts both lines of the loopback adapter on 1TR6 (line 0 user,
// line 1 network), places an HDLC call that the caller clears and a
// transparent one that the callee clears, carries random data each way
// (compared byte for byte) and fails unless both sides hear the clearing
// with 0x3490, DISCONNECT_B3_IND first. The network line keeps a cleared
// call until its application asks to disconnect, which the callee does
// once its B3 connection is gone.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/host_process.h"

namespace {

using morvane::testing_support::HostProcess;
using morvane::testing_support::ScratchDir;

std::string RunLoopbackCall(const HostProcess& host, const std::string& scratch, const std::string& options,
                            int* status) {
  const std::string output = scratch + "/loopbackcall.out";
  const std::string command = std::string(MORVANE_BINARY_DIR) + "/tools/loopbackcall --socket " + host.Socket() +
                              " --capture " + scratch + "/call.pcapng " + options + " >" + output + " 2>&1";
  *status = std::system(command.c_str());
  std::ifstream in(output);
  std::stringstream said;
  said << in.rdbuf();
  return said.str();
}

TEST(LoopbackCall1tr6HostTest, TwoCallsOn1tr6LinesCarryDataAndClearFromEitherSide) {
  const std::string scratch = ScratchDir();
  HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  int status = 0;
  const std::string said = RunLoopbackCall(host, scratch, "--bytes 16384 --protocol 1tr6", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_NE(said.find("configuration: loopback BRI on 1TR6"), std::string::npos) << said;
  EXPECT_NE(said.find("caller: cleared: DISCONNECT_B3_IND, DISCONNECT_IND reason 0x3490"), std::string::npos) << said;
  EXPECT_NE(said.find("callee: was cleared: DISCONNECT_B3_IND, DISCONNECT_IND reason 0x3490"), std::string::npos)
      << said;
  EXPECT_NE(said.find("callee: cleared: DISCONNECT_B3_IND, DISCONNECT_IND reason 0x3490"), std::string::npos) << said;
  EXPECT_NE(said.find("caller: was cleared: DISCONNECT_B3_IND, DISCONNECT_IND reason 0x3490"), std::string::npos)
      << said;
  EXPECT_NE(said.find("loopback call: ok\n"), std::string::npos) << said;
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

// An unknown protocol is refused before anything reaches the host.
TEST(LoopbackCall1tr6HostTest, UnknownProtocolIsRefused) {
  const std::string scratch = ScratchDir();
  HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  int status = 0;
  const std::string said = RunLoopbackCall(host, scratch, "--protocol dss2", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << said;
  EXPECT_NE(said.find("--protocol knows 1tr6"), std::string::npos) << said;
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

}  // namespace
