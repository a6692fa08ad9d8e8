// ctest-labels: boards boards-usb host
// The host's control lines for a USB S0 adapter: "unplug BOARD" and "stall
// BOARD 0xEP" reach only a USB board, take exactly that form, and an unplug
// sends the removal notice with the adapter's device object, while a line
// the control file cannot carry out sends none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/cabling.h"

namespace morvane::host {
namespace {

TEST(UsbCabling, UnplugAndStallLinesReachOnlyAUsbAdapter) {
  SimulatedHardware hardware;
  std::vector<platform::DEVICE_OBJECT*> removed;
  hardware.OnRemoval([&](platform::DEVICE_OBJECT* pdo) { removed.push_back(pdo); });
  hardware.AddBoard("Velmora Pipit");
  hardware.AddBoard("Velmora Moor 2 NT");
  std::string error;
  ASSERT_TRUE(hardware.Connect({{{0, 0}, {1, 0}}}, &error)) << error;
  ASSERT_NE(hardware.UsbPdo(0), nullptr);

  struct Case {
    const char* line;
    bool ok;
  };
  // The unplug comes last: it takes the adapter away.
  const Case cases[] = {
      {"stall 0 0x83", true},
      {"stall 0 0x85\r", true},
      {"unplug 1", false},  // a PCI board: nothing to unplug
      {"stall 1 0x81", false},
      {"unplug 2", false},  // no such board
      {"unplug 99999999999", false},
      {"unplug -1", false},
      {"unplug 0x0", false},
      {"unplug 0 0", false},
      {"unplug 0:0", false},
      {"unplug", false},
      {"unplug ", false},
      {"stall 0", false},
      {"stall 0 ", false},
      {"stall 0 83", false},
      {"stall 0 0x8", false},
      {"stall 0 0x830", false},
      {"stall 0 0xZZ", false},
      {"stall 0 0x-1", false},
      {"stall 0 0x83 0x85", false},
      {"stall 0:0 0x83", false},
      {"UNPLUG 0", false},
      {"unplug\t0", false},
      {"unplug 0", true},
      {"unplug 0", true},  // once gone, it stays gone: a second line harms nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    error.clear();
    EXPECT_EQ(hardware.Control(c.line, &error), c.ok) << error;
    EXPECT_EQ(error.empty(), c.ok) << error;
  }
  // Each unplug line reports; the device manager takes the first and
  // ignores the rest.
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0], hardware.UsbPdo(0));
}

TEST(UsbCabling, UnplugWithoutAListenerStillUnplugs) {
  SimulatedHardware hardware;
  hardware.AddBoard("Velmora Pipit 2");
  std::string error;
  EXPECT_TRUE(hardware.Control("unplug 0", &error)) << error;
  EXPECT_TRUE(hardware.Control("stall 0 0x81", &error)) << error;
}

}  // namespace
}  // namespace morvane::host
