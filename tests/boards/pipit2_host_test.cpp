// ctest-labels: boards boards-usb host
// A call through the host between the TJ300 card (board 0, terminal side)
// and the USB adapter "Velmora Pipit 2" (board 1, network side, NTMode 1)
// on one simulated S0 bus, the adapter's packets crossing the simulated
// USB bus each millisecond: two CAPI clients in two processes, an HDLC call
// that the caller clears and a transparent one that the callee clears,
// 16 KB each way compared byte for byte; the D-channel capture goes to
// build/boards/usb-call.pcapng and is read by tshark.
#include "tests/boards/hfc_host_call.h"

namespace morvane::testing {
namespace {

TEST(Pipit2HostCall, CallsFromTheTj300ToTheUsbNetworkSideCarryDataBothWays) {
  testing_support::HostCall call;
  call.hostArgs = {"--board", "Velmora Lisk", "--board", "Velmora Pipit 2", "--cable", "0:0-1:0"};
  call.callArgs = "--adapter 'Velmora Lisk' --network-adapter 'Velmora Pipit 2'";
  call.bytes = 16 * 1024;
  call.capture = BoardCapture("usb-call.pcapng");
  testing_support::RunHostCall(call);
}

}  // namespace
}  // namespace morvane::testing
