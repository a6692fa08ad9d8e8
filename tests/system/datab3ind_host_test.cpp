// ctest-labels: mainroad device host
// DATA_B3_IND as a program in another process gets it from the real host:
// the loopbackcall program runs a short call each way through the host's
// socket and fails unless every indication points at the data the client
// library placed for it (never at an address of the host), with the data
// intact.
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

TEST(DataB3IndHostTest, IndicationsPointAtTheClientsOwnCopyOfTheData) {
  const std::string scratch = ScratchDir();
  HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  const std::string output = scratch + "/loopbackcall.out";
  std::string command = MORVANE_BINARY_DIR;
  command += "/tools/loopbackcall --socket ";
  command += host.Socket();
  command += " --capture ";
  command += scratch;
  command += "/call.pcapng --bytes 2048 >";
  command += output;
  command += " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  std::stringstream said;
  said << in.rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said.str();
  EXPECT_EQ(said.str().find("does not point at its data"), std::string::npos) << said.str();
  EXPECT_NE(said.str().find("loopback call: ok\n"), std::string::npos) << said.str();
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

}  // namespace
