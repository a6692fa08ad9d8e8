// ctest-labels: boards boards-usb host
// A USB S0 adapter unplugged in the middle of a call through the host: the
// adapter is board 0 and the user side, port 0 of a "Velmora Moor 2 NT" the
// network side on the same simulated S0 bus. While loopbackcall's data flow
// both ways, "unplug 0" in the host's cable control file takes the device
// off the USB bus and off the S0 line, and the host's device manager
// removes it as a bus driver would report it. The user side's application
// hears DISCONNECT_IND with reason 0x3301 (layer 1 gone), the network side
// clears too, and the host goes on and stops cleanly with no leak.
#include <gtest/gtest.h>

#include "tests/support/host_call.h"

namespace morvane::testing {
namespace {

struct Adapter {
  const char* model;
};

class UsbUnplugHost : public ::testing::TestWithParam<Adapter> {};

TEST_P(UsbUnplugHost, UnpluggingMidCallReportsTheLossOfLayer1AndLeavesNothingBehind) {
  const std::string model = GetParam().model;
  testing_support::HostCall call;
  call.hostArgs = {"--board", model, "--board", "Velmora Moor 2 NT", "--cable", "0:0-1:0"};
  call.callArgs = "--adapter '" + model + "' --network-adapter 'Velmora Moor 2 NT' --pull-line 'unplug 0'";
  call.bytes = 16 * 1024;
  testing_support::RunPulledCall(call);
}

INSTANTIATE_TEST_SUITE_P(Adapters, UsbUnplugHost,
                         ::testing::Values(Adapter{"Velmora Pipit"}, Adapter{"Velmora Pipit 2"}),
                         [](const ::testing::TestParamInfo<Adapter>& info) {
                           return std::string(info.param.model) == "Velmora Pipit" ? "Pipit" : "Pipit2";
                         });

}  // namespace
}  // namespace morvane::testing
