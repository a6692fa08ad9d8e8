// ctest-labels: e2e host soak
// The demonstration call as a user runs it: the real host in its own
// process, the loopbackcall program against its socket (the program forks,
// so caller and callee are two more processes, each on its own control
// handle). Its checks decide its exit code: both calls set up, DATA_B3 each
// way through the host with the data behind the messages compared byte for
// byte, both sides cleared with 0x3490. Then Wireshark's dissectors read
// the capture of line 0's D channel, and the host stops cleanly with an
// empty leak report.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/host_call.h"
#include "tests/support/sanitizer.h"

namespace {

// A megabyte each way in each call. The host's line runs in real time (a B
// channel carries 8,000 bytes a second), so this takes minutes; the
// sanitizer build, which runs every test again, checks the same road with
// less data.
constexpr int kBytes = morvane::testing_support::kSanitizerBuild ? 64 * 1024 : 1024 * 1024;

TEST(LoopbackCallTest, TwoCallsThroughTheHostCarryDataBothWaysAndClearCleanly) {
  morvane::testing_support::HostCall call;
  call.bytes = kBytes;
  call.capture = std::string(MORVANE_BINARY_DIR) + "/e2e/loopback-call.pcapng";
  morvane::testing_support::RunHostCall(call);
}

}  // namespace
