// ctest-labels: boards boards-s0 host
// The single-port HFC board in the host's simulated hardware: it gets a
// chip model (both models, by their PCI ids), has one port, joins the
// multi-port boards' S0 buses, and is refused on an E1 line; its cable is
// pulled and plugged like any S0 port's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/cabling.h"

namespace morvane::host {
namespace {

TEST(HfcSingleCabling, TheSinglePortBoardJoinsS0BusesOnly) {
  struct Case {
    const char* name;
    std::vector<Cable> cables;
    bool ok;
  };
  // Boards: 0 "Velmora Moor", 1 "Velmora Moor 2 NT", 2 "Velmora Moor 1 NT",
  // 3 "Velmora Karst 2 NT" (E1).
  const Case cases[] = {
      {"terminal model to a multi-port network port", {{{0, 0}, {1, 1}}}, true},
      {"terminal model to the network model", {{{0, 0}, {2, 0}}}, true},
      {"three boards on one bus", {{{0, 0}, {1, 0}}, {{1, 0}, {2, 0}}}, true},
      {"a second port it lacks", {{{0, 1}, {1, 0}}}, false},
      {"an E1 line", {{{0, 0}, {3, 0}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedHardware hardware;
    EXPECT_NE(hardware.AddBoard("Velmora Moor"), nullptr);
    EXPECT_NE(hardware.AddBoard("Velmora Moor 2 NT"), nullptr);
    EXPECT_NE(hardware.AddBoard("Velmora Moor 1 NT"), nullptr);
    EXPECT_NE(hardware.AddBoard("Velmora Karst 2 NT"), nullptr);
    std::string error;
    EXPECT_EQ(hardware.Connect(c.cables, &error), c.ok) << error;
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (c.ok) {
      EXPECT_TRUE(hardware.Control("pull 0:0", &error)) << error;
      EXPECT_TRUE(hardware.Control("plug 0:0", &error)) << error;
      EXPECT_FALSE(hardware.Control("ais 0:0", &error)) << "an S0 bus has no alarm indication signal";
    }
  }
}

}  // namespace
}  // namespace morvane::host
