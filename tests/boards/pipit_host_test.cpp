// ctest-labels: boards boards-usb host
// A call through the host between the USB adapter "Velmora Pipit" (board 0,
// terminal side: its IOM-2 frames cross the simulated USB bus each
// millisecond and the driver runs layer 1, the monitor channel and the D
// channel's HDLC itself) and port 0 of a "Velmora Moor 2 NT" (board 1,
// network side, NTMode 1) on one simulated S0 bus: two CAPI clients in two
// processes, an HDLC call that the caller clears and a transparent one that
// the callee clears, 16 KB each way compared byte for byte; the D-channel
// capture goes to build/boards/usb-te-call.pcapng and is read by tshark.
// The configuration that loopbackcall applies starts the adapter over: the
// new driver object must hear the transceiver's status again, or its D
// channel never sends.
#include "tests/boards/hfc_host_call.h"

namespace morvane::testing {
namespace {

TEST(PipitHostCall, CallsFromTheUsbTerminalToAnHfcNetworkPortCarryDataBothWays) {
  testing_support::HostCall call;
  call.hostArgs = {"--board", "Velmora Pipit", "--board", "Velmora Moor 2 NT", "--cable", "0:0-1:0"};
  call.callArgs = "--adapter 'Velmora Pipit' --network-adapter 'Velmora Moor 2 NT'";
  call.bytes = 16 * 1024;
  call.capture = BoardCapture("usb-te-call.pcapng");
  testing_support::RunHostCall(call);
}

}  // namespace
}  // namespace morvane::testing
