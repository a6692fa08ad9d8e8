// ctest-labels: x75 host
// One T.70 and one ISO 8208 call through the real host between two
// processes: the loopbackcall program places both calls with X.75 below
// from line 0 to line 1, carries random data each way (compared byte for
// byte and block for block) and clears them, through the host's socket.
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

TEST(X75HostTest, T70AndIso8208CallsBetweenTwoProcesses) {
  const std::string scratch = ScratchDir();
  HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  const std::string output = scratch + "/loopbackcall.out";
  const std::string command = std::string(MORVANE_BINARY_DIR) + "/tools/loopbackcall --socket " + host.Socket() +
                              " --capture " + scratch + "/call.pcapng --bytes 16384 --calls x75 >" + output + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  std::stringstream said;
  said << in.rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said.str();
  EXPECT_NE(said.str().find("(X.75 with T.70, B1 0)"), std::string::npos) << said.str();
  EXPECT_NE(said.str().find("(X.75 with ISO 8208, B1 0)"), std::string::npos) << said.str();
  EXPECT_NE(said.str().find("loopback call: ok\n"), std::string::npos) << said.str();
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

}  // namespace
